/*
 * Drives one task from its worktree to a commit or a ready artifact. DeliveryRun::run prepares the
 * worktree and scope once, then cycles: implement if needed, check the change, run the acceptance
 * commands, review, and finish. A step that finds something to fix goes through repair and starts
 * the next cycle; an error ends the run. The revision string from the acceptance checks is the
 * thread through the later steps: the review must report the same one, and commit compares the
 * worktree against it before Git is asked to commit. Progress lives in the record, which
 * set_task_stage saves along the way.
 */
#include "engineering/delivery/runner.hpp"

#include <utility>

#include "core/json.hpp"
#include "core/lines.hpp"
#include "core/text.hpp"
#include "engineering/codex_review/review.hpp"
#include "engineering/common/git_text.hpp"
#include "engineering/common/version_proof.hpp"
#include "engineering/delivery/check_adapters.hpp"
#include "engineering/delivery/groups/handoff/handoff.hpp"
#include "engineering/delivery/integration.hpp"
#include "engineering/delivery/prompt.hpp"
#include "engineering/delivery/run_worker.hpp"
#include "engineering/delivery/store.hpp"
#include "engineering/delivery/task_checks.hpp"
#include "engineering/delivery/validation.hpp"
#include "gitdiff/git.hpp"
#include "gitdiff/worktree.hpp"
#include "index/context_pack.hpp"

namespace quelt_lib::engineering::delivery {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoMainWorktree = "无法定位主仓库工作树。";
constexpr const char* kChangedSinceApproval = "修订前工作树已变化，请重新核对任务";
constexpr const char* kImplementerCommitted = "实现阶段修改了 Git 提交，请检查任务分支";
constexpr const char* kNoChange = "实现未产生文件改动，请检查目标或实现报告";
constexpr const char* kBothModelsFailed = "主模型与备用模型均未完成：\n";
constexpr const char* kStagedSnapshotDiffers = "改动与通过审核的暂存快照不一致";
constexpr const char* kChangedBeforeCommit = "提交前工作区发生了变化";
constexpr const char* kCommitUnconfirmed = "未能确认提交结果";
constexpr const char* kChangedAfterReview = "评审后工作树内容发生变化";

constexpr const char* kImplementingDetail = "正在实现";
constexpr const char* kRepairingDetail = "正在自动返修";
constexpr const char* kWaitingSlotDetail = "等待验收名额";
constexpr const char* kVerifyingDetail = "正在运行已批准的验收";
constexpr const char* kReviewingDetail = "正在独立只读审核";
constexpr const char* kCommittingDetail = "正在提交已审核的改动";
constexpr const char* kReadyDetail = "已通过验收和审核，可查看任务产物";

constexpr const char* kReportFeedback = "交付报告显示以下验收条目没有落实，请补齐并给出证据：\n- ";
constexpr const char* kAcceptanceFeedback = "验收失败，修复下列问题，保持批准范围：\n";
constexpr const char* kBlockingFeedback = "请只修复以下已核对引用的阻断问题：\n";

constexpr const char* kFallbackNote = "编码备用模型：";
constexpr const char* kDefaultCommitSubject = "自动任务";
constexpr size_t kCommitSubjectChars = 72;

// How a cycle step ends when it does not fail: go on, or start the next cycle after a repair.
enum class Next { Go, Repair };

std::string findings_json(const std::vector<Finding>& findings) {
  core::json::ordered_json array = core::json::ordered_json::array();
  for (const Finding& f : findings) array.push_back(codex_review::finding_json(f));
  return core::json::to_pretty(array);
}

// A goal that yields no first line still gets a subject, since Git refuses an empty message by
// default.
std::string commit_subject(std::string_view goal) {
  std::string subject = core::text::first_line_cut(goal, kCommitSubjectChars);
  return subject.empty() ? std::string(kDefaultCommitSubject) : subject;
}

std::string trimmed(const std::string& text) { return std::string(core::text::trim(text)); }

// Serves one run and keeps only references to the record and context, so both must outlive it.
// scope_ and brief_ stay empty until run() has passed the integration branch, so the cycle steps
// may be called only after that.
class DeliveryRun {
 public:
  DeliveryRun(Record& record, const RunContext& run) : record_(record), run_(run) {}

