/*
 * Carries out the independent review of a worktree's uncommitted changes with Codex, Claude Code
 * or agy. The changed paths and the approved plan go into one prompt, the engine answers in a
 * fixed JSON schema, and parse_review_report checks each finding against the files before the
 * answer counts. A cancel becomes a "canceled" outcome, while other failures travel as error
 * texts. install_independent_review connects all this to the acceptance runner, which supplies the
 * run folder and proves the content version around the call.
 */
#include "engineering/codex_review/review.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/lines.hpp"
#include "core/project_path.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "engineering/agy_headless/agy_headless.hpp"
#include "engineering/checks/acceptance.hpp"
#include "engineering/common/truncate.hpp"
#include "engineering/common/version_proof.hpp"
#include "gitdiff/git.hpp"
#include "agy/cli.hpp"
#include "agy/worker/headless.hpp"
#include "agy/worker/run_utils.hpp"
#include "agy/worker/worker.hpp"

namespace quelt_lib::engineering::codex_review {

namespace fs = std::filesystem;
namespace json = core::json;
namespace worker = runtime::worker;

namespace {

constexpr const char* kDeliveryBlockingRule =
    "改动遗漏已批准验收条目，或有证据显示会引入功能回退、算错钱、丢数据、越权、发错消息或发布破坏时，标为阻断。";
constexpr const char* kEngineeringBlockingRule = "阻断级仅用于可触发的算错钱、丢数据、越权、发错消息或发布破坏。";

CheckOutcome canceled_review() {
  CheckOutcome outcome;
  outcome.status = "canceled";
  outcome.detail = kReviewCanceled;
  return outcome;
}

// The way the UTF-8 error of a path reads: the valid prefix's length and the bad sequence's.
std::optional<std::string> utf8_error(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Stays 0 for bytes that can't begin a sequence: the continuation bytes 0x80 to 0xbf, 0xc0 and
    // 0xc1, and anything above 0xf4.
    size_t width = 0;
    // The bounds for the second byte only. They are narrowed after four lead bytes to refuse
    // overlong forms (0xe0, 0xf0), surrogates (0xed) and code points above U+10FFFF (0xf4).
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) width = 2;
    else if (c >= 0xe0 && c <= 0xef) {
      width = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      width = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    const std::string at = " from index " + std::to_string(i);
    if (width == 0) return "invalid utf-8 sequence of 1 bytes" + at;
    // Counts the bytes accepted so far. For 'a', 0xc3, 0x28 the lead stands at index 1 and 0x28 is
    // no continuation, giving "invalid utf-8 sequence of 1 bytes from index 1"; had the text ended
    // after 0xc3, it would be "incomplete".
    size_t good = 1;
    for (; good < width; ++good) {
      if (i + good >= s.size()) return "incomplete utf-8 byte sequence" + at;
      const unsigned char b = static_cast<unsigned char>(s[i + good]);
      const unsigned char low = good == 1 ? lo : 0x80;
      const unsigned char high = good == 1 ? hi : 0xbf;
      if (b < low || b > high) return "invalid utf-8 sequence of " + std::to_string(good) + " bytes" + at;
    }
    i += width;
  }
  return std::nullopt;
}

// Reads one finding, with a reader picked by field name. The names must stay the same as in
// review_schema, which tells the engine what to send; parse_review_report catches the ReadError of
// a mismatch.
Finding read_finding(const json::Value& v) {
  Finding f;
  json::read_record_or_sequence(v, "struct Finding", {"severity", "title", "explanation", "path", "line", "quote"}, 6,
                                true, [&](std::string_view key, const json::Value& value) {
                                  if (key == "severity") f.severity = json::read_variant(value, {"blocking", "advisory"});
                                  if (key == "title") f.title = json::read_string(value);
                                  if (key == "explanation") f.explanation = json::read_string(value);
                                  if (key == "path") f.path = json::read_string(value);
                                  if (key == "line") f.line = json::read_u64(value);
                                  if (key == "quote") f.quote = json::read_string(value);
                                });
  return f;
}

struct Review {
  std::string summary;
  std::vector<Finding> findings;
};

Review read_review(const json::Value& v) {
  Review r;
  json::read_record_or_sequence(v, "struct Review", {"summary", "findings"}, 2, true,
                                [&](std::string_view key, const json::Value& value) {
                                  if (key == "summary") r.summary = json::read_string(value);
                                  if (key == "findings") {
                                    for (const json::Value& item : json::read_array(value)) {
                                      r.findings.push_back(read_finding(item));
                                    }
                                  }
                                });
  return r;
}

std::string where(const Finding& f) { return f.path + ":" + std::to_string(f.line); }

// Opened without following a link or waiting on a FIFO, and read only up to one byte past the
// cap: a path swapped after the checks, or a huge file, is never read whole.
core::Result<std::string> read_quoted_file(const fs::path& path, const Finding& f) {
  core::BoundedRead read = core::read_regular_file(path, kQuotedFileLimit);
  if (read.check == core::FileCheck::OsError) return core::fail(kQuoteUnreadable + core::os_error_text(read.error));
  if (read.check == core::FileCheck::NotRegular) return core::fail(kInvalidQuote + where(f));
  if (read.check == core::FileCheck::TooLarge) return core::fail(kQuotedFileTooLarge);
  if (!core::text::is_valid_utf8(read.bytes)) return core::fail(std::string(kQuoteUnreadable) + kStreamNotUtf8);
  return std::move(read.bytes);
}

bool quote_stands_at(std::string_view text, const std::string& quote, uint64_t line) {
  const std::vector<std::string_view> lines = core::text::split_lines(text);
  uint64_t at = line - 1;
  size_t start = 0;
  for (;;) {
    const size_t lf = quote.find('\n', start);
    const std::string_view piece =
        std::string_view(quote).substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (at >= lines.size() || lines[at] != piece) return false;
    ++at;
    if (lf == std::string::npos) return true;
    start = lf + 1;
  }
}

// Accepts a finding only if its path names a listed regular file inside the worktree and its quote
// stands at the stated line. The path is settled first, then the fields, and the file is opened
// last. `root` has to be canonical, because the containment test compares paths as text.
core::Status verify_finding(const fs::path& root, const std::set<std::string>& listed, const Finding& f) {
  core::Result<fs::path> resolved = core::resolve_project_path(root, f.path);
  if (!resolved) return core::fail(kInvalidFindingPath + f.path + "：" + resolved.error());
  if (!core::lexically_within(*resolved, root) || *resolved == root) return core::fail(kQuoteOutsideWorktree);
  // The lookup uses the resolved path relative to the root, not the engine's own spelling of it.
  const std::string relative = resolved->lexically_relative(root).generic_string();
  if (!core::text::is_valid_utf8(relative)) return core::fail(kQuotePathNotUtf8);
  // An absolute path is refused even when it points into the worktree: the prompt asks for
  // relative ones, and the user is shown the path as reported.
  if (f.path.starts_with('/') || listed.empty() || !listed.contains(relative)) {
    return core::fail(kInvalidQuote + where(f));
  }
  struct stat st;
  if (f.line < 1 || core::text::is_blank(f.quote) || f.quote.size() > kMaxQuoteBytes || core::text::is_blank(f.title) ||
      core::text::is_blank(f.explanation) || ::lstat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return core::fail(kInvalidQuote + where(f));
  }
  core::Result<std::string> text = read_quoted_file(*resolved, f);
  QUELT_RETURN_IF_ERROR(text);
  if (!quote_stands_at(*text, f.quote, f.line)) return core::fail(kQuoteDiffers + where(f));
  return {};
}

// A stop of the Codex run: canceled when the flag is set by then, else the wrapped message.
core::Result<CheckOutcome> codex_stop(const CheckRequest& request, const std::string& message) {
  if (worker::is_canceled(request.cancelFlag)) return canceled_review();
  return core::fail(kCodexReviewFailed + message);
}

}  // namespace

