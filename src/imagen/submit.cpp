/*
 * Turns a submitted request into a queued image task and starts a detached thread to carry it out.
 * The request is checked and completed from the stored settings under the configuration lock,
 * which gives the task's record and a job with its own copies of the connection data. After that
 * lock is released the task is stored and announced, and only then does the thread start, so the
 * worker's task is already in the shared list. A refusal before that point adds no task, while a
 * thread that cannot start leaves one marked as failed.
 */
#include "imagen/submit.hpp"

#include <algorithm>

#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "imagen/gemini.hpp"
#include "imagen/image_size.hpp"
#include "imagen/ref_images.hpp"
#include "imagen/worker.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::imagen {

namespace json = core::json;
namespace text = core::text;

namespace {

constexpr size_t kTaskIdChars = 12;
constexpr size_t kRemoteIdChars = 10;
constexpr size_t kRemoteNameChars = 48;
constexpr const char* kRemoteDefaultName = "remote-image.png";
constexpr const char* kRefReadFailed = "读取参考图失败（";
constexpr const char* kNotRegularFile = "不是普通文件";

ImagenRefImage remote_ref(const std::string& url) {
  ImagenRefImage ref;
  ref.id = "url_" + core::uuid_v4().substr(0, kRemoteIdChars);
  // Both searches may find nothing: npos as a length takes the whole text, and npos + 1 wraps to
  // 0. "a/b.png?x=1" gives "b.png", and a link ending in '/' gives the default name.
  std::string_view before_query = std::string_view(url).substr(0, url.find('?'));
  std::string_view last = before_query.substr(before_query.rfind('/') + 1);
  ref.name = last.empty() ? kRemoteDefaultName : std::string(text::take_chars(last, kRemoteNameChars));
  ref.url = url;
  ref.mime = "image/png";
  return ref;
}

// Opened without following a link or waiting on a FIFO, and read no further than one byte past
// the store's limit: an agent's path cannot hold the configuration lock for long.
core::Result<ImagenRefImage> local_ref(const std::string& path) {
  core::BoundedRead read = core::read_regular_file(path, kMaxRefImageBytes);
  switch (read.check) {
    case core::FileCheck::Ok:
    // A file with further hard links is accepted like any other, as only its bytes are used.
    case core::FileCheck::HardLinked: break;
    case core::FileCheck::TooLarge: return core::fail(kRefTooLarge);
    case core::FileCheck::NotRegular:
      return core::fail(std::string(kRefReadFailed) + path + "）: " + kNotRegularFile);
    case core::FileCheck::OsError:
      return core::fail(std::string(kRefReadFailed) + path + "）: " + core::os_error_text(read.error));
  }
  // The path is passed as the name, so its last part becomes the display name and a refusal can
  // quote it in full.
  return store_ref_image(read.bytes, path);
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

}  // namespace

SubmitReq read_submit_req(const json::Value& v) {
  SubmitReq req;
  json::RecordReader r(v, "struct SubmitReq");
  // The last branch takes whatever the tests before it did not match, so a key added to this list
  // needs its own branch ahead of it.
  r.each({"prompt", "model", "size", "n", "refImages", "stylePresetId", "conversationId"},
         [&](std::string_view key, const json::Value& val) {
           if (key == "prompt") req.prompt = json::read_string(val);
           else if (key == "model") req.model = json::read_string(val);
           else if (key == "size") req.size = json::read_string(val);
           else if (key == "n") req.n = json::read_u32(val);
           else if (key == "refImages") req.refImages = json::read_string_list(val);
           else if (key == "stylePresetId") req.stylePresetId = json::read_string(val);
           else req.conversationId = json::read_string(val);
         });
  return req;
}

core::Result<ImagenTask> imagen_generate(AppState& app, const std::shared_ptr<ImagenState>& state,
                                         const SubmitReq& req, std::string_view source) {
  ImagenTask task;
  ImagenJob job;
  {
    // Held while local pictures are read and stored too, so that all settings used for this task
    // come from one state of the configuration.
    std::lock_guard lock(app.config.mu);
    const ImagenSettings& s = app.config.value.settings.imagen;
    const std::string baseUrl = trimmed(s.baseUrl);
    const std::string apiKey = trimmed(s.apiKey);
    if (baseUrl.empty() || apiKey.empty()) return core::fail(kNotConfigured);

    std::string prompt = trimmed(req.prompt);
    if (prompt.empty()) return core::fail(kPromptEmpty);
    // Counts characters, not bytes, and only those of the caller's own prompt: the style fragment
    // is added afterwards.
    if (text::char_count(prompt) > kMaxPromptChars) return core::fail(kPromptTooLong);

    const std::string presetKey = trimmed(req.stylePresetId);
    if (!presetKey.empty()) {
      // A caller may give either the id or the name, and the first enabled match wins. An unknown
      // or disabled preset is passed over without an error, leaving the prompt unchanged.
      auto preset = std::find_if(s.stylePresets.begin(), s.stylePresets.end(), [&](const ImagenStylePreset& p) {
        return p.enabled && (p.id == presetKey || p.name == presetKey);
      });
      if (preset != s.stylePresets.end()) {
        const std::string fragment = trimmed(preset->promptFragment);
        // "a cat" with the fragment "watercolor" becomes "a cat, watercolor".
        if (!fragment.empty()) prompt += ", " + fragment;
        task.styleName = preset->name;
      }
    }

    std::string size = trimmed(req.size);
    if (size.empty()) size = trimmed(s.size);
    std::optional<ResolvedImageSize> resolved = resolve_image_size(size);
    if (!resolved) return core::fail(kBadSize + size);

    // Zero stands for "not given" at both levels: a request of 0 with a default of 3 gives 3, and
    // with a default of 0 it gives 1.
    uint32_t n = req.n != 0 ? req.n : (s.defaultN != 0 ? s.defaultN : 1);
    n = std::min(n, kMaxImageCount);

    std::string model = trimmed(req.model);
    if (model.empty()) model = trimmed(s.model);
    if (model.empty()) return core::fail(kModelEmpty);

    for (const std::string& entry : req.refImages) {
      const std::string ref = trimmed(entry);
      if (ref.empty()) continue;
      // Tested before adding, with blank entries already skipped, so exactly kMaxRefImages
      // pictures pass and one more refuses the whole request.
      if (task.refImages.size() == kMaxRefImages) return core::fail(kTooManyRefs);
      if (ref.starts_with("http://") || ref.starts_with("https://")) {
        task.refImages.push_back(remote_ref(ref));
      } else {
        task.refImages.push_back(QUELT_TRY(local_ref(ref)));
      }
    }

    // A ratio such as 16:9 that resolves to pixels counts as adjusted; a size that comes back
    // unchanged, or resolves to "auto", does not.
    task.sizeAdjusted = resolved->pixels != size && resolved->pixels != "auto";
    task.size = size.empty() ? "auto" : size;
    task.resolvedSize = resolved->pixels;

    // Any other stored mode, an empty one included, runs as "sync". The address below is chosen by
    // job.mode, so this has to be settled first.
    job.mode = s.mode == "gemini" || s.mode == "async" ? s.mode : "sync";
    job.baseUrl = job.mode == "gemini" ? gemini_model_url(baseUrl) : images_api_base_url(baseUrl);
    job.extraBody = QUELT_TRY(merge_extra_body(s.extraBody));
    job.apiKey = apiKey;
    job.proxyUrl = trimmed(s.proxyUrl);

    task.prompt = std::move(prompt);
    task.model = std::move(model);
    task.n = n;
  }

  task.id = core::uuid_v4().substr(0, kTaskIdChars);
  task.quality = "auto";
  task.status = kStatusQueued;
  task.source = std::string(source);
  task.createdAt = core::now_ms();
  task.conversationId = trimmed(req.conversationId);
  {
    // The configuration lock is already released, so the two are not held together here. This one
    // ends before the saving and the event as well.
    std::lock_guard lock(state->mu);
    state->tasks.push_back(task);
  }
  (void)save_imagen_tasks(*state);
  emit_imagen_task(task);

  job.state = state;
  job.taskId = task.id;
  job.model = task.model;
  job.prompt = task.prompt;
  job.size = task.size;
  job.resolvedSize = task.resolvedSize;
  job.refImages = task.refImages;
  job.n = task.n;
  // The job is moved into the thread's function, which then depends on nothing in this frame;
  // mutable allows it to be moved on into run_imagen_job.
  core::Status started =
      core::spawn_named_detached("imagen-" + task.id, [job = std::move(job)]() mutable { run_imagen_job(std::move(job)); });
  if (!started) {
    const std::string message = kThreadFailed + started.error();
    std::optional<ImagenTask> failed;
    {
      std::lock_guard lock(state->mu);
      // Searched by id because the list was unlocked in between and may have changed. If the task
      // is gone, failed stays empty and no event is sent.
      for (ImagenTask& t : state->tasks) {
        if (t.id != task.id) continue;
        t.status = kStatusFailed;
        t.error = message;
        t.finishedAt = core::now_ms();
        failed = t;
        break;
      }
    }
    (void)save_imagen_tasks(*state);
    if (failed) emit_imagen_task(*failed);
    return core::fail(message);
  }
  // This is the record as it was queued; the worker may already have taken the stored one further.
  return task;
}

}  // namespace quelt_lib::imagen
