// What every headless agent run and acceptance command shares: the program as the runner takes it,
// its output files, the end of its log as text, and the one-line rendering of argument lists. (The
// run folder and the group kill are core's: core/run_dir.hpp, core/child_guard.hpp.)
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fd.hpp"
#include "core/result.hpp"

namespace quelt_lib::runtime::worker {

inline constexpr size_t kLogTailBytes = 16384;

// The program as text (invalid UTF-8 replaced) and no leading arguments.
std::pair<std::string, std::vector<std::string>> command_spec(const std::filesystem::path& executable);

// Write-only, created or truncated, 0666 before the umask, close-on-exec; the OS error text.
core::Result<core::UniqueFd> create_output_file(const std::filesystem::path& path);
// The same file with `content` written whole into it.
core::Status write_output_file(const std::filesystem::path& path, std::string_view content);

// The last kLogTailBytes of the file, invalid UTF-8 replaced, trimmed; "" when it cannot be read.
std::string read_log_tail(const std::filesystem::path& path);

// [["cargo", "test"], ["make"]]: each argument quoted, with \" \\ \t \r \n \0 and \u{..} escapes.
std::string render_argv_lists(const std::vector<std::vector<std::string>>& lists);

}  // namespace quelt_lib::runtime::worker
