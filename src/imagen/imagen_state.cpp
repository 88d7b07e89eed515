#include "imagen/imagen_state.hpp"

#include "core/fs.hpp"

namespace quelt_lib::imagen {

namespace json = core::json;

std::filesystem::path imagen_tasks_path() { return core::app_data_dir() / "imagen" / "tasks.json"; }

std::optional<std::vector<json::ordered_json>> read_imagen_tasks(const std::filesystem::path& path) {
  auto text = core::read_file(path);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<json::ordered_json> tasks;
  for (const json::Value& item : value->items()) {
    if (!item.is_object()) return std::nullopt;
    tasks.push_back(json::to_nlohmann(item));
  }
  return tasks;
}

core::Status save_imagen_tasks(ImagenState& state) {
  json::ordered_json list = json::ordered_json::array();
  {
    std::lock_guard<std::mutex> lock(state.mu);
    for (const auto& task : state.tasks) list.push_back(task);
  }
  return core::atomic_write(imagen_tasks_path(), json::to_pretty(list), 0600);
}

}  // namespace quelt_lib::imagen
