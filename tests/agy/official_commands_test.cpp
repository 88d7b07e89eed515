// agy's own account commands: the status line read back, and the runs' limits against the agy
// stand-in (exit codes, signals, a hang, a grandchild that keeps the pipes, a busy executable,
// the variables kept from the child).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "agy/login/official_commands.hpp"
#include "support/standin.hpp"
#include "support/temp_home.hpp"

namespace {

namespace al = quelt_lib::agy_login;
namespace fs = std::filesystem;
using quelt_test::ScopedEnv;
using std::chrono::milliseconds;

const std::string kAgy = QUELT_FIXTURES "/bin/agy";

// A run that exited by itself with code 0, so that only the printed text decides what
// parse_login_status returns.
al::OfficialRunResult printed(const std::string& out) { return {out, "", true, 0, true}; }

TEST(LoginStatusLine, RecognisedAndRefusedLines) {
  struct Case {
    const char* out;
    const char* want;  // the address, or the message
  };
  // The output must hold exactly one line that isn't blank; blank lines and outer whitespace are
  // ignored. It needs the exact, case-sensitive opening, an address with text on both sides of the
  // @, and one closed pair of brackets followed by nothing but dots. An ideographic space before
  // the bracket is not accepted as the separator. Output of whitespace alone gets the same message
  // as no output.
  const Case cases[] = {
      {"Signed in as a@b.com (Google).\n", "a@b.com"},
      {"\n  Signed in as A@B.com (Google)  \r\n\n\n", "A@B.com"},
      {"Signed in as a@b.com (x)", "a@b.com"},
      {"Signed in as a@b.com (x)...", "a@b.com"},
      {"Signed in as a@b.com (x) (y)", al::kStatusUnrecognised},
      {"Signed in as a@b.com (x).\nsecond line\n", al::kStatusUnrecognised},
      {"Signed in as a@b.com", al::kStatusUnrecognised},
      {"Signed in as a@b.com (x) later", al::kStatusUnrecognised},
      {"Signed in as a@b.com (open", al::kStatusUnrecognised},
      {"Signed in as ab.com (x)", al::kStatusUnrecognised},
      {"Signed in as @b.com (x)", al::kStatusUnrecognised},
      {"Signed in as ab@ (x)", al::kStatusUnrecognised},
      {"signed in as a@b.com (x)", al::kStatusUnrecognised},
      {"Signed in as a@b.com\u3000(x)", al::kStatusUnrecognised},
      {"Not logged in", al::kStatusUnrecognised},
      {"", al::kStatusNoOutput},
      {" \n\t\n\r\n", al::kStatusNoOutput},
  };
  for (const Case& c : cases) {
    quelt_lib::core::Result<std::string> got = al::parse_login_status(printed(c.out));
    // A result holds either the address or an error, so one expected string covers both outcomes.
    EXPECT_EQ(got.ok() ? *got : got.error(), c.want) << c.out;
  }
}

// The text is a perfectly good login line in both runs, so only the way the run ended can cause
// the refusal.
TEST(LoginStatusLine, AnUnsuccessfulEndIsNeverALogin) {
  al::OfficialRunResult exited = printed("Signed in as a@b.com (x)");
  exited.success = false;
  exited.exitCode = 1;
  EXPECT_EQ(al::parse_login_status(exited).error(), "官方命令退出码为 1，视为未登录或无法确认");
  al::OfficialRunResult signaled = exited;
  // exitCode is still 1 here, so the signal message shows that exited is looked at before the
  // code.
  signaled.exited = false;
  EXPECT_EQ(al::parse_login_status(signaled).error(), al::kStatusSignaled);
}

TEST(OfficialCommand, LocatedAgyWithItsArgumentsAndTheVariablesKeptOut) {
  // The located path becomes the first argument and the rest follow in order; the logout call
  // shows that the number of arguments may vary.
  const al::OfficialCommand c = al::agy_official_command(kAgy, "login", "--status");
  EXPECT_EQ(c.argv, (std::vector<std::string>{kAgy, "login", "--status"}));
  EXPECT_EQ(al::agy_official_command(kAgy, "logout").argv, (std::vector<std::string>{kAgy, "logout"}));
  EXPECT_EQ(c.envRemoved, (std::vector<std::string>{"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL"}));
}

class AgyRun : public ::testing::Test {
 protected:
  quelt_test::TempDir dir;
  fs::path record = dir / "run";
  ScopedEnv recording{"QUELT_STANDIN_RECORD", record.string()};
  al::RunLimits quick{milliseconds(1500), milliseconds(300), 5, milliseconds(30), 1 << 20};

