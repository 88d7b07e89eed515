/*
 * Turns the JSON text of a phone message into a ClientMsg whose values stand in the order of the
 * message's field table. deserialize_client_msg parses the text and hands objects to from_object
 * and arrays to from_array. Both find the table through msg_kind_named and msg_spec, convert the
 * given values and let fill_missing supply the rest; one value that does not fit rejects the whole
 * message. The ClientMsg accessors later find a value by looking its key up in the same table.
 * classify_relay_control is a separate path that recognises the relay's own control texts.
 */
#include "mobile/client_msg.hpp"

#include <array>
#include <limits>
#include <stdexcept>

#include "core/json.hpp"

namespace quelt_lib::mobile {

namespace {

namespace json = core::json;

using T = FieldType;
using P = Presence;
// R rejects the message when the field is absent, D fills in an empty or zero value, and O leaves
// the field without a value. An explicit null is accepted for O alone.
constexpr P R = P::Required, D = P::Default, O = P::Optional;

// The order of fields is part of the format, because from_array assigns by position:
// ["hello","a","b"] sets token to "a" and kind to "b". Reordering a table, or inserting a field
// before its end, changes what such messages mean.
constexpr FieldSpec kHello[] = {{"token", T::String, R}, {"kind", T::String, O}, {"link", T::String, O}};
constexpr FieldSpec kProjectPath[] = {{"projectPath", T::String, R}};
constexpr FieldSpec kPath[] = {{"path", T::String, R}};
constexpr FieldSpec kSearchFiles[] = {{"root", T::String, R}, {"query", T::String, R}};
constexpr FieldSpec kFsCreate[] = {{"path", T::String, R}, {"isDir", T::Bool, R}};
constexpr FieldSpec kFsRename[] = {{"path", T::String, R}, {"newName", T::String, R}};
constexpr FieldSpec kSrcDest[] = {{"src", T::String, R}, {"destDir", T::String, R}};
constexpr FieldSpec kFsZip[] = {{"paths", T::StringList, R}, {"dest", T::String, R}};
constexpr FieldSpec kFsUnzip[] = {{"path", T::String, R}, {"destDir", T::String, R}};
// An absent expectedMtimeMs arrives as 0, so a handler cannot tell it from a 0 that was sent.
constexpr FieldSpec kFsWriteText[] = {{"path", T::String, R}, {"content", T::String, R},
                                      {"expectedMtimeMs", T::U64, D}};
constexpr FieldSpec kHistory[] = {{"projectPath", T::String, R}, {"sessionId", T::String, R}, {"reqId", T::String, D}};
constexpr FieldSpec kOptimizePrompt[] = {{"reqId", T::String, D},    {"raw", T::String, R},
                                         {"context", T::String, D},  {"feedback", T::String, D},
                                         {"previous", T::String, D}, {"model", T::String, D}};
constexpr FieldSpec kFsDownload[] = {{"path", T::String, R}, {"reqId", T::String, D}};
constexpr FieldSpec kTabId[] = {{"tabId", T::String, R}};
constexpr FieldSpec kInput[] = {{"tabId", T::String, R}, {"data", T::String, R}};
// The name can be left out in the object form only. In the array form ["image","t","d"] puts "d"
// into name and is rejected for want of data.
constexpr FieldSpec kImage[] = {{"tabId", T::String, R}, {"name", T::String, D}, {"data", T::String, R}};
constexpr FieldSpec kResize[] = {{"tabId", T::String, R}, {"cols", T::U16, R}, {"rows", T::U16, R}};
constexpr FieldSpec kNew[] = {{"projectPath", T::String, R}, {"model", T::String, D},
                              {"effort", T::String, D},      {"mode", T::String, D},
                              {"permissionMode", T::String, D}, {"extraArgs", T::String, D}};
constexpr FieldSpec kResume[] = {{"projectPath", T::String, R}, {"sessionId", T::String, R}, {"mode", T::String, D},
                                 {"permissionMode", T::String, D}};
constexpr FieldSpec kAnswer[] = {{"tabId", T::String, R}, {"promptId", T::String, D}, {"choice", T::String, R}};
// sendAt is optional, not defaulted, so opt_number can tell a missing time from 0.
constexpr FieldSpec kQueueAdd[] = {{"tabId", T::String, R}, {"text", T::String, R}, {"sendAt", T::U64, O}};
constexpr FieldSpec kQueueRemove[] = {{"tabId", T::String, R}, {"index", T::U64, R}};
// Nothing is required here: a bare {"type":"gitDiff"} is accepted with three empty texts, and it
// is up to the handler to deal with them.
constexpr FieldSpec kGitDiff[] = {{"tabId", T::String, D}, {"projectPath", T::String, D}, {"reqId", T::String, D}};
constexpr FieldSpec kTunnelAdd[] = {{"subdomain", T::String, R}, {"localPort", T::U16, R}};
constexpr FieldSpec kTunnelUpdate[] = {{"id", T::String, R}, {"subdomain", T::String, R}, {"localPort", T::U16, R}};
constexpr FieldSpec kId[] = {{"id", T::String, R}};
constexpr FieldSpec kTunnelToggle[] = {{"id", T::String, R}, {"enabled", T::Bool, R}};
constexpr FieldSpec kEnabled[] = {{"enabled", T::Bool, R}};
constexpr FieldSpec kRemoteStart[] = {{"hwnd", T::U64, R}, {"quality", T::String, D}, {"link", T::String, O},
                                      {"h264", T::Bool, D}};
constexpr FieldSpec kRemoteInput[] = {{"kind", T::String, R}, {"x", T::F64, D},  {"y", T::F64, D},
                                      {"fw", T::U32, D},      {"fh", T::U32, D}, {"dy", T::F64, D},
                                      {"mods", T::U8, D},     {"pts", T::PointList, D}};
constexpr FieldSpec kRemoteKey[] = {{"kind", T::String, R}, {"text", T::String, D}, {"key", T::String, D},
                                    {"mods", T::U8, D}};
constexpr FieldSpec kRemoteAck[] = {{"fps", T::U32, D}, {"seq", T::U64, D}};

// For messages that consist of their type alone. In the array form any further item is too many,
// so ["list",1] is rejected.
constexpr std::span<const FieldSpec> kNone;

// Rows must stand in the order of MsgKind, because msg_spec indexes with the enum value and
// msg_kind_named casts the index back. Two swapped rows would still compile but give each type the
// other's kind.
const std::array<MsgSpec, kMsgKinds> kSpecs = {{
    {"hello", kHello},
    {"list", kNone},
    {"listSessions", kProjectPath},
    {"listModels", kNone},
    {"listQuota", kNone},
    {"listDir", kPath},
    {"listRoots", kNone},
    {"searchFiles", kSearchFiles},
    {"addProject", kPath},
    {"fsCreate", kFsCreate},
    {"fsRename", kFsRename},
    {"fsDelete", kPath},
    {"fsCopy", kSrcDest},
    {"fsMove", kSrcDest},
    {"fsZip", kFsZip},
    {"fsUnzip", kFsUnzip},
    {"fsReadText", kPath},
    {"fsWriteText", kFsWriteText},
    {"fsWatch", kPath},
    {"fsUnwatch", kNone},
    {"history", kHistory},
    {"optimizePrompt", kOptimizePrompt},
    {"readFile", kPath},
    {"fsDownload", kFsDownload},
    {"attach", kTabId},
    {"detach", kTabId},
    {"serialize", kTabId},
    {"input", kInput},
    {"image", kImage},
    {"resize", kResize},
    {"new", kNew},
    {"resume", kResume},
    {"close", kTabId},
    {"answer", kAnswer},
    {"queueAdd", kQueueAdd},
    {"queueRemove", kQueueRemove},
    {"queueClear", kTabId},
    {"queueSendNow", kTabId},
    {"gitDiff", kGitDiff},
    {"tunnelList", kNone},
    {"tunnelAdd", kTunnelAdd},
    {"tunnelUpdate", kTunnelUpdate},
    {"tunnelRemove", kId},
    {"tunnelToggle", kTunnelToggle},
    {"tunnelSetMaster", kEnabled},
    {"remoteList", kNone},
    {"remoteStart", kRemoteStart},
    {"remoteStop", kNone},
    {"remoteNeedKey", kNone},
    {"remoteInput", kRemoteInput},
    {"remoteKey", kRemoteKey},
    {"remoteAck", kRemoteAck},
    {"ping", kNone},
}};

// A JSON integer (no fraction, no exponent) within 0..max.
std::optional<uint64_t> read_unsigned(const json::Value& v, uint64_t max) {
  // The sign is tested before uint_value is used, and a value above max is refused, not wrapped:
  // 65536 for a U16 field rejects the message instead of becoming 0.
  if (!v.is_integer() || v.negative() || v.uint_value() > max) return std::nullopt;
  return v.uint_value();
}

// The two empty results differ: nullopt means the value does not fit and the message is rejected,
// while an engaged but empty FieldValue means an optional field was given as null.
std::optional<FieldValue> convert(const json::Value& v, const FieldSpec& field) {
  if (v.is_null()) {
    if (field.presence == Presence::Optional) return FieldValue{};
    return std::nullopt;
  }
  // Every unsigned width is stored as uint64_t and differs only in its limit, so ClientMsg::number
  // reads all of them.
  auto as_unsigned = [&](uint64_t max) -> std::optional<FieldValue> {
    if (auto n = read_unsigned(v, max)) return FieldValue{*n};
    return std::nullopt;
  };
  switch (field.type) {
    case FieldType::String:
      if (!v.is_string()) return std::nullopt;
      return FieldValue{v.str()};
    case FieldType::Bool:
      if (!v.is_bool()) return std::nullopt;
      return FieldValue{v.bool_value()};
    case FieldType::U8: return as_unsigned(std::numeric_limits<uint8_t>::max());
    case FieldType::U16: return as_unsigned(std::numeric_limits<uint16_t>::max());
    case FieldType::U32: return as_unsigned(std::numeric_limits<uint32_t>::max());
    case FieldType::U64: return as_unsigned(std::numeric_limits<uint64_t>::max());
    case FieldType::F64:
      if (!v.is_number()) return std::nullopt;
      return FieldValue{v.number()};
    case FieldType::StringList: {
      if (!v.is_array()) return std::nullopt;
      std::vector<std::string> out;
      for (const json::Value& item : v.items()) {
        // One item of another type rejects the whole message; items are not skipped. An empty list
        // is accepted.
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.str());
      }
      return FieldValue{std::move(out)};
    }
    case FieldType::PointList: {
      if (!v.is_array()) return std::nullopt;
      std::vector<Point> out;
      for (const json::Value& item : v.items()) {
        // The size test must precede the indexing. [3,4] is a point, while [3] and [3,4,5] reject
        // the message.
        if (!item.is_array() || item.items().size() != 2 || !item.items()[0].is_number() ||
            !item.items()[1].is_number()) {
          return std::nullopt;
        }
        out.emplace_back(item.items()[0].number(), item.items()[1].number());
      }
      return FieldValue{std::move(out)};
    }
  }
  return std::nullopt;
}

// The alternative chosen here must be the one convert stores for the type, or std::get in the
// accessors would throw. The last branch serves the unsigned types; a new field type with another
// representation needs its own case.
FieldValue default_of(const FieldSpec& field) {
  switch (field.type) {
    case FieldType::String: return std::string();
    case FieldType::Bool: return false;
    case FieldType::F64: return 0.0;
    case FieldType::StringList: return std::vector<std::string>();
    case FieldType::PointList: return std::vector<Point>();
    default: return uint64_t{0};
  }
}

// Absent fields: defaults filled in, optional ones left without a value; false when a required one is missing.
bool fill_missing(const MsgSpec& spec, std::vector<std::optional<FieldValue>>& got, ClientMsg& msg) {
  // Each pass adds exactly one value or gives up, so values[i] belongs to spec.fields[i], which
  // ClientMsg::value relies on. After false the message is only partly filled and both callers
  // drop it.
  msg.values.reserve(spec.fields.size());
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    if (got[i]) {
      msg.values.push_back(std::move(*got[i]));
      continue;
    }
    switch (spec.fields[i].presence) {
      case Presence::Required: return false;
      case Presence::Default: msg.values.push_back(default_of(spec.fields[i])); break;
      case Presence::Optional: msg.values.emplace_back(); break;
    }
  }
  return true;
}

