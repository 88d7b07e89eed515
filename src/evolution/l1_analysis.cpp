/*
 * Turns repeated rejections and failures among a project's episodes into proposals for the
 * learned-rules asset, and applies or dismisses them. An analysis first records versions of asset
 * files changed on disk, then groups the newest episodes by a key taken from their text and stores
 * a pending row for each group that is large enough. Applying rebuilds the text from the current
 * file under the path's lock, writes it through the asset store and then marks the row applied.
 * Rows in rsi_proposals carry the state between commands, and only a pending row can be applied or
 * dismissed.
 */
#include "evolution/l1_analysis.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/lines.hpp"
#include "core/project_path.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "evolution/guard.hpp"
#include "evolution/review_store.hpp"

namespace quelt_lib::evolution {

namespace fs = std::filesystem;
using core::sqlite::Db;
using core::sqlite::Step;

namespace {

using Clusters = std::map<std::string, std::vector<std::string>>;

std::string joined(const std::vector<std::string>& ids, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += separator;
    out += ids[i];
  }
  return out;
}

// Text without a usable line gives an empty key and is left out, so unrelated episodes with no
// text do not form a group.
void cluster(Clusters& clusters, std::string_view text, const std::string& id) {
  std::string key = derive_cluster_key(text);
  if (!key.empty()) clusters[std::move(key)].push_back(id);
}

// The pointers borrow from the Clusters maps, which must outlive the candidates and stay unchanged
// while these are in use.
struct Candidate {
  const char* kind;
  const std::string* clusterKey;
  const std::vector<std::string>* ids;
};

// Pending and applied rows both count, so a lesson already taken is not proposed again, while a
// dismissed one may return at the next analysis. A query that fails reads as no live proposal.
bool has_live_proposal(Db& db, std::string_view key, std::string_view kind, std::string_view clusterKey) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare(
      "SELECT COUNT(1) FROM rsi_proposals WHERE project_key = ?1 AND trigger_kind = ?2 AND cluster_key = ?3 "
      "AND status != 'dismissed'");
  if (!stmt) return false;
  stmt->bind(1, key).bind(2, kind).bind(3, clusterKey);
  core::Result<Step> step = stmt->step();
  return step && *step == Step::Row && stmt->column_int(0) > 0;
}

}  // namespace

bool is_failure_stage(std::string_view stage) {
  return stage == "failed" || stage == "paused" || stage == "interrupted";
}

// All or nothing: one item that is not a string gives nullopt, so a caller never works with a
// partial list. "[]" is valid and gives an empty list.
std::optional<std::vector<std::string>> parse_evidence_ids(std::string_view stored) {
  core::Result<core::json::Value> value = core::json::parse(stored);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const core::json::Value& item : value->items()) {
    if (!item.is_string()) return std::nullopt;
    ids.push_back(item.str());
  }
  return ids;
}

// The first match wins: ".claude/skills/agents/x.md" is a skill. A path with none of the three
// folder names, such as ".quelt/rules/a.md", is a rule.
std::string asset_kind_of(std::string_view relPath) {
  if (relPath.find("/skills/") != std::string_view::npos) return "skill";
  if (relPath.find("/agents/") != std::string_view::npos) return "agent";
  if (relPath.find("/workflows/") != std::string_view::npos) return "workflow";
  return "rule";
}

// A folder that cannot be listed is passed over without an error, and what was gathered before
// stays in `out`.
void collect_asset_files(const fs::path& dir, const fs::path& folder, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    std::error_code statEc;
    // symlink_status reports the link itself, so a link is neither a directory nor a regular file
    // below and is skipped. This also keeps the recursion from running in circles through linked
    // folders.
    const fs::file_status status = fs::symlink_status(path, statEc);
    if (statEc) continue;
    if (status.type() == fs::file_type::directory) {
      collect_asset_files(path, folder, out);
      continue;
    }
    if (status.type() != fs::file_type::regular) continue;
    const uintmax_t size = fs::file_size(path, statEc);
    if (statEc || size > kMaxAssetBytes) continue;
    // Paths are taken relative to the project folder, not to `dir`, so they start with the
    // controlled folder as the red line check requires.
    const fs::path relative = path.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == "..") continue;
    std::string rel = core::text::replace_all(core::text::from_utf8_lossy(relative.native()), "\\", "/");
    if (rel.ends_with(".md") || rel.ends_with(".txt")) out.push_back(std::move(rel));
  }
}

