/*
 * Turns a request into one prompt, runs the agy CLI on it as a child process and returns the
 * trimmed standard output or an error message. The command and the phone job both go through
 * run_prompt_optimizer, which blocks its caller for the whole run. The command first copies its
 * settings under the configuration lock; the phone job is handed them already copied. No earlier
 * result is remembered here, so a revision depends on the request carrying the previous text.
 */
#include "prompt_opt/optimizer.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "ipc/command_table.hpp"
#include "agy/cli.hpp"
#include "state/app_state.hpp"
#include "wrenko/gateway.hpp"

namespace quelt_lib::prompt_opt {

namespace json = core::json;
using json::ordered_json;

namespace {

// Output is returned as it comes, with just its outer whitespace trimmed, so the demand for bare
// text matters. The ban on tools is stated here as well as in deny_settings.
constexpr const char* kSystemPrompt =
    "你是 Antigravity 的提示词优化器。用户是开发者，正在终端中使用 AI "
    "编程助手。请把用户的原始想法改写为一条高质量开发指令：保留原意、不臆造需求；补齐目标、涉及范围（文件/"
    "模块）、约束条件与验收标准；信息不足时做出合理假设并在指令中显式说明；使用与用户相同的语言，精炼直接、命令式语气"
    "。重要约束：严禁调用任何工具、读取文件或执行命令；只输出优化后的指令正文，不要解释、不要前后缀、不要引号或 "
    "Markdown 代码块包裹。";

constexpr const char* kDeniedTools[] = {"read_file",  "write_file",      "edit_file",    "run_command",
                                        "manage_task", "search_web", "invoke_subagent", "call_mcp_tool"};

// An empty path means there is no private temporary folder; the run then sets no working
// directory.
std::filesystem::path working_folder() {
  auto temp = core::private_temp_dir();
  if (!temp.ok()) return {};
  std::filesystem::path dir = *temp / "prompt-opt";
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

// Lists each tool in two spellings, "read_file(*)" and later "read_file", so the 8 names give 16
// entries.
ordered_json deny_settings() {
  ordered_json deny = ordered_json::array();
  for (const char* tool : kDeniedTools) deny.push_back(std::string(tool) + "(*)");
  for (const char* tool : kDeniedTools) deny.push_back(tool);
  ordered_json settings;
  settings["permissions"] = {{"deny", deny}};
  return settings;
}

std::string trimmed(const std::string& s) { return std::string(core::text::trim(s)); }

}  // namespace

OptimizeReq read_optimize_req(const json::Value& v) {
  OptimizeReq req;
  json::RecordReader r(v, "struct OptimizeReq");
  r.each({"raw", "feedback", "context", "model", "previous"}, [&](std::string_view key, const json::Value& value) {
    std::string text = json::read_string(value);
    if (key == "raw") req.raw = std::move(text);
    else if (key == "feedback") req.feedback = std::move(text);
    else if (key == "context") req.context = std::move(text);
    else if (key == "model") req.model = std::move(text);
    else req.previous = std::move(text);
  });
  // Checks presence alone: a blank `raw` passes here and is refused by run_prompt_optimizer.
  r.require({"raw"});
  return req;
}

// The previous result goes in just when there is feedback to apply to it; feedback without a
// previous result is still included. Blank optional parts leave out their tags too.
std::string optimizer_prompt(const OptimizeReq& req) {
  std::string prompt = std::string(kSystemPrompt) + "\n\n";
  if (std::string_view context = core::text::trim(req.context); !context.empty()) {
    prompt += "<当前对话上下文>\n" + std::string(core::text::take_chars(context, kContextChars)) + "\n</当前对话上下文>\n\n";
  }
  prompt += "<原始想法>\n" + trimmed(req.raw) + "\n</原始想法>";
  if (std::string feedback = trimmed(req.feedback); !feedback.empty()) {
    if (std::string previous = trimmed(req.previous); !previous.empty()) {
      prompt += "\n\n<上一版优化稿>\n" + previous + "\n</上一版优化稿>";
    }
    prompt += "\n\n<修改反馈>\n" + feedback + "\n</修改反馈>\n\n请按<修改反馈>调整上面的优化稿，仍只输出调整后的指令正文：";
  }
  return prompt;
}

core::Result<std::string> run_prompt_optimizer(const OptimizeReq& req, const std::string& promptOptimizerModel,
                                               const std::string& agyPath, const std::optional<std::string>& gateway,
                                               std::chrono::milliseconds timeLimit) {
  if (core::text::is_blank(req.raw)) return core::fail(kRawMissing);
  const runtime::AgyLocation agy = runtime::locate_agy_cli(agyPath);
  const std::filesystem::path folder = working_folder();
  ordered_json settings = deny_settings();

  std::string model = trimmed(req.model);
  // The request's model wins over the configured one; when both are blank no --model is passed.
  if (model.empty()) model = trimmed(promptOptimizerModel);
  bool viaGateway = false;
  // A failed catalogue fetch ends the run just for a model with the gateway prefix; other names
  // fall through to a direct run. A name the catalogue does not resolve also goes to agy
  // unchanged.
  if (gateway) {
    auto catalogue = wrenko::fetch_gateway_models(*gateway);
    if (!catalogue.ok()) {
      if (model.starts_with(wrenko::kGatewayModelPrefix)) return core::fail(catalogue.error());
    } else if (auto id = wrenko::resolve_gateway_model(model, *catalogue)) {
      viaGateway = true;
      model = *id;
      settings["modelProvider"] = "gemini";
      settings["customModelsConfig"] = wrenko::gateway_custom_models(*catalogue);
    }
  }

  core::ProcessSpec spec;
  spec.argv.push_back(agy.program);
  spec.argv.insert(spec.argv.end(), agy.args.begin(), agy.args.end());
  spec.argv.insert(spec.argv.end(), {"-p", optimizer_prompt(req), "--disable-slash-commands", "--output-format", "text",
                                     "--print-timeout", "90s", "--settings",
                                     json::to_compact(json::sorted_keys(settings))});
  if (!model.empty()) spec.argv.insert(spec.argv.end(), {"--model", model});
  if (!folder.empty()) spec.cwd = folder;
  // viaGateway is set just inside the branch that found a value in `gateway`, so there is one to
  // read here.
  if (viaGateway) {
    spec.env_set["GEMINI_API_KEY"] = wrenko::kGatewayPlaceholderKey;
    spec.env_set["GOOGLE_GEMINI_BASE_URL"] = *gateway;
  }
  spec.stdout_limit = kOutputCap;
  spec.stderr_limit = kOutputCap;
  spec.timeout = timeLimit;

  auto ran = core::run_process(spec);
  if (!ran.ok()) return core::fail("无法启动 agy CLI（" + agy.program + "）：" + ran.error());
  const std::string out(core::text::trim(core::text::from_utf8_lossy(ran->stdout_bytes)));
  const std::string err(core::text::trim(core::text::from_utf8_lossy(ran->stderr_bytes)));
  // A run killed at the time limit ended by a signal, so it has no exit code either.
  if (!ran->status.success() || ran->timed_out) {
    // A child that exits with 2 reports "2"; one ended by a signal or the time limit reports the
    // no-exit-code text. The detail is stderr, or stdout when stderr is blank.
    const std::string code = ran->status.exited && !ran->timed_out ? std::to_string(ran->status.code) : "无退出码";
    const std::string detail(core::text::take_chars(err.empty() ? out : err, kDetailChars));
    return core::fail("agy 优化调用失败（退出码 " + code + "）：" + detail);
  }
  // A zero exit with nothing printed counts as a failure, so success never carries an empty text.
  if (out.empty()) return core::fail(kNoText);
  return out;
}

// The frame carries either `text` or `error`, never both, and repeats reqId to tie the answer to
// its request.
void optimize_result_job(const std::shared_ptr<OutboundQueue>& queue, const OptimizeReq& request,
                         const std::string& reqId, const OptimizerSettings& settings) {
  auto result = run_prompt_optimizer(request, settings.promptOptimizerModel, settings.agyPath, settings.gateway);
  ordered_json frame;
  frame["type"] = "optimizeResult";
  frame["reqId"] = reqId;
  if (result.ok()) {
    frame["text"] = *result;
  } else {
    frame["error"] = result.error();
  }
  // Phone frames go out with their keys in byte order, as every other one does.
  queue->send(json::to_compact(json::sorted_keys(frame)));
}

namespace {

CommandResult optimize_prompt_body(CommandCall& call) {
  auto state = call.state<AppState>("state");
  OptimizeReq req = call.arg_with("req", &read_optimize_req);
  OptimizerSettings settings;
  {
    // The lock covers the copying alone: the run after this block can take two minutes and would
    // hold up other users of the configuration.
    std::lock_guard lock(state->config.mu);
    const Settings& s = state->config.value.settings;
    settings.agyPath = s.agyPath;
    settings.promptOptimizerModel = s.promptOptimizerModel;
    if (s.wrenko.enabled) settings.gateway = wrenko::gateway_base_url(s.wrenko.baseUrl);
  }
  auto text = run_prompt_optimizer(req, settings.promptOptimizerModel, settings.agyPath, settings.gateway);
  QUELT_RETURN_IF_ERROR(text);
  return ordered_json(*text);
}

}  // namespace

void install_prompt_opt_commands() { install_command_body("optimize_prompt", &optimize_prompt_body); }

}  // namespace quelt_lib::prompt_opt
