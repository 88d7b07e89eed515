// Prototype folders: the template lookup and copy, and mounting a folder of static pages on a
// preview server with its page list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "sketch/preview_server.hpp"

namespace quelt_lib::sketch {

// The first of <project>/原型聚合页-html+vue/原型聚合页-<kind>, the same beside the project, and
// <home>/.gemini/config/templates/原型聚合页-<kind> whose index.html is a regular file.
std::optional<std::filesystem::path> prototype_template_dir(std::string_view kindWord,
                                                            const std::optional<std::string>& projectPath);

// Copies files (with their permission bits) and folders; links, other kinds, names that are not
// UTF-8 and ".git", "dist", "node_modules", ".DS_Store", "Thumbs.db" are left out at every depth.
core::Status copy_template_dir(const std::filesystem::path& source, const std::filesystem::path& dest);

// Finds the entry page, serves its folder and lists its pages.
core::Result<PrototypePreview> discover_prototype_pages(const std::string& folder);

core::Result<PrototypePreview> prototype_mount_dir(const std::string& dirPath);
core::Result<PrototypePreview> prototype_init_template(const std::string& kind, const std::string& destDir,
                                                       const std::optional<std::string>& projectPath);

}  // namespace quelt_lib::sketch