// Records a version for each asset file whose content differs from its latest recorded one, and
// returns how many were added. Files that cannot be read or that the red line refuses are skipped;
// a failing database query ends the walk with its error, keeping the versions already recorded.
core::Result<size_t> discover_evolution_assets(const fs::path& folder, std::string_view key, Db& db) {
  std::vector<std::string> paths;
  for (std::string_view controlled : kControlledFolders) {
    const fs::path dir = folder / std::string(core::text::trim_char(controlled, '/'));
    std::error_code ec;
    if (fs::is_directory(dir, ec)) collect_asset_files(dir, folder, paths);
  }
  // Directory iteration has no fixed order; sorting makes the order of recording repeatable.
  std::sort(paths.begin(), paths.end());
  size_t recorded = 0;
  // Each folder is resolved once: the walk saw every name below the controlled folders without
  // following links, and the file itself is opened without following one.
  std::map<std::string, std::optional<fs::path>, std::less<>> folders;
  for (const std::string& rel : paths) {
    const size_t slash = rel.rfind('/');
    const std::string dir = rel.substr(0, slash);
    const std::string name = rel.substr(slash + 1);
    // A folder that fails to resolve stays in the map as nullopt, so its other files are skipped
    // without another try.
    auto [at, fresh] = folders.try_emplace(dir);
    if (fresh) {
      core::Result<fs::path> resolved = core::resolve_project_path(folder, dir);
      if (resolved) at->second = std::move(*resolved);
    }
    if (!at->second || core::text::ascii_iequals(name, ".git")) continue;
    // The size is limited again here, because the file may have grown since the walk looked at it.
    core::BoundedRead read = core::read_regular_file(*at->second / name, kMaxAssetBytes);
    if (read.check != core::FileCheck::Ok || !core::text::is_valid_utf8(read.bytes)) continue;
    if (!evolution_red_line_check(rel, read.bytes)) continue;
    const std::unique_lock lock = lock_asset_path(key, rel);
    const std::optional<LatestVersion> latest = QUELT_TRY(latest_asset_version(db, key, rel));
    // Only the latest version is compared, so an unchanged file adds nothing on repeated analyses,
    // while content going from A to B and back to A gives a third version.
    if (latest && latest->sha256 == core::sha256_hex(read.bytes)) continue;
    const std::optional<std::string> parent = latest ? std::optional(latest->versionId) : std::nullopt;
    QUELT_TRY(record_asset_version(db, key, asset_kind_of(rel), rel, parent, read.bytes, kBaselineNote, "snapshot"));
    ++recorded;
  }
  return recorded;
}

// Newest first and at most 300, so the group sizes in evolution_analyze count only repeats within
// that window.
core::Result<std::vector<EpisodeTrace>> load_recent_episodes(Db& reviews, std::string_view key) {
  core::Result<core::sqlite::Stmt> stmt = reviews.prepare(
      "SELECT id, stage, feedback, human_verdict, reason FROM episodes\n"
      "         WHERE project_key = ?1 ORDER BY created_at DESC LIMIT 300");
  if (!stmt) return core::fail(kEpisodesReadFailed + stmt.error());
  stmt->bind(1, key);
  std::vector<EpisodeTrace> episodes;
  for (;;) {
    const Step step = QUELT_TRY(stmt->step());
    if (step == Step::Done) break;
    episodes.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text_opt(3),
                        stmt->column_text_opt(4)});
  }
  return episodes;
}

// Only the first non-blank line counts, so texts that differ in later details share a group:
// "build   failed" followed by a log gives "build failed" before the cut to kClusterKeyChars.
std::string derive_cluster_key(std::string_view text) {
  const std::string collapsed = core::text::collapse_white_space(core::text::first_nonblank_line(text));
  return std::string(core::text::take_chars(collapsed, kClusterKeyChars));
}

// Any kind other than "repeated_reject" gets the failure wording. Three rejections give
// "连续/多次人工退回（3 次）".
std::string trigger_text(std::string_view triggerKind, size_t evidenceCount) {
  const std::string n = std::to_string(evidenceCount);
  if (triggerKind == "repeated_reject") return "连续/多次人工退回（" + n + " 次）";
  return "同类执行失败（" + n + " 次）";
}

