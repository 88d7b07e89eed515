// The acceptance-command screen: each rule, the program key, the scope rules and the codes that a
// user acknowledges.
#include <gtest/gtest.h>

#include "core/args.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "engineering/commands.hpp"
#include "engineering/delivery/policy.hpp"
#include "support/command_body.hpp"

namespace quelt_test {
namespace {

namespace d = quelt_lib::engineering::delivery;
using Argv = std::vector<std::string>;

// The scope stays empty, so the flags come from the commands alone and keep the order of the
// commands.
std::vector<d::Flag> command_flags(const std::vector<Argv>& commands) {
  d::Request q;
  q.commands = commands;
  return d::request_danger_flags(q);
}

// Used with a NUL byte as separator. An argument cannot contain one, so {"a b"} and {"a", "b"}
// give different text and therefore different codes, which a space would not ensure.
std::string joined(const Argv& argv, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) out += (i ? sep : "") + argv[i];
  return out;
}

// Rules are tried by number and a command gets one flag at most. C:\Tools\Curl.EXE is both a
// denied program and a program given by path, and is reported under rule 1;
// ./node_modules/.bin/jest is not denied and falls to rule 6.
TEST(DeliveryPolicy, EachCommandGetsTheFlagOfTheFirstRuleThatApplies) {
  struct Case {
    Argv argv;
    int rule;  // 0: no flag
  };
  // Near pairs mark the edge of a rule. -c is refused for mytool but allowed for jest, and -o bin
  // passes where -o/tmp/bin leaves the project. A +toolchain argument to cargo is skipped when the
  // subcommand is looked up: +nightly run is rule 1, while +nightly alone has no subcommand and is
  // rule 7.
  const Case cases[] = {
      {{"cargo", "test"}, 0},
      {{"cargo", "+nightly", "test"}, 0},
      {{"cargo", "+nightly"}, 7},
      {{"cargo", "run"}, 1},
      {{"cargo", "RUN"}, 1},
      {{"cargo", "+nightly", "run"}, 1},
      {{"cargo", "build", "--config", "x=y"}, 4},
      {{"cargo", "build", "--config=x"}, 4},
      {{"cargo", "-Zunstable-options", "test"}, 4},
      {{"npm", "test"}, 0},
      {{"npm", "run", "lint"}, 0},
      {{"npm", "exec", "foo"}, 1},
      {{"npx", "foo"}, 1},
      {{"npm", "--version"}, 7},
      {{"pnpm", "dlx", "x"}, 1},
      {{"yarn", "dlx", "x"}, 1},
      {{"go", "run", "."}, 1},
      {{"go", "vet", "./..."}, 0},
      {{"go", "mod", "tidy"}, 7},
      {{"git", "diff"}, 0},
      {{"git", "push"}, 7},
      {{"git"}, 7},
      {{"tsc"}, 0},
      {{"/usr/bin/python3", "-V"}, 1},
      {{"./node_modules/.bin/jest"}, 6},
      {{"tools\\lint"}, 6},
      {{"PYTHON3.EXE", "x.py"}, 1},
      {{"Node.CMD", "x.js"}, 1},
      {{"python3.11", "-m", "pytest"}, 1},
      {{"node18", "x.js"}, 1},
      {{"pip3", "install", "x"}, 7},
      {{"bash", "-c", "echo hi"}, 1},
      {{"make"}, 1},
      {{"mytool", "-c", "x"}, 2},
      {{"mytool", "--EVAL", "x"}, 2},
      {{"jest", "-c", "config.js"}, 0},
      {{"git", "log", "https://example.invalid/x"}, 3},
      {{"pytest", "-p", "no:cacheprovider"}, 5},
      {{"pytest", "-q"}, 0},
      {{"eslint", "--output-file=/tmp/x"}, 5},
      {{"go", "test", "-o/tmp/bin"}, 5},
      {{"go", "test", "-o", "bin"}, 0},
      {{"git", "diff", "../other"}, 5},
      {{"git", "diff", "~/x"}, 5},
      {{"tsc", "--Plugin=x"}, 5},
      {{"jest", "--setupFiles", "a.js"}, 5},
      {{"vitest", "--root=C:\\x"}, 5},
      // The runner executes the first argument as stored: only the exact accepted name passes.
      {{"Git", "status"}, 7},
      {{"CARGO", "test"}, 7},
      {{"cargo.exe", "test"}, 7},
      {{" cargo", "test"}, 7},
      {{"cargo ", "test"}, 7},
      {{"jest.cmd"}, 7},
      {{"Pytest", "-q"}, 7},
      // while the key still catches a denied program in any spelling
      {{"Bash", "-c", "x"}, 1},
      {{" sh "}, 1},
      {{"RM.exe", "-rf", "x"}, 1},
      {{"C:\\Tools\\Curl.EXE", "x"}, 1},
  };
  // Indexed by the rule number in the table, so the order matters. Entry 0 stands for no flag and
  // is not read.
  const char* messages[] = {nullptr,
                            d::kFlagDeniedProgram,
                            d::kFlagInlineScript,
                            d::kFlagNetworkAddress,
                            d::kFlagCargoConfig,
                            d::kFlagOutputOption,
                            d::kFlagProgramByPath,
                            d::kFlagUnusualCommand};
  for (const Case& c : cases) {
    const std::string what = quelt_lib::core::args::shell_words(c.argv);
    std::vector<d::Flag> flags = command_flags({c.argv});
    if (c.rule == 0) {
      EXPECT_TRUE(flags.empty()) << what << ": " << (flags.empty() ? "" : flags[0].message);
      continue;
    }
    ASSERT_EQ(flags.size(), 1u) << what;
    // Rules 1 and 6 object to the program alone and show just argv[0]; the others show the whole
    // command, because an argument or the combination is what matters.
    const bool firstOnly = c.rule == 1 || c.rule == 6;
    EXPECT_EQ(flags[0].message, messages[c.rule] + (firstOnly ? quelt_lib::core::args::shell_quote(c.argv[0]) : what)) << what;
    // The code holds the command's position and a hash of the raw arguments, not of the quoted
    // text shown to the user.
    EXPECT_EQ(flags[0].code, "command:0:" + quelt_lib::core::fnv1a64_hex(joined(c.argv, std::string(1, '\0'))));
  }
}

// The command in a flag reads as a shell user would type it, so a spaced argument stays one word.
TEST(DeliveryPolicy, AFlagShowsTheCommandShellQuoted) {
  // A single quote inside an argument closes the quoting, adds an escaped quote and opens it
  // again. The spaces around sh are kept inside quotes, so the user sees the name exactly as
  // stored.
  const struct {
    Argv argv;
    const char* shown;
  } cases[] = {
      {{"grep", "-q", "def remove_note", "src/notes.py"}, "grep -q 'def remove_note' src/notes.py"},
      {{"mytool", "-c", "print('x')"}, "mytool -c 'print('\\''x'\\'')'"},
      {{" sh "}, "' sh '"},
  };
  for (const auto& c : cases) {
    std::vector<d::Flag> flags = command_flags({c.argv});
    ASSERT_EQ(flags.size(), 1u) << c.shown;
    EXPECT_TRUE(flags[0].message.ends_with(std::string("：") + c.shown)) << flags[0].message;
  }
}

// The key drops surrounding spaces, the folder part with either slash, letter case and a Windows
// extension, then a version number for some programs: PYTHON3.EXE becomes python. pip3 and tsc2
// keep their digits, and a name of digits only is left whole. A path ending in a slash has an
// empty key.
TEST(DeliveryPolicy, TheProgramKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"python3.11", "python"}, {"node18", "node"},         {"pip3", "pip3"},     {"PYTHON3.EXE", "python"},
      {"Node.CMD", "node"},     {"/usr/bin/python3", "python"}, {"C:\\Tools\\Bash.bat", "bash"},
      {"  jest  ", "jest"},     {"tsc2", "tsc2"},          {"3", "3"},           {"dir/", ""},
      {"Ä.exe", "ä"},
  };
  for (const auto& [first, key] : cases) EXPECT_EQ(d::program_key(first), key) << first;
}

