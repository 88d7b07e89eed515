#include "imagen/imagen_state.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "ipc/ui_events.hpp"

namespace quelt_lib::imagen {

namespace json = core::json;
using json::ordered_json;

namespace {

ordered_json serialize_image(const ImagenImage& image) {
  ordered_json j;
  j["path"] = image.path;
  j["mime"] = image.mime;
  j["revisedPrompt"] = image.revisedPrompt;
  j["width"] = image.width;
  j["height"] = image.height;
  j["bytes"] = image.bytes;
  j["deleted"] = image.deleted;
  return j;
}

ImagenImage read_image(const json::Value& v) {
  ImagenImage image;
  json::RecordReader r(v, "struct ImagenImage");
  r.each({"path", "mime", "revisedPrompt", "width", "height", "bytes", "deleted"},
         [&](std::string_view key, const json::Value& val) {
           if (key == "path") image.path = json::read_string(val);
           else if (key == "mime") image.mime = json::read_string(val);
           else if (key == "revisedPrompt") image.revisedPrompt = json::read_string(val);
           else if (key == "width") image.width = json::read_u32(val);
           else if (key == "height") image.height = json::read_u32(val);
           else if (key == "bytes") image.bytes = json::read_u64(val);
           else image.deleted = json::read_bool(val);
         });
  r.require({"path", "mime"});
  return image;
}

}  // namespace

ordered_json serialize_ref_image(const ImagenRefImage& ref) {
  ordered_json j;
  j["id"] = ref.id;
  j["name"] = ref.name;
  j["path"] = ref.path;
  j["url"] = ref.url;
  j["mime"] = ref.mime;
  j["width"] = ref.width;
  j["height"] = ref.height;
  return j;
}

ImagenRefImage read_ref_image(const json::Value& v) {
  ImagenRefImage ref;
  json::RecordReader r(v, "struct ImagenRefImage");
  r.each({"id", "name", "path", "url", "mime", "width", "height"}, [&](std::string_view key, const json::Value& val) {
    if (key == "id") ref.id = json::read_string(val);
    else if (key == "name") ref.name = json::read_string(val);
    else if (key == "path") ref.path = json::read_string(val);
    else if (key == "url") ref.url = json::read_string(val);
    else if (key == "mime") ref.mime = json::read_string(val);
    else if (key == "width") ref.width = json::read_u32(val);
    else ref.height = json::read_u32(val);
  });
  return ref;
}

ordered_json serialize_imagen_task(const ImagenTask& task, TaskLayout layout) {
  ordered_json j;
  j["id"] = task.id;
  j["prompt"] = task.prompt;
  j["model"] = task.model;
  j["size"] = task.size;
  j["quality"] = task.quality;
  j["n"] = task.n;
  j["status"] = task.status;
  j["images"] = json::array_of(task.images, serialize_image);
  j["error"] = task.error;
  j["source"] = task.source;
  j["createdAt"] = task.createdAt;
  j["finishedAt"] = task.finishedAt;
  j["resolvedSize"] = task.resolvedSize;
  j["sizeAdjusted"] = task.sizeAdjusted;
  j["resultUrls"] = task.resultUrls;
  j["refImages"] = json::array_of(task.refImages, serialize_ref_image);
  j["styleName"] = task.styleName;
  j["conversationId"] = task.conversationId;
  if (task.ownerId) j["ownerId"] = *task.ownerId;
  return layout == TaskLayout::SortedKeys ? json::sorted_keys(j) : j;
}

ImagenTask read_imagen_task(const json::Value& v) {
  ImagenTask t;
  json::RecordReader r(v, "struct ImagenTask");
  r.each({"id", "prompt", "model", "size", "quality", "n", "status", "images", "error", "source", "createdAt",
          "finishedAt", "resolvedSize", "sizeAdjusted", "resultUrls", "refImages", "styleName", "conversationId",
          "ownerId"},
         [&](std::string_view key, const json::Value& val) {
           if (key == "id") t.id = json::read_string(val);
           else if (key == "prompt") t.prompt = json::read_string(val);
           else if (key == "model") t.model = json::read_string(val);
           else if (key == "size") t.size = json::read_string(val);
           else if (key == "quality") t.quality = json::read_string(val);
           else if (key == "n") t.n = json::read_u32(val);
           else if (key == "status") t.status = json::read_string(val);
           else if (key == "images") t.images = json::read_list<ImagenImage>(val, read_image);
           else if (key == "error") t.error = json::read_string(val);
           else if (key == "source") t.source = json::read_string(val);
           else if (key == "createdAt") t.createdAt = json::read_u64(val);
           else if (key == "finishedAt") t.finishedAt = json::read_u64(val);
           else if (key == "resolvedSize") t.resolvedSize = json::read_string(val);
           else if (key == "sizeAdjusted") t.sizeAdjusted = json::read_bool(val);
           else if (key == "resultUrls") t.resultUrls = json::read_string_list(val);
           else if (key == "refImages") t.refImages = json::read_list<ImagenRefImage>(val, read_ref_image);
           else if (key == "styleName") t.styleName = json::read_string(val);
           else if (key == "conversationId") t.conversationId = json::read_string(val);
           else if (!val.is_null()) t.ownerId = json::read_string(val);
         });
  r.require({"id", "prompt", "model", "size", "quality", "n", "status", "source", "createdAt"});
  return t;
}

std::filesystem::path imagen_tasks_path() { return core::app_data_dir() / "imagen" / "tasks.json"; }

core::Result<std::optional<json::Value>> read_store_json(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::optional<json::Value>{};
  auto text = core::read_file(path);
  if (!text) return core::fail(text.error());
  auto value = json::parse(*text);
  if (!value) return core::fail(value.error());
  return std::optional<json::Value>{std::move(*value)};
}

core::Result<std::vector<ImagenTask>> read_imagen_tasks(const std::filesystem::path& path) {
  std::optional<json::Value> value = QUELT_TRY(read_store_json(path));
  if (!value) return std::vector<ImagenTask>{};
  try {
    if (!value->is_array()) json::invalid_type(*value, "a sequence");
    return json::read_list<ImagenTask>(*value, read_imagen_task);
  } catch (const json::ReadError& e) {
    return core::fail(e.what());
  }
}

std::optional<ImagenTask> find_imagen_task(ImagenState& state, const std::string& id) {
  std::lock_guard lock(state.mu);
  for (const ImagenTask& t : state.tasks) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

std::vector<ImagenTask> list_imagen_tasks(ImagenState& state, size_t limit) {
  std::lock_guard lock(state.mu);
  std::vector<ImagenTask> out;
  for (auto it = state.tasks.rbegin(); it != state.tasks.rend() && out.size() < limit; ++it) out.push_back(*it);
  return out;
}

std::optional<std::string> cancel_imagen_task(ImagenState& state, const std::string& id) {
  std::string before;
  {
    std::lock_guard lock(state.mu);
    ImagenTask* found = nullptr;
    for (ImagenTask& t : state.tasks) {
      if (t.id == id) {
        found = &t;
        break;
      }
    }
    if (found == nullptr) return std::nullopt;
    before = found->status;
    if (found->status == kStatusQueued || found->status == kStatusRunning) {
      found->status = kStatusCanceled;
      found->finishedAt = core::now_ms();
    }
  }
  (void)save_imagen_tasks(state);
  return before;
}

std::optional<ImagenTask> remove_imagen_task(ImagenState& state, const std::string& id) {
  std::lock_guard lock(state.mu);
  for (auto it = state.tasks.begin(); it != state.tasks.end(); ++it) {
    if (it->id != id) continue;
    ImagenTask removed = std::move(*it);
    state.tasks.erase(it);
    return removed;
  }
  return std::nullopt;
}

std::optional<ImageMarked> mark_imagen_image_deleted(ImagenState& state, const std::string& id, size_t index) {
  std::lock_guard lock(state.mu);
  for (ImagenTask& t : state.tasks) {
    if (t.id != id) continue;
    ImageMarked marked;
    if (index < t.images.size() && !t.images[index].deleted) {
      t.images[index].deleted = true;
      marked.path = t.images[index].path;
    }
    return marked;
  }
  return std::nullopt;
}

core::Status save_imagen_tasks(ImagenState& state) {
  std::lock_guard lock(state.mu);
  ordered_json list = json::array_of(state.tasks, [](const ImagenTask& t) { return serialize_imagen_task(t); });
  return core::atomic_write(imagen_tasks_path(), json::to_pretty(list), 0600);
}

void emit_imagen_task(const ImagenTask& task) {
  // By hand: `ownerId` is left out when absent, which the table's fixed key list cannot say.
  ipc::emit_ui_event_json(ipc::events::kImagenTask, json::to_compact(serialize_imagen_task(task)));
}

void emit_imagen_task_deleted(const std::string& id) {
  ordered_json payload;
  payload["id"] = id;
  payload["deleted"] = true;
  ipc::emit_ui_event_json(ipc::events::kImagenTask, json::to_compact(payload));
}

}  // namespace quelt_lib::imagen
