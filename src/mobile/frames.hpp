// The frames the desktop sends a phone, one builder per type: compact JSON, the members of every
// object (nested ones too) in the byte order of their keys, so a `gitDiff` frame always holds the
// text "type":"gitDiff". Nested records (FsEntry, SessionEntry, GitDiff, TunnelStatus …) come as
// JSON values made by their owners. Also the payloads of the UI event `mobile-inbound`, written the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace quelt_lib::mobile {

using Sorted = nlohmann::json;  // objects are sorted maps: byte order of the keys

// Any value as a frame text: compact, keys sorted at every level, invalid UTF-8 replaced.
std::string compact_sorted(const Sorted& value);

std::string ok_frame(const std::string& what);
std::string error_frame(const std::string& message);
std::string pong_frame();
std::string sessions_frame_of(const Sorted& projects, const Sorted& tabs, const Sorted& engineering, bool fsEnabled);
std::string queues_frame_of(const Sorted& queues);
std::string engineering_frame(const Sorted& engineering);
std::string session_list_frame(const std::string& projectPath, const Sorted& sessions);
std::string dir_list_frame(const std::string& path, const Sorted& entries);
std::string dir_error_frame(const std::string& path, const std::string& message);
std::string roots_frame(const Sorted& entries);
std::string search_results_frame(const std::string& root, const std::string& query, const Sorted& entries,
                                 const std::optional<std::string>& error);
std::string project_added_frame(const std::string& path, const std::string& name, bool added);
std::string fs_ok_frame(const std::string& op, const std::string& path);
std::string fs_error_frame(const std::string& op, const std::string& message);
std::string fs_text_frame(const std::string& path, const std::string& content, uint64_t mtimeMs);
std::string fs_saved_frame(const std::string& path, uint64_t mtimeMs);
std::string fs_conflict_frame(const std::string& path);
std::string fs_changed_frame(const std::string& path);
std::string history_frame(const std::string& reqId, const Sorted& messages);
std::string optimize_result_frame(const std::string& reqId, const std::optional<std::string>& text,
                                  const std::optional<std::string>& error);
// `preview`: the members of a FilePreview (kind, content, mime, mtimeMs, size).
std::string file_content_frame(const std::string& path, const Sorted& preview);
std::string file_error_frame(const std::string& path, const std::string& message);
std::string dl_start_frame(const std::string& reqId, const std::string& path, uint64_t size);
std::string dl_chunk_frame(const std::string& reqId, const std::string& path, std::string_view bytes);
std::string dl_end_frame(const std::string& reqId, const std::string& path);
std::string dl_error_frame(const std::string& reqId, const std::string& path, const std::string& message);
std::string image_ok_frame(const std::string& tabId, const std::string& path);
std::string git_diff_frame(const std::string& reqId, const std::string& tabId, const std::string& projectPath,
                           const Sorted& result);
// `status`: the members of a TunnelStatus.
std::string tunnel_status_frame(const Sorted& status);
std::string tunnel_error_frame(const std::string& message);
std::string remote_windows_frame(const Sorted& windows);
std::string remote_error_frame(const std::string& message);
std::string remote_meta_frame(uint64_t hwnd, const std::string& title, bool videoChannel);
std::string models_frame(const Sorted& models, const std::optional<std::string>& error);
std::string quota_frame(const Sorted& quota);
std::string snapshot_frame(const std::string& tabId, const std::string& data);

// `data`: {"data": Base64 of a terminal's output, "tabId", "type": "data"}, built around its
// Base64, which never needs escaping: only the tab id goes through the serializer, not a ~350 KB
// tail whose byte-by-byte escape scan was a good part of an attach's time.
std::string data_frame(const std::string& tabId, std::string_view bytes);
// The same frame of output held in two pieces (a ring's older and newer halves), encoded as one
// text straight into the one buffer the socket takes. The buffer is sized for `bytes` and its
// pages touched on construction, so that `encode`, run under the ring's lock, takes no page fault.
class DataFrame {
 public:
  DataFrame(const std::string& tabId, size_t bytes);
  void encode(std::string_view older, std::string_view newer);
  std::string take() &&;

 private:
  std::string close_;
  std::string frame_;
};

// `mobile-inbound` payloads (the terminal layer emits "refit" itself).
core::json::ordered_json inbound_project_added(const std::string& path);
core::json::ordered_json inbound_serialize(uint64_t connId, const std::string& tabId);
core::json::ordered_json inbound_new(const std::string& projectPath, const std::string& model, const std::string& effort,
                                     const std::string& mode, const std::string& permissionMode,
                                     const std::string& extraArgs);
core::json::ordered_json inbound_resume(const std::string& projectPath, const std::string& sessionId,
                                        const std::string& mode, const std::string& permissionMode);
core::json::ordered_json inbound_close(const std::string& tabId);
core::json::ordered_json inbound_answer(const std::string& tabId, const std::string& promptId, const std::string& choice);
core::json::ordered_json inbound_queue_add(const std::string& tabId, const std::string& text,
                                           std::optional<uint64_t> sendAt);
core::json::ordered_json inbound_queue_remove(const std::string& tabId, uint64_t index);
core::json::ordered_json inbound_queue_clear(const std::string& tabId);
core::json::ordered_json inbound_queue_send_now(const std::string& tabId);

}  // namespace quelt_lib::mobile
