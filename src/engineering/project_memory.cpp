/*
 * Serves the four project memory commands on two vault tables. A candidate goes from pending to
 * confirmed or rejected, and from confirmed to deleted; confirming it also stores its text as a
 * lesson. Every command first turns a registered path into the key of the main worktree. Listing,
 * deciding and deleting then work under the vault's mutex, the latter two inside a transaction, so
 * that candidate and lesson change together or not at all. Marking a conclusion does not use that
 * helper and hands its insert to the memory store.
 */
#include "engineering/project_memory.hpp"

#include <filesystem>
#include <mutex>
#include <optional>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "engineering/conclusion_hygiene.hpp"
#include "engineering/lesson_candidates.hpp"
#include "gitdiff/git.hpp"
#include "ipc/command_table.hpp"
#include "vault/memory_store.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::engineering {

namespace {

namespace fs = std::filesystem;
using core::json::ordered_json;
using core::sqlite::Db;

// Pending candidates come first, then lessons, each group newest first. The query ?2 filters only
// the lessons; pending candidates are listed whatever it is. A lesson has no candidate id, so its
// rowid is returned as text, and its source is that of the oldest confirmed candidate with the
// same text, or the template label if there is none.
constexpr const char* kListStatement =
    "SELECT id,source,lesson,1 AS pending,created_ms AS stamp FROM engineering_candidates\n"
    "             WHERE project=?1 AND state='pending'\n"
    "             UNION ALL\n"
    "             SELECT CAST(l.rowid AS TEXT), COALESCE((SELECT c.source FROM engineering_candidates c\n"
    "                 WHERE c.project=l.project AND c.state='confirmed' AND c.lesson=l.lesson\n"
    "                 ORDER BY c.created_ms LIMIT 1),'工程经验模板'),l.lesson,0,l.saved_ms\n"
    "             FROM engineering_lessons l WHERE l.project=?1 AND instr(lower(l.lesson), lower(?2))>0\n"
    "             ORDER BY pending DESC,stamp DESC,id";

// The memory key of a registered project; checked twice, so that a removal during the git call
// is seen.
core::Result<std::string> memory_key_of(AppState& app, const std::string& projectPath) {
  if (!project_path_registered(app, projectPath)) return core::fail(kProjectNotRegistered);
  core::Result<fs::path> canonical = gitdiff::canonical_work_dir(projectPath);
  QUELT_RETURN_IF_ERROR(canonical);
  core::Result<std::string> key = gitdiff::project_path_utf8(gitdiff::main_worktree_root(*canonical));
  if (!key) return key;
  if (!project_path_registered(app, projectPath)) return core::fail(kProjectRemoved);
  return key;
}

// Reads by position, so both halves of kListStatement must keep the order id, source, lesson,
// pending.
ordered_json read_memory_row(const core::sqlite::Stmt& row) {
  ordered_json item;
  item["id"] = row.column_text(0);
  item["source"] = row.column_text(1);
  item["lesson"] = row.column_text(2);
  item["pending"] = row.column_int(3) != 0;
  return item;
}

// The texts are bound to ?1, ?2 and so on in list order, so each call must list them by
// placeholder number, not by their place in the SQL.
core::Status run_statement(Db& db, const char* sql, std::initializer_list<std::string_view> texts) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare(sql);
  QUELT_RETURN_IF_ERROR(stmt);
  int i = 1;
  for (std::string_view t : texts) stmt->bind(i++, t);
  return stmt->run();
}

// Resolves the project, then runs `work(db, key)` on the vault's connection under its mutex, which
// a removal takes too.
template <class Work>
CommandResult in_project_memory(CommandCall& call, const std::string& projectPath, Work&& work) {
  auto app = call.state<AppState>("appState");
  auto vault = call.state<vault::VaultState>("vault");
  // Found before the mutex is taken, so that the git work does not hold up other users of the
  // vault.
  core::Result<std::string> key = memory_key_of(*app, projectPath);
  QUELT_RETURN_IF_ERROR(key);
  vault::VaultConnection& v = *vault->vault;
  std::lock_guard lock(v.mu);
  if (!v.db) return core::fail(vault::kVaultUnavailable);
  return work(*v.db, *key);
}

// One transaction of the connection's default kind around `body`; a failure rolls it back.
template <class Body>
CommandResult in_transaction(Db& db, Body&& body) {
  // If this fails no transaction is open, so returning at once leaves nothing to roll back.
  QUELT_TRY(db.exec("BEGIN DEFERRED"));
  CommandResult result = body();
  // Any failed result of the body undoes its earlier statements too, so a body can refuse after a
  // write simply by returning an error.
  if (!result) {
    vault::roll_back_if_open(db);
    return result;
  }
  QUELT_TRY(vault::commit_or_roll_back(db));
  return result;
}

