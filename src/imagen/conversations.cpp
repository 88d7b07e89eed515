/*
 * Maps the image page's conversations to and from JSON and keeps them in one file. Three nested
 * tables describe the records and serve reading and writing alike. Listing hides a read failure
 * behind an empty list, so saving reads the file again and moves an unreadable one aside before it
 * writes.
 */
#include "imagen/conversations.hpp"

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json_fields.hpp"
#include "core/log.hpp"

namespace quelt_lib::imagen {

namespace json = core::json;
using json::ordered_json;

namespace {

using Params = ImagenMessageParams;
// A member added to the struct stays out of the file until it is listed here as well. The tables
// stand in this order because each later one names the one before it as a template argument.
const json::Record<Params> kParams{"struct ImagenMessageParams",
                                   {
                                       json::field<&Params::model>("model"),
                                       json::field<&Params::size>("size"),
                                       json::field<&Params::n>("n"),
                                       json::field<&Params::styleName>("styleName"),
                                   }};

using RefImageCodec = json::Via<read_ref_image, serialize_ref_image>;

using M = ImagenMessage;
const json::Record<M> kMessage{"struct ImagenMessage",
                               {
                                   json::field<&M::id>("id"),
                                   json::field<&M::role>("role"),
                                   json::field<&M::prompt>("prompt"),
                                   json::field<&M::stylePresetId>("stylePresetId"),
                                   json::field<&M::refImages, json::ListOf<RefImageCodec>>("refImages"),
                                   json::field<&M::params, json::RecordOf<kParams>>("params"),
                                   json::field<&M::taskId>("taskId"),
                                   json::field<&M::createdAt>("createdAt"),
                               }};

using C = ImagenConversation;
const json::Record<C> kConversation{
    "struct ImagenConversation",
    {
        json::field<&C::id>("id"),
        json::field<&C::title>("title"),
        json::field<&C::updatedAt>("updatedAt"),
        json::field<&C::messages, json::ListOf<json::RecordOf<kMessage>>>("messages"),
        json::field<&C::ownerId>("ownerId", json::Presence::Omitted),
    }};

}  // namespace

ImagenConversation read_imagen_conversation(const json::Value& v) { return kConversation.read(v); }

// A ReadError from one record is not caught here, so one bad conversation makes the whole list
// unreadable instead of quietly dropping out.
std::vector<ImagenConversation> read_imagen_conversations(const json::Value& v) {
  return json::read_list<ImagenConversation>(v, read_imagen_conversation);
}

ordered_json serialize_imagen_conversation(const ImagenConversation& c) { return kConversation.write(c); }

std::string imagen_conversations_text(const std::vector<ImagenConversation>& conversations) {
  return json::to_pretty(json::array_of(conversations, serialize_imagen_conversation));
}

std::filesystem::path imagen_conversations_path() {
  return core::app_data_dir() / "imagen" / "conversations.json";
}

core::Result<std::vector<ImagenConversation>> read_conversations_file(const std::filesystem::path& path) {
  std::optional<json::Value> value = QUELT_TRY(read_store_json(path));
  // No value means there is no file yet, which is a normal first start and not an error.
  if (!value) return std::vector<ImagenConversation>{};
  try {
    return read_imagen_conversations(*value);
  } catch (const json::ReadError& e) {
    // The exception ends here: callers of this function see a strict-reading failure as an
    // ordinary failed Result.
    return core::fail(e.what());
  }
}

std::vector<ImagenConversation> imagen_conversations_list() {
  auto read = read_conversations_file(imagen_conversations_path());
  // The caller cannot tell an unreadable file from a missing one. A page that starts from this
  // empty list and saves it would wipe the old history, which is what the check in
  // imagen_conversations_save prevents.
  return read ? std::move(*read) : std::vector<ImagenConversation>{};
}

core::Status imagen_conversations_save(const std::vector<ImagenConversation>& conversations) {
  const std::filesystem::path path = imagen_conversations_path();
  // The parsed list is dropped; the read just answers whether the file is sound. A missing file
  // reads as an empty list, so the first save moves nothing.
  if (auto read = read_conversations_file(path); !read) {
    auto aside = core::set_aside_bad_file(path, ".bad-");
    if (aside) {
      if (*aside) core::log_line("图片对话文件无法读取（%s），已另存为 %s", read.error().c_str(), (*aside)->c_str());
    } else {
      // The save goes ahead only once the damaged file is out of its way.
      return core::fail(aside.error());
    }
  }
  // Mode 0600 lets the owner alone read the prompts and titles.
  return core::atomic_write(path, imagen_conversations_text(conversations), 0600);
}

}  // namespace quelt_lib::imagen
