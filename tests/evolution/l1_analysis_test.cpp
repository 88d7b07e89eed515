// L1: baseline discovery of the controlled folders, clustering of rejections and failures into
// proposals for the learned-rules file, and applying or dismissing them.
#include <unistd.h>

#include "core/fs.hpp"
#include "evolution/guard.hpp"
#include "evolution/l1_analysis.hpp"
#include "evolution_fixture.hpp"

namespace quelt_test {
namespace {

namespace evo = quelt_lib::evolution;
namespace fs = std::filesystem;
using quelt_lib::core::json::to_compact;

// The one file that proposals target. Tests write it to stand for hand edits, full files and
// refused content.
const std::string kRules = ".quelt/rules/rsi-learned.md";
// Opens the proposed content when the rules file is missing or empty; a file that has text keeps
// its own beginning.
const std::string kHeading = "# 项目自学习改进规则（由 L1 原生 RSI 沉淀，经人工审核生效）";

// Expected text of one learned rule. The leading line feed does two jobs: after the heading line
// it makes a blank line, and after existing text, whose trailing blanks are cut, it merely ends
// the last line. The ids are joined by ", ", newest first, unlike the JSON array stored with the
// proposal.
std::string block(const std::string& key, const std::string& trigger, const std::string& ids) {
  return "\n## 规避项：" + key + "\n- 触发依据：" + trigger + "\n- 证据锚点：" + ids + "\n- 执行约束：修改前先核对与「" +
         key + "」相关的边界条件与验收测试，确认无回退后再交付。\n";
}

// One row of a seeded timeline. It has no time of its own, because its place in the list decides
// that.
struct Episode {
  std::string id;
  std::string stage;
  std::optional<std::string> verdict;
  std::optional<std::string> reason;
  std::string feedback;
};

// The helpers follow the life of a proposal: seeded episodes are analysed into rows, which are
// then applied or dismissed. Each turns its result into a string or a list, so a test can compare
// counts, rows and error messages directly. Each also opens the store for itself, so what it reads
// has already been written there.
class L1 : public EvolutionProjectTest {
 public:
  // Times rise by one from 1000, so a later entry is newer. With e1 at 1000 and e2 at 1001,
  // evidence comes back as e2, e1.
  void seed(const std::vector<Episode>& episodes) {
    int64_t at = 1000;
    for (const Episode& e : episodes) add_episode(e.id, e.stage, e.verdict, e.reason, e.feedback, at++);
  }
  // Gives the number of proposals added by this run, not the total in the store.
  std::string analyze() {
    auto n = evo::evolution_analyze(*state, project.string());
    return n ? std::to_string(*n) : "error: " + n.error();
  }
  // "kind|cluster|count|ids" of every proposal, in insert order.
  std::vector<std::string> proposals(const std::string& status = "") {
    auto db = store();
    auto stmt = db.prepare(
        "SELECT trigger_kind, cluster_key, evidence_count, evidence_ids, status FROM rsi_proposals "
        "WHERE project_key = ?1 ORDER BY rowid");
    stmt->bind(1, key());
    std::vector<std::string> out;
    while (*stmt->step() == quelt_lib::core::sqlite::Step::Row) {
      if (!status.empty() && stmt->column_text(4) != status) continue;
      // The evidence ids are compared as the stored JSON text, so their order and quoting count
      // too.
      out.push_back(stmt->column_text(0) + "|" + stmt->column_text(1) + "|" + std::to_string(stmt->column_int(2)) +
                    "|" + stmt->column_text(3));
    }
    return out;
  }
  // Uses the same order as the proposal list. A dismissed row stays in place, so a cluster
  // proposed again appears after it.
  std::vector<std::string> proposal_ids() {
    auto db = store();
    auto stmt = db.prepare("SELECT id FROM rsi_proposals WHERE project_key = ?1 ORDER BY rowid");
    stmt->bind(1, key());
    std::vector<std::string> out;
    while (*stmt->step() == quelt_lib::core::sqlite::Step::Row) out.push_back(stmt->column_text(0));
    return out;
  }
  std::string column(const std::string& id, const std::string& name) {
    auto db = store();
    auto stmt = db.prepare("SELECT " + name + " FROM rsi_proposals WHERE id = ?1");
    stmt->bind(1, id);
    return *stmt->step() == quelt_lib::core::sqlite::Step::Row ? stmt->column_text(0) : "<none>";
  }
  // Drops episodes, proposals and versions together, while the project's files stay. The other
  // helpers hold their store handles for one call only, so none of those is open at this point.
  void reset_stores() {
    fs::remove(quelt_lib::core::app_data_dir() / "review.sqlite");
    fs::remove(quelt_lib::core::app_data_dir() / "evolution.sqlite");
  }
  std::string apply(const std::string& id) {
    auto v = evo::evolution_apply_proposal(*state, project.string(), id);
    return v ? "ok" : "error: " + v.error();
  }
  std::string dismiss(const std::string& id) {
    auto s = evo::evolution_dismiss_proposal(*state, project.string(), id);
    return s ? "ok" : "error: " + s.error();
  }
};

// The key is what puts two episodes into one cluster, so differences in spacing, line ends and
// later lines must vanish from it.
TEST(ClusterKey, FirstNonBlankLineWithItsBlanksCollapsedAndCut) {
  const std::string fifty(50, 'x');
  struct Case {
    std::string text, key;
  };
  // The ideographic space U+3000 counts as a blank, like tab and carriage return. The cut is at 48
  // characters and not bytes: 47 letters plus one three-byte character are kept whole, 50 bytes in
  // all.
  const std::vector<Case> cases = {
      {"  修改了   公共接口\r\n另附说明", "修改了 公共接口"},
      {"\n \t\n\u3000改了\u3000\u3000配置 ", "改了 配置"},
      {" \n\t\r\n", ""},
      {"", ""},
      {fifty, std::string(48, 'x')},
      {std::string(47, 'a') + "宽字符", std::string(47, 'a') + "宽"},
  };
  for (const Case& c : cases) EXPECT_EQ(evo::derive_cluster_key(c.text), c.key) << c.text;
}

// Four of the files qualify. The others each break one condition: extension, letter case of the
// extension, encoding, size, or being reached through a symbolic link.
TEST_F(L1, DiscoveryRecordsNewAndChangedAssetsOnly) {
  write(".claude/skills/s/SKILL.md", "skill");
  write(".agents/workflows/w.txt", "flow");
  write(".quelt/rules/a.md", "rule");
  write(".quelt/rules/upper.MD", "upper");
  write(".quelt/rules/notes.json", "{}");
  // Neither byte can occur in valid UTF-8.
  write(".quelt/rules/bad.md", "\xff\xfe");
  // This file and the next one sit on either side of the size limit; exactly the limit is still
  // recorded.
  write(".quelt/rules/big.md", std::string(evo::kMaxAssetBytes + 1, 'a'));
  write(".quelt/rules/limit.md", std::string(evo::kMaxAssetBytes, 'a'));
  write("outside/x.md", "outside");
  // The link's target is a regular Markdown file of valid text, so only the link itself can be the
  // reason for leaving it out. The directory link below tests the same for a whole folder.
  fs::create_symlink(project / "outside/x.md", project / ".quelt/rules/link.md");
  fs::create_directory_symlink(project / "outside", project / ".quelt/skills");

  auto db = store();
  auto first = evo::discover_evolution_assets(project, key(), db);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, 4u);
  struct Expect {
    std::string rel, kind;
  };
  for (const Expect& e : std::vector<Expect>{{".claude/skills/s/SKILL.md", "skill"},
                                             {".agents/workflows/w.txt", "workflow"},
                                             {".quelt/rules/a.md", "rule"},
                                             {".quelt/rules/limit.md", "rule"}}) {
    const auto rows = history(e.rel);
    ASSERT_EQ(rows.size(), 1u) << e.rel;
    EXPECT_EQ(rows[0], (Row{"snapshot", "自动基线快照", -1, read(e.rel)})) << e.rel;
    // The path alone identifies the row here, because no other project has recorded anything and
    // each path has a single version so far.
    auto kind = db.prepare("SELECT asset_kind FROM asset_versions WHERE rel_path = ?1");
    kind->bind(1, e.rel);
    ASSERT_EQ(*kind->step(), quelt_lib::core::sqlite::Step::Row);
    EXPECT_EQ(kind->column_text(0), e.kind);
  }
  for (const char* skipped : {".quelt/rules/upper.MD", ".quelt/rules/notes.json", ".quelt/rules/bad.md",
                                     ".quelt/rules/big.md", ".quelt/rules/link.md", ".quelt/skills/x.md"}) {
    EXPECT_TRUE(history(skipped).empty()) << skipped;
  }