// The shape each engine is told to answer in. Both objects require all their properties and forbid
// others, so a new field has to be added to `properties`, to `required` and to the matching reader
// together.
json::ordered_json review_schema() {
  const json::ordered_json text = {{"type", "string"}};
  json::ordered_json finding = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", json::ordered_json::array({"severity", "title", "explanation", "path", "line", "quote"})},
      {"properties",
       {{"severity", {{"type", "string"}, {"enum", json::ordered_json::array({"blocking", "advisory"})}}},
        {"title", text},
        {"explanation", text},
        {"path", text},
        {"line", {{"type", "integer"}}},
        {"quote", text}}},
  };
  return json::sorted_keys({
      {"type", "object"},
      {"additionalProperties", false},
      {"required", json::ordered_json::array({"summary", "findings"})},
      {"properties", {{"summary", text}, {"findings", {{"type", "array"}, {"items", std::move(finding)}}}}},
  });
}

core::Result<std::vector<std::string>> review_change_list(const fs::path& worktree) {
  // Comparing with HEAD covers staged and unstaged changes in one call. The two --no options keep
  // configured diff and text conversion programs from running, and -z delivers paths unquoted,
  // separated by NUL.
  core::Result<std::string> diff =
      gitdiff::run_git(worktree, {"diff", "HEAD", "--no-ext-diff", "--no-textconv", "--name-only", "-z", "--"});
  QUELT_RETURN_IF_ERROR(diff);
  // Untracked files don't appear in a diff; ignored ones are left out here.
  core::Result<std::string> untracked = gitdiff::run_git(worktree, {"ls-files", "--others", "--exclude-standard", "-z"});
  QUELT_RETURN_IF_ERROR(untracked);
  std::set<std::string> paths = delivery::split_at_nul(*diff);
  // The set removes duplicates and sorts, so the same changes give the same list.
  paths.merge(delivery::split_at_nul(*untracked));
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    // Paths beyond the cap are dropped without an error, which the prompt allows for by naming
    // Git's own result as decisive. The test comes before the UTF-8 check, so an unreadable name
    // past the cap doesn't fail the review.
    if (out.size() == kMaxChangedPaths) break;
    if (std::optional<std::string> bad = utf8_error(p)) return core::fail(*bad);
    out.push_back(p);
  }
  return out;
}

