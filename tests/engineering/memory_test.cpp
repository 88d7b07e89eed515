// The project memory: harvested lesson candidates of a batch, the on-demand list and its save,
// and the memory page's commands, over a vault.db of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "engineering/lesson_candidates.hpp"
#include "engineering/project_memory.hpp"
#include "engineering_fixture.hpp"
#include "git_repo.hpp"
#include "vault/memory_store.hpp"
#include "vault/vault_state.hpp"

namespace quelt_test {
namespace {

namespace eng = quelt_lib::engineering;
namespace vlt = quelt_lib::vault;
namespace qc = quelt_lib::core;

constexpr const char* kBatch = "0F1E2D3C-4B5A-4978-8695-a4b3c2d1e0f9";
constexpr const char* kBatchLower = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

class MemoryTest : public EngineeringTest {
 protected:
  MemoryTest() {
    vaultState->vault = vlt::open_vault_at(home.root() / "vault" / "vault.db");
    registry->manage(vaultState);
  }

  // A registered project folder (its canonical path, as registration stores it).
  fs::path registered(const std::string& name) {
    const fs::path dir = project(name);
    register_path(dir.string());
    return dir;
  }
  void register_path(const std::string& path) {
    std::lock_guard lock(app->config.mu);
    quelt_lib::ProjectEntry entry;
    entry.path = path;
    app->config.value.projects.push_back(entry);
  }

  vlt::VaultConnection& vault() { return *vaultState->vault; }

  // "<id suffix after the batch>|<state>" of the key's candidates, in id order.
  std::vector<std::string> candidates(const std::string& key) {
    std::vector<std::string> out;
    std::lock_guard lock(vault().mu);
    auto stmt = vault().db->prepare("SELECT id, state FROM engineering_candidates WHERE project=?1 ORDER BY id");
    stmt->bind(1, key);
    while (*stmt->step() == qc::sqlite::Step::Row) {
      std::string id = stmt->column_text(0);
      if (const size_t slash = id.find('/'); slash != std::string::npos) id = id.substr(slash + 1);
      out.push_back(id + "|" + stmt->column_text(1));
    }
    return out;
  }
  void exec(const std::string& sql) {
    std::lock_guard lock(vault().mu);
    ASSERT_TRUE(vault().db->exec(sql).ok()) << sql;
  }

  eng::BatchOutcome outcome(const fs::path& root, const std::string& verification, const std::string& review,
                            bool findings = false) {
    eng::BatchOutcome o;
    o.root = root.string();
    o.batchId = kBatch;
    o.verification = verification;
    o.review = review;
    o.removalGeneration = vlt::memory_removal_generation();
    o.reviewHasFindings = findings;
    return o;
  }

  // A record with a batch in the given state.
  void put_batch(const std::string& tab, const fs::path& root, const std::function<void(eng::EngineeringBatch&)>& fill) {
    add_record(tab, root);
    std::lock_guard lock(engineering->tabs.mu);
    eng::TabEngineering& record = engineering->tabs.value[tab];
    record.batch = eng::new_pending_batch(eng::EngineeringMode::Eng);
    record.batch->batchId = kBatchLower;
    fill(*record.batch);
  }
  std::string args(const std::string& tab, const std::string& selected = "") {
    std::string out = "{\"tabId\":" + quoted(tab) + ",\"batchId\":" + quoted(kBatchLower);
    if (!selected.empty()) out += ",\"selected\":" + selected;
    return out + "}";
  }
  std::string memory(const std::string& name, const std::string& project, const std::string& more) {
    return call(name, "{\"projectPath\":" + quoted(project) + more + "}");
  }

