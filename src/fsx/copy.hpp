// Copying and moving whole trees into a folder for the phone's file manager. A new item never
// replaces an existing one: a free name is chosen instead.
#pragma once

#include <string>

#include "core/result.hpp"

namespace quelt_lib::fsx {

// `folder/name` when free, else "<stem> (n)<ext>" for n = 2..999, else "<stem>-<ms><ext>".
std::string unique_destination(const std::string& folder, const std::string& name);

// Copies a file or folder into `destDir` after the checks; returns the copy's path. Links and
// special files (FIFOs, sockets, devices) inside a folder are left out.
core::Result<std::string> copy_path(const std::string& src, const std::string& destDir);
// The copy itself, without the checks of copy_path.
core::Result<std::string> copy_into_dir(const std::string& src, const std::string& destDir);

// Renames into `destDir`, or copies and puts the source in the Trash. A copy that had to leave
// entries out keeps the source and fails, so nothing is lost. Returns the new path.
core::Result<std::string> move_path(const std::string& src, const std::string& destDir);

}  // namespace quelt_lib::fsx
