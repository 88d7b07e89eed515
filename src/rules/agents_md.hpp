// <project>/AGENTS.md, the project's instructions for every agent session, read and saved whole.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quelt_lib::rules {

// The text as stored; "" for a missing file. A file that exists but cannot be read, or is not
// UTF-8, is an error, so that the page never offers to save over text it could not show.
core::Result<std::string> read_agentsmd(const std::filesystem::path& project);

// Replaces the file with `content` byte for byte through atomic_write (folders created).
core::Status write_agentsmd(const std::filesystem::path& project, std::string_view content);

}  // namespace quelt_lib::rules
