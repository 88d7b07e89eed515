/*
 * Runs agy once as a child process and turns its JSON answer into an AgyOutput. run_agy_headless
 * refuses unusable input, picks a model, prepares a temporary directory, settings and arguments,
 * starts the child with its output sent to files in that directory, and parses stdout only after a
 * successful exit. The ModelPick made early steers the later steps: it decides whether the
 * gateway's catalogue enters the settings, whether --model is passed, which account check applies
 * and which environment the child gets.
 */
#include "engineering/agy_headless/agy_headless.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include "core/fd.hpp"
#include "core/fd_io.hpp"
#include "core/fs.hpp"
#include "core/run_dir.hpp"
#include "core/text.hpp"
#include "engineering/checks/command_runner.hpp"
#include "engineering/common/messages.hpp"
#include "agy/worker/run_utils.hpp"

namespace quelt_lib::engineering {

namespace fs = std::filesystem;
using core::json::ordered_json;

namespace {

constexpr std::string_view kTaskDirPatternChars = "()*?[]{}";
constexpr size_t kExcerptChars = 200;

bool looks_like_gateway_model(std::string_view name) { return name.starts_with(wrenko::kGatewayModelPrefix); }

std::string prefixed(const std::string& id) { return std::string(wrenko::kGatewayModelPrefix) + id; }

// The catalogue stays empty, and a missing model means that no --model is passed, which leaves the
// choice to agy.
ModelPick own_account(std::optional<std::string> model) { return ModelPick{{}, std::move(model), false}; }

ModelPick through_gateway(std::vector<wrenko::WrenkoModel> catalogue, std::string model) {
  return ModelPick{std::move(catalogue), std::move(model), true};
}

// Drops the parse error, because find_answer tries several candidates and a failed one only means
// going on to the next.
std::optional<core::json::Value> parse_json(std::string_view text) {
  core::Result<core::json::Value> parsed = core::json::parse(text, {.keep_duplicates = false, .track_positions = false});
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The whole text goes first, since an answer spread over several lines would not be found by the
// line scan below.
std::optional<core::json::Value> find_answer(std::string_view trimmed) {
  if (std::optional<core::json::Value> whole = parse_json(trimmed)) return whole;
  // Log lines may come first: the last line that is a JSON object is the answer.
  std::string_view rest = trimmed;
  // Walks upwards from the last line. With a log line, then {"status":"SUCCESS"}, then "done", it
  // skips "done" for lacking a brace and returns the middle line. A line that starts with a brace
  // but does not parse is passed over too.
  while (!rest.empty()) {
    const size_t cut = rest.rfind('\n');
    std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::text::trim(line);
    if (line.empty() || line.front() != '{') continue;
    if (std::optional<core::json::Value> answer = parse_json(line)) return answer;
  }
  return std::nullopt;
}

// An absent string reads as empty, so an answer without a status later fails the comparison with
// SUCCESS instead of passing unnoticed.
std::string string_or_empty(const core::json::Value& answer, std::string_view key) {
  const std::string* s = core::json::string_member(answer, key);
  return s ? *s : std::string();
}

// The file is readable by its owner only. write_all hands back the error number itself, so errno
// is consulted just for the open.
core::Status write_schema(const fs::path& path, const ordered_json& schema) {
  const std::string text = core::json::to_compact(core::json::sorted_keys(schema));
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.open()) return core::fail(core::os_error_text(errno));
  if (int err = core::write_all(fd.get(), text); err != 0) return core::fail(core::os_error_text(err));
  return {};
}

// Turns a thrown std::exception into an error result, so that run_agy_headless has one way to
// handle failure.
core::Result<ModelPick> pick_guarded(const std::optional<AgyGateway>& gateway, const AgyRunRequest& request) {
  try {
    return pick_gateway_model(gateway, request.model, request.model_hint);
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
}

}  // namespace

// Drops one trailing parenthesised part and the case, so "Model A (High)" and "model a" share the
// key "model a". Text that is only "(High)" gives an empty key.
std::string model_label_key(std::string_view text) {
  std::string_view key = core::text::trim(text);
  if (key.ends_with(')')) {
    const size_t open = key.rfind('(');
    if (open != std::string_view::npos) key = core::text::trim(key.substr(0, open));
  }
  return core::text::to_lower(key);
}

// The order of preference is the explicit model, the hint, the configured default, then the first
// catalogue entry. The hint and the default count only when there is a gateway.
core::Result<ModelPick> pick_gateway_model(const std::optional<AgyGateway>& gateway,
                                           const std::optional<std::string>& model,
                                           const std::optional<std::string>& modelHint) {
  const std::string given = model ? std::string(core::text::trim(*model)) : std::string();
  const bool gatewayLooking = looks_like_gateway_model(given);
  if (!gateway) {
    if (given.empty()) return own_account(std::nullopt);
    if (gatewayLooking) return core::fail(kAgyGatewayDisabled);
    return own_account(given);
  }
  core::Result<std::vector<wrenko::WrenkoModel>> catalogue = wrenko::fetch_gateway_models(gateway->baseUrl);
  if (!catalogue) {
    // Without a catalogue neither the hint nor the default can be resolved, so an empty name fails
    // here just as a gateway name does.
    if (given.empty() || gatewayLooking) return core::fail(kAgyGatewayUnavailable + catalogue.error());
    return own_account(given);  // an agy model needs no gateway
  }
  if (!given.empty()) {
    if (std::optional<std::string> resolved = wrenko::resolve_gateway_model(given, *catalogue)) {
      return through_gateway(std::move(*catalogue), std::move(*resolved));
    }
    return own_account(given);
  }
  if (modelHint) {
    const std::string hint = model_label_key(*modelHint);
    // An empty key is skipped, as it would match an entry whose own label also reduces to nothing.
    if (!hint.empty()) {
      for (const wrenko::WrenkoModel& entry : *catalogue) {
        if (hint == model_label_key(entry.id) || hint == model_label_key(wrenko::gateway_model_id(entry.id)) ||
            hint == model_label_key(entry.displayName)) {
          // `entry` refers into the catalogue that the next line moves away, so the name is built
          // first; returning at once also ends the loop over the moved vector.
          std::string chosen = prefixed(entry.id);
          return through_gateway(std::move(*catalogue), std::move(chosen));
        }
      }
    }
  }
  const std::string fallback(core::text::trim(gateway->defaultModel));
  if (!fallback.empty()) {
    std::optional<std::string> resolved = wrenko::resolve_gateway_model(fallback, *catalogue);
    // A configured default that is gone from the catalogue is an error, so the user learns of it
    // instead of silently getting the first model.
    if (!resolved) {
      return core::fail("设置里的 Wrenko 默认模型“" + fallback + "”不在网关清单中，请在设置里重新选择");
    }
    return through_gateway(std::move(*catalogue), std::move(*resolved));
  }
  std::string first = prefixed(catalogue->front().id);
  return through_gateway(std::move(*catalogue), std::move(first));
}

// Adds the path as given and with forward slashes, skipping forms already listed: /tmp/t adds one
// entry, a path holding a backslash two. Invalid bytes are replaced because the text ends up in
// JSON.
void add_permission_path(std::vector<std::string>& list, const fs::path& path) {
  const std::string text = core::text::from_utf8_lossy(path.native());
  if (text.empty()) return;
  for (const std::string& form : {text, core::text::replace_all(text, "\\", "/")}) {
    bool present = false;
    for (const std::string& have : list) present = present || have == form;
    if (!present) list.push_back(form);
  }
}

ordered_json agy_headless_settings(const AgyRunRequest& request, const ModelPick& pick) {
  ordered_json settings = ordered_json::object();
  if (pick.via_gateway) {
    settings["customModelsConfig"] = wrenko::gateway_custom_models(pick.catalogue);
    settings["modelProvider"] = "gemini";
  }
  if (request.read_only) {
    // nlohmann reads a braced pair as key and value only when every element of the list is such a
    // pair; the two plain strings therefore stay an array under "deny".
    settings["permissions"] = {{"deny", {"write_file(*)", "edit_file(*)"}}};
  } else {
    std::vector<std::string> paths;
    add_permission_path(paths, request.task_dir);
    // When the directory is reached through a symbolic link, its resolved path is allowed as well.
    // If it cannot be resolved, the given path stands alone.
    std::error_code ec;
    const fs::path canonical = fs::canonical(request.task_dir, ec);
    if (!ec) add_permission_path(paths, canonical);
    ordered_json allow = ordered_json::array();
    for (const std::string& path : paths) {
      allow.push_back("write_file(" + path + "/**)");
      allow.push_back("write_file(" + path + ")");
      allow.push_back("edit_file(" + path + "/**)");
      allow.push_back("edit_file(" + path + ")");
    }
    settings["permissions"] = {{"allow", std::move(allow)}};
  }
  return core::json::sorted_keys(settings);
}

std::vector<std::string> agy_headless_args(const AgyRunRequest& request, const std::string& prompt,
                                           const ModelPick& pick, const ordered_json& settings,
                                           const std::optional<fs::path>& schemaPath) {
  std::vector<std::string> args = {"-p",       prompt,    "--output-format",         "json",
                                   "--mode",   "accept-edits", "--disable-slash-commands", "--print-timeout",
                                   "29m",      "--settings", core::json::to_compact(core::json::sorted_keys(settings))};
  if (pick.model) {
    args.push_back("--model");
    args.push_back(*pick.model);
  }
  if (schemaPath) {
    args.push_back("--json-schema");
    args.push_back(schemaPath->string());
  }
  // A read-only run is given the task directory here; a writing run has it in the allow rules of
  // its settings.
  if (request.read_only) {
    args.push_back("--add-dir");
    args.push_back(request.task_dir.string());
  }
  return args;
}

core::Result<std::string> read_agy_stdout(const fs::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.open()) return core::fail(kAgyUnreadableOutput + core::os_error_text(errno));
  std::string bytes;
  if (int err = core::read_up_to(fd.get(), bytes, kAgyStdoutLimit); err != 0) {
    return core::fail(kAgyUnreadableOutput + core::os_error_text(err));
  }
  // Checked before parsing, so that the parser and the excerpt in its error message work on
  // well-formed text.
  if (!core::text::is_valid_utf8(bytes)) return core::fail(std::string(kAgyUnreadableOutput) + kStreamNotUtf8);
  return bytes;
}

core::Result<AgyOutput> parse_agy_output(std::string_view text) {
  const std::string_view trimmed = core::text::trim(text);
  std::optional<core::json::Value> answer = find_answer(trimmed);
  if (!answer) return core::fail(kAgyUnparsableOutput + std::string(core::text::take_chars(trimmed, kExcerptChars)));
  AgyOutput output;
  // Valid JSON that is not an object, such as 42, yields an empty output, whose empty status the
  // caller then rejects.
  if (!answer->is_object()) return output;
  if (const core::json::Value* denied = core::json::array_member(*answer, "denied_actions")) {
    for (const core::json::Value& entry : denied->items()) {
      if (!entry.is_object()) continue;
      const std::string* action = core::json::string_member(entry, "action");
      if (action == nullptr) continue;
      // Repeats are dropped and first-seen order is kept: write, edit, write becomes write, edit.
      bool seen = false;
      for (const std::string& have : output.denied_actions) seen = seen || have == *action;
      if (!seen) output.denied_actions.push_back(*action);
    }
  }
  output.status = string_or_empty(*answer, "status");
  output.response = string_or_empty(*answer, "response");
  const core::json::Value* structured = core::json::member(*answer, "structured_output");
  // An explicit null counts as no structured output.
  if (structured != nullptr && !structured->is_null()) output.structured_output = core::json::to_nlohmann(*structured);
  return output;
}

std::string denied_actions_message(const std::vector<std::string>& actions) {
  std::string text = "agy 拒绝了以下动作：";
  for (size_t i = 0; i < actions.size(); ++i) {
    if (i > 0) text += "、";
    text += actions[i];
  }
  return text;
}

core::Result<AgyOutput> run_agy_headless(AgyRunRequest request, const AgyHeadlessConfig& config,
                                         const std::shared_ptr<std::atomic<bool>>& cancel) {
  if (core::text::ascii_iequals(config.agy.program, "cmd.exe")) return core::fail(kAgyCmdShim);
  if (request.task_dir.native().find_first_of(kTaskDirPatternChars) != std::string::npos) {
    return core::fail(kAgyTaskDirPattern);
  }
  // Bytes bound the characters from above, so only a long prompt is counted.
  if (request.prompt.size() > kAgyPromptLimit && core::text::char_count(request.prompt) > kAgyPromptLimit) {
    return core::fail(kAgyPromptTooLong);
  }
  std::optional<AgyGateway> gateway;
  if (config.gatewayBaseUrl) gateway = AgyGateway{*config.gatewayBaseUrl, config.gatewayModel};
  core::Result<ModelPick> pick = pick_guarded(gateway, request);
  QUELT_RETURN_IF_ERROR(pick);
  // Tested after the pick, because only then is it known whether the run uses agy's own account; a
  // gateway run is not held up by a switch.
  if (!pick->via_gateway && config.accountSwitch && account_switch::agy_account_switch_active(*config.accountSwitch)) {
    return core::fail(kAgyAccountSwitching);
  }

  core::Result<core::RunTempDir> runDir = core::create_run_temp_dir("agy");
  QUELT_RETURN_IF_ERROR(runDir);
  // A reference into runDir, which has to stay in scope until the output files have been read.
  const fs::path& dir = runDir->path();
  std::optional<fs::path> schemaPath;
  if (request.schema) {
    schemaPath = dir / "schema.json";
    QUELT_TRY(write_schema(*schemaPath, *request.schema));
  }
  const ordered_json settings = agy_headless_settings(request, *pick);
  const std::vector<std::string> args = agy_headless_args(request, request.prompt, *pick, settings, schemaPath);

  core::SpawnSpec command;
  command.argv.push_back(config.agy.program);
  command.argv.insert(command.argv.end(), config.agy.args.begin(), config.agy.args.end());
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  core::Result<std::string> searchPath = checks::command_search_path();
  QUELT_RETURN_IF_ERROR(searchPath);
  // The program is looked up on this PATH, the child's, not on ours.
  checks::set_search_path(command, std::move(*searchPath));
  command.cwd = request.work_dir;
  // Standard input is at its end from the start, so agy cannot wait for someone to type.
  command.fds.push_back(core::ChildFd::open(0, "/dev/null", O_RDONLY));
  // via_gateway is set only when a gateway was passed in, so the second test merely guards the
  // dereference below.
  if (pick->via_gateway && config.gatewayBaseUrl) {
    command.env.push_back({"GEMINI_API_KEY", wrenko::kGatewayPlaceholderKey});
    command.env.push_back({"GOOGLE_GEMINI_BASE_URL", *config.gatewayBaseUrl});
  }

  const fs::path stdoutPath = dir / "agy.stdout";
  const fs::path stderrPath = dir / "agy.stderr";
  core::Result<checks::CheckRun> run = checks::run_check_command(std::move(command), cancel, stdoutPath, stderrPath);
  QUELT_RETURN_IF_ERROR(run);
  // Cancellation arrives as a value, not as an error, and must be ruled out first: std::get throws
  // on the wrong alternative.
  if (std::holds_alternative<checks::CheckCanceled>(*run)) return core::fail(kAgyCanceled);
  const core::ExitStatus& status = std::get<core::ExitStatus>(*run);
  if (!status.success()) {
    return core::fail("agy 执行失败（" + status.to_string() + "）\n" + runtime::worker::read_log_tail(stderrPath));
  }
  core::Result<std::string> text = read_agy_stdout(stdoutPath);
  QUELT_RETURN_IF_ERROR(text);
  core::Result<AgyOutput> output = parse_agy_output(*text);
  if (!output) return output;
  // A zero exit code is not enough, the answer must also report SUCCESS. Denied actions do not
  // fail the run here; they go back to the caller in the output.
  if (output->status != "SUCCESS") return core::fail("agy 返回状态 " + output->status + "：" + output->response);
  return output;
}

}  // namespace quelt_lib::engineering
