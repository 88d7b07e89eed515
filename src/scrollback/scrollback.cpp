/*
 * Keeps one file of terminal text for each project and session pair, with no index beside it:
 * saving, loading and deleting all compute the file name again through scrollback_path. They must
 * therefore be given the same project and session strings, byte for byte. scrollback_gc works from
 * the folder alone and judges files by extension and modification time.
 */
#include "scrollback/scrollback.hpp"

#include <sys/stat.h>

#include <system_error>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace quelt_lib::scrollback {

namespace fs = std::filesystem;

namespace {

bool blank(const std::string& sessionId) { return core::text::trim(sessionId).empty(); }

bool has_ansi_extension(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "ansi") == 0;
}

}  // namespace

fs::path scrollback_dir() { return core::app_data_dir() / "scrollback"; }

fs::path scrollback_path(const std::string& projectPath, const std::string& sessionId) {
  return scrollback_dir() / (core::fnv1a64_hex(projectPath + "|" + sessionId) + ".ansi");
}

// With 10 bytes too many, the cut starts at offset 10, moves past UTF-8 continuation bytes
// (10xxxxxx), then to just after the next line break. Without a line break from there on, the text
// starts at the character boundary.
std::string_view scrollback_keep(std::string_view data) {
  if (data.size() <= SCROLLBACK_MAX_BYTES) return data;
  size_t start = data.size() - SCROLLBACK_MAX_BYTES;
  while (start < data.size() && (static_cast<unsigned char>(data[start]) & 0xC0) == 0x80) ++start;
  if (size_t newline = data.find('\n', start); newline != std::string_view::npos) start = newline + 1;
  return data.substr(start);
}

core::Status scrollback_save(const std::string& projectPath, const std::string& sessionId, const std::string& data) {
  if (blank(sessionId) || data.empty()) return {};
  const fs::path path = scrollback_path(projectPath, sessionId);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  // Terminal text is the user's alone.
  return core::atomic_write(path, scrollback_keep(data), 0600);
}

std::optional<std::string> scrollback_load(const std::string& projectPath, const std::string& sessionId) {
  if (blank(sessionId)) return std::nullopt;
  auto bytes = core::read_file(scrollback_path(projectPath, sessionId));
  if (!bytes.ok() || !core::text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

void scrollback_delete(const std::string& projectPath, const std::string& sessionId) {
  if (blank(sessionId)) return;
  std::error_code ignored;
  fs::remove(scrollback_path(projectPath, sessionId), ignored);
}

void scrollback_gc(uint64_t nowMs) {
  std::error_code ec;
  fs::directory_iterator it(scrollback_dir(), ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (!has_ansi_extension(path.filename().string())) continue;
    // lstat reads the entry itself, so a symbolic link is judged by its own age. A time before
    // 1970 is passed over, as the unsigned conversion below would turn it into a huge number.
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) continue;
    const uint64_t mtimeMs = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    // A file dated later than nowMs gets age 0 and stays, where a plain unsigned subtraction would
    // wrap to a huge age.
    const uint64_t age = nowMs > mtimeMs ? nowMs - mtimeMs : 0;
    if (age > SCROLLBACK_MAX_AGE_MS) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
}

}  // namespace quelt_lib::scrollback