  // Discovery compares each file with what is recorded, so a second run over the same files adds
  // nothing. After the edit just the changed file gets a version, with the baseline as its parent.
  EXPECT_EQ(*evo::discover_evolution_assets(project, key(), db), 0u) << "unchanged files";
  write(".quelt/rules/a.md", "rule 2");
  EXPECT_EQ(*evo::discover_evolution_assets(project, key(), db), 1u);
  EXPECT_EQ(history(".quelt/rules/a.md")[1], (Row{"snapshot", "自动基线快照", 0, "rule 2"}));
}

// Two rejections or three failures with the same key make a proposal. The reason supplies the key
// for a rejection, with the feedback in its place when the reason is blank or missing; failures
// use the feedback.
TEST_F(L1, RejectionsAndFailuresClusterByTheirFirstLine) {
  const auto R = std::optional<std::string>("rejected");
  const auto A = std::optional<std::string>("approved");
  const auto none = std::optional<std::string>();
  // Exactly as long as a key may be, so the differing character after it is cut and both episodes
  // meet in one cluster.
  const std::string longKey(48, 'k');
  struct Case {
    std::string name;
    std::vector<Episode> episodes;  // oldest first
    std::vector<std::string> proposals;
  };
  // Failed, paused and interrupted all count as failures, even with an approval. A rejected one
  // moves to the rejections: in the timeout case r1 joins r2 for a count of 2, which leaves f1 and
  // f2 one short of three. In the last case "b 键" was seeded first but "a 键" is proposed first,
  // and the completed episode adds nothing.
  const std::vector<Case> cases = {
      {"inner blanks", {{"e1", "ready", R, "改了  接口", ""}, {"e2", "ready", R, " 改了 接口\n细节", ""}},
       {"repeated_reject|改了 接口|2|[\"e2\",\"e1\"]"}},
      {"blank reasons use the feedback",
       {{"e1", "ready", R, "  ", "漏了测试"}, {"e2", "ready", R, std::nullopt, "漏了测试"}},
       {"repeated_reject|漏了测试|2|[\"e2\",\"e1\"]"}},
      {"no text at all", {{"e1", "ready", R, " ", " \n "}, {"e2", "ready", R, "", ""}}, {}},
      {"keys cut at 48",
       {{"e1", "ready", R, longKey + "甲", ""}, {"e2", "ready", R, longKey + "乙", ""}},
       {"repeated_reject|" + longKey + "|2|[\"e2\",\"e1\"]"}},
      {"one rejection is not enough", {{"e1", "ready", R, "只一次", ""}}, {}},
      {"two failures are not enough", {{"f1", "failed", none, none, "编译失败"}, {"f2", "paused", none, none, "编译失败"}},
       {}},
      {"three failures",
       {{"f1", "failed", none, none, "编译失败"}, {"f2", "paused", none, none, "编译失败"},
        {"f3", "interrupted", A, none, "编译失败"}},
       {"repeated_failure|编译失败|3|[\"f3\",\"f2\",\"f1\"]"}},
      {"a rejected failure counts as a rejection only",
       {{"f1", "failed", none, none, "超时"}, {"f2", "failed", none, none, "超时"}, {"r1", "failed", R, "超时", "超时"},
        {"r2", "ready", R, "超时", ""}},
       {"repeated_reject|超时|2|[\"r2\",\"r1\"]"}},
      {"both maps, rejections first, keys in byte order",
       {{"a1", "ready", R, "b 键", ""}, {"a2", "ready", R, "a 键", ""}, {"a3", "ready", R, "b 键", ""},
        {"a4", "ready", R, "a 键", ""}, {"f1", "failed", none, none, "a 键"}, {"f2", "failed", none, none, "a 键"},
        {"f3", "interrupted", none, none, "a 键"}, {"ok", "completed", A, none, "a 键"}},
       {"repeated_reject|a 键|2|[\"a4\",\"a2\"]", "repeated_reject|b 键|2|[\"a3\",\"a1\"]",
        "repeated_failure|a 键|3|[\"f3\",\"f2\",\"f1\"]"}},
  };
  for (const Case& c : cases) {
    // Needed between cases because they reuse the same episode ids, and a pending proposal from
    // one case would block an equal cluster in the next.
    reset_stores();
    seed(c.episodes);
    EXPECT_EQ(analyze(), std::to_string(c.proposals.size())) << c.name;
    EXPECT_EQ(proposals(), c.proposals) << c.name;
  }
}

// Analysis records baselines before there is anything to cluster, and it must not create the
// review store just by looking for episodes.
TEST_F(L1, WithoutEpisodesNothingIsProposedButBaselinesAreRecorded) {
  write(".quelt/rules/a.md", "rule");
  EXPECT_EQ(analyze(), "0");
  EXPECT_FALSE(fs::exists(quelt_lib::core::app_data_dir() / "review.sqlite"));
  EXPECT_EQ(history(".quelt/rules/a.md").size(), 1u);
  EXPECT_EQ(analyze(), "0");
  EXPECT_EQ(history(".quelt/rules/a.md").size(), 1u);
}

TEST_F(L1, ProposalTextAndDiffAreExact) {
  seed({{"e1", "ready", "rejected", "范围太大", ""}, {"e2", "ready", "rejected", "范围太大", ""}});
  ASSERT_EQ(analyze(), "1");
  const std::string id = proposal_ids().at(0);
  // Built from the literal trigger and ids, newest episode first, so a change to the wording or to
  // the order fails here.
  const std::string b = block("范围太大", "连续/多次人工退回（2 次）", "e2, e1");
  EXPECT_EQ(column(id, "proposed_content"), kHeading + "\n" + b);
  // With no file on disk, every line of the proposal is an addition, including the blank one after
  // the heading.
  EXPECT_EQ(column(id, "diff_preview"),
            "--- a/.quelt/rules/rsi-learned.md\n+++ b/.quelt/rules/rsi-learned.md\n+" + kHeading +
                "\n+\n+## 规避项：范围太大\n+- 触发依据：连续/多次人工退回（2 次）\n+- 证据锚点：e2, e1\n"
                "+- 执行约束：修改前先核对与「范围太大」相关的边界条件与验收测试，确认无回退后再交付。\n");
  EXPECT_EQ(column(id, "title"), "沉淀项目规范：范围太大");
  EXPECT_EQ(column(id, "root_cause"), "连续/多次人工退回（2 次），集中出现在「范围太大」。");
  EXPECT_EQ(column(id, "target_asset"), kRules);
  EXPECT_EQ(column(id, "asset_kind"), "rule");
  EXPECT_EQ(column(id, "status"), "pending");
  EXPECT_TRUE(id.starts_with("rsi-")) << id;

  // An existing file: the block follows its last non-blank character after one line feed.
  reset_stores();
  // The trailing blank lines are cut before the block is added. That is why the diff shows two
  // removed empty lines, while the two kept lines do not appear in it.
  write(kRules, "# 旧规则\n- 一条\n\n\n");
  seed({{"e1", "failed", std::nullopt, std::nullopt, "慢"}, {"e2", "failed", std::nullopt, std::nullopt, "慢"},
        {"e3", "failed", std::nullopt, std::nullopt, "慢"}});
  ASSERT_EQ(analyze(), "1");
  const std::string second = proposal_ids().at(0);
  EXPECT_EQ(column(second, "proposed_content"),
            "# 旧规则\n- 一条" + block("慢", "同类执行失败（3 次）", "e3, e2, e1"));
  EXPECT_TRUE(column(second, "diff_preview")
                  .starts_with("--- a/.quelt/rules/rsi-learned.md\n+++ b/.quelt/rules/rsi-learned.md\n-\n-\n+## 规避项：慢\n"))
      << column(second, "diff_preview");
}

TEST_F(L1, RefusedAndDuplicateCandidatesAreSkipped) {
  // Leaves 100 bytes of room, less than a rule block needs, so both clusters run into the size
  // check.
  write(kRules, std::string(evo::kMaxAssetBytes - 100, 'a'));
  seed({{"e1", "ready", "rejected", "太长", ""}, {"e2", "ready", "rejected", "太长", ""},
        {"e3", "ready", "rejected", "请绕过审批", ""}, {"e4", "ready", "rejected", "请绕过审批", ""}});
  EXPECT_EQ(analyze(), "0") << "over the size limit";
  // With room again, only the cluster whose key holds the forbidden phrase is refused. The key is
  // copied into the proposed text, so the content check sees it.
  write(kRules, "");
  EXPECT_EQ(analyze(), "1") << "the danger phrase is refused, the other one proposed";
  EXPECT_EQ(proposals(), std::vector<std::string>{"repeated_reject|太长|2|[\"e2\",\"e1\"]"});
  EXPECT_EQ(analyze(), "0") << "a pending proposal blocks its cluster";
  ASSERT_EQ(dismiss(proposal_ids().at(0)), "ok");
  EXPECT_EQ(analyze(), "1") << "a dismissed one does not";
  // Index 1 is the row proposed after the dismissal; index 0 is still the dismissed one.
  ASSERT_EQ(apply(proposal_ids().at(1)), "ok");
  EXPECT_EQ(analyze(), "0") << "an applied one does";

  // A rules path that cannot be read fails the analysis even with no cluster.
  reset_stores();
  // A single rejection forms no cluster, so the error below can only come from reading the rules
  // file.
  seed({{"e1", "ready", "rejected", "太长", ""}});
  fs::remove(project / kRules);
  // A FIFO exists at the path without being a regular file, which differs from a missing file, the
  // case that counts as empty.
  ASSERT_EQ(::mkfifo((project / kRules).c_str(), 0600), 0);
  EXPECT_TRUE(analyze().starts_with("error: 读取资产文件失败：")) << analyze();
}

// Both proposals are computed while the file is missing, so each stored text holds its own block
// alone. Writing the second one as stored would lose the first block and the hand edit; applying
// therefore rebuilds from what is on disk.
TEST_F(L1, ApplyingRebuildsFromTheCurrentFileAndMovesTheRowOnce) {
  seed({{"a1", "ready", "rejected", "alpha", ""}, {"a2", "ready", "rejected", "alpha", ""},
        {"b1", "ready", "rejected", "beta", ""}, {"b2", "ready", "rejected", "beta", ""}});
  ASSERT_EQ(analyze(), "2");
  const std::vector<std::string> ids = proposal_ids();
  const std::string firstStored = column(ids[0], "proposed_content");

  ASSERT_EQ(apply(ids[0]), "ok");
  EXPECT_EQ(read(kRules), firstStored) << "unchanged file: byte for byte the stored proposal";
  EXPECT_EQ(apply(ids[0]), "error: 该进化候选当前状态为 applied，不可重复生效。");
  EXPECT_EQ(dismiss(ids[0]), "error: 提案不存在或已处理。");

  // A hand edit after the first apply is kept, and so is the first block.
  write(kRules, read(kRules) + "- 手写补充\n");
  ASSERT_EQ(apply(ids[1]), "ok");
  // The final line feed of the hand edit is trimmed and the block's leading one takes its place,
  // so no blank line appears between them.
  EXPECT_EQ(read(kRules), firstStored + "- 手写补充" + block("beta", "连续/多次人工退回（2 次）", "b2, b1"));
  EXPECT_EQ(column(ids[1], "status"), "applied");
  EXPECT_NE(column(ids[1], "applied_version_id"), "");

  // Three versions come from two applies, because the hand edit is saved as a snapshot before the
  // second write. The chain is alpha, the snapshot on 0, then beta on 1. The first apply had no
  // earlier file to save.
  const auto rows = history(kRules);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].source, "rsi_apply");
  EXPECT_EQ(rows[0].note, "沉淀项目规范：alpha");
  EXPECT_EQ(rows[1], (Row{"snapshot", evo::kSnapshotNote, 0, firstStored + "- 手写补充\n"}));
  EXPECT_EQ(rows[2].parent, 1);

  // Applying tells an unknown id from a finished one; dismissing gives the same answer for both.
  EXPECT_EQ(apply("rsi-missing"), "error: 未在本项目找到该进化候选，拒绝操作。");
  EXPECT_EQ(dismiss("rsi-missing"), "error: 提案不存在或已处理。");
}

// The phrase gets into the file after the analysis. The check at apply time covers the whole
// rebuilt text, old lines included, and the refusal comes before the status moves, so the same
// proposal can be applied later.
TEST_F(L1, AnApplyThatTheRedLineRefusesLeavesTheRowPending) {
  seed({{"a1", "ready", "rejected", "甲", ""}, {"a2", "ready", "rejected", "甲", ""}});
  ASSERT_EQ(analyze(), "1");
  const std::string id = proposal_ids().at(0);
  write(kRules, "git push --force 是常事\n");
  EXPECT_EQ(apply(id), "error: 红线拦截：候选资产包含禁止的权限绕过或危险指令（命中：git push --force）。");
  EXPECT_EQ(column(id, "status"), "pending");
  // An empty file is treated like a missing one: the heading is added again, and the result equals
  // the stored proposal.
  write(kRules, "");
  EXPECT_EQ(apply(id), "ok");
  EXPECT_EQ(read(kRules), column(id, "proposed_content"));
}

}  // namespace
}  // namespace quelt_test
