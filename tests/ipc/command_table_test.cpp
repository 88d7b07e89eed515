/*
 * Compares the command table with a separately written list of names and checks that find_command
 * agrees with the table. The expectation is held twice, as full name lists and as counts per
 * subsystem, so a command that is added, dropped or moved fails until both are brought up to date.
 * The lookup tests first find each table entry by its name, then probe near misses, which must
 * give null or the entry really spelled that way.
 */
#include "ipc/command_table.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quelt_lib {
namespace {

// The commands as the front end knows them, per subsystem: synchronous ones, then asynchronous.
struct SubsystemCommands {
  // Compared with CommandEntry::subsystem; the list below uses the numbers 1 to 19.
  int subsystem;
  std::vector<std::string> sync;
  std::vector<std::string> async;
};

// Built on the first call and then shared by reference. A new command needs its name here under
// the right subsystem and kind, and also a higher total in the first test and higher counts in the
// second.
const std::vector<SubsystemCommands>& expected_commands() {
  static const std::vector<SubsystemCommands> list = {
      {1,
       {"awake_sync", "clipboard_get_text", "clipboard_image_to_temp", "context_menu_status",
        "install_context_menu", "quit_cancel", "take_pending_open", "uninstall_context_menu"},
       {"clipboard_set_text", "quit_ready"}},
      {2, {"add_project", "get_config", "update_settings"}, {"remove_project"}},
      {3,
       {"active_session_count", "agy_env_conflicts", "agy_path_info", "cli_set_path",
        "decision_answer", "pty_kill", "pty_resize", "pty_spawn", "pty_write", "scrollback_delete"},
       {"agy_path_test", "agy_update", "cli_engines", "scrollback_gc", "scrollback_load",
        "scrollback_save"}},
      {4, {"agent_state_drop", "install_hooks", "uninstall_hooks"}, {}},
      {5,
       {"rename_session", "vault_stats"},
       {"compact_sessions", "delete_session", "export_session", "list_sessions", "preview_session",
        "search_sessions", "session_meta", "usage_range", "usage_stats", "usage_trend",
        "vault_search"}},
      {6,
       {"artifact_cancel", "fs_create", "fs_delete", "fs_rename", "fs_watch", "relative_path",
        "reveal_in_explorer"},
       {"artifact_action",
        "artifact_favorite",
        "artifact_open",
        "artifact_refresh",
        "artifact_search",
        "artifacts_list",
        "artifacts_read",
        "fs_list_dir",
        "fs_read_preview",
        "fs_write_text",
        "git_diff",
        "git_worktree_create",
        "git_worktree_list",
        "git_worktree_merge_and_remove",
        "git_worktree_remove",
        "list_all_files",
        "open_external",
        "open_link_editor",
        "open_terminal_link",
        "trusted_link_directory"}},
      {7,
       {"agents_builtin_list",  "agents_delete",    "agents_list",
        "agents_save",          "agents_set_model", "delete_rule",
        "delete_rule_category", "experts_delete",   "experts_list",
        "hooks_status",         "inject_rule",      "list_injected_rules",
        "mcp_delete",           "mcp_list",         "mcp_save",
        "mcp_set_disabled",     "read_agentsmd",    "read_injected_rule",
        "remove_injected_rule", "rule_slug",        "save_rule",
        "save_rule_category",   "set_rule_enabled", "skills_delete",
        "skills_list",          "skills_save",      "skills_set_enabled",
        "write_agentsmd"},
       {"experts_save", "experts_validate", "hooks_delete", "hooks_list", "hooks_save",
        "hooks_set_enabled", "permissions_get", "permissions_save", "plugins_import",
        "plugins_install", "plugins_list", "plugins_set_enabled", "plugins_uninstall",
        "skills_import_dir"}},
      {8, {"index_status", "mcp_pool_stats"}, {"index_context_pack", "index_rebuild"}},
      {9, {}, {"optimize_prompt", "wrenko_models", "wrenko_probe"}},
      {10,
       {"engineering_approve", "engineering_begin", "engineering_cancel", "engineering_candidates",
        "engineering_resume", "engineering_run", "engineering_save_lessons", "engineering_status",
        "finish_agy_delegation", "prepare_agy_delegation", "project_memory_decide",
        "project_memory_delete", "project_memory_list", "project_memory_mark"},
       {"engineering_handoff", "engineering_register_mcp"}},
      {11,
       {},
       {"auto_delivery_cancel", "auto_delivery_draft", "auto_delivery_list", "auto_delivery_resume",
        "auto_delivery_start", "delivery_flags", "delivery_proposal_dismiss", "delivery_proposals",
        "delivery_session_set", "delivery_session_status"}},
      {12,
       {"delivery_group_draft_cancel"},
       {"delivery_group_control", "delivery_group_draft", "delivery_group_list",
        "delivery_group_preview", "delivery_group_start"}},
      {13,
       {},
       {"evolution_analyze", "evolution_apply_proposal", "evolution_dismiss_proposal",
        "evolution_l2_evaluate", "evolution_l2_promote", "evolution_overview",
        "evolution_rollback_version", "evolution_sidecar_status", "inbox_tasks", "review_decide",
        "review_feedback", "review_list", "review_revision_plan", "review_revision_start",
        "review_summarize"}},
      {14,
       {},
       {"scheduler_approve", "scheduler_cancel", "scheduler_delete", "scheduler_list",
        "scheduler_pause", "scheduler_preview", "scheduler_run", "scheduler_save"}},
      {15,
       {},
       {"account_quota",
        "account_switch_back_to_source",
        "account_switch_begin",
        "account_switch_cancel",
        "account_switch_confirm_login_only",
        "account_switch_dismiss",
        "account_switch_handoff_new_session",
        "account_switch_prepare_login",
        "account_switch_prepare_resume",
        "account_switch_refresh_login_status",
        "account_switch_status",
        "account_switch_update_queue",
        "account_vault_clear",
        "account_vault_list",
        "account_vault_remove",
        "account_vault_resolve_recovery",
        "account_vault_save_current",
        "account_vault_switch",
        "account_vault_update_meta",
        "list_models"}},
      {16,
       {"mobile_publish_queues", "mobile_publish_sessions", "mobile_relay_pairing_url",
        "mobile_snapshot", "mobile_status", "mobile_unbind"},
       {}},
      {17,
       {},
       {"tunnel_add", "tunnel_remove", "tunnel_set_master", "tunnel_set_secret", "tunnel_status",
        "tunnel_toggle", "tunnel_update"}},
      {18,
       {"imagen_add_ref_url", "imagen_cancel", "imagen_conversations_list",
        "imagen_conversations_save", "imagen_delete", "imagen_delete_image", "imagen_list",
        "imagen_mcp_status", "imagen_profile_activate", "imagen_profile_delete",
        "imagen_profile_upsert", "imagen_resolve_size", "imagen_settings_get",
        "imagen_settings_save", "imagen_submit"},
       {"imagen_add_ref_bytes", "imagen_add_ref_file", "imagen_read_image", "imagen_read_ref_image",
        "imagen_ref_thumbnail", "imagen_test_connection", "imagen_thumbnail"}},
      {19,
       {"preview_get_state", "preview_history", "preview_navigate", "preview_set_picker",
        "prototype_servers_list", "prototype_servers_save"},
       {"preview_open", "prototype_deploy", "prototype_init_template", "prototype_mount_dir",
        "prototype_plan", "prototype_preview_check", "prototype_preview_close", "prototype_revoke",
        "sketch_env", "sketch_generate_html", "sketch_inspect", "sketch_shoot"}},
  };
  return list;
}

TEST(CommandTable, HoldsExactlyTheKnownCommandsWithTheirSubsystemAndKind) {
  std::map<std::string, std::pair<int, CommandKind>> expected;
  for (const SubsystemCommands& s : expected_commands()) {
    // Assignment through the index overwrites, so a name listed twice, even under two subsystems,
    // leaves one entry. The size check after the loop is what brings that to light: one repeat
    // among 250 names would leave 249.
    for (const std::string& n : s.sync) expected[n] = {s.subsystem, CommandKind::Sync};
    for (const std::string& n : s.async) expected[n] = {s.subsystem, CommandKind::Async};
  }
  // The 250 is the 105 synchronous and 145 asynchronous commands of the next test together. The
  // test stops here on a mismatch, because the comparisons below would otherwise rest on a wrong
  // list.
  ASSERT_EQ(expected.size(), 250u) << "the expected list itself repeats a name";

  std::map<std::string, std::pair<int, CommandKind>> actual;
  for (const CommandEntry& e : command_table()) {
    // emplace leaves an existing key alone and returns false in `second`, so a command the table
    // holds twice is reported instead of being merged away.
    EXPECT_TRUE(
        actual.emplace(std::string(e.name), std::make_pair(int(e.subsystem), e.kind)).second)
        << "listed twice: " << e.name;
    EXPECT_NE(e.body, nullptr) << e.name;
  }
  for (const auto& [name, want] : expected) {
    auto it = actual.find(name);
    if (it == actual.end()) {
      ADD_FAILURE() << "missing: " << name;
      // Going on with the next name avoids reading through the end iterator and lets one run
      // report all the missing names.
      continue;
    }
    EXPECT_EQ(it->second.first, want.first) << name;
    EXPECT_EQ(it->second.second, want.second) << name;
  }
  // The loop above finds names the table lacks; this one finds names it has too many of. Only both
  // together make the two sets equal.
  for (const auto& [name, got] : actual) {
    EXPECT_TRUE(expected.count(name)) << "not a known command: " << name;
  }
}

TEST(CommandTable, KindsAndSubsystemSizesAreAsPublished) {
  // subsystem -> (synchronous, asynchronous)
  const std::map<int, std::pair<int, int>> published = {
      {1, {8, 2}},   {2, {3, 1}},   {3, {10, 6}},  {4, {3, 0}},   {5, {2, 11}},
      {6, {7, 20}},  {7, {28, 14}}, {8, {2, 2}},   {9, {0, 3}},   {10, {14, 2}},
      {11, {0, 10}}, {12, {1, 5}},  {13, {0, 15}}, {14, {0, 8}},  {15, {0, 20}},
      {16, {6, 0}},  {17, {0, 7}},  {18, {15, 7}}, {19, {6, 12}},
  };
  std::map<int, std::pair<int, int>> seen;
  int sync = 0, async = 0;
  for (const CommandEntry& e : command_table()) {
    // A subsystem seen for the first time starts at {0, 0}. Subsystem 9 has asynchronous commands
    // only, so its first number is never raised and it ends as {0, 3}, just as published.
    auto& slot = seen[e.subsystem];
    if (e.kind == CommandKind::Sync) {
      ++slot.first;
      ++sync;
    } else {
      ++slot.second;
      ++async;
    }
  }
  // The totals are the column sums of the map above, so a change to one subsystem's counts has to
  // be carried into these two numbers as well.
  EXPECT_EQ(sync, 105);
  EXPECT_EQ(async, 145);
  // Comparing whole maps also catches a subsystem that is missing altogether or one that nobody
  // published, since its key would stand on one side only.
  EXPECT_EQ(seen, published);
}

// Both ends of the range are in use: `pty_kill` has 8 bytes and
// `account_switch_refresh_login_status` has 35. A new name outside the range, or of 31 or 32
// bytes, fails here even when the expected list knows it.
TEST(CommandTable, NamesAreSnakeCaseOf8To35BytesButNever31Or32) {
  for (const CommandEntry& e : command_table()) {
    EXPECT_GE(e.name.size(), 8u) << e.name;
    EXPECT_LE(e.name.size(), 35u) << e.name;
    EXPECT_NE(e.name.size(), 31u) << e.name;
    EXPECT_NE(e.name.size(), 32u) << e.name;
    for (char c : e.name) {
      // The cast matters because the character functions are undefined for negative values, which
      // a plain char can hold for bytes above 127.
      EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) ||
                  std::isdigit(static_cast<unsigned char>(c)) || c == '_')
          << e.name;
    }
    EXPECT_NE(e.name.front(), '_') << e.name;
    EXPECT_NE(e.name.back(), '_') << e.name;
  }
}

