// The acceptance command runner and the search path of its children.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "engineering/checks/command_runner.hpp"
#include "git_repo.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace checks = quelt_lib::engineering::checks;
namespace qc = quelt_lib::core;
using namespace std::chrono_literals;

// Runs real shell commands through run_check_command and tells its three kinds of result apart: an
// exit status, a cancel, and an error text for a time limit or a failed start. The tests share the
// cancel flag with the runner, and some set it or kill the commands from a second thread while the
// call blocks. The last test needs no command; it changes PATH and HOME in this process and
// compares the search path built from them.
qc::SpawnSpec shell(const std::string& script) {
  qc::SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  return spec;
}

class CommandRunnerTest : public ::testing::Test {
 protected:
  // Shared with the runner and new for each test, so a cancel in one test doesn't reach the next.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  TempHome home;
  fs::path out = home.root() / "check.stdout";
  fs::path err = home.root() / "check.stderr";
};

TEST_F(CommandRunnerTest, AnEarlyExitGivesItsStatusAndOutputs) {
  auto run = checks::run_check_command(shell("echo hi; echo oops >&2; exit 3"), cancel, out, err);
  ASSERT_TRUE(run.ok()) << run.error();
  const auto& status = std::get<qc::ExitStatus>(*run);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(*qc::read_file(out), "hi\n");
  EXPECT_EQ(*qc::read_file(err), "oops\n");
}

TEST_F(CommandRunnerTest, ACancelKillsTheGrandchildrenWithinAPoll) {
  const fs::path pidFile = home.root() / "grandchild.pid";
  // Waits for the pid file to have content, not just to exist: the shell creates it before echo
  // writes the number, and a cancel in between would leave it empty.
  std::thread canceller([&] {
    while (!fs::exists(pidFile) || fs::file_size(pidFile) == 0) std::this_thread::sleep_for(10ms);
    cancel->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto run = checks::run_check_command(shell("sleep 30 & echo $! > " + pidFile.string() + "; wait"), cancel, out, err);
  // Joined before the first fatal check, because leaving the test with a joinable thread would end
  // the whole program.
  canceller.join();
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(std::holds_alternative<checks::CheckCanceled>(*run));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  std::ifstream in(pidFile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Reparented once killed: gone, or a zombie that nobody here reaps.
  auto dead = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    // The state is the third field. Reading by words works because the command name, sleep,
    // contains no space.
    return !(stat >> pidText >> name >> state) || state == "Z";
  };
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i, std::this_thread::sleep_for(10ms)) gone = dead(grandchild);
  EXPECT_TRUE(gone);
}

TEST_F(CommandRunnerTest, ACancelSetBeforeTheStartCreatesNothing) {
  cancel->store(true);
  auto run = checks::run_check_command(shell("exit 0"), cancel, out, err);
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(std::holds_alternative<checks::CheckCanceled>(*run));
  // The output path doesn't exist beforehand, so its absence shows that the flag is looked at
  // before the files are opened.
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(CommandRunnerTest, TheTimeLimitStopsTheGroup) {
  auto run = checks::run_check_command(shell("sleep 30"), cancel, out, err, 300ms);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), checks::kCheckTimedOut);
}

TEST_F(CommandRunnerTest, OutputAndStartFailuresAreTheirOwnTexts) {
  // The parent folder is missing, so the output can't be created. The error is then the plain
  // system text, without the kStartFailed prefix of the case below.
  auto unwritable = checks::run_check_command(shell("exit 0"), cancel, home.root() / "no" / "such" / "out", err);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error(), "No such file or directory (os error 2)");

  qc::SpawnSpec missing;
  missing.argv = {(home.root() / "no-such-program").string()};
  auto failed = checks::run_check_command(missing, cancel, out, err);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind(checks::kStartFailed, 0), 0u) << failed.error();
}

TEST_F(CommandRunnerTest, QuittingKillsTheCommandsStillRunning) {
  std::thread quitter([] {
    // Gives the command time to start, as the kill reaches only commands that are already running.
    std::this_thread::sleep_for(300ms);
    checks::kill_running_checks();
  });
  const auto start = std::chrono::steady_clock::now();
  auto run = checks::run_check_command(shell("sleep 30"), cancel, out, err);
  quitter.join();
  ASSERT_TRUE(run.ok());
  // Quitting sets no cancel flag, so the result is an ordinary exit status that carries the signal
  // and not CheckCanceled.
  EXPECT_EQ(std::get<qc::ExitStatus>(*run).signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(CommandSearchPath, KeepsAbsoluteEntriesInOrderAndAppendsThreeFolders) {
  TempHome home;
  const std::string tail = ":/opt/homebrew/bin:/usr/local/bin:" + (home.home() / ".local/bin").string();
  const char* saved = std::getenv("PATH");
  // Copied at once, because the setenv calls below may invalidate the pointer getenv returned.
  const std::string keep = saved ? saved : "";
  struct Case {
    std::optional<std::string> path;
    std::string expected;
  };
  // For "/a::/b:" both empty entries go and "/a:/b" remains. With nothing left, the result starts
  // at the first added folder, so substr(1) drops the leading colon, which would itself be an
  // empty entry.
  const std::vector<Case> cases = {
      {"/usr/bin:/bin", "/usr/bin:/bin" + tail},
      {"/a::/b:", "/a:/b" + tail},                 // empty entries name the working folder
      {".:bin:/x:./tools", "/x" + tail},           // so do relative ones
      {"/usr/local/bin", "/usr/local/bin" + tail},  // not de-duplicated
      {"", tail.substr(1)},
      {std::nullopt, tail.substr(1)},
  };
  for (const Case& c : cases) {
    if (c.path) {
      ::setenv("PATH", c.path->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    auto value = checks::command_search_path();
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, c.expected) << (c.path ? *c.path : "(unset)");
  }
  ::setenv("HOME", "/home/a:b", 1);
  ::setenv("PATH", "/bin", 1);
  // A colon in HOME can't be written in a colon-separated list: it would split the added folder
  // into two entries. The call fails instead.
  auto refused = checks::command_search_path();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind(checks::kSearchPathFailed, 0), 0u);
  ::setenv("PATH", keep.c_str(), 1);
}

}  // namespace
}  // namespace quelt_test
