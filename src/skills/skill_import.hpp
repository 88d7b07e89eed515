// Installing a skill folder from anywhere on disk into a skills folder: checks, the name, the
// self-import refusals, the EXISTS:<name> signal and the filtered tree copy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "skills/skills.hpp"

namespace quelt_lib::skills {

// "EXISTS:<name>": a skill of that name is installed (enabled or disabled) and nothing changed;
// the caller may ask and repeat with `overwrite`.
inline constexpr const char* kExistsPrefix = "EXISTS:";

core::Result<SkillInfo> skill_import_dir(std::string_view scope, const std::optional<std::string>& projectPath,
                                         std::string_view srcDir, bool overwrite);

// Copies folders and regular files with their permission bits; links, special files, names that
// are not UTF-8, VCS and cache folders and system clutter are left behind. The first error ends it.
core::Status copy_skill_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace quelt_lib::skills
