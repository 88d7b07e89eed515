// Prototype preview servers: one static HTTP server on 127.0.0.1 per served folder, kept in one
// process-wide table keyed by the folder's canonical path, and the records that name what they
// serve. Lock order: the table, then an entry's screenshots cell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::sketch {

struct PrototypePage {
  uint64_t index = 0;
  std::string file;
  std::string title;
  std::string page;
  std::string deviceKind;
  double width = 0;
  double height = 0;
  std::string url;
};

struct PrototypePreview {
  std::string rootDir;
  std::string serveDir;
  std::string kind;
  std::string title;
  uint16_t previewPort = 0;
  std::string previewBaseUrl;
  std::string indexUrl;
  std::vector<PrototypePage> pages;
};

core::json::ordered_json prototype_page_json(const PrototypePage& page);
core::json::ordered_json prototype_pages_json(const std::vector<PrototypePage>& pages);
core::json::ordered_json prototype_preview_json(const PrototypePreview& preview);

// "http://127.0.0.1:<port>"
std::string preview_base_url(uint16_t port);

// The port of the server for `served` (reused when one runs), or the user-facing reason. A given
// screenshots folder replaces the entry's; none leaves it as it was.
core::Result<uint16_t> start_preview_server(const std::filesystem::path& served,
                                            const std::optional<std::filesystem::path>& screenshots = std::nullopt);

// The canonical file that `target` (a request target, query allowed) names below `root`, or
// nothing: percent-decoded first, "." components skipped, "..", NUL, folders, hidden names and
// whatever resolves outside `root` refused; "" and "/" are "index.html".
std::optional<std::filesystem::path> resolve_preview_file(const std::filesystem::path& root, std::string_view target);

// By the extension of the file name, ASCII case ignored.
std::string_view preview_content_type(const std::filesystem::path& file);

inline constexpr const char kPreviewDirRemoved[] = "预览目录已移除";
inline constexpr const char kPreviewSourceChanged[] = "预览来源已变化，请重新挂载原型";

core::Status prototype_preview_check(const std::string& dir, uint16_t port);
// Stops every server on `port`; none is no error.
void prototype_preview_close(uint16_t port);

}  // namespace quelt_lib::sketch