  core::Status run() {
    if (core::Status s = canceled(); !s) return s;
    if (core::Status s = enter_worktree(); !s) return s;
    if (core::Status s = check_task_branch(worktree_, record_); !s) return s;
    // ready() left this proof on an earlier run. Restarting such a task is allowed only if the
    // worktree still matches it, so edits made in between are not mistaken for the approved work.
    // Once matched it is dropped, because the coming cycle changes the content.
    if (record_.approved_tree) {
      core::Result<std::string> proof = worktree_version_proof(worktree_);
      QUELT_RETURN_IF_ERROR(proof);
      if (*proof != *record_.approved_tree) return core::fail(kChangedSinceApproval);
      record_.approved_tree.reset();
    }
    // True means the task's commit is already on the branch, for instance when an earlier run
    // ended after committing but before confirming. The run then succeeds without starting an
    // engine, which is why this comes before the handoff and the cycle.
    core::Result<bool> committed = commit_task_branch(worktree_, record_);
    QUELT_RETURN_IF_ERROR(committed);
    if (*committed) return {};
    if (core::Status s = hand_off_predecessors(record_, worktree_, run_.cancel); !s) return s;
    // An integration node has its own procedure and skips the scope, implementer and review steps
    // below.
    if (record_.dag && record_.dag->integration) return run_integration_node(record_, worktree_, run_);
    core::Result<std::vector<AllowedPath>> scope = validate_allowed_paths(worktree_, record_.request.scope);
    QUELT_RETURN_IF_ERROR(scope);
    scope_ = std::move(*scope);
    brief_ = review_brief(record_);

    // The loop keeps no count of its own. It ends on success, on cancellation or on an error, so a
    // limit on repairs has to come from plan_auto_repair failing.
    for (;;) {
      if (core::Status s = canceled(); !s) return s;
      // The flag is part of the record, so a run started with it set goes straight to
      // verification. A repair cycle reaches the engine again only if the flag is false by then,
      // and this class does not clear it itself.
      if (!record_.implemented) {
        core::Result<Next> implemented = implement();
        QUELT_RETURN_IF_ERROR(implemented);
        if (*implemented == Next::Repair) continue;
      }
      core::Result<Next> verified = verify_review_and_finish();
      QUELT_RETURN_IF_ERROR(verified);
      if (*verified == Next::Go) return {};
    }
  }

 private:
  core::Status canceled() const { return canceled_error(run_.cancel); }

  core::Status enter_worktree() {
    fs::path path;
    if (record_.task.worktree) {
      path = *record_.task.worktree;
    } else {
      core::Result<std::string> found = find_or_create_worktree();
      QUELT_RETURN_IF_ERROR(found);
      record_.task.worktree = *found;
      // Saved before anything else can fail, so that the next run takes the recorded path instead
      // of searching for the branch again.
      if (core::Status saved = write_delivery_record(record_); !saved) return saved;
      path = *found;
    }
    core::Result<fs::path> canonical = gitdiff::canonical_work_dir(path);
    QUELT_RETURN_IF_ERROR(canonical);
    worktree_ = std::move(*canonical);
    return {};
  }

  // A previous run may have created the worktree without getting to record it.
  core::Result<std::string> find_or_create_worktree() {
    const std::string branch = task_branch(record_);
    const std::string source = record_.source.string();
    gitdiff::WorktreeList list = gitdiff::worktree_list(source);
    if (!list.error.empty()) return core::fail(list.error);
    for (const gitdiff::WorktreeInfo& w : list.worktrees) {
      if (w.branch == branch && !w.path.empty()) return w.path;
    }
    // Git lists the main worktree first, whichever linked worktree it is asked from. The new
    // worktree is therefore created from the main checkout even when the task's source is itself a
    // linked one.
    core::Result<std::string> porcelain = gitdiff::git_in_dir(source, {"worktree", "list", "--porcelain"});
    QUELT_RETURN_IF_ERROR(porcelain);
    const std::vector<gitdiff::WorktreeInfo> all = gitdiff::parse_worktree_porcelain(*porcelain);
    if (all.empty()) return core::fail(kNoMainWorktree);
    core::Result<gitdiff::WorktreeInfo> created = gitdiff::worktree_create(all.front().path, branch, record_.base);
    QUELT_RETURN_IF_ERROR(created);
    return created->path;
  }

  core::Result<runtime::worker::ReportCheck> implement_with(const std::string& prompt,
                                                            const std::optional<std::string>& model) {
    ImplementRequest request;
    request.agy = run_.agy;
    request.record = &record_;
    request.worktree = worktree_;
    request.prompt = prompt;
    request.cancel = run_.cancel;
    request.codexPath = run_.codexExecutable;
    request.model = model;
    return run_worker(request);
  }

