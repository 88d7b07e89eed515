// Every writer of a stored file, killed with SIGKILL in a child process: at each step of the atomic
// replacement (through core's save hook), before each write and sync SQLite makes (through a
// counting VFS over the default one) and after random delays across its saves. The file must
// always read back, through the module's own reader, as the old generation or the new one; a
// database must open and pass its integrity check with the rows of one generation; and the start
// over that home leaves no temporary of ours behind.
//
// QUELT_KILL9_ROUNDS sets the random kills per writer and, when set, makes every database write and
// sync a kill point (without it 40 of them, spread evenly). A long run: QUELT_KILL9_ROUNDS=500.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agents/experts.hpp"
#include "app/states.hpp"
#include "config/config.hpp"
#include "agy/paths.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/json_file.hpp"
#include "core/sqlite.hpp"
#include "engineering/delivery/store.hpp"
#include "artifacts/store.hpp"
#include "hooks/hook_install.hpp"
#include "hooks/quota_cache.hpp"
#include "hooks/status_line.hpp"
#include "index/index_db.hpp"
#include "index/index_rpc.hpp"
#include "index/scan.hpp"
#include "index/tags.hpp"
#include "mcp/mcp_config.hpp"
#include "rules/rule_files.hpp"
#include "agy/cli.hpp"
#include "scrollback/scrollback.hpp"
#include "skills/skills.hpp"
#include "support/temp_home.hpp"
#include "vault/vault_state.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = quelt_lib::core;
namespace json = quelt_lib::core::json;
using core::sqlite::Db;

// Gives 0 when the variable is unset, negative or not a number, and 0 stands for the short run.
int long_rounds() {
  const char* v = std::getenv("QUELT_KILL9_ROUNDS");
  return v != nullptr ? std::max(0, std::atoi(v)) : 0;
}
int random_rounds() { return long_rounds() > 0 ? long_rounds() : 12; }

// Must stay the exact inverse of gen_of, since the readers recover the generation from this text.
std::string gen_text(int gen) { return "gen-" + std::to_string(gen); }

// Strict on purpose, so that a damaged text is not taken for a generation: "gen-17" gives 17,
// while "gen-", "gen-1x" and "gen-1 " give nullopt.
std::optional<int> gen_of(std::string_view text) {
  if (!text.starts_with("gen-")) return std::nullopt;
  text.remove_prefix(4);
  // Nine digits at most keep the sum below within an int: 999999999 still fits in 32 bits.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Enough bytes that a random kill lands inside a write now and then.
std::string padding(int gen) { return std::string(48 * 1024, static_cast<char>('a' + gen % 26)); }

// A text that shows a cut: the generation at its start and at its end.
std::string marked_body(int gen) { return padding(gen) + "\nend " + gen_text(gen) + "\n"; }
// Readers that trim the body drop the final line break.
bool body_is_whole(std::string_view body, int gen) {
  while (body.ends_with('\n')) body.remove_suffix(1);
  // Both tests are needed: the padding letter repeats after 26 generations, so generations 1 and
  // 27 differ only in the end line, and the end line alone would not show a hole in the middle.
  return body.find(padding(gen)) != std::string_view::npos && body.ends_with("\nend " + gen_text(gen));
}

// Used on the child's side, where a failed save has to end the process without being mistaken for
// a kill: the parent sees exit code 3. _exit skips the exit handlers and stdio buffers copied from
// the test process by fork.
void must(const core::Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().c_str());
    _exit(3);
  }
}
template <class T>
void must(const core::Result<T>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().c_str());
    _exit(3);
  }
}

// One stored file and how to drive it. The write function runs in the forked child, and read runs
// in the parent once that child is dead, so the two share nothing but the files under the home.
struct Writer {
  // Also becomes the test's name with everything but letters and digits removed, so two names must
  // still differ after that.
  std::string name;
  std::function<fs::path()> file;           // what the kill is aimed at
  std::function<void(int gen)> write;       // one save of generation `gen`, in the child
  std::function<std::optional<int>()> read; // the generation the module reads back; nullopt: unusable
  // Picks the kill mechanism: true counts steps of the save hook, false counts writes and syncs in
  // the counting VFS.
  bool throughAtomicWrite = true;
};

// Looked up again on each call, because the home belongs to the running test while the list of
// writers outlives it.
fs::path project_dir() { return core::home_dir().value() / "proj"; }

// The description and the body must name the same generation: gen-2 in front of a body that ends
// in gen-1 is a mixed file and reads as unusable.
std::optional<int> text_gen(const std::string& description, const std::string& body) {
  std::optional<int> gen = gen_of(description);
  if (!gen || !body_is_whole(body, *gen)) return std::nullopt;
  return gen;
}

