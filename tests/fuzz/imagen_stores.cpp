// The image module's two stores on the text of each file: tasks.json and conversations.json. A
// list that reads must write back, as the module writes it, to a text that reads to the same list;
// a file that does not read is set aside beside itself and never lost.
#include <filesystem>
#include <fstream>
#include <string>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "imagen/conversations.hpp"
#include "imagen/imagen_state.hpp"
#include "fuzz_support.hpp"

namespace quelt_fuzz {

namespace {

namespace fs = std::filesystem;
namespace ql = quelt_lib;
namespace im = ql::imagen;
namespace json = ql::core::json;

// An unreadable file moves aside with its bytes intact.
void set_aside(const fs::path& path, std::string_view text) {
  auto moved = ql::core::set_aside_bad_file(path, ".bad-");
  if (!moved) property_failed("an unreadable store file is not set aside", moved.error());
  if (!*moved) property_failed("an unreadable store file is not set aside", "no file to move");
  auto kept = ql::core::read_file(**moved);
  if (!kept || *kept != text) property_failed("a store file set aside lost its bytes");
  std::error_code ec;
  if (fs::exists(path, ec)) property_failed("a store file set aside is still in place");
  fs::remove(**moved, ec);
}

std::string tasks_text(const std::vector<im::ImagenTask>& tasks) {
  return json::to_pretty(json::array_of(tasks, [](const im::ImagenTask& t) { return im::serialize_imagen_task(t); }));
}

void tasks(const fs::path& path, std::string_view text) {
  if (!write_whole(path, text)) return;
  auto read = im::read_imagen_tasks(path);
  if (read) {
    const std::string written = tasks_text(*read);
    if (!write_whole(path, written)) return;
    auto again = im::read_imagen_tasks(path);
    if (!again) property_failed("written tasks do not read back", again.error());
    if (tasks_text(*again) != written) property_failed("written tasks read back changed", written);
    // The sorted layout of the local service is the same tasks too.
    for (const im::ImagenTask& t : *read) {
      const std::string sorted = json::to_compact(im::serialize_imagen_task(t, im::TaskLayout::SortedKeys));
      auto value = json::parse(sorted);
      if (!value) property_failed("a sorted task is not JSON", sorted);
      try {
        const im::ImagenTask back = im::read_imagen_task(*value);
        if (json::to_compact(im::serialize_imagen_task(back)) != json::to_compact(im::serialize_imagen_task(t))) {
          property_failed("a sorted task reads back changed", sorted);
        }
      } catch (const json::ReadError& e) {
        property_failed("a sorted task does not read back", e.what());
      }
    }
    return;
  }
  set_aside(path, text);
}

void conversations(const fs::path& path, std::string_view text) {
  if (!write_whole(path, text)) return;
  auto read = im::read_conversations_file(path);
  if (read) {
    const std::string written = im::imagen_conversations_text(*read);
    if (!write_whole(path, written)) return;
    auto again = im::read_conversations_file(path);
    if (!again) property_failed("written conversations do not read back", again.error());
    if (im::imagen_conversations_text(*again) != written) property_failed("written conversations read back changed", written);
    return;
  }
  set_aside(path, text);
}

}  // namespace

int imagen_stores_entry(const uint8_t* data, size_t size) {
  const fs::path folder = scratch_root() / "imagen-store";
  InputReader in(data, size);
  const uint8_t which = in.take_byte();
  if (which % 2 == 0) {
    tasks(folder / "tasks.json", in.rest());
  } else {
    conversations(folder / "conversations.json", in.rest());
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}

}  // namespace quelt_fuzz
