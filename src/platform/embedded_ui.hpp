// The front end's built files, carried zlib-compressed inside the executable and served to the main
// window under the app origin. The build generates one source that registers the table.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quelt_lib::platform {

// One built file: its path below the build folder ("index.html", "assets/index-1a2b.js") and its
// bytes in the zlib format, `raw_size` bytes once inflated.
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  size_t size;
  size_t raw_size;
};

// Called once by the generated source, before main. Without it the table is empty.
void register_embedded_ui(const EmbeddedFile* files, size_t count);
std::vector<EmbeddedFile> embedded_ui_files();

// The Content-Type for a file name by its extension (any case); "application/octet-stream" for
// unknown ones. Text types carry "; charset=utf-8".
std::string_view mime_type_for(std::string_view path);

// The table key for the path of a request ("/assets/a.js" → "assets/a.js", "/" → "index.html"),
// percent-decoded. nullopt for what can never name a built file: "." or ".." segments, empty
// segments, backslashes, NUL or bad escapes.
std::optional<std::string> asset_key(std::string_view uri_path);

core::Result<std::string> inflate_zlib(std::string_view compressed, size_t raw_size);

struct Asset {
  std::string_view bytes;  // valid as long as the table
  std::string_view mime;
};

// Inflates each file on first request and keeps it. Safe from any thread.
class AssetTable {
 public:
  explicit AssetTable(std::vector<EmbeddedFile> files);
  // nullopt: no such file. An error: the file is there but its bytes do not inflate.
  core::Result<std::optional<Asset>> find(std::string_view uri_path);

 private:
  std::vector<EmbeddedFile> files_;
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> inflated_;
};

}  // namespace quelt_lib::platform