// Generation rows in a database: `rows` rows in one transaction, all of one generation.
constexpr int kRows = 40;
// Expects countSql to return the row count, the lowest and the highest generation, in that order.
// Lowest equal to highest proves that the rows are of one generation: 40 rows with 1 and 1 give 1,
// whereas 40 rows with 1 and 2, or 39 rows, give nullopt.
std::optional<int> rows_gen(Db& db, const std::string& countSql) {
  // An intact database answers with the single text "ok"; otherwise the first row describes a
  // problem.
  core::Result<core::sqlite::Stmt> check = db.prepare("PRAGMA integrity_check");
  if (!check || !check->step() || check->column_text(0) != "ok") return std::nullopt;
  core::Result<core::sqlite::Stmt> q = db.prepare(countSql);
  if (!q) return std::nullopt;
  core::Result<core::sqlite::Step> row = q->step();
  if (!row || *row != core::sqlite::Step::Row) return std::nullopt;
  if (q->column_int(0) != kRows || q->column_int(1) != q->column_int(2)) return std::nullopt;
  return static_cast<int>(q->column_int(1));
}

// The insert statement has to take the row id as ?1, the generation as ?2 and the padding as ?3.
// All the work sits in one transaction, so a reader may find 40 old rows or 40 new ones but no
// mixture.
void replace_rows(Db& db, const std::string& deleteSql, const std::string& insertSql, int gen) {
  auto tx = core::sqlite::Transaction::begin(db);
  must(tx, "begin");
  // The ids r0 to r39 come back in each generation, so without this delete the inserts would clash
  // or the count would exceed kRows.
  must(db.exec(deleteSql), "delete");
  auto insert = db.prepare(insertSql);
  must(insert, "prepare");
  // 40 rows of 2048 bytes make 81920 bytes, more than the largest SQLite page, so a commit takes
  // several writes and offers several kill points.
  const std::string pad = padding(gen).substr(0, 2048);
  for (int i = 0; i < kRows; ++i) {
    (void)insert->reset();
    insert->bind(1, "r" + std::to_string(i)).bind(2, static_cast<int64_t>(gen)).bind(3, pad);
    must(insert->run(), "insert");
  }
  must(tx->commit(), "commit");
}

// The function's name carries the generation and keep stays the same, which lets the reader check
// both a changed and an unchanged symbol. The stream is a temporary, closed at the end of the
// statement, so the scan that follows reads a complete file.
void write_source(int gen) {
  std::ofstream(project_dir() / "a.c", std::ios::binary | std::ios::trunc)
      << "int gen_" << gen << "(void) { return " << gen << "; }\nint keep(void) { return 0; }\n";
}