  // The primary model, and the fallback only after a failure that left the worktree as it was.
  core::Result<runtime::worker::ReportCheck> implement_with_models(const std::string& prompt) {
    const std::optional<std::string>& primary = record_.request.codingModel;
    const std::optional<std::string>& fallback = record_.request.codingFallbackModel;
    // With no distinct fallback there is nothing to compare later, so the proof is not taken. An
    // unset primary with a named fallback counts as distinct: the engine's default runs first,
    // then the named model.
    if (!fallback || fallback == primary) return implement_with(prompt, primary);
    core::Result<std::string> before = worktree_version_proof(worktree_);
    QUELT_RETURN_IF_ERROR(before);
    core::Result<runtime::worker::ReportCheck> first = implement_with(prompt, primary);
    if (first) return first;
    // A canceled run must not start a second model. If the first model left edits behind, its
    // error is returned as it stands, since the fallback would otherwise build on half-finished
    // work.
    if (canceled_error(run_.cancel).ok()) {
      core::Result<std::string> after = worktree_version_proof(worktree_);
      QUELT_RETURN_IF_ERROR(after);
      if (*after == *before) {
        core::Result<runtime::worker::ReportCheck> second = implement_with(prompt, fallback);
        if (!second) return core::fail(kBothModelsFailed + first.error() + "\n" + second.error());
        // Puts the fallback's name at the head of the text that implement() stores, so the task
        // shows which model did the work.
        second->text = kFallbackNote + *fallback + "\n" + second->text;
        return second;
      }
    }
    return first;
  }

  core::Result<Next> implement() {
    // Checked before the engine starts, so that changes already outside the approved scope stop
    // the run before more are added to them.
    QUELT_TRY(check_change_scope(record_, worktree_, scope_));
    const char* detail = record_.repairs == 0 ? kImplementingDetail : kRepairingDetail;
    QUELT_TRY(set_task_stage(record_, stage::kCoding, detail));
    const index::ContextPack pack =
        index::context_pack_for_project(record_.task.projectPath, record_.request.scope, record_.request.goal);
    const std::string prompt = implementer_prompt(record_, worktree_, pack);
    core::Result<runtime::worker::ReportCheck> check = implement_with_models(prompt);
    QUELT_RETURN_IF_ERROR(check);
    record_.task.implementation = check->text;
    // Changed in memory only; it reaches the store with the next write of the whole record, such
    // as the next stage change.
    record_.implemented = true;
    // The old feedback has served its prompt. It is cleared before repair() so that the clearing
    // cannot wipe what plan_auto_repair records for the next cycle.
    record_.feedback.clear();
    if (check->problems.empty()) return Next::Go;
    // The constant already ends with the first bullet, so the separator only has to supply the
    // later ones: problems "a" and "b" become "- a" and "- b" on lines of their own.
    return repair(kReportFeedback + join_texts(check->problems, "\n- "));
  }

  core::Result<Next> repair(const std::string& feedback) {
    QUELT_TRY(plan_auto_repair(record_, feedback));
    return Next::Repair;
  }

  // The worktree still stands on the base with a change inside the scope; with autoCommit the
  // whole change is staged, so that what is verified is what gets committed.
  core::Result<PathSet> checked_change() {
    QUELT_TRY(check_task_branch(worktree_, record_));
    core::Result<std::string> head = git_text(worktree_, {"rev-parse", "HEAD"});
    QUELT_RETURN_IF_ERROR(head);
    // The implementer may only leave uncommitted changes. Had it committed, HEAD would differ from
    // the base and its work would no longer show as a change to check. The trim removes the
    // newline that rev-parse prints.
    if (trimmed(*head) != record_.base) return core::fail(kImplementerCommitted);
    core::Result<PathSet> changed = check_change_scope(record_, worktree_, scope_);
    if (!changed) return changed;
    if (changed->empty()) return core::fail(kNoChange);
    if (!record_.request.autoCommit) return changed;
    // Without autoCommit the index is left alone. With it, the scope is checked a second time
    // after staging, because the index is what the commit will take.
    QUELT_TRY(stage_tested_change(worktree_, *changed));
    QUELT_TRY(check_change_scope(record_, worktree_, scope_));
    return changed;
  }

  DeliveryCheckInputs check_inputs() const {
    return DeliveryCheckInputs{worktree_, brief_, scope_, record_.request.commands, run_.cancel};
  }

