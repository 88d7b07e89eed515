// The image page's conversations: requests and the tasks they made, owned by the front end and
// stored here whole in `imagen/conversations.json`. The backend reads and writes the records
// strictly and interprets nothing in them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "imagen/imagen_state.hpp"

namespace quelt_lib::imagen {

struct ImagenMessageParams {
  std::string model;
  std::string size;
  uint32_t n = 0;
  std::string styleName;
};

struct ImagenMessage {
  std::string id;
  std::string role;  // "user" or "assistant"
  std::string prompt;
  std::string stylePresetId;
  std::vector<ImagenRefImage> refImages;
  ImagenMessageParams params;
  std::string taskId;  // an assistant message's task
  uint64_t createdAt = 0;
};

struct ImagenConversation {
  std::string id;
  std::string title;
  uint64_t updatedAt = 0;
  std::vector<ImagenMessage> messages;
  std::optional<std::string> ownerId;  // kept as stored, "" included; null reads as none
};

// Every member optional; a wrong type, null (but for `ownerId`), a number that is not plain digits
// in range, or a member twice throws core::json::ReadError. Unknown members are skipped.
ImagenConversation read_imagen_conversation(const core::json::Value& value);
std::vector<ImagenConversation> read_imagen_conversations(const core::json::Value& value);

core::json::ordered_json serialize_imagen_conversation(const ImagenConversation& conversation);
// The file's bytes: pretty, `[]` when empty, no final line break.
std::string imagen_conversations_text(const std::vector<ImagenConversation>& conversations);

// `<app data dir>/imagen/conversations.json`.
std::filesystem::path imagen_conversations_path();

// The stored list. A missing file is an empty list; anything else that does not read is the
// reason, which the list command answers as an empty list.
core::Result<std::vector<ImagenConversation>> read_conversations_file(const std::filesystem::path& path);

// imagen_conversations_list: the stored list, empty whenever the file does not read.
std::vector<ImagenConversation> imagen_conversations_list();

// imagen_conversations_save: replaces the file whole. A file there that does not read is first
// renamed to `conversations.json.bad-<ms>`, so that the history it may hold survives the save.
core::Status imagen_conversations_save(const std::vector<ImagenConversation>& conversations);

}  // namespace quelt_lib::imagen
