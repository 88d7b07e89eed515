// The options an agy tab is started with (model, effort, permission mode, extra arguments) as
// agy's arguments: the rules on their own, and the argv the stand-in agy gets through the start.
#include "terminals/start_options.hpp"
#include "terminal_fixture.hpp"

namespace quelt_test {
namespace {

namespace terminals = quelt_lib::terminals;
using Args = std::vector<std::string>;

// Fills the struct by position. All five are strings, so two swapped values would compile without
// a word. Mode and permissionMode are two keys for one setting.
terminals::AgyStartOptions options(std::string model, std::string effort, std::string mode,
                                   std::string permissionMode, std::string extraArgs) {
  return {std::move(model), std::move(effort), std::move(mode), std::move(permissionMode), std::move(extraArgs)};
}

// Calls the conversion directly, without a terminal. A row expects either arguments or a message,
// and an empty message marks the rows that must be accepted.
TEST(AgyStartArgs, EachOptionAbsentSetOrRefused) {
  struct Case {
    const char* what;
    terminals::AgyStartOptions in;
    Args args;           // when accepted
    std::string error;   // when refused
  };
  // The order of the result is model, effort, mode, extra arguments. The two mode keys give one
  // "--mode" when they agree or when only one is set: "auto" twice yields a single pair, while
  // "plan" with "auto" is refused. Values that start with a dash are refused because agy would
  // take them for options.
  const Case cases[] = {
      {"nothing", options("", "", "", "", ""), {}, ""},
      {"a model", options("gemini-pro", "", "", "", ""), {"--model", "gemini-pro"}, ""},
      {"a gateway model", options("wrenko/m1", "", "", "", ""), {"--model", "wrenko/m1"}, ""},
      {"an effort", options("", "high", "", "", ""), {"--effort", "high"}, ""},
      {"a mode", options("", "", "plan", "", ""), {"--mode", "plan"}, ""},
      {"the mode under its second key", options("", "", "", "accept-edits", ""), {"--mode", "accept-edits"}, ""},
      {"both keys alike, as the phone sends them", options("", "", "auto", "auto", ""), {"--mode", "auto"}, ""},
      {"skipping permissions", options("", "", "skip-permissions", "", ""), {"--mode", "skip-permissions"}, ""},
      {"extra arguments", options("", "", "", "", "--sandbox --add-dir /x"), {"--sandbox", "--add-dir", "/x"}, ""},
      {"all of them, in one order", options("m", "low", "plan", "plan", "--sandbox"),
       {"--model", "m", "--effort", "low", "--mode", "plan", "--sandbox"}, ""},
      {"a model read as an option", options("--sandbox", "", "", "", ""), {}, terminals::kBadModel},
      {"a model with a space", options("a b", "", "", "", ""), {}, terminals::kBadModel},
      {"a model with a line break", options("m\n--x", "", "", "", ""), {}, terminals::kBadModel},
      {"an effort read as an option", options("", "-high", "", "", ""), {}, terminals::kBadEffort},
      {"an effort with a control character", options("", "hi\x01", "", "", ""), {}, terminals::kBadEffort},
      {"an unknown mode", options("", "", "yolo", "", ""), {}, std::string(terminals::kUnknownMode) + "yolo"},
      {"modes are compared exactly", options("", "", "Plan", "", ""), {}, std::string(terminals::kUnknownMode) + "Plan"},
      {"an unknown second key", options("", "", "", "--mode", ""), {}, std::string(terminals::kUnknownMode) + "--mode"},
      {"two different modes", options("", "", "plan", "auto", ""), {}, terminals::kModesDiffer},
      {"extra arguments with an open quote", options("", "", "", "", "--add-dir '/x"), {}, terminals::kOpenQuote},
  };
  for (const Case& c : cases) {
    auto got = terminals::agy_start_args(c.in);
    if (c.error.empty()) {
      // Fatal, since the next line reads the value, which a refusal does not have.
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error();
      EXPECT_EQ(*got, c.args) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error(), c.error) << c.what;
    }
  }
}

// Shows the splitting rules by example. Blanks part words, and quoted and bare pieces that touch
// join into one, so --name="a b"c becomes "--name=a bc". Signs a shell would act on, such as $, *,
// ; and |, are ordinary characters.
TEST(SplitExtraArgs, WordsAndQuotesWithoutAShell) {
  struct Case {
    std::string in;
    Args out;
  };
  // An empty input gives no words, but a pair of quotes gives one empty word, which must not be
  // dropped. A backslash outside quotes keeps the next character. Inside double quotes it does so
  // before a quote or a backslash, so \n there stays two characters, and inside single quotes it
  // is an ordinary character.
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"  a   b\tc\r\nd ", {"a", "b", "c", "d"}},
      {"a\u3000b", {"a", "b"}},  // the ideographic space a Chinese keyboard types
      {"--add-dir '/my dir' \"/your dir\"", {"--add-dir", "/my dir", "/your dir"}},
      {"a\\ b", {"a b"}},
      {"\"say \\\"hi\\\" \\\\ \\n\"", {"say \"hi\" \\ \\n"}},
      {"'no \\ escape'", {"no \\ escape"}},
      {"it\\'s x''y \"\"", {"it's", "xy", ""}},
      {"''", {""}},
      {"$HOME *.txt $(rm -rf x) `id` a;b a|b", {"$HOME", "*.txt", "$(rm", "-rf", "x)", "`id`", "a;b", "a|b"}},
      {"--name=\"a b\"c", {"--name=a bc"}},
      {"模型 提示", {"模型", "提示"}},
  };
  for (const Case& c : cases) {
    auto got = terminals::split_extra_args(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // Input that stops halfway: either kind of quote left open, a backslash with nothing after it,
  // and a last quote that is escaped and so does not close the word.
  for (const std::string& bad : {"'open", "\"open", "a\\", "\"a\\\""}) {
    auto got = terminals::split_extra_args(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error(), terminals::kOpenQuote) << bad;
  }
  // The first string is given its length because the zero byte would otherwise end it after "a".
  // The last has the control character inside quotes, which must not let it through. Tab and line
  // breaks outside quotes are separators, as shown above.
  for (const std::string& bad : {std::string("a\0b", 3), std::string("a\x1b[1m"), std::string("a\x7f"),
                                std::string("\"a\x01\"")}) {
    auto got = terminals::split_extra_args(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error(), terminals::kControlInArgs);
  }
}

class StartOptionsTest : public TerminalTest {
 protected:
  fs::path record = test_root() / "options-record";
  // Reads record, so it has to be declared after it.
  ScopedEnv recordEnv{"QUELT_STANDIN_RECORD", record.string()};

  // The stand-in's arguments after its session settings, or the start's refusal as "error: …".
  Args started(terminals::SpawnRequest req) {
    // Cleared on each call and not once per test, because the table calls this in a loop and the
    // last row's files would pass for this one's.
    for (const char* ext : {".argv", ".env", ".cwd"}) fs::remove(record.string() + ext);
    // Copied first, since the request is moved into the spawn and the id is still needed for the
    // wait.
    const std::string tab = req.tabId;
    auto gen = spawn(std::move(req));
    if (!gen.ok()) {
      EXPECT_FALSE(fs::exists(record.string() + ".argv")) << "a refused start ran agy";
      // A refusal becomes a list with one entry, so that a row can name it in the same field as
      // the expected arguments.
      return {"error: " + gen.error()};
    }
    EXPECT_TRUE(ui.wait_exit(tab, *gen).has_value());
    auto r = read_record(record);
    // Program, "--settings" and the path must be there, or skipping three entries below would run
    // past the end.
    if (!r || r->argv.size() < 3 || r->argv[1] != "--settings") {
      ADD_FAILURE() << "no settings file given";
      return {};
    }
    return Args(r->argv.begin() + 3, r->argv.end());
  }
};

// As the tab start gets a phone's "new" and "resume": the resume as the front end's own
// arguments, the options after them.
TEST_F(StartOptionsTest, TheOptionsAreAgysArgumentsAfterTheTabsOwn) {
  struct Case {
    const char* what;
    // What the tab passes itself, such as a resume. These come before the chosen options.
    Args args;
    terminals::AgyStartOptions start;
    // The arguments after the settings path, or the one "error: " entry for a refusal.
    Args argv;
  };
  // The messages are written out here, where the table above uses the constants, so a change of
  // wording shows up too. The row of shell words has its quotes removed and nothing run: '$(touch
  // pwned)' ;id becomes two words.
  const Case cases[] = {
      {"a new session with nothing chosen", {}, {}, {}},
      {"a new session with a model", {}, options("m1", "", "", "", ""), {"--model", "m1"}},
      {"a new session with everything", {},
       options("m1", "high", "accept-edits", "accept-edits", "--sandbox --add-dir '/a b'"),
       {"--model", "m1", "--effort", "high", "--mode", "accept-edits", "--sandbox", "--add-dir", "/a b"}},
      {"a resume with a mode", {"--resume", "conv-1"}, options("", "", "plan", "plan", ""),
       {"--resume", "conv-1", "--mode", "plan"}},
      {"a resume in the configured mode", {"--resume", "conv-1"}, {}, {"--resume", "conv-1"}},
      {"shell words stay words", {}, options("", "", "", "", "'$(touch pwned)' ;id"), {"$(touch pwned)", ";id"}},
      {"an unknown mode starts nothing", {}, options("", "", "yolo", "yolo", ""), {"error: 不支持的执行模式：yolo"}},
      {"a model read as an option starts nothing", {}, options("-x", "", "", "", ""), {"error: 模型名称无效"}},
      {"an open quote starts nothing", {}, options("", "", "", "", "\"x"), {"error: 额外参数的引号未闭合或以反斜杠结尾"}},
  };
  const fs::path dir = fresh_dir("options");
  for (const Case& c : cases) {
    auto req = request("opts", dir.string());
    req.args = c.args;
    req.start = c.start;
    EXPECT_EQ(started(req), c.argv) << c.what;
  }
  // The starts ran in this folder, so the file would be here if a shell had read the words.
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

// A login start takes no options. The unknown mode "yolo" would refuse an ordinary start, so its
// success here shows that the options are dropped before they are checked.
TEST_F(StartOptionsTest, TheLoginTerminalDropsThemWithTheArguments) {
  {
    std::lock_guard lock(switchStore->mu);
    quelt_lib::account_switch::AccountSwitchRecord r;
    r.id = "s1";
    // Lets the login start through: a switch waits for a login, and the tab named on the next line
    // is the one requested below. Without a switch the start would be refused.
    r.stage = quelt_lib::account_switch::AccountSwitchStage::AwaitingLogin;
    r.loginTabId = "login";
    switchStore->state.record = r;
  }
  auto req = request("login", fresh_dir("options-login").string());
  req.accountLogin = true;
  req.start = options("m1", "high", "yolo", "", "--x");
  auto gen = spawn(req);
  ASSERT_TRUE(gen.ok()) << gen.error();
  ASSERT_TRUE(ui.wait_exit("login", *gen).has_value());
  auto r = read_record(record);
  ASSERT_TRUE(r);
  // Compares the whole list, so a settings file would show as well. The helper started() cannot be
  // used, because it demands one.
  EXPECT_EQ(r->argv, (Args{"agy", "login"}));
}

}  // namespace
}  // namespace quelt_test
