// The evolution overview: metrics of the newest episodes, the degradation alert at its bounds, and
// the reply as the page reads it.
#include "core/fs.hpp"
#include "evolution/overview.hpp"
#include "evolution_fixture.hpp"

namespace quelt_test {
namespace {

namespace evo = quelt_lib::evolution;
namespace fs = std::filesystem;
using quelt_lib::core::json::to_compact;

// Only stage and verdict matter to the counts; the other fields hold fixed values.
evo::EpisodeTrace trace(const std::string& stage, std::optional<std::string> verdict) {
  return {"id", stage, "", std::move(verdict), std::nullopt};
}

// Verdicts and failures are counted separately, so an approved episode in the failed stage adds to
// both. The rate is approvals over approvals plus rejections, in tenths of a percent.
TEST(Metrics, CountsAndPassRate) {
  const auto A = std::optional<std::string>("approved");
  const auto R = std::optional<std::string>("rejected");
  const auto none = std::optional<std::string>();
  struct Case {
    std::vector<evo::EpisodeTrace> episodes;
    std::string expected;  // total approved rejected failed rate
  };
  // Two of three rounds to 667 and one of eight gives 125. In the mixed case one approval against
  // one rejection gives 500, while the cancelled episode counts only towards the total. Without
  // any verdict there is no rate, which differs from a rate of 0.
  const std::vector<Case> cases = {
      {{}, "0 0 0 0 null"},
      {{trace("ready", A), trace("ready", A), trace("ready", R)}, "3 2 1 0 667"},
      {{trace("ready", A), trace("ready", R), trace("ready", R)}, "3 1 2 0 333"},
      {{trace("ready", A), trace("ready", R), trace("ready", R), trace("ready", R), trace("ready", R),
        trace("ready", R), trace("ready", R), trace("ready", R)},
       "8 1 7 0 125"},
      {{trace("failed", A), trace("paused", none), trace("interrupted", R), trace("canceled", none)}, "4 1 1 3 500"},
      {{trace("failed", none)}, "1 0 0 1 null"},
  };
  for (const Case& c : cases) {
    const evo::EvolutionMetrics m = evo::count_metrics(c.episodes);
    const std::string got = std::to_string(m.totalEpisodes) + " " + std::to_string(m.approvedCount) + " " +
                            std::to_string(m.rejectedCount) + " " + std::to_string(m.failedCount) + " " +
                            (m.passRateTenths ? std::to_string(*m.passRateTenths) : "null");
    EXPECT_EQ(got, c.expected);
  }
}

// Outcomes written as letters, oldest first, with their times: a approved, r rejected, f failed
// and undecided, c completed and undecided.
std::vector<evo::EpisodeOutcome> outcomes(const std::string& letters, int64_t at) {
  std::vector<evo::EpisodeOutcome> out;
  for (char l : letters) {
    // All outcomes share one time, so their place in the vector is what orders them. A letter not
    // listed above counts as completed and undecided.
    evo::EpisodeOutcome o{l == 'f' ? "failed" : "completed", std::nullopt, at};
    if (l == 'a') o.human_verdict = "approved";
    if (l == 'r') o.human_verdict = "rejected";
    out.push_back(o);
  }
  return out;
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

// An alert needs an applied change with a parent to return to, and at least two outcomes since
// then. It is raised by a drop of 15.0 points or more, or by two bad outcomes in a row at the end.
TEST(DegradationAlert, RaisedAtItsBounds) {
  // Longer than the 12 characters that the reason shows, so the test also covers the shortening.
  const std::string V = "0123456789abcdef";
  const std::string P = "fedcba9876543210";
  struct Case {
    std::string name;
    std::string source;
    bool parent;
    std::string before, since;  // letters
    std::string expected;       // "none" or "baseline recent bad | reason"
  };
  const std::string drop = "版本 0123456789ab 生效后通过率由 ";
  const std::string tail = "，建议一键回滚至安全父版本 fedcba987654。";
  // In the second row 13 of 20 is 650, exactly 150 below the baseline of 800, and raises the alert
  // without any streak. In the third, 28 of 43 rounds to 651, a drop of 149, and the single bad
  // outcome at the end is not enough. A full drop after just one outcome stays silent. In the last
  // row the rate rises from 500 to 714, yet the streak of two still raises it.
  const std::vector<Case> cases = {
      {"drop", "rsi_apply", true, "aaaar", "arf", "800 333 2 | " + drop + "80.0% 下滑至 33.3%（最近连续异常 2 次）" + tail},
      {"exact drop of 15.0", "l2_apply", true, "aaaar", repeat('r', 7) + repeat('a', 13), "800 650 0 | " + drop +
       "80.0% 下滑至 65.0%（最近连续异常 0 次）" + tail},
      {"a drop of 14.9 and one bad", "rsi_apply", true, "aaaar", repeat('r', 14) + repeat('a', 28) + "r", "none"},
      {"snapshot latest", "snapshot", true, "aaaaa", "rrrr", "none"},
      {"rollback latest", "rollback", true, "aaaaa", "rrrr", "none"},
      {"no parent", "rsi_apply", false, "aaaaa", "rrrr", "none"},
      {"nothing since", "rsi_apply", true, "rrrr", "", "none"},
      {"one bad since", "rsi_apply", true, "", "r", "none"},
      {"two bad since, no baseline", "rsi_apply", true, "", "rr",
       "null 0 2 | 版本 0123456789ab 生效后连续出现 2 次退回或失败" + tail},
      {"one since with rates", "rsi_apply", true, "aaaa", "r", "none"},
      {"undecided since only", "rsi_apply", true, "aaaa", "cc", "none"},
      {"streak without a drop", "rsi_apply", true, "ar", "aaaaarr",
       "500 714 2 | 版本 0123456789ab 生效后连续出现 2 次退回或失败" + tail},
  };
  for (const Case& c : cases) {
    evo::LatestAssetChange latest{V, ".quelt/rules/rsi-learned.md", std::nullopt, c.source, 2000};
    if (c.parent) latest.parentVersion = P;
    // One second before the change, so these form the baseline.
    std::vector<evo::EpisodeOutcome> timeline = outcomes(c.before, 1999);
    for (const evo::EpisodeOutcome& o : outcomes(c.since, 2000)) timeline.push_back(o);  // same second: since
    const std::optional<evo::DegradationAlert> alert = evo::degradation_alert(latest, timeline);
    std::string got = "none";
    if (alert) {
      const auto rate = [](const std::optional<int64_t>& t) { return t ? std::to_string(*t) : "null"; };
      got = rate(alert->baselineTenths) + " " + rate(alert->recentTenths) + " " +
            std::to_string(alert->consecutiveBad) + " | " + alert->reason;
      // The rollback goes to the parent of the latest version, not to an older one.
      EXPECT_EQ(alert->rollbackTargetId, P);
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The streak is counted back from the newest outcome and ends at the first that is neither
// rejected nor failed; the blank in the first string is such an outcome. In this rate an undecided
// failure counts against the approvals, so two of three gives 667, whereas the metrics leave it
// out.
TEST(Timeline, TrailingBadAndPassRate) {
  EXPECT_EQ(evo::count_trailing_bad(outcomes("rraf r", 0)), 1u);
  EXPECT_EQ(evo::count_trailing_bad(outcomes("arrf", 0)), 3u);
  EXPECT_EQ(evo::count_trailing_bad(outcomes("", 0)), 0u);
  EXPECT_EQ(evo::outcome_pass_rate(outcomes("cc", 0)), std::nullopt);
  EXPECT_EQ(evo::outcome_pass_rate(outcomes("aaf", 0)), 667);
}

// The search path holds only an empty folder, so the reply reports Python as unavailable on any
// machine. The whole reply is checked as compact text, which also fixes field order and number
// format.
class Overview : public EvolutionProjectTest {
 public:
  Overview() : path("PATH", (home.root() / "bin").string()) { fs::create_directories(home.root() / "bin"); }
  std::string overview() {
    auto j = evo::evolution_metrics(*state, project.string());
    return j ? to_compact(*j) : "error: " + j.error();
  }
  ScopedEnv path;
};

// No episode has been recorded, yet the asset shows up among the versions because the overview
// runs discovery itself.
TEST_F(Overview, WithoutAReviewStoreTheRestIsStillFilled) {
  write(".quelt/rules/a.md", "rule");
  const std::string reply = overview();
  EXPECT_TRUE(reply.starts_with("{\"metrics\":{\"totalEpisodes\":0,\"approvedCount\":0,\"rejectedCount\":0,"
                                "\"failedCount\":0,\"passRatePct\":null},\"proposals\":[],\"versions\":[{\"versionId\":"))
      << reply;
  EXPECT_NE(reply.find("\"relPath\":\".quelt/rules/a.md\",\"parentVersion\":null"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"degradationAlert\":null,\"sidecar\":{\"pythonAvailable\":false,\"pythonPath\":\"\","
                       "\"pythonVersion\":null"),
            std::string::npos)
      << reply;
  EXPECT_TRUE(reply.ends_with(",\"pythonRequired\":false}")) << reply;
  EXPECT_EQ(overview().find("error"), std::string::npos);
  // Projects are matched by the path as registered, so a trailing slash makes it an unknown
  // project.
  EXPECT_EQ(evo::evolution_metrics(*state, project.string() + "/").error(), "项目未登记或已移除");
}

TEST_F(Overview, ProposalsReadTheirEvidenceAndAnAppliedChangeCanRaiseTheAlert) {
  add_episode("a1", "ready", "approved", std::nullopt, "", 100);
  add_episode("a2", "ready", "approved", std::nullopt, "", 101);
  auto db = store();
  // Written straight into the table to get values that analysis would not store: a negative count
  // and evidence that is not JSON. The reply must turn them into 0 and an empty list and still
  // succeed.
  auto insert = db.prepare(
      "INSERT INTO rsi_proposals (project_key, id, trigger_kind, cluster_key, evidence_count, evidence_ids, "
      "target_asset, asset_kind, title, root_cause, proposed_content, diff_preview) VALUES "
      "(?1, 'p1', 'repeated_reject', 'k', -3, 'not json', 't', 'rule', 'T', 'R', 'C', 'D')");
  insert->bind(1, key());
  ASSERT_TRUE(insert->run().ok());
  const auto first = evo::write_asset_version(project, db, key(), "rule", ".quelt/rules/r.md", "one", "n", "rsi_apply");
  const auto second = evo::write_asset_version(project, db, key(), "rule", ".quelt/rules/r.md", "two", "n", "rsi_apply");
  ASSERT_TRUE(first.ok() && second.ok());
  // Both versions were written just now, so their times are set by hand. With the second at 200,
  // the approvals at 100 and 101 fall before it, and the outcomes at 200 and 201 count as since.
  auto stamp = db.prepare("UPDATE asset_versions SET created_at = ?1 WHERE version_id = ?2");
  stamp->bind(1, int64_t{90}).bind(2, first->versionId);
  ASSERT_TRUE(stamp->run().ok());
  // SQLite does not accept new bindings on a statement that has run until it is reset.
  stamp->reset();
  stamp->bind(1, int64_t{200}).bind(2, second->versionId);
  ASSERT_TRUE(stamp->run().ok());
  add_episode("r1", "ready", "rejected", "坏", "", 200);
  add_episode("r2", "failed", std::nullopt, std::nullopt, "", 201);

  const std::string reply = overview();
  EXPECT_NE(reply.find("\"evidenceCount\":0,\"evidenceIds\":[],\"targetAsset\":\"t\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"appliedVersionId\":null"), std::string::npos);
  // Two approvals and one rejection give 66.7. The undecided failure is in the total and the
  // failed count but not in this rate.
  EXPECT_NE(reply.find("\"metrics\":{\"totalEpisodes\":4,\"approvedCount\":2,\"rejectedCount\":1,\"failedCount\":1,"
                       "\"passRatePct\":66.7}"),
            std::string::npos)
      << reply;
  // The baseline is two of two, and both outcomes since are bad, which gives 0.0 and a streak of
  // 2. The target is the first version, the parent of the second.
  EXPECT_NE(reply.find("\"degradationAlert\":{\"active\":true,\"latestVersionId\":\"" + second->versionId +
                       "\",\"rollbackTargetId\":\"" + first->versionId +
                       "\",\"relPath\":\".quelt/rules/r.md\",\"baselinePassRate\":100.0,\"recentPassRate\":0.0,"
                       "\"consecutiveBad\":2,"),
            std::string::npos)
      << reply;
}

}  // namespace
}  // namespace quelt_test
