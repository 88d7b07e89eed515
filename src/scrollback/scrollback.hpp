// Saved terminal scrollback: the text of a tab (ANSI sequences included) kept per project and
// agent session in app_data_dir()/scrollback/<fnv1a64 of "project|session">.ansi, cut at the front
// to 6 MiB, aged out after 30 days.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace quelt_lib::scrollback {

inline constexpr size_t SCROLLBACK_MAX_BYTES = 6291456;
inline constexpr uint64_t SCROLLBACK_MAX_AGE_MS = 2592000000ull;

std::filesystem::path scrollback_dir();
std::filesystem::path scrollback_path(const std::string& projectPath, const std::string& sessionId);

// The end of `data` that fits: cut to a character boundary and then past the first line break.
std::string_view scrollback_keep(std::string_view data);

// Nothing is stored for a blank session id or empty data.
core::Status scrollback_save(const std::string& projectPath, const std::string& sessionId, const std::string& data);
// Nothing when the file is missing, unreadable or not UTF-8.
std::optional<std::string> scrollback_load(const std::string& projectPath, const std::string& sessionId);
void scrollback_delete(const std::string& projectPath, const std::string& sessionId);
// Removes the .ansi files older than 30 days; `nowMs` is the wall clock.
void scrollback_gc(uint64_t nowMs);

}  // namespace quelt_lib::scrollback