std::optional<ClientMsg> from_object(const json::Value& v) {
  const json::Value* type = nullptr;
  // A pass of its own, since "type" may stand after the fields and they cannot be converted before
  // the kind is known. A second "type" rejects the message, so it cannot be read as two different
  // kinds.
  for (const json::Member& m : v.members()) {
    if (m.key != "type") continue;
    if (type != nullptr) return std::nullopt;
    type = &m.value;
  }
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const std::optional<MsgKind> kind = msg_kind_named(type->str());
  if (!kind) return std::nullopt;
  const MsgSpec& spec = msg_spec(*kind);
  std::vector<std::optional<FieldValue>> got(spec.fields.size());
  for (const json::Member& m : v.members()) {
    for (size_t i = 0; i < spec.fields.size(); ++i) {
      // A key that matches no field is ignored, "type" among them, so unknown extra keys do no
      // harm in the object form.
      if (spec.fields[i].key != m.key) continue;
      // A repeated field is rejected even when both values are equal. This also catches one first
      // given as null, since an accepted null still engages got[i].
      if (got[i]) return std::nullopt;
      got[i] = convert(m.value, spec.fields[i]);
      if (!got[i]) return std::nullopt;
      break;
    }
  }
  ClientMsg msg;
  msg.kind = *kind;
  if (!fill_missing(spec, got, msg)) return std::nullopt;
  return msg;
}

