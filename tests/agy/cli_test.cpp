// The agent CLIs' executables: the agy locator and runner, engine paths and pins, version
// probes, the engine list, and the API-key variables.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agy/cli.hpp"
#include "core/fs.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace rt = quelt_lib::runtime;
namespace qc = quelt_lib::core;

// Runs the engine functions against real child processes: small shell scripts written for each
// case, and the fixture CLIs found through PATH. CliTest gives every test its own HOME, PATH and
// SHELL and unsets the API-key variables, and a case lays its own values over these for one loop
// round. Lookups, runs and version probes are compared by their exact texts, because those texts
// are part of the result. Rows of some tables leave files behind that later rows depend on, so
// they cannot be reordered freely.
fs::path fixtures_bin() { return fs::path(QUELT_FIXTURES) / "bin"; }

// The variables that would make agy report a conflict, unset for the tests that do not set them.
struct NoAgyKeys {
  ScopedEnv geminiKey{"GEMINI_API_KEY", std::nullopt};
  ScopedEnv googleKey{"GOOGLE_API_KEY", std::nullopt};
  ScopedEnv baseUrl{"GOOGLE_GEMINI_BASE_URL", std::nullopt};
};

// The fixture CLIs come first so they win over any installed ones. The rest of PATH stays, because
// the scripts still need tools such as sleep.
std::string path_with_standins() {
  const char* path = std::getenv("PATH");
  return fixtures_bin().string() + ":" + (path ? path : "/usr/bin:/bin");
}

// Overwrites a script of the same name, which lets a table reuse one path for all its cases. The
// explicit chmod makes the mode independent of the umask; 0644 gives a file that exists but cannot
// be executed.
fs::path script(const fs::path& path, const std::string& body, mode_t mode = 0755) {
  fs::create_directories(path.parent_path());
  EXPECT_TRUE(qc::atomic_write(path, "#!/bin/sh\n" + body + "\n").ok());
  chmod(path.c_str(), mode);
  return path;
}

// A private tree with the stand-in CLIs first on PATH and a plain login shell.
class CliTest : public ::testing::Test {
 public:
  CliTest() {
    std::error_code ignored;
    // The constructor body runs after the members below are set up, so app_data_dir() is asked for
    // under the test's environment. A folder that is not there is no error.
    fs::remove_all(qc::app_data_dir(), ignored);
  }
  // A fresh, empty folder inside the private tree.
  fs::path fresh_dir(const std::string& name) {
    // The counter keeps folders apart even when the name repeats. The home member takes number 1,
    // so the first folder a test asks for is, for example, locate-2.
    fs::path dir = tree.root() / "work" / (name + "-" + std::to_string(++folders));
    fs::create_directories(dir);
    return dir;
  }

  // The order of these members matters. fresh_dir() needs `tree` and `folders`, and `home` calls
  // it in its own initializer, so both must come before it; homeEnv in turn needs `home`.
  // Destruction runs in reverse, so the variables are dealt with before the tree goes away.
  TempHome tree;
  ScopedEnv pathEnv{"PATH", path_with_standins()};
  ScopedEnv shellEnv{"SHELL", "/bin/sh"};
  NoAgyKeys noKeys;
  int folders = 0;
  fs::path home = fresh_dir("home");
  ScopedEnv homeEnv{"HOME", home.string()};
};

