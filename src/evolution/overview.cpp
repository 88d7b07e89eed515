/*
 * Builds the JSON overview of one project's evolution from two databases: the evolution store,
 * with proposals and asset versions, and the review store, with episodes. evolution_metrics drives
 * it, first recording asset baselines, then counting recent episodes, loading the lists and
 * checking whether outcomes fell after the latest applied change. That check splits the episode
 * timeline at the change's time and compares both sides. Failures while loading proposals or
 * versions end the request, whereas missing or unreadable review data only leaves counts at zero
 * or the alert absent.
 */
#include "evolution/overview.hpp"

#include "evolution/asset_store.hpp"
#include "evolution/l2_evaluate.hpp"
#include "evolution/percent.hpp"
#include "evolution/review_store.hpp"
#include "evolution/sidecar/sidecar.hpp"

namespace quelt_lib::evolution {

namespace json = core::json;
using core::sqlite::Db;
using core::sqlite::Step;

namespace {

// In tenths of a percent, so an alert needs a fall of at least 15.0 percentage points.
constexpr int64_t kDropAlertTenths = 150;
constexpr uint64_t kStreakAlert = 2;
constexpr size_t kShortIdChars = 12;

// Null means nothing was decided, which a reader must be able to tell from a real rate of 0%.
json::ordered_json tenths_or_null(const std::optional<int64_t>& tenths) {
  return tenths ? json::ordered_json(tenths_value(*tenths)) : json::ordered_json(nullptr);
}

std::string short_id(const std::string& id) { return id.substr(0, std::min(id.size(), kShortIdChars)); }

json::ordered_json metrics_json(const EvolutionMetrics& m) {
  json::ordered_json j;
  j["totalEpisodes"] = m.totalEpisodes;
  j["approvedCount"] = m.approvedCount;
  j["rejectedCount"] = m.rejectedCount;
  j["failedCount"] = m.failedCount;
  j["passRatePct"] = tenths_or_null(m.passRateTenths);
  return j;
}

// Newest 100 proposals; rowid settles the order of rows created at the same time. The column
// numbers below follow the SELECT list, so the two must change together.
core::Result<json::ordered_json> load_proposals(Db& db, std::string_view key) {
  core::sqlite::Stmt stmt = QUELT_TRY(db.prepare(
      "SELECT id, trigger_kind, cluster_key, evidence_count, evidence_ids, target_asset, asset_kind, title, "
      "root_cause, diff_preview, status, applied_version_id, created_at FROM rsi_proposals "
      "WHERE project_key = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 100"));
  stmt.bind(1, key);
  json::ordered_json list = json::ordered_json::array();
  for (;;) {
    if (QUELT_TRY(stmt.step()) == Step::Done) break;
    json::ordered_json p;
    p["id"] = stmt.column_text(0);
    p["triggerKind"] = stmt.column_text(1);
    p["clusterKey"] = stmt.column_text(2);
    // Negative counts become 0 before the conversion; otherwise -1 would turn into a huge unsigned
    // number.
    p["evidenceCount"] = static_cast<uint64_t>(std::max<int64_t>(0, stmt.column_int(3)));
    // A stored list that cannot be parsed is shown as empty, so one bad row does not fail the
    // whole page.
    p["evidenceIds"] = parse_evidence_ids(stmt.column_text(4)).value_or(std::vector<std::string>());
    p["targetAsset"] = stmt.column_text(5);
    p["assetKind"] = stmt.column_text(6);
    p["title"] = stmt.column_text(7);
    p["rootCause"] = stmt.column_text(8);
    p["diffPreview"] = stmt.column_text(9);
    p["status"] = stmt.column_text(10);
    p["appliedVersionId"] = json::or_null(stmt.column_text_opt(11));
    p["createdAt"] = stmt.column_int(12);
    list.push_back(std::move(p));
  }
  return list;
}

core::Result<json::ordered_json> load_versions(Db& db, std::string_view key) {
  core::sqlite::Stmt stmt = QUELT_TRY(db.prepare(
      "SELECT version_id, asset_kind, rel_path, parent_version, sha256, note, source, created_at FROM asset_versions "
      "WHERE project_key = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 100"));
  stmt.bind(1, key);
  json::ordered_json list = json::ordered_json::array();
  for (;;) {
    if (QUELT_TRY(stmt.step()) == Step::Done) break;
    // The values are passed by position, so the SELECT order must match the field order of the
    // version record.
    list.push_back(asset_version_json({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2),
                                       stmt.column_text_opt(3), stmt.column_text(4), stmt.column_text(5),
                                       stmt.column_text(6), stmt.column_int(7)}));
  }
  return list;
}

// Uses the same ordering as load_versions, so it yields the first entry of that list. It covers
// all assets and sources: a newer version of another asset hides an earlier applied change from
// the alert. A database error gives the same result as having no versions.
std::optional<LatestAssetChange> latest_change(Db& db, std::string_view key) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare(
      "SELECT version_id, rel_path, parent_version, source, created_at FROM asset_versions WHERE project_key = ?1 "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, key);
  core::Result<Step> step = stmt->step();
  if (!step || *step != Step::Row) return std::nullopt;
  return LatestAssetChange{stmt->column_text(0), stmt->column_text(1), stmt->column_text_opt(2),
                           stmt->column_text(3), stmt->column_int(4)};
}

}  // namespace