// A writer's position here is its test parameter and seeds its random delays, so reordering
// changes both. The list is built while the tests are being registered, before a fixture exists;
// the functions therefore work out their paths when called and must not capture them.
std::vector<Writer> make_writers() {
  std::vector<Writer> w;
  w.push_back({"config.json", [] { return quelt_lib::config_path(); },
               [](int gen) {
                 quelt_lib::Config c = quelt_lib::default_config();
                 c.titleOverrides["kill"] = gen_text(gen);
                 c.titleOverrides["pad"] = padding(gen);
                 must(quelt_lib::save_config_json(c), "save_config_json");
               },
               []() -> std::optional<int> {
                 quelt_lib::Config c = quelt_lib::load_app_config();
                 // Paddings of all generations have the same length, 48 KiB, so padding(0) serves
                 // as the measure for each of them. A config of plain defaults lacks the pad and
                 // cannot pass for a generation.
                 if (c.titleOverrides["pad"].size() != padding(0).size()) return std::nullopt;
                 return gen_of(c.titleOverrides["kill"]);
               }});
  w.push_back({"cli-engines.json", [] { return quelt_lib::runtime::cli_engines_path(); },
               [](int gen) {
                 // The generation travels in the file name of the pinned program, and read takes
                 // it from the last part of the stored path. The program exists and is executable
                 // before its path is saved.
                 const fs::path exe = core::home_dir().value() / "bin" / gen_text(gen);
                 fs::create_directories(exe.parent_path());
                 std::ofstream(exe) << "#!/bin/sh\n";
                 fs::permissions(exe, fs::perms::owner_all);
                 must(quelt_lib::runtime::cli_set_path("codex", exe.native()), "cli_set_path");
               },
               []() -> std::optional<int> {
                 auto pins = quelt_lib::runtime::read_engine_overrides(quelt_lib::runtime::cli_engines_path());
                 auto it = pins.paths.find("codex");
                 if (it == pins.paths.end()) return std::nullopt;
                 return gen_of(fs::path(it->second).filename().native());
               }});
  // This file has no free text field to mark, so the port carries the generation: generation 2
  // installs port 1026, and read subtracts 1024 again. The port is 16 bits wide, which leaves room
  // for generations up to 64511.
  w.push_back({"hooks.json", [] { return quelt_lib::hooks::global_hooks_json_path(); },
               [](int gen) { must(quelt_lib::hooks::install_agy_hooks(static_cast<uint16_t>(1024 + gen)), "install"); },
               []() -> std::optional<int> {
                 // Parsing comes first to prove that the document is whole; the search for the
                 // port in the raw bytes would also succeed in a file cut further on.
                 auto doc = json::read_config_file(quelt_lib::hooks::global_hooks_json_path(), {"", "", false});
                 auto bytes = core::read_file(quelt_lib::hooks::global_hooks_json_path());
                 if (!doc || !doc->is_object() || doc->members().empty() || !bytes) return std::nullopt;
                 const size_t at = bytes->find("--port ");
                 if (at == std::string::npos) return std::nullopt;
                 // The 7 skips the length of "--port ", and atoi stops at the first character that
                 // is not a digit.
                 return std::atoi(bytes->c_str() + at + 7) - 1024;
               }});
  w.push_back({"mcp_config.json", [] { return quelt_lib::mcp::global_mcp_config_path(); },
               [](int gen) {
                 const std::string entry = "{\"command\":\"" + gen_text(gen) + "\",\"args\":[\"" + padding(gen) + "\"]}";
                 must(quelt_lib::mcp::mcp_upsert_server("global", std::nullopt, "kill", entry), "mcp_upsert_server");
               },
               []() -> std::optional<int> {
                 auto servers = quelt_lib::mcp::read_mcp_servers(quelt_lib::mcp::global_mcp_config_path());
                 if (!servers.contains("kill")) return std::nullopt;
                 const auto& entry = servers["kill"];
                 // The single argument is the padding, so its full length shows that the entry was
                 // not shortened.
                 if (entry["args"].size() != 1 || entry["args"][0].get<std::string>().size() != padding(0).size()) {
                   return std::nullopt;
                 }
                 return gen_of(entry["command"].get<std::string>());
               }});
  w.push_back({"skills (SKILL.md)",
               [] { return quelt_lib::skills::global_skills_dir().value() / "kill" / "SKILL.md"; },
               [](int gen) {
                 // The description holds the generation near the start of the file and the marked
                 // body repeats it at the end, so text_gen notices a cut or a mixture.
                 must(quelt_lib::skills::skill_write("global", std::nullopt, "kill", gen_text(gen), marked_body(gen)),
                      "skill_write");
               },
               []() -> std::optional<int> {
                 auto text = core::read_file(quelt_lib::skills::global_skills_dir().value() / "kill" / "SKILL.md");
                 if (!text) return std::nullopt;
                 quelt_lib::skills::SkillMd md = quelt_lib::skills::parse_skill_md(*text);
                 return text_gen(md.description, md.body);
               }});
  w.push_back({"rules (.agents/rules)", [] { return project_dir() / ".agents" / "rules" / "kill.md"; },
               [](int gen) {
                 quelt_lib::RuleItem rule;
                 rule.id = "r1";
                 rule.name = "kill";
                 rule.description = gen_text(gen);
                 rule.content = marked_body(gen);
                 must(quelt_lib::rules::inject_rule_file(project_dir(), rule), "inject_rule_file");
               },
               []() -> std::optional<int> {
                 // Parsed from the file's bytes by the rules module's own front matter parser,
                 // then judged by the same pair of marks as a skill.
                 auto text = core::read_file(project_dir() / ".agents" / "rules" / "kill.md");
                 if (!text) return std::nullopt;
                 quelt_lib::rules::RuleFile rule = quelt_lib::rules::parse_rule_front_matter(*text);
                 return text_gen(rule.description, rule.body);
               }});
  w.push_back({"experts.json", [] { return quelt_lib::agents::experts_path(); },
               [](int gen) {
                 quelt_lib::agents::ExpertPreset p;
                 p.id = "e1";
                 p.revision = "1";
                 p.name = gen_text(gen);
                 p.prompt = padding(gen);
                 p.permission = "standard";
                 quelt_lib::agents::ExpertStore store;
                 store[project_dir().native()].push_back(p);
                 must(quelt_lib::agents::experts_store_save(store), "experts_store_save");
               },
               []() -> std::optional<int> {
                 auto store = quelt_lib::agents::experts_store_load();
                 // One project with one preset is what each save stores, so another count means
                 // the store was not replaced as a whole.
                 if (!store || store->size() != 1 || store->begin()->second.size() != 1) return std::nullopt;
                 const auto& p = store->begin()->second[0];
                 if (p.prompt.size() != padding(0).size()) return std::nullopt;
                 return gen_of(p.name);
               }});
  w.push_back({"scrollback", [] { return quelt_lib::scrollback::scrollback_path(project_dir().native(), "s1"); },
               [](int gen) {
                 // The generation stands alone on the first line, followed by a marked body, two
                 // more paddings and a second end line.
                 const std::string data = gen_text(gen) + "\n" + marked_body(gen) + padding(gen) + padding(gen) +
                                          "\nend " + gen_text(gen) + "\n";
                 must(quelt_lib::scrollback::scrollback_save(project_dir().native(), "s1", data), "scrollback_save");
               },
               []() -> std::optional<int> {
                 auto data = quelt_lib::scrollback::scrollback_load(project_dir().native(), "s1");
                 if (!data) return std::nullopt;
                 const size_t line = data->find('\n');
                 if (line == std::string::npos) return std::nullopt;
                 std::optional<int> gen = gen_of(data->substr(0, line));
                 // The exact length matters because body_is_whole would accept a text that lost
                 // one of its three paddings. For generation 1 the sum is 5 + 1 + 49163 + 98304 +
                 // 11 = 147484 bytes.
                 if (!gen || data->size() != line + 1 + marked_body(*gen).size() + 2 * padding(0).size() +
                                                   ("\nend " + gen_text(*gen) + "\n").size()) {
                   return std::nullopt;
                 }
                 return body_is_whole(*data, *gen) ? gen : std::nullopt;
               }});
  w.push_back({"quota cache", [] { return quelt_lib::hooks::quota_cache_path(); },
               [](int gen) {
                 auto payload = json::parse("{\"plan_tier\":\"" + gen_text(gen) + "\"}", {});
                 must(payload, "parse");
                 // This save reports failure as a plain bool, so the child leaves with the same
                 // exit code that must uses.
                 if (!quelt_lib::hooks::write_quota_cache(*payload, "")) _exit(3);
               },
               []() -> std::optional<int> {
                 auto quota = quelt_lib::hooks::load_quota_cache();
                 if (!quota || !quota->subscription) return std::nullopt;
                 return gen_of(quota->subscription->plan);
               }});

  // The databases: written in transactions of the module's tables, on its own opener's connection.
  w.push_back({"vault.db", [] { return core::app_data_dir() / "vault.db"; },
               [](int gen) {
                 // Opened on the first write, hence after the fork and after the counting VFS is
                 // registered; a SQLite connection must not be carried across a fork. Being
                 // static, it serves all later generations of this child.
                 static std::shared_ptr<quelt_lib::vault::VaultConnection> vault = quelt_lib::vault::open_vault_db();
                 if (!vault->db) _exit(3);
                 replace_rows(*vault->db, "DELETE FROM vault_sessions WHERE project='kill'",
                              "INSERT INTO vault_sessions (session_id, project, mtime_ms, title) VALUES (?1,'kill',?2,?3)",
                              gen);
               },
               []() -> std::optional<int> {
                 auto vault = quelt_lib::vault::open_vault_db();
                 if (!vault->db) return std::nullopt;
                 return rows_gen(*vault->db,
                                 "SELECT COUNT(*), MIN(mtime_ms), MAX(mtime_ms) FROM vault_sessions WHERE project='kill'");
               },
               false});
  w.push_back({"delivery.sqlite", [] { return core::app_data_dir() / quelt_lib::engineering::delivery::kDeliveryStoreFile; },
               [](int gen) {
                 // Opened anew for each save, so in the step runs the writes and syncs of opening
                 // and closing the store count as well.
                 auto db = quelt_lib::engineering::delivery::open_app_delivery_store();
                 must(db, "open_app_delivery_store");
                 // The id also fills request_key, and the generation lives inside the JSON in
                 // data, from where read fetches it with json_extract.
                 replace_rows(*db, "DELETE FROM tasks WHERE project='kill'",
                              "INSERT INTO tasks (id, project, request_key, data) "
                              "VALUES (?1,'kill',?1,json_object('gen',?2,'pad',?3))",
                              gen);
               },
               []() -> std::optional<int> {
                 auto db = quelt_lib::engineering::delivery::open_app_delivery_store();
                 if (!db) return std::nullopt;
                 return rows_gen(*db, "SELECT COUNT(*), MIN(json_extract(data,'$.gen')), MAX(json_extract(data,'$.gen')) "
                                      "FROM tasks WHERE project='kill'");
               },
               false});
  w.push_back({"artifacts.db", [] { return core::app_data_dir() / "artifacts.db"; },
               [](int gen) {
                 auto db = quelt_lib::artifacts::open_artifacts_db();
                 must(db, "open_artifacts_db");
                 // The generation is bound once and stored in both updated and stamp; read
                 // compares updated.
                 replace_rows(*db, "DELETE FROM files WHERE project='kill'",
                              "INSERT INTO files (project, session, source, rel, kind, updated, size, summary, stamp, body) "
                              "VALUES ('kill','s','src',?1,'md',?2,0,'',?2,?3)",
                              gen);
               },
               []() -> std::optional<int> {
                 auto db = quelt_lib::artifacts::open_artifacts_db();
                 if (!db) return std::nullopt;
                 return rows_gen(*db, "SELECT COUNT(*), MIN(updated), MAX(updated) FROM files WHERE project='kill'");
               },
               false});
  // The index's own scan: even generations rebuild it through the second writer and its scratch
  // database, odd ones replace the changed file in place.
  w.push_back({"index database", [] { return quelt_lib::index::index_db_path(project_dir().native()); },
               [](int gen) {
                 write_source(gen);
                 quelt_lib::index::TagContext context;
                 // In the step runs the counted generation is 2, which is even, so those kills hit
                 // the rebuild. Replacement in place by odd generations from 3 on is reached by
                 // the random kills.
                 must(quelt_lib::index::scan_project_files(context, project_dir().native(), gen % 2 == 0, 1),
                      "scan_project_files");
               },
               []() -> std::optional<int> {
                 auto db = quelt_lib::index::open_index_db(quelt_lib::index::index_db_path(project_dir().native()));
                 if (!db) return std::nullopt;
                 auto check = db->prepare("PRAGMA integrity_check");
                 if (!check || !check->step() || check->column_text(0) != "ok") return std::nullopt;
                 // The underscore in LIKE matches any character, so the exact prefix is checked
                 // again below. Sorting puts the gen_ name ahead of keep.
                 auto q = db->prepare("SELECT name FROM symbols WHERE name LIKE 'gen_%' OR name='keep' ORDER BY name");
                 if (!q) return std::nullopt;
                 std::vector<std::string> names;
                 while (true) {
                   // An error and the end of the rows are different results: an error makes the
                   // database unusable, while Done ends the loop.
                   auto row = q->step();
                   if (!row) return std::nullopt;
                   if (*row == core::sqlite::Step::Done) break;
                   names.push_back(q->column_text(0));
                 }
                 // Exactly two names may remain. If gen_1 survived next to gen_2 there would be
                 // three, which betrays a mixture of two scans.
                 if (names.size() != 2 || names[1] != "keep" || !names[0].starts_with("gen_")) return std::nullopt;
                 // Turned back into the form gen_of checks: "gen_2" becomes "gen-2" and yields 2.
                 return gen_of("gen-" + names[0].substr(4));
               },
               false});
  return w;
}

