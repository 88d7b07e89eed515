/*
 * Turns plain values into two kinds of output: compact JSON text tagged by `type`, and ordered
 * JSON values tagged by `kind`. Most text frames pass through one helper that adds the tag to a
 * sorted object and serializes it, which puts the keys in byte order. Frames that carry raw bytes
 * are instead spliced together around their Base64, and their literal pieces keep that same key
 * order by hand. DataFrame does this splicing in steps: construct it with the total size, encode
 * the bytes, then take the text.
 */
#include "mobile/frames.hpp"

#include "core/ids.hpp"

namespace quelt_lib::mobile {

namespace {

// The tag is set last, so it replaces a `type` the members already had. It does not come first in
// the text: an error frame reads `message`, then `type`. The members must be an object, as a
// string key on an array or a scalar throws.
std::string frame(const char* type, Sorted members = Sorted::object()) {
  members["type"] = type;
  return compact_sorted(members);
}

// Ends inside the opened string value, so Base64 can follow directly; `data_frame_close` supplies
// the closing quote.
constexpr std::string_view kDataOpen = R"({"data":")";

// Four characters for each started group of three bytes, padding included: 3 bytes give 4, 4 bytes
// give 8, and none give 0.
size_t base64_size(size_t bytes) { return (bytes + 2) / 3 * 4; }

// What follows the Base64 in a `data` frame.
std::string data_frame_close(const std::string& tabId) {
  // The tab id goes through the serializer, which adds its quotes and escapes, so an id containing
  // a quote cannot break the frame. The keys run `data`, `tabId`, `type`, as sorting would place
  // them.
  return R"(","tabId":)" + compact_sorted(Sorted(tabId)) + R"(,"type":"data"})";
}

// Goes through text to change from the sorted to the ordered JSON type. The serializer has already
// replaced invalid UTF-8, so the parse does not fail on it.
core::json::ordered_json inbound(const char* kind, Sorted members) {
  members["kind"] = kind;
  // Iterating a sorted object gives its keys in byte order; ordered_json keeps that order.
  return core::json::ordered_json::parse(compact_sorted(members));
}

}  // namespace