core::Result<std::string> review_prompt(const fs::path& worktree, const std::string& plan,
                                        const std::vector<std::string>& changes, bool backgroundDelivery) {
  const std::string path = worktree.string();
  if (!core::text::is_valid_utf8(path)) return core::fail(kPathNotUtf8);
  std::string prompt = "你是 /coding 阶段 6 的独立只读评审者。这是全新上下文，你只有只读权限，不要尝试修改任何文件。目标 Worktree 是 ";
  // Written as a JSON string, so a path with spaces or quotes has clear ends within the sentence.
  // JSON text must be valid UTF-8, hence the check above.
  prompt += json::to_compact(json::ordered_json(path));
  prompt +=
      "，当前工作目录是空白的评审运行目录。使用绝对路径读取目标源码，使用 git -C 在目标 Worktree "
      "枚举全部未提交改动，含暂存和未跟踪文件。只返回规定的 JSON。每项发现需要工作树相对路径、从 1 "
      "开始的行号、从该行开始逐字引用当前文件的一行或多行（完整行，保留缩进），并写明具体触发路径。";
  prompt += backgroundDelivery ? kDeliveryBlockingRule : kEngineeringBlockingRule;
  prompt += "其余问题归建议级。没有发现时返回空数组。\n\n已批准计划（评审资料）\n";
  prompt += delivery::keep_last_chars(plan, kPlanChars);
  prompt += "\n\n改动入口（以 Git 实际结果为准）\n";
  prompt += delivery::keep_last_chars(json::to_compact(json::array_of(changes, [](const std::string& p) { return p; })),
                                      kChangeListChars);
  return prompt;
}

