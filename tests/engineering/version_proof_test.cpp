// The worktree version proof in temporary repositories and a linked worktree.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "git_repo.hpp"
#include "engineering/common/version_proof.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace delivery = quelt_lib::engineering::delivery;
using namespace std::chrono_literals;

// A refusal records a test failure here and yields an empty string instead of stopping, so the
// calling test runs on and its later comparisons work on that empty value.
std::string proof_of(const fs::path& dir) {
  auto p = delivery::worktree_version_proof(dir);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
  return p.ok() ? *p : "";
}

// Folds both outcomes into one string so a single comparison covers them: a refusal gives its bare
// message, a success gives "proof " plus the value, so a proof that should have been refused shows
// up in the failure output.
std::string refusal_of(const fs::path& dir) {
  auto p = delivery::worktree_version_proof(dir);
  return p.ok() ? "proof " + *p : p.error();
}

class VersionProofTest : public ::testing::Test {
 protected:
  // The body runs after the member initializers, so repo is already set although it is declared
  // further down.
  VersionProofTest() { init_repo(repo); }
  TempHome home;
  // Must stay below home, whose root it reads during initialization. canonical throws on a path
  // that does not exist, so only the root goes through it and "repo" is appended afterwards.
  fs::path repo = fs::canonical(home.root()) / "repo";
};

TEST_F(VersionProofTest, ChangesWithEveryPartOfTheWorktreeAndOnlyThen) {
  // Holds the proofs of all earlier states, so a step must differ from each of them and not just
  // from the one before it.
  std::set<std::string> seen;
  const std::string start = proof_of(repo);
  EXPECT_EQ(start.size(), 40u);
  EXPECT_EQ(proof_of(repo), start);
  seen.insert(start);

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // The steps build on each other and their order matters: "index" stages the text that "content"
  // wrote, and "HEAD" commits it without touching the file. a.txt is deleted last because the
  // permission step needs it. The link is removed before it is made again, since create_symlink
  // fails on an existing name.
  const std::vector<Step> steps = {
      {"content", [&] { put_file(repo / "a.txt", "two\n"); }},
      {"index", [&] { git(repo, {"add", "a.txt"}); }},
      {"HEAD", [&] { git(repo, {"commit", "-q", "-m", "two"}); }},
      {"untracked file", [&] { put_file(repo / "new.txt", "n"); }},
      {"executable bit", [&] { fs::permissions(repo / "a.txt", fs::perms::owner_exec, fs::perm_options::add); }},
      {"link", [&] { fs::create_symlink("a.txt", repo / "l"); }},
      {"link target", [&] { fs::remove(repo / "l"); fs::create_symlink("new.txt", repo / "l"); }},
      {"deleted tracked file", [&] { fs::remove(repo / "a.txt"); }},
  };
  for (const Step& step : steps) {
    step.change();
    const std::string now = proof_of(repo);
    EXPECT_TRUE(seen.insert(now).second) << step.what << " left the proof unchanged";
  }
}

TEST_F(VersionProofTest, ARevertedEditAndIgnoredFilesLeaveItAlone) {
  // Written before the first proof is taken, because the new .gitignore is itself an untracked
  // file and would change the proof.
  put_file(repo / ".gitignore", "build/\n");
  const std::string start = proof_of(repo);
  put_file(repo / "a.txt", "changed\n");
  EXPECT_NE(proof_of(repo), start);
  put_file(repo / "a.txt", "one\n");  // same bytes, newer time
  put_file(repo / "build" / "out.o", "x");
  EXPECT_EQ(proof_of(repo), start);
}

TEST_F(VersionProofTest, ALinkedWorktreeHasItsOwnProofAndSubfoldersAreRefused) {
  const fs::path linked = repo.parent_path() / "linked";
  // The linked worktree sits beside repo, not inside it, so its files cannot count as untracked
  // content of repo. Both starting proofs are taken after this command, which also creates the
  // branch.
  git(repo, {"worktree", "add", "-q", "-b", "side", linked.string()});
  const std::string main = proof_of(repo);
  const std::string side = proof_of(linked);
  put_file(linked / "side.txt", "s");
  EXPECT_NE(proof_of(linked), side);
  EXPECT_EQ(proof_of(repo), main);

  fs::create_directories(repo / "sub");
  put_file(repo / "sub" / "f.txt", "f");
  EXPECT_EQ(refusal_of(repo / "sub"), delivery::kProofNotTopLevel);
}

