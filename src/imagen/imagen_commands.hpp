// The image page's commands.
#pragma once

namespace quelt_lib::imagen {

// imagen_resolve_size.
void install_imagen_commands();

}  // namespace quelt_lib::imagen
