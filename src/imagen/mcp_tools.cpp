/*
 * Implements the image tools as a table of functions over the local image service, and the waiting
 * and cancelling they rely on. A call enters through the shared server object, passes the
 * credentials check, and reaches a tool that reads its arguments, makes one or more service
 * requests and words the answer for the agent. Submitting returns a task id, which the result and
 * cancel tools take back. Only the result tool loops: it polls until the task ends, the deadline
 * passes or the client cancels. Finished images are read from disk here, confined to the images
 * folder, and shrunk when large.
 */
#include "imagen/mcp_tools.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "core/http_client.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "imagen/mcp_server.hpp"
#include "imagen/ref_images.hpp"
#include "imagen/worker.hpp"
#include "imaging/imaging.hpp"

namespace quelt_lib::imagen {

namespace {

namespace json = core::json;
using json::ordered_json;
using core::mcp::Param;
using core::mcp::ToolAnswer;
using core::mcp::ToolCall;

constexpr auto kString = core::mcp::ParamType::String;
constexpr auto kInteger = core::mcp::ParamType::Integer;
constexpr auto kBoolean = core::mcp::ParamType::Boolean;
constexpr auto kStrings = core::mcp::ParamType::Strings;

constexpr const char* kTasksPath = "/quelt-imagen/tasks";

constexpr const char* kNotInitialised =
    "QUELT 文生图服务尚未初始化：请先启动 QUELT（首次启动会写入服务 token），再重试。";
constexpr const char* kUnknownTool = "未知工具: ";
constexpr const char* kEmptyPrompt = "参数 prompt 不能为空";
constexpr const char* kEmptyTaskId = "参数 taskId 不能为空";

// ---- Arguments --------------------------------------------------------------------------------

std::string text_arg(const json::Value& args, std::string_view key) { return json::trimmed_string_member(args, key); }

// Plain non-negative integers only: 5.0, -3 and "5" read as absent.
std::optional<uint64_t> count_arg(const json::Value& args, std::string_view key) {
  return json::unsigned_member(args, key);
}

// The client puts "HTTP 502" or the like into "error" when an error reply is not JSON, so the
// fallback shows only for a JSON body without a string "error".
std::string error_or(const json::Value& body, const char* fallback) {
  const std::string* error = json::string_member(body, "error");
  return error ? *error : fallback;
}

// A task id as one path segment: "/", "?", "#", "%" or spaces in it can only miss.
std::string task_path(const std::string& task_id) {
  // The predicate names the bytes that stay as they are, the unreserved characters of a URL. An id
  // "a/b" therefore asks for /quelt-imagen/tasks/a%2Fb and cannot reach another route.
  return std::string(kTasksPath) + "/" + core::http::percent_encode(task_id, [](unsigned char c) {
           const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
           return alnum || c == '-' || c == '.' || c == '_' || c == '~';
         });
}

// ---- generate_image ---------------------------------------------------------------------------

ToolAnswer generate_image(const json::Value& args, const ImageToolContext& ctx) {
  // The text is trimmed first, so a prompt of blanks alone is refused here without a request to
  // the service.
  const std::string prompt = text_arg(args, "prompt");
  if (prompt.empty()) return ToolAnswer::failed(kEmptyPrompt);
  ordered_json body = ordered_json::object();
  body["prompt"] = prompt;
  // Optional arguments go into the body only when they carry something. A missing or blank one
  // leaves its key out, which lets the service apply its own default instead of receiving an empty
  // value.
  if (std::string model = text_arg(args, "model"); !model.empty()) body["model"] = model;
  if (std::string size = text_arg(args, "size"); !size.empty()) body["size"] = size;
  // A count out of range is pulled in rather than refused: 0 becomes 1 and 9 becomes 4. An absent
  // or malformed one sends no "n" at all.
  if (std::optional<uint64_t> n = count_arg(args, "n")) body["n"] = std::clamp<uint64_t>(*n, 1, 4);
  if (const json::Value* refs = json::array_member(args, "refImages")) {
    ordered_json kept = ordered_json::array();
    for (const std::string& ref : json_string_items(*refs)) {
      // Blank entries are dropped before the limit is applied, so they take no place: of "a", " ",
      // "b", "c", "d", "e" the first four non-blank ones, a to d, are sent and e is left out
      // without a message.
      std::string_view trimmed = core::text::trim(ref);
      if (!trimmed.empty() && kept.size() < 4) kept.push_back(std::string(trimmed));
    }
    if (!kept.empty()) body["refImages"] = std::move(kept);
  }
  // The tool's argument and the service's field have different names; the value may be a preset's
  // name or its id, as the schema tells the agent.
  if (std::string preset = text_arg(args, "stylePreset"); !preset.empty()) body["stylePresetId"] = preset;

  // Dereferencing creds needs no check here or in the other tools, because with_creds turns a null
  // away before the tool runs.
  core::Result<ImagenServiceReply> reply = imagen_service_post(*ctx.creds, kTasksPath, body);
  if (!reply) return ToolAnswer::failed(reply.error());
  if (reply->status != 200) return ToolAnswer::failed("提交文生图任务失败: " + error_or(reply->body, "提交失败"));
  // task, task_id and resolved all point into the reply's body, so reply has to outlive the text
  // built from them.
  const json::Value& task = reply->body;
  const std::string* task_id = json::string_member(task, "taskId");
  const std::string* resolved = json::string_member(task, "resolvedSize");
  std::string size_note;
  // The size is mentioned only when the service settled on a concrete one; "auto" would tell the
  // agent nothing. The note on adjustment depends on it and never appears alone.
  if (resolved && !resolved->empty() && *resolved != "auto") {
    size_note = "\n实际出图尺寸：" + *resolved;
    if (json::bool_member(task, "sizeAdjusted").value_or(false)) size_note += "（已按上游规则自动调整）";
  }
  return ToolAnswer::ok("已提交文生图任务（任务 ID：" + (task_id ? *task_id : std::string()) + "）。" + size_note +
                        "\n图片生成是异步的（数十秒到数分钟）：稍后需要查看结果时，调用 get_image_result 并传入此任务 "
                        "ID（可设 waitSeconds 阻塞等待，如 60）。无需反复提交或轮询，等用户要求看结果时再查询即可。");
}

// ---- get_image_result -------------------------------------------------------------------------

std::string failed_task_text(const std::string& task_id, const json::Value& task) {
  const std::string* error = json::string_member(task, "error");
  std::string text = "任务 " + task_id + " 生成失败：" + (error ? *error : std::string("未知错误"));
  const json::Value* urls = json::array_member(task, "resultUrls");
  // URLs are present when the images were made but could not be downloaded; they are numbered from
  // 1 so the user can fetch them by hand.
  const std::vector<std::string> rescue = urls ? json_string_items(*urls) : std::vector<std::string>();
  if (!rescue.empty()) {
    text += "\n原始图片 URL（上游已生成但下载失败，可手动访问救援）：";
    for (size_t i = 0; i < rescue.size(); ++i) text += "\n" + std::to_string(i + 1) + ". " + rescue[i];
  }
  return text + "\n可根据原因调整后重新用 generate_image 提交。";
}

std::string string_or_empty(const json::Value& object, std::string_view key) {
  const std::string* s = json::string_member(object, key);
  return s ? *s : std::string();
}

// Builds the answer from the service's task record: one text item first, then, if asked for, the
// image items in the order of the numbered list. An image without a string "path" still counts and
// gets a number, but adds no image item.
ToolAnswer finished_task(const json::Value& task, bool inline_images) {
  const json::Value* images_member = json::array_member(task, "images");
  // An empty list with static lifetime stands in for a missing "images", so the reference stays
  // valid and the text reports 0 images.
  static const std::vector<json::Value> kNone;
  const std::vector<json::Value>& images = images_member ? images_member->items() : kNone;
  std::string text = "任务 " + string_or_empty(task, "id") + " 已完成，共 " + std::to_string(images.size()) + " 张图片：";
  std::string revised;
  for (size_t i = 0; i < images.size(); ++i) {
    const json::Value& image = images[i];
    text += "\n" + std::to_string(i + 1) + ". " + string_or_empty(image, "path");
    const std::optional<uint64_t> w = json::unsigned_member(image, "width");
    const std::optional<uint64_t> h = json::unsigned_member(image, "height");
    // Dimensions are printed only when both are known and non-zero; otherwise the line ends after
    // the path.
    if (w && h && *w != 0 && *h != 0) text += "（" + std::to_string(*w) + "×" + std::to_string(*h) + "）";
    // Keeps the first non-empty rewritten prompt; later images' versions are not shown.
    if (revised.empty()) revised = string_or_empty(image, "revisedPrompt");
  }
  // The size actually used is preferred; the requested one is shown only when the service gave no
  // resolved size.
  std::string size = string_or_empty(task, "resolvedSize");
  if (size.empty()) size = string_or_empty(task, "size");
  text += "\n模型 " + string_or_empty(task, "model") + " · 尺寸 " + size;
  if (!revised.empty()) text += "\n上游改写后的提示词：" + revised;
  text += inline_images ? "\n（图片内容已附在下方；需查看原始分辨率细节时可用 read_file 读取上面的文件路径）"
                        : "\n（可用 read_file 读取上面的文件路径查看图片）";
  ordered_json content = ordered_json::array({text_content(text)});
  if (inline_images) {
    for (const json::Value& image : images) {
      if (const std::string* path = json::string_member(image, "path")) content.push_back(inline_image_content(*path));
    }
  }
  return ToolAnswer::items(std::move(content));
}

// Polls first and waits afterwards, so even waitSeconds 0 gets one fresh status. With waitSeconds
// 5 and quick replies the polls fall at 0, 2, 4 and 6 seconds, and the one at 6 gives up. A
// failed, cancelled or unknown task is an ordinary answer, since the query itself worked; tool
// errors are kept for a query that did not.
ToolAnswer get_image_result(const json::Value& args, const ImageToolContext& ctx) {
  const std::string task_id = text_arg(args, "taskId");
  if (task_id.empty()) return ToolAnswer::failed(kEmptyTaskId);
  // An absent or malformed value means no waiting, and 500 is cut to 120, which bounds how long
  // one call can hold its thread between requests.
  const uint64_t wait = std::min(count_arg(args, "waitSeconds").value_or(0), kMaxWaitSeconds);
  const bool inline_images = json::bool_member(args, "inline").value_or(true);
  // Fixed once, before the first request, so the time the requests take counts against the wait as
  // well.
  const auto deadline = ctx.wait.clock->now() + std::chrono::seconds(wait);
  const std::string path = task_path(task_id);
  for (;;) {
    core::Result<ImagenServiceReply> reply = imagen_service_get(*ctx.creds, path);
    if (!reply) return ToolAnswer::failed(reply.error());
    if (reply->status == 404) {
      return ToolAnswer::ok("任务 " + task_id + " 不存在（可能已被删除）。可用 list_image_tasks 查看最近任务。");
    }
    if (reply->status != 200) return ToolAnswer::failed("查询任务失败: " + error_or(reply->body, "查询失败"));
    const std::string status = string_or_empty(reply->body, "status");
    // The end states are tested before the deadline, so a task that finishes on the last poll is
    // still delivered.
    if (status == "failed") return ToolAnswer::ok(failed_task_text(task_id, reply->body));
    if (status == "canceled") return ToolAnswer::ok("任务 " + task_id + " 已被取消。");
    if (status == "succeeded") return finished_task(reply->body, inline_images);
    // Reached by each status not handled above. Anything but "queued" is worded as generating,
    // including a missing or unfamiliar status.
    if (ctx.wait.clock->now() >= deadline) {
      return ToolAnswer::ok("任务 " + task_id + " 仍在" + (status == "queued" ? "排队中" : "生成中") +
                            "。稍后再次调用 get_image_result 查询（可增大 waitSeconds 阻塞等待，上限 120 秒）。");
    }
    // Checked on both sides of the sleep: here to avoid starting a wait, and below to avoid
    // another request after the wait was cut short. The server drops the reply of a cancelled
    // call, so this text ends the loop rather than informing the client.
    if (ctx.cancel && ctx.cancel->cancelled()) return ToolAnswer::failed(kCallCancelled);
    // Never shortened to the time left: the last poll may come up to one interval late.
    ctx.wait.sleep(kPollInterval);
    if (ctx.cancel && ctx.cancel->cancelled()) return ToolAnswer::failed(kCallCancelled);
  }
}

// ---- list_image_tasks -------------------------------------------------------------------------

std::string status_label(const json::Value& task) {
  const std::string* status = json::string_member(task, "status");
  if (!status) return "";
  if (*status == "queued") return "排队中";
  if (*status == "running") return "生成中";
  if (*status == "succeeded") return "已完成";
  if (*status == "failed") return "失败";
  if (*status == "canceled") return "已取消";
  // A status this table does not know is passed through untranslated instead of being hidden.
  return *status;
}

// Copies a member whatever its type; a missing one becomes null, so the summary keeps the same
// keys for each task.
ordered_json as_it_came(const json::Value& task, std::string_view key) {
  const json::Value* v = json::member(task, key);
  return v ? json::to_nlohmann(*v) : ordered_json(nullptr);
}

ordered_json task_summary(const json::Value& task) {
  const json::Value* images = json::array_member(task, "images");
  const std::string* prompt = json::string_member(task, "prompt");
  // ordered_json keeps insertion order, so the keys are written here in byte order, as the
  // server's replies have them; a new key belongs at its sorted place. The prompt is cut to 80
  // characters to keep a long list readable.
  return ordered_json{{"createdAt", as_it_came(task, "createdAt")},
                      {"error", as_it_came(task, "error")},
                      {"imageCount", images ? images->items().size() : 0},
                      {"model", as_it_came(task, "model")},
                      {"prompt", prompt ? core::text::truncate_chars(*prompt, 80) : std::string()},
                      {"size", as_it_came(task, "size")},
                      {"status", status_label(task)},
                      {"taskId", as_it_came(task, "id")}};
}

ToolAnswer list_image_tasks(const json::Value& args, const ImageToolContext& ctx) {
  // Absent reads as 10, 0 as 1 and 200 as 50.
  const uint64_t limit = std::clamp<uint64_t>(count_arg(args, "limit").value_or(10), 1, 50);
  core::Result<ImagenServiceReply> reply =
      imagen_service_get(*ctx.creds, std::string(kTasksPath) + "?limit=" + std::to_string(limit));
  if (!reply) return ToolAnswer::failed(reply.error());
  if (reply->status != 200) return ToolAnswer::failed("获取任务列表失败: " + error_or(reply->body, "查询失败"));
  const json::Value* tasks = json::array_member(reply->body, "tasks");
  // A reply without a "tasks" array is treated like an empty list, not as an error.
  if (!tasks || tasks->items().empty()) return ToolAnswer::ok("暂无文生图任务。");
  ordered_json summaries = json::array_of(tasks->items(), task_summary);
  // The count is that of the tasks received, which can be lower than the limit asked for.
  return ToolAnswer::ok("最近 " + std::to_string(tasks->items().size()) + " 个文生图任务（新→旧）：\n" +
                        json::to_pretty(summaries));
}

// ---- cancel_image_task ------------------------------------------------------------------------

ToolAnswer cancel_image_task(const json::Value& args, const ImageToolContext& ctx) {
  const std::string task_id = text_arg(args, "taskId");
  if (task_id.empty()) return ToolAnswer::failed(kEmptyTaskId);
  core::Result<ImagenServiceReply> reply =
      imagen_service_post(*ctx.creds, task_path(task_id) + "/cancel", ordered_json::object());
  if (!reply) return ToolAnswer::failed(reply.error());
  if (reply->status != 200) return ToolAnswer::failed("取消任务失败: " + error_or(reply->body, "取消失败"));
  // The service answers what the task was before: an ended one had nothing to cancel.
  const std::string before = string_or_empty(reply->body, "previousStatus");
  // Ended tasks are told apart by what the agent asked for: succeeded and failed ones could not be
  // cancelled and give an error, while an already cancelled one is in the wanted state and gives a
  // normal answer. Other values, a missing one included, are reported as cancelled.
  if (before == "succeeded") return ToolAnswer::failed("任务 " + task_id + " 已完成，无法取消。");
  if (before == "failed") return ToolAnswer::failed("任务 " + task_id + " 已失败，无法取消。");
  if (before == "canceled") return ToolAnswer::ok("任务 " + task_id + " 已取消，无需再次取消。");
  return ToolAnswer::ok("任务 " + task_id + " 已取消。");
}

// ---- The table --------------------------------------------------------------------------------

// Without credentials every call, whatever its name, is answered alike.
template <ToolAnswer (*Tool)(const json::Value&, const ImageToolContext&)>
ToolAnswer with_creds(const ToolCall& call, ImageToolContext& ctx) {
  // The tool is a template argument, so each instance is a plain function that fits the table, and
  // the check cannot be forgotten inside a tool. A new tool should be registered through this
  // wrapper.
  if (ctx.creds == nullptr) return ToolAnswer::failed(kNotInitialised);
  return Tool(call.arguments, ctx);
}

// The server's handler for names outside the table. It repeats the credentials check because it
// does not pass through with_creds.
ToolAnswer unknown_tool(const ToolCall& call, ImageToolContext& ctx) {
  if (ctx.creds == nullptr) return ToolAnswer::failed(kNotInitialised);
  return ToolAnswer::failed(kUnknownTool + call.name);
}

// The descriptions are what the agent reads to choose and fill in a call. The ranges they state
// are enforced in the tool functions, so a limit changed there has to be changed here too.
std::vector<ImageMcpServer::Tool> image_tools() {
  return {
      {"generate_image",
       "提交文生图任务（异步，立即返回任务 ID）。图片生成完成后用 get_image_result 读取结果。不要连续重复提交相同任务。",
       core::mcp::object_schema(
           {{"prompt", kString, "图片描述（提示词）；风格、构图、细节需求写在这里"},
            {"model", kString,
             "可选，模型 ID（如 gpt-image-2、gpt-image-2.5-flare、gpt-image-2.5-sunburst）；缺省用 QUELT 设置的默认模型"},
            {"size", kString,
             "可选，比例（如 1:1、16:9、9:16、3:2、2:3，按 2K 长边出图）或 宽x高 像素（如 1024x1024、2048x2048、3840x2160）或 "
             "auto；缺省跟随设置"},
            {"n", kInteger, "可选，一次生成张数 1-4，默认跟随设置"},
            {"refImages", kStrings, "可选，图生图参考图列表（本机图片绝对路径或公网 http(s) URL，最多 4 张）"},
            {"stylePreset", kString, "可选，风格预设名称或 ID（需在 QUELT 设置中已启用）"}},
           {"prompt"}),
       with_creds<generate_image>},
      {"get_image_result",
       "读取文生图任务结果。成功时返回图片内容与本地文件路径；任务还在生成时返回当前状态（可用 waitSeconds 阻塞等待完成）。",
       core::mcp::object_schema(
           {{"taskId", kString, "generate_image 返回的任务 ID"},
            {"waitSeconds", kInteger, "可选，阻塞等待生成的秒数（0-120，默认 0=立即返回当前状态）"},
            {"inline", kBoolean, "可选，是否在结果中内联图片内容（默认 true；false 时只返回文件路径）"}},
           {"taskId"}),
       with_creds<get_image_result>},
      {"list_image_tasks", "列出最近的文生图任务（含状态与任务 ID），用于查找此前提交过的任务。",
       core::mcp::object_schema({{"limit", kInteger, "返回上限，默认 10，最大 50"}}, {}), with_creds<list_image_tasks>},
      {"cancel_image_task", "取消一个仍在排队/生成中的文生图任务。",
       core::mcp::object_schema({{"taskId", kString, "要取消的任务 ID"}}, {"taskId"}), with_creds<cancel_image_task>},
  };
}

}  // namespace

// The flag is set under the lock so that a sleeper cannot test it, miss the change and then block
// through the notification. It is never cleared: one object serves one call.
void CallCancel::cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool CallCancel::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// The predicate makes a call already cancelled return at once and sends spurious wakeups back to
// waiting. It returns nothing, so the caller asks cancelled() to learn why the wait ended.
void CallCancel::sleep(std::chrono::seconds span) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, span, [&] { return cancelled_; });
}