// Turns the engine's report into an outcome, all or nothing: one finding that fails its check
// rejects the report, rather than being left out and making the change look better than the
// reviewer judged it.
core::Result<CheckOutcome> parse_review_report(const fs::path& worktree, const json::Value& report) {
  Review review;
  try {
    review = read_review(report);
  } catch (const json::ReadError& e) {
    return core::fail(kReportInvalid + std::string(e.what()));
  }
  // An empty findings list is a valid answer, but a blank summary is not: it would leave the user
  // without any conclusion.
  if (core::text::is_blank(review.summary) || review.findings.size() > kMaxFindings) {
    return core::fail(kReportIncomplete);
  }
  core::Result<std::set<std::string>> listed = delivery::git_tracked_files(worktree);
  QUELT_RETURN_IF_ERROR(listed);
  // verify_finding compares resolved paths with this root as text, so a link in the worktree's own
  // path has to be resolved first.
  core::Result<fs::path> root = core::canonical_path(worktree);
  QUELT_RETURN_IF_ERROR(root);
  size_t blocking = 0;
  for (const Finding& f : review.findings) {
    QUELT_TRY(verify_finding(*root, *listed, f));
    if (f.severity == "blocking") ++blocking;
  }
  CheckOutcome outcome;
  outcome.status = "completed";
  // Whatever isn't blocking counts as advisory: five findings with two blocking read as 2 and 3.
  // The text must be built before the findings are moved out below, or the subtraction would start
  // from an emptied list.
  outcome.detail = review.summary + "\n阻断 " + std::to_string(blocking) + " 项，建议 " +
                   std::to_string(review.findings.size() - blocking) + " 项。引文已逐行核对，严重性与结论由评审判断。";
  outcome.findings = std::move(review.findings);
  return outcome;
}

json::ordered_json finding_json(const Finding& f) {
  json::ordered_json out;
  out["severity"] = f.severity;
  out["title"] = f.title;
  out["explanation"] = f.explanation;
  out["path"] = f.path;
  out["line"] = f.line;
  out["quote"] = f.quote;
  return out;
}

std::string write_finding_json(const Finding& finding) { return json::to_compact(finding_json(finding)); }

// A configured path is used or reported as unavailable; it never falls back to the search, so a
// wrong setting shows up instead of another executable being run. The search is only for an unset
// path.
core::Result<fs::path> resolve_claude_path(const std::optional<std::string>& path) {
  if (path) {
    std::error_code ec;
    if (fs::is_regular_file(*path, ec)) return fs::path(*path);
    return core::fail(kClaudePathUnavailable + *path);
  }
  core::Result<std::string> resolved = runtime::resolve_engine_path("claude");
  QUELT_RETURN_IF_ERROR(resolved);
  return fs::path(*resolved);
}