// Built once, on first use; test registration and the tests have to see the same order.
const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = make_writers();
  return all;
}

// ---- The child ------------------------------------------------------------------------------------

int g_report_fd = -1;
// Zero means no kill, because both counters are raised before they are compared with it. It is set
// only in a child, so the next fork starts from 0 again.
int g_kill_at = 0;
// Counts the steps of saves to any file, not just the target, so a save that also replaces a
// neighbouring file is killed there too.
int g_steps = 0;
// Kept in normalized form, because kill_at_step compares it as text with a path it normalizes the
// same way.
std::string g_target;

// One int is far below the size up to which pipe writes are atomic, so the parent never sees half
// a value. Generations are positive, save steps start at -1 and go down, and the final database
// count is sent as -1000 minus the count.
void report(int value) { (void)!::write(g_report_fd, &value, sizeof value); }

// Steps of the file under test are reported (as -1 - step) before the kill, so the parent knows
// whether the rename had happened.
void kill_at_step(core::SaveStep step, const fs::path& target) {
  // Has to come before the kill below: the bytes already in the pipe outlive the process, and they
  // are all the parent learns about the step.
  if (target.lexically_normal().native() == g_target) report(-1 - static_cast<int>(step));
  if (++g_steps == g_kill_at) raise(SIGKILL);
}

