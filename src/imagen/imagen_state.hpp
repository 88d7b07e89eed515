// The image tasks of this process: the task record with its images and reference images, the
// shared store, its file `imagen/tasks.json`, the `imagen-task` event and the store operations.
//
// Locks: `mu` guards `tasks` and is held through a save; `runningMu` guards `running`. The two are
// never held together, and nothing emits while holding either.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::imagen {

inline constexpr const char* kStatusQueued = "queued";
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusSucceeded = "succeeded";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusCanceled = "canceled";

inline constexpr const char* kNoSuchTask = "任务不存在: ";

// Generations in progress at once.
inline constexpr uint32_t kMaxRunningGenerations = 4;

struct ImagenImage {
  std::string path;
  std::string mime;
  std::string revisedPrompt;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t bytes = 0;
  bool deleted = false;
};

struct ImagenRefImage {
  std::string id;
  std::string name;
  std::string path;  // empty for a remote reference
  std::string url;   // empty for a stored one
  std::string mime;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Members in their written order.
struct ImagenTask {
  std::string id;
  std::string prompt;
  std::string model;
  std::string size;
  std::string quality;
  uint32_t n = 0;
  std::string status;
  std::vector<ImagenImage> images;
  std::string error;
  std::string source;  // "gui" or "mcp"
  uint64_t createdAt = 0;
  uint64_t finishedAt = 0;
  std::string resolvedSize;
  bool sizeAdjusted = false;
  std::vector<std::string> resultUrls;
  std::vector<ImagenRefImage> refImages;
  std::string styleName;
  std::string conversationId;
  std::optional<std::string> ownerId;  // never set here; one read from the file is written back
};

struct ImagenState {
  std::mutex mu;
  std::vector<ImagenTask> tasks;  // creation order
  std::mutex runningMu;
  uint32_t running = 0;  // generations under way
  std::condition_variable slot_freed;
};

// The file, the event and the command results keep the declared order; the local service sorts
// every object's members by key.
enum class TaskLayout { Declared, SortedKeys };

core::json::ordered_json serialize_imagen_task(const ImagenTask& task, TaskLayout layout = TaskLayout::Declared);
core::json::ordered_json serialize_ref_image(const ImagenRefImage& ref);

// Strict readers: a missing required member, a wrong type or a repeated member throws
// core::json::ReadError; unknown members are skipped.
ImagenTask read_imagen_task(const core::json::Value& value);
ImagenRefImage read_ref_image(const core::json::Value& value);

// `<app data dir>/imagen/tasks.json`.
std::filesystem::path imagen_tasks_path();

// A store file of this module as one JSON document: nothing when there is no file, else the value
// or why it does not read.
core::Result<std::optional<core::json::Value>> read_store_json(const std::filesystem::path& path);

// The task file: a missing file is an empty list; anything but one JSON array of valid tasks is
// an error naming what is wrong.
core::Result<std::vector<ImagenTask>> read_imagen_tasks(const std::filesystem::path& path);

// Copies of the first task with this id, or nothing.
std::optional<ImagenTask> find_imagen_task(ImagenState& state, const std::string& id);

// The last `limit` tasks, newest first.
std::vector<ImagenTask> list_imagen_tasks(ImagenState& state, size_t limit);

// A queued or running task becomes "canceled" (finished now); any other status stays. The store
// is saved whenever the id was found. The status the task had before, so that a caller can tell
// a finished task from a cancelled one; nothing for an unknown id, which saves nothing. The
// caller emits the event.
std::optional<std::string> cancel_imagen_task(ImagenState& state, const std::string& id);

// Takes the task out of the list, the others keeping their order, and hands it back; nothing for
// an unknown id. Saves nothing: the caller saves, removes the files and emits.
std::optional<ImagenTask> remove_imagen_task(ImagenState& state, const std::string& id);

// What marking one image deleted found: nothing for an unknown id; else the path of the image it
// marked, or nothing when the index was out of range or the image already deleted.
struct ImageMarked {
  std::optional<std::string> path;
};
std::optional<ImageMarked> mark_imagen_image_deleted(ImagenState& state, const std::string& id, size_t index);

// Writes the whole store to imagen_tasks_path() (owner-only), holding `mu` through the write so
// that saves land whole, one after another. A failure leaves the file as it was; the next good
// save writes the full list.
core::Status save_imagen_tasks(ImagenState& state);

// Sends `imagen-task` with the task in the declared order; failures are ignored.
void emit_imagen_task(const ImagenTask& task);
// Sends `imagen-task` as `{"id":…,"deleted":true}`: the page drops that task.
void emit_imagen_task_deleted(const std::string& id);

}  // namespace quelt_lib::imagen