  core::Result<Next> verify_review_and_finish() {
    // Only grouped tasks wait for a slot. The optional lets it be given back early, before the
    // review, while an error return on the way releases it with the scope.
    std::optional<RunSlotPermit> permit;
    if (record_.group_id) {
      QUELT_TRY(set_task_stage(record_, stage::kVerifying, kWaitingSlotDetail));
      core::Result<RunSlotPermit> taken = wait_run_slot(run_.cancel);
      QUELT_RETURN_IF_ERROR(taken);
      permit.emplace(std::move(*taken));
    }
    QUELT_TRY(canceled());
    core::Result<PathSet> changed = checked_change();
    QUELT_RETURN_IF_ERROR(changed);

    // Assigned, not appended: a repair cycle starts its evidence afresh, and the old verification
    // and review texts are removed because they describe the previous content.
    record_.evidence = {"本轮变更 " + std::to_string(changed->size()) + " 个文件，已检查授权范围"};
    record_.task.verification.reset();
    record_.task.review.reset();
    QUELT_TRY(set_task_stage(record_, stage::kVerifying, kVerifyingDetail));
    QUELT_TRY(canceled());
    core::Result<CheckOutcome> outcome = run_delivery_checks(delivery_check_request(check_inputs()));
    // Released before the outcome is even looked at, so that neither a review nor a repair keeps
    // another task waiting for the slot.
    permit.reset();
    QUELT_RETURN_IF_ERROR(outcome);
    for (size_t i = 0; i < outcome->codes.size(); ++i) {
      const std::optional<int32_t>& code = outcome->codes[i];
      // Commands are numbered from 1. Codes of 0 and none give "验收命令 1 · 退出码 0" and "验收命令 2 · 退出码
      // 无退出码".
      record_.evidence.push_back("验收命令 " + std::to_string(i + 1) + " · 退出码 " +
                                 (code ? std::to_string(*code) : std::string("无退出码")));
    }
    record_.task.verification = outcome->detail;
    QUELT_TRY(canceled());
    // Only "failed" is worth a repair. Any other status but "passed" ends the run, and so does a
    // pass without a revision, because the review and the commit would have nothing to compare
    // against.
    if (outcome->status == "failed") return repair(kAcceptanceFeedback + outcome->detail);
    if (outcome->status != "passed" || !outcome->revision) return core::fail(outcome->detail);
    return review_and_finish(*outcome->revision);
  }

  core::Result<CheckOutcome> review_with(const std::string& approved, const std::optional<std::string>& model) {
    DeliveryReviewInputs inputs{check_inputs(), &record_.request, approved, model, run_.agy, run_.codexExecutable};
    return run_delivery_review(inputs);
  }

  core::Result<Next> review_and_finish(const std::string& approved) {
    QUELT_TRY(set_task_stage(record_, stage::kReviewing, kReviewingDetail));
    std::optional<std::string> model = record_.request.reviewModel;
    core::Result<CheckOutcome> review = review_with(approved, model);
    const std::optional<std::string>& fallback = record_.request.reviewFallbackModel;
    // The fallback answers an error of the review call only; a review that returned, whatever its
    // status or findings, is not repeated. model is overwritten so that the stored text names the
    // one that was used last.
    if (!review && canceled().ok() && fallback && fallback != model) {
      model = fallback;
      review = review_with(approved, model);
    }
    QUELT_RETURN_IF_ERROR(review);
    QUELT_TRY(canceled());

    const std::string engine = review_engine_of(record_.request);
    const char* engineLabel = engine == "claude" ? "Claude Code（只读）" : engine == "codex" ? "Codex（只读）" : "agy";
    record_.task.review = std::string("审核引擎：") + engineLabel + "\n审核模型：" + model.value_or("默认模型") +
                          "\n" + review->detail + "\n\n" + findings_json(review->findings);
    // The review text is already on the record here, so it is there to read even when the run
    // fails. A completed review of another revision is refused, since its verdict would not cover
    // what passed acceptance.
    if (review->status != "completed" || review->revision != approved) return core::fail(review->detail);

    std::vector<Finding> blocking;
    for (const Finding& f : review->findings) {
      if (f.severity == "blocking") blocking.push_back(f);
    }
    // Everything not marked "blocking" counts as a suggestion: three findings with one blocking
    // read as 1 and 2. Suggestions alone do not hold up the finish.
    record_.evidence.push_back("独立评审 · 阻断 " + std::to_string(blocking.size()) + " 项，建议 " +
                               std::to_string(review->findings.size() - blocking.size()) + " 项");
    if (!blocking.empty()) return repair(kBlockingFeedback + findings_json(blocking));
    QUELT_TRY(record_.request.autoCommit ? commit(approved) : ready(approved));
    return Next::Go;
  }

