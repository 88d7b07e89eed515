// The two questions the skill operations ask of a path, links followed, errors as "no".
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "core/fs.hpp"

namespace quelt_lib::skills {

inline bool path_present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

inline bool is_folder(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

inline std::string os_error(const std::error_code& ec) { return core::os_error_text(ec.value()); }

}  // namespace quelt_lib::skills
