/*
 * Guards the steps of a delivery run by comparing what git reports about a worktree with what the
 * task's record says. Changed paths are gathered as sets and held against the allowed entries, and
 * the same gate serves ordinary tasks, group nodes and the finished handoff tree. Commit
 * recognition and repair planning save through set_task_stage and put the old record back when
 * saving fails; the handoff leaves saving to its caller.
 */
#include "engineering/delivery/task_checks.hpp"

#include <algorithm>
#include <utility>

#include "core/lines.hpp"
#include "core/process.hpp"
#include "core/project_path.hpp"
#include "core/run_dir.hpp"
#include "core/text.hpp"
#include "engineering/common/git_text.hpp"
#include "engineering/common/policy.hpp"
#include "engineering/common/version_proof.hpp"
#include "engineering/delivery/store.hpp"
#include "gitdiff/git.hpp"

namespace quelt_lib::engineering::delivery {

namespace fs = std::filesystem;

namespace {

core::Result<std::string> trimmed_git(const fs::path& folder, const std::vector<std::string>& args) {
  core::Result<std::string> out = git_text(folder, args);
  if (!out) return out;
  return std::string(core::text::trim(*out));
}

void unite(PathSet& into, PathSet&& more) { into.merge(more); }

// Component-wise: "src" leads "src/a.c" but not "srcx/a.c"; an empty last component (a trailing
// slash) is no component.
bool leads(const fs::path& dir, const fs::path& path) {
  auto p = path.begin();
  for (const fs::path& part : dir) {
    if (part.empty()) continue;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

// Keeps empty fields: n separators give n + 1 fields, so empty text still gives one.
// commit_task_branch tells a complete log answer by this count.
std::vector<std::string> split_fields(std::string_view text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t nul = text.find('\0', start);
    fields.emplace_back(text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) return fields;
    start = nul + 1;
  }
}

}  // namespace

std::string task_branch(const Record& record) { return "quelt/delivery-" + record.task.id; }

std::string commit_trailer(const Record& record) { return "QUELT-Delivery: " + record.task.id; }

core::Status check_task_branch(const fs::path& worktree, const Record& record) {
  core::Result<std::string> ref = trimmed_git(worktree, {"symbolic-ref", "HEAD"});
  QUELT_RETURN_IF_ERROR(ref);
  if (*ref != "refs/heads/" + task_branch(record)) return core::fail(kBranchChanged);
  core::Result<fs::path> here = gitdiff::canonical_work_dir(worktree);
  QUELT_RETURN_IF_ERROR(here);
  const fs::path main = gitdiff::main_worktree_root(*here);
  if (main != gitdiff::main_worktree_root(record.source)) return core::fail(kBranchChanged);
  // The main work tree is where the user works; a source that is a linked worktree is theirs too.
  if (*here == main) return core::fail(kBranchChanged);
  core::Result<fs::path> source = gitdiff::canonical_work_dir(record.source);
  if (source && *here == *source) return core::fail(kBranchChanged);
  return {};
}

core::Result<PathSet> worktree_unstaged_paths(const fs::path& worktree) {
  // Without rename detection a moved file appears under both its old and its new name, so both
  // ends of the move are checked against the scope. NUL separation keeps unusual names unquoted.
  core::Result<PathSet> paths = git_path_set(worktree, {"diff", "--no-ext-diff", "--no-renames", "--name-only", "-z", "--"});
  if (!paths) return paths;
  core::Result<PathSet> untracked = git_path_set(worktree, {"ls-files", "--others", "--exclude-standard", "-z"});
  if (!untracked) return untracked;
  unite(*paths, std::move(*untracked));
  return paths;
}

core::Result<PathSet> task_changed_paths(const fs::path& worktree) {
  core::Result<PathSet> paths = worktree_unstaged_paths(worktree);
  if (!paths) return paths;
  core::Result<PathSet> staged =
      git_path_set(worktree, {"diff", "--cached", "--no-ext-diff", "--no-renames", "--name-only", "-z", "--"});
  if (!staged) return staged;
  unite(*paths, std::move(*staged));
  return paths;
}

core::Result<PathSet> review_gate_check(const fs::path& worktree, const std::vector<AllowedPath>& scope,
                                        const PathSet& paths) {
  if (paths.size() > kMaxReviewedPaths) return core::fail(kTooManyChangedPaths);
  for (const std::string& path : paths) {
    core::Result<fs::path> resolved = core::resolve_project_path(worktree, path);
    QUELT_RETURN_IF_ERROR(resolved);
    // A folder entry does not count as naming a file: with only "conf/" allowed, a protected file
    // below it is refused until it has an entry of its own.
    auto named = [&](const AllowedPath& entry) { return !entry.is_dir && entry.path == *resolved; };
    if (is_protected_scope_path(path)) {
      if (std::none_of(scope.begin(), scope.end(), named)) {
        return core::fail(kProtectedChangePrefix + path + kProtectedChangeSuffix);
      }
      continue;
    }
    const bool inside = std::any_of(scope.begin(), scope.end(), [&](const AllowedPath& entry) {
      return entry.path == *resolved || (entry.is_dir && leads(entry.path, *resolved));
    });
    if (!inside) return core::fail(kOutOfScopePrefix + path);
  }
  return paths;
}

core::Result<PathSet> check_change_scope(const Record& record, const fs::path& worktree,
                                         const std::vector<AllowedPath>& scope) {
  // A group node's index already holds its predecessors' work, so comparing the index with HEAD
  // would charge their files to this node. Comparing it with the `input` tree leaves just what was
  // staged on top.
  core::Result<PathSet> paths = record.dag ? worktree_unstaged_paths(worktree) : task_changed_paths(worktree);
  if (!paths) return paths;
  if (record.dag) {
    core::Result<PathSet> staged = git_path_set(
        worktree, {"diff", "--cached", "--no-ext-diff", "--no-renames", "--name-only", "-z", record.dag->input, "--"});
    if (!staged) return staged;
    unite(*paths, std::move(*staged));
  }
  return review_gate_check(worktree, scope, *paths);
}

core::Result<bool> commit_task_branch(const fs::path& worktree, Record& record) {
  core::Result<std::string> head = trimmed_git(worktree, {"rev-parse", "HEAD"});
  QUELT_RETURN_IF_ERROR(head);
  if (*head == record.base) return false;
  // One log call reads hash, tree, parents and message together, so all four describe the same
  // commit. Several parents are separated by spaces, so a merge cannot equal the single base hash.
  core::Result<std::string> log = git_text(worktree, {"log", "-1", "--format=%H%x00%T%x00%P%x00%B"});
  QUELT_RETURN_IF_ERROR(log);
  const std::vector<std::string> fields = split_fields(*log);
  if (fields.size() != 4) return core::fail(kCannotReadCommit);
  const std::vector<std::string_view> lines = core::text::split_lines(fields[3], core::text::LastLine::KeepEmpty);
  const bool trailer = std::find(lines.begin(), lines.end(), commit_trailer(record)) != lines.end();
  // Without a recorded `commit_tree` nothing is confirmed, even if the parent and the trailer fit.
  const bool confirmed =
      record.commit_tree && *record.commit_tree == fields[1] && fields[2] == record.base && trailer;
  if (!confirmed) return core::fail(kUnconfirmedCommit);
  core::Result<PathSet> left = task_changed_paths(worktree);
  QUELT_RETURN_IF_ERROR(left);
  if (!left->empty()) return core::fail(kUnconfirmedCommit);

  // The hash is set before the stage so that one save stores both. The copy undoes both when that
  // save fails, so the record in memory does not look completed.
  Record before = record;
  record.task.commit = fields[0];
  if (core::Status saved = set_task_stage(record, stage::kCompleted, kCommittedDetail); !saved) {
    record = std::move(before);
    return core::fail(saved.error());
  }
  return true;
}

core::Result<std::string> git_with_index(const fs::path& worktree, const fs::path& indexFile,
                                         const std::vector<std::string>& args) {
  core::ProcessSpec spec = gitdiff::git_command(worktree);
  std::erase(spec.env_remove, "GIT_INDEX_FILE");
  spec.env_set["GIT_INDEX_FILE"] = indexFile.string();
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  core::Result<core::ProcessResult> run = core::run_process(spec);
  QUELT_RETURN_IF_ERROR(run);
  if (!run->status.success()) {
    return core::fail(kHandoffGitFailed + std::string(core::text::trim(core::text::from_utf8_lossy(run->stderr_bytes))));
  }
  return std::string(core::text::trim(core::text::from_utf8_lossy(run->stdout_bytes)));
}

// Works in a scratch index, so the worktree's own index keeps its staged state. `dag` is filled in
// only after the last check, so a failure at any step leaves the record as it was.
core::Status stage_predecessor_handoff(Record& record, const fs::path& worktree, const std::string& approvedVersion,
                                       const std::vector<AllowedPath>& scope) {
  if (!record.dag) return {};
  const std::string& input = record.dag->input;
  core::Result<PathSet> own = check_change_scope(record, worktree, scope);
  QUELT_RETURN_IF_ERROR(own);

  core::Result<core::RunTempDir> dir = core::create_run_temp_dir("handoff");
  QUELT_RETURN_IF_ERROR(dir);
  const fs::path index = dir->path() / "index";
  // Starting from `input` carries the predecessors' work into the new tree; an empty index would
  // yield a tree with just this node's files.
  QUELT_TRY(git_with_index(worktree, index, {"read-tree", input}));
  // `git add -A` without a path would stage the whole worktree, so the call is skipped when the
  // node has no paths.
  if (!own->empty()) {
    // Literal pathspecs keep a file called "a*.c" from matching "ab.c" as well, and -A also
    // records deletions.
    std::vector<std::string> add = {"--literal-pathspecs", "add", "-A", "--"};
    add.insert(add.end(), own->begin(), own->end());
    QUELT_TRY(git_with_index(worktree, index, add));
  }
  core::Result<std::string> tree = git_with_index(worktree, index, {"write-tree"});
  QUELT_RETURN_IF_ERROR(tree);
  // Equal tree hashes mean equal content. This can happen although `own` has paths, for example
  // when a staged edit was undone again in the worktree.
  if (*tree == input) return core::fail(kNothingToHandOff);

  // Files may change between the listing and the add, so the gate runs again on what the finished
  // tree really changes relative to `input`.
  core::Result<PathSet> handed =
      git_path_set(worktree, {"diff", "--name-only", "--no-renames", "--no-ext-diff", "-z", input, *tree, "--"});
  QUELT_RETURN_IF_ERROR(handed);
  QUELT_TRY(review_gate_check(worktree, scope, *handed));
  // Taken after the tree is written, so that a worktree whose proof no longer matches the approved
  // one hands nothing on.
  core::Result<std::string> now = worktree_version_proof(worktree);
  QUELT_RETURN_IF_ERROR(now);
  if (*now != approvedVersion) return core::fail(kChangedDuringHandoff);
  record.dag->output = *tree;
  record.dag->verified = approvedVersion;
  return {};
}

// Failures that differ only in the amount of white space, or only after the 240th character, count
// as the same: "error:  x\n y" becomes "repair:error: x y".
std::string failure_fingerprint(std::string_view failure) {
  return "repair:" + std::string(core::text::take_chars(core::text::collapse_white_space(failure), kFingerprintChars));
}

core::Status plan_auto_repair(Record& record, const std::string& failure) {
  std::string fingerprint = failure_fingerprint(failure);
  // Only the latest failure is remembered. From a fresh record, failures A, B, A give a first
  // repair, a second, and then the limit, while A, A stops at the second A. Testing this before
  // the limit reports a repeat as such even when both repairs are spent.
  if (record.last_failure_fingerprint && *record.last_failure_fingerprint == fingerprint) {
    return core::fail(kRepeatedFailure + failure);
  }
  if (record.repairs >= kMaxRepairs) return core::fail(kRepairLimit + failure);
  Record before = record;
  record.last_failure_fingerprint = std::move(fingerprint);
  record.repairs += 1;
  record.task.repairs = record.repairs;
  record.feedback = failure;
  record.implemented = false;
  // A failed save must also restore the fingerprint and the counter, otherwise trying again with
  // the same record would take this failure for a repeat.
  if (core::Status saved = set_task_stage(record, stage::kQueued, kRepairDetail); !saved) {
    record = std::move(before);
    return saved;
  }
  return {};
}

// A null flag counts as not canceled.
core::Status canceled_error(const CancelFlag& cancel) {
  if (cancel && cancel->load(std::memory_order_acquire)) return core::fail(kRunCanceled);
  return {};
}

// Given items are returned unchanged; a goal without text gives an empty list, not one empty item.
std::vector<std::string> report_lines_or_first_line(std::string_view goal, const std::vector<std::string>& items) {
  if (!items.empty()) return items;
  std::string line = core::text::first_line_cut(goal, kFirstLineItemChars);
  if (line.empty()) return {};
  return {std::move(line)};
}

std::optional<std::string> first_nonblank_line(std::string_view text) {
  for (std::string_view line : core::text::split_lines(text)) {
    if (!core::text::is_blank(line)) return std::string(line);
  }
  return std::nullopt;
}

}  // namespace quelt_lib::engineering::delivery