// The counts can overlap: a rejected episode in a failure stage adds to both rejectedCount and
// failedCount. Failures do not enter this pass rate, unlike in outcome_pass_rate. Three approved,
// one rejected and two failed without a verdict give 750 tenths here, but 500 there.
EvolutionMetrics count_metrics(const std::vector<EpisodeTrace>& episodes) {
  EvolutionMetrics m;
  m.totalEpisodes = episodes.size();
  for (const EpisodeTrace& e : episodes) {
    // An episode without a verdict matches neither comparison, so it counts only towards the total
    // and perhaps the failures.
    if (e.human_verdict == "approved") ++m.approvedCount;
    if (e.human_verdict == "rejected") ++m.rejectedCount;
    if (is_failure_stage(e.stage)) ++m.failedCount;
  }
  const uint64_t decided = m.approvedCount + m.rejectedCount;
  if (decided > 0) m.passRateTenths = ratio_tenths(m.approvedCount, decided);
  return m;
}

json::ordered_json degradation_alert_json(const DegradationAlert& a) {
  json::ordered_json j;
  j["active"] = true;
  j["latestVersionId"] = a.latestVersionId;
  j["rollbackTargetId"] = a.rollbackTargetId;
  j["relPath"] = a.relPath;
  j["baselinePassRate"] = tenths_or_null(a.baselineTenths);
  j["recentPassRate"] = tenths_or_null(a.recentTenths);
  j["consecutiveBad"] = a.consecutiveBad;
  j["reason"] = a.reason;
  return j;
}

// Oldest first is required by count_trailing_bad, which reads from the end. An error midway
// returns the rows gathered so far instead of failing.
std::vector<EpisodeOutcome> load_episode_timeline(Db& reviews, std::string_view key) {
  std::vector<EpisodeOutcome> timeline;
  core::Result<core::sqlite::Stmt> stmt = reviews.prepare(
      "SELECT stage, human_verdict, created_at FROM episodes\n"
      "         WHERE project_key = ?1 ORDER BY created_at ASC, rowid ASC");
  if (!stmt) return timeline;
  stmt->bind(1, key);
  for (;;) {
    core::Result<Step> step = stmt->step();
    if (!step || *step == Step::Done) break;
    // A row needs a text stage and an integer time, the time being what places it before or after
    // a change. The verdict may be null, as for an undecided episode.
    if (stmt->column_type(0) != core::sqlite::ColumnType::Text ||
        stmt->column_type(2) != core::sqlite::ColumnType::Integer) {
      continue;
    }
    timeline.push_back({stmt->column_text(0), stmt->column_text_opt(1), stmt->column_int(2)});
  }
  return timeline;
}

// The stage counts even against an approval: an approved episode in a failure stage is bad here
// and ends no streak, though outcome_pass_rate counts it as passed.
bool is_bad_outcome(const EpisodeOutcome& o) {
  return o.human_verdict == "rejected" || is_failure_stage(o.stage);
}

// Counts back from the newest outcome to the first that is not bad. Good, bad, bad gives 2; bad,
// bad, good gives 0. An undecided episode outside the failure stages also ends the streak.
uint64_t count_trailing_bad(const std::vector<EpisodeOutcome>& outcomes) {
  uint64_t n = 0;
  for (auto it = outcomes.rbegin(); it != outcomes.rend() && is_bad_outcome(*it); ++it) ++n;
  return n;
}

// Approval is tested first, so each episode is counted at most once. Episodes with neither a
// verdict nor a failure stage are left out of both numbers.
std::optional<int64_t> outcome_pass_rate(const std::vector<EpisodeOutcome>& outcomes) {
  uint64_t passed = 0;
  uint64_t decided = 0;
  for (const EpisodeOutcome& o : outcomes) {
    if (o.human_verdict == "approved") {
      ++passed;
      ++decided;
    } else if (o.human_verdict == "rejected" || is_failure_stage(o.stage)) {
      ++decided;
    }
  }
  if (decided == 0) return std::nullopt;
  return ratio_tenths(passed, decided);
}