  quelt_lib::core::Result<std::string> status() { return al::agy_login_status(kAgy, quick); }

  // The grandchild the stand-in left behind is gone soon after the run.
  void expect_grandchild_gone() {
    const std::string pid = quelt_test::read_bytes(fs::path(record.string() + ".grandchild"));
    // Stops before std::stoi, which would throw on an empty string. An empty file would also mean
    // that no grandchild was started, leaving nothing to check.
    ASSERT_FALSE(pid.empty());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // A killed process may take a moment to disappear, so this polls every 20 ms for up to 3
    // seconds instead of looking once.
    while (quelt_test::process_alive(std::stoi(pid)) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_FALSE(quelt_test::process_alive(std::stoi(pid)));
  }
};

TEST_F(AgyRun, StatusAnswersThroughTheStandIn) {
  struct Case {
    std::optional<std::string> out, exit, signal;
    std::string want;
  };
  // The second case prints a valid login line but exits with 1, and the code wins. The last one
  // prints text and ends by a signal, which is reported ahead of the unrecognised text.
  const Case cases[] = {
      {"Signed in as me@example.com (Google).\n", std::nullopt, std::nullopt, "me@example.com"},
      {"Signed in as me@example.com (Google).\n", "1", std::nullopt, "官方命令退出码为 1，视为未登录或无法确认"},
      {"", "0", std::nullopt, al::kStatusNoOutput},
      {"whatever\n", std::nullopt, "TERM", al::kStatusSignaled},
  };
  for (const Case& c : cases) {
    ScopedEnv out("QUELT_STANDIN_LOGIN_STATUS", c.out);
    ScopedEnv exit("QUELT_STANDIN_LOGIN_STATUS_EXIT", c.exit);
    ScopedEnv signal("QUELT_STANDIN_LOGIN_STATUS_SIGNAL", c.signal);
    quelt_lib::core::Result<std::string> got = status();
    EXPECT_EQ(got.ok() ? *got : got.error(), c.want);
  }
}

TEST_F(AgyRun, TheThreeVariablesNeverReachTheChild) {
  ScopedEnv key("GEMINI_API_KEY", "secret-1");
  ScopedEnv google("GOOGLE_API_KEY", "secret-2");
  ScopedEnv base("GOOGLE_GEMINI_BASE_URL", "http://127.0.0.1:1");
  // A control variable that must arrive. Without it, an empty or unrecorded environment would pass
  // the checks for the three removed names.
  ScopedEnv kept("QUELT_KEPT_FOR_AGY", "yes");
  ScopedEnv out("QUELT_STANDIN_LOGIN_STATUS", "Signed in as me@example.com (x)");
  ASSERT_TRUE(status().ok());
  const std::vector<std::string> env = quelt_test::split_nul(quelt_test::read_bytes(record.string() + ".env"));
  bool keptSeen = false;
  for (const std::string& entry : env) {
    // The equals sign in each prefix limits the match to the exact name, so a longer variable name
    // starting the same way isn't caught.
    EXPECT_FALSE(entry.starts_with("GEMINI_API_KEY=") || entry.starts_with("GOOGLE_API_KEY=") ||
                 entry.starts_with("GOOGLE_GEMINI_BASE_URL="))
        << entry;
    keptSeen = keptSeen || entry == "QUELT_KEPT_FOR_AGY=yes";
  }
  EXPECT_TRUE(keptSeen);
  EXPECT_EQ(quelt_test::split_nul(quelt_test::read_bytes(record.string() + ".argv")),
            (std::vector<std::string>{"agy", "login", "--status"}));
}

TEST_F(AgyRun, AHangIsKilledWithItsGroupAtTheLimit) {
  ScopedEnv hang("QUELT_STANDIN_LOGIN_STATUS_HANG", "1");
  ScopedEnv grandchild("QUELT_STANDIN_LOGIN_STATUS_GRANDCHILD", "1");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(status().error(), al::kRunTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  expect_grandchild_gone();
}

// The login line itself is valid, but the grandchild keeps the output pipe open, so its end never
// arrives. The run then reports a timeout on stdout instead of returning the address.
TEST_F(AgyRun, AGrandchildHoldingThePipesEndsTheRunAndGoesWithTheGroup) {
  ScopedEnv out("QUELT_STANDIN_LOGIN_STATUS", "Signed in as me@example.com (x)");
  ScopedEnv grandchild("QUELT_STANDIN_LOGIN_STATUS_GRANDCHILD", "1");
  EXPECT_EQ(status().error(), al::kStdoutTimedOut);
  expect_grandchild_gone();
}

TEST_F(AgyRun, ABusyExecutableIsTriedAgain) {
  const fs::path copy = dir / "agy-copy";
  // The copy runs from the temporary folder, so the two shell scripts are put beside it.
  fs::copy_file(fs::path(QUELT_FIXTURES "/bin/standin.sh"), dir / "standin.sh");
  fs::copy_file(fs::path(QUELT_FIXTURES "/bin/scenario.sh"), dir / "scenario.sh");
  ScopedEnv out("QUELT_STANDIN_LOGIN_STATUS", "Signed in as me@example.com (x)");
  auto run_while_open_for = [&](milliseconds held) {
    fs::remove(copy);
    fs::copy_file(kAgy, copy);
    fs::permissions(copy, fs::perms::owner_all);
    // While a file is open for writing, Linux refuses to execute it with error 26, text file busy.
    // This descriptor creates that state, and O_CLOEXEC keeps it from surviving an exec in a
    // child, where it would prolong it.
    const int writer = ::open(copy.c_str(), O_WRONLY | O_CLOEXEC);
    std::thread closer([&] {
      std::this_thread::sleep_for(held);
      ::close(writer);
    });
    quelt_lib::core::Result<std::string> got = al::agy_login_status(copy.string(), quick);
    // The thread captures local variables by reference and must be joined before they go out of
    // scope; destroying a joinable thread would also end the program.
    closer.join();
    return got.ok() ? *got : got.error();
  };
  // Holding the file for 60 ms stays within the retries, so the run succeeds. 600 ms outlasts
  // them, and the last start error is returned.
  EXPECT_EQ(run_while_open_for(milliseconds(60)), "me@example.com");
  EXPECT_EQ(run_while_open_for(milliseconds(600)), "无法启动 agy: Text file busy (os error 26)");
}

TEST_F(AgyRun, LogoutFailuresSayWhatAgyWrote) {
  const std::string longLine(200, 'x');
  std::string wide, wideCut;  // cut by characters, never inside one
  for (int i = 0; i < 200; ++i) wide += "错";
  for (int i = 0; i < 160; ++i) wideCut += "错";
  struct Case {
    std::optional<std::string> stderrText, exit;
    std::optional<std::string> want;
  };
  // No value means that logout succeeded. Otherwise the message carries the exit code and, if
  // there is any, the first line of stderr that isn't blank, trimmed and cut to 160 characters.
  // Each wide character takes 3 bytes, so a cut at 160 bytes would fall inside the 54th one.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"first problem\nsecond problem\n", "1", "agy logout 退出码 1：first problem"},
      {longLine, "2", "agy logout 退出码 2：" + std::string(160, 'x')},
      {std::nullopt, "3", "agy logout 退出码 3"},
      {"\n  " + wide + "\r\nmore", "4", "agy logout 退出码 4：" + wideCut},
  };
  for (const Case& c : cases) {
    ScopedEnv err("QUELT_STANDIN_LOGOUT_STDERR", c.stderrText);
    ScopedEnv exit("QUELT_STANDIN_LOGOUT_EXIT", c.exit);
    EXPECT_EQ(al::agy_logout(kAgy, quick), c.want);
  }
}

}  // namespace
