// Putting items in the desktop's Trash and showing them in the file manager, so that a delete
// from the UI can be undone and a "reveal" lands on the item itself.
#pragma once

#include <string>

#include "core/result.hpp"

namespace quelt_lib::fsx {

// Moves the item to the user's Trash (root guard first). Failure:
// "Error during a `trash` operation: <description>".
core::Status trash_path(const std::string& path);

// Asks the file manager to show the item selected; without one, opens the enclosing folder, not
// waited for (platform::Launcher::reveal).
core::Status reveal_in_finder(const std::string& path);

}  // namespace quelt_lib::fsx
