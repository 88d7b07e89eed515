/*
 * Turns a goal into a draft task tied to the commit its source folder stands on. In manual mode
 * the goal is returned as given with that base; otherwise agy surveys the folder read-only and
 * answers in the shape of draft_schema, which read_draft turns back into a Draft. The base is
 * checked before and after that run, since the proposed scope and commands describe the folder as
 * agy saw it. The command does all this on its own thread because the run can take long.
 */
#include "engineering/delivery/draft.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "core/run_dir.hpp"
#include "core/text.hpp"
#include "engineering/agy_headless/agy_headless.hpp"
#include "engineering/delivery/validation.hpp"
#include "gitdiff/git.hpp"
#include "ipc/command_table.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::engineering::delivery {

namespace fs = std::filesystem;
namespace json = core::json;
using json::ordered_json;

namespace {

constexpr const char* kDraftThread = "quelt-delivery-draft";

ordered_json string_array() { return {{"type", "array"}, {"items", {{"type", "string"}}}}; }

}  // namespace

ordered_json draft_to_json(const Draft& draft) {
  ordered_json out = ordered_json::object();
  out["goal"] = draft.goal;
  out["scope"] = draft.scope;
  out["commands"] = draft.commands;
  out["questions"] = draft.questions;
  out["acceptance"] = draft.acceptance;
  out["base"] = draft.base;
  return out;
}

// Accepts an object with named fields or an array in field order, and reports bad input by
// throwing json::ReadError, which the caller has to catch.
Draft read_draft(const json::Value& value) {
  Draft draft;
  if (value.is_array()) {
    const std::vector<json::Value>& items = value.items();
    // The last two fields may be missing: four elements leave acceptance and base empty, five fill
    // acceptance, and three or seven are refused.
    if (items.size() < 4 || items.size() > 6) {
      json::fail_at(value.pos(), "invalid length " + std::to_string(items.size()) + ", expected struct Draft with 6 elements");
    }
    draft.goal = json::read_string(items[0]);
    draft.scope = json::read_string_list(items[1]);
    draft.commands = json::read_string_lists(items[2]);
    draft.questions = json::read_string_list(items[3]);
    if (items.size() > 4) draft.acceptance = json::read_string_list(items[4]);
    if (items.size() > 5) draft.base = json::read_string(items[5]);
    return draft;
  }
  json::RecordReader reader(value, "struct Draft");
  reader.each({"goal", "scope", "commands", "questions", "acceptance", "base"},
              [&](std::string_view key, const json::Value& v) {
                if (key == "goal") draft.goal = json::read_string(v);
                if (key == "scope") draft.scope = json::read_string_list(v);
                if (key == "commands") draft.commands = json::read_string_lists(v);
                if (key == "questions") draft.questions = json::read_string_list(v);
                if (key == "acceptance") draft.acceptance = json::read_string_list(v);
                if (key == "base") draft.base = json::read_string(v);
              });
  // acceptance and base are not required here, matching the array form, where they may be left off
  // the end.
  reader.require({"goal", "scope", "commands", "questions"});
  return draft;
}

// Stricter than read_draft: acceptance is required and unknown properties are ruled out. base is
// not offered, because the program determines it itself. A field added here needs its counterpart
// in read_draft and a mention in the prompt.
ordered_json draft_schema() {
  ordered_json properties = ordered_json::object();
  properties["goal"] = {{"type", "string"}};
  properties["scope"] = string_array();
  properties["commands"] = {{"type", "array"}, {"items", string_array()}};
  properties["questions"] = string_array();
  properties["acceptance"] = string_array();
  ordered_json schema = ordered_json::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["required"] = {"goal", "scope", "commands", "questions", "acceptance"};
  schema["properties"] = std::move(properties);
  return schema;
}

std::string draft_prompt(const fs::path& root, const std::string& goal) {
  return "只读勘察目录 " + root.string() +
         " 中的项目，你没有写入权限，不要尝试修改任何文件。把以下需求整理成可确认的任务草稿：goal 说明预期行为，scope "
         "列项目相对文件或目录（目录以 / 结尾），commands 给本地验收命令的参数数组，acceptance "
         "把验收标准拆成可逐条核对的行为级条目。优先复用项目已有命令，不运行会修改数据或外部写入的命令。仅当产品取舍会影响交付结"
         "果且无法从项目推断时，把用户需要回答的问题集中放进 questions，否则返回空列表。\n\n需求：" +
         goal;
}