// ---- The counting VFS: the child dies before the n-th write or sync of any database file ----

struct CountedFile {
  // Must stay the first member, since SQLite passes a pointer to it that real_of casts to the
  // whole struct.
  sqlite3_file base;
  sqlite3_file* real;  // the default VFS's file, allocated right behind this one
};

sqlite3_vfs* g_default_vfs = nullptr;
// The index's scan writes from two threads.
std::atomic<int> g_db_steps{0};
// Stays off during generation 1 and in the random runs, so the count covers only the save under
// test.
std::atomic<bool> g_count_db_steps{false};

// Runs before the real call, so a kill at step 3 leaves two counted steps done and the third not
// begun. The atomic increment gives each thread its own number, so exactly one call matches.
// SIGKILL ends the process but keeps what the kernel has already accepted: this tests a dying
// process, not a power cut.
void db_step() {
  if (!g_count_db_steps) return;
  if (++g_db_steps == g_kill_at) raise(SIGKILL);
}

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<CountedFile*>(f)->real; }

// A file whose real open failed has no methods and nothing to close.
int counted_close(sqlite3_file* f) {
  sqlite3_file* real = real_of(f);
  return real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
}
int counted_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, at);
}
int counted_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  db_step();
  return real_of(f)->pMethods->xWrite(real_of(f), buf, n, at);
}
// Passed on without counting, like the reads, locks and shared memory calls: only writes and syncs
// are kill points.
int counted_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
// Counted separately from writes, so a kill can fall between the last write and its sync.
int counted_sync(sqlite3_file* f, int flags) {
  db_step();
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int counted_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int counted_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int counted_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int counted_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int counted_control(sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); }
int counted_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int counted_traits(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int counted_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int counted_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void counted_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int counted_shm_unmap(sqlite3_file* f, int drop) { return real_of(f)->pMethods->xShmUnmap(real_of(f), drop); }
int counted_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), at, n, out);
}
int counted_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), at, p); }