ImagePollWait ImagePollWait::system() {
  // sleep_for resumes after a signal until the whole interval has passed.
  return ImagePollWait{core::MonotonicClock::system(), [](std::chrono::seconds s) { std::this_thread::sleep_for(s); }};
}

// Built on first use and shared from then on. Initialisation of a local static is thread-safe,
// which matters because calls run on several threads; what differs per call travels in the
// context.
const ImageMcpServer& image_mcp_server() {
  static const ImageMcpServer server(
      core::mcp::ServerInfo{kImageMcpServerName, core::kAppVersion, kImageMcpInstructions}, image_tools(),
      unknown_tool);
  return server;
}

const ordered_json& image_mcp_tool_list() { return image_mcp_server().tool_list(); }

ordered_json handle_image_mcp_tool(const json::Value* id, const json::Value& request, const ImagenServiceCreds* creds,
                                   const ImagePollWait& wait) {
  // No cancel object is given, so it stays null and the call runs until it has an answer or its
  // wait is over.
  ImageToolContext context{creds, wait};
  return image_mcp_server().call_reply(id, request, context);
}

// Each failure becomes a text item instead of an error, so one unreadable image does not cost the
// agent the other images of the task.
ordered_json inline_image_content(const std::filesystem::path& path) {
  // The path comes from the service's reply: whatever names it, only the images folder is read,
  // and through the resolved path, so a link cannot point the read elsewhere after the check.
  const std::filesystem::path resolved = core::resolve_path(path);
  if (!core::check_outside_path(path.native()).ok() ||
      !core::lexically_within(resolved, core::resolve_path(imagen_images_dir()))) {
    return text_content(kImageOutsideFolder + path.string() + "）");
  }
  core::Result<std::string> bytes = core::read_file(resolved);
  if (!bytes) return text_content("（图片读取失败：" + path.string() + "）");
  core::Result<imaging::ImageHeader> header = imaging::read_image_header(*bytes);
  std::string mime;
  std::string data;
  // The missing header is tested first, since the right-hand side reads it. Both bounds must hold:
  // a 2048×1024 file of 2 MB goes unchanged, while one 2049 wide, or one over 4 MiB, is re-encoded
  // to fit the 1568 box.
  if (!header || (bytes->size() <= kInlineMaxBytes && std::max(header->width, header->height) <= kInlineMaxSide)) {
    // Not an image we decode, or small enough as it is: the file's own bytes.
    mime = mime_for_image_path(*bytes);
    data = core::base64_encode(*bytes);
  } else {
    core::Result<imaging::EncodedImage> fitted = imaging::fit_image(*bytes, kInlineBox, kInlineJpegQuality);
    if (!fitted) return text_content("（图片读取失败：" + path.string() + "）");
    // The type is taken from the encoder's result, since re-encoding may change the format the
    // file had.
    mime = std::move(fitted->mime);
    data = core::base64_encode(fitted->bytes);
  }
  return ordered_json{{"data", std::move(data)}, {"mimeType", std::move(mime)}, {"type", "image"}};
}

}  // namespace quelt_lib::imagen