std::optional<ClientMsg> from_array(const json::Value& v) {
  const std::vector<json::Value>& items = v.items();
  // Also keeps items.size() - 1 below from wrapping around on an empty array.
  if (items.empty() || !items[0].is_string()) return std::nullopt;
  const std::optional<MsgKind> kind = msg_kind_named(items[0].str());
  if (!kind) return std::nullopt;
  const MsgSpec& spec = msg_spec(*kind);
  // Too many items are refused here, while too few are left to fill_missing: ["new","/p"] passes
  // with defaults for the rest, but ["resize","t1",80] fails because rows is required.
  if (items.size() - 1 > spec.fields.size()) return std::nullopt;
  std::vector<std::optional<FieldValue>> got(spec.fields.size());
  for (size_t i = 1; i < items.size(); ++i) {
    // Item 0 is the type, so item i belongs to field i - 1: in ["resize","t1",80,24] the 80 at
    // index 2 is cols, field 1.
    got[i - 1] = convert(items[i], spec.fields[i - 1]);
    if (!got[i - 1]) return std::nullopt;
  }
  ClientMsg msg;
  msg.kind = *kind;
  if (!fill_missing(spec, got, msg)) return std::nullopt;
  return msg;
}

json::ParseOptions message_options() {
  json::ParseOptions options;
  // Repeated keys must survive parsing, or from_object could not see and reject them.
  options.keep_duplicates = true;
  options.track_positions = false;
  options.max_depth = 127;  // 128 levels, the outer one included, make no message
  return options;
}

}  // namespace

