// Requirement drafting: by hand (goal and base only) and by the stand-in agy, read-only in the
// source folder, with its structured answer read as a draft and the base confirmed at the end.
#include "engineering/delivery/draft.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "engineering/git_repo.hpp"
#include "ipc/command_table.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"
#include "support/standin.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace eng = quelt_lib::engineering;
namespace dl = quelt_lib::engineering::delivery;
namespace qc = quelt_lib::core;
using namespace std::chrono_literals;

// Held as a literal, so a change of the library's wording alone makes the test of the moved base
// fail.
constexpr const char* kBaseMoved = "来源工作区的基线提交已变化，请重新整理需求或重新填写任务后确认。";

class DraftTest : public ::testing::Test {
 protected:
  DraftTest() {
    init_repo(repo);
    // A draft carries the bare commit id, so Git's line break has to go before comparing.
    head = std::string(qc::text::trim(git(repo, {"rev-parse", "HEAD"})));
  }
  // Runs after each test while `home` still exists, since members are destroyed after this body. A
  // run that leaves its working folder behind fails here, whether the draft succeeded or was
  // refused.
  ~DraftTest() override { EXPECT_EQ(draft_folders(), 0u); }

  static size_t draft_folders() {
    qc::Result<fs::path> tmp = qc::private_temp_dir();
    // Without a temporary folder there can be no leftovers in it.
    if (!tmp) return 0;
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(*tmp)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("quelt-delivery-draft-") || name.starts_with("quelt-agy-")) ++count;
    }
    return count;
  }

  // The stand-in answers with one line of JSON whose structured output is `structured`.
  void answer(const std::string& structured, const std::string& before = "") {
    // Opening the file empties it, so each call replaces the previous scenario. The stream is a
    // temporary and closes at the end of the statement, before a run can read the file. Lines in
    // `before` are played ahead of the answer.
    std::ofstream(scenarioFile) << before << "out {\"status\":\"SUCCESS\",\"response\":\"\",\"structured_output\":"
                                << structured << "}\n";
  }

  qc::Result<dl::Draft> draft(const std::string& goal, bool manual, const fs::path& source = {}) {
    return dl::auto_delivery_draft((source.empty() ? repo : source).string(), goal, manual, [] {
      eng::AgyHeadlessConfig config;
      config.agy.program = std::string(QUELT_FIXTURES) + "/bin/agy";
      return config;
    });
  }

  // Turns success and failure into one text, so a single comparison covers both and a mismatch
  // prints the error.
  std::string text(const qc::Result<dl::Draft>& d) {
    return d ? dl::draft_to_json(*d).dump() : "error: " + d.error();
  }

  bool started() const { return fs::exists(record.string() + ".argv"); }

  // Declared first because the paths below are built from it, and destroyed last, after the two
  // environment variables are released.
  TempHome home;
  fs::path repo = fs::canonical(home.root()) / "repo";
  std::string head;
  fs::path record = home.root() / "rec";
  fs::path scenarioFile = home.root() / "scenario";
  ScopedEnv recordEnv{"QUELT_STANDIN_RECORD", record.string()};
  ScopedEnv scenarioEnv{"QUELT_STANDIN_SCENARIO", scenarioFile.string()};
};

TEST_F(DraftTest, ByHandReturnsTheGoalUntouchedAndTheHeadWithoutStartingAgy) {
  // The goal goes in with a real line break and comes out as the JSON escape; the blanks at both
  // ends survive.
  EXPECT_EQ(text(draft("  给 a.txt 加一行 \n", true)),
            R"({"goal":"  给 a.txt 加一行 \n","scope":[],"commands":[],"questions":[],"acceptance":[],"base":")" +
                head + "\"}");
  EXPECT_FALSE(started());
}

TEST_F(DraftTest, RefusalsBeforeAnyRun) {
  const fs::path plain = fs::canonical(home.root()) / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(text(draft(" \t\n", true)), "error: 请填写任务需求");
  // One byte over the limit gets the same text as a blank goal.
  EXPECT_EQ(text(draft(std::string(32769, 'g'), false)), "error: 请填写任务需求");
  // Only the prefix is compared, as the rest describes the failed path.
  EXPECT_EQ(text(draft("g", false, fs::canonical(home.root()) / "missing")).substr(0, 7), "error: ");
  const std::string outside = text(draft("g", false, plain));
  EXPECT_NE(outside.find("git"), std::string::npos) << outside;
  // Checked ahead of the passing draft below, so it speaks for the refusals, three of which asked
  // for a model run.
  EXPECT_FALSE(started());
  EXPECT_TRUE(draft(std::string(32768, 'g'), true)) << "exactly the limit passes";
}