TEST(FindCommand, FindsEveryCommandOfTheTableAsItsOwnEntry) {
  for (const CommandEntry& e : command_table()) {
    // A copy, so that a match cannot come from comparing addresses.
    const std::string name(e.name);
    // The address is compared, not the name: the lookup must hand back the table's own entry and
    // not a copy, and command_table must give the same storage on each call.
    EXPECT_EQ(find_command(name), &e) << name;
  }
}

// The misses are built around real names: for `mcp_save` one byte replaced, letters in another
// case, a space before or after, a hyphen for the underscore, one byte too few and one too many.
// The real name stands beside them as proof that the lookup does find it.
TEST(FindCommand, MatchesOnlyTheExactName) {
  struct Case {
    // A std::string and not a C string, so that a name can contain a NUL: "mcp_save\0" with length
    // 9 must miss, while a C string would be cut to `mcp_save` and match.
    std::string name;
    const char* want;  // nullptr: no command
  } cases[] = {
      {"mcp_save", "mcp_save"},
      {"mcp_savf", nullptr},
      {"MCP_SAVE", nullptr},
      {"Mcp_save", nullptr},
      {"mcp_save ", nullptr},
      {" mcp_save", nullptr},
      {"mcp-save", nullptr},
      {"mcp_sav", nullptr},
      {"mcp_saves", nullptr},
      {std::string("mcp_save\0", 9), nullptr},
      {"", nullptr},
      {"get_config", "get_config"},
      {"get_confi", nullptr},
      // Same length as a real name, one byte off in the last overlapping word.
      {"account_switch_handoff_new_sessioN", nullptr},
      {"account_switch_handoff_new_session", "account_switch_handoff_new_session"},
      {"account_switch_refresh_login_status", "account_switch_refresh_login_status"},
      {"account_switch_refresh_login_statuS", nullptr},
      {"account_switch_refresh_login_status_", nullptr},  // 36 bytes
      {std::string(36, 'a'), nullptr},
      {std::string(100, '_'), nullptr},
  };
  for (const Case& c : cases) {
    const CommandEntry* found = find_command(c.name);
    if (c.want == nullptr) {
      // The quotes make an empty name, or a space at either end, visible in the failure text.
      EXPECT_EQ(found, nullptr) << '"' << c.name << '"';
    } else {
      // Has to stop the test on null, because the next line reads through the pointer.
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(found->name, c.want);
    }
  }
}

// Replaces one byte at a time, at each position of each name, so a lookup that skipped a byte or
// stopped comparing early would return the entry for a name that is no longer its own.
TEST(FindCommand, EveryOneByteChangeOfEveryNameMissesOrHitsAnotherCommand) {
  for (const CommandEntry& e : command_table()) {
    for (size_t i = 0; i < e.name.size(); ++i) {
      std::string changed(e.name);
      // The byte must really change, so an `x` becomes `y` and anything else becomes `x`:
      // `mcp_save` gives `xcp_save` at position 0, and `index_status` gives `indey_status` at
      // position 4.
      changed[i] = changed[i] == 'x' ? 'y' : 'x';
      const CommandEntry* found = find_command(changed);
      if (found != nullptr) {
        // A hit is allowed only when the changed text happens to be the full name of the entry
        // found.
        EXPECT_EQ(found->name, changed);
      }
    }
  }
}

}  // namespace
}  // namespace quelt_lib