TEST_F(CliTest, LocatorTriesTheSettingThenWhichThenKnownPlacesThenTheBareName) {
  const fs::path dir = fresh_dir("locate");
  const fs::path plain = script(dir / "agy-plain", "exit 0", 0644);
  // The upper-case extension checks that cmd files are recognised in any letter case.
  const fs::path cmd = script(dir / "AGY.CMD", "exit 0");
  const fs::path fakeWhich = fresh_dir("which");
  // Prints a path that does not exist, then the real one padded with blanks and a carriage return.
  // The locator must skip the first line and trim the second.
  script(fakeWhich / "which", "printf '/nonexistent/agy\\n  " + (dir / "agy-real").string() + "  \\r\\n'");
  script(dir / "agy-real", "exit 0");
  struct Case {
    std::string name;
    std::string agyPath;
    std::optional<std::string> path;  // PATH for the call; none: the tests' own
    std::function<void()> prepare;
    rt::AgyLocation expected;
    // What agy_path_info reports. It differs from the location when the setting is unusable: the
    // search goes on and finds another program, but the source says manual-invalid.
    rt::AgyPathInfo info;
  };
  const std::string standin = (fixtures_bin() / "agy").string();
  // Rows depend on each other from the known places on: one creates .local/bin/agy, the next adds
  // .gemini/bin/agy, which wins, and the last removes both. A setting or a known place only has to
  // name a file, so mode 0644 is accepted there. With nothing found, the bare name agy is
  // returned, leaving the lookup to whoever starts it.
  const Case cases[] = {
      {"a setting naming a file, executable or not", "  " + plain.string() + " ", {}, {},
       {plain.string(), {}, "manual"}, {plain.string(), "manual"}},
      {"a blank setting", "   ", {}, {}, {standin, {}, "path"}, {standin, "path"}},
      {"a setting naming a folder", dir.string(), {}, {}, {standin, {}, "path"}, {standin, "manual-invalid"}},
      {"a cmd file runs through cmd.exe", cmd.string(), {}, {}, {"cmd.exe", {"/c", cmd.string()}, "manual"},
       {cmd.string(), "manual"}},
      {"the first line of which that names a file", "", fakeWhich.string() + ":/usr/bin:/bin", {},
       {(dir / "agy-real").string(), {}, "path"}, {(dir / "agy-real").string(), "path"}},
      {"a known place", "", "/usr/bin:/bin", [&] { script(home / ".local/bin/agy", "exit 0", 0644); },
       {(home / ".local/bin/agy").string(), {}, "known"}, {(home / ".local/bin/agy").string(), "known"}},
      {"the first known place wins", "", "/usr/bin:/bin", [&] { script(home / ".gemini/bin/agy", "exit 0"); },
       {(home / ".gemini/bin/agy").string(), {}, "known"}, {(home / ".gemini/bin/agy").string(), "known"}},
      {"nothing anywhere", "/missing/agy", "/usr/bin:/bin", [&] { fs::remove_all(home / ".gemini"); fs::remove_all(home / ".local"); },
       {"agy", {}, "fallback"}, {"agy", "manual-invalid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare();
    // Lives until the end of the loop round, so both calls below see the same PATH.
    std::optional<ScopedEnv> path;
    if (c.path) path.emplace("PATH", *c.path);
    const rt::AgyLocation got = rt::locate_agy_cli(c.agyPath);
    EXPECT_EQ(got.program, c.expected.program);
    EXPECT_EQ(got.args, c.expected.args);
    EXPECT_EQ(got.source, c.expected.source);
    const rt::AgyPathInfo info = rt::agy_path_info(c.agyPath);
    EXPECT_EQ(info.display, c.info.display);
    EXPECT_EQ(info.source, c.info.source);
  }
}

TEST_F(CliTest, RunnerReportsTheOutputOrTheErrorInTheRightOrder) {
  const fs::path dir = fresh_dir("runner");
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    std::string text;
  };
  // On success the output is preferred and standard error is used only when there is none; on
  // failure it is the other way round, with the exit code as the last resort. In the signal row
  // the shell kills itself, so the message names signal 9 instead of a code.
  const Case cases[] = {
      {"output trimmed", "printf '  v1.2 \\n\\n'", true, "v1.2"},
      {"success on standard error only", "echo warn >&2", true, "warn"},
      {"silent success", "exit 0", true, ""},
      {"the error text first", "echo out; echo bad >&2; exit 3", false, "bad"},
      {"then the output", "echo out; exit 3", false, "out"},
      {"then the exit code", "exit 2", false, "执行失败，退出码 2"},
      {"a signal has no exit code", "kill -9 $$", false, "执行失败，退出码 无（被信号 9 结束）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path agy = script(dir / "agy", c.body);
    auto result = rt::run_agy_cli(agy.string(), {"models"});
    ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? *result : result.error());
    EXPECT_EQ(result.ok() ? *result : result.error(), c.text);
  }
  // The locator accepts a setting without the execute bit, so the problem shows up only when the
  // process is started, with its own error text.
  const fs::path notExecutable = script(dir / "agy-plain", "exit 0", 0644);
  auto failed = rt::run_agy_cli(notExecutable.string(), {"--version"});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("无法启动 agy: ")) << failed.error();

  // Prints each argument followed by a bar, so a joined, split or dropped argument would change
  // the result.
  const fs::path args = script(dir / "agy-args", "printf '%s|' \"$@\"");
  EXPECT_EQ(*rt::run_agy_cli(args.string(), {"conversations", "clean", "--yes", "c1"}), "conversations|clean|--yes|c1|");
}