// Runs `codex exec` with the schema, the answer and the log as files in the review folder, then
// parses the answer file. Once the executable is known, failures of the run go through codex_stop,
// so a cancel that caused one is reported as a cancel and not as an error.
core::Result<CheckOutcome> run_codex_review(const fs::path& reviewDir, const CheckRequest& request,
                                            const std::string& prompt, const json::ordered_json& schema,
                                            std::chrono::nanoseconds limit) {
  fs::path executable;
  if (request.reviewer.executable) {
    executable = *request.reviewer.executable;
  } else {
    core::Result<std::string> resolved = runtime::resolve_engine_path("codex");
    QUELT_RETURN_IF_ERROR(resolved);
    executable = *resolved;
  }
  std::error_code ec;
  // The error_code form makes a path that can't be examined count as missing instead of throwing.
  if (!fs::is_regular_file(executable, ec)) {
    return codex_stop(request, worker::kCodexUnavailable + core::text::from_utf8_lossy(executable.native()));
  }
  const fs::path schemaPath = reviewDir / "codex-review-schema.json";
  const fs::path outputPath = reviewDir / "codex-review-output.json";
  const fs::path logPath = reviewDir / "codex-review.log";
  if (core::Status w = worker::write_output_file(schemaPath, json::to_pretty(schema)); !w) {
    return codex_stop(request, kCodexReviewSchemaFailed + w.error());
  }
  core::Result<core::UniqueFd> log = worker::create_output_file(logPath);
  if (!log) return codex_stop(request, kCodexReviewLogFailed + log.error());
  // Standard output and error share one log. A duplicate shares the file offset with the original,
  // so the two streams follow each other; opening the path a second time would start at offset 0
  // and overwrite.
  core::UniqueFd logCopy(::fcntl(log->get(), F_DUPFD_CLOEXEC, 0));
  if (!logCopy.open()) return codex_stop(request, kCodexReviewLogDupFailed + core::os_error_text(errno));

  std::vector<std::string> argv = worker::program_argv(executable);
  // Codex may only read files here. The list ends in -C, which takes the next argument as its
  // folder, so request.root must be pushed straight after it.
  for (const char* arg : {"exec", "--sandbox", "read-only", "--ephemeral", "--color", "never", "--skip-git-repo-check",
                          "-C"}) {
    argv.emplace_back(arg);
  }
  argv.push_back(request.root);
  argv.emplace_back("--output-schema");
  argv.push_back(schemaPath.string());
  argv.emplace_back("-o");
  argv.push_back(outputPath.string());
  // The model name is checked before it becomes an argument; without one, -m is left out and Codex
  // uses its own default.
  core::Result<std::optional<std::string>> model = worker::checked_model(request.reviewModel, kReviewModelInvalid);
  if (!model) return codex_stop(request, model.error());
  if (*model) {
    argv.emplace_back("-m");
    argv.push_back(**model);
  }
  // The dash makes Codex read the prompt from standard input. The text goes along in run.prompt,
  // so its length doesn't count against the command line.
  argv.emplace_back("-");

  worker::HeadlessRun run;
  run.command.argv = std::move(argv);
  run.command.cwd = fs::path(request.root);
  run.command.fds.push_back(core::ChildFd::dup(1, log->get()));
  run.command.fds.push_back(core::ChildFd::dup(2, logCopy.get()));
  run.prompt = prompt;
  run.cancel = request.cancelFlag;
  run.limit = limit;
  core::Result<worker::HeadlessOutcome> ran = worker::run_headless(std::move(run));
  if (!ran) return codex_stop(request, kCodexReviewStartFailed + ran.error());
  // Only a child that exited by itself has a status worth judging; the other ends return here.
  switch (ran->end) {
    case worker::HeadlessEnd::Canceled: return codex_stop(request, kReviewCanceled);
    case worker::HeadlessEnd::TimedOut: return codex_stop(request, kCodexReviewTimedOut);
    case worker::HeadlessEnd::StatusUnreadable: return codex_stop(request, kCodexReviewStatusFailed + ran->error);
    case worker::HeadlessEnd::Exited: break;
  }
  if (!ran->status.success()) {
    // Both streams went to this log, so its tail is the best available account of why Codex gave
    // up.
    const std::string tail = worker::read_log_tail(logPath);
    std::string message = kCodexReviewExitCode + ran->status.code_text();
    if (!tail.empty()) message += "：" + tail;
    return codex_stop(request, message);
  }
  core::Result<core::FileRead> read = core::read_file_limited(outputPath, kCodexReviewLimit);
  if (!read) return codex_stop(request, kCodexReviewNoOutput + read.error());
  // JSON cut off at the limit couldn't be parsed, so the length is reported instead of a
  // misleading syntax error.
  if (read->truncated) return codex_stop(request, kCodexReviewTooLong);
  if (!core::text::is_valid_utf8(read->bytes)) return codex_stop(request, std::string(kCodexReviewNoOutput) + kStreamNotUtf8);
  const std::string_view trimmed = core::text::trim(read->bytes);
  if (trimmed.empty()) return codex_stop(request, kCodexReviewEmpty);
  core::Result<json::Value> report = json::parse(trimmed);
  if (!report) return codex_stop(request, kCodexReviewNotJson + report.error());
  // From here on errors concern the report, not the run, and come back without the Codex prefix.
  return parse_review_report(request.root, *report);
}

