/*
 * Resolves an IPC command name to its entry, and the entry to the body that runs for it. The names
 * sit in a constant array, and an index built from it at compile time lets find_command compare
 * only names of equal length. Bodies are kept apart from the entries, in an array of atomics under
 * the same positions, which install_command_body writes and current_body reads. Calls outside the
 * table live in a small list of atomic pointers, changed under a mutex and read without one.
 * Release stores pair with acquire loads, so a call on another thread needs no lock.
 */
#include "ipc/command_table.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "ipc/not_implemented.hpp"

namespace quelt_lib {

namespace {

constexpr CommandKind kSync = CommandKind::Sync;
constexpr CommandKind kAsync = CommandKind::Async;

// The body of every command whose owner has installed none: it reads no argument, so that no
// argument error stands in for the missing body.
CommandResult not_implemented(CommandCall&) { return core::fail(kNotImplemented); }

// An entry's position here is its key in g_installed and in LengthIndex::order; the lookup itself
// does not depend on the order of the rows. Names must be distinct: the index keeps table order
// within a length, so find_command would return the first of two equal names and never the second.
constexpr CommandEntry kCommands[] = {
    // 1. Application shell and command layer
    {"awake_sync", 1, kSync},
    {"clipboard_get_text", 1, kSync},
    {"clipboard_image_to_temp", 1, kSync},
    {"context_menu_status", 1, kSync},
    {"install_context_menu", 1, kSync},
    {"quit_cancel", 1, kSync},
    {"take_pending_open", 1, kSync},
    {"uninstall_context_menu", 1, kSync},
    {"clipboard_set_text", 1, kAsync},
    {"quit_ready", 1, kAsync},
    // 2. Configuration and projects
    {"add_project", 2, kSync},
    {"get_config", 2, kSync},
    {"update_settings", 2, kSync},
    {"remove_project", 2, kAsync},
    // 3. Terminal tabs and agent CLIs
    {"active_session_count", 3, kSync},
    {"agy_env_conflicts", 3, kSync},
    {"agy_path_info", 3, kSync},
    {"cli_set_path", 3, kSync},
    {"decision_answer", 3, kSync},
    {"pty_kill", 3, kSync},
    {"pty_resize", 3, kSync},
    {"pty_spawn", 3, kSync},
    {"pty_write", 3, kSync},
    {"scrollback_delete", 3, kSync},
    {"agy_path_test", 3, kAsync},
    {"agy_update", 3, kAsync},
    {"cli_engines", 3, kAsync},
    {"scrollback_gc", 3, kAsync},
    {"scrollback_load", 3, kAsync},
    {"scrollback_save", 3, kAsync},
    // 4. Agent hooks and session status
    {"agent_state_drop", 4, kSync},
    {"install_hooks", 4, kSync},
    {"uninstall_hooks", 4, kSync},
    // 5. Session history, search and usage
    {"rename_session", 5, kSync},
    {"vault_stats", 5, kSync},
    {"compact_sessions", 5, kAsync},
    {"delete_session", 5, kAsync},
    {"export_session", 5, kAsync},
    {"list_sessions", 5, kAsync},
    {"preview_session", 5, kAsync},
    {"search_sessions", 5, kAsync},
    {"session_meta", 5, kAsync},
    {"usage_range", 5, kAsync},
    {"usage_stats", 5, kAsync},
    {"usage_trend", 5, kAsync},
    {"vault_search", 5, kAsync},
    // 6. Workspace files, git, links and artifacts
    {"artifact_cancel", 6, kSync},
    {"fs_create", 6, kSync},
    {"fs_delete", 6, kSync},
    {"fs_rename", 6, kSync},
    {"fs_watch", 6, kSync},
    {"relative_path", 6, kSync},
    {"reveal_in_explorer", 6, kSync},
    {"artifact_action", 6, kAsync},
    {"artifact_favorite", 6, kAsync},
    {"artifact_open", 6, kAsync},
    {"artifact_refresh", 6, kAsync},
    {"artifact_search", 6, kAsync},
    {"artifacts_list", 6, kAsync},
    {"artifacts_read", 6, kAsync},
    {"fs_list_dir", 6, kAsync},
    {"fs_read_preview", 6, kAsync},
    {"fs_write_text", 6, kAsync},
    {"git_diff", 6, kAsync},
    {"git_worktree_create", 6, kAsync},
    {"git_worktree_list", 6, kAsync},
    {"git_worktree_merge_and_remove", 6, kAsync},
    {"git_worktree_remove", 6, kAsync},
    {"list_all_files", 6, kAsync},
    {"open_external", 6, kAsync},
    {"open_link_editor", 6, kAsync},
    {"open_terminal_link", 6, kAsync},
    {"trusted_link_directory", 6, kAsync},
    // 7. Agent configuration
    {"agents_builtin_list", 7, kSync},
    {"agents_delete", 7, kSync},
    {"agents_list", 7, kSync},
    {"agents_save", 7, kSync},
    {"agents_set_model", 7, kSync},
    {"delete_rule", 7, kSync},
    {"delete_rule_category", 7, kSync},
    {"experts_delete", 7, kSync},
    {"experts_list", 7, kSync},
    {"hooks_status", 7, kSync},
    {"inject_rule", 7, kSync},
    {"list_injected_rules", 7, kSync},
    {"mcp_delete", 7, kSync},
    {"mcp_list", 7, kSync},
    {"mcp_save", 7, kSync},
    {"mcp_set_disabled", 7, kSync},
    {"read_agentsmd", 7, kSync},
    {"read_injected_rule", 7, kSync},
    {"remove_injected_rule", 7, kSync},
    {"rule_slug", 7, kSync},
    {"save_rule", 7, kSync},
    {"save_rule_category", 7, kSync},
    {"set_rule_enabled", 7, kSync},
    {"skills_delete", 7, kSync},
    {"skills_list", 7, kSync},
    {"skills_save", 7, kSync},
    {"skills_set_enabled", 7, kSync},
    {"write_agentsmd", 7, kSync},
    {"experts_save", 7, kAsync},
    {"experts_validate", 7, kAsync},
    {"hooks_delete", 7, kAsync},
    {"hooks_list", 7, kAsync},
    {"hooks_save", 7, kAsync},
    {"hooks_set_enabled", 7, kAsync},
    {"permissions_get", 7, kAsync},
    {"permissions_save", 7, kAsync},
    {"plugins_import", 7, kAsync},
    {"plugins_install", 7, kAsync},
    {"plugins_list", 7, kAsync},
    {"plugins_set_enabled", 7, kAsync},
    {"plugins_uninstall", 7, kAsync},
    {"skills_import_dir", 7, kAsync},
    // 8. Code index and MCP servers
    {"index_status", 8, kSync},
    {"mcp_pool_stats", 8, kSync},
    {"index_context_pack", 8, kAsync},
    {"index_rebuild", 8, kAsync},
    // 9. Model gateway and one-shot model calls
    {"optimize_prompt", 9, kAsync},
    {"wrenko_models", 9, kAsync},
    {"wrenko_probe", 9, kAsync},
    // 10. Engineering mode and project memory
    {"engineering_approve", 10, kSync},
    {"engineering_begin", 10, kSync},
    {"engineering_cancel", 10, kSync},
    {"engineering_candidates", 10, kSync},
    {"engineering_resume", 10, kSync},
    {"engineering_run", 10, kSync},
    {"engineering_save_lessons", 10, kSync},
    {"engineering_status", 10, kSync},
    {"finish_agy_delegation", 10, kSync},
    {"prepare_agy_delegation", 10, kSync},
    {"project_memory_decide", 10, kSync},
    {"project_memory_delete", 10, kSync},
    {"project_memory_list", 10, kSync},
    {"project_memory_mark", 10, kSync},
    {"engineering_handoff", 10, kAsync},
    {"engineering_register_mcp", 10, kAsync},
    // 11. Automatic delivery
    {"auto_delivery_cancel", 11, kAsync},
    {"auto_delivery_draft", 11, kAsync},
    {"auto_delivery_list", 11, kAsync},
    {"auto_delivery_resume", 11, kAsync},
    {"auto_delivery_start", 11, kAsync},
    {"delivery_flags", 11, kAsync},
    {"delivery_proposal_dismiss", 11, kAsync},
    {"delivery_proposals", 11, kAsync},
    {"delivery_session_set", 11, kAsync},
    {"delivery_session_status", 11, kAsync},
    // 12. Delivery groups and independent review
    {"delivery_group_draft_cancel", 12, kSync},
    {"delivery_group_control", 12, kAsync},
    {"delivery_group_draft", 12, kAsync},
    {"delivery_group_list", 12, kAsync},
    {"delivery_group_preview", 12, kAsync},
    {"delivery_group_start", 12, kAsync},
    // 13. Review inbox and evolution
    {"evolution_analyze", 13, kAsync},
    {"evolution_apply_proposal", 13, kAsync},
    {"evolution_dismiss_proposal", 13, kAsync},
    {"evolution_l2_evaluate", 13, kAsync},
    {"evolution_l2_promote", 13, kAsync},
    {"evolution_overview", 13, kAsync},
    {"evolution_rollback_version", 13, kAsync},
    {"evolution_sidecar_status", 13, kAsync},
    {"inbox_tasks", 13, kAsync},
    {"review_decide", 13, kAsync},
    {"review_feedback", 13, kAsync},
    {"review_list", 13, kAsync},
    {"review_revision_plan", 13, kAsync},
    {"review_revision_start", 13, kAsync},
    {"review_summarize", 13, kAsync},
    // 14. Scheduled tasks
    {"scheduler_approve", 14, kAsync},
    {"scheduler_cancel", 14, kAsync},
    {"scheduler_delete", 14, kAsync},
    {"scheduler_list", 14, kAsync},
    {"scheduler_pause", 14, kAsync},
    {"scheduler_preview", 14, kAsync},
    {"scheduler_run", 14, kAsync},
    {"scheduler_save", 14, kAsync},
    // 15. Account vault, quota and switching
    {"account_quota", 15, kAsync},
    {"account_switch_back_to_source", 15, kAsync},
    {"account_switch_begin", 15, kAsync},
    {"account_switch_cancel", 15, kAsync},
    {"account_switch_confirm_login_only", 15, kAsync},
    {"account_switch_dismiss", 15, kAsync},
    {"account_switch_handoff_new_session", 15, kAsync},
    {"account_switch_prepare_login", 15, kAsync},
    {"account_switch_prepare_resume", 15, kAsync},
    {"account_switch_refresh_login_status", 15, kAsync},
    {"account_switch_status", 15, kAsync},
    {"account_switch_update_queue", 15, kAsync},
    {"account_vault_clear", 15, kAsync},
    {"account_vault_list", 15, kAsync},
    {"account_vault_remove", 15, kAsync},
    {"account_vault_resolve_recovery", 15, kAsync},
    {"account_vault_save_current", 15, kAsync},
    {"account_vault_switch", 15, kAsync},
    {"account_vault_update_meta", 15, kAsync},
    {"list_models", 15, kAsync},
    // 16. Mobile gateway
    {"mobile_publish_queues", 16, kSync},
    {"mobile_publish_sessions", 16, kSync},
    {"mobile_relay_pairing_url", 16, kSync},
    {"mobile_snapshot", 16, kSync},
    {"mobile_status", 16, kSync},
    {"mobile_unbind", 16, kSync},
    // 17. Tunnels
    {"tunnel_add", 17, kAsync},
    {"tunnel_remove", 17, kAsync},
    {"tunnel_set_master", 17, kAsync},
    {"tunnel_set_secret", 17, kAsync},
    {"tunnel_status", 17, kAsync},
    {"tunnel_toggle", 17, kAsync},
    {"tunnel_update", 17, kAsync},
    // 18. Image generation
    {"imagen_add_ref_url", 18, kSync},
    {"imagen_cancel", 18, kSync},
    {"imagen_conversations_list", 18, kSync},
    {"imagen_conversations_save", 18, kSync},
    {"imagen_delete", 18, kSync},
    {"imagen_delete_image", 18, kSync},
    {"imagen_list", 18, kSync},
    {"imagen_mcp_status", 18, kSync},
    {"imagen_profile_activate", 18, kSync},
    {"imagen_profile_delete", 18, kSync},
    {"imagen_profile_upsert", 18, kSync},
    {"imagen_resolve_size", 18, kSync},
    {"imagen_settings_get", 18, kSync},
    {"imagen_settings_save", 18, kSync},
    {"imagen_submit", 18, kSync},
    {"imagen_add_ref_bytes", 18, kAsync},
    {"imagen_add_ref_file", 18, kAsync},
    {"imagen_read_image", 18, kAsync},
    {"imagen_read_ref_image", 18, kAsync},
    {"imagen_ref_thumbnail", 18, kAsync},
    {"imagen_test_connection", 18, kAsync},
    {"imagen_thumbnail", 18, kAsync},
    // 19. Preview, sketches and prototypes
    {"preview_get_state", 19, kSync},
    {"preview_history", 19, kSync},
    {"preview_navigate", 19, kSync},
    {"preview_set_picker", 19, kSync},
    {"prototype_servers_list", 19, kSync},
    {"prototype_servers_save", 19, kSync},
    {"preview_open", 19, kAsync},
    {"prototype_deploy", 19, kAsync},
    {"prototype_init_template", 19, kAsync},
    {"prototype_mount_dir", 19, kAsync},
    {"prototype_plan", 19, kAsync},
    {"prototype_preview_check", 19, kAsync},
    {"prototype_preview_close", 19, kAsync},
    {"prototype_revoke", 19, kAsync},
    {"sketch_env", 19, kAsync},
    {"sketch_generate_html", 19, kAsync},
    {"sketch_inspect", 19, kAsync},
    {"sketch_shoot", 19, kAsync},
};

constexpr size_t kCommandCount = std::size(kCommands);
// Also the least that same_bytes can compare, since it reads whole 8-byte words, and the offset
// from a length to its bucket: length 8 is bucket 0, length 11 is bucket 3.
constexpr size_t kMinLength = 8;
constexpr size_t kMaxLength = 35;

// The commands ordered by name length, with where each length starts, so that a lookup compares
// only the names of its own length.
struct LengthIndex {
  // Bucket b covers order[start[b]] up to, but not including, order[start[b + 1]]. The 28 lengths
  // from 8 to 35 need 28 starts, and the 29th element closes the last bucket, so that start[b + 1]
  // is in range for a 35-byte name too.
  std::array<uint16_t, kMaxLength - kMinLength + 2> start{};
  std::array<uint16_t, kCommandCount> order{};
};

// A stable counting sort, run by the compiler: count the names of each length, turn the counts
// into starts, then put each table position into its bucket.
constexpr LengthIndex build_length_index() {
  LengthIndex index;
  // Each name is counted one element to the right of its own bucket, so that the running sum below
  // leaves in start[b] the number of names shorter than b + 8 bytes. Five names have 8 bytes, so
  // start[0] stays 0 and start[1] becomes 5.
  for (const CommandEntry& e : kCommands) ++index.start[e.name.size() - kMinLength + 1];
  for (size_t i = 1; i < index.start.size(); ++i) index.start[i] += index.start[i - 1];
  // Separate write cursors: each placement advances its bucket's cursor, while start must keep the
  // bounds that find_command reads.
  std::array<uint16_t, kMaxLength - kMinLength + 2> next = index.start;
  for (size_t i = 0; i < kCommandCount; ++i) {
    index.order[next[kCommands[i].name.size() - kMinLength]++] = static_cast<uint16_t>(i);
  }
  return index;
}

// A name under 8 bytes would make size() - kMinLength wrap round to a huge index, and one over 35
// would count past the end of start, so build_length_index rests on this check.
constexpr bool lengths_in_range() {
  for (const CommandEntry& e : kCommands) {
    if (e.name.size() < kMinLength || e.name.size() > kMaxLength) return false;
  }
  return true;
}
static_assert(lengths_in_range(), "command names are 8 to 35 bytes");

constexpr LengthIndex kByLength = build_length_index();

// The installed bodies, by table position; null: none. Written at start, read by every call from
// any thread.
std::atomic<CommandBody> g_installed[kCommandCount];

// Goes by address and not by name, so a copy of a table entry counts as outside the table and
// gives nullopt.
std::optional<size_t> position_of(const CommandEntry& entry) {
  // std::less orders even pointers into unrelated objects, for which the built-in < promises no
  // result. The subtraction below is defined only within one array, so it has to come after this
  // check.
  std::less<const CommandEntry*> before;
  if (before(&entry, std::begin(kCommands)) || !before(&entry, std::end(kCommands))) {
    return std::nullopt;
  }
  return static_cast<size_t>(&entry - std::begin(kCommands));
}

// memcpy reads from any address, where dereferencing a cast pointer would need alignment and break
// the aliasing rules. Byte order does not matter, as the words are only compared for equality.
uint64_t word_at(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// n >= 8: whole 8-byte words, the last one overlapping the one before when n is no multiple of 8.
bool same_bytes(const char* a, const char* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (word_at(a + i) != word_at(b + i)) return false;
  }
  // For 11 bytes the loop compares bytes 0 to 7 and stops at i = 8, and this compares bytes 3 to
  // 10; for 16 bytes the loop has covered everything and i == n. With n below 8, a + n - 8 would
  // point before the name, hence the length check in find_command.
  return i == n || word_at(a + n - 8) == word_at(b + n - 8);
}

// The page calls: written at start (and by tests), read by every call the table does not know,
// from any thread.
constexpr size_t kMaxPageCalls = 8;
// A slot holds the address of an entry, not a copy, or null when free. Removal leaves gaps, so a
// null slot may come before used ones and a scan must not stop at it.
std::array<std::atomic<const CommandEntry*>, kMaxPageCalls> g_pageCalls{};
// Held by install_page_call and remove_page_call, so that two installs cannot pick the same free
// slot.
std::mutex g_pageCallsWrite;

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

// The table is checked before the lock because it never changes. A name in it is refused since
// dispatch_command looks there first and would never reach the page call.
void install_page_call(const CommandEntry& entry) {
  if (find_command(entry.name) != nullptr) {
    throw std::logic_error("install_page_call: `" + std::string(entry.name) + "` is a command of the table");
  }
  std::lock_guard<std::mutex> lock(g_pageCallsWrite);
  std::atomic<const CommandEntry*>* free = nullptr;
  for (std::atomic<const CommandEntry*>& slot : g_pageCalls) {
    // Relaxed is enough, as the slots are written only under the mutex held here.
    const CommandEntry* e = slot.load(std::memory_order_relaxed);
    if (e != nullptr && e->name == entry.name) {
      slot.store(&entry, std::memory_order_release);
      return;
    }
    // Only remembered, since the same name may still sit in a later slot: with slot 0 free and the
    // name in slot 2, storing at once would leave it in both.
    if (e == nullptr && free == nullptr) free = &slot;
  }
  if (free == nullptr) throw std::logic_error("install_page_call: no room for `" + std::string(entry.name) + "`");
  free->store(&entry, std::memory_order_release);
}

// An unknown name changes nothing. The entry itself is not touched, and a call that has already
// fetched its pointer goes on using it, so the entry must outlive its calls.
void remove_page_call(std::string_view name) {
  std::lock_guard<std::mutex> lock(g_pageCallsWrite);
  for (std::atomic<const CommandEntry*>& slot : g_pageCalls) {
    const CommandEntry* e = slot.load(std::memory_order_relaxed);
    if (e != nullptr && e->name == name) slot.store(nullptr, std::memory_order_release);
  }
}

const CommandEntry* find_page_call(std::string_view name) {
  for (const std::atomic<const CommandEntry*>& slot : g_pageCalls) {
    // Pairs with the release stores in install_page_call, so the name and body read through the
    // pointer are those written before it was installed.
    const CommandEntry* e = slot.load(std::memory_order_acquire);
    if (e != nullptr && e->name == name) return e;
  }
  return nullptr;
}

// Installing a second body for a name replaces the first without an error.
void install_command_body(std::string_view name, CommandBody body) {
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) {
    throw std::logic_error("install_command_body: no command named `" + std::string(name) + "`");
  }
  // find_command returns only entries inside kCommands, so position_of has a value here.
  g_installed[*position_of(*entry)].store(body, std::memory_order_release);
}

// Never returns null, so the caller can run the result unchecked. The body is loaded at each call,
// so one installed or taken back later counts from the next call on.
CommandBody current_body(const CommandEntry& entry) {
  CommandBody body = entry.body;
  if (std::optional<size_t> position = position_of(entry)) {
    // For a table entry the installed slot decides even when it is null; entry.body is then not
    // consulted.
    body = g_installed[*position].load(std::memory_order_acquire);
  }
  return body != nullptr ? body : &not_implemented;
}

// The result points into kCommands, so it stays valid for the whole run and position_of can turn
// it back into an index. A name outside the length range, an empty one included, is rejected
// before its bytes are read.
const CommandEntry* find_command(std::string_view name) {
  const size_t n = name.size();
  if (n < kMinLength || n > kMaxLength) return nullptr;
  const size_t bucket = n - kMinLength;
  // For `git_diff` the length 8 gives bucket 0 and positions 0 to 4 of order: pty_kill and
  // fs_watch are compared first, then git_diff matches. A length that no name has gives an empty
  // range.
  for (size_t i = kByLength.start[bucket]; i < kByLength.start[bucket + 1]; ++i) {
    const CommandEntry& e = kCommands[kByLength.order[i]];
    if (same_bytes(name.data(), e.name.data(), n)) return &e;
  }
  return nullptr;
}

}  // namespace quelt_lib
