// The built-in check: which files of a tree it reads and counts, what it skips, and the looks at
// cancellation and the clock that bound it.
#include "scheduler/todo_scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "engineering/git_repo.hpp"
#include "support/temp_home.hpp"

namespace quelt_lib::scheduler {
namespace {

namespace fs = std::filesystem;
using quelt_test::put_file;

std::string summary(uint32_t files, uint64_t todo, uint64_t fixme, uint32_t skipped) {
  return "检查 " + std::to_string(files) + " 个源码和文档文件，TODO " + std::to_string(todo) + " 处，FIXME " +
         std::to_string(fixme) + " 处，跳过 " + std::to_string(skipped) + " 项";
}

class TodoScan : public ::testing::Test {
 public:
  quelt_test::TempHome home;
  fs::path root;
  // Moves only when a test advances it, so the time limit is tested without waiting.
  core::ManualClock clock;

  TodoScan() {
    fs::create_directories(home.root() / "tree");
    // canonical() fails on a path that does not exist, so the folder is made first.
    root = fs::canonical(home.root() / "tree");
  }
  core::Result<std::string> scan(const std::function<bool()>& wanted = [] { return true; }) {
    return scan_todo_markers(root.string(), wanted, clock);
  }
};

TEST_F(TodoScan, CountsWhatTheRulesLetThrough) {
  quelt_test::init_repo(root);
  put_file(root / "a.ts", "TODOTODO todo FIXME xTODOx fixme\n");  // 3 TODO, 1 FIXME
  put_file(root / "docs/b.md", "FIXME: 说明\n");
  put_file(root / ".gitignore", "ignored.ts\n");
  put_file(root / "ignored.ts", "TODO");
  put_file(root / ".ignore", "skip/\n");
  put_file(root / "skip/c.py", "TODO");
  for (const char* excluded : {"dist", "target", "vendor", "node_modules", "src/node_modules"}) {
    put_file(root / excluded / "x.js", "TODO");
  }
  put_file(root / ".hidden.ts", "TODO");
  put_file(root / "linked/d.ts", "TODO");
  fs::create_symlink(root / "a.ts", root / "link.ts");
  fs::create_directory_symlink(root / "linked", root / "linkdir");
  fs::remove_all(root / "linked");
  put_file(root / "elsewhere/e.ts", "TODO");
  fs::create_directory_symlink(root / "elsewhere", root / "zlink");
  fs::rename(root / "elsewhere", home.root() / "elsewhere");
  fs::create_directory_symlink(home.root() / "elsewhere", root / "outside");
  // The extension is compared by case, so this file is not read. The next two are left out for
  // having no extension and one that is not on the list.
  put_file(root / "UPPER.JAVA", "TODO");
  put_file(root / "Makefile", "TODO");
  put_file(root / "dist.txt", "TODO");
  // Exactly as long as the limit allows, with one marker in the first four bytes and one in the
  // last five, so both are found just when the whole file is read. One more byte makes it a
  // skipped file.
  std::string atLimit(kScanReadLimit, 'x');
  atLimit.replace(0, 4, "TODO");
  atLimit.replace(atLimit.size() - 5, 5, "FIXME");
  put_file(root / "big.c", atLimit);
  put_file(root / "over.c", atLimit + "x");
  put_file(root / "bad.py", "TODO \xff\xfe\n");
  // Named like a source file but not a regular one: it is neither read nor counted as skipped.
  ASSERT_EQ(::mkfifo((root / "pipe.ts").c_str(), 0600), 0);

  // Checked: a.ts, docs/b.md, big.c. Skipped: over.c (too large), bad.py (not UTF-8).
  EXPECT_EQ(*scan(), summary(3, 4, 3, 2));
}

TEST_F(TodoScan, AnEmptyTreeAndAnUnreadableFolder) {
  EXPECT_EQ(*scan(), summary(0, 0, 0, 0));
  put_file(root / "no.txt", "TODO");
  EXPECT_EQ(*scan(), summary(0, 0, 0, 0));
  if (::geteuid() == 0) return;  // permissions do not bind root
  put_file(root / "closed/a.ts", "TODO");
  ::chmod((root / "closed").c_str(), 0);
  // A folder that cannot be listed counts as one skipped item, whatever it holds. Its mode is put
  // back afterwards, as its contents could not be deleted without it.
  EXPECT_EQ(*scan(), summary(0, 0, 0, 1));
  ::chmod((root / "closed").c_str(), 0700);
}

TEST_F(TodoScan, AFileSwappedForAFifoAfterTheListingIsSkippedNotWaitedOn) {
  // Entries 2 to 32 are these files; the 33rd, b.ts, comes right after the second look.
  for (int i = 0; i < 31; ++i) put_file(root / ("a" + std::to_string(100 + i) + ".txt"), "");
  put_file(root / "b.ts", "TODO");
  int looks = 0;
  // The listing has already taken b.ts for a regular file, so the change can be noticed no earlier
  // than when the file is opened. Opening a FIFO in the ordinary way waits for a writer.
  auto swap_at_second_look = [&] {
    if (++looks == 2) {
      fs::remove(root / "b.ts");
      EXPECT_EQ(::mkfifo((root / "b.ts").c_str(), 0600), 0);
    }
    return true;
  };
  EXPECT_EQ(*scan(swap_at_second_look), summary(0, 0, 0, 1));
  EXPECT_EQ(looks, 2);
}

TEST_F(TodoScan, LooksEveryThirtyTwoEntriesAndStopsWhenNoLongerWanted) {
  // The root is an entry too, so 69 files make 70 entries.
  for (int i = 0; i < 69; ++i) put_file(root / ("f" + std::to_string(100 + i) + ".ts"), "TODO");
  int looks = 0;
  EXPECT_EQ(*scan([&] { return ++looks > 0; }), summary(69, 69, 0, 0));
  EXPECT_EQ(looks, 3) << "at the 1st, 33rd and 65th of 70 entries";

  looks = 0;
  // The first look says yes and the second, at the 33rd entry, says no. The result is an error,
  // not the count so far.
  EXPECT_EQ(scan([&] { return ++looks < 2; }).error(), kScanCancelled);
  looks = 0;
  EXPECT_EQ(scan([&] { return false; }).error(), kScanCancelled) << "before anything is read";
}

TEST_F(TodoScan, AMinuteIsAllowedAndNoMore) {
  // With the root there are 41 entries, hence two looks, at the 1st and the 33rd.
  for (int i = 0; i < 40; ++i) put_file(root / ("f" + std::to_string(100 + i) + ".ts"), "");
  int looks = 0;
  auto exactly_a_minute = [&] {
    if (++looks == 1) clock.advance(std::chrono::seconds(60));
    return true;
  };
  EXPECT_TRUE(scan(exactly_a_minute).ok());
  looks = 0;
  auto past_a_minute = [&] {
    ++looks;
    // The first look brings the time to exactly 60 s and the second to 60.001 s, so the clock has
    // to be read again once the second look has been answered.
    clock.advance(looks == 1 ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(1));
    return true;
  };
  EXPECT_EQ(scan(past_a_minute).error(), kScanTimedOut);
}

TEST(ScanEntryFilter, LeavesOutExactlyTheFourNames) {
  for (const char* out : {"dist", "target", "vendor", "node_modules"}) EXPECT_FALSE(scan_entry_filter(out)) << out;
  // Whole names are compared, by case. An empty name and one that is not valid UTF-8 pass.
  for (const char* in : {"Dist", "dist2", "src", "", "\xff"}) EXPECT_TRUE(scan_entry_filter(in)) << in;
}

}  // namespace
}  // namespace quelt_lib::scheduler
