// agy delegation drafts: the text, the 128 KiB bound and the two reservations.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "codex/delegation.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace codex = quelt_lib::codex;

// Gives a test a real folder, a second folder and a link to the first, since delegation checks the
// project path on disk. GoogleTest builds a new fixture for each test, so drafts and reservations
// do not carry over.
class DelegationTest : public ::testing::Test {
 protected:
  DelegationTest() {
    fs::create_directories(project);
    fs::create_directories(other);
    fs::create_directory_symlink(project, linked);
  }
  // An empty where means the project folder. The task comes out already confirmed, so a test of
  // that refusal has to clear the flag itself.
  codex::CodingTask task(const std::string& book, const std::string& acceptance = "make test 通过",
                         const fs::path& where = {}) {
    return {where.empty() ? project.string() : where.string(), true, "/src/wt", acceptance, book};
  }
  // Folds both outcomes into one string, so a refusal can be compared directly with its message.
  std::string prepare(const std::string& tab, const codex::CodingTask& t) {
    auto r = codex::prepare_agy_delegation(runs, tab, t);
    return r.ok() ? "id " + r->id : r.error();
  }
  // Drops the three characters of "id ". The answer must be a success, so callers assert the
  // prefix first.
  std::string id_of(const std::string& answer) { return answer.substr(3); }

  TempHome home;
  // Made canonical because the draft text is compared with this exact path, and the temporary
  // folder may itself lie behind a link.
  fs::path project = fs::canonical(home.root()) / "proj";
  fs::path other = fs::canonical(home.root()) / "other";
  fs::path linked = fs::canonical(home.root()) / "link-to-proj";
  codex::CodexRuns runs;
};

TEST_F(DelegationTest, TheDraftCarriesTheTrimmedTaskBookAndAcceptance) {
  auto r = codex::prepare_agy_delegation(runs, "t1", task("  改 a.txt\n", "\n 跑测试 "));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id.size(), 36u);
  EXPECT_EQ(r->text,
            "继续 /coding 阶段 6，由原会话按现有 /coding 审批与子代理流程安排一位 agy 隔离实现者。请先核对阶段 5 的批准记录，"
            "使用任务书限定的改动范围，等待交付后由原会话按验收口径检查。\n\n项目路径：" +
                project.string() + "\n来源会话工作目录：/src/wt\n\n已批准任务书\n改 a.txt\n\n验收口径\n跑测试");
}

TEST_F(DelegationTest, RefusalsInOrderAndTheSizeBound) {
  // Two halves make 131072 bytes, exactly the bound. The accepted case is 131074 bytes before
  // trimming, so the limit applies to the trimmed sum; one more real byte, 131073, is refused.
  const std::string half(65536, 'x');
  codex::CodingTask unconfirmed = task("t");
  unconfirmed.confirmed = false;
  codex::CodingTask file = task("t");
  file.projectPath = (home.root() / "f").string();
  std::ofstream(file.projectPath) << "x";
  codex::CodingTask missing = task("t");
  missing.projectPath = (home.root() / "nope").string();
  struct Case {
    codex::CodingTask t;
    std::string expected;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {unconfirmed, codex::kConfirmFirst},
      {task("  "), codex::kTaskBookMissingOrTooLong},
      {task("t", " \n"), codex::kTaskBookMissingOrTooLong},
      {task(half + "\n", "\t" + half), ""},
      {task(half + "y", half), codex::kTaskBookMissingOrTooLong},
      {missing, std::string(codex::kProjectNotFound) + "No such file or directory (os error 2)"},
      {file, codex::kProjectNotFolder},
  };
  int tab = 0;
  for (const Case& c : cases) {
    // A new terminal for each case keeps an open draft from being the reason for a refusal.
    const std::string answer = prepare("t" + std::to_string(tab++), c.t);
    if (c.expected.empty()) {
      EXPECT_EQ(answer.substr(0, 3), "id ") << answer;
    } else {
      EXPECT_EQ(answer, c.expected);
    }
  }
  // One of the seven cases is accepted, so a refusal must leave neither a draft nor a task behind.
  EXPECT_EQ(runs.drafts.size(), 1u);
  EXPECT_EQ(runs.tasks.size(), 1u);
}

TEST_F(DelegationTest, OneDraftPerTerminalAndOneDelegationPerTask) {
  const std::string first = prepare("t1", task("改 a\n检查 b"));
  ASSERT_EQ(first.substr(0, 3), "id ");
  EXPECT_EQ(prepare("t1", task("另一个任务")), codex::kDraftOpen);
  // The same task written differently, through a linked folder.
  EXPECT_EQ(prepare("t2", task(" 改 a  \r\n检查 b\t\r\n", "x", linked)), codex::kTaskTaken);
  // The same book in another folder is a different task. It also shows that the refused attempt
  // did not occupy t2.
  EXPECT_EQ(prepare("t2", task("改 a\n检查 b", "x", other)).substr(0, 3), "id ");

  // Withdrawn frees the task; submitted keeps it.
  ASSERT_TRUE(codex::finish_delegation_draft(runs, "t1", id_of(first), false).ok());
  const std::string again = prepare("t3", task("改 a\n检查 b"));
  ASSERT_EQ(again.substr(0, 3), "id ");
  ASSERT_TRUE(codex::finish_delegation_draft(runs, "t3", id_of(again), true).ok());
  EXPECT_EQ(prepare("t4", task("改 a\n检查 b")), codex::kTaskTaken);
  EXPECT_EQ(prepare("t3", task("新任务")).substr(0, 3), "id ");  // the terminal is free again

  // Terminal t3 now holds the draft for the new task, so the old id must not finish it.
  EXPECT_EQ(codex::finish_delegation_draft(runs, "t3", id_of(again), true).error(), codex::kDraftGone);
  EXPECT_EQ(codex::finish_delegation_draft(runs, "t9", "whatever", false).error(), codex::kDraftGone);
}

}  // namespace
}  // namespace quelt_test