TEST_F(VersionProofTest, RefusesWhatItCannotProveCompletely) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<void()> undo;
    const char* message;
  };
  // Keeps the 40 hex digits of the commit id and drops whatever follows them in the output. The
  // submodule case puts this id straight into the index, so it needs no second repository.
  const std::string head = git(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  const std::vector<Case> cases = {
      {"submodule",
       [&] { git(repo, {"update-index", "--add", "--cacheinfo", "160000," + head + ",mod"}); },
       [&] { git(repo, {"update-index", "--force-remove", "mod"}); }, delivery::kProofSubmodule},
      {"non-UTF-8 path", [&] { put_file(repo / "bad\xff.txt", "x"); }, [&] { fs::remove(repo / "bad\xff.txt"); },
       delivery::kProofNonUtf8Path},
      {"sparse file beyond the budget",
       [&] {
         // resize_file needs an existing file, so an empty one comes first. Growing it to one byte
         // over the budget sets the size without writing that much data.
         put_file(repo / "big.bin", "");
         fs::resize_file(repo / "big.bin", delivery::kProofContentBudget + 1);
       },
       [&] { fs::remove(repo / "big.bin"); }, delivery::kProofUnsupported},
  };
  for (const Case& c : cases) {
    c.make();
    EXPECT_EQ(refusal_of(repo), c.message) << c.what;
    c.undo();
    // After the undo a proof must succeed again. This shows that the case alone caused the refusal
    // and that nothing of it carries over into the next one.
    EXPECT_EQ(refusal_of(repo).substr(0, 6), "proof ") << c.what;
  }
}

TEST_F(VersionProofTest, AFileGrowingWhileReadIsReportedAsChanging) {
  // 8 << 20 is 8388608 bytes, large enough to give the writer time to append while a proof is
  // reading the file.
  put_file(repo / "log.txt", std::string(8 << 20, 'x'));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::ofstream out(repo / "log.txt", std::ios::binary | std::ios::app);
    while (!stop.load()) {
      out << "more\n";
      // Without the flush the short lines would gather in the stream's buffer and the file would
      // grow only now and then.
      out.flush();
    }
  });
  bool changing = false;
  // One attempt can miss the overlap, so up to 50 are made and the first hit ends the loop. Other
  // outcomes on the way are ignored.
  for (int i = 0; i < 50 && !changing; ++i) changing = refusal_of(repo) == delivery::kProofFileChanging;
  stop = true;
  writer.join();
  EXPECT_TRUE(changing);
}

// A path that flips between a regular file and a FIFO: a proof never waits on the FIFO, and a
// swap between lstat and the open is a file changing, not a hang.
TEST_F(VersionProofTest, AFileSwappedForAFifoNeverHangsTheProof) {
  std::atomic<bool> stop{false};
  const fs::path target = repo / "flip";
  std::thread swapper([&] {
    int n = 0;
    while (!stop.load()) {
      // n is raised here, before the parity test below: n = 0 gives tmp0 and a regular file, n = 1
      // gives tmp1 and a FIFO. The temporaries live outside the worktree, and rename replaces the
      // target in one step.
      const fs::path tmp = repo.parent_path() / ("tmp" + std::to_string(n++ % 2));
      if (n % 2 == 0) {
        (void)::mkfifo(tmp.c_str(), 0600);
      } else {
        std::ofstream(tmp) << "regular";
      }
      (void)::rename(tmp.c_str(), target.c_str());
    }
  });
  const std::set<std::string> allowed = {delivery::kProofFileChanging, delivery::kProofUnsupported};
  const auto until = std::chrono::steady_clock::now() + 3s;
  // The deadline is checked only between calls, so a proof that blocked on the FIFO would hang the
  // test rather than fail an expectation. Successful proofs are accepted as well.
  while (std::chrono::steady_clock::now() < until) {
    auto p = delivery::worktree_version_proof(repo);
    if (!p.ok()) {
      EXPECT_TRUE(allowed.contains(p.error())) << p.error();
    }
  }
  stop = true;
  swapper.join();
}

TEST_F(VersionProofTest, TrackedFilesAreSortedRawPathsWithoutIgnoredOnes) {
  put_file(repo / ".gitignore", "*.log\n");
  put_file(repo / "z.txt", "z");
  put_file(repo / "b" / "c.txt", "c");
  put_file(repo / "x.log", "ignored");
  auto files = delivery::git_tracked_files(repo);
  ASSERT_TRUE(files.ok());
  // z.txt and b/c.txt were never added to the index and are still listed; only the ignored x.log
  // is left out. The order is that of the whole path's bytes, so ".gitignore" comes before
  // "a.txt".
  EXPECT_EQ(std::vector<std::string>(files->begin(), files->end()),
            (std::vector<std::string>{".gitignore", "a.txt", "b/c.txt", "z.txt"}));
}

}  // namespace
}  // namespace quelt_test