TEST_F(DraftTest, ByModelAgyRunsReadOnlyInTheSourceAndTheDraftGetsTheHead) {
  // Tries three things at once: a plain line ahead of the JSON is passed over, the missing
  // `acceptance` becomes an empty list, and the model's `bogus` base gives way to the real HEAD.
  answer(R"({"goal":"在 a.txt 末尾加一行","scope":["a.txt"],"commands":[["grep","two","a.txt"]],"questions":[],"base":"bogus"})",
         "out 正在勘察项目\n");
  EXPECT_EQ(text(draft("加一行", false)),
            R"({"goal":"在 a.txt 末尾加一行","scope":["a.txt"],"commands":[["grep","two","a.txt"]],"questions":[],"acceptance":[],"base":")" +
                head + "\"}");
  const std::vector<std::string> args = split_nul(read_bytes(record.string() + ".argv"));
  // Guards the indexing below, both from the front and from the end.
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[2], dl::draft_prompt(repo, "加一行"));
  EXPECT_TRUE(args[2].starts_with("只读勘察目录 " + repo.string() + " 中的项目，你没有写入权限"));
  EXPECT_TRUE(args[2].ends_with("\n\n需求：加一行"));
  EXPECT_EQ(args.back(), repo.string());
  EXPECT_EQ(args[args.size() - 2], "--add-dir");
  // The program works in a draft folder of its own; the source is handed to it only through
  // `--add-dir`. The fixture's destructor then checks that this folder is gone.
  const std::string cwd(qc::text::trim(read_bytes(record.string() + ".cwd")));
  EXPECT_TRUE(fs::path(cwd).filename().string().starts_with("quelt-delivery-draft-")) << cwd;
}

TEST_F(DraftTest, TheModelsAnswerMustFitADraft) {
  struct Case {
    std::string structured;
    std::string want;
  };
  // The end shared by accepted drafts: whatever the model sent, the base is the repository's HEAD.
  const std::string tail = R"(,"base":")" + head + "\"}";
  // An answer may be an object or a list read by position. The list of five passes with its last
  // element, the base, left out, while three elements are too few. `questions` is required in an
  // object. A `null` counts as no draft at all and has its own text.
  const std::vector<Case> cases = {
      {R"(["g",["s/"],[["make"]],["q?"],["ok"]])",
       R"({"goal":"g","scope":["s/"],"commands":[["make"]],"questions":["q?"],"acceptance":["ok"])" + tail},
      {R"({"goal":"g","scope":[],"commands":[],"acceptance":[]})", "error: missing field `questions`"},
      {R"({"goal":"g","scope":[],"commands":[["make",1]],"questions":[]})",
       "error: invalid type: integer `1`, expected a string"},
      {R"(["g",[],[]])", "error: invalid length 3, expected struct Draft with 6 elements"},
      {"\"just text\"", "error: invalid type: string \"just text\", expected struct Draft"},
      {"null", "error: 整理需求失败：模型没有返回结构化草稿"},
  };
  for (const Case& c : cases) {
    answer(c.structured);
    EXPECT_EQ(text(draft("g", false)), c.want) << c.structured;
  }
}

TEST_F(DraftTest, FailuresOfTheRunAndTheSizeCap) {
  // The refusal combines the exit status with what the program wrote to its error output.
  std::ofstream(scenarioFile) << "err 模型不可用\nexit 2\n";
  EXPECT_EQ(text(draft("g", false)), "error: 整理需求失败：agy 执行失败（exit status: 2）\n模型不可用");
  // The goal alone is 131072 bytes and the members around it add more. It also exceeds the limit
  // for a typed goal, but the refusal is the one about the size of the result.
  answer(R"({"goal":")" + std::string(131072, 'x') + R"(","scope":[],"commands":[],"questions":[]})");
  EXPECT_EQ(text(draft("g", false)), "error: 整理结果超过大小上限");
}

TEST_F(DraftTest, ACommitMadeWhileAgyWorksRefusesTheDraft) {
  const fs::path waiting = home.root() / "waiting", go = home.root() / "go";
  answer(R"({"goal":"g","scope":[],"commands":[],"questions":[]})",
         "write " + waiting.string() + " 1\nwait " + go.string() + "\n");
  // Needs a thread of its own, because the call returns only after `go` exists and this test is
  // what creates it.
  auto drafting = std::async(std::launch::async, [&] { return draft("g", false); });
  // Polls for up to 400 * 25 ms = 10 s.
  for (int i = 0; i < 400 && !fs::exists(waiting); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(waiting));
  put_file(repo / "b.txt", "two\n");
  git(repo, {"add", "b.txt"});
  git(repo, {"commit", "-q", "-m", "meanwhile"});
  // Creating the file is the signal; its content does not matter.
  std::ofstream(go.string()) << "";
  EXPECT_EQ(text(drafting.get()), std::string("error: ") + kBaseMoved);
}

// The command reads its arguments, then hands the run to a thread of its own.
TEST_F(DraftTest, TheCommandRunsOnTheDraftThread) {
  quelt_lib::StateRegistry registry;
  registry.manage(std::make_shared<quelt_lib::AppState>(quelt_lib::default_config()));
  dl::install_draft_commands();
  auto args = qc::json::parse(R"({"sourcePath":")" + repo.string() + R"(","goal":"手动","manual":true})");
  ASSERT_TRUE(args);
  quelt_lib::CommandCall call("auto_delivery_draft", *args, registry);
  // Success here means only that the arguments were read. The draft itself is in the function
  // taken below, together with the name of the thread meant to run it.
  ASSERT_TRUE(quelt_lib::current_body(*quelt_lib::find_command("auto_delivery_draft"))(call));
  EXPECT_EQ(call.take_later_thread(), "quelt-delivery-draft");
  std::function<quelt_lib::CommandResult()> rest = call.take_later();
  // Calling an empty `std::function` would throw, so the test stops here if nothing was handed
  // over.
  ASSERT_TRUE(rest);
  // Runs the deferred part on the test's own thread. The draft is by hand, so no program is
  // needed.
  quelt_lib::CommandResult answer = rest();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["base"], head);
  // The command table is shared by the process, so the body is taken out again for later tests.
  quelt_lib::install_command_body("auto_delivery_draft", nullptr);
}

}  // namespace
}  // namespace quelt_test
