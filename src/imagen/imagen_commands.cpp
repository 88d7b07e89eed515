/*
 * Exposes the size resolver as a command, copying its result into a JSON object under the short
 * keys `w` and `h`.
 */
#include "imagen/imagen_commands.hpp"

#include "imagen/image_size.hpp"
#include "ipc/command_table.hpp"

namespace quelt_lib::imagen {

namespace {

using core::json::ordered_json;

CommandResult resolve_size_command(CommandCall& call) {
  const std::string input = call.arg<std::string>("input");
  std::optional<ResolvedImageSize> size = resolve_image_size(input);
  // Text that does not resolve is an ordinary null result, not a command error.
  if (!size) return ordered_json(nullptr);
  ordered_json out;
  out["pixels"] = size->pixels;
  out["w"] = size->width;
  out["h"] = size->height;
  out["clamped"] = size->clamped;
  return out;
}

}  // namespace

void install_imagen_commands() { install_command_body("imagen_resolve_size", &resolve_size_command); }

}  // namespace quelt_lib::imagen