  std::shared_ptr<vlt::VaultState> vaultState = std::make_shared<vlt::VaultState>();
  eng::LessonCandidateHarvest harvest;
};

TEST_F(MemoryTest, ARepeatedOutcomeTouchesTheDatabaseOnce) {
  const fs::path root = registered("p");
  harvest.handle(outcome(root, "passed", "pending"), *app, vault());
  EXPECT_EQ(candidates(root.string()), (std::vector<std::string>{"passed|pending", "scope|pending"}));
  exec("DELETE FROM engineering_candidates");
  harvest.handle(outcome(root, "passed", "pending"), *app, vault());
  EXPECT_TRUE(candidates(root.string()).empty()) << "the repeat was written again";
  // Another state is handled; the database still keeps each kind once per batch.
  harvest.handle(outcome(root, "passed", "completed"), *app, vault());
  EXPECT_EQ(candidates(root.string()),
            (std::vector<std::string>{"passed|pending", "scope|pending"}))
      << "resolved needs a findings candidate";
}

TEST_F(MemoryTest, KindsFollowTheBatchThroughItsResults) {
  struct Step {
    const char* verification;
    const char* review;
    bool findings;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"fails then passes", {{"failed", "pending", false}, {"passed", "pending", false}},
       {"failure", "passed", "recovered", "scope"}},
      {"passes at once", {{"passed", "pending", false}}, {"passed", "scope"}},
      {"findings then fixed", {{"passed", "completed", true}, {"passed", "completed", false}},
       {"findings", "passed", "resolved", "scope"}},
      {"clean first review", {{"passed", "completed", false}}, {"passed", "scope"}},
      {"both stale", {{"stale", "stale", false}}, {"scope", "stale"}},
      {"review stale alone", {{"failed", "stale", false}}, {"failure", "scope", "stale"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path root = registered("k" + std::to_string(n++));
    eng::LessonCandidateHarvest fresh;
    for (const Step& s : c.steps) fresh.handle(outcome(root, s.verification, s.review, s.findings), *app, vault());
    std::vector<std::string> expected;
    for (const std::string& k : c.kinds) expected.push_back(k + "|pending");
    EXPECT_EQ(candidates(root.string()), expected) << c.name;
  }
}

TEST_F(MemoryTest, CandidateTextsNameTheBatch) {
  const fs::path root = registered("p");
  harvest.handle(outcome(root, "failed", "pending"), *app, vault());
  std::lock_guard lock(vault().mu);
  auto stmt = vault().db->prepare("SELECT id, source, lesson FROM engineering_candidates WHERE id LIKE '%/failure'");
  ASSERT_EQ(*stmt->step(), qc::sqlite::Step::Row);
  EXPECT_EQ(stmt->column_text(0), std::string(kBatchLower) + "/failure");
  EXPECT_EQ(stmt->column_text(1), std::string("验收失败 / 批次 ") + kBatchLower);
  EXPECT_EQ(stmt->column_text(2), "批次 0f1e2d3c 验收命令失败；须先定位首个非零退出命令，修复后重跑整组验收。");
}

TEST_F(MemoryTest, UnregisteredProjectsAndBadBatchIdsWriteNothing) {
  const fs::path other = project("unregistered");
  harvest.handle(outcome(other, "passed", "pending"), *app, vault());
  EXPECT_TRUE(candidates(other.string()).empty());

  const fs::path root = registered("p");
  eng::BatchOutcome bad = outcome(root, "passed", "pending");
  bad.batchId = "not-a-uuid";
  testing::internal::CaptureStderr();
  harvest.handle(bad, *app, vault());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "工程经验候选写入失败\n");
  EXPECT_TRUE(candidates(root.string()).empty());
}

TEST_F(MemoryTest, ARemovalBetweenPublishAndWriteLeavesNoRow) {
  const fs::path root = registered("p");
  const eng::BatchOutcome published = outcome(root, "passed", "pending");
  {
    std::lock_guard lock(vault().mu);
    ASSERT_TRUE(vlt::purge_project_memory(*vault().db, root.string()).ok());
  }
  testing::internal::CaptureStderr();
  harvest.handle(published, *app, vault());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "工程经验候选写入失败\n");
  EXPECT_TRUE(candidates(root.string()).empty());
  // Not remembered: once registered again, the same message from a new publish is written.
  harvest.handle(outcome(root, "passed", "pending"), *app, vault());
  EXPECT_EQ(candidates(root.string()).size(), 2u);
}

TEST_F(MemoryTest, ALinkedWorktreeWritesUnderTheMainKey) {
  const fs::path main = registered("main");
  init_repo(main);
  const fs::path linked = home.root() / "work" / "linked";
  git(main, {"worktree", "add", "-q", linked.string()});
  harvest.handle(outcome(fs::canonical(linked), "passed", "pending"), *app, vault());
  EXPECT_EQ(candidates(main.string()).size(), 2u);
  EXPECT_TRUE(candidates(fs::canonical(linked).string()).empty());
}

TEST_F(MemoryTest, PublishedApprovedBatchesReachTheWorker) {
  eng::install_lesson_candidate_worker();  // in place of the fixture's recorder
  const fs::path root = registered("p");
  const std::string token = add_record("t1", root);
  approved_batch("t1", token, root, R"(["a.txt"])");
  const std::string key = root.string();
  bool written = false;
  for (int i = 0; i < 200 && !written; ++i) {
    written = candidates(key) == std::vector<std::string>{"scope|pending"};
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(written);
}

TEST_F(MemoryTest, OnDemandCandidatesOfTheCurrentBatch) {
  const fs::path root = registered("p");
  put_batch("t1", root, [](eng::EngineeringBatch&) {});
  EXPECT_EQ(call("engineering_candidates", args("t1")), "[]");
  EXPECT_EQ(call("engineering_candidates", R"({"tabId":"t1","batchId":"other"})"), "error: 实施批次已变化");

  put_batch("t2", root, [](eng::EngineeringBatch& b) {
    b.approval = eng::BatchApproval{"plan", {{"/a", false}, {"/b", true}}, {{"true"}}};
    b.verification.status = "failed";
    b.verification.codes = {0, 2, std::nullopt, -1};
    b.review.status = "stale";
    b.review.findings = {{"blocking", "t", "e", "a", 1, "q"}, {"advisory", "t", "e", "a", 2, "q"},
                         {"advisory", "t", "e", "a", 3, "q"}};
  });
  EXPECT_EQ(call("engineering_candidates", args("t2")),
            R"([{"id":0,"lesson":"批次 0f1e2d3c 已锁定 2 项授权路径与 1 条验收命令；后续改动须先对齐路径白名单再执行。","evidence":"batch:0f1e2d3c/scope"},)"
            R"({"id":1,"lesson":"批次 0f1e2d3c 验收失败（非零退出码 2,-1）；下次改动前先复现该失败命令并在修复后重跑整组验收。","evidence":"batch:0f1e2d3c/verify-failed"},)"
            R"({"id":2,"lesson":"批次 0f1e2d3c 检查期间检测到工作树变更导致证据过期；任何二次修改后必须重跑验收与复审。","evidence":"batch:0f1e2d3c/stale"},)"
            R"({"id":3,"lesson":"批次 0f1e2d3c 独立评审检出阻断 1 项、建议 2 项；提交前需按精确行号逐条核对修复。","evidence":"batch:0f1e2d3c/review-findings"}])");

  put_batch("t3", root, [](eng::EngineeringBatch& b) {
    b.verification.status = "failed";
    b.verification.codes = {std::nullopt};
  });
  EXPECT_NE(call("engineering_candidates", args("t3")).find("验收失败（命令异常退出）"), std::string::npos);
  put_batch("t4", root, [](eng::EngineeringBatch& b) {
    b.verification.status = "passed";
    b.verification.codes = {0, 0, 0};
  });
  EXPECT_NE(call("engineering_candidates", args("t4")).find("已通过 3 条真实命令验收"), std::string::npos);
}

TEST_F(MemoryTest, SavingSelectedCandidates) {
  const fs::path root = registered("p");
  put_batch("t1", root, [](eng::EngineeringBatch& b) {
    b.approval = eng::BatchApproval{"plan", {{"/a", false}}, {{"true"}}};
    b.verification.status = "passed";
  });
  struct Case {
    const char* selected;
    const char* answer;
  };
  const Case cases[] = {
      {"[]", "error: 请选择需要入库的候选经验"},
      {"[0,1,0]", "error: 请选择需要入库的候选经验"},
      {"[5]", "error: 候选经验已过期，请重新提炼"},
      {"[0,0]", "1"},
      {"[0]", "0"},
      {"[1,0]", "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("engineering_save_lessons", args("t1", c.selected)), c.answer) << c.selected;
  // Saved lessons are confirmed at once, with no candidate row, under the template source.
  EXPECT_TRUE(candidates(root.string()).empty());
  const std::string list = memory("project_memory_list", root.string(), R"(,"query":"")");
  EXPECT_NE(list.find(R"("source":"工程经验模板")"), std::string::npos) << list;

  {
    std::lock_guard lock(app->config.mu);
    app->config.value.projects.clear();
  }
  EXPECT_EQ(call("engineering_save_lessons", args("t1", "[0]")), "error: 项目已移除");
}

TEST_F(MemoryTest, MarkingStoresTheMaskedLineWhileConfirmingRefusesIt) {
  const fs::path root = registered("p");
  const std::string p = root.string();
  EXPECT_EQ(memory("project_memory_mark", p, R"(,"text":"  先跑迁移\nset password=1  ")"), "null");
  const auto list = qc::json::parse(memory("project_memory_list", p, R"(,"query":"")"));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->items().size(), 1u);
  const qc::json::Value& item = list->items()[0];
  EXPECT_EQ(text_of(item, "lesson"), "先跑迁移\n[已脱敏]");
  EXPECT_EQ(text_of(item, "source"), "用户标记的结论");
  EXPECT_TRUE(item.find("pending")->bool_value());
  const std::string id = text_of(item, "id");

  const std::string decide = R"(,"id":)" + quoted(id) + R"(,"lesson":)";
  EXPECT_EQ(memory("project_memory_decide", p, decide + R"("先跑迁移\nset password=1")"),
            "error: 请移除疑似敏感信息，并填写可保存的结论");
  EXPECT_EQ(memory("project_memory_decide", p, decide + R"("[已脱敏]\n\n [已脱敏]")"),
            "error: 请移除疑似敏感信息，并填写可保存的结论");
  EXPECT_EQ(memory("project_memory_decide", p, decide + R"("")"), "error: 请输入 1 至 2000 字的结论");
  EXPECT_EQ(memory("project_memory_decide", p, decide + R"(" 先跑迁移再测 ")"), "true");
  EXPECT_EQ(memory("project_memory_decide", p, decide + R"("先跑迁移再测")"), "error: 候选已处理或不存在，请刷新");
  EXPECT_EQ(memory("project_memory_mark", p, R"(,"text":"-----BEGIN OPENSSH PRIVATE KEY-----")"),
            "error: 结论中包含私钥，请移除后重试");
}

TEST_F(MemoryTest, ListOrderSearchAndSources) {
  const fs::path root = registered("p");
  const std::string p = root.string();
  exec("INSERT INTO engineering_candidates VALUES('" + p + "','c-old','来源甲','旧候选','pending',10),"
       "('" + p + "','c-new','来源乙','新候选','pending',20),"
       "('" + p + "','c-done','来源丙','Retry flaky test','confirmed',5),"
       "('" + p + "','c-later','来源丁','Retry flaky test','confirmed',7),"
       "('" + p + "','c-no','来源戊','','rejected',30)");
  exec("INSERT INTO engineering_lessons VALUES('" + p + "','Retry flaky test',100),('" + p + "','其他经验',200),"
       "('/elsewhere','Retry flaky test',300)");
  const auto ids = [&](const std::string& query) {
    auto list = qc::json::parse(memory("project_memory_list", p, R"(,"query":)" + quoted(query)));
    std::vector<std::string> out;
    for (const auto& item : list->items()) out.push_back(text_of(item, "source") + ":" + text_of(item, "lesson"));
    return out;
  };
  EXPECT_EQ(ids(""), (std::vector<std::string>{"来源乙:新候选", "来源甲:旧候选", "工程经验模板:其他经验",
                                               "来源丙:Retry flaky test"}));
  EXPECT_EQ(ids(" FLAKY "), (std::vector<std::string>{"来源乙:新候选", "来源甲:旧候选", "来源丙:Retry flaky test"}));
  EXPECT_EQ(ids("无此"), (std::vector<std::string>{"来源乙:新候选", "来源甲:旧候选"}));
}

TEST_F(MemoryTest, DecideRejectDeleteAndDuplicates) {
  const fs::path root = registered("p");
  const std::string p = root.string();
  exec("INSERT INTO engineering_candidates VALUES('" + p + "','a','s','x','pending',1),('" + p +
       "','b','s','y','pending',2),('" + p + "','c','s','z','pending',3)");
  exec("INSERT INTO engineering_lessons VALUES('" + p + "','已有经验',1)");
  EXPECT_EQ(memory("project_memory_decide", p, R"(,"id":"a","lesson":null)"), "false");
  EXPECT_EQ(memory("project_memory_decide", p, R"(,"id":"a","lesson":null)"), "error: 候选已处理或不存在，请刷新");
  EXPECT_EQ(memory("project_memory_decide", p, R"(,"id":"b","lesson":"已有经验")"), "false");
  EXPECT_EQ(memory("project_memory_decide", p, R"(,"id":"c","lesson":"已有经验")"), "false");
  EXPECT_EQ(candidates(p), (std::vector<std::string>{"a|rejected", "b|confirmed", "c|confirmed"}));
  EXPECT_EQ(memory("project_memory_delete", p, R"(,"lesson":"已有经验 ")"), "null");  // not trimmed: no match
  EXPECT_EQ(candidates(p), (std::vector<std::string>{"a|rejected", "b|confirmed", "c|confirmed"}));
  EXPECT_EQ(memory("project_memory_delete", p, R"(,"lesson":"已有经验")"), "null");
  EXPECT_EQ(candidates(p), (std::vector<std::string>{"a|rejected", "b|deleted", "c|deleted"}));
  EXPECT_EQ(memory("project_memory_list", p, R"(,"query":"")"), "[]");
}

TEST_F(MemoryTest, RegistrationIsAnExactMatchAndWorktreesShareTheMainMemory) {
  const fs::path main = registered("main");
  init_repo(main);
  const fs::path linked = home.root() / "work" / "linked";
  git(main, {"worktree", "add", "-q", linked.string()});
  register_path(fs::canonical(linked).string());
  exec("INSERT INTO engineering_lessons VALUES('" + main.string() + "','主项目经验',1)");
  EXPECT_EQ(memory("project_memory_list", main.string() + "/", R"(,"query":"")"), "error: 项目未登记或已移除");
  EXPECT_NE(memory("project_memory_list", fs::canonical(linked).string(), R"(,"query":"")").find("主项目经验"),
            std::string::npos);
  EXPECT_EQ(memory("project_memory_mark", "/nowhere", R"(,"text":"x")"), "error: 项目未登记或已移除");
}

TEST_F(MemoryTest, AMarkRacingARemovalIsRefused) {
  const fs::path root = registered("p");
  const uint64_t generation = vlt::memory_removal_generation();
  {
    std::lock_guard lock(vault().mu);
    ASSERT_TRUE(vlt::purge_project_memory(*vault().db, root.string()).ok());
  }
  EXPECT_EQ(vlt::insert_engineering_candidate(vault(), generation, root.string(), "id", "用户标记的结论", "x",
                                              std::nullopt)
                .error(),
            "项目已移除，旧记忆操作失效");
  EXPECT_EQ(vlt::insert_engineering_lessons(vault(), generation, root.string(), {"x"}).error(),
            "项目已移除，旧记忆操作失效");
}

TEST_F(MemoryTest, WithoutAVaultEveryWriteFails) {
  const fs::path root = registered("p");
  vaultState->vault = std::make_shared<vlt::VaultConnection>();
  EXPECT_EQ(memory("project_memory_mark", root.string(), R"(,"text":"x")"), "error: 会话库不可用");
  EXPECT_EQ(memory("project_memory_list", root.string(), R"(,"query":"")"), "error: 会话库不可用");
}

}  // namespace
}  // namespace quelt_test