// The cheap checks on goal and folder come first, so a bad request fails before a temporary folder
// is made or agy is started. agyConfig is called only when agy is really going to run.
core::Result<Draft> auto_delivery_draft(const std::string& sourcePath, const std::string& goal, bool manual,
                                        const std::function<AgyHeadlessConfig()>& agyConfig) {
  // The limit counts bytes, not characters, so a Chinese goal reaches it with about a third as
  // many characters as an ASCII one.
  if (core::text::is_blank(goal) || goal.size() > kDraftGoalLimit) return core::fail(kDraftGoalMissing);
  core::Result<fs::path> root = gitdiff::canonical_work_dir(sourcePath);
  QUELT_RETURN_IF_ERROR(root);
  core::Result<std::string> base = check_source_base(*root, std::nullopt);
  QUELT_RETURN_IF_ERROR(base);
  // Scope, commands, questions and acceptance stay empty for the user to fill in.
  if (manual) {
    Draft draft;
    draft.goal = goal;
    draft.base = std::move(*base);
    return draft;
  }

  // Held in a local until the function returns, as agy works in this folder while only reading the
  // project folder given as task_dir.
  core::Result<core::RunTempDir> runDir = core::create_run_temp_dir("delivery-draft");
  QUELT_RETURN_IF_ERROR(runDir);
  AgyRunRequest request;
  request.read_only = true;
  request.task_dir = *root;
  request.work_dir = runDir->path();
  request.prompt = draft_prompt(*root, goal);
  request.schema = draft_schema();
  // Nothing sets it: a draft ends with agy or at the runner's time limit.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  core::Result<AgyOutput> output = run_agy_headless(std::move(request), agyConfig(), cancel);
  if (!output) return core::fail(kDraftFailed + output.error());
  if (!output->structured_output) return core::fail(kDraftNotStructured);
  // The answer is written out as compact text so that its size can be limited in bytes before it
  // is parsed again for read_draft.
  const std::string text = json::to_compact(*output->structured_output);
  if (text.size() > kDraftOutputLimit) return core::fail(kDraftTooLarge);
  core::Result<json::Value> parsed = json::parse(text, {.keep_duplicates = true, .track_positions = false});
  QUELT_RETURN_IF_ERROR(parsed);
  Draft draft;
  // read_draft throws while this function reports failures as results, so the exception is turned
  // into one here.
  try {
    draft = read_draft(*parsed);
  } catch (const json::ReadError& e) {
    return core::fail(e.what());
  }
  // The base from before the run is passed as the expected one, and a failed check discards the
  // finished draft.
  core::Result<std::string> still = check_source_base(*root, *base);
  QUELT_RETURN_IF_ERROR(still);
  // Replaces whatever base agy may have returned, so the draft carries the one that was checked.
  draft.base = std::move(*still);
  return draft;
}

namespace {

CommandResult auto_delivery_draft_command(CommandCall& call) {
  const std::string sourcePath = call.arg<std::string>("sourcePath");
  const std::string goal = call.arg<std::string>("goal");
  const bool manual = call.arg<bool>("manual");
  std::shared_ptr<AppState> app = call.state<AppState>("state");
  // The arguments are read beforehand and captured by value, and the shared pointer keeps the
  // application state alive until the thread is done.
  return call.answer_on_thread(kDraftThread, [sourcePath, goal, manual, app]() -> CommandResult {
    core::Result<Draft> draft =
        auto_delivery_draft(sourcePath, goal, manual, [&app] { return agy_headless_config(*app); });
    QUELT_RETURN_IF_ERROR(draft);
    return draft_to_json(*draft);
  });
}

}  // namespace

void install_draft_commands() { install_command_body("auto_delivery_draft", auto_delivery_draft_command); }

}  // namespace quelt_lib::engineering::delivery