TEST_F(CliTest, UpdateTurnsASilentSuccessIntoItsOwnText) {
  const fs::path dir = fresh_dir("update");
  // The script exits with 9 unless its first argument is update, so this also checks the
  // subcommand. Having printed nothing, it gets the fixed success text.
  EXPECT_EQ(*rt::agy_update(script(dir / "silent", "[ \"$1\" = update ] || exit 9").string(), 0), "更新完成");
  EXPECT_EQ(*rt::agy_update(script(dir / "talks", "echo 已更新到 2.0").string(), 0), "已更新到 2.0");
  EXPECT_EQ(rt::agy_update(script(dir / "fails", "echo 网络错误 >&2; exit 1").string(), 0).error(), "网络错误");
}

TEST_F(CliTest, EnginePathsComeFromThePinThenPathThenTheLoginShellThenCommonFolders) {
  const fs::path dir = fresh_dir("engines");
  const fs::path pinned = script(dir / "my-codex", "exit 0");
  const fs::path plain = script(dir / "plain-codex", "exit 0", 0644);
  const fs::path shellBin = fresh_dir("shell-bin");
  script(shellBin / "codex", "exit 0");
  // Plays the login shell: whatever its arguments, it prints one folder as the PATH. codex exists
  // there but not on the PATH of that case.
  const fs::path loginShell = script(dir / "login-shell", "printf '%s' '" + shellBin.string() + "'");
  // Writes the pins file directly, because cli_set_path would refuse a file without the execute
  // bit. The value goes into the JSON unescaped, so it must not contain quotes or backslashes.
  auto pin = [](const std::string& value) {
    ASSERT_TRUE(qc::atomic_write(rt::cli_engines_path(), R"({"paths":{"codex":")" + value + R"("}})").ok());
  };
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::optional<std::string> path;
    std::optional<std::string> shell;
    std::string id;
    bool ok;
    std::string expected;  // path, or the error
    std::string label;
  };
  const std::string standin = (fixtures_bin() / "codex").string();
  // The pins file carries over from row to row until the login shell row removes it. An unusable
  // pin ends the search even though codex is on PATH. A find through the login shell is also
  // labelled PATH. The .npm-global row leaves its codex behind, and the row with nothing anywhere
  // has to delete it first. The shell that does not exist rules out the login shell step.
  const Case cases[] = {
      {"no pin: PATH", [] {}, {}, {}, "codex", true, standin, "PATH"},
      {"a blank pin is no pin", [&] { pin("   "); }, {}, {}, "codex", true, standin, "PATH"},
      {"a pin, trimmed", [&] { pin(" " + pinned.string() + " "); }, {}, {}, "codex", true, pinned.string(), "手动指定"},
      {"a pin without execute bit is final", [&] { pin(plain.string()); }, {}, {}, "codex", false,
       "手动配置的 codex 路径无效或不可执行：" + plain.string(), ""},
      {"the login shell's PATH", [] { fs::remove(rt::cli_engines_path()); }, "/usr/bin:/bin", loginShell.string(),
       "codex", true, (shellBin / "codex").string(), "PATH"},
      {"a common folder", [&] { script(fs::path(std::getenv("HOME")) / ".npm-global/bin/codex", "exit 0"); },
       "/usr/bin:/bin", "/nonexistent/shell", "codex", true,
       (fs::path(std::getenv("HOME")) / ".npm-global/bin/codex").string(), "常见目录"},
      {"Claude Code's own folder", [&] { script(fs::path(std::getenv("HOME")) / ".claude/local/claude", "exit 0"); },
       "/usr/bin:/bin", "/nonexistent/shell", "claude", true,
       (fs::path(std::getenv("HOME")) / ".claude/local/claude").string(), "常见目录"},
      {"nothing anywhere", [] { fs::remove_all(fs::path(std::getenv("HOME")) / ".npm-global"); }, "/usr/bin:/bin",
       "/nonexistent/shell", "codex", false, "未检测到 Codex CLI，请先安装或在设置中指定完整路径。", ""},
      {"agy is not resolved here", [] {}, {}, {}, "agy", false, "不支持的执行引擎：agy", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    std::optional<ScopedEnv> path, shell;
    if (c.path) path.emplace("PATH", *c.path);
    if (c.shell) shell.emplace("SHELL", *c.shell);
    auto resolved = rt::resolve_engine(c.id);
    ASSERT_EQ(resolved.ok(), c.ok) << (resolved.ok() ? resolved->path : resolved.error());
    if (c.ok) {
      EXPECT_EQ(resolved->path, c.expected);
      EXPECT_EQ(resolved->label, c.label);
    } else {
      EXPECT_EQ(resolved.error(), c.expected);
    }
  }
}