// The index is not checked, so the kind must be a real enumerator, such as one that msg_kind_named
// returned.
const MsgSpec& msg_spec(MsgKind kind) { return kSpecs[static_cast<size_t>(kind)]; }

// The match is exact, so "listsessions" is not found and its message is rejected.
std::optional<MsgKind> msg_kind_named(std::string_view type) {
  for (size_t i = 0; i < kSpecs.size(); ++i) {
    if (kSpecs[i].type == type) return static_cast<MsgKind>(i);
  }
  return std::nullopt;
}

const FieldValue& ClientMsg::value(std::string_view key) const {
  const MsgSpec& spec = msg_spec(kind);
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].key == key) return values[i];
  }
  // Reached when calling code asks for a key its message kind does not have. Input cannot cause
  // it, since fill_missing gives every field of the table an entry.
  throw std::logic_error("phone message " + std::string(spec.type) + " has no field " + std::string(key));
}

// std::get throws std::bad_variant_access when the field holds another type or is an optional one
// without a value; for optional fields use opt_text. The reference points into the message and
// must not outlive it.
const std::string& ClientMsg::text(std::string_view key) const { return std::get<std::string>(value(key)); }
const std::string* ClientMsg::opt_text(std::string_view key) const { return std::get_if<std::string>(&value(key)); }
bool ClientMsg::flag(std::string_view key) const { return std::get<bool>(value(key)); }
uint64_t ClientMsg::number(std::string_view key) const { return std::get<uint64_t>(value(key)); }
// Gives nullopt both for an optional field without a value and for a field that is not an unsigned
// number, so a wrong key type goes unnoticed here, unlike in number.
std::optional<uint64_t> ClientMsg::opt_number(std::string_view key) const {
  if (const uint64_t* n = std::get_if<uint64_t>(&value(key))) return *n;
  return std::nullopt;
}
// For F64 fields only: fw and fh of remoteInput are stored as uint64_t, so reading them with this
// throws.
double ClientMsg::real(std::string_view key) const { return std::get<double>(value(key)); }
const std::vector<std::string>& ClientMsg::texts(std::string_view key) const {
  return std::get<std::vector<std::string>>(value(key));
}
const std::vector<Point>& ClientMsg::points(std::string_view key) const {
  return std::get<std::vector<Point>>(value(key));
}

// Gives no reason for a rejection: broken JSON, an unknown type and a bad field all end as
// nullopt.
std::optional<ClientMsg> deserialize_client_msg(std::string_view text) {
  auto parsed = json::parse(text, message_options());
  if (!parsed) return std::nullopt;
  if (parsed->is_object()) return from_object(*parsed);
  if (parsed->is_array()) return from_array(*parsed);
  return std::nullopt;
}

// Only the object form counts, and whatever is not recognised, broken JSON included, is None. None
// of the names tested here is in kSpecs, so a text classified as a control is not also a valid
// phone message.
RelayControl classify_relay_control(std::string_view text) {
  auto parsed = json::parse(text, message_options());
  if (!parsed || !parsed->is_object()) return RelayControl::None;
  const json::Value* type = parsed->find("type");
  if (type == nullptr || !type->is_string()) return RelayControl::None;
  const std::string& name = type->str();
  if (name == "error") return RelayControl::RelayError;
  if (name == "registered") return RelayControl::Registered;
  // Both names give the same answer, so a caller that needs to know whether the peer came or went
  // must look at the text itself.
  if (name == "peer-online" || name == "peer-offline") return RelayControl::PeerPresence;
  return RelayControl::None;
}

}  // namespace quelt_lib::mobile
