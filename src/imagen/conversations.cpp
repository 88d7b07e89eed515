#include "imagen/conversations.hpp"

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace quelt_lib::imagen {

namespace json = core::json;
using json::ordered_json;

namespace {

ImagenMessageParams read_params(const json::Value& v) {
  ImagenMessageParams p;
  json::RecordReader r(v, "struct ImagenMessageParams");
  r.each({"model", "size", "n", "styleName"}, [&](std::string_view key, const json::Value& val) {
    if (key == "model") p.model = json::read_string(val);
    else if (key == "size") p.size = json::read_string(val);
    else if (key == "n") p.n = json::read_u32(val);
    else p.styleName = json::read_string(val);
  });
  return p;
}

ImagenMessage read_message(const json::Value& v) {
  ImagenMessage m;
  json::RecordReader r(v, "struct ImagenMessage");
  r.each({"id", "role", "prompt", "stylePresetId", "refImages", "params", "taskId", "createdAt"},
         [&](std::string_view key, const json::Value& val) {
           if (key == "id") m.id = json::read_string(val);
           else if (key == "role") m.role = json::read_string(val);
           else if (key == "prompt") m.prompt = json::read_string(val);
           else if (key == "stylePresetId") m.stylePresetId = json::read_string(val);
           else if (key == "refImages") {
             m.refImages = json::read_list<ImagenRefImage>(val, read_ref_image);
           } else if (key == "params") m.params = read_params(val);
           else if (key == "taskId") m.taskId = json::read_string(val);
           else m.createdAt = json::read_u64(val);
         });
  return m;
}

ordered_json serialize_message(const ImagenMessage& m) {
  ordered_json j;
  j["id"] = m.id;
  j["role"] = m.role;
  j["prompt"] = m.prompt;
  j["stylePresetId"] = m.stylePresetId;
  j["refImages"] = json::array_of(m.refImages, serialize_ref_image);
  ordered_json params;
  params["model"] = m.params.model;
  params["size"] = m.params.size;
  params["n"] = m.params.n;
  params["styleName"] = m.params.styleName;
  j["params"] = std::move(params);
  j["taskId"] = m.taskId;
  j["createdAt"] = m.createdAt;
  return j;
}

}  // namespace

ImagenConversation read_imagen_conversation(const json::Value& v) {
  ImagenConversation c;
  json::RecordReader r(v, "struct ImagenConversation");
  r.each({"id", "title", "updatedAt", "messages", "ownerId"}, [&](std::string_view key, const json::Value& val) {
    if (key == "id") c.id = json::read_string(val);
    else if (key == "title") c.title = json::read_string(val);
    else if (key == "updatedAt") c.updatedAt = json::read_u64(val);
    else if (key == "messages") {
      c.messages = json::read_list<ImagenMessage>(val, read_message);
    } else c.ownerId = json::read_nullable(val, json::read_string);
  });
  return c;
}

std::vector<ImagenConversation> read_imagen_conversations(const json::Value& v) {
  return json::read_list<ImagenConversation>(v, read_imagen_conversation);
}

ordered_json serialize_imagen_conversation(const ImagenConversation& c) {
  ordered_json j;
  j["id"] = c.id;
  j["title"] = c.title;
  j["updatedAt"] = c.updatedAt;
  j["messages"] = json::array_of(c.messages, serialize_message);
  if (c.ownerId) j["ownerId"] = *c.ownerId;
  return j;
}

std::string imagen_conversations_text(const std::vector<ImagenConversation>& conversations) {
  return json::to_pretty(json::array_of(conversations, serialize_imagen_conversation));
}

std::filesystem::path imagen_conversations_path() {
  return core::app_data_dir() / "imagen" / "conversations.json";
}

core::Result<std::vector<ImagenConversation>> read_conversations_file(const std::filesystem::path& path) {
  std::optional<json::Value> value = QUELT_TRY(read_store_json(path));
  if (!value) return std::vector<ImagenConversation>{};
  try {
    return read_imagen_conversations(*value);
  } catch (const json::ReadError& e) {
    return core::fail(e.what());
  }
}

std::vector<ImagenConversation> imagen_conversations_list() {
  auto read = read_conversations_file(imagen_conversations_path());
  return read ? std::move(*read) : std::vector<ImagenConversation>{};
}

core::Status imagen_conversations_save(const std::vector<ImagenConversation>& conversations) {
  const std::filesystem::path path = imagen_conversations_path();
  if (auto read = read_conversations_file(path); !read) {
    auto aside = core::set_aside_bad_file(path, ".bad-");
    if (aside) {
      if (*aside) core::log_line("图片对话文件无法读取（%s），已另存为 %s", read.error().c_str(), (*aside)->c_str());
    } else {
      // The save goes ahead only once the damaged file is out of its way.
      return core::fail(aside.error());
    }
  }
  return core::atomic_write(path, imagen_conversations_text(conversations), 0600);
}

}  // namespace quelt_lib::imagen