// An acknowledgement is tied to a code, so the code must survive a new check of the same command
// and must not survive an edit or a move.
TEST(DeliveryPolicy, CodesAreStableAndChangeWithAnEditOrAMove) {
  const Argv lint = {"mytool", "lint"};
  const Argv check = {"mytool", "check"};
  auto first = command_flags({lint, check});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].code, command_flags({lint})[0].code);  // same command, same place
  // A literal value on purpose: a change to the hash or to the way arguments are joined would pass
  // a computed expectation but fail here.
  EXPECT_EQ(command_flags({{"bash", "-c", "x"}})[0].code, "command:0:4ccce57612c60d39");

  // One trailing space is enough to give the first command a new code, while its neighbour keeps
  // its own.
  auto edited = command_flags({{"mytool", "lint "}, check});
  EXPECT_NE(edited[0].code, first[0].code);
  EXPECT_EQ(edited[1].code, first[1].code);

  auto moved = command_flags({check, lint});
  EXPECT_EQ(moved[1].code.substr(0, 10), "command:1:");
  EXPECT_NE(moved[1].code, first[0].code);
  // The prefix command:1: is ten characters long, so what follows is the hash. It is the same at
  // both places; only the position tells the codes apart.
  EXPECT_EQ(moved[1].code.substr(10), first[0].code.substr(10));

  // An empty command gives no flag and keeps its place in the numbering.
  auto gap = command_flags({{}, lint});
  ASSERT_EQ(gap.size(), 1u);
  EXPECT_TRUE(gap[0].code.starts_with("command:1:"));
}

