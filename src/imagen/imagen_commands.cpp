#include "imagen/imagen_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/fs.hpp"
#include "imagen/conversations.hpp"
#include "imagen/image_files.hpp"
#include "imagen/image_size.hpp"
#include "imagen/imagen_state.hpp"
#include "imagen/submit.hpp"
#include "imagen/worker.hpp"
#include "ipc/command_table.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::imagen {

namespace {

namespace json = core::json;
using json::ordered_json;

// A task record may name any path; only the generated-image folder is ours to delete from.
void remove_generated_image(const std::string& path) {
  if (!core::path_is_within(path, imagen_images_dir())) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

void remove_thumbnail(const std::string& taskId, size_t index) {
  if (std::optional<std::filesystem::path> thumb = imagen_thumb_path(taskId, index)) {
    std::error_code ec;
    std::filesystem::remove(*thumb, ec);
  }
}

ordered_json image_data_json(const ImagenImageData& data) {
  ordered_json out;
  out["base64"] = data.base64;
  out["mime"] = data.mime;
  out["path"] = data.path;
  return out;
}

// The record in its state now, emitted and answered; another caller may have changed or removed
// it since this command let go of the list.
CommandResult answer_current(ImagenState& state, const std::string& taskId) {
  std::optional<ImagenTask> now = find_imagen_task(state, taskId);
  if (!now) return core::fail(kNoSuchTask + taskId);
  emit_imagen_task(*now);
  return serialize_imagen_task(*now);
}

CommandResult submit_command(CommandCall& call) {
  SubmitReq req = call.arg_with("req", read_submit_req);
  auto app = call.state<AppState>("app");
  auto state = call.state<ImagenState>("state");
  ImagenTask task = QUELT_TRY(imagen_generate(*app, state, req, "gui"));
  return serialize_imagen_task(task);
}

CommandResult list_command(CommandCall& call) {
  std::optional<uint64_t> limit = call.opt_arg<uint64_t>("limit");
  auto state = call.state<ImagenState>("state");
  const size_t take = limit ? static_cast<size_t>(std::min<uint64_t>(*limit, kMaxListLimit)) : kDefaultListLimit;
  return json::array_of(list_imagen_tasks(*state, take), [](const ImagenTask& t) { return serialize_imagen_task(t); });
}

CommandResult resolve_size_command(CommandCall& call) {
  const std::string input = call.arg<std::string>("input");
  std::optional<ResolvedImageSize> size = resolve_image_size(input);
  if (!size) return ordered_json(nullptr);
  ordered_json out;
  out["pixels"] = size->pixels;
  out["w"] = size->width;
  out["h"] = size->height;
  out["clamped"] = size->clamped;
  return out;
}

CommandResult cancel_command(CommandCall& call) {
  const std::string taskId = call.arg<std::string>("taskId");
  auto state = call.state<ImagenState>("state");
  if (!cancel_imagen_task(*state, taskId)) return core::fail(kNoSuchTask + taskId);
  return answer_current(*state, taskId);
}

CommandResult delete_command(CommandCall& call) {
  const std::string taskId = call.arg<std::string>("taskId");
  auto state = call.state<ImagenState>("state");
  std::optional<ImagenTask> removed = remove_imagen_task(*state, taskId);
  if (!removed) return core::fail(kNoSuchTask + taskId);
  (void)save_imagen_tasks(*state);
  for (const ImagenImage& image : removed->images) remove_generated_image(image.path);
  for (size_t i = 0; i < std::max(removed->images.size(), kMinThumbIndexes); ++i) remove_thumbnail(taskId, i);
  // Reference files stay: other tasks and conversations may name them.
  emit_imagen_task_deleted(taskId);
  return null_answer();
}

CommandResult delete_image_command(CommandCall& call) {
  const std::string taskId = call.arg<std::string>("taskId");
  const uint64_t index = call.arg<uint64_t>("index");
  auto state = call.state<ImagenState>("state");
  std::optional<ImageMarked> marked = mark_imagen_image_deleted(*state, taskId, static_cast<size_t>(index));
  if (!marked) return core::fail(kNoSuchTask + taskId);
  (void)save_imagen_tasks(*state);
  if (marked->path) {
    remove_generated_image(*marked->path);
    remove_thumbnail(taskId, static_cast<size_t>(index));
  }
  return answer_current(*state, taskId);
}

CommandResult read_image_command(CommandCall& call) {
  const std::string taskId = call.arg<std::string>("taskId");
  const uint64_t index = call.arg<uint64_t>("index");
  auto state = call.state<ImagenState>("state");
  return image_data_json(QUELT_TRY(read_task_image(*state, taskId, static_cast<size_t>(index))));
}

CommandResult thumbnail_command(CommandCall& call) {
  const std::string taskId = call.arg<std::string>("taskId");
  const uint64_t index = call.arg<uint64_t>("index");
  auto state = call.state<ImagenState>("state");
  return ordered_json(QUELT_TRY(task_thumbnail(*state, taskId, static_cast<size_t>(index))));
}

CommandResult add_ref_file_command(CommandCall& call) {
  const std::string path = call.arg<std::string>("path");
  return serialize_ref_image(QUELT_TRY(add_ref_file(path)));
}

CommandResult add_ref_bytes_command(CommandCall& call) {
  const std::string name = call.arg<std::string>("name");
  const std::string base64 = call.arg<std::string>("base64");
  return serialize_ref_image(QUELT_TRY(add_ref_bytes(name, base64)));
}

CommandResult add_ref_url_command(CommandCall& call) {
  const std::string url = call.arg<std::string>("url");
  return serialize_ref_image(QUELT_TRY(add_ref_url(url)));
}

CommandResult ref_thumbnail_command(CommandCall& call) {
  const std::string path = call.arg<std::string>("path");
  return ordered_json(QUELT_TRY(ref_thumbnail(path)));
}

CommandResult read_ref_image_command(CommandCall& call) {
  const std::string path = call.arg<std::string>("path");
  return image_data_json(QUELT_TRY(read_ref_image(path)));
}

CommandResult conversations_list_command(CommandCall&) {
  return json::array_of(imagen_conversations_list(), serialize_imagen_conversation);
}

CommandResult conversations_save_command(CommandCall& call) {
  std::vector<ImagenConversation> conversations = call.arg_with("conversations", read_imagen_conversations);
  return from_status(imagen_conversations_save(conversations));
}

}  // namespace

void install_imagen_commands() {
  install_command_body("imagen_submit", &submit_command);
  install_command_body("imagen_list", &list_command);
  install_command_body("imagen_resolve_size", &resolve_size_command);
  install_command_body("imagen_cancel", &cancel_command);
  install_command_body("imagen_delete", &delete_command);
  install_command_body("imagen_delete_image", &delete_image_command);
  install_command_body("imagen_read_image", &read_image_command);
  install_command_body("imagen_thumbnail", &thumbnail_command);
  install_command_body("imagen_add_ref_file", &add_ref_file_command);
  install_command_body("imagen_add_ref_bytes", &add_ref_bytes_command);
  install_command_body("imagen_add_ref_url", &add_ref_url_command);
  install_command_body("imagen_ref_thumbnail", &ref_thumbnail_command);
  install_command_body("imagen_read_ref_image", &read_ref_image_command);
  install_command_body("imagen_conversations_list", &conversations_list_command);
  install_command_body("imagen_conversations_save", &conversations_save_command);
}

}  // namespace quelt_lib::imagen