TEST_F(CliTest, SetPathValidatesThenWritesBothPinsSorted) {
  const fs::path dir = fresh_dir("pins");
  const fs::path codex = script(dir / "codex", "exit 0");
  const fs::path claude = script(dir / "claude", "exit 0");
  const fs::path plain = script(dir / "plain", "exit 0", 0644);
  struct Case {
    std::string id, path, error;
  };
  // Refusals are tested before any pin is set, so the missing pins file after each one proves that
  // validation comes before writing.
  const Case refusals[] = {
      {"agy", codex.string(), "仅支持配置 codex 或 claude 的路径，收到：agy"},
      {"codex", "bin/codex", "请填写可执行文件的完整绝对路径。"},
      {"codex", (dir / "missing").string(), "指定路径不存在：" + (dir / "missing").string()},
      {"codex", dir.string(), "指定路径必须是可执行文件，不能是目录。"},
      {"codex", plain.string(), "指定文件没有可执行权限。"},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(rt::cli_set_path(c.id, c.path).error(), c.error);
    EXPECT_FALSE(fs::exists(rt::cli_engines_path()));
  }
  ASSERT_TRUE(rt::cli_set_path("codex", "  " + codex.string() + "\t").ok());
  ASSERT_TRUE(rt::cli_set_path("claude", claude.string()).ok());
  // claude was set second but comes first, as the keys are sorted. The codex pin is still there,
  // so setting one engine keeps the other. The file has no final newline.
  EXPECT_EQ(*qc::read_file(rt::cli_engines_path()), "{\n  \"paths\": {\n    \"claude\": \"" + claude.string() +
                                                        "\",\n    \"codex\": \"" + codex.string() + "\"\n  }\n}");
  // A blank path removes the pin instead of being refused as relative. The paths object stays, now
  // empty.
  ASSERT_TRUE(rt::cli_set_path("claude", "  ").ok());
  ASSERT_TRUE(rt::cli_set_path("codex", "").ok());
  EXPECT_EQ(*qc::read_file(rt::cli_engines_path()), "{\n  \"paths\": {}\n}");
}

