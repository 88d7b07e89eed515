// What a phone sends: one JSON value per text frame, an object tagged by `type` (or the array form:
// the type, then the fields in order), one of 53 kinds. Reading is strict: a repeated key, a value
// of the wrong type or range, a missing required field or anything after the value makes the text
// no message at all, and it is dropped without an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quelt_lib::mobile {

// In the protocol's fixed order; the numbers are the kinds' positions.
enum class MsgKind : uint8_t {
  Hello, List, ListSessions, ListModels, ListQuota, ListDir, ListRoots, SearchFiles, AddProject,
  FsCreate, FsRename, FsDelete, FsCopy, FsMove, FsZip, FsUnzip, FsReadText, FsWriteText, FsWatch,
  FsUnwatch, History, OptimizePrompt, ReadFile, FsDownload, Attach, Detach, Serialize, Input, Image,
  Resize, New, Resume, Close, Answer, QueueAdd, QueueRemove, QueueClear, QueueSendNow, GitDiff,
  TunnelList, TunnelAdd, TunnelUpdate, TunnelRemove, TunnelToggle, TunnelSetMaster, RemoteList,
  RemoteStart, RemoteStop, RemoteNeedKey, RemoteInput, RemoteKey, RemoteAck, Ping,
};
inline constexpr size_t kMsgKinds = 53;

enum class FieldType : uint8_t { String, Bool, U8, U16, U32, U64, F64, StringList, PointList };
enum class Presence : uint8_t { Required, Default, Optional };

struct FieldSpec {
  std::string_view key;
  FieldType type;
  Presence presence;
};

struct MsgSpec {
  std::string_view type;
  std::span<const FieldSpec> fields;
};

// The kind's `type` name and fields in order.
const MsgSpec& msg_spec(MsgKind kind);
std::optional<MsgKind> msg_kind_named(std::string_view type);

using Point = std::pair<double, double>;
// No value (an absent or null optional field) is the monostate. Integers of every width are held
// as uint64_t, already checked against their type's range.
using FieldValue = std::variant<std::monostate, std::string, bool, uint64_t, double, std::vector<std::string>,
                                std::vector<Point>>;

struct ClientMsg {
  MsgKind kind = MsgKind::Ping;
  std::vector<FieldValue> values;  // one per field of the kind, in table order; defaults filled in

  // The field's value by key; the key must be one of the kind's fields, of that type. Defaulted
  // fields always hold one; an optional one without a value gives nullopt (or nullptr).
  const std::string& text(std::string_view key) const;
  const std::string* opt_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  uint64_t number(std::string_view key) const;
  std::optional<uint64_t> opt_number(std::string_view key) const;
  double real(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  const std::vector<Point>& points(std::string_view key) const;
  const FieldValue& value(std::string_view key) const;
};

// Nullopt: not a message (dropped).
std::optional<ClientMsg> deserialize_client_msg(std::string_view text);

enum class RelayControl { None, RelayError, Registered, PeerPresence };

// Only for text that is no ClientMsg.
RelayControl classify_relay_control(std::string_view text);

}  // namespace quelt_lib::mobile
