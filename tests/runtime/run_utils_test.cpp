// The run folders and process utilities shared by the headless runs and acceptance commands.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "runtime/worker/run_utils.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace worker = quelt_lib::runtime::worker;
namespace qc = quelt_lib::core;
using namespace std::chrono_literals;

// Tries the run helpers on real files and processes: private temporary folders, the tail of a log,
// the printed form of argument lists, the program lookup and the killing of a process tree. The
// tests are independent of one another.
TEST(RunTempDir, TwoRunsGetTwoPrivateFoldersThatGoWithTheRun) {
  TempHome home;
  fs::path first;
  {
    auto a = worker::create_run_temp_dir("agy");
    auto b = worker::create_run_temp_dir("agy");
    ASSERT_TRUE(a.ok() && b.ok());
    // Copied out because the folder goes when its owner leaves the block, and the check after it
    // needs the path.
    first = a->path();
    EXPECT_NE(a->path(), b->path());
    EXPECT_EQ(first.filename().string().rfind("quelt-agy-", 0), 0u);
    // The fixed part has 10 characters and the part that tells runs apart has 36.
    EXPECT_EQ(first.filename().string().size(), std::string("quelt-agy-").size() + 36);
    struct stat st;
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ofstream(first / "log") << "x";
    // Nested content makes sure the removal is recursive.
    fs::create_directories(first / "deep" / "er");
  }
  EXPECT_FALSE(fs::exists(first));
}

TEST(ReadLogTail, KeepsTheLast16KiBTrimmed) {
  TempHome home;
  const fs::path log = home.root() / "log";
  std::string text(20000 - 16384, 'a');
  // 3616 + 2 + 16380 + 2 makes 20000 bytes, so the last 16384 start exactly at the two spaces.
  // Trimming then leaves the 16380 letters b.
  text += "  " + std::string(16380, 'b') + "\n\n";
  std::ofstream(log, std::ios::binary) << text;
  EXPECT_EQ(worker::read_log_tail(log), std::string(16380, 'b'));
  EXPECT_EQ(worker::read_log_tail(home.root() / "missing"), "");
  EXPECT_EQ(worker::read_log_tail(home.root()), "");  // a folder cannot be read
}

TEST(RenderArgvLists, QuotesAndEscapesEachArgument) {
  struct Case {
    std::vector<std::vector<std::string>> lists;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"cargo", "test"}}, R"([["cargo", "test"]])"},
      {{{"echo", "say \"hi\""}, {"make"}}, R"([["echo", "say \"hi\""], ["make"]])"},
      {{{"a\\b", "t\tr\rn\n", std::string("z\0", 2), "\x01", "中"}}, R"([["a\\b", "t\tr\rn\n", "z\0", "\u{1}", "中"]])"},
      {{}, "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(worker::render_argv_lists(c.lists), c.text);
}

// The lone byte FF is not UTF-8 and becomes the three bytes of U+FFFD.
TEST(CommandSpec, IsThePathAsTextWithoutLeadingArguments) {
  auto [program, args] = worker::command_spec("/usr/bin/agy\xff");
  EXPECT_EQ(program, "/usr/bin/agy\xEF\xBF\xBD");
  EXPECT_TRUE(args.empty());
}

// A killed process stays in /proc as a zombie until it is reaped, so state Z counts as dead, just
// like a missing file.
bool dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  return !(stat >> pidText >> name >> state) || state == "Z";
}

TEST(KillProcessTree, EndsTheGrandchildrenAndOnlyReapsAnExitedChild) {
  TempHome home;
  const fs::path pidFile = home.root() / "pid";
  qc::SpawnSpec spec;
  // The shell writes the background process's pid to a file and then waits, so both are alive when
  // the kill comes.
  spec.argv = {"/bin/sh", "-c", "sleep 30 & echo $! > " + pidFile.string() + "; wait"};
  auto child = qc::spawn_child(spec);
  ASSERT_TRUE(child.ok());
  while (!fs::exists(pidFile) || fs::file_size(pidFile) == 0) std::this_thread::sleep_for(10ms);
  pid_t grandchild = 0;
  std::ifstream(pidFile) >> grandchild;
  worker::kill_process_tree(*child);
  ASSERT_TRUE(child->status());
  EXPECT_EQ(child->status()->signal, SIGKILL);
  bool gone = false;
  // The grandchild is not ours to wait for, so its end is polled for about a second.
  for (int i = 0; i < 100 && !gone; ++i, std::this_thread::sleep_for(10ms)) gone = dead(grandchild);
  EXPECT_TRUE(gone);

  qc::SpawnSpec quick;
  quick.argv = {"/bin/sh", "-c", "exit 5"};
  auto done = qc::spawn_child(quick);
  ASSERT_TRUE(done.ok());
  std::this_thread::sleep_for(100ms);
  worker::kill_process_tree(*done);
  ASSERT_TRUE(done->status());
  // The child had exited by itself, so its own code must be reported, not a signal.
  EXPECT_EQ(done->status()->code, 5);
}

}  // namespace
}  // namespace quelt_test