TEST_F(CliTest, TwoPinsSetAtOnceBothSurvive) {
  const fs::path dir = fresh_dir("race");
  const fs::path codex = script(dir / "codex", "exit 0");
  const fs::path claude = script(dir / "claude", "exit 0");
  // Each call reads the file, changes one pin and writes it all back. If the two overlapped, the
  // later write could drop the other's pin. One lucky order proves little, so the race is
  // repeated, each time from no file at all.
  for (int round = 0; round < 20; ++round) {
    fs::remove(rt::cli_engines_path());
    std::thread a([&] { EXPECT_TRUE(rt::cli_set_path("codex", codex.string()).ok()); });
    std::thread b([&] { EXPECT_TRUE(rt::cli_set_path("claude", claude.string()).ok()); });
    a.join();
    b.join();
    const rt::EngineOverrides pins = rt::read_engine_overrides(rt::cli_engines_path());
    ASSERT_EQ(pins.paths.size(), 2u) << "round " << round;
  }
}

TEST_F(CliTest, UnusableEngineFilesReadAsNoPins) {
  // Covers an empty file, text that is not JSON, a wrong top-level type, paths that is no object,
  // a pin that is no string, and invalid UTF-8. All give no pins rather than an error.
  for (const std::string content : {"", "not json", "[1]", R"({"paths": 3})", R"({"paths": {"codex": 1}})", "\xff"}) {
    ASSERT_TRUE(qc::atomic_write(rt::cli_engines_path(), content).ok());
    EXPECT_TRUE(rt::read_engine_overrides(rt::cli_engines_path()).paths.empty()) << content;
  }
  // Unknown keys beside paths do not spoil the file.
  ASSERT_TRUE(qc::atomic_write(rt::cli_engines_path(), R"({"other": 1, "paths": {"codex": "/c"}})").ok());
  EXPECT_EQ(rt::read_engine_overrides(rt::cli_engines_path()).paths, (std::map<std::string, std::string>{{"codex", "/c"}}));
}