// The order is that of SQLite's struct. Version 3 promises the shared memory and the fetch
// functions, so the default VFS's files have to provide them too, as each call is passed straight
// on.
const sqlite3_io_methods kCountedMethods = {
    3, counted_close, counted_read, counted_write, counted_truncate, counted_sync, counted_size, counted_lock,
    counted_unlock, counted_reserved, counted_control, counted_sector, counted_traits, counted_shm_map,
    counted_shm_lock, counted_shm_barrier, counted_shm_unmap, counted_fetch, counted_unfetch};

int counted_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  auto* counted = reinterpret_cast<CountedFile*>(f);
  // Points to the memory right behind the wrapper, which exists because szOsFile asks for both
  // sizes.
  counted->real = reinterpret_cast<sqlite3_file*>(counted + 1);
  // Cleared first because SQLite calls xClose after a failed open whenever the methods are set.
  // They are filled in below only if the real file received its own.
  counted->base.pMethods = nullptr;
  const int rc = g_default_vfs->xOpen(g_default_vfs, name, counted->real, flags, outFlags);
  if (counted->real->pMethods != nullptr) counted->base.pMethods = &kCountedMethods;
  return rc;
}

// Everything but opening is the default VFS's own.
void count_database_steps() {
  // Static because SQLite keeps the pointer after registration.
  static sqlite3_vfs vfs;
  // Must be fetched before the registration below; afterwards the lookup would return the counting
  // VFS itself and opening would recurse without end.
  g_default_vfs = sqlite3_vfs_find(nullptr);
  vfs = *g_default_vfs;
  // SQLite allocates this many bytes for each file handle, so it has to cover the wrapper and the
  // real file behind it.
  vfs.szOsFile = static_cast<int>(sizeof(CountedFile)) + g_default_vfs->szOsFile;
  vfs.zName = "kill9-counted";
  vfs.xOpen = counted_open;
  vfs.pAppData = nullptr;
  // The 1 makes it the default, which routes the modules' own openers through it without their
  // knowing. Connections that are already open keep their old VFS, so this has to run before the
  // child's first write.
  sqlite3_vfs_register(&vfs, 1);
}

// The parent's hold on a running child: its process id and the read end of the report pipe.
// Passing it to finish_child reaps the process and closes the pipe.
struct Child {
  pid_t pid = -1;
  int fd = -1;
};

// killAt > 0: writes generation 1, then generation 2 with a kill at that step of the saves (of the
// database writes and syncs for a database); after generation 2 it reports the steps it counted.
// killAt == 0: writes generations 1, 2, 3 … until killed.
Child start_child(const Writer& writer, int killAt) {
  int fds[2];
  // Close-on-exec keeps the pipe out of any program a writer might start; such a program would
  // hold the write end open and finish_child would wait for the end of the data.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    g_report_fd = fds[1];
    g_target = writer.file().lexically_normal().native();
    if (!writer.throughAtomicWrite) count_database_steps();
    if (killAt > 0) {
      // Runs with g_kill_at still 0, so a complete old generation exists before any kill.
      writer.write(1);
      report(1);
      g_kill_at = killAt;
      // Switched on after g_kill_at is set and generation 1 is finished, so step 1 is the first
      // write or sync of generation 2.
      g_count_db_steps = !writer.throughAtomicWrite;
      if (writer.throughAtomicWrite) core::set_save_step_hook(&kill_at_step);
      writer.write(2);
      report(2);
      // Always the last report of a child that survives generation 2, which lets the parent find
      // it at the back of the list.
      report(-1000 - g_db_steps.load());
    } else {
      for (int gen = 1;; ++gen) {
        writer.write(gen);
        // Sent only after the save returned, so a reported generation is complete and at most the
        // next one is under way.
        report(gen);
      }
    }
    // Leaves without running the exit handlers or flushing the stdio buffers copied from the
    // parent.
    _exit(0);
  }
  // The parent must give up its copy of the write end, or reading would never reach the end of the
  // data after the child's death.
  close(fds[1]);
  return {pid, fds[0]};
}