  // Rechecks everything between review and commit, then leaves the stage at kCommitting; unlike
  // ready(), it does not write the final stage.
  core::Status commit(const std::string& approved) {
    if (core::Status s = canceled(); !s) return s;
    if (core::Status s = check_task_branch(worktree_, record_); !s) return s;
    core::Result<PathSet> changed = task_changed_paths(worktree_);
    QUELT_RETURN_IF_ERROR(changed);
    QUELT_TRY(review_gate_check(worktree_, scope_, *changed));
    core::Result<std::string> unstaged = git_text(worktree_, {"diff", "--no-ext-diff", "--name-only", "-z", "--"});
    QUELT_RETURN_IF_ERROR(unstaged);
    core::Result<std::string> proof = worktree_version_proof(worktree_);
    QUELT_RETURN_IF_ERROR(proof);
    // git commit takes the index, not the files. An unstaged difference would mean that the
    // reviewed content and the committed content are not the same, so all three conditions must
    // hold.
    if (changed->empty() || !unstaged->empty() || *proof != approved) return core::fail(kStagedSnapshotDiffers);
    core::Result<std::string> tree = git_text(worktree_, {"write-tree"});
    QUELT_RETURN_IF_ERROR(tree);
    // write-tree prints the id of the tree the index would commit. It is stored with the stage
    // before the commit is made, so the record already names the expected tree if the process ends
    // before the confirmation.
    record_.commit_tree = trimmed(*tree);
    if (core::Status s = set_task_stage(record_, stage::kCommitting, kCommittingDetail); !s) return s;

    if (core::Status s = canceled(); !s) return s;
    // Proved once more because saving the stage took time in which a file could have changed.
    core::Result<std::string> still = worktree_version_proof(worktree_);
    QUELT_RETURN_IF_ERROR(still);
    if (*still != approved) return core::fail(kChangedBeforeCommit);
    core::Result<std::string> made =
        git_text(worktree_, {"commit", "-m", commit_subject(record_.request.goal), "-m", commit_trailer(record_)});
    QUELT_RETURN_IF_ERROR(made);
    // A git commit that reports success is not enough; the branch is read back by the same check
    // that run() uses to recognise a finished commit.
    core::Result<bool> confirmed = commit_task_branch(worktree_, record_);
    QUELT_RETURN_IF_ERROR(confirmed);
    if (!*confirmed) return core::fail(kCommitUnconfirmed);
    return {};
  }

  core::Status ready(const std::string& approved) {
    // Only a grouped task is checked again here, because stage_predecessor_handoff then stages
    // from this worktree. The proof must match before that call, or unreviewed content would be
    // handed on.
    if (record_.group_id) {
      if (core::Status s = check_task_branch(worktree_, record_); !s) return s;
      QUELT_TRY(check_source_base(worktree_, record_.base));
      QUELT_TRY(check_change_scope(record_, worktree_, scope_));
      core::Result<std::string> proof = worktree_version_proof(worktree_);
      QUELT_RETURN_IF_ERROR(proof);
      if (*proof != approved) return core::fail(kChangedAfterReview);
      if (core::Status s = stage_predecessor_handoff(record_, worktree_, approved, scope_); !s) return s;
      if (core::Status s = canceled(); !s) return s;
    }
    // Set before the stage is written, since that write saves the whole record; a later run
    // compares its worktree with this value.
    record_.approved_tree = approved;
    return set_task_stage(record_, stage::kReady, kReadyDetail);
  }

  Record& record_;
  const RunContext& run_;
  fs::path worktree_;
  std::vector<AllowedPath> scope_;
  std::string brief_;
};

}  // namespace

// The whole list is compared before anything is staged, so a refusal leaves the index as it was.
core::Status stage_tested_change(const fs::path& worktree, const PathSet& tested) {
  core::Result<PathSet> unstaged = worktree_unstaged_paths(worktree);
  QUELT_RETURN_IF_ERROR(unstaged);
  for (const std::string& path : *unstaged) {
    if (!tested.contains(path)) return core::fail(kNewChangeBeforeStaging);
  }
  // Needed as more than a shortcut: "git add -A --" with no paths stages the whole worktree,
  // including a file that appeared after the listing.
  if (unstaged->empty()) return {};
  // Literal pathspecs make Git take a name such as "*.txt" as that one file and not as a pattern;
  // -A stages deletions along with edits and new files.
  std::vector<std::string> args = {"--literal-pathspecs", "add", "-A", "--"};
  args.insert(args.end(), unstaged->begin(), unstaged->end());
  QUELT_TRY(git_text(worktree, args));
  return {};
}

core::Status run_delivery_task(Record& record, const RunContext& run) { return DeliveryRun(record, run).run(); }

}  // namespace quelt_lib::engineering::delivery