// Adds one block at the end and keeps the existing text apart from its trailing white space; a
// blank file starts with the heading. It does not look for an earlier block with the same key, so
// each call adds another.
std::string learned_rules_with_block(std::string_view current, std::string_view clusterKey,
                                     std::string_view triggerText, const std::vector<std::string>& evidenceIds) {
  std::string out = core::text::is_blank(current) ? std::string(kLearnedRulesHeading) + "\n"
                                                  : std::string(core::text::trim_end(current));
  const std::string k(clusterKey);
  out += "\n## 规避项：" + k + "\n";
  out += "- 触发依据：" + std::string(triggerText) + "\n";
  out += "- 证据锚点：" + joined(evidenceIds, ", ") + "\n";
  out += "- 执行约束：修改前先核对与「" + k + "」相关的边界条件与验收测试，确认无回退后再交付。\n";
  return out;
}

core::Result<size_t> evolution_analyze(AppState& state, std::string_view projectPath) {
  const EvolutionProject project = QUELT_TRY(evolution_project_key(state, projectPath));
  Db db = QUELT_TRY(open_evolution_store());
  (void)discover_evolution_assets(project.folder, project.key, db);
  // Without a review store there are no episodes to learn from, which is a normal result of zero;
  // the asset discovery above has run by then.
  std::optional<Db> reviews = open_existing_review_store();
  if (!reviews) return size_t{0};
  const std::vector<EpisodeTrace> episodes = QUELT_TRY(load_recent_episodes(*reviews, project.key));
  Clusters rejections;
  Clusters failures;
  for (const EpisodeTrace& e : episodes) {
    // A rejection takes precedence over the stage, so a failed episode that was also rejected
    // counts once, as a rejection. Its reason is preferred as the key, with the feedback standing
    // in when the reason is missing or blank.
    if (e.human_verdict == "rejected") {
      const bool hasReason = e.reason && !core::text::is_blank(*e.reason);
      cluster(rejections, hasReason ? std::string_view(*e.reason) : std::string_view(e.feedback), e.id);
    } else if (is_failure_stage(e.stage)) {
      cluster(failures, e.feedback, e.id);
    }
  }
  // Every proposal of this run starts from this same text, so each stored content holds its own
  // block but not those of its siblings.
  const std::string current = QUELT_TRY(read_asset_text(project.folder, kLearnedRulesAsset));

  std::vector<Candidate> candidates;
  for (const auto& [k, ids] : rejections) {
    // Two rejections are enough, while failures below need three: two failed episodes with the
    // same key give no candidate.
    if (ids.size() >= 2) candidates.push_back({"repeated_reject", &k, &ids});
  }
  for (const auto& [k, ids] : failures) {
    if (ids.size() >= 3) candidates.push_back({"repeated_failure", &k, &ids});
  }
  size_t created = 0;
  for (const Candidate& c : candidates) {
    if (has_live_proposal(db, project.key, c.kind, *c.clusterKey)) continue;
    const std::string trigger = trigger_text(c.kind, c.ids->size());
    const std::string proposed = learned_rules_with_block(current, *c.clusterKey, trigger, *c.ids);
    // The cluster key comes from episode text and lands in the block, so a key holding "git push
    // --force" is refused here. Only that candidate is dropped.
    if (!evolution_red_line_check(kLearnedRulesAsset, proposed)) continue;
    const std::string diff = diff_preview(kLearnedRulesAsset, current, proposed);
    core::Result<core::sqlite::Stmt> insert = db.prepare(
        "INSERT INTO rsi_proposals (project_key, id, trigger_kind, cluster_key, evidence_count, evidence_ids, "
        "target_asset, asset_kind, title, root_cause, proposed_content, diff_preview, status) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'rule', ?8, ?9, ?10, ?11, 'pending')");
    if (!insert) return core::fail(kProposalSaveFailed + insert.error());
    // The ids are stored as a JSON array, the form parse_evidence_ids reads back when the proposal
    // is applied.
    insert->bind(1, project.key)
        .bind(2, "rsi-" + core::uuid_v4())
        .bind(3, c.kind)
        .bind(4, *c.clusterKey)
        .bind(5, static_cast<int64_t>(c.ids->size()))
        .bind(6, core::json::to_compact(core::json::ordered_json(*c.ids)))
        .bind(7, kLearnedRulesAsset)
        .bind(8, "沉淀项目规范：" + *c.clusterKey)
        .bind(9, trigger + "，集中出现在「" + *c.clusterKey + "」。")
        .bind(10, proposed)
        .bind(11, diff);
    core::Status ran = insert->run();
    if (!ran) return core::fail(kProposalSaveFailed + ran.error());
    ++created;
  }
  return created;
}