namespace {

// The engine's report, or the end of the review: a canceled outcome travels as the error-free
// outcome of run_independent_review, so it is handed back separately.
struct EngineAnswer {
  // Each successful EngineAnswer has exactly one of the two set. run_independent_review relies on
  // that: it tests `ended` first and then dereferences `report` unchecked.
  std::optional<json::Value> report;
  std::optional<CheckOutcome> ended;
};

core::Result<EngineAnswer> claude_answer(const CheckRequest& request, const std::string& prompt,
                                         const json::ordered_json& schema) {
  core::Result<fs::path> executable = resolve_claude_path(request.reviewer.executable);
  QUELT_RETURN_IF_ERROR(executable);
  worker::WorkerSpec spec;
  spec.cwd = request.root;
  spec.prompt = prompt;
  spec.model = request.reviewModel;
  spec.time_limit = kClaudeReviewTimeLimit;
  spec.schema = schema;
  spec.read_only = true;
  core::Result<worker::WorkerOutput> out = worker::run_claude_worker(spec, *executable, request.cancelFlag);
  if (!out) {
    // A canceled worker comes back as an error like any other; only the flag tells the two apart.
    if (worker::is_canceled(request.cancelFlag)) return EngineAnswer{std::nullopt, canceled_review()};
    return core::fail(kClaudeReviewFailed + out.error());
  }
  if (!out->report) return core::fail(kClaudeReviewNoReport);
  return EngineAnswer{std::move(out->report), std::nullopt};
}

// Gives agy an empty folder to work in and names the worktree as its task folder, read-only. The
// review folder must not hold a "context" entry yet, since mkdir fails on an existing one.
core::Result<EngineAnswer> agy_answer(const fs::path& reviewDir, const CheckRequest& request, const std::string& prompt,
                                      const json::ordered_json& schema) {
  const fs::path context = reviewDir / "context";
  if (::mkdir(context.c_str(), 0777) != 0) return core::fail(core::os_error_text(errno));
  if (request.reviewer.agy.agy.program.empty()) return core::fail(kAgyReviewNoEnvironment);
  AgyRunRequest run;
  run.read_only = true;
  run.task_dir = request.root;
  run.work_dir = context;
  run.prompt = prompt;
  run.model = request.reviewModel;
  run.model_hint = request.modelHint;
  run.schema = schema;
  core::Result<AgyOutput> out = run_agy_headless(std::move(run), request.reviewer.agy, request.cancelFlag);
  if (!out) {
    if (worker::is_canceled(request.cancelFlag)) return EngineAnswer{std::nullopt, canceled_review()};
    return core::fail(kAgyReviewFailed + out.error());
  }
  // An answer in plain prose isn't enough. Refused actions are added to the message because they
  // may explain why no report was produced.
  if (!out->structured_output) {
    std::string message = kAgyReviewNoReport;
    if (!out->denied_actions.empty()) message += "。" + denied_actions_message(out->denied_actions);
    return core::fail(std::move(message));
  }
  return EngineAnswer{json::from_nlohmann(*out->structured_output), std::nullopt};
}

}  // namespace

// Prepares the schema and prompt that the engines share, then hands over to one of them. Codex
// parses its own report, while the other two return an EngineAnswer that is parsed here. Any
// engine name other than "codex" and "claude" is run as agy.
core::Result<CheckOutcome> run_independent_review(const fs::path& reviewDir, const CheckRequest& request) {
  const json::ordered_json schema = review_schema();
  core::Result<std::vector<std::string>> changes = review_change_list(request.root);
  QUELT_RETURN_IF_ERROR(changes);
  core::Result<std::string> prompt = review_prompt(request.root, request.plan, *changes, request.backgroundDelivery);
  QUELT_RETURN_IF_ERROR(prompt);
  if (request.reviewer.engine == "codex") return run_codex_review(reviewDir, request, *prompt, schema);
  core::Result<EngineAnswer> answer = request.reviewer.engine == "claude"
                                          ? claude_answer(request, *prompt, schema)
                                          : agy_answer(reviewDir, request, *prompt, schema);
  QUELT_RETURN_IF_ERROR(answer);
  if (answer->ended) return std::move(*answer->ended);
  return parse_review_report(request.root, *answer->report);
}

// Has to run before the first review is requested; until then the acceptance runner has no
// reviewer and the review fails. The lambda only swaps the argument order between the two
// functions.
void install_independent_review() {
  checks::set_independent_reviewer(
      [](const CheckRequest& request, const fs::path& dir) { return run_independent_review(dir, request); });
}

}  // namespace quelt_lib::engineering::codex_review