// Only applied changes with a parent version qualify, since the parent is the rollback target. Two
// triggers are tried in turn, a fall in pass rate and then a run of bad outcomes; the first that
// fires supplies the reason.
std::optional<DegradationAlert> degradation_alert(const LatestAssetChange& latest,
                                                  const std::vector<EpisodeOutcome>& timeline) {
  if ((latest.source != "rsi_apply" && latest.source != "l2_apply") || !latest.parentVersion) return std::nullopt;
  std::vector<EpisodeOutcome> before;
  std::vector<EpisodeOutcome> since;
  // An episode created at the very moment of the change counts as after it.
  for (const EpisodeOutcome& o : timeline) (o.created_at < latest.createdAt ? before : since).push_back(o);
  if (since.empty()) return std::nullopt;
  DegradationAlert alert;
  alert.latestVersionId = latest.versionId;
  alert.rollbackTargetId = *latest.parentVersion;
  alert.relPath = latest.relPath;
  alert.consecutiveBad = count_trailing_bad(since);
  alert.baselineTenths = outcome_pass_rate(before);
  alert.recentTenths = outcome_pass_rate(since);
  const std::string v = short_id(latest.versionId);
  const std::string p = short_id(*latest.parentVersion);
  const std::string streak = "版本 " + v + " 生效后连续出现 " + std::to_string(alert.consecutiveBad) +
                             " 次退回或失败，建议一键回滚至安全父版本 " + p + "。";
  // A single episode after the change is too little to compare rates, and a side with nothing
  // decided has no rate at all.
  if (since.size() >= 2 && alert.baselineTenths && alert.recentTenths) {
    // The bound is inclusive: 80.0% before and 65.0% after gives 800 - 650 = 150 and raises the
    // alert, while 65.1% does not.
    if (*alert.baselineTenths - *alert.recentTenths >= kDropAlertTenths) {
      alert.reason = "版本 " + v + " 生效后通过率由 " + tenths_text(*alert.baselineTenths) + "% 下滑至 " +
                     tenths_text(*alert.recentTenths) + "%（最近连续异常 " + std::to_string(alert.consecutiveBad) +
                     " 次），建议一键回滚至安全父版本 " + p + "。";
      return alert;
    }
  }
  // Reached also when the fall was too small or no baseline exists, so two bad outcomes in a row
  // still alert for a project without earlier episodes.
  if (alert.consecutiveBad >= kStreakAlert) {
    alert.reason = streak;
    return alert;
  }
  return std::nullopt;
}

core::Result<json::ordered_json> evolution_metrics(AppState& state, std::string_view projectPath) {
  const EvolutionProject project = QUELT_TRY(evolution_project_key(state, projectPath));
  Db db = QUELT_TRY(open_evolution_store());
  (void)discover_evolution_assets(project.folder, project.key, db);
  // Without a review store the counts stay 0, the pass rate is null and no alert is computed.
  std::optional<Db> reviews = open_existing_review_store();
  EvolutionMetrics metrics;
  if (reviews) {
    core::Result<std::vector<EpisodeTrace>> episodes = load_recent_episodes(*reviews, project.key);
    if (episodes) metrics = count_metrics(*episodes);
  }
  json::ordered_json proposals = QUELT_TRY(load_proposals(db, project.key));
  json::ordered_json versions = QUELT_TRY(load_versions(db, project.key));
  std::optional<DegradationAlert> alert;
  if (reviews) {
    const std::optional<LatestAssetChange> latest = latest_change(db, project.key);
    // The timeline is read only for a change that can raise an alert: it holds every episode.
    if (latest && (latest->source == "rsi_apply" || latest->source == "l2_apply") && latest->parentVersion) {
      alert = degradation_alert(*latest, load_episode_timeline(*reviews, project.key));
    }
  }
  const sidecar::SidecarStatus sidecar = sidecar::probe_python_sidecar();
  json::ordered_json j;
  j["metrics"] = metrics_json(metrics);
  j["proposals"] = std::move(proposals);
  j["versions"] = std::move(versions);
  j["degradationAlert"] = alert ? degradation_alert_json(*alert) : json::ordered_json(nullptr);
  j["sidecar"] = sidecar::sidecar_status_json(sidecar);
  // Constant, because evolution_l2_evaluate falls back to its built-in evaluator when Python is
  // absent.
  j["pythonRequired"] = false;
  return j;
}

}  // namespace quelt_lib::evolution
