// The image tasks of this process and its running generations. Tasks are kept as the JSON records
// of `imagen/tasks.json`; the typed task record comes with image generation.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::imagen {

struct ImagenState {
  std::mutex mu;
  std::vector<core::json::ordered_json> tasks;
  int running = 0;  // generations under way (at most 4)
};

// `imagen/tasks.json` in the app data folder.
std::filesystem::path imagen_tasks_path();

// Reads the task file: a JSON array of task records, white space allowed after it. Missing,
// unreadable or anything else: nullopt (the caller starts with no tasks; nothing is reported).
std::optional<std::vector<core::json::ordered_json>> read_imagen_tasks(
    const std::filesystem::path& path);

// Writes the task list to imagen_tasks_path() atomically, owner-only.
core::Status save_imagen_tasks(ImagenState& state);

}  // namespace quelt_lib::imagen
