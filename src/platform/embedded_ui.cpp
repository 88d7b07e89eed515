/*
 * Turns a request path into the bytes and MIME type of a file compiled into the program.
 * Registration fills one process-wide slot, and embedded_ui_files copies the descriptors out of
 * it, so registration has to come first. AssetTable::find normalises the path into a key, looks it
 * up, inflates the file on first use and caches the result under a mutex. A malformed or unknown
 * path gives an empty optional, while a file that does not inflate gives an error.
 */
#include "platform/embedded_ui.hpp"

#include <zlib.h>

#include <algorithm>

#include "core/text.hpp"

namespace quelt_lib::platform {

namespace {

struct Registered {
  const EmbeddedFile* files = nullptr;
  size_t count = 0;
};

// The function-local static is built on first use, so a static initialiser in another source can
// register before main whatever the initialisation order.
Registered& registered() {
  static Registered r;
  return r;
}

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

// What a Vite build emits, plus the usual static files; text types say their charset so that the
// web view never guesses.
constexpr MimeEntry kMimeTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void register_embedded_ui(const EmbeddedFile* files, size_t count) {
  registered() = Registered{files, count};
}

// Copies the descriptors only; path and data still point at the registered arrays. With nothing
// registered, null plus zero gives an empty vector.
std::vector<EmbeddedFile> embedded_ui_files() {
  const Registered& r = registered();
  return std::vector<EmbeddedFile>(r.files, r.files + r.count);
}

std::string_view mime_type_for(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  // A leading dot starts no extension, so ".js" falls back. Folder dots are already cut off:
  // "v1.2/readme" is looked at as "readme".
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string extension = core::text::ascii_lower(name.substr(dot + 1));
  for (const MimeEntry& entry : kMimeTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return "application/octet-stream";
}

// Decodes once and checks segments afterwards, so "%2e%2e" is refused just like "..".
std::optional<std::string> asset_key(std::string_view uri_path) {
  std::string decoded;
  decoded.reserve(uri_path.size());
  for (size_t i = 0; i < uri_path.size(); ++i) {
    char c = uri_path[i];
    if (c == '%') {
      // Both digits must lie inside the path. In "/%41" the sign is at 1 and 3 < 4, giving 4 * 16
      // + 1 = 65, 'A'.
      if (i + 2 >= uri_path.size()) return std::nullopt;
      int hi = hex_value(uri_path[i + 1]), lo = hex_value(uri_path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0' || c == '\\') return std::nullopt;
    decoded.push_back(c);
  }
  std::string_view rest(decoded);
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  rest.remove_prefix(1);
  if (rest.empty()) return std::string("index.html");
  size_t start = 0;
  // The <= gives a trailing slash one more round: for "a/" start reaches 2, the size, and the
  // empty segment is refused.
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view segment = rest.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  return std::string(rest);
}

core::Result<std::string> inflate_zlib(std::string_view compressed, size_t raw_size) {
  std::string out(raw_size, '\0');
  uLongf out_size = static_cast<uLongf>(raw_size);
  // An empty file still needs a non-null buffer for zlib.
  Bytef one = 0;
  Bytef* dest = raw_size == 0 ? &one : reinterpret_cast<Bytef*>(out.data());
  if (raw_size == 0) out_size = 1;
  int rc = uncompress(dest, &out_size, reinterpret_cast<const Bytef*>(compressed.data()),
                      static_cast<uLong>(compressed.size()));
  if (rc != Z_OK) return core::fail(std::string("嵌入文件解压失败: ") + zError(rc));
  // Catches a stream that ends early. With raw_size 0, a stream of one byte fits the spare buffer
  // and shows up here as out_size 1.
  if ((raw_size == 0 && out_size != 0) || (raw_size != 0 && out_size != raw_size)) {
    return core::fail("嵌入文件解压失败: 长度不符");
  }
  return out;
}

AssetTable::AssetTable(std::vector<EmbeddedFile> files) : files_(std::move(files)) {}

core::Result<std::optional<Asset>> AssetTable::find(std::string_view uri_path) {
  std::optional<std::string> key = asset_key(uri_path);
  if (!key) return std::optional<Asset>();
  auto file = std::find_if(files_.begin(), files_.end(),
                           [&](const EmbeddedFile& f) { return *key == f.path; });
  if (file == files_.end()) return std::optional<Asset>();
  // Held during inflation, so two threads asking for the same file inflate it once. A failure is
  // not cached; the next request tries again.
  std::lock_guard lock(mu_);
  auto it = inflated_.find(*key);
  if (it == inflated_.end()) {
    core::Result<std::string> bytes = inflate_zlib(
        std::string_view(reinterpret_cast<const char*>(file->data), file->size), file->raw_size);
    QUELT_RETURN_IF_ERROR(bytes);
    it = inflated_.emplace(*key, std::move(*bytes)).first;
  }
  // std::map never moves its nodes, so the view stays valid while the table lives.
  return std::optional<Asset>(Asset{it->second, mime_type_for(*key)});
}

}  // namespace quelt_lib::platform
