/*
 * Runs one generation task on its own thread, from waiting for a free slot to the final stored
 * state. run_imagen_job marks the queued task running, gets images through imagen_provider_request
 * in the job's mode, writes them to disk and records success or failure. Two locks are involved
 * and are not held together here: runningMu guards the count of running generations, mu guards the
 * task list. Cancelling or deleting changes the task list only; the worker notices by looking
 * again between steps, and once more before it records its result. Helpers at the end normalise
 * the base URL and the extra body text.
 */
#include "imagen/worker.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "imagen/gemini.hpp"
#include "imagen/images_api.hpp"
#include "imagen/upstream.hpp"
#include "imaging/imaging.hpp"

namespace quelt_lib::imagen {

namespace json = core::json;
namespace text = core::text;

namespace {

constexpr uint32_t kAsyncSubmitTimeoutSecs = 60;
constexpr uint32_t kAsyncPollTimeoutSecs = 30;
constexpr auto kAsyncPollPause = std::chrono::seconds(3);
// 720000 ms is the 12 minutes written out in the timeout message; change both together.
constexpr auto kAsyncPollDeadline = std::chrono::milliseconds(720000);
// Counts consecutive failed polls: the 12th in a row ends the task, since the test is ++failures >
// 11.
constexpr int kAsyncPollFailuresTolerated = 11;
constexpr uint32_t kInlineRefEdge = 2048;
constexpr int kInlineRefQuality = 88;
constexpr size_t kSubmitAnswerCut = 300;
constexpr size_t kFailureDetailCut = 500;
constexpr const char* kInlineRefHint =
    "（提示：若上游异步接口不支持内联本地参考图，可在「设置 → 文生图」改用同步模式或直接粘贴公网图片 URL）";

// An unknown or empty type becomes "png", in line with save_task_images, which records an empty
// type as image/png.
std::string image_extension(std::string_view mime) {
  if (mime == "image/gif") return "gif";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  return "png";
}

// Errors are swallowed: this is cleanup after a failure or a cancellation, and a file that is
// already gone must not hide the original outcome.
void remove_files(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

// One provider task: submit, then poll until it ends. The images, or why there are none.
ProviderResult async_pass(const ImagenJob& job, ImagenState& state, const std::string& taskId) {
  json::ordered_json body = build_images_request_json(job);
  // Each provider task makes one image; imagen_provider_request calls this once per wanted image,
  // so passing on the job's count would multiply them.
  body["n"] = 1;
  json::ordered_json references = json::ordered_json::array();
  bool inlined = false;
  // URLs are passed on as they are, while local files are scaled and embedded as data URLs because
  // the provider cannot read a local path. Entries with neither are skipped.
  for (const ImagenRefImage& ref : job.refImages) {
    if (!ref.url.empty()) {
      references.push_back(ref.url);
    } else if (!ref.path.empty()) {
      core::Result<imaging::ScaledImage> scaled = imaging::load_image_scaled(ref.path, kInlineRefEdge, kInlineRefQuality);
      if (!scaled) return ProviderResult::fail(scaled.error());
      references.push_back("data:" + scaled->mime + ";base64," + scaled->data);
      inlined = true;
    }
  }
  if (!references.empty()) body["image"] = std::move(references);

  core::Result<json::Value> submitted = post_with_retries(job.baseUrl + "/images/generations?async=true", job.apiKey,
                                                          false, body, kAsyncSubmitTimeoutSecs, job.proxyUrl);
  if (!submitted) {
    // The hint is added only if a local picture was embedded and the provider answered 400. The
    // status is recognised by the "HTTP 400" prefix from extract_upstream_error.
    if (inlined && submitted.error().find("HTTP 400") != std::string::npos) {
      return ProviderResult::fail(submitted.error() + kInlineRefHint);
    }
    return ProviderResult::fail(submitted.error());
  }
  const std::string* id = submitted->is_object() ? json::string_member(*submitted, "id") : nullptr;
  if (id == nullptr) {
    return ProviderResult::fail(
        "异步提交响应缺少任务 id: " +
        std::string(text::take_chars(json::to_compact(json::to_nlohmann(*submitted)), kSubmitAnswerCut)));
  }
  const std::string providerTask = *id;
  const std::string pollUrl = job.baseUrl + "/tasks/" + providerTask;
  auto agent = build_upstream_agent(pollUrl, job.proxyUrl, kAsyncPollTimeoutSecs);
  if (!agent) return ProviderResult::fail(agent.error());
  const auto start = upstream_now();
  int failures = 0;
  for (;;) {
    // The pause comes first, so a cancellation during it is seen before another request goes out.
    // The deadline is checked only here, so the last poll may end later than 12 minutes by its own
    // duration.
    upstream_sleep(kAsyncPollPause);
    if (is_task_canceled_or_missing(state, taskId)) return ProviderResult::fail(kCanceledByUser);
    if (upstream_now() - start > kAsyncPollDeadline) {
      return ProviderResult::fail("异步任务超时（12 分钟未完成，task_id=" + providerTask + "）");
    }
    UpstreamReply reply = get_once(agent->first, pollUrl, {{"Authorization", job.apiKey}});
    // Transport errors, the statuses not singled out below and unparsable bodies share one
    // counter. Statuses 401, 403 and 404 end the task at once, as polling again would not change
    // them.
    if (reply.transport) {
      if (++failures > kAsyncPollFailuresTolerated) return ProviderResult::fail(describe_network_error(reply.error));
      continue;
    }
    if (reply.status == 401 || reply.status == 403) return ProviderResult::fail("异步任务轮询鉴权失败（401/403）");
    if (reply.status == 404) return ProviderResult::fail("异步任务不存在或已过期（task_id=" + providerTask + "）");
    if (reply.status >= 400) {
      if (++failures > kAsyncPollFailuresTolerated) {
        return ProviderResult::fail("轮询持续失败: " + extract_upstream_error(reply.body, reply.status));
      }
      continue;
    }
    json::ParseOptions options;
    options.keep_duplicates = false;
    options.track_positions = false;
    core::Result<json::Value> answer = json::parse(reply.body, options);
    if (!answer) {
      if (++failures > kAsyncPollFailuresTolerated) return ProviderResult::fail("轮询响应持续解析失败: " + answer.error());
      continue;
    }
    // Any reply that parses as JSON clears the counter, even one without a state, so 11 failures,
    // one good reply and 11 more failures do not end the task.
    failures = 0;
    const std::string* stateWord = answer->is_object() ? json::string_member(*answer, "state") : nullptr;
    // A reply without a state, like one with a state not handled below, just leads to the next
    // poll; only the deadline or a cancellation then bounds the loop.
    if (stateWord == nullptr) continue;
    const json::Value* data = json::object_member(*answer, "data");
    if (*stateWord == "succeeded") {
      const json::Value* images = data ? json::array_member(*data, "images") : nullptr;
      if (images == nullptr || images->items().empty()) {
        return ProviderResult::fail("异步任务声明成功但未返回图片（task_id=" + providerTask + "）");
      }
      // Collected before the first download, so that if one fails, the failure carries the URLs of
      // all images, including those already fetched, whose bytes are dropped.
      const std::vector<std::string> urls = collect_result_urls(*images);
      ProviderResult result;
      for (const json::Value& item : images->items()) {
        const std::string* url = item.is_object() ? json::string_member(item, "url") : nullptr;
        if (url == nullptr) continue;
        core::Result<DownloadedImage> got = download_result_image(*url, job.apiKey, job.proxyUrl, job.baseUrl);
        if (!got) return ProviderResult::fail(describe_download_failure(*url, got.error()).first, urls);
        result.images.push_back(GeneratedImage{std::move(got->bytes), std::move(got->mime), {}});
      }
      if (result.images.empty()) return ProviderResult::fail("异步任务图片缺少 url（task_id=" + providerTask + "）");
      return result;
    }
    if (*stateWord == "failed" || *stateWord == "error" || *stateWord == "cancelled") {
      std::optional<std::string> description;
      if (const std::string* d = data ? json::string_member(*data, "description") : nullptr) description = *d;
      std::string detail = json_message_or(description, *answer).value_or("");
      // Covers both no description or message at all and one that is present but empty.
      if (detail.empty()) detail = "任务执行失败";
      return ProviderResult::fail("异步任务失败（state=" + *stateWord + "）: " +
                                  std::string(text::take_chars(detail, kFailureDetailCut)));
    }
  }
}

}  // namespace

std::filesystem::path imagen_images_dir() { return core::app_data_dir() / "imagen" / "images"; }

// Call exactly once for each ++running. The count changes under runningMu so that a waiting worker
// cannot miss it between its test and its sleep; the notification follows after unlocking, and one
// freed slot wakes one waiter.
void release_imagen_slot(ImagenState& state) {
  {
    std::lock_guard lock(state.runningMu);
    if (state.running > 0) --state.running;
  }
  state.slot_freed.notify_one();
}

// All or nothing: if the third of four images fails, the two files already written are removed and
// only the error is returned. Files are named by task id and index, such as "abc-0.png", so images
// of one task do not overwrite each other.
core::Result<std::vector<ImagenImage>> save_task_images(const std::string& taskId,
                                                        const std::vector<GeneratedImage>& images) {
  std::vector<ImagenImage> saved;
  std::vector<std::string> written;
  const std::filesystem::path dir = imagen_images_dir();
  for (size_t i = 0; i < images.size(); ++i) {
    const GeneratedImage& image = images[i];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::filesystem::path path = dir / (taskId + "-" + std::to_string(i) + "." + image_extension(image.mime));
    core::Status wrote = ec ? core::Status(core::fail(core::os_error_text(ec.value())))
                            : core::atomic_replace_file(path, image.bytes);
    if (!wrote) {
      remove_files(written);
      return core::fail(wrote.error());
    }
    written.push_back(path.string());
    ImagenImage record;
    record.path = text::from_utf8_lossy(path.string());
    record.mime = image.mime.empty() ? "image/png" : image.mime;
    record.revisedPrompt = image.text;
    // An unreadable header does not fail the save; the record just keeps its default width and
    // height.
    if (auto header = imaging::read_image_header(image.bytes)) {
      record.width = header->width;
      record.height = header->height;
    }
    record.bytes = image.bytes.size();
    saved.push_back(std::move(record));
  }
  return saved;
}

// A failed or cancelled pass discards the images of earlier passes, so a task ends with its full
// result or a failure. Modes other than "gemini" and "async" take the synchronous request, which
// gets no cancellation check from here.
ProviderResult imagen_provider_request(const ImagenJob& job, ImagenState& state, const std::string& taskId) {
  if (job.mode == "gemini") {
    const size_t wanted = std::max<uint32_t>(job.n, 1);
    ProviderResult result;
    for (size_t pass = 0; pass < wanted; ++pass) {
      if (is_task_canceled_or_missing(state, taskId)) return ProviderResult::fail(kTaskCanceled);
      core::Result<std::vector<GeneratedImage>> got = gemini_generate(job);
      if (!got) return ProviderResult::fail(got.error());
      for (GeneratedImage& image : *got) result.images.push_back(std::move(image));
      // One pass may return several images. With 3 wanted and 2 per pass, the second pass reaches
      // 4, the list is cut to 3 and the third pass is not made.
      if (result.images.size() >= wanted) {
        result.images.resize(wanted);
        break;
      }
    }
    return result;
  }
  if (job.mode == "async") {
    ProviderResult result;
    for (uint32_t pass = 0; pass < job.n; ++pass) {
      if (is_task_canceled_or_missing(state, taskId)) return ProviderResult::fail(kCanceledByUser);
      ProviderResult one = async_pass(job, state, taskId);
      if (one.failure) return one;
      for (GeneratedImage& image : one.images) result.images.push_back(std::move(image));
    }
    return result;
  }
  return request_sync_images(job);
}

void run_imagen_job(ImagenJob job) {
  ImagenState& state = *job.state;
  {
    std::unique_lock lock(state.runningMu);
    // The predicate is tested again after each wake-up, so a spurious one, or a slot taken by
    // another worker first, just leads back to waiting.
    state.slot_freed.wait(lock, [&] { return state.running < kMaxRunningGenerations; });
    ++state.running;
  }
  std::optional<ImagenTask> started;
  {
    std::lock_guard lock(state.mu);
    for (ImagenTask& task : state.tasks) {
      if (task.id != job.taskId) continue;
      // Only a queued task is started. If it was cancelled or deleted while waiting for the slot,
      // `started` stays empty and the slot is given back without a request.
      if (task.status == kStatusQueued) {
        task.status = kStatusRunning;
        started = task;
      }
      break;
    }
  }
  if (!started) {
    release_imagen_slot(state);
    return;
  }
  (void)save_imagen_tasks(state);
  // Announces the copy taken under the lock, since the entry in state.tasks may have changed or
  // gone by now.
  emit_imagen_task(*started);

  ProviderResult result = imagen_provider_request(job, state, job.taskId);
  // Released as soon as the provider is done, so another task can start while this one writes its
  // files. Each path after ++running must release the slot once.
  release_imagen_slot(state);

  std::vector<ImagenImage> stored;
  bool filesWritten = false;
  if (!result.failure) {
    core::Result<std::vector<ImagenImage>> saved = save_task_images(job.taskId, result.images);
    if (saved) {
      stored = std::move(*saved);
      filesWritten = true;
    } else {
      result.failure = ProviderFailure{saved.error(), {}};
    }
  }

  std::optional<ImagenTask> finished;
  bool keepFiles = false;
  {
    std::lock_guard lock(state.mu);
    for (ImagenTask& task : state.tasks) {
      if (task.id != job.taskId) continue;
      // A cancellation during the request wins: status and finish time stay as they were, and the
      // images are not recorded.
      if (task.status != kStatusCanceled) {
        if (result.failure) {
          task.status = kStatusFailed;
          task.error = result.failure->message;
          task.resultUrls = result.failure->resultUrls;
        } else {
          task.status = kStatusSucceeded;
          task.images = stored;
          keepFiles = true;
        }
        task.finishedAt = core::now_ms();
      }
      finished = task;
      break;
    }
  }
  (void)save_imagen_tasks(state);
  // Without a task that refers to them, files of a cancelled or deleted task would stay on disk
  // unreferenced.
  if (filesWritten && !keepFiles) {
    std::vector<std::string> paths;
    for (const ImagenImage& image : stored) paths.push_back(image.path);
    remove_files(paths);
  }
  // `finished` is empty if the task was deleted, and then nothing is announced.
  if (finished) emit_imagen_task(*finished);
}

// Trims, drops trailing slashes, then adds "/v1" unless it is already there: "host//" and
// "host/v1/" both give "host/v1". The slashes must go first, or "host/v1/" would end up with the
// suffix twice. The comparison is case-sensitive.
std::string images_api_base_url(std::string_view baseUrl) {
  std::string_view s = core::text::trim(baseUrl);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.ends_with("/v1")) return std::string(s);
  return std::string(s) + "/v1";
}

// Only parses and checks; joining the result into a request is left to the caller. Blank text is a
// success holding no object, distinct from an error, while valid JSON such as [1] is refused
// because it has no members to merge.
core::Result<std::optional<core::json::ordered_json>> merge_extra_body(std::string_view text) {
  std::string_view s = core::text::trim(text);
  if (s.empty()) return std::optional<core::json::ordered_json>{};
  auto value = core::json::parse(s);
  if (!value) return core::fail(kExtraBodyInvalid + value.error());
  if (!value->is_object()) return core::fail(kExtraBodyNotObject);
  return std::optional<core::json::ordered_json>{core::json::to_nlohmann(*value)};
}

}  // namespace quelt_lib::imagen