// Any end other than SIGKILL or a normal exit, such as a crash, shows as killed false with exit
// code -1 and fails the asserts of the test.
struct Outcome {
  bool killed = false;
  int exitCode = 0;
  std::vector<int> reports;
};

Outcome finish_child(Child child) {
  Outcome out;
  int status = 0;
  // Waits first and reads afterwards, so all reports of a child have to fit in the pipe's buffer;
  // a child blocked on a full pipe would never end by itself.
  waitpid(child.pid, &status, 0);
  out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  int value;
  while (::read(child.fd, &value, sizeof value) == sizeof value) out.reports.push_back(value);
  close(child.fd);
  return out;
}

// What in the file's folder looks like a temporary of ours.
std::vector<std::string> temporaries_beside(const fs::path& file) {
  std::vector<std::string> found;
  std::error_code ec;
  // With the error code, a folder that does not exist gives an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(file.parent_path(), ec)) {
    const std::string name = e.path().filename().native();
    if (name.find(".tmp-") != std::string::npos || name.find(".rows-") != std::string::npos) found.push_back(name);
  }
  return found;
}

int g_left_by_kills = 0;  // temporaries the kills left, for the figures

// The start over this home, then what it left beside the file.
std::vector<std::string> temporaries_after_start(const fs::path& file) {
  // Counted before the start runs, since the start is expected to remove them.
  g_left_by_kills += static_cast<int>(temporaries_beside(file).size());
  quelt_lib::prepare_data_folder();
  quelt_lib::Config config = quelt_lib::default_config();
  // The project is added by hand because the config is built from defaults, not loaded, and the
  // rules writer's file lies inside the project folder.
  config.projects.push_back({project_dir().native(), "proj", std::nullopt, false});
  quelt_lib::remove_stale_save_temporaries(config);
  return temporaries_beside(file);
}

// What a failure shows of the file: its size and head.
std::string file_glimpse(const fs::path& file) {
  auto bytes = core::read_file(file);
  // An unreadable file yields the error text, so a failure message can still be built.
  if (!bytes) return file.filename().native() + ": " + bytes.error();
  return file.filename().native() + ": " + std::to_string(bytes->size()) + " bytes, \"" + bytes->substr(0, 120) + "\"";
}

class KillNine : public ::testing::TestWithParam<int> {
 protected:
  // The project folder has to exist before the first child runs: write_source opens a file in it
  // and creates no folders.
  void SetUp() override { fs::create_directories(project_dir()); }
  // One home for each test, so all the kills of a writer work on the same files, each child
  // starting over what the last one left.
  quelt_test::TempHome home_;
};

