#include "ipc/command_table.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>

#include "ipc/not_implemented.hpp"

// The placeholders' state types, declared rather than included: a lookup needs no more, and the
// table then builds whatever state the owning modules are in. Until an object is registered, its
// lookup fails with the state message.
namespace quelt_lib {
struct AppState;
namespace account_switch {
struct AccountSwitchStore;
}
namespace engineering {
struct Engineering;
}
namespace index {
struct IndexState;
}
namespace vault {
struct VaultState;
}
}  // namespace quelt_lib

namespace quelt_lib {

namespace {

constexpr CommandKind kSync = CommandKind::Sync;
constexpr CommandKind kAsync = CommandKind::Async;

CommandResult not_built() { return core::fail(kNotImplemented); }

CommandResult not_implemented(CommandCall&) { return not_built(); }

// Until their owners install the real bodies, these read the declared parameters in order, so
// that a call's argument errors are already the ones it will get; then they answer like the rest.

CommandResult placeholder_quit_ready(CommandCall& call) {
  (void)call.arg<uint32_t>("attemptId");
  return not_built();
}

CommandResult placeholder_quit_cancel(CommandCall& call) {
  (void)call.arg<uint32_t>("attemptId");
  return not_built();
}

CommandResult placeholder_clipboard_set_text(CommandCall& call) {
  (void)call.arg<std::string>("text");
  return not_built();
}

CommandResult placeholder_awake_sync(CommandCall& call) {
  (void)call.arg<bool>("enabled");
  (void)call.arg<bool>("active");
  return not_built();
}

CommandResult placeholder_take_pending_open(CommandCall& call) {
  (void)call.state<AppState>("state");
  return not_built();
}

CommandResult placeholder_get_config(CommandCall& call) {
  (void)call.state<AppState>("state");
  return not_built();
}

CommandResult placeholder_update_settings(CommandCall& call) {
  (void)call.state<AppState>("state");
  (void)call.state<index::IndexState>("index");
  (void)call.arg<core::json::Value>("settings");
  return not_built();
}

CommandResult placeholder_add_project(CommandCall& call) {
  (void)call.arg<std::string>("path");
  return not_built();
}

CommandResult placeholder_remove_project(CommandCall& call) {
  (void)call.state<AppState>("state");
  (void)call.state<index::IndexState>("index");
  (void)call.arg<std::string>("path");
  return not_built();
}

CommandResult placeholder_engineering_save_lessons(CommandCall& call) {
  (void)call.state<AppState>("appState");
  (void)call.state<engineering::Engineering>("state");
  (void)call.state<vault::VaultState>("vault");
  (void)call.arg<std::string>("tabId");
  (void)call.arg<std::string>("batchId");
  (void)call.arg<std::vector<uint64_t>>("selected");
  return not_built();
}

CommandResult placeholder_pty_write(CommandCall& call) {
  (void)call.state<AppState>("state");
  (void)call.state<account_switch::AccountSwitchStore>("accounts");
  (void)call.arg<std::string>("tabId");
  (void)call.arg<std::string>("data");
  (void)call.arg<uint64_t>("ptyGen");
  (void)call.arg<bool>("application");
  return not_built();
}

CommandResult placeholder_imagen_thumbnail(CommandCall& call) {
  (void)call.arg<std::string>("taskId");
  (void)call.arg<uint64_t>("index");
  return not_built();
}

constexpr CommandEntry kCommands[] = {
    // 1. Application shell and command layer
    {"awake_sync", 1, kSync, &placeholder_awake_sync},
    {"clipboard_get_text", 1, kSync, &not_implemented},
    {"clipboard_image_to_temp", 1, kSync, &not_implemented},
    {"context_menu_status", 1, kSync, &not_implemented},
    {"install_context_menu", 1, kSync, &not_implemented},
    {"quit_cancel", 1, kSync, &placeholder_quit_cancel},
    {"take_pending_open", 1, kSync, &placeholder_take_pending_open},
    {"uninstall_context_menu", 1, kSync, &not_implemented},
    {"clipboard_set_text", 1, kAsync, &placeholder_clipboard_set_text},
    {"quit_ready", 1, kAsync, &placeholder_quit_ready},
    // 2. Configuration and projects
    {"add_project", 2, kSync, &placeholder_add_project},
    {"get_config", 2, kSync, &placeholder_get_config},
    {"update_settings", 2, kSync, &placeholder_update_settings},
    {"remove_project", 2, kAsync, &placeholder_remove_project},
    // 3. Terminal tabs and agent CLIs
    {"active_session_count", 3, kSync, &not_implemented},
    {"agy_env_conflicts", 3, kSync, &not_implemented},
    {"agy_path_info", 3, kSync, &not_implemented},
    {"cli_set_path", 3, kSync, &not_implemented},
    {"decision_answer", 3, kSync, &not_implemented},
    {"pty_kill", 3, kSync, &not_implemented},
    {"pty_resize", 3, kSync, &not_implemented},
    {"pty_spawn", 3, kSync, &not_implemented},
    {"pty_write", 3, kSync, &placeholder_pty_write},
    {"scrollback_delete", 3, kSync, &not_implemented},
    {"agy_path_test", 3, kAsync, &not_implemented},
    {"agy_update", 3, kAsync, &not_implemented},
    {"cli_engines", 3, kAsync, &not_implemented},
    {"scrollback_gc", 3, kAsync, &not_implemented},
    {"scrollback_load", 3, kAsync, &not_implemented},
    {"scrollback_save", 3, kAsync, &not_implemented},
    // 4. Agent hooks and session status
    {"agent_state_drop", 4, kSync, &not_implemented},
    {"install_hooks", 4, kSync, &not_implemented},
    {"uninstall_hooks", 4, kSync, &not_implemented},
    // 5. Session history, search and usage
    {"rename_session", 5, kSync, &not_implemented},
    {"vault_stats", 5, kSync, &not_implemented},
    {"compact_sessions", 5, kAsync, &not_implemented},
    {"delete_session", 5, kAsync, &not_implemented},
    {"export_session", 5, kAsync, &not_implemented},
    {"list_sessions", 5, kAsync, &not_implemented},
    {"preview_session", 5, kAsync, &not_implemented},
    {"search_sessions", 5, kAsync, &not_implemented},
    {"session_meta", 5, kAsync, &not_implemented},
    {"usage_range", 5, kAsync, &not_implemented},
    {"usage_stats", 5, kAsync, &not_implemented},
    {"usage_trend", 5, kAsync, &not_implemented},
    {"vault_search", 5, kAsync, &not_implemented},
    // 6. Workspace files, git, links and artifacts
    {"artifact_cancel", 6, kSync, &not_implemented},
    {"fs_create", 6, kSync, &not_implemented},
    {"fs_delete", 6, kSync, &not_implemented},
    {"fs_rename", 6, kSync, &not_implemented},
    {"fs_watch", 6, kSync, &not_implemented},
    {"relative_path", 6, kSync, &not_implemented},
    {"reveal_in_explorer", 6, kSync, &not_implemented},
    {"artifact_action", 6, kAsync, &not_implemented},
    {"artifact_favorite", 6, kAsync, &not_implemented},
    {"artifact_open", 6, kAsync, &not_implemented},
    {"artifact_refresh", 6, kAsync, &not_implemented},
    {"artifact_search", 6, kAsync, &not_implemented},
    {"artifacts_list", 6, kAsync, &not_implemented},
    {"artifacts_read", 6, kAsync, &not_implemented},
    {"fs_list_dir", 6, kAsync, &not_implemented},
    {"fs_read_preview", 6, kAsync, &not_implemented},
    {"fs_write_text", 6, kAsync, &not_implemented},
    {"git_diff", 6, kAsync, &not_implemented},
    {"git_worktree_create", 6, kAsync, &not_implemented},
    {"git_worktree_list", 6, kAsync, &not_implemented},
    {"git_worktree_merge_and_remove", 6, kAsync, &not_implemented},
    {"git_worktree_remove", 6, kAsync, &not_implemented},
    {"list_all_files", 6, kAsync, &not_implemented},
    {"open_external", 6, kAsync, &not_implemented},
    {"open_link_editor", 6, kAsync, &not_implemented},
    {"open_terminal_link", 6, kAsync, &not_implemented},
    {"trusted_link_directory", 6, kAsync, &not_implemented},
    // 7. Agent configuration
    {"agents_builtin_list", 7, kSync, &not_implemented},
    {"agents_delete", 7, kSync, &not_implemented},
    {"agents_list", 7, kSync, &not_implemented},
    {"agents_save", 7, kSync, &not_implemented},
    {"agents_set_model", 7, kSync, &not_implemented},
    {"delete_rule", 7, kSync, &not_implemented},
    {"delete_rule_category", 7, kSync, &not_implemented},
    {"experts_delete", 7, kSync, &not_implemented},
    {"experts_list", 7, kSync, &not_implemented},
    {"hooks_status", 7, kSync, &not_implemented},
    {"inject_rule", 7, kSync, &not_implemented},
    {"list_injected_rules", 7, kSync, &not_implemented},
    {"mcp_delete", 7, kSync, &not_implemented},
    {"mcp_list", 7, kSync, &not_implemented},
    {"mcp_save", 7, kSync, &not_implemented},
    {"mcp_set_disabled", 7, kSync, &not_implemented},
    {"read_agentsmd", 7, kSync, &not_implemented},
    {"read_injected_rule", 7, kSync, &not_implemented},
    {"remove_injected_rule", 7, kSync, &not_implemented},
    {"rule_slug", 7, kSync, &not_implemented},
    {"save_rule", 7, kSync, &not_implemented},
    {"save_rule_category", 7, kSync, &not_implemented},
    {"set_rule_enabled", 7, kSync, &not_implemented},
    {"skills_delete", 7, kSync, &not_implemented},
    {"skills_list", 7, kSync, &not_implemented},
    {"skills_save", 7, kSync, &not_implemented},
    {"skills_set_enabled", 7, kSync, &not_implemented},
    {"write_agentsmd", 7, kSync, &not_implemented},
    {"experts_save", 7, kAsync, &not_implemented},
    {"experts_validate", 7, kAsync, &not_implemented},
    {"hooks_delete", 7, kAsync, &not_implemented},
    {"hooks_list", 7, kAsync, &not_implemented},
    {"hooks_save", 7, kAsync, &not_implemented},
    {"hooks_set_enabled", 7, kAsync, &not_implemented},
    {"permissions_get", 7, kAsync, &not_implemented},
    {"permissions_save", 7, kAsync, &not_implemented},
    {"plugins_import", 7, kAsync, &not_implemented},
    {"plugins_install", 7, kAsync, &not_implemented},
    {"plugins_list", 7, kAsync, &not_implemented},
    {"plugins_set_enabled", 7, kAsync, &not_implemented},
    {"plugins_uninstall", 7, kAsync, &not_implemented},
    {"skills_import_dir", 7, kAsync, &not_implemented},
    // 8. Code index and MCP servers
    {"index_status", 8, kSync, &not_implemented},
    {"mcp_pool_stats", 8, kSync, &not_implemented},
    {"index_context_pack", 8, kAsync, &not_implemented},
    {"index_rebuild", 8, kAsync, &not_implemented},
    // 9. Model gateway and one-shot model calls
    {"optimize_prompt", 9, kAsync, &not_implemented},
    {"wrenko_models", 9, kAsync, &not_implemented},
    {"wrenko_probe", 9, kAsync, &not_implemented},
    // 10. Engineering mode and project memory
    {"engineering_approve", 10, kSync, &not_implemented},
    {"engineering_begin", 10, kSync, &not_implemented},
    {"engineering_cancel", 10, kSync, &not_implemented},
    {"engineering_candidates", 10, kSync, &not_implemented},
    {"engineering_resume", 10, kSync, &not_implemented},
    {"engineering_run", 10, kSync, &not_implemented},
    {"engineering_save_lessons", 10, kSync, &placeholder_engineering_save_lessons},
    {"engineering_status", 10, kSync, &not_implemented},
    {"finish_agy_delegation", 10, kSync, &not_implemented},
    {"prepare_agy_delegation", 10, kSync, &not_implemented},
    {"project_memory_decide", 10, kSync, &not_implemented},
    {"project_memory_delete", 10, kSync, &not_implemented},
    {"project_memory_list", 10, kSync, &not_implemented},
    {"project_memory_mark", 10, kSync, &not_implemented},
    {"engineering_handoff", 10, kAsync, &not_implemented},
    {"engineering_register_mcp", 10, kAsync, &not_implemented},
    // 11. Automatic delivery
    {"auto_delivery_cancel", 11, kAsync, &not_implemented},
    {"auto_delivery_draft", 11, kAsync, &not_implemented},
    {"auto_delivery_list", 11, kAsync, &not_implemented},
    {"auto_delivery_resume", 11, kAsync, &not_implemented},
    {"auto_delivery_start", 11, kAsync, &not_implemented},
    {"delivery_flags", 11, kAsync, &not_implemented},
    {"delivery_proposal_dismiss", 11, kAsync, &not_implemented},
    {"delivery_proposals", 11, kAsync, &not_implemented},
    {"delivery_session_set", 11, kAsync, &not_implemented},
    {"delivery_session_status", 11, kAsync, &not_implemented},
    // 12. Delivery groups and independent review
    {"delivery_group_draft_cancel", 12, kSync, &not_implemented},
    {"delivery_group_control", 12, kAsync, &not_implemented},
    {"delivery_group_draft", 12, kAsync, &not_implemented},
    {"delivery_group_list", 12, kAsync, &not_implemented},
    {"delivery_group_preview", 12, kAsync, &not_implemented},
    {"delivery_group_start", 12, kAsync, &not_implemented},
    // 13. Review inbox and evolution
    {"evolution_analyze", 13, kAsync, &not_implemented},
    {"evolution_apply_proposal", 13, kAsync, &not_implemented},
    {"evolution_dismiss_proposal", 13, kAsync, &not_implemented},
    {"evolution_l2_evaluate", 13, kAsync, &not_implemented},
    {"evolution_l2_promote", 13, kAsync, &not_implemented},
    {"evolution_overview", 13, kAsync, &not_implemented},
    {"evolution_rollback_version", 13, kAsync, &not_implemented},
    {"evolution_sidecar_status", 13, kAsync, &not_implemented},
    {"inbox_tasks", 13, kAsync, &not_implemented},
    {"review_decide", 13, kAsync, &not_implemented},
    {"review_feedback", 13, kAsync, &not_implemented},
    {"review_list", 13, kAsync, &not_implemented},
    {"review_revision_plan", 13, kAsync, &not_implemented},
    {"review_revision_start", 13, kAsync, &not_implemented},
    {"review_summarize", 13, kAsync, &not_implemented},
    // 14. Scheduled tasks
    {"scheduler_approve", 14, kAsync, &not_implemented},
    {"scheduler_cancel", 14, kAsync, &not_implemented},
    {"scheduler_delete", 14, kAsync, &not_implemented},
    {"scheduler_list", 14, kAsync, &not_implemented},
    {"scheduler_pause", 14, kAsync, &not_implemented},
    {"scheduler_preview", 14, kAsync, &not_implemented},
    {"scheduler_run", 14, kAsync, &not_implemented},
    {"scheduler_save", 14, kAsync, &not_implemented},
    // 15. Account vault, quota and switching
    {"account_quota", 15, kAsync, &not_implemented},
    {"account_switch_back_to_source", 15, kAsync, &not_implemented},
    {"account_switch_begin", 15, kAsync, &not_implemented},
    {"account_switch_cancel", 15, kAsync, &not_implemented},
    {"account_switch_confirm_login_only", 15, kAsync, &not_implemented},
    {"account_switch_dismiss", 15, kAsync, &not_implemented},
    {"account_switch_handoff_new_session", 15, kAsync, &not_implemented},
    {"account_switch_prepare_login", 15, kAsync, &not_implemented},
    {"account_switch_prepare_resume", 15, kAsync, &not_implemented},
    {"account_switch_refresh_login_status", 15, kAsync, &not_implemented},
    {"account_switch_status", 15, kAsync, &not_implemented},
    {"account_switch_update_queue", 15, kAsync, &not_implemented},
    {"account_vault_clear", 15, kAsync, &not_implemented},
    {"account_vault_list", 15, kAsync, &not_implemented},
    {"account_vault_remove", 15, kAsync, &not_implemented},
    {"account_vault_resolve_recovery", 15, kAsync, &not_implemented},
    {"account_vault_save_current", 15, kAsync, &not_implemented},
    {"account_vault_switch", 15, kAsync, &not_implemented},
    {"account_vault_update_meta", 15, kAsync, &not_implemented},
    {"list_models", 15, kAsync, &not_implemented},
    // 16. Mobile gateway
    {"mobile_publish_queues", 16, kSync, &not_implemented},
    {"mobile_publish_sessions", 16, kSync, &not_implemented},
    {"mobile_relay_pairing_url", 16, kSync, &not_implemented},
    {"mobile_snapshot", 16, kSync, &not_implemented},
    {"mobile_status", 16, kSync, &not_implemented},
    {"mobile_unbind", 16, kSync, &not_implemented},
    // 17. Tunnels
    {"tunnel_add", 17, kAsync, &not_implemented},
    {"tunnel_remove", 17, kAsync, &not_implemented},
    {"tunnel_set_master", 17, kAsync, &not_implemented},
    {"tunnel_set_secret", 17, kAsync, &not_implemented},
    {"tunnel_status", 17, kAsync, &not_implemented},
    {"tunnel_toggle", 17, kAsync, &not_implemented},
    {"tunnel_update", 17, kAsync, &not_implemented},
    // 18. Image generation
    {"imagen_add_ref_url", 18, kSync, &not_implemented},
    {"imagen_cancel", 18, kSync, &not_implemented},
    {"imagen_conversations_list", 18, kSync, &not_implemented},
    {"imagen_conversations_save", 18, kSync, &not_implemented},
    {"imagen_delete", 18, kSync, &not_implemented},
    {"imagen_delete_image", 18, kSync, &not_implemented},
    {"imagen_list", 18, kSync, &not_implemented},
    {"imagen_mcp_status", 18, kSync, &not_implemented},
    {"imagen_profile_activate", 18, kSync, &not_implemented},
    {"imagen_profile_delete", 18, kSync, &not_implemented},
    {"imagen_profile_upsert", 18, kSync, &not_implemented},
    {"imagen_resolve_size", 18, kSync, &not_implemented},
    {"imagen_settings_get", 18, kSync, &not_implemented},
    {"imagen_settings_save", 18, kSync, &not_implemented},
    {"imagen_submit", 18, kSync, &not_implemented},
    {"imagen_add_ref_bytes", 18, kAsync, &not_implemented},
    {"imagen_add_ref_file", 18, kAsync, &not_implemented},
    {"imagen_read_image", 18, kAsync, &not_implemented},
    {"imagen_read_ref_image", 18, kAsync, &not_implemented},
    {"imagen_ref_thumbnail", 18, kAsync, &not_implemented},
    {"imagen_test_connection", 18, kAsync, &not_implemented},
    {"imagen_thumbnail", 18, kAsync, &placeholder_imagen_thumbnail},
    // 19. Preview, sketches and prototypes
    {"preview_get_state", 19, kSync, &not_implemented},
    {"preview_history", 19, kSync, &not_implemented},
    {"preview_navigate", 19, kSync, &not_implemented},
    {"preview_set_picker", 19, kSync, &not_implemented},
    {"prototype_servers_list", 19, kSync, &not_implemented},
    {"prototype_servers_save", 19, kSync, &not_implemented},
    {"preview_open", 19, kAsync, &not_implemented},
    {"prototype_deploy", 19, kAsync, &not_implemented},
    {"prototype_init_template", 19, kAsync, &not_implemented},
    {"prototype_mount_dir", 19, kAsync, &not_implemented},
    {"prototype_plan", 19, kAsync, &not_implemented},
    {"prototype_preview_check", 19, kAsync, &not_implemented},
    {"prototype_preview_close", 19, kAsync, &not_implemented},
    {"prototype_revoke", 19, kAsync, &not_implemented},
    {"sketch_env", 19, kAsync, &not_implemented},
    {"sketch_generate_html", 19, kAsync, &not_implemented},
    {"sketch_inspect", 19, kAsync, &not_implemented},
    {"sketch_shoot", 19, kAsync, &not_implemented},
};

constexpr size_t kCommandCount = std::size(kCommands);
constexpr size_t kMinLength = 8;
constexpr size_t kMaxLength = 35;

// The commands ordered by name length, with where each length starts, so that a lookup compares
// only the names of its own length.
struct LengthIndex {
  std::array<uint16_t, kMaxLength - kMinLength + 2> start{};
  std::array<uint16_t, kCommandCount> order{};
};

constexpr LengthIndex build_length_index() {
  LengthIndex index;
  for (const CommandEntry& e : kCommands) ++index.start[e.name.size() - kMinLength + 1];
  for (size_t i = 1; i < index.start.size(); ++i) index.start[i] += index.start[i - 1];
  std::array<uint16_t, kMaxLength - kMinLength + 2> next = index.start;
  for (size_t i = 0; i < kCommandCount; ++i) {
    index.order[next[kCommands[i].name.size() - kMinLength]++] = static_cast<uint16_t>(i);
  }
  return index;
}

constexpr bool lengths_in_range() {
  for (const CommandEntry& e : kCommands) {
    if (e.name.size() < kMinLength || e.name.size() > kMaxLength) return false;
  }
  return true;
}
static_assert(lengths_in_range(), "command names are 8 to 35 bytes");

constexpr LengthIndex kByLength = build_length_index();

// The installed bodies, by table position; null: the table's own. Written at start, read by every
// call from any thread.
std::atomic<CommandBody> g_installed[kCommandCount];

std::optional<size_t> position_of(const CommandEntry& entry) {
  std::less<const CommandEntry*> before;
  if (before(&entry, std::begin(kCommands)) || !before(&entry, std::end(kCommands))) {
    return std::nullopt;
  }
  return static_cast<size_t>(&entry - std::begin(kCommands));
}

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
  return i == n || word_at(a + n - 8) == word_at(b + n - 8);
}

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

bool install_command_body(std::string_view name, CommandBody body) {
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) return false;
  g_installed[*position_of(*entry)].store(body, std::memory_order_release);
  return true;
}

CommandBody current_body(const CommandEntry& entry) {
  std::optional<size_t> position = position_of(entry);
  if (!position) return entry.body;
  CommandBody installed = g_installed[*position].load(std::memory_order_acquire);
  return installed != nullptr ? installed : entry.body;
}

const CommandEntry* find_command(std::string_view name) {
  const size_t n = name.size();
  if (n < kMinLength || n > kMaxLength) return nullptr;
  const size_t bucket = n - kMinLength;
  for (size_t i = kByLength.start[bucket]; i < kByLength.start[bucket + 1]; ++i) {
    const CommandEntry& e = kCommands[kByLength.order[i]];
    if (same_bytes(name.data(), e.name.data(), n)) return &e;
  }
  return nullptr;
}

}  // namespace quelt_lib