CommandResult project_memory_list_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string query = call.arg<std::string>("query");
  return in_project_memory(call, projectPath, [&](Db& db, const std::string& key) -> CommandResult {
    core::Result<core::sqlite::Stmt> stmt = db.prepare(kListStatement);
    QUELT_RETURN_IF_ERROR(stmt);
    stmt->bind(1, key).bind(2, core::text::trim(query));
    ordered_json items = ordered_json::array();
    for (;;) {
      core::Result<core::sqlite::Step> step = stmt->step();
      // An error midway fails the whole command; a partial list is never returned.
      QUELT_RETURN_IF_ERROR(step);
      if (*step == core::sqlite::Step::Done) return items;
      items.push_back(read_memory_row(*stmt));
    }
  });
}

// The optional `lesson` argument is the decision itself: present it confirms the candidate with
// that text, which may differ from the proposed one, and absent it rejects. The text is checked
// before the project is resolved or the vault locked.
CommandResult project_memory_decide_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string id = call.arg<std::string>("id");
  const std::optional<std::string> lesson = call.opt_arg<std::string>("lesson");
  std::string trimmed;
  if (lesson) {
    core::Result<std::string> cleaned = check_conclusion_text(*lesson);
    QUELT_RETURN_IF_ERROR(cleaned);
    trimmed = std::string(core::text::trim(*lesson));
    // Confirmed text is stored as written: a line that would need masking must go first.
    if (*cleaned != trimmed || !first_kept_line(trimmed)) return core::fail(kRemoveSensitive);
  }
  return in_project_memory(call, projectPath, [&](Db& db, const std::string& key) {
    return in_transaction(db, [&]() -> CommandResult {
      // Only a pending row matches, so a second decision on the same id changes nothing and is
      // refused below. On rejection `trimmed` is still empty, which wipes the candidate's text.
      QUELT_TRY(run_statement(db,
                              "UPDATE engineering_candidates SET state=?3,lesson=?4\n"
                              "             WHERE project=?1 AND id=?2 AND state='pending'",
                              {key, id, lesson ? "confirmed" : "rejected", trimmed}));
      // Must be read before another statement runs on the connection, since changes() reports the
      // latest write only.
      if (db.changes() == 0) return core::fail(kCandidateGone);
      if (!lesson) return ordered_json(false);
      core::Result<core::sqlite::Stmt> insert =
          db.prepare("INSERT OR IGNORE INTO engineering_lessons(project,lesson,saved_ms) VALUES(?1,?2,?3)");
      QUELT_RETURN_IF_ERROR(insert);
      QUELT_TRY(insert->bind(1, key).bind(2, trimmed).bind(3, vault::memory_now_ms()).run());
      // True if a new lesson was stored, false if OR IGNORE skipped the row. The candidate is
      // confirmed in both cases.
      return ordered_json(db.changes() > 0);
    });
  });
}

CommandResult project_memory_delete_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string lesson = call.arg<std::string>("lesson");
  return in_project_memory(call, projectPath, [&](Db& db, const std::string& key) {
    return in_transaction(db, [&]() -> CommandResult {
      // The text must match exactly, as it is not trimmed here. Every confirmed candidate with
      // this text is blanked, so the deleted wording does not live on in the candidates table.
      // Deleting a lesson that does not exist succeeds.
      core::Status s = run_statement(db,
                                     "UPDATE engineering_candidates SET state='deleted',lesson=''\n"
                                     "                    WHERE project=?1 AND state='confirmed' AND lesson=?2",
                                     {key, lesson});
      // Runs only if the update succeeded; a failure in either statement rolls both back.
      if (s) s = run_statement(db, "DELETE FROM engineering_lessons WHERE project=?1 AND lesson=?2", {key, lesson});
      return from_status(s);
    });
  });
}

CommandResult project_memory_mark_command(CommandCall& call) {
  auto app = call.state<AppState>("appState");
  auto vault = call.state<vault::VaultState>("vault");
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string text = call.arg<std::string>("text");
  // Read before the text check and the git call, so that the insert receives the value from the
  // start of the command. Taken later, it would already include a removal that happened meanwhile.
  const uint64_t generation = vault::memory_removal_generation();
  core::Result<std::string> cleaned = check_conclusion_text(text);
  QUELT_RETURN_IF_ERROR(cleaned);
  core::Result<std::string> key = memory_key_of(*app, projectPath);
  QUELT_RETURN_IF_ERROR(key);
  // The cleaned text is stored here, whereas a decision refuses text that cleaning would change.
  return from_status(vault::insert_engineering_candidate(*vault->vault, generation, *key, core::uuid_v4(),
                                                         kMarkedSource, *cleaned, std::nullopt));
}

}  // namespace

bool project_path_registered(AppState& app, std::string_view path) {
  std::lock_guard lock(app.config.mu);
  for (const ProjectEntry& project : app.config.value.projects) {
    if (project.path == path) return true;
  }
  return false;
}

void install_project_memory_commands() {
  install_command_body("project_memory_list", project_memory_list_command);
  install_command_body("project_memory_decide", project_memory_decide_command);
  install_command_body("project_memory_delete", project_memory_delete_command);
  install_command_body("project_memory_mark", project_memory_mark_command);
}

}  // namespace quelt_lib::engineering