// Kills the writer at counted steps first, then at random moments. After each death the file is
// read before the start runs over the home, so the verdict concerns the bytes exactly as the kill
// left them.
TEST_P(KillNine, EverySaveStepAndRandomMomentsLeaveOldOrNew) {
  const Writer& writer = writers()[static_cast<size_t>(GetParam())];
  SCOPED_TRACE(writer.name);

  int hookPoints = 0;
  int dbSteps = 0;
  g_left_by_kills = 0;
  if (writer.throughAtomicWrite) {
    // The number of steps is not known in advance: k grows until a child finishes generation 2
    // alive. If a save has five steps, k from 1 to 5 kills and k = 6 ends the loop with five hook
    // points.
    for (int k = 1;; ++k) {
      const Outcome out = finish_child(start_child(writer, k));
      ASSERT_TRUE(out.killed || out.exitCode == 0) << "the writer failed, exit " << out.exitCode;
      if (!out.killed) break;
      ++hookPoints;
      bool renamed = false;
      for (int r : out.reports) {
        // Steps arrive as -1 - step, which turns the order round: if Renamed were 3 and
        // FolderSynced 4, the reports from -4 down to -5 would count. The positive report of
        // generation 1 fails the first comparison.
        renamed |= r <= -1 - static_cast<int>(core::SaveStep::Renamed) && r >= -1 - static_cast<int>(core::SaveStep::FolderSynced);
      }
      // Stricter than old or new: before the rename only generation 1 is right, after it only
      // generation 2.
      EXPECT_EQ(writer.read(), renamed ? 2 : 1) << "killed at save step " << k << "; " << file_glimpse(writer.file());
      EXPECT_EQ(temporaries_after_start(writer.file()), std::vector<std::string>{}) << "killed at save step " << k;
    }
    EXPECT_GE(hookPoints, 5);  // at least the five steps of one replacement
  } else {
    // How many writes and syncs generation 2 takes, then kills before a spread of them.
    const Outcome counted = finish_child(start_child(writer, INT32_MAX));
    ASSERT_EQ(counted.exitCode, 0) << "the writer failed";
    ASSERT_FALSE(counted.reports.empty());
    // Undoes the child's encoding: a last report of -1057 means 57 steps.
    const int steps = -1000 - counted.reports.back();
    // Zero would mean that the database was not opened through the counting VFS, and no kill below
    // would test anything.
    ASSERT_GT(steps, 0);
    dbSteps = steps;
    const int points = long_rounds() > 0 ? steps : std::min(steps, 40);
    for (int i = 0; i < points; ++i) {
      // Spreads the points from step 1 towards the end: with 100 steps and 40 points k runs 1, 3,
      // 6 and so on up to 98. When points equals steps, k is i + 1 and takes each step once. The
      // wide type keeps the product from overflowing.
      const int k = 1 + static_cast<int>(static_cast<int64_t>(i) * steps / points);
      const Outcome out = finish_child(start_child(writer, k));
      ASSERT_TRUE(out.killed) << "not killed at database step " << k << " of " << steps << ", exit " << out.exitCode;
      ++hookPoints;
      const std::optional<int> now = writer.read();
      // Either generation is accepted, as the reports do not tell on which side of the commit the
      // kill fell.
      EXPECT_TRUE(now == 1 || now == 2) << "killed at database step " << k << " of " << steps << ": read "
                                        << (now ? std::to_string(*now) : "nothing");
      EXPECT_EQ(temporaries_after_start(writer.file()), std::vector<std::string>{}) << "database step " << k;
    }
  }

  // A fixed seed for each writer repeats the same delays in every run, though the moment they hit
  // still depends on the machine.
  std::mt19937 random(static_cast<unsigned>(GetParam()) * 7919u + 17u);
  const int rounds = random_rounds();
  for (int round = 0; round < rounds; ++round) {
    Child child = start_child(writer, 0);
    int first = 0;
    // Waits until generation 1 is complete, so there is always something to read back. A child
    // that failed earlier closes the pipe, and the short read fails here.
    ASSERT_EQ(::read(child.fd, &first, sizeof first), static_cast<ssize_t>(sizeof first));
    // Between 0 and 19999 microseconds, so some kills land in the first saves and others many
    // generations later.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    kill(child.pid, SIGKILL);
    Outcome out = finish_child(child);
    ASSERT_TRUE(out.killed) << "the writer failed, exit " << out.exitCode;
    // The first report was taken from the pipe above, so an empty list means that no later save
    // was reported.
    const int done = out.reports.empty() ? first : out.reports.back();
    const std::optional<int> now = writer.read();
    // The child may die inside the next save, or after it but before its report. If 7 was the last
    // report, the file may hold 7 or 8; 6 would be a lost save.
    EXPECT_TRUE(now == done || now == done + 1)
        << "round " << round << ": read " << (now ? std::to_string(*now) : "nothing") << " after " << done << "; "
        << file_glimpse(writer.file());
    EXPECT_EQ(temporaries_after_start(writer.file()), std::vector<std::string>{}) << "round " << round;
  }
  if (writer.throughAtomicWrite) {
    std::printf("[kill9] %s: %d save-step kills, %d random kills", writer.name.c_str(), hookPoints, rounds);
  } else {
    std::printf("[kill9] %s: %d kills before database writes and syncs (of %d in one save), %d random kills",
                writer.name.c_str(), hookPoints, dbSteps, rounds);
  }
  std::printf("; %d temporaries left by the kills, all cleared by the start\n", g_left_by_kills);
}

INSTANTIATE_TEST_SUITE_P(Writers, KillNine, ::testing::Range(0, static_cast<int>(writers().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                           std::string name;
                           for (char c : writers()[static_cast<size_t>(info.param)].name) {
                             // GoogleTest allows no spaces or punctuation in these names: "skills
                             // (SKILL.md)" becomes skillsSKILLmd. The cast is needed because
                             // isalnum is undefined for negative values.
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

}  // namespace