TEST_F(CliTest, VersionProbeTakesTheFirstUsableLine) {
  const fs::path dir = fresh_dir("probe");
  // With two é after it the line has 81 characters, and the probe keeps 80: the 79 v and one é.
  // That é takes two bytes in UTF-8, bytes 80 and 81, so a cut at 80 bytes would split it.
  const std::string longLine(79, 'v');
  struct Case {
    std::string name, body;
    bool ok;
    std::string text;
  };
  // Blank lines are skipped and the chosen line is trimmed. Unlike the runner, a successful probe
  // with no output at all is an error. The sleeping child would exit successfully after 30
  // seconds, so the timeout text appears only if the probe gives up before that.
  const Case cases[] = {
      {"blank lines first", "printf '\\n  \\n  tool 1.2  \\nmore\\n'", true, "tool 1.2"},
      {"standard error when the output is empty", "echo 'v 3' >&2", true, "v 3"},
      {"cut to 80 characters, never inside one", "printf '" + longLine + "éé\\n'", true, longLine + "é"},
      {"a failure reports standard error first", "echo out; echo err >&2; exit 1", false, "err"},
      {"then the output", "echo out; exit 1", false, "out"},
      {"then the exit code", "exit 1", false, "版本检测退出码 1"},
      {"nothing printed", "exit 0", false, "未返回版本信息"},
      {"a hanging child", "sleep 30", false, "检测版本超时"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto version = rt::probe_cli_version(script(dir / "tool", c.body).string());
    ASSERT_EQ(version.ok(), c.ok);
    EXPECT_EQ(version.ok() ? *version : version.error(), c.text);
  }
  auto missing = rt::probe_cli_version((dir / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("无法启动进程：")) << missing.error();
}

TEST_F(CliTest, EngineListShowsAllThreeEngines) {
  auto list = rt::cli_engines("");
  ASSERT_EQ(list.size(), 3u);
  // Compares the serialised text, so the order of the keys is checked along with the values.
  EXPECT_EQ(list[0].dump(), R"x({"id":"agy","name":"Antigravity (agy)","available":true,"path":")x" +
                                (fixtures_bin() / "agy").string() +
                                R"x(","version":"agy 1.0.0-standin","detail":"来自系统 PATH，版本检测通过"})x");
  EXPECT_EQ(list[1]["id"], "codex");
  EXPECT_EQ(list[1]["detail"], "PATH，版本检测通过；作为交互终端运行");
  EXPECT_EQ(list[2]["name"], "Claude Code");
  EXPECT_EQ(list[2]["version"], "claude 1.0.0-standin");

  // Make the fixture CLIs fail without printing anything, so the detail falls through to the exit
  // code.
  ScopedEnv failing{"QUELT_STANDIN_VERSION_EXIT", "1"};
  ScopedEnv silent{"QUELT_STANDIN_VERSION", ""};
  auto broken = rt::cli_engines("");
  EXPECT_EQ(broken[1]["available"], false);
  EXPECT_EQ(broken[1]["version"], nullptr);
  EXPECT_EQ(broken[1]["detail"], "PATH，但不可用：版本检测退出码 1");
  // A broken engine still shows where it was found; only the version is null.
  EXPECT_EQ(broken[1]["path"], (fixtures_bin() / "codex").string());

  // Takes the fixture CLIs off PATH and rules out the login shell, leaving nothing to find in the
  // empty HOME.
  ScopedEnv nowhere{"PATH", "/usr/bin:/bin"};
  ScopedEnv noShell{"SHELL", "/nonexistent/shell"};
  auto none = rt::cli_engines("");
  // The path is empty here, although the locator itself would return the bare name agy. The list
  // must not show that fallback as a found program.
  EXPECT_EQ(none[0].dump(),
            R"x({"id":"agy","name":"Antigravity (agy)","available":false,"path":"","version":null,"detail":"未在 PATH 或常见目录检测到 agy"})x");
  EXPECT_EQ(none[2]["detail"], "未检测到 Claude Code CLI，请先安装或在设置中指定完整路径。");
}

TEST(AgyEnvConflicts, NamesTheSetVariablesInOrder) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> set;
    std::vector<std::string> expected;
  };
  // Clears the variables of the machine running the tests first; otherwise a real key would turn
  // up in the empty case.
  NoAgyKeys noKeys;
  // The last row sets GOOGLE_API_KEY first, yet GEMINI_API_KEY is reported first: the order is
  // fixed, not that of setting. A variable set to an empty string still counts.
  const Case cases[] = {
      {{}, {}},
      {{{"GOOGLE_GEMINI_BASE_URL", "http://x"}}, {"GOOGLE_GEMINI_BASE_URL"}},
      {{{"GOOGLE_API_KEY", ""}, {"GEMINI_API_KEY", "k"}}, {"GEMINI_API_KEY", "GOOGLE_API_KEY"}},
  };
  for (const Case& c : cases) {
    // Keeps all variables of the case set until the call below has run, and drops them before the
    // next case.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (auto [name, value] : c.set) env.push_back(std::make_unique<ScopedEnv>(name, value));
    EXPECT_EQ(rt::agy_env_conflicts(), c.expected);
  }
}

TEST(ShellSingleQuote, EveryQuoteClosedEscapedReopened) {
  // Nothing can be escaped inside single quotes in a shell, so the quote in it's ends the quoted
  // part, follows as an escaped quote, and a new quoted part begins.
  EXPECT_EQ(rt::shell_single_quote("/tmp/it's/quelt"), "'/tmp/it'\\''s/quelt'");
  // An empty string must still give a pair of quotes, or the argument would vanish from the
  // command line.
  EXPECT_EQ(rt::shell_single_quote(""), "''");
  EXPECT_EQ(rt::shell_single_quote("a b$c"), "'a b$c'");
}

}  // namespace
}  // namespace quelt_test
