/*
 * Runs real child processes through the two ways of starting one: run_process, which blocks until
 * the child is done and returns its status and captured output, and spawn_child, which hands back
 * a Child to wait for or signal. Short shell scripts play the child, and their exit codes, output
 * or files are the evidence. Where a process further down matters, the script reports its pid and
 * the test then checks whether it still runs. Much of this depends on timing, so scripts signal
 * readiness through files and polling loops are bounded.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quelt_lib::core;
using namespace std::chrono_literals;

// The script is a single argument after -c, so it reaches the shell as written, with no second
// round of quoting.
ProcessSpec shell(const std::string& script) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  return spec;
}

// A failure to start is recorded and an empty result returned, so the caller's own checks still
// run. Tests that expect a start failure call run_process directly.
ProcessResult run_ok(const ProcessSpec& spec) {
  auto r = run_process(spec);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r).value() : ProcessResult{};
}

// The temporary stream is closed at the end of its statement, which matters because Linux refuses
// to execute a file that is still open for writing. The explicit chmod sets the mode regardless of
// the umask.
void write_script(const fs::path& p, const std::string& body, mode_t mode = 0755) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  chmod(p.c_str(), mode);
}

// Gone, or a zombie waiting for a reaper that is not us: either way no longer running.
bool process_gone(pid_t pid) {
  // At most 5000 rounds of 1 ms, so a process that survives makes the check fail after some five
  // seconds instead of hanging.
  for (int i = 0; i < 5000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself hold spaces or a ")", so the search is
    // from the end. In "42 (a) b) Z 1" the last ")" is at index 8 and the state letter at index
    // 10.
    size_t close_paren = line.rfind(')');
    if (close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(ExitStatus, TextForms) {
  struct Case {
    ExitStatus status;
    std::string text;
    bool success;
  };
  // The values are, in order: whether the child exited by itself, the exit code, the signal, and
  // whether it dumped core. Only an exit with code 0 is a success.
  const Case cases[] = {
      {{true, 0, 0, false}, "exit status: 0", true},
      {{true, 1, 0, false}, "exit status: 1", false},
      {{true, 255, 0, false}, "exit status: 255", false},
      {{false, 0, 9, false}, "signal: 9 (SIGKILL)", false},
      {{false, 0, 15, false}, "signal: 15 (SIGTERM)", false},
      {{false, 0, 11, true}, "signal: 11 (SIGSEGV) (core dumped)", false},
      {{false, 0, 6, true}, "signal: 6 (SIGABRT) (core dumped)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.to_string(), c.text);
    EXPECT_EQ(c.status.success(), c.success) << c.text;
  }
}

// The form a user reads after "退出码 ": never a debug rendering of an optional.
TEST(ExitStatus, CodeTextForUsers) {
  // A child ended by a signal has no code, so the text says there is none and names the signal.
  // The core dump flag in the last row leaves this text unchanged.
  const std::pair<ExitStatus, const char*> cases[] = {
      {{true, 0, 0, false}, "0"},
      {{true, 2, 0, false}, "2"},
      {{true, 255, 0, false}, "255"},
      {{false, 0, 9, false}, "无（被信号 9 结束）"},
      {{false, 0, 11, true}, "无（被信号 11 结束）"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status.code_text(), text) << status.to_string();
}

TEST(RunProcess, ExitCodesAndSignals) {
  // The scripts signal their own shell through $$, so the status is that of the direct child. An
  // ignored signal stays ignored across exec, so without the reset the SIGPIPE row would end with
  // exit status 0.
  const std::pair<std::string, std::string> cases[] = {
      {"exit 0", "exit status: 0"},
      {"exit 1", "exit status: 1"},
      {"exit 255", "exit status: 255"},
      {"kill -KILL $$", "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", "signal: 15 (SIGTERM)"},
      {"kill -PIPE $$", "signal: 13 (SIGPIPE)"},  // signals are reset to default in the child
  };
  for (const auto& [script, text] : cases) {
    ProcessResult r = run_ok(shell(script));
    EXPECT_EQ(r.status.to_string(), text) << script;
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(RunProcess, CapturesBothPipesSeparately) {
  // The stdout text is written in two pieces around the stderr text, so a mix-up of the pipes or a
  // lost second piece would show.
  ProcessResult r = run_ok(shell("printf 'to out'; printf 'to err' >&2; printf ' more'"));
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.stdout_bytes, "to out more");
  EXPECT_EQ(r.stderr_bytes, "to err");
  EXPECT_FALSE(r.stdout_truncated);
  EXPECT_FALSE(r.stderr_truncated);
}

TEST(RunProcess, LargeOutputOnBothPipesDoesNotDeadlock) {
  // stderr is filled first: a runner reading only stdout would wait forever.
  ProcessResult r = run_ok(shell("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; head -c 5 /dev/zero >&2"));
  EXPECT_TRUE(r.status.success()) << r.status.to_string();
  EXPECT_EQ(r.stdout_bytes.size(), 2000000u);
  EXPECT_EQ(r.stderr_bytes.size(), 3000005u);
}

TEST(RunProcess, LimitsKeepTheStartAndDrainTheRest) {
  // Limits for each pipe, the number of bytes that should be kept, and whether that pipe should be
  // reported as cut.
  struct Case {
    size_t out_limit, err_limit;
    size_t out_size, err_size;
    bool out_cut, err_cut;
  };
  // With a limit of 10, the first 10 of 400000 bytes stay and the flag is set. A limit of 0 keeps
  // nothing but still reports the cut.
  const Case cases[] = {
      {10, 1 << 20, 10, 500000, true, false},
      {1 << 20, 0, 400000, 0, false, true},
      {400000, 500000, 400000, 500000, false, false},  // exactly the limit is not a cut
      {3, 3, 3, 3, true, true},
  };
  for (const Case& c : cases) {
    // Zero bytes are turned into o and e so that the kept text shows which pipe it came from. The
    // shell's exit status is that of the last pipeline, the one writing to stderr.
    ProcessSpec spec = shell("head -c 400000 /dev/zero | tr '\\0' o; head -c 500000 /dev/zero | tr '\\0' e >&2");
    spec.stdout_limit = c.out_limit;
    spec.stderr_limit = c.err_limit;
    ProcessResult r = run_ok(spec);
    // The child is never stopped by a full pipe or a SIGPIPE: what is over the limit is read and dropped.
    EXPECT_TRUE(r.status.success()) << r.status.to_string();
    EXPECT_EQ(r.stdout_bytes, std::string(c.out_size, 'o'));
    EXPECT_EQ(r.stderr_bytes, std::string(c.err_size, 'e'));
    EXPECT_EQ(r.stdout_truncated, c.out_cut);
    EXPECT_EQ(r.stderr_truncated, c.err_cut);
  }
}

TEST(RunProcess, StdinIsFedWhileOutputIsRead) {
  std::string input;
  // Numbered lines make a lost, repeated or reordered block visible. At 3 MB the input is far
  // larger than a pipe holds, so writing all of it before reading would leave cat and the runner
  // each waiting for the other.
  for (int i = 0; input.size() < 3000000; ++i) input += "line " + std::to_string(i) + "\n";
  ProcessSpec spec;
  spec.argv = {"cat"};
  spec.stdin_data = input;
  ProcessResult r = run_ok(spec);
  EXPECT_TRUE(r.status.success());
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not megabytes of text.
  EXPECT_TRUE(r.stdout_bytes == input) << r.stdout_bytes.size() << " of " << input.size();
}

TEST(RunProcess, StdinCases) {
  // No stdin data and empty stdin data are separate settings, yet the child sees end of file at
  // once in both.
  struct Case {
    std::optional<std::string> stdin_data;
    std::string script;
    std::string out;
  };
  const Case cases[] = {
      {std::nullopt, "cat; echo end", "end\n"},        // /dev/null: EOF at once
      {"", "cat; echo end", "end\n"},
      {"abc", "cat", "abc"},
      {std::string(2000000, 'i'), "exit 0", ""},       // the child never reads: no SIGPIPE for us
      {std::string(2000000, 'i'), "head -c 3", "iii"},  // reads a little, then closes
  };
  for (const Case& c : cases) {
    ProcessSpec spec = shell(c.script);
    spec.stdin_data = c.stdin_data;
    ProcessResult r = run_ok(spec);
    EXPECT_TRUE(r.status.success()) << c.script << ": " << r.status.to_string();
    EXPECT_EQ(r.stdout_bytes, c.out) << c.script;
  }
}

TEST(RunProcess, EnvironmentSetRemoveClear) {
  quelt_test::ScopedEnv inherited("QUELT_TEST_INHERITED", "from-parent");
  quelt_test::ScopedEnv removed("QUELT_TEST_REMOVED", "should-go");

  // The form ${NAME-unset} prints the word only if the variable does not exist, so a variable that
  // was merely emptied would show up as a difference.
  ProcessSpec spec = shell("printf '%s|%s|%s' \"$QUELT_TEST_INHERITED\" \"${QUELT_TEST_REMOVED-unset}\" \"$QUELT_TEST_SET\"");
  spec.env_set = {{"QUELT_TEST_SET", "a value with spaces = and more"}};
  spec.env_remove = {"QUELT_TEST_REMOVED"};
  EXPECT_EQ(run_ok(spec).stdout_bytes, "from-parent|unset|a value with spaces = and more");

  // Runs env directly, since a shell may add variables of its own. The bare name must still be
  // found although the cleared environment has no PATH.
  ProcessSpec clear;
  clear.argv = {"env"};
  clear.env_clear = true;
  clear.env_set = {{"ONLY", "this"}};
  EXPECT_EQ(run_ok(clear).stdout_bytes, "ONLY=this\n");
}

TEST(RunProcess, WorkingFolder) {
  quelt_test::TempDir dir;
  ProcessSpec spec;
  // With -P the folder is printed with links resolved, so the comparison relies on the temporary
  // folder's path having no links in it.
  spec.argv = {"pwd", "-P"};
  spec.cwd = dir.path();
  EXPECT_EQ(run_ok(spec).stdout_bytes, dir.path().native() + "\n");

  // A missing folder is a failure to start, reported as an error and not as a result with an exit
  // status.
  spec.cwd = dir / "missing";
  auto r = run_process(spec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(RunProcess, ProgramLookup) {
  quelt_test::TempDir dir;
  write_script(dir / "quelt-test-tool", "echo tool $1");
  {
    ProcessSpec spec;
    spec.argv = {"quelt-test-tool", "ran"};
    spec.env_set = {{"PATH", dir.path().native() + ":/usr/bin:/bin"}};  // the child's PATH is searched
    EXPECT_EQ(run_ok(spec).stdout_bytes, "tool ran\n");
  }
  {
    ProcessSpec spec;
    // A name with a slash is not looked up in PATH. It is resolved against the child's working
    // folder, as the test's own folder does not hold the tool.
    spec.argv = {"./quelt-test-tool", "relative"};
    spec.cwd = dir.path();
    EXPECT_EQ(run_ok(spec).stdout_bytes, "tool relative\n");
  }
  // A name not found in PATH and an absolute path that does not exist give the same error text.
  const std::vector<std::string> missing[] = {{"quelt-no-such-program"}, {"/nonexistent/prog"}};
  for (const auto& argv : missing) {
    ProcessSpec spec;
    spec.argv = argv;
    auto r = run_process(spec);
    ASSERT_FALSE(r.ok()) << argv[0];
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)") << argv[0];
  }
  ProcessSpec empty;
  EXPECT_FALSE(run_process(empty).ok());
}

TEST(RunProcess, DescriptorsWithoutCloexecAreNotInherited) {
  // Opened by some other part of the process without O_CLOEXEC; the child must not get it.
  int stray = open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are open in the child anyway and would prove nothing.
  ASSERT_GT(stray, 2);
  const std::string fd = std::to_string(stray);
  // An inherited descriptor keeps its number, so the shell looks for that same number among its
  // own.
  ProcessResult r = run_ok(shell("if [ -e /proc/$$/fd/" + fd + " ]; then echo leaked; else echo clean; fi"));
  close(stray);
  EXPECT_EQ(r.stdout_bytes, "clean\n");
}

TEST(RunProcess, TimeLimitKillsTheWholeGroup) {
  quelt_test::TempDir dir;
  const fs::path pid_file = dir / "grandchild.pid";
  // The pid is written before "started" is printed, and wait keeps the shell alive until the limit
  // strikes. The background sleep is in the shell's group, so killing the shell alone would leave
  // it running.
  ProcessSpec spec = shell("sleep 60 & echo $! > '" + pid_file.native() + "'; echo started; wait");
  spec.timeout = 300ms;
  ProcessResult r = run_ok(spec);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.to_string(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(r.stdout_bytes, "started\n");  // what came before the kill is kept
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  // The pid stays 0 if the file could not be read, and the check on the process would then mean
  // nothing.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(RunProcess, TimeLimitHoldsWhenTheChildClosedItsPipes) {
  // Closing both pipes gives the runner end of file at once. If it then waited for the child
  // without watching the clock, it would sit there for the full 60 seconds.
  ProcessSpec spec = shell("exec >&- 2>&-; sleep 60");
  spec.timeout = 300ms;
  ProcessResult r = run_ok(spec);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.to_string(), "signal: 9 (SIGKILL)");
}

TEST(RunProcess, AChildThatLeftABackgroundProcessEndsWithItsOwnStatus) {
  // What it left behind holds both pipes open long after the child has exited and printed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"in its group", "sleep 30 & echo $!; echo result; exit 3"},
      {"in a session of its own", "setsid sleep 30 & echo $!; echo result; exit 3"},
  };
  for (const auto& [name, script] : cases) {
    ProcessSpec spec = shell(script);
    // Shorter than the 30 seconds of the sleep, so a runner that waited for the pipes to close
    // would hit the limit and report timed_out.
    spec.timeout = 20s;
    ProcessResult r = run_ok(spec);
    EXPECT_FALSE(r.timed_out) << name;
    EXPECT_EQ(r.status.to_string(), "exit status: 3") << name;
    // The first line is the straggler's pid and what follows is the real output. In the second
    // script setsid runs sleep without forking, as a background job of a script leads no group, so
    // $! is still the pid of sleep.
    const size_t line_end = r.stdout_bytes.find('\n');
    ASSERT_NE(line_end, std::string::npos) << name;
    EXPECT_EQ(r.stdout_bytes.substr(line_end + 1), "result\n") << name;
    const pid_t straggler = static_cast<pid_t>(std::stol(r.stdout_bytes.substr(0, line_end)));
    ASSERT_GT(straggler, 1) << name;
    // Signal 0 delivers nothing; it only reports whether the pid can be signalled.
    EXPECT_EQ(kill(straggler, 0), 0) << name << ": left running, not killed";
    // Cleans up, or each run of the test would leave a sleep behind for the rest of its 30
    // seconds.
    kill(straggler, SIGKILL);
  }
}

// A run that owns the child's group ends what still holds the pipes once the grace is over;
// either way the result says which pipes were still held.
TEST(RunProcess, AnOwnedGroupTakesWhatHoldsThePipesWithIt) {
  struct Case {
    const char* script;
    bool own;
    bool held;
  };
  // The same script runs with and without ownership of the group: the pipes are reported as held
  // both times, but only the owned straggler is killed. The last script leaves nothing behind, so
  // nothing is held even though the group is owned.
  const Case cases[] = {
      {"sleep 30 & echo $!; exit 3", true, true},
      {"sleep 30 & echo $!; exit 3", false, true},
      {"echo $$; exit 3", true, false},
  };
  for (const Case& c : cases) {
    ProcessSpec spec = shell(c.script);
    spec.timeout = 20s;
    spec.exit_grace = 100ms;
    spec.own_group = c.own;
    ProcessResult r = run_ok(spec);
    EXPECT_FALSE(r.timed_out) << c.script;
    EXPECT_EQ(r.status.to_string(), "exit status: 3") << c.script;
    EXPECT_EQ(r.stdout_held, c.held) << c.script << " own " << c.own;
    EXPECT_EQ(r.stderr_held, c.held) << c.script << " own " << c.own;
    // Here the printed pid is that of the child itself, which has already been reaped, so there is
    // no straggler to look at.
    if (!c.held) continue;
    // Parsing stops at the newline after the digits, so the output needs no trimming.
    const pid_t straggler = static_cast<pid_t>(std::stol(r.stdout_bytes));
    ASSERT_GT(straggler, 1);
    if (c.own) {
      EXPECT_TRUE(process_gone(straggler));
    } else {
      EXPECT_EQ(kill(straggler, 0), 0) << "left running, not killed";
      kill(straggler, SIGKILL);
    }
  }
}

TEST(RunProcess, QuickChildIsNotTimedOut) {
  ProcessSpec spec = shell("echo quick");
  // A limit far beyond the run time must not alter how an ordinary end is reported.
  spec.timeout = 60s;
  ProcessResult r = run_ok(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.stdout_bytes, "quick\n");
}

TEST(KillProcessGroup, EndsARunningGroupFromAnotherThread) {
  quelt_test::TempDir dir;
  const fs::path pid_file = dir / "leader.pid";
  const fs::path ready = dir / "ready";
  std::optional<ProcessResult> result;
  // The script writes its pid under one name and then renames the file. A rename is atomic, so
  // once ready exists it holds the whole pid, and the main thread cannot read a file that is still
  // empty.
  std::thread runner([&] {
    result = run_ok(shell("echo $$ > '" + pid_file.native() + "'; mv '" + pid_file.native() + "' '" +
                          ready.native() + "'; sleep 60 & wait"));
  });
  for (int i = 0; i < 10000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(1ms);
  pid_t leader = 0;
  std::ifstream(ready) >> leader;
  // For kill(2), a target of 0 means the caller's own group and -1 every process it may signal, so
  // a bad pid must not get past this point.
  ASSERT_GT(leader, 1);
  kill_process_group(leader);
  // The result is written by the other thread without a lock, so it may be read only after the
  // join.
  runner.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status.to_string(), "signal: 9 (SIGKILL)");
  // The time limit kills with SIGKILL too, so this flag is what tells the two causes apart.
  EXPECT_FALSE(result->timed_out);
}

TEST(FindInPath, LikeWhich) {
  quelt_test::TempDir dir;
  fs::create_directory(dir / "bin");
  write_script(dir / "bin" / "tool", "true");
  write_script(dir / "bin" / "data", "true", 0644);
  fs::create_directory(dir / "bin" / "folder");
  // The first entry does not exist and must be passed over, not end the search.
  const std::string path = "/nonexistent:" + (dir / "bin").native();

  struct Case {
    std::string program;
    std::optional<std::string> path_value;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"tool", path, dir / "bin" / "tool"},
      {"data", path, std::nullopt},    // not executable
      {"folder", path, std::nullopt},  // not a file
      {"tool", "/nonexistent", std::nullopt},
      {"tool", "", std::nullopt},
      {"", path, std::nullopt},
      {(dir / "bin" / "tool").native(), "", dir / "bin" / "tool"},  // a path is taken as it is
      {(dir / "bin" / "data").native(), "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_in_path(c.program, c.path_value), c.expected) << c.program;

  // An empty PATH entry does not stand for the working folder.
  std::error_code ec;
  // The working folder belongs to the whole process, so it is put back before anything is checked;
  // later tests would otherwise run inside a folder that has been deleted.
  fs::path old = fs::current_path();
  fs::current_path(dir / "bin");
  auto from_cwd = find_in_path("tool", std::string(":/nonexistent"));
  fs::current_path(old, ec);
  EXPECT_FALSE(from_cwd.has_value());

  // Without a PATH argument the search must still find the system's shell. Only the file name is
  // compared, as its folder differs between systems.
  auto sh = find_in_path("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(sh->filename(), "sh");
}

// ---- Kept children ----------------------------------------------------------------------------

SpawnSpec kept(const std::string& script) {
  // Standard input and output all go to /dev/null, so these scripts can report only through their
  // exit code, a file or a further descriptor.
  SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.fds = {ChildFd::open(0, "/dev/null", O_RDONLY), ChildFd::open(1, "/dev/null", O_WRONLY),
              ChildFd::open(2, "/dev/null", O_WRONLY)};
  return spec;
}

// Without a child there is nothing to return, so a failed start is recorded and then ends the
// whole test program.
Child spawn_ok(const SpawnSpec& spec) {
  auto child = spawn_child(spec);
  if (!child.ok()) {
    ADD_FAILURE() << child.error();
    std::abort();
  }
  return *child;
}

// Blocks until the child has ended. The word "lost" stands for a status that could not be
// obtained, which no real exit status text matches.
std::string exit_text(Child& child) {
  std::optional<ExitStatus> status = child.wait();
  return status ? status->to_string() : "lost";
}

TEST(SpawnChild, KeptUntilWaitedForAndLeadsItsOwnGroupOrSession) {
  struct Case {
    ChildGroup group;
    bool leads_session;
  };
  for (const Case& c : {Case{ChildGroup::NewProcessGroup, false}, Case{ChildGroup::NewSession, true}}) {
    quelt_test::TempDir dir;
    const fs::path go = dir / "go";
    // The child runs until the test creates the file, so the checks for a running child cannot
    // race with its end.
    SpawnSpec spec = kept("while [ ! -e '" + go.native() + "' ]; do sleep 0.01; done; exit 3");
    spec.group = c.group;
    Child child = spawn_ok(spec);
    // Holds in both cases, because a session leader also leads its own group. Only the session
    // check tells them apart. Both need the change to be in place by the time spawn_child returns.
    EXPECT_EQ(getpgid(child.pid()), child.pid());
    EXPECT_EQ(getsid(child.pid()) == child.pid(), c.leads_session);
    EXPECT_FALSE(child.try_wait());  // still running
    EXPECT_EQ(child.status(), std::nullopt);
    // A pidfd becomes readable when its process ends, so a poll that does not wait finds nothing
    // yet. A negative value means there is no pidfd, and the check is skipped.
    if (child.pidfd() >= 0) {
      pollfd p{child.pidfd(), POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 0), 0);
    }
    std::ofstream(go.native()) << "";
    EXPECT_EQ(exit_text(child), "exit status: 3");
    EXPECT_TRUE(child.try_wait());
    ASSERT_TRUE(child.status().has_value());
    EXPECT_EQ(child.status()->to_string(), "exit status: 3");
    EXPECT_EQ(exit_text(child), "exit status: 3");  // waiting again gives the same end
  }
}

TEST(SpawnChild, SignalsReachOnlyTheLiveChild) {
  // With exec the shell becomes the sleep itself, so the signal hits the only process and leaves
  // no orphan.
  Child child = spawn_ok(kept("exec sleep 60"));
  Child other_handle = child;  // copies share the one child
  std::string waited;
  std::thread waiter([&] { waited = exit_text(child); });
  // Gives the other thread time to be blocked in wait, so the signal is sent while a wait on the
  // same child is under way.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(other_handle.signal(SIGTERM).ok());
  waiter.join();
  EXPECT_EQ(waited, "signal: 15 (SIGTERM)");
  // Once the child is reaped, its pid may belong to a new process. The handle that did not do the
  // waiting must know this as well and answer with the error instead of sending.
  Status again = other_handle.signal(SIGTERM);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "No such process (os error 3)");
}

TEST(SpawnChild, KillGroupEndsWhatTheChildStarted) {
  quelt_test::TempDir dir;
  const fs::path pid_file = dir / "grandchild.pid";
  const fs::path ready = dir / "ready";
  // The sleep is a grandchild, which a signal to the shell alone would miss. As above, the rename
  // makes the pid file appear only when complete.
  Child child = spawn_ok(kept("sleep 60 & echo $! > '" + pid_file.native() + "'; mv '" + pid_file.native() +
                              "' '" + ready.native() + "'; wait"));
  for (int i = 0; i < 10000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(1ms);
  pid_t grandchild = 0;
  std::ifstream(ready) >> grandchild;
  ASSERT_GT(grandchild, 1);
  ASSERT_TRUE(child.kill_group().ok());
  EXPECT_EQ(exit_text(child), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(SpawnChild, AStatusReapedBySomeoneElseIsLostNotInvented) {
  // Exits with a code other than 0, so neither an assumed success nor a made-up status could pass
  // for the real one.
  Child child = spawn_ok(kept("exit 4"));
  int st = 0;
  ASSERT_EQ(waitpid(child.pid(), &st, 0), child.pid());  // what no part of the application may do
  EXPECT_EQ(child.wait(), std::nullopt);
  // True although no status is known: there is nothing left to wait for, and a loop polling this
  // must be able to stop.
  EXPECT_TRUE(child.try_wait());
  EXPECT_FALSE(child.signal(SIGTERM).ok());
}

TEST(SpawnChild, DescriptorsAreOnlyThoseNamed) {
  // Numbers well apart, so that none of ours is by chance the one handed over.
  auto moved_to = [](int fd, int at_least, int cmd) {
    int moved = fcntl(fd, cmd, at_least);
    close(fd);
    return moved;
  };
  // F_DUPFD picks the lowest free number from 20 up and leaves close-on-exec off on the copy, so
  // only the spawning code can keep it from the child.
  const int stray = moved_to(open("/dev/null", O_RDONLY), 20, F_DUPFD);  // without CLOEXEC, as a library might leave one
  ASSERT_GE(stray, 20);
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  pipe_fds[0] = moved_to(pipe_fds[0], 30, F_DUPFD_CLOEXEC);
  pipe_fds[1] = moved_to(pipe_fds[1], 30, F_DUPFD_CLOEXEC);
  // Descriptor 3 was never named and the stray one is ours alone, so each would add a line if
  // present. In the good case the tests fail, hence the closing exit 0 to keep the status at 0.
  SpawnSpec spec = kept("echo handed >&4; [ -e /proc/$$/fd/3 ] && echo leaked3 >&4; [ -e /proc/$$/fd/" +
                        std::to_string(stray) + " ] && echo leaked >&4; exit 0");
  spec.fds.push_back(ChildFd::dup(4, pipe_fds[1]));
  Child child = spawn_ok(spec);
  // Reading ends only when every write end is closed. If ours stayed open, the loop below would
  // never see end of file.
  close(pipe_fds[1]);
  close(stray);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  EXPECT_EQ(exit_text(child), "exit status: 0");
  EXPECT_EQ(got, "handed\n");
}

TEST(SpawnChild, EnvironmentChangesApplyInOrder) {
  quelt_test::ScopedEnv inherited("QUELT_TEST_INHERITED", "from-parent");
  quelt_test::ScopedEnv removed("QUELT_TEST_REMOVED", "should-go");
  quelt_test::TempDir dir;
  const fs::path out = dir / "env";
  struct Case {
    bool clear;
    std::vector<EnvChange> changes;
    std::string want;
  };
  // Changes to the same name are applied one after the other: set to 1, removed, set to 2 leaves
  // 2, while set to x and then removed leaves it unset.
  const Case cases[] = {
      {false, {}, "from-parent|should-go|unset"},
      {false, {{"QUELT_TEST_SET", "1"}, {"QUELT_TEST_REMOVED", std::nullopt}, {"QUELT_TEST_SET", "2"}},
       "from-parent|unset|2"},
      {false, {{"QUELT_TEST_SET", "x"}, {"QUELT_TEST_SET", std::nullopt}}, "from-parent|should-go|unset"},
      {true, {{"QUELT_TEST_SET", "only"}}, "unset|unset|only"},
  };
  for (const Case& c : cases) {
    // Standard output is /dev/null here, so the values go to a file. The redirection empties it
    // first, so no text from the previous case is left over.
    SpawnSpec spec = kept("printf '%s|%s|%s' \"${QUELT_TEST_INHERITED-unset}\" \"${QUELT_TEST_REMOVED-unset}\" "
                          "\"${QUELT_TEST_SET-unset}\" > '" + out.native() + "'");
    spec.env_clear = c.clear;
    spec.env = c.changes;
    Child child = spawn_ok(spec);
    // The file is complete only after the child has ended, so the wait has to come before the
    // read.
    EXPECT_EQ(exit_text(child), "exit status: 0");
    std::ifstream in(out);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, c.want);
  }
}

TEST(SpawnChild, StartFailuresCarryTheOsText) {
  quelt_test::TempDir dir;
  // The file exists and may be executed, but its interpreter does not exist, so the failure arises
  // only at exec. It must still reach the caller as an error and not as an exit code.
  std::ofstream(dir / "bad-interpreter") << "#!/nonexistent/interpreter\n";
  chmod((dir / "bad-interpreter").c_str(), 0755);
  struct Case {
    std::vector<std::string> argv;
    std::optional<fs::path> cwd;
    std::string error;
  };
  // An empty command gets its own message, as no system call has failed. In the last row the
  // program exists, so only the missing folder can be the cause.
  const Case cases[] = {
      {{}, std::nullopt, "命令为空"},
      {{"quelt-no-such-program"}, std::nullopt, "No such file or directory (os error 2)"},
      {{(dir / "bad-interpreter").native()}, std::nullopt, "No such file or directory (os error 2)"},
      {{"/bin/true"}, dir / "missing", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SpawnSpec spec;
    spec.argv = c.argv;
    spec.cwd = c.cwd;
    auto child = spawn_child(spec);
    ASSERT_FALSE(child.ok()) << (c.argv.empty() ? "" : c.argv[0]);
    EXPECT_EQ(child.error(), c.error);
  }
}

}  // namespace
