/*
 * Carries one task through a Codex or Claude Code process and turns what it leaves behind into a
 * WorkerOutput. Both workers take the same path: check the executable, create output files in a
 * run folder, build the arguments, run to exit status 0, then read and parse the answer. The
 * shared helpers get an EngineTexts, so one piece of code reports in either engine's words. The
 * engines differ in where the answer lands: Codex writes its last message to a file of its own,
 * while Claude Code prints JSON on standard output.
 */
#include "agy/worker/worker.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/fs.hpp"
#include "core/run_dir.hpp"
#include "core/text.hpp"
#include "agy/worker/run_utils.hpp"

namespace quelt_lib::runtime::worker {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

// The texts in which one engine reports the ends of its run.
struct EngineTexts {
  WorkerEngine engine;
  // unavailable, startFailed, statusFailed and exitCode are prefixes to which a detail is
  // appended; timedOut, answerTooLong and finished are used whole.
  const char* unavailable;
  const char* startFailed;
  const char* statusFailed;
  const char* exitCode;
  const char* timedOut;
  const char* answerTooLong;
  const char* finished;
};

constexpr EngineTexts kCodex{WorkerEngine::Codex, kCodexUnavailable, kCodexStartFailed, kCodexStatusFailed,
                             kCodexExitCode, kCodexTimedOut, kCodexAnswerTooLong, "Codex 执行完成"};
constexpr EngineTexts kClaude{WorkerEngine::Claude, kClaudeUnavailable, kClaudeStartFailed,
                              kClaudeStatusFailed, kClaudeExitCode, kClaudeTimedOut, kClaudeAnswerTooLong,
                              "Claude Code 执行完成"};

using Clock = std::chrono::steady_clock;

// The steady clock never runs backwards, so the difference is not negative and the cast to
// unsigned cannot wrap.
uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

WorkerEvent event_of(const EngineTexts& texts, std::string message, const char* stage, uint64_t elapsed,
                     bool readOnly) {
  return WorkerEvent{std::move(message), stage, elapsed, readOnly, texts.engine};
}

// The path is tested as a file, with no search of PATH, so a bare program name would be looked up
// in the current directory. Symbolic links are followed, and an error from the test counts as
// unavailable.
core::Status check_executable(const EngineTexts& texts, const fs::path& executable) {
  std::error_code ec;
  if (!fs::is_regular_file(executable, ec)) {
    return core::fail(texts.unavailable + core::text::from_utf8_lossy(executable.native()));
  }
  return {};
}

// out and err are plain numbers whose owners stay with the caller; both workers keep those owners
// alive until the run has returned.
HeadlessRun run_of(const WorkerSpec& spec, std::vector<std::string> argv, const CancelFlag& cancel, int out,
                   int err) {
  HeadlessRun run;
  run.command.argv = std::move(argv);
  run.command.cwd = spec.cwd;
  run.command.fds.push_back(core::ChildFd::dup(1, out));
  run.command.fds.push_back(core::ChildFd::dup(2, err));
  run.prompt = spec.prompt;
  run.cancel = cancel;
  run.limit = spec.time_limit;
  return run;
}

// The run up to the child's exit with status 0; every other end is the engine's text.
core::Status run_to_success(const EngineTexts& texts, HeadlessRun run, const fs::path& tailOf) {
  core::Result<HeadlessOutcome> outcome = run_headless(std::move(run));
  if (!outcome) return core::fail(texts.startFailed + outcome.error());
  // The exit status is looked at only after Exited; the other ends return their own text first.
  switch (outcome->end) {
    case HeadlessEnd::Canceled: return core::fail(kWorkerCanceled);
    case HeadlessEnd::TimedOut: return core::fail(texts.timedOut);
    case HeadlessEnd::StatusUnreadable: return core::fail(texts.statusFailed + outcome->error);
    case HeadlessEnd::Exited: break;
  }
  if (outcome->status.success()) return {};
  const std::string tail = read_log_tail(tailOf);
  // With a code text of 1 and a log ending in "boom", Codex gives "Codex 退出码 1：boom"; with an
  // empty tail the colon is left out too.
  std::string message = texts.exitCode + outcome->status.code_text();
  if (!tail.empty()) message += "：" + tail;
  return core::fail(std::move(message));
}

// Missing or unreadable counts as empty; more than the cap is the engine's error.
core::Result<std::string> read_answer(const EngineTexts& texts, const fs::path& path) {
  core::Result<core::FileRead> read = core::read_file_limited(path, kAnswerLimit);
  if (!read) return std::string();
  // A cut answer is refused instead of being passed on as if complete. The cap applies to the raw
  // bytes, before trimming, so surrounding blanks count towards it.
  if (read->truncated) return core::fail(texts.answerTooLong);
  return std::string(core::text::trim(core::text::from_utf8_lossy(read->bytes)));
}

}  // namespace

