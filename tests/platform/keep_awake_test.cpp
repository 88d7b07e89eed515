// Keep-awake on Linux: one inhibitor child at most, killed and reaped on release, never again
// after shutdown; a stand-in systemd-inhibit on a temporary PATH records how it was started.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/os_services.hpp"
#include "support/temp_home.hpp"

namespace quelt_lib::platform::os {
namespace {

namespace fs = std::filesystem;

class AwakeTest : public ::testing::Test {
 protected:
  // The stand-in logs its pid and arguments, skips its own options and runs the held command.
  void install_tool(const std::string& shebang = "#!/bin/sh") {
    fs::path tool = bin_ / "systemd-inhibit";
    // The unnamed stream closes at the end of this statement; running a script still open for
    // writing could fail as busy. `exec` keeps the shell's pid, so the logged `$$` is also the pid
    // of the held command. PATH is widened for that command alone, since `tail` is not in the
    // temporary directory.
    std::ofstream(tool) << shebang << "\n"
                        << "echo \"$$ $*\" >> \"" << log_.string() << "\"\n"
                        << "while [ $# -gt 0 ]; do case \"$1\" in --*) shift;; *) break;; esac; done\n"
                        << "PATH=/usr/bin:/bin exec \"$@\"\n";
    fs::permissions(tool, fs::perms::owner_all);
  }

  // A log that does not exist yet gives an empty list, the same as no start.
  std::vector<std::string> starts() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Starting is asynchronous: the stand-in writes its line once it runs.
  std::vector<std::string> starts_when_logged(size_t n) const {
    // Waits at most 500 x 10 ms, about 5 s, then returns whatever is there; callers check the
    // count themselves.
    for (int i = 0; i < 500 && starts().size() < n; ++i) ::usleep(10000);
    return starts();
  }

  // Signal 0 delivers nothing and only checks that the process exists. A zombie still exists, so
  // false with ESRCH means that it was reaped.
  static bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

  quelt_test::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path log_ = dir_.path() / "starts.log";
  quelt_test::ScopedEnv path_{"PATH", (dir_.path() / "bin").string()};  // the stand-in only
  // The value is not used; the initialiser is there to create the directory before the test body
  // runs.
  bool made_ = fs::create_directories(bin_);
};

TEST_F(AwakeTest, OneChildForRepeatedCallsThenKilledAndReaped) {
  install_tool();
  InhibitKeepAwake keeper;
  ASSERT_TRUE(keeper.hold(true).ok());
  ASSERT_TRUE(keeper.hold(true).ok());
  auto pid = keeper.child_pid();
  ASSERT_TRUE(pid.has_value());
  auto lines = starts_when_logged(1);
  ASSERT_EQ(lines.size(), 1u);
  // `tail --pid` ends once the given process is gone, so the inhibitor does not outlive this one
  // even without a release.
  EXPECT_EQ(lines[0], std::to_string(*pid) +
                          " --what=idle --who=quelt --why=代理任务运行中 --mode=block tail --pid=" +
                          std::to_string(::getpid()) + " -f /dev/null");
  EXPECT_TRUE(alive(*pid));

  ASSERT_TRUE(keeper.hold(false).ok());
  EXPECT_FALSE(keeper.child_pid().has_value());
  EXPECT_FALSE(alive(*pid));  // reaped, not a zombie
  // Reads the errno left by the `kill` in `alive`, so no other system call may come in between.
  EXPECT_EQ(errno, ESRCH);

  // Work again: a new child.
  ASSERT_TRUE(keeper.hold(true).ok());
  // The log is appended to, so the first child's line still counts towards the 2.
  EXPECT_EQ(starts_when_logged(2).size(), 2u);
  keeper.shut_down();
}

TEST_F(AwakeTest, NothingStartsWhenNotWanted) {
  install_tool();
  InhibitKeepAwake keeper;
  ASSERT_TRUE(keeper.hold(false).ok());
  EXPECT_FALSE(keeper.child_pid().has_value());
  EXPECT_TRUE(starts().empty());
}

TEST_F(AwakeTest, NothingStartsAfterShutdown) {
  install_tool();
  InhibitKeepAwake keeper;
  ASSERT_TRUE(keeper.hold(true).ok());
  pid_t pid = *keeper.child_pid();
  // Wait for the line before shutting down: a child killed too early would never log, and the
  // final count of 1 would fail.
  ASSERT_EQ(starts_when_logged(1).size(), 1u);
  keeper.shut_down();
  EXPECT_FALSE(alive(pid));
  ASSERT_TRUE(keeper.hold(true).ok());
  EXPECT_FALSE(keeper.child_pid().has_value());
  EXPECT_EQ(starts().size(), 1u);
}

// Without the tool `hold` still succeeds, unlike a tool that is present but cannot start.
TEST_F(AwakeTest, AbsentToolMeansNoKeepAwake) {
  InhibitKeepAwake keeper;
  EXPECT_TRUE(keeper.hold(true).ok());
  EXPECT_FALSE(keeper.child_pid().has_value());
}

TEST_F(AwakeTest, AFailedStartIsReportedAndTriedAgain) {
  // The script exists and is executable but its interpreter does not, so exec fails with the same
  // "No such file" error as for a missing file.
  install_tool("#!/nonexistent/interpreter");
  InhibitKeepAwake keeper;
  core::Status first = keeper.hold(true);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "无法启动系统防休眠服务：No such file or directory (os error 2)");
  EXPECT_FALSE(keeper.child_pid().has_value());

  // Overwrites the broken script; the same keeper must try again and not remember the failure.
  install_tool();
  ASSERT_TRUE(keeper.hold(true).ok());
  EXPECT_TRUE(keeper.child_pid().has_value());
  keeper.shut_down();
}

}  // namespace
}  // namespace quelt_lib::platform::os