// Reads the row twice: once to learn which path to lock, and again under the lock to decide.
core::Result<AssetVersion> evolution_apply_proposal(AppState& state, std::string_view projectPath,
                                                    std::string_view proposalId) {
  const EvolutionProject project = QUELT_TRY(evolution_project_key(state, projectPath));
  Db db = QUELT_TRY(open_evolution_store());
  struct Row {
    std::string target, kind, title, proposed, status, triggerKind, clusterKey, evidenceIds;
    int64_t evidenceCount = 0;
  };
  const auto read_row = [&]() -> std::optional<Row> {
    core::Result<core::sqlite::Stmt> stmt = db.prepare(
        "SELECT target_asset, asset_kind, title, proposed_content, status, trigger_kind, cluster_key, "
        "evidence_count, evidence_ids FROM rsi_proposals WHERE project_key = ?1 AND id = ?2");
    if (!stmt) return std::nullopt;
    stmt->bind(1, project.key).bind(2, proposalId);
    core::Result<Step> step = stmt->step();
    if (!step || *step != Step::Row) return std::nullopt;
    // The initialisers follow Row's member order, not the column order: evidenceCount is declared
    // last, so column 8 comes before column 7.
    return Row{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
               stmt->column_text(4), stmt->column_text(5), stmt->column_text(6), stmt->column_text(8),
               stmt->column_int(7)};
  };
  std::optional<Row> row = read_row();
  if (!row) return core::fail(kProposalNotFound);
  const auto not_pending = [](const Row& r) {
    return core::fail("该进化候选当前状态为 " + r.status + "，不可重复生效。");
  };
  if (row->status != "pending") return not_pending(*row);
  // The lock is keyed by path text, so the normal form is needed for all writers of the file to
  // meet at the same lock.
  const std::string rel = QUELT_TRY(normalize_relative_path(row->target));
  // The text is rebuilt from the file as it is now, under the path's lock: an earlier proposal of
  // the same analysis, or a hand edit, stays in it.
  const std::unique_lock lock = lock_asset_path(project.key, rel);
  // Another call may have applied or dismissed the proposal during the wait for the lock. Of two
  // concurrent applies in this process, the second sees "applied" here and is refused, so the
  // block is not added twice.
  row = read_row();
  if (!row) return core::fail(kProposalNotFound);
  if (row->status != "pending") return not_pending(*row);
  const std::string current = QUELT_TRY(read_asset_text(project.folder, rel));
  const std::optional<std::vector<std::string>> ids = parse_evidence_ids(row->evidenceIds);
  // A negative count cast directly to size_t would show up as a huge number in the trigger text.
  const size_t count = row->evidenceCount < 0 ? 0 : static_cast<size_t>(row->evidenceCount);
  // Without readable ids the block cannot be rebuilt, so the content stored at analysis time is
  // written instead.
  const std::string content =
      ids ? learned_rules_with_block(current, row->clusterKey, trigger_text(row->triggerKind, count), *ids)
          : row->proposed;
  // The locked variant is required, since this thread already holds the path's mutex and must not
  // lock it a second time.
  const AssetVersion version = QUELT_TRY(
      write_asset_version_locked(project.folder, db, project.key, row->kind, rel, content, row->title, "rsi_apply"));
  // This has to follow the write, because the row stores the id of the version just recorded.
  core::Result<core::sqlite::Stmt> update = db.prepare(
      "UPDATE rsi_proposals SET status = 'applied', applied_version_id = ?3 WHERE project_key = ?1 AND id = ?2");
  if (!update) return core::fail(kProposalStatusUpdateFailed + update.error());
  update->bind(1, project.key).bind(2, proposalId).bind(3, version.versionId);
  core::Status ran = update->run();
  if (!ran) return core::fail(kProposalStatusUpdateFailed + ran.error());
  return version;
}

// The status test sits inside the UPDATE, so checking and changing are one step and an applied
// proposal cannot be turned into a dismissed one.
core::Status evolution_dismiss_proposal(AppState& state, std::string_view projectPath, std::string_view proposalId) {
  const EvolutionProject project = QUELT_TRY(evolution_project_key(state, projectPath));
  Db db = QUELT_TRY(open_evolution_store());
  core::sqlite::Stmt stmt = QUELT_TRY(db.prepare(
      "UPDATE rsi_proposals SET status = 'dismissed' WHERE project_key = ?1 AND id = ?2 AND status = 'pending'"));
  stmt.bind(1, project.key).bind(2, proposalId);
  QUELT_TRY(stmt.run());
  // No changed row means the id is unknown in this project or the proposal is no longer pending;
  // both give the same error.
  if (db.changes() == 0) return core::fail(kProposalGone);
  return {};
}

}  // namespace quelt_lib::evolution