// Only a successful run returns its events. Any failure returns the error text alone, and the
// "started" event goes with the discarded output.
core::Result<WorkerOutput> run_codex_worker(const WorkerSpec& spec, const fs::path& executable,
                                            const CancelFlag& cancel) {
  QUELT_TRY(check_executable(kCodex, executable));
  // The clock starts before the run folder is made, so the duration covers setup and reading the
  // answer as well as the process.
  const Clock::time_point start = Clock::now();
  // Used twice: in the event's text and as the value of --sandbox.
  const char* mode = spec.read_only ? "read-only" : "workspace-write";
  WorkerOutput output;
  output.engine = WorkerEngine::Codex;
  output.events.push_back(event_of(kCodex, std::string("启动 Codex (") + mode + ")", "started", 0, spec.read_only));

  core::Result<core::RunTempDir> dir = core::create_run_temp_dir("codex-worker");
  QUELT_RETURN_IF_ERROR(dir);
  const fs::path logPath = dir->path() / "worker.log";
  const fs::path lastMessage = dir->path() / "last-message.txt";
  core::Result<core::UniqueFd> log = create_output_file(logPath);
  if (!log) return core::fail(kCodexLogFailed + log.error());
  // Standard output and standard error both go to the log. A duplicate shares the file offset with
  // the first descriptor, so the two streams follow one another; a second open would have its own
  // offset and write over the first stream's text.
  core::UniqueFd logCopy(::fcntl(log->get(), F_DUPFD_CLOEXEC, 0));
  if (!logCopy.open()) return core::fail(kCodexLogDupFailed + core::os_error_text(errno));

  std::vector<std::string> argv = program_argv(executable);
  // -C has to stay last, because the working directory pushed next is its value.
  for (const char* arg : {"exec", "--sandbox", mode, "--ephemeral", "--color", "never", "--skip-git-repo-check", "-C"}) {
    argv.emplace_back(arg);
  }
  argv.push_back(spec.cwd.string());
  // With -o Codex writes its final message to this file, which keeps the answer apart from the
  // progress output in the log.
  argv.emplace_back("-o");
  argv.push_back(lastMessage.string());
  // Codex takes the schema as a file path, so it must be on disk before the process starts.
  if (spec.schema) {
    const fs::path schemaPath = dir->path() / "schema.json";
    if (core::Status w = write_output_file(schemaPath, json::to_pretty(json::sorted_keys(*spec.schema))); !w) {
      return core::fail(kSchemaWriteFailed + w.error());
    }
    argv.emplace_back("--output-schema");
    argv.push_back(schemaPath.string());
  }
  // Two layers: an error ends the worker before anything is launched, and an empty optional leaves
  // out -m, so the CLI picks its own model.
  core::Result<std::optional<std::string>> model = checked_model(spec.model, kCodexModelInvalid);
  QUELT_RETURN_IF_ERROR(model);
  if (*model) {
    argv.emplace_back("-m");
    argv.push_back(**model);
  }
  // The dash makes Codex read the prompt from standard input.
  argv.emplace_back("-");

  QUELT_TRY(run_to_success(kCodex, run_of(spec, std::move(argv), cancel, log->get(), logCopy.get()), logPath));

  core::Result<std::string> text = read_answer(kCodex, lastMessage);
  QUELT_RETURN_IF_ERROR(text);
  output.text = std::move(*text);
  // Text that does not parse is no failure: the run still succeeds with its text, and report stays
  // unset. A caller that asked for a schema must handle that case.
  if (spec.schema && !output.text.empty()) {
    core::Result<json::Value> parsed = json::parse(output.text);
    if (parsed) output.report = std::move(*parsed);
  }
  output.duration_ms = elapsed_ms(start);
  output.events.push_back(event_of(kCodex, kCodex.finished, "finished", output.duration_ms, spec.read_only));
  return output;
}