// The whole-project rule is applied first: / counts as the whole project and only /etc as leaving
// it. Protected names match a complete path component in any letter case, so sub/Package.json is
// flagged but package.json.bak is not.
TEST(DeliveryPolicy, ScopeEntries) {
  const std::pair<std::string, const char*> cases[] = {
      {".", d::kFlagScopeWholeProject},
      {"./", d::kFlagScopeWholeProject},
      {"/", d::kFlagScopeWholeProject},
      {"", d::kFlagScopeWholeProject},
      {" ././ ", d::kFlagScopeWholeProject},
      {".\\", d::kFlagScopeWholeProject},
      {"src/../x", d::kFlagScopeEscapes},
      {"..\\x", d::kFlagScopeEscapes},
      {"/etc", d::kFlagScopeEscapes},
      {".github/workflows/x.yml", d::kFlagScopeProtected},
      {"sub/Package.json", d::kFlagScopeProtected},
      {"Makefile", d::kFlagScopeProtected},
      {"./build.rs/", d::kFlagScopeProtected},
      {"src\\.Cargo\\config.toml", d::kFlagScopeProtected},
      {".mcp.json", d::kFlagScopeProtected},
      {".gitignore", nullptr},
      {"src/builder.rs", nullptr},
      {"docs/", nullptr},
      {"package.json.bak", nullptr},
  };
  for (const auto& [entry, reason] : cases) {
    d::Request q;
    // The harmless src/ comes first, so the one flag must carry position 1 and a miscounted index
    // would show.
    q.scope = {"src/", entry};
    std::vector<d::Flag> flags = d::request_danger_flags(q);
    if (reason == nullptr) {
      EXPECT_TRUE(flags.empty()) << entry;
      continue;
    }
    ASSERT_EQ(flags.size(), 1u) << entry;
    const std::string trimmed(quelt_lib::core::text::trim(entry));
    EXPECT_EQ(flags[0].message, std::string(reason) + "：" + trimmed) << entry;
    EXPECT_EQ(flags[0].code, "scope:1:" + quelt_lib::core::fnv1a64_hex(trimmed)) << entry;
  }
  d::Request q;
  q.commands = {{"bash"}};
  // The literal code checked below is that of .github/x, so the padding must not enter the hash.
  q.scope = {" .github/x "};
  auto flags = d::request_danger_flags(q);
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_TRUE(flags[0].code.starts_with("command:0:"));  // commands first
  EXPECT_EQ(flags[1].code, "scope:0:cfbdebe15a4cfc29");   // over the trimmed entry
}

TEST(DeliveryPolicy, EscapingAndProtectedPaths) {
  // Both slash directions count, a drive letter only when a slash follows it, and .. only as a
  // complete component anywhere in the path.
  for (const char* t : {"/x", "\\x", "~", "~/x", "C:/x", "c:\\x", "..", "a/../b", "a\\..\\b", "x/.."}) {
    EXPECT_TRUE(d::is_escaping_path(t)) << t;
  }
  // C:x has no slash after the colon and 1: is not a drive letter. Names such as ..a merely
  // contain dots, and the empty path is not escaping.
  for (const char* t : {"", "a/b", "..a", "a..", "1:/x", "C:x", "x=/y", "./a"}) {
    EXPECT_FALSE(d::is_escaping_path(t)) << t;
  }
  // Folder names match at any depth and in any case, with either slash, and a trailing slash is
  // ignored.
  for (const char* t : {".GIT", "a/.husky/pre-commit", "A\\.VSCode\\settings.json", "justfile/", ".yarnrc.yml"}) {
    EXPECT_TRUE(d::is_protected_scope_path(t)) << t;
  }
  for (const char* t : {"", ".github-old/x", "src/make", "build.rs.txt"}) {
    EXPECT_FALSE(d::is_protected_scope_path(t)) << t;
  }
}

// Calls the command by name with JSON arguments, as the form does, and compares the full answer
// text, so field names and their order are pinned as well.
TEST(DeliveryFlagsCommand, AnswersTheFlagsOfTheScopeAndCommandsAsTheFormSendsThem) {
  // The commands have to be installed before the call, because delivery_flags is looked up by its
  // name.
  quelt_lib::engineering::install_engineering_commands();
  quelt_lib::StateRegistry registry;
  auto answer = [&](const std::string& args) { return answer_text(call_body("delivery_flags", args, registry)); };
  EXPECT_EQ(answer(R"({"scope":[],"commands":[]})"), "[]");
  EXPECT_EQ(answer(R"({"scope":["src/"],"commands":[["cargo","test"]]})"), "[]");
  // The arguments give the scope first, but the answer lists the command flag first. Both codes
  // are the literals from the tests above, so the form and the library must agree on them.
  EXPECT_EQ(answer(R"({"scope":[".github/x"],"commands":[["bash","-c","x"]]})"),
            R"([{"code":"command:0:4ccce57612c60d39","message":"验收命令使用了解释器、shell 或具备联网与破坏能力的程序：bash"},)"
            R"({"code":"scope:0:cfbdebe15a4cfc29","message":"允许改动范围包含版本管理、钩子、持续集成或构建脚本入口：.github/x"}])");
  // A command must be a list of arguments. A plain string is refused with the name of the field,
  // not split at its spaces.
  EXPECT_TRUE(answer(R"({"scope":["a"],"commands":["cargo test"]})").starts_with("error: invalid args `commands`"));
  // Leaving out scope is an error, unlike the empty list in the first call, which is valid and
  // gives no flags.
  EXPECT_TRUE(answer(R"({"commands":[]})").starts_with("error: "));
}

}  // namespace
}  // namespace quelt_test