std::string compact_sorted(const Sorted& value) {
  // An indent of -1 gives a single line, and non-ASCII text stays as UTF-8. The `replace` handler
  // matters for file names and terminal text: a byte that is not valid UTF-8 becomes the
  // replacement character, where the default handler would throw and lose the whole frame.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ok_frame(const std::string& what) { return frame("ok", {{"what", what}}); }
std::string error_frame(const std::string& message) { return frame("error", {{"message", message}}); }
// Built once: every phone's keep-alive asks for it.
std::string pong_frame() {
  // Initialization of a function-local static is thread-safe, so connections may ask for it
  // concurrently; each gets its own copy.
  static const std::string pong = frame("pong");
  return pong;
}

std::string sessions_frame_of(const Sorted& projects, const Sorted& tabs, const Sorted& engineering, bool fsEnabled) {
  return frame("sessions", {{"projects", projects}, {"tabs", tabs}, {"engineering", engineering}, {"fsEnabled", fsEnabled}});
}
std::string queues_frame_of(const Sorted& queues) { return frame("queues", {{"queues", queues}}); }
std::string engineering_frame(const Sorted& engineering) { return frame("engineering", {{"engineering", engineering}}); }
std::string session_list_frame(const std::string& projectPath, const Sorted& sessions) {
  return frame("sessionList", {{"projectPath", projectPath}, {"sessions", sessions}});
}
std::string dir_list_frame(const std::string& path, const Sorted& entries) {
  return frame("dirList", {{"path", path}, {"entries", entries}});
}
std::string dir_error_frame(const std::string& path, const std::string& message) {
  return frame("dirError", {{"path", path}, {"message", message}});
}
std::string roots_frame(const Sorted& entries) { return frame("roots", {{"entries", entries}}); }
std::string search_results_frame(const std::string& root, const std::string& query, const Sorted& entries,
                                 const std::optional<std::string>& error) {
  // `entries` is present even on failure, as an empty array, and whatever entries were passed are
  // then ignored. The `error` key itself exists only when there is one.
  Sorted m = {{"root", root}, {"query", query}, {"entries", error ? Sorted::array() : entries}};
  if (error) m["error"] = *error;
  return frame("searchResults", std::move(m));
}
std::string project_added_frame(const std::string& path, const std::string& name, bool added) {
  return frame("projectAdded", {{"path", path}, {"name", name}, {"added", added}});
}
std::string fs_ok_frame(const std::string& op, const std::string& path) {
  return frame("fsOk", {{"op", op}, {"path", path}});
}
std::string fs_error_frame(const std::string& op, const std::string& message) {
  return frame("fsError", {{"op", op}, {"message", message}});
}
std::string fs_text_frame(const std::string& path, const std::string& content, uint64_t mtimeMs) {
  return frame("fsText", {{"path", path}, {"content", content}, {"mtimeMs", mtimeMs}});
}
std::string fs_saved_frame(const std::string& path, uint64_t mtimeMs) {
  return frame("fsSaved", {{"path", path}, {"mtimeMs", mtimeMs}});
}
std::string fs_conflict_frame(const std::string& path) { return frame("fsConflict", {{"path", path}}); }
std::string fs_changed_frame(const std::string& path) { return frame("fsChanged", {{"path", path}}); }
std::string history_frame(const std::string& reqId, const Sorted& messages) {
  return frame("history", {{"reqId", reqId}, {"messages", messages}});
}
// The frame carries either `error` or `text`, never both. An error wins over a text, and with
// neither given `text` is an empty string.
std::string optimize_result_frame(const std::string& reqId, const std::optional<std::string>& text,
                                  const std::optional<std::string>& error) {
  Sorted m = {{"reqId", reqId}};
  if (error) {
    m["error"] = *error;
  } else {
    m["text"] = text.value_or("");
  }
  return frame("optimizeResult", std::move(m));
}
std::string file_content_frame(const std::string& path, const Sorted& preview) {
  // The preview's members become the frame's own top-level members, next to `path` and `type`,
  // which replace any of the same name. A preview that is not an object contributes nothing.
  Sorted m = preview.is_object() ? preview : Sorted::object();
  m["path"] = path;
  return frame("fileContent", std::move(m));
}
std::string file_error_frame(const std::string& path, const std::string& message) {
  return frame("fileError", {{"path", path}, {"message", message}});
}
std::string dl_start_frame(const std::string& reqId, const std::string& path, uint64_t size) {
  return frame("dlStart", {{"reqId", reqId}, {"path", path}, {"size", size}});
}
std::string dl_chunk_frame(const std::string& reqId, const std::string& path, std::string_view bytes) {
  // Built around its Base64, which never needs escaping: a megabyte's escape scan per chunk was
  // most of a download's time.
  const std::string data = core::base64_encode(bytes);
  // Both strings come back already quoted and escaped, which is why the literals around them bring
  // no quotes of their own.
  const std::string p = compact_sorted(Sorted(path)), id = compact_sorted(Sorted(reqId));
  std::string out;
  // The fixed pieces add up to 45 characters, so 48 covers them and the appends below need no
  // further allocation.
  out.reserve(data.size() + p.size() + id.size() + 48);
  out.append(R"({"data":")").append(data).append(R"(","path":)").append(p).append(R"(,"reqId":)").append(id);
  out.append(R"(,"type":"dlChunk"})");
  return out;
}
std::string dl_end_frame(const std::string& reqId, const std::string& path) {
  return frame("dlEnd", {{"reqId", reqId}, {"path", path}});
}
std::string dl_error_frame(const std::string& reqId, const std::string& path, const std::string& message) {
  return frame("dlError", {{"reqId", reqId}, {"path", path}, {"message", message}});
}
std::string image_ok_frame(const std::string& tabId, const std::string& path) {
  return frame("imageOk", {{"tabId", tabId}, {"path", path}});
}
std::string git_diff_frame(const std::string& reqId, const std::string& tabId, const std::string& projectPath,
                           const Sorted& result) {
  return frame("gitDiff", {{"reqId", reqId}, {"tabId", tabId}, {"projectPath", projectPath}, {"result", result}});
}
std::string tunnel_status_frame(const Sorted& status) {
  // The status members are spread into the frame rather than nested under a key. Anything but an
  // object is exchanged for an empty one, because setting `type` on an array or a string would
  // throw.
  return frame("tunnelStatus", status.is_object() ? status : Sorted::object());
}
std::string tunnel_error_frame(const std::string& message) { return frame("tunnelError", {{"message", message}}); }
std::string remote_windows_frame(const Sorted& windows) { return frame("remoteWindows", {{"windows", windows}}); }
std::string remote_error_frame(const std::string& message) { return frame("remoteError", {{"message", message}}); }
std::string remote_meta_frame(uint64_t hwnd, const std::string& title, bool videoChannel) {
  // The double braces around `videoChannel` make `caps` an object; with a single pair it would
  // become an array of two elements.
  return frame("remoteMeta", {{"hwnd", hwnd}, {"title", title}, {"caps", {{"videoChannel", videoChannel}}}});
}
std::string models_frame(const Sorted& models, const std::optional<std::string>& error) {
  // Follows the same rule as the search results: with an error the list is empty but still there.
  Sorted m = {{"mode", "official"}, {"models", error ? Sorted::array() : models}};
  if (error) m["error"] = *error;
  return frame("models", std::move(m));
}
std::string quota_frame(const Sorted& quota) { return frame("quota", {{"quota", quota}}); }
std::string snapshot_frame(const std::string& tabId, const std::string& data) {
  return frame("snapshot", {{"tabId", tabId}, {"data", data}});
}

// Encodes one contiguous piece. The size is computed exactly beforehand, so a large terminal chunk
// is written into a single allocation.
std::string data_frame(const std::string& tabId, std::string_view bytes) {
  const std::string close = data_frame_close(tabId);
  std::string out;
  out.reserve(kDataOpen.size() + base64_size(bytes.size()) + close.size());
  out.append(kDataOpen);
  core::base64_append(out, bytes);
  return out.append(close);
}

// `bytes` is the combined length of what `encode` will receive. With more than that the frame is
// still correct, but the string may have to grow while it is being filled.
DataFrame::DataFrame(const std::string& tabId, size_t bytes) : close_(data_frame_close(tabId)) {
  // Written once over its full size, then cut back: the capacity stays, its pages now present.
  frame_.resize(kDataOpen.size() + base64_size(bytes) + close_.size());
  frame_.assign(kDataOpen);
}

// Gives the same Base64 as the two pieces joined, without copying them together first. With 7
// older and 5 newer bytes, 6 older ones are encoded alone, the seventh joins the first two newer
// ones, and the remaining 3 follow: 8 + 4 + 4 = 16 characters, as for 12 bytes at once. If the
// total is not a multiple of 3 the output ends in padding, so nothing more may be encoded after
// it.
void DataFrame::encode(std::string_view older, std::string_view newer) {
  // The group of 3 that straddles the two pieces is encoded whole.
  const size_t whole = older.size() - older.size() % 3;
  core::base64_append(frame_, older.substr(0, whole));
  char joint[3];
  size_t n = 0;
  // At most two bytes are left over here, so the array of three always has room.
  for (char c : older.substr(whole)) joint[n++] = c;
  // Borrows from the newer piece only when a group is already begun: with n at 0 the pieces meet
  // on a boundary and `newer` stays untouched. If `newer` runs out first, the short group is
  // encoded with padding and nothing is left for the last append.
  for (; n > 0 && n < 3 && !newer.empty(); newer.remove_prefix(1)) joint[n++] = newer.front();
  core::base64_append(frame_, std::string_view(joint, n));
  core::base64_append(frame_, newer);
}

// Callable only on an rvalue, since it moves the text out and leaves the object spent. The room
// for the closing part was counted in the constructor.
std::string DataFrame::take() && { return std::move(frame_.append(close_)); }

core::json::ordered_json inbound_project_added(const std::string& path) {
  return inbound("projectAdded", {{"path", path}});
}
// Names both the connection and the tab, the same pair `mobile_snapshot_command` expects back with
// the data, so that the contents reach the phone that asked.
core::json::ordered_json inbound_serialize(uint64_t connId, const std::string& tabId) {
  return inbound("serialize", {{"connId", connId}, {"tabId", tabId}});
}
core::json::ordered_json inbound_new(const std::string& projectPath, const std::string& model, const std::string& effort,
                                     const std::string& mode, const std::string& permissionMode,
                                     const std::string& extraArgs) {
  return inbound("new", {{"projectPath", projectPath}, {"model", model}, {"effort", effort}, {"mode", mode},
                         {"permissionMode", permissionMode}, {"extraArgs", extraArgs}});
}
core::json::ordered_json inbound_resume(const std::string& projectPath, const std::string& sessionId,
                                        const std::string& mode, const std::string& permissionMode) {
  return inbound("resume", {{"projectPath", projectPath}, {"sessionId", sessionId}, {"mode", mode},
                            {"permissionMode", permissionMode}});
}
core::json::ordered_json inbound_close(const std::string& tabId) { return inbound("close", {{"tabId", tabId}}); }
core::json::ordered_json inbound_answer(const std::string& tabId, const std::string& promptId, const std::string& choice) {
  return inbound("answer", {{"tabId", tabId}, {"promptId", promptId}, {"choice", choice}});
}
core::json::ordered_json inbound_queue_add(const std::string& tabId, const std::string& text,
                                           std::optional<uint64_t> sendAt) {
  // `sendAt` is always written, as null when there is no time. Both branches are wrapped in Sorted
  // because the conditional needs one common type for a number and a null.
  return inbound("queueAdd", {{"tabId", tabId}, {"text", text}, {"sendAt", sendAt ? Sorted(*sendAt) : Sorted(nullptr)}});
}
core::json::ordered_json inbound_queue_remove(const std::string& tabId, uint64_t index) {
  return inbound("queueRemove", {{"tabId", tabId}, {"index", index}});
}
core::json::ordered_json inbound_queue_clear(const std::string& tabId) { return inbound("queueClear", {{"tabId", tabId}}); }
core::json::ordered_json inbound_queue_send_now(const std::string& tabId) {
  return inbound("queueSendNow", {{"tabId", tabId}});
}

}  // namespace quelt_lib::mobile
