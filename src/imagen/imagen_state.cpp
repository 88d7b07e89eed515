/*
 * Keeps the task list in memory, maps it to and from JSON, and reports changes to the page. One
 * member table per record type drives both writing and reading, so the two directions cannot drift
 * apart. Each store operation takes `mu` itself and returns copies or moved-out values, never
 * references into the list. Changing, saving and emitting are separate steps: cancelling saves by
 * itself, while removing a task or marking an image leaves that to the caller.
 */
#include "imagen/imagen_state.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json_fields.hpp"
#include "ipc/ui_events.hpp"

namespace quelt_lib::imagen {

namespace json = core::json;
using json::ordered_json;

namespace {

constexpr json::Presence kRequired = json::Presence::Required;

// The order of the rows is the order in the file. Rows without kRequired may be missing from the
// input, so a new member added that way still lets older task files load.
const json::Record<ImagenImage> kImage{"struct ImagenImage",
                                       {
                                           json::field<&ImagenImage::path>("path", kRequired),
                                           json::field<&ImagenImage::mime>("mime", kRequired),
                                           json::field<&ImagenImage::revisedPrompt>("revisedPrompt"),
                                           json::field<&ImagenImage::width>("width"),
                                           json::field<&ImagenImage::height>("height"),
                                           json::field<&ImagenImage::bytes>("bytes"),
                                           json::field<&ImagenImage::deleted>("deleted"),
                                       }};

// No row is required, so a reference image with only some of its members still reads.
const json::Record<ImagenRefImage> kRefImage{"struct ImagenRefImage",
                                             {
                                                 json::field<&ImagenRefImage::id>("id"),
                                                 json::field<&ImagenRefImage::name>("name"),
                                                 json::field<&ImagenRefImage::path>("path"),
                                                 json::field<&ImagenRefImage::url>("url"),
                                                 json::field<&ImagenRefImage::mime>("mime"),
                                                 json::field<&ImagenRefImage::width>("width"),
                                                 json::field<&ImagenRefImage::height>("height"),
                                             }};

using T = ImagenTask;
// The nested lists name kImage and kRefImage as their element tables, which is why those stand
// above. `ownerId` is the one member left out of the output when it has no value.
const json::Record<T> kTask{"struct ImagenTask",
                            {
                                json::field<&T::id>("id", kRequired),
                                json::field<&T::prompt>("prompt", kRequired),
                                json::field<&T::model>("model", kRequired),
                                json::field<&T::size>("size", kRequired),
                                json::field<&T::quality>("quality", kRequired),
                                json::field<&T::n>("n", kRequired),
                                json::field<&T::status>("status", kRequired),
                                json::field<&T::images, json::ListOf<json::RecordOf<kImage>>>("images"),
                                json::field<&T::error>("error"),
                                json::field<&T::source>("source", kRequired),
                                json::field<&T::createdAt>("createdAt", kRequired),
                                json::field<&T::finishedAt>("finishedAt"),
                                json::field<&T::resolvedSize>("resolvedSize"),
                                json::field<&T::sizeAdjusted>("sizeAdjusted"),
                                json::field<&T::resultUrls>("resultUrls"),
                                json::field<&T::refImages, json::ListOf<json::RecordOf<kRefImage>>>("refImages"),
                                json::field<&T::styleName>("styleName"),
                                json::field<&T::conversationId>("conversationId"),
                                json::field<&T::ownerId>("ownerId", json::Presence::Omitted),
                            }};

}  // namespace

ordered_json serialize_ref_image(const ImagenRefImage& ref) { return kRefImage.write(ref); }
ImagenRefImage read_ref_image(const json::Value& v) { return kRefImage.read(v); }

// The table gives the declared order; sorting is a second pass over the finished JSON, so both
// layouts carry the same members and values.
ordered_json serialize_imagen_task(const ImagenTask& task, TaskLayout layout) {
  ordered_json j = kTask.write(task);
  return layout == TaskLayout::SortedKeys ? json::sorted_keys(j) : j;
}

ImagenTask read_imagen_task(const json::Value& v) { return kTask.read(v); }

std::filesystem::path imagen_tasks_path() { return core::app_data_dir() / "imagen" / "tasks.json"; }

core::Result<std::optional<json::Value>> read_store_json(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present and ends in a
  // read error instead of passing for an empty store.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::optional<json::Value>{};
  auto text = core::read_file(path);
  if (!text) return core::fail(text.error());
  auto value = json::parse(*text);
  if (!value) return core::fail(value.error());
  return std::optional<json::Value>{std::move(*value)};
}

// The JSON readers report by throwing, and this is where that becomes a Result. One invalid task
// fails the whole list; no partial list is returned.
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

// Returns a copy because a pointer into `tasks` could dangle as soon as the lock is released and
// another thread adds or removes a task.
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
  // The list is in creation order, so walking it backwards gives the newest first: from a, b, c a
  // limit of 2 yields c, b. A limit above the size returns the whole list, and 0 returns none.
  for (auto it = state.tasks.rbegin(); it != state.tasks.rend() && out.size() < limit; ++it) out.push_back(*it);
  return out;
}

// The block ends the lock before the save, because save_imagen_tasks locks `mu` again and a
// std::mutex must not be locked twice by one thread. `found` points into the vector and is valid
// only inside that block.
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
    // Taken before the change: a queued task returns "queued" although it is now "canceled", while
    // a succeeded one returns "succeeded" and keeps its finish time.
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
    // Moved out before the erase, which shifts the later tasks down over this slot and invalidates
    // the iterator; the loop therefore returns at once.
    ImagenTask removed = std::move(*it);
    state.tasks.erase(it);
    return removed;
  }
  return std::nullopt;
}

// The outer optional tells whether the task exists, the inner path whether this call did the
// marking. For a task with two images, index 2 gives a result without a path. Checking and setting
// the flag under one lock means that of two calls for the same image only one receives the path.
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

// Must be called without `mu` held. Building the JSON and writing it under the same lock keeps an
// older snapshot from landing on top of a newer one.
core::Status save_imagen_tasks(ImagenState& state) {
  std::lock_guard lock(state.mu);
  ordered_json list = json::array_of(state.tasks, [](const ImagenTask& t) { return serialize_imagen_task(t); });
  return core::atomic_write(imagen_tasks_path(), json::to_pretty(list), 0600);
}

// Takes a task and not the store, so it needs no lock; pass it a copy made under `mu`.
void emit_imagen_task(const ImagenTask& task) {
  // By hand: `ownerId` is left out when absent, which the table's fixed key list cannot say.
  ipc::emit_ui_event_json(ipc::events::kImagenTask, json::to_compact(serialize_imagen_task(task)));
}

// Shares the event name with task updates. A task has no top-level `deleted` member, only its
// images do, so that key tells the two payloads apart.
void emit_imagen_task_deleted(const std::string& id) {
  ordered_json payload;
  payload["id"] = id;
  payload["deleted"] = true;
  ipc::emit_ui_event_json(ipc::events::kImagenTask, json::to_compact(payload));
}

}  // namespace quelt_lib::imagen
