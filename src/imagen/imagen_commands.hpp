// The image page's commands: tasks (submit, list, size preview, cancel, delete), generated and
// reference pictures, and the stored conversations.
#pragma once

#include <cstddef>

namespace quelt_lib::imagen {

// imagen_list without a limit, and the most it answers.
inline constexpr size_t kDefaultListLimit = 100;
inline constexpr size_t kMaxListLimit = 500;

// Thumbnail names tried on a delete: at least this many indexes, or one per image.
inline constexpr size_t kMinThumbIndexes = 4;

void install_imagen_commands();

}  // namespace quelt_lib::imagen