core::Result<WorkerOutput> run_claude_worker(const WorkerSpec& spec, const fs::path& executable,
                                             const CancelFlag& cancel) {
  QUELT_TRY(check_executable(kClaude, executable));
  const Clock::time_point start = Clock::now();
  // This text is only for the event; the matching arguments are chosen further down from the same
  // flag.
  const char* mode = spec.read_only ? "plan/read-only" : "acceptEdits";
  WorkerOutput output;
  output.engine = WorkerEngine::Claude;
  output.events.push_back(
      event_of(kClaude, std::string("启动 Claude Code (") + mode + ")", "started", 0, spec.read_only));

  core::Result<core::RunTempDir> dir = core::create_run_temp_dir("claude-worker");
  QUELT_RETURN_IF_ERROR(dir);
  const fs::path stdoutPath = dir->path() / "claude.stdout.json";
  const fs::path stderrPath = dir->path() / "claude.stderr.log";
  // The two streams need separate files: standard output is parsed as JSON, and log lines mixed
  // into it would break the parse.
  core::Result<core::UniqueFd> out = create_output_file(stdoutPath);
  if (!out) return core::fail(kClaudeOutputFailed + out.error());
  core::Result<core::UniqueFd> err = create_output_file(stderrPath);
  if (!err) return core::fail(kClaudeLogFailed + err.error());

  std::vector<std::string> argv = program_argv(executable);
  // --permission-mode ends the list so that the next argument, plan or acceptEdits, becomes its
  // value.
  for (const char* arg : {"-p", "--output-format", "json", "--no-session-persistence", "--permission-prompts", "none",
                          "--permission-mode"}) {
    argv.emplace_back(arg);
  }
  if (spec.read_only) {
    for (const char* arg : {"plan", "--disallowedTools", "Edit,Write,NotebookEdit,Bash"}) argv.emplace_back(arg);
  } else {
    argv.emplace_back("acceptEdits");
  }
  if (spec.schema) {
    argv.emplace_back("--json-schema");
    // Unlike Codex, Claude Code gets the schema's text itself as the argument, so no file is
    // written.
    argv.push_back(json::to_compact(json::sorted_keys(*spec.schema)));
  }
  core::Result<std::optional<std::string>> model = checked_model(spec.model, kClaudeModelInvalid);
  QUELT_RETURN_IF_ERROR(model);
  if (*model) {
    argv.emplace_back("--model");
    argv.push_back(**model);
  }

  HeadlessRun run = run_of(spec, std::move(argv), cancel, out->get(), err->get());
  // Keeps the CLI from updating itself during the run.
  run.command.env.push_back({"DISABLE_AUTOUPDATER", "1"});
  QUELT_TRY(run_to_success(kClaude, std::move(run), stderrPath));

  core::Result<std::string> trimmed = read_answer(kClaude, stdoutPath);
  QUELT_RETURN_IF_ERROR(trimmed);
  core::Result<json::Value> answer = json::parse(*trimmed);
  // Output that is not JSON is kept as the answer's text, without token counts or a report.
  if (!answer) {
    output.text = std::move(*trimmed);
  } else {
    if (const json::Value* usage = json::object_member(*answer, "usage")) {
      output.input_tokens = json::unsigned_member(*usage, "input_tokens");
      output.output_tokens = json::unsigned_member(*usage, "output_tokens");
    }
    if (spec.schema) output.report = extract_claude_report(*answer);
    const std::string* result = json::string_member(*answer, "result");
    // An answer of {"result":"ok","usage":{"input_tokens":12}} gives the text "ok" and 12 input
    // tokens. Without a string result, the whole JSON text is used.
    output.text = result ? *result : std::move(*trimmed);
  }
  output.duration_ms = elapsed_ms(start);
  output.events.push_back(event_of(kClaude, kClaude.finished, "finished", output.duration_ms, spec.read_only));
  return output;
}

// For {"structured_output":null,"result":"{\"summary\":\"x\"}"} the null is passed over and the
// parsed result is returned. No shape is checked: a result of "42" yields the number 42, so the
// reader of the report has to validate it.
std::optional<json::Value> extract_claude_report(const json::Value& answer) {
  if (!answer.is_object()) return std::nullopt;
  const json::Value* structured = answer.find("structured_output");
  if (structured && !structured->is_null()) return *structured;
  if (const std::string* result = json::string_member(answer, "result")) {
    core::Result<json::Value> parsed = json::parse(core::text::trim(*result));
    if (parsed) return std::move(*parsed);
  }
  if (answer.find("summary")) return answer;
  return std::nullopt;
}

}  // namespace quelt_lib::runtime::worker
