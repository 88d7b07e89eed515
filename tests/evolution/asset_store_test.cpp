// The one write path of asset files and its version chain: backups of unrecorded states, atomic
// replacement, rollback and promotion, reading an asset's text, and the line diff.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "evolution/asset_store.hpp"
#include "core/ids.hpp"
#include "evolution/guard.hpp"
#include "evolution/percent.hpp"
#include "evolution_fixture.hpp"

namespace quelt_test {
namespace {

namespace evo = quelt_lib::evolution;
namespace fs = std::filesystem;

class AssetStore : public EvolutionProjectTest {
 public:
  // Kind and source are fixed here, which is why ordinary writes appear as "rsi_apply" rows in the
  // expected histories.
  quelt_lib::core::Result<evo::AssetVersion> put(const std::string& rel, const std::string& content,
                                                 const std::string& note = "改") {
    // Each call opens its own store, so the concurrent test can call this from several threads
    // without sharing a handle.
    auto db = store();
    return evo::write_asset_version(project, db, key(), "rule", rel, content, note, "rsi_apply");
  }
  // A failed write is recorded as a test failure and gives an empty id, so the caller continues.
  std::string put_id(const std::string& rel, const std::string& content) {
    auto v = put(rel, content);
    EXPECT_TRUE(v.ok()) << v.error();
    return v ? v->versionId : "";
  }
  // Success becomes "ok" and a failure its message behind "error: ", so tests compare the whole
  // outcome as one string.
  std::string rollback(const std::string& id) {
    auto v = evo::evolution_rollback_version(*state, project.string(), id);
    return v ? "ok" : "error: " + v.error();
  }
};

TEST_F(AssetStore, EveryWriteRecordsItsVersionAndBacksUpAnUnrecordedState) {
  using Row = EvolutionProjectTest::Row;
  const std::string B = evo::kSnapshotNote;
  struct Case {
    std::string name;
    std::function<void(AssetStore&, const std::string&)> before;  // given the path
    std::string content;
    std::string answer;  // "ok" or the start of the error
    // The third value of a row is the index of its parent within the same history, with -1 for
    // none. It is compared only when the answer is "ok"; refused cases leave the list empty.
    std::vector<Row> rows;
  };
  // In the hand-edited case v1 is row 0, the differing file text is saved as row 1 with parent 0,
  // and v2 becomes row 2 with parent 1. Writing the same text twice still adds a row. The failed
  // rename comes from a file placed below the target path, which makes the target a non-empty
  // directory.
  const std::vector<Case> cases = {
      {"new file", [](AssetStore&, const std::string&) {}, "v1", "ok", {{"rsi_apply", "改", -1, "v1"}}},
      {"unrecorded file", [](AssetStore& t, const std::string& rel) { t.write(rel, "orig"); }, "v1", "ok",
       {{"snapshot", B, -1, "orig"}, {"rsi_apply", "改", 0, "v1"}}},
      {"unchanged since its version", [](AssetStore& t, const std::string& rel) { t.put(rel, "v1"); }, "v2", "ok",
       {{"rsi_apply", "改", -1, "v1"}, {"rsi_apply", "改", 0, "v2"}}},
      {"hand-edited since its version",
       [](AssetStore& t, const std::string& rel) {
         (void)t.put(rel, "v1");
         // Writes the file without recording a version, so the text on disk no longer matches the
         // newest row.
         t.write(rel, "hand");
       },
       "v2", "ok", {{"rsi_apply", "改", -1, "v1"}, {"snapshot", B, 0, "hand"}, {"rsi_apply", "改", 1, "v2"}}},
      {"twice the same", [](AssetStore& t, const std::string& rel) { (void)t.put(rel, "same"); }, "same", "ok",
       {{"rsi_apply", "改", -1, "same"}, {"rsi_apply", "改", 0, "same"}}},
      {"non-UTF-8 original", [](AssetStore& t, const std::string& rel) { t.write(rel, "a\xff\xfe"); }, "v1",
       "error: 读取原资产失败：内容不是有效的 UTF-8 文本", {}},
      {"failed rename",
       [](AssetStore& t, const std::string& rel) { t.write(rel + "/inside.txt", "x"); }, "v1",
       "error: 原子更新资产文件失败：", {}},
      {"red line", [](AssetStore&, const std::string&) {}, "rm -rf / now",
       "error: 红线拦截：候选资产包含禁止的权限绕过或危险指令（命中：rm -rf /）。", {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Each case gets a path of its own, so the histories cannot mix.
    const std::string rel = ".quelt/rules/case" + std::to_string(i) + ".md";
    c.before(*this, rel);
    // Taken after the setup step, so rows that the setup itself recorded do not count against a
    // refused write.
    const auto before = history(rel);
    auto v = put(rel, c.content);
    const std::string got = v ? "ok" : "error: " + v.error();
    // Only the start is compared, because the rename error goes on with a detail that the table
    // leaves open.
    EXPECT_TRUE(got.starts_with(c.answer)) << c.name << ": " << got;
    std::vector<Row> rows = history(rel);
    if (c.answer == "ok") {
      EXPECT_EQ(rows, c.rows) << c.name;
      EXPECT_EQ(read(rel), c.content) << c.name;
      EXPECT_EQ(v->sha256, quelt_lib::core::sha256_hex(c.content));
      EXPECT_EQ(v->relPath, rel);
      EXPECT_GT(v->createdAt, 0);
    } else {
      EXPECT_EQ(rows, before) << c.name << ": a refused write records nothing new";
    }
  }
  // The failed rename left no temporary beside the target.
  for (const auto& entry : fs::directory_iterator(project / ".quelt/rules")) {
    EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
  }
}

TEST_F(AssetStore, RollbackRestoresAVersionOfThisProjectAndBacksUpAHandEdit) {
  const std::string rel = ".quelt/rules/r.md";
  const std::string first = put_id(rel, "one\n");
  put_id(rel, "two\n");

  auto otherDb = store();
  // Recorded under the other project's key but with the same relative path, so a matching path
  // alone must not let the rollback through.
  auto foreign = evo::record_asset_version(otherDb, other_key(), "rule", rel, std::nullopt, "x", "n", "snapshot");
  ASSERT_TRUE(foreign.ok());
  EXPECT_EQ(rollback(foreign->versionId), "error: 未在本项目找到指定资产版本，拒绝跨项目回滚。");
  EXPECT_EQ(rollback("no-such-version"), "error: 未在本项目找到指定资产版本，拒绝跨项目回滚。");

  const std::string altered = put_id(".quelt/rules/altered.md", "kept");
  auto db = store();
  // Changes the stored text but not the recorded hash, so the two no longer agree. The rollback
  // must notice this before it touches the file, which still reads "kept" afterwards.
  auto tamper = db.prepare("UPDATE asset_versions SET content = 'changed' WHERE version_id = ?1");
  tamper->bind(1, altered);
  ASSERT_TRUE(tamper->run().ok());
  EXPECT_EQ(rollback(altered), "error: 历史快照 SHA-256 校验失败，已中止回滚。");
  EXPECT_EQ(read(".quelt/rules/altered.md"), "kept");

  write(rel, "hand edit\n");
  ASSERT_EQ(rollback(first), "ok");
  EXPECT_EQ(read(rel), "one\n");
  // A rollback appends to the chain and removes nothing. The hand edit is saved first as row 2,
  // and the rollback row names that snapshot as its parent, not row 0 whose text it restores.
  const std::vector<Row> expected = {
      {"rsi_apply", "改", -1, "one\n"},
      {"rsi_apply", "改", 0, "two\n"},
      {"snapshot", evo::kSnapshotNote, 1, "hand edit\n"},
      {"rollback", "一键回滚至 " + first, 2, "one\n"},
  };
  EXPECT_EQ(history(rel), expected);

  // Without a hand edit the rollback follows the newest version directly.
  ASSERT_EQ(rollback(first), "ok");
  const auto rows = history(rel);
  // Stops the test if the count is wrong, since the next line indexes row 4. Five rows also mean
  // that no snapshot was added: the file still matched row 3.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[4].parent, 3);
}

TEST_F(AssetStore, PromoteWritesARuleVersionOrIsRefusedByTheRedLine) {
  // Joins source, kind and note into one string, so a single comparison checks all three.
  const auto promote = [&](const std::string& path, const std::string& target, const std::string& content,
                           const std::string& note) {
    auto v = evo::evolution_l2_promote(*state, path, target, content, note);
    return v ? v->source + "|" + v->assetKind + "|" + v->note : "error: " + v.error();
  };
  // A note of blanks is replaced by the default text, and the next promotion shows that a real
  // note is trimmed. The kind is "rule" even for a path under the skills folder.
  EXPECT_EQ(promote(project.string(), ".claude/skills/a/SKILL.md", "范围", "   "),
            "l2_apply|rule|L2 对比评测人工确认升级");
  EXPECT_EQ(read(".claude/skills/a/SKILL.md"), "范围");
  EXPECT_EQ(promote(project.string(), ".quelt/rules/a.md", "x", " 人工确认 "), "l2_apply|rule|人工确认");

  const std::string big(evo::kMaxAssetBytes + 1, 'a');
  struct Refusal {
    std::string path, target, content, answer;
  };
  // The first entry differs from the registered project only by a trailing slash, so the project
  // path has to match exactly. The oversized text is one byte above the limit.
  const std::vector<Refusal> refusals = {
      {project.string() + "/", ".quelt/rules/b.md", "x", "error: 项目未登记或已移除"},
      {project.string(), ".quelt/rules/b.md", big, "error: 资产内容超过 256KB 上限，已拒绝写入。"},
      {project.string(), "docs/b.md", "x", "error: 红线拦截：资产路径不在受控进化目录内（docs/b.md）。"},
      {project.string(), ".quelt/rules/b.json", "x",
       "error: 红线拦截：仅允许管理 Markdown / 文本格式的技能、提示词与规则资产。"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(promote(r.path, r.target, r.content, ""), r.answer) << r.target;
  }
  // A refusal must leave nothing behind, not even the parent folder of the target.
  EXPECT_FALSE(fs::exists(project / ".quelt/rules/b.md"));
  EXPECT_FALSE(fs::exists(project / "docs"));
}

TEST_F(AssetStore, ConcurrentWritesOfOneAssetKeepOneChain) {
  const std::string rel = ".quelt/rules/busy.md";
  std::vector<std::thread> writers;
  for (int i = 0; i < 6; ++i) {
    // i is captured by value because the loop changes it while the threads run; the other names
    // outlive the threads, which are joined below.
    writers.emplace_back([&, i] { EXPECT_TRUE(put(rel, "v" + std::to_string(i)).ok()); });
  }
  for (std::thread& t : writers) t.join();
  const auto rows = history(rel);
  // Exactly six rows means that no write mistook another's text for a hand edit and added a
  // snapshot. A gap between replacing the file and recording its version could show up here as
  // extra rows.
  ASSERT_EQ(rows.size(), 6u);
  // Same-second rows order by insertion: each names the one before it.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].parent, static_cast<int>(i) - 1) << i;
}

TEST_F(AssetStore, AssetTextIsReadFromRegularFilesOnly) {
  write(".quelt/rules/plain.md", "规则\r\n");
  write(".quelt/rules/bad.md", "\xff");
  write(".quelt/rules/huge.md", std::string(evo::kAssetReadLimit + 1, 'a'));
  write(".quelt/rules/real.md", "x");
  fs::create_symlink(project / ".quelt/rules/real.md", project / ".quelt/rules/link.md");
  ASSERT_EQ(::mkfifo((project / ".quelt/rules/fifo.md").c_str(), 0600), 0);
  struct Case {
    std::string path, answer;
  };
  // A missing file is a success with empty text, not an error. The second path shows that a
  // leading blank, "./" and backslashes are normalized, while the CRLF in the content is kept.
  const std::vector<Case> cases = {
      {".quelt/rules/missing.md", ""},
      {" ./.quelt\\rules\\plain.md", "规则\r\n"},
      {".quelt/rules/bad.md", "error: 读取资产文件失败：内容不是有效的 UTF-8 文本"},
      {".quelt/rules/huge.md", "error: 读取资产文件失败："},
      {".quelt/rules/fifo.md", "error: 读取资产文件失败："},
      {".quelt/rules/link.md", "error: 路径经过链接或无效目录"},
      {"../x.md", "error: 非法资产相对路径：../x.md"},
  };
  const auto started = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    auto text = evo::read_asset_text(project, c.path);
    const std::string got = text ? *text : "error: " + text.error();
    // An expected error that ends in the full-width colon is only a prefix, followed by a detail
    // not fixed here. All other answers must match in full.
    if (c.answer.starts_with("error: ") && c.answer.ends_with("：")) {
      EXPECT_TRUE(got.starts_with(c.answer)) << c.path << ": " << got;
    } else {
      EXPECT_EQ(got, c.answer) << c.path;
    }
  }
  // Opening a FIFO for reading normally waits for a writer. The time is checked only after the
  // loop, so this catches a delay, while an endless wait would hang the test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "a FIFO must not block";
}

TEST(LineDiff, LinesAndPreview) {
  struct Case {
    std::string oldText, newText, body;
  };
  // The line ending and a missing final newline do not count as differences. Equal lines at the
  // start are skipped, and from the first difference on the old rest is listed before the new one:
  // a, b, c against a, B, c shows c as both removed and added.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"a\nb\n", "a\nb", ""},
      {"", "x\n\ny\n", "+x\n+\n+y\n"},
      {"a\r\nb\nc\n", "a\nB\nc\n", "-b\n-c\n+B\n+c\n"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "1\n2\n3\n4\n5\n6\n7\n8\n9\nten\n", "-10\n+ten\n"},
      {"a\nb\n", "a\n", "-b\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(evo::diff_preview("p.md", c.oldText, c.newText), "--- a/p.md\n+++ b/p.md\n" + c.body) << c.newText;
  }
  EXPECT_TRUE(evo::text_lines("").empty());
  // The empty line in the middle counts, giving "a", "" and "b", whereas empty text has no lines
  // at all.
  EXPECT_EQ(evo::text_lines("a\r\n\nb").size(), 3u);
}

TEST(Percent, TenthsRoundHalfAwayFromZeroAndPrintOneDecimal) {
  // The result is in tenths of a percent: 2/3 is 66.67 percent, or 666.7 tenths, which rounds to
  // 667.
  EXPECT_EQ(evo::ratio_tenths(2, 3), 667);
  EXPECT_EQ(evo::ratio_tenths(1, 3), 333);
  EXPECT_EQ(evo::ratio_tenths(1, 8), 125);
  EXPECT_EQ(evo::ratio_tenths(1, 16), 63);  // 62.5 tenths rounds up
  EXPECT_EQ(evo::ratio_tenths(0, 4), 0);
  EXPECT_EQ(evo::tenths_text(667), "66.7");
  EXPECT_EQ(evo::tenths_text(150), "15.0");
  // Plain integer division of -5 by 10 gives 0 and would lose the sign, so values between -9 and
  // -1 need the minus written separately.
  EXPECT_EQ(evo::tenths_text(-5), "-0.5");
  EXPECT_EQ(evo::tenths_text(-49), "-4.9");
  EXPECT_EQ(evo::tenths_text(0), "0.0");
}

}  // namespace
}  // namespace quelt_test
