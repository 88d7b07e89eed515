// The agent CLI's own JSON files (MCP servers, hooks, settings), which we edit but do not own: one
// reader that never lets an unreadable file pass for an empty one, one writer, and the lock that
// serialises read-modify-write cycles on one file within this process.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::core::json {

// The caller's words for the two failures; each is followed by the system's or the parser's text.
struct ConfigFileTexts {
  std::string readFailed;   // a file that exists but cannot be read, or is not UTF-8
  std::string parseFailed;  // a file that is not one JSON value
  // Leading U+FEFF marks skipped, then Unicode white space trimmed before parsing. Off: only a
  // blank file reads as {}, and the text is parsed as it stands.
  bool lenient = true;
};

// A missing file, and a blank one, read as {}. Any JSON value is returned; the caller checks its
// type. A repeated key: the later member wins.
Result<Value> read_config_file(const std::filesystem::path& path, const ConfigFileTexts& texts);

// The one form these files are written in: pretty, two-space indent, the keys of every object at
// every depth in ascending byte order, no final line break.
std::string config_file_text(const ordered_json& doc);

// Replaces the file with config_file_text(doc) through atomic_write (parent folders created).
Status write_config_file(const std::filesystem::path& path, const ordered_json& doc);

// One process-wide mutex per file (the path resolved as far as it exists), so that two writers of
// the same file, whichever component they belong to, never interleave their read and write.
std::mutex& config_file_lock(const std::filesystem::path& path);

}  // namespace quelt_lib::core::json
