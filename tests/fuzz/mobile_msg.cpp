// What a phone sends: one text through the message reader and, when it is a message, through the
// session's dispatch table against a session without an app (the file-manager switch off), as an
// authenticated phone's would go. A message holds one value of its field's type per field, writes
// back in both forms to the same message, and every frame or event it makes is JSON.
#include <cmath>
#include <filesystem>
#include <string>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "ipc/ui_events.hpp"
#include "mobile/client_msg.hpp"
#include "mobile/handlers.hpp"
#include "mobile/session.hpp"
#include "fuzz_support.hpp"

namespace quelt_fuzz {

namespace {

namespace ql = quelt_lib;
namespace mb = ql::mobile;
namespace json = ql::core::json;

bool holds_its_type(const mb::FieldValue& v, const mb::FieldSpec& f) {
  if (std::holds_alternative<std::monostate>(v)) return f.presence == mb::Presence::Optional;
  switch (f.type) {
    case mb::FieldType::String: return std::holds_alternative<std::string>(v);
    case mb::FieldType::Bool: return std::holds_alternative<bool>(v);
    case mb::FieldType::F64: return std::holds_alternative<double>(v) && std::isfinite(std::get<double>(v));
    case mb::FieldType::StringList: return std::holds_alternative<std::vector<std::string>>(v);
    case mb::FieldType::PointList: return std::holds_alternative<std::vector<mb::Point>>(v);
    case mb::FieldType::U8: return std::holds_alternative<uint64_t>(v) && std::get<uint64_t>(v) <= 0xff;
    case mb::FieldType::U16: return std::holds_alternative<uint64_t>(v) && std::get<uint64_t>(v) <= 0xffff;
    case mb::FieldType::U32: return std::holds_alternative<uint64_t>(v) && std::get<uint64_t>(v) <= 0xffffffffu;
    case mb::FieldType::U64: return std::holds_alternative<uint64_t>(v);
  }
  return false;
}

// Null for no value; false when the value has no JSON form that reads back (text not UTF-8).
bool to_json(const mb::FieldValue& v, json::ordered_json& out) {
  bool writable = true;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out = nullptr;
        } else if constexpr (std::is_same_v<T, std::string>) {
          writable = ql::core::text::is_valid_utf8(x);
          out = x;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out = json::ordered_json::array();
          for (const std::string& s : x) {
            writable = writable && ql::core::text::is_valid_utf8(s);
            out.push_back(s);
          }
        } else if constexpr (std::is_same_v<T, std::vector<mb::Point>>) {
          out = json::ordered_json::array();
          for (const auto& [a, b] : x) out.push_back({a, b});
        } else {
          out = x;
        }
      },
      v);
  return writable;
}

void reads_back(const mb::ClientMsg& msg) {
  const mb::MsgSpec& spec = mb::msg_spec(msg.kind);
  json::ordered_json object = {{"type", spec.type}};
  json::ordered_json array = json::ordered_json::array({spec.type});
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    json::ordered_json value;
    if (!to_json(msg.values[i], value)) return;
    if (!value.is_null()) object[std::string(spec.fields[i].key)] = value;
    array.push_back(value);
  }
  for (const json::ordered_json& form : {object, array}) {
    const std::string text = json::to_compact(form);
    auto again = mb::deserialize_client_msg(text);
    if (!again) property_failed("a message written back does not read", text);
    if (again->kind != msg.kind || again->values != msg.values) property_failed("a message written back reads changed", text);
  }
}

void install_once() {
  static const bool installed = [] {
    scratch_root();
    ql::ipc::UiSink sink;
    sink.emit = [](std::string name, std::string payload) {
      if (!json::parse(payload)) property_failed("an event whose payload is not JSON", name);
    };
    sink.notify = [](std::string, std::string) {};
    sink.mainWindowFocused = [] { return false; };
    ql::ipc::set_ui_sink(std::move(sink));
    mb::install_phone_handlers();
    return true;
  }();
  (void)installed;
}

}  // namespace

int mobile_msg_entry(const uint8_t* data, size_t size) {
  install_once();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<mb::ClientMsg> msg = mb::deserialize_client_msg(text);
  if (!msg) {
    (void)mb::classify_relay_control(text);
    return 0;
  }
  const mb::MsgSpec& spec = mb::msg_spec(msg->kind);
  if (msg->values.size() != spec.fields.size()) property_failed("a message with a value count other than its fields'");
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    if (!holds_its_type(msg->values[i], spec.fields[i])) {
      property_failed("a field holds a value of another type", std::string(spec.type) + "." + std::string(spec.fields[i].key));
    }
    // Every accessor a handler may use works on it.
    (void)msg->value(spec.fields[i].key);
  }
  reads_back(*msg);

  // Workers run on threads and processes of their own; the rest run here.
  if (mb::phone_route(msg->kind).runs == mb::Runs::Worker) return 0;
  mb::PhoneSession session;
  session.connId = 1;
  session.authenticated = true;
  mb::dispatch_phone_message(session, *msg);
  for (const mb::OutboundMessage& frame : session.outbound->take_all()) {
    if (frame.kind == mb::OutboundKind::Text && !json::parse(frame.data)) property_failed("a reply frame that is not JSON", frame.data);
  }
  mb::release_phone_connection(session);
  if (msg->kind == mb::MsgKind::Image) {
    if (auto folder = ql::core::private_temp_dir()) {
      std::error_code ec;
      std::filesystem::remove_all(*folder, ec);
    }
  }
  return 0;
}

}  // namespace quelt_fuzz
