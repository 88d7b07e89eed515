/*
 * Checks the indexer from transcript files to stored rows: AgyHome writes sessions and summaries,
 * a pass reads them into SQLite, and Peek reads the tables back. A pass lists a project's
 * conversations, compares each transcript's size with the saved one, indexes the complete lines
 * after indexed_bytes and then removes what has vanished. vault_files keeps that progress per path
 * and project, vault_sessions the titles and times, vault_fts the searchable rows. Most tests run
 * a pass, change the files and look at what the next pass makes of the change.
 */
#include "vault/vault_index.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "core/fs.hpp"
#include "agy/agy_fixture.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::vault {
namespace {

namespace fs = std::filesystem;
using core::sqlite::Db;
using quelt_test::AgyHome;
using quelt_test::agy_json;
using quelt_test::assistant_line;
using quelt_test::generic_model_line;
using quelt_test::SummaryRow;
using quelt_test::tool_call;
using quelt_test::tool_output_line;
using quelt_test::uris_for;
using quelt_test::user_line;

constexpr const char* kProject = "/work/proj";

// Reads the vault's tables back for the checks.
struct Peek {
  // Borrowed from the connection, so a Peek must not be used once that connection is reset.
  Db& db;

  // The condition is pasted into the SQL as it stands, and "1" takes every row. Ordering by rowid
  // shows the rows in the order they were numbered, which several tests rely on.
  std::vector<std::string> texts(const std::string& where = "1") {
    std::vector<std::string> out;
    auto stmt = db.prepare("SELECT role || ':' || text FROM vault_fts WHERE " + where + " ORDER BY rowid");
    EXPECT_TRUE(stmt) << stmt.error();
    while (stmt && *stmt->step() == core::sqlite::Step::Row) out.push_back(stmt->column_text(0));
    return out;
  }
  // Returns -1 when there is no row, which no count can be, so a missing row is not mistaken for
  // zero.
  int64_t number(const std::string& sql) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    if (!stmt || *stmt->step() != core::sqlite::Step::Row) return -1;
    return stmt->column_int(0);
  }
  std::string text(const std::string& sql) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    if (!stmt || *stmt->step() != core::sqlite::Step::Row) return "<none>";
    return stmt->column_text(0);
  }
};

class VaultIndexTest : public ::testing::Test {
 protected:
  VaultIndexTest() : vault_(open_vault_db()) {}

  // The budget of 60000 ms is far more than these small transcripts take, so time does not cut
  // such a pass short.
  void pass(std::vector<std::string> projects = {kProject}, bool merge = false) {
    vault_index_pass(*vault_, projects, merge, 60000);
  }
  Peek peek() { return Peek{*vault_->db}; }

  // Has to stay above vault_: members are built in this order, and open_vault_db opens its file
  // under the home set up here.
  AgyHome agy_;
  std::shared_ptr<VaultConnection> vault_;
};

// A clock that moves on by one second at every reading.
class SteppingClock : public core::MonotonicClock {
 public:
  // The first reading gives the start, the second one second later, and so on: the time a pass
  // sees depends only on how often it asks.
  time_point now() const override { return start_ + std::chrono::seconds(readings_++); }

 private:
  time_point start_ = std::chrono::steady_clock::now();
  mutable int readings_ = 0;
};

// One transcript line gives any number of rows, the message first and then one for each tool call.
// A message that is blank after trimming gives none, while a tool call keeps its row even with
// nothing to show. Generic output is cut, here from 600 characters to 500.
TEST(VaultRows, RolesAndTexts) {
  struct Case {
    std::string line;
    std::vector<std::string> rows;  // role:text
  };
  // A whole call, one without a name, one whose name is a number, and one that is no object. The
  // last three fall back to the name "tool", and the double space in the command becomes a single
  // one.
  const agy_json calls = agy_json::array({tool_call("run", {{"CommandLine", "ls  -la"}}), {{"input", {{"path", "/x"}}}},
                                          {{"name", 3}}, "odd"});
  const Case cases[] = {
      {user_line("<USER_REQUEST> fix it </USER_REQUEST>"), {"user:fix it"}},
      {user_line("<SYSTEM_MESSAGE>x"), {}},
      {assistant_line("  done  ", {{"tool_calls", calls}}), {"assistant:done", "tool:[run] ls -la", "tool:[tool] /x", "tool:[tool] ", "tool:[tool] "}},
      {assistant_line("", {{"tool_calls", agy_json::array({{{"name", "view"}}})}}), {"tool:[view] "}},
      {assistant_line("x", {{"tool_calls", "not an array"}}), {"assistant:x"}},
      {R"({"source":"MODEL","content":"no type"})", {"assistant:no type"}},
      {generic_model_line(std::string(600, 'g')), {"output:" + std::string(500, 'g')}},
      {tool_output_line("  result  "), {"output:result"}},
      {tool_output_line("   "), {}},
      {R"({"source":"TOOL","type":"PLANNER_RESPONSE","content":"answer"})", {"assistant:answer"}},
      {R"({"source":"SYSTEM","content":"x"})", {}},
  };
  for (const Case& c : cases) {
    auto v = core::json::parse(c.line);
    ASSERT_TRUE(v) << c.line;
    std::vector<std::string> got;
    for (const VaultRow& r : vault_rows(*v)) got.push_back(r.role + ":" + r.text);
    EXPECT_EQ(got, c.rows) << c.line;
  }
}

TEST_F(VaultIndexTest, OpensWithItsSchema) {
  ASSERT_TRUE(vault_->db);
  Peek p = peek();
  EXPECT_EQ(p.text("PRAGMA journal_mode"), "wal");
  // 1 is SQLite's NORMAL level.
  EXPECT_EQ(p.number("PRAGMA synchronous"), 1);
  EXPECT_EQ(p.number("PRAGMA user_version"), kVaultSchemaVersion);
  for (const char* table : {"vault_files", "vault_sessions", "vault_fts", "engineering_lessons", "engineering_candidates"}) {
    EXPECT_EQ(p.number(std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + table + "'"), 1) << table;
  }
  // A temporary object belongs to one connection, so this finds it only because Peek asks through
  // the vault's own.
  EXPECT_EQ(p.number("SELECT count(*) FROM sqlite_temp_master WHERE name = 'memory_removals'"), 1);
  EXPECT_TRUE(fs::exists(core::app_data_dir() / "vault.db"));
}

// Conversations are private: the file and its -wal and -shm are owner-only, whatever the umask,
// and a file an older start left readable by all is narrowed.
TEST(VaultFileModes, OwnerOnlyNewOrOld) {
  AgyHome agy;
  const fs::path file = core::app_data_dir() / "vault.db";
  // A file that is missing counts as mode 0, so the comparison with 0600 also proves that all
  // three exist.
  const auto modes = [&] {
    std::vector<unsigned> out;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st{};
      out.push_back(stat((file.native() + suffix).c_str(), &st) == 0 ? st.st_mode & 07777 : 0);
    }
    return out;
  };
  // This umask would let new files be readable by all, so 0600 can only come from the vault
  // itself. It applies to the whole process and is put back below.
  const mode_t old = umask(022);
  {
    auto vault = open_vault_db();
    ASSERT_TRUE(vault->db);
    // In WAL mode the -wal and -shm files appear with use, so something is written before the
    // modes are read.
    ASSERT_TRUE(vault->db->exec("INSERT INTO vault_sessions VALUES ('s', '/p', 't', 1)"));
    EXPECT_EQ(modes(), (std::vector<unsigned>{0600, 0600, 0600}));
    // Widened while the vault is open; the end of the scope closes it, and the next start meets a
    // vault.db with mode 0644.
    for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_EQ(chmod((file.native() + suffix).c_str(), 0644), 0);
  }
  auto reopened = open_vault_db();
  ASSERT_TRUE(reopened->db);
  ASSERT_TRUE(reopened->db->exec("INSERT INTO vault_sessions VALUES ('s2', '/p', 't', 1)"));
  umask(old);
  EXPECT_EQ(modes(), (std::vector<unsigned>{0600, 0600, 0600}));
}

TEST_F(VaultIndexTest, OtherSchemaVersionsEmptyTheVaultButKeepEngineeringTables) {
  const std::string transcript = user_line("hello there");
  agy_.add_cli_session(kProject, "c", "t", transcript);
  pass();
  ASSERT_EQ(peek().number("SELECT count(*) FROM vault_fts"), 1);
  ASSERT_TRUE(vault_->db->exec("INSERT INTO engineering_lessons VALUES ('/p', 'lesson', 1);"
                               "INSERT INTO engineering_candidates VALUES ('/p', 'id', 's', 'l', 'open', 2);"
                               "PRAGMA user_version = 1;"));
  // Closes the file before it is opened again. From here vault_ is empty, so pass() and peek()
  // must not be called.
  vault_.reset();
  auto reopened = open_vault_db();
  ASSERT_TRUE(reopened->db);
  Peek p{*reopened->db};
  EXPECT_EQ(p.number("PRAGMA user_version"), 2);
  EXPECT_EQ(p.number("SELECT count(*) FROM vault_fts"), 0);
  EXPECT_EQ(p.number("SELECT count(*) FROM vault_files"), 0);
  EXPECT_EQ(p.number("SELECT count(*) FROM engineering_lessons"), 1);
  EXPECT_EQ(p.number("SELECT count(*) FROM engineering_candidates"), 1);
  // The saved offsets went with the rows, so the transcript is read from its start again. Had they
  // stayed, its unchanged size would have kept the vault empty.
  vault_index_pass(*reopened, {kProject}, false, 60000);
  EXPECT_EQ(p.number("SELECT count(*) FROM vault_fts"), 1);
}

TEST_F(VaultIndexTest, FilesKeyedByPathAloneAreRebuilt) {
  vault_.reset();
  {
    auto db = Db::open(core::app_data_dir() / "vault.db");
    ASSERT_TRUE(db);
    // The schema version is left as it was, so the old table has to be recognised by its key and
    // not by the version.
    ASSERT_TRUE(db->exec("DROP TABLE vault_files;"
                         "CREATE TABLE vault_files (path TEXT PRIMARY KEY, project TEXT NOT NULL, session_id TEXT "
                         "NOT NULL, mtime_ms INTEGER NOT NULL, size INTEGER NOT NULL, indexed_bytes INTEGER NOT NULL);"
                         "INSERT INTO vault_files VALUES ('/x', '/p', 's', 0, 0, 0);"));
  }
  auto reopened = open_vault_db();
  ASSERT_TRUE(reopened->db);
  Peek p{*reopened->db};
  EXPECT_EQ(p.number("SELECT count(*) FROM vault_files"), 0);
  // pk is a column's place in the primary key, counted from 1, and 0 for columns outside it: the
  // project comes first in the new key.
  EXPECT_EQ(p.number("SELECT pk FROM pragma_table_info('vault_files') WHERE name = 'project'"), 1);
}

TEST_F(VaultIndexTest, NoConnectionForAFileThatIsNoDatabase) {
  vault_.reset();
  {
    std::ofstream(core::app_data_dir() / "vault.db", std::ios::trunc) << std::string(4096, 'x');
  }
  auto broken = open_vault_db();
  EXPECT_FALSE(broken->db);
  // open_vault_db still returns an object, only without a database. The pass has to cope with
  // that, and coming back from it is the whole check.
  vault_index_pass(*broken, {kProject}, false, 1000);
}

TEST_F(VaultIndexTest, IndexesConversationsWithTimesAndTitles) {
  agy_.add_cli_session(kProject, "c1", "  Title  ",
                       user_line("question", "2024-05-01T10:00:00Z") + assistant_line("answer") +
                           tool_output_line("out"),
                       "2030-01-01T00:00:00Z");
  agy_.add_cli_session(kProject, "c2", "", assistant_line("only an answer"));
  pass();
  Peek p = peek();
  EXPECT_EQ(p.texts(), (std::vector<std::string>{"user:question", "assistant:answer", "output:out", "assistant:only an answer"}));
  // 10:00 UTC on 1 May 2024 in milliseconds: the row takes the time of its own line, while the
  // session below takes the one from the summary.
  EXPECT_EQ(p.number("SELECT ts_ms FROM vault_fts WHERE role = 'user'"), 1714557600000);
  // A line without a time is stored with 0, not with the time of the line before it.
  EXPECT_EQ(p.number("SELECT ts_ms FROM vault_fts WHERE role = 'output'"), 0);
  EXPECT_EQ(p.text("SELECT title FROM vault_sessions WHERE session_id = 'c1'"), "Title");
  EXPECT_EQ(p.number("SELECT mtime_ms FROM vault_sessions WHERE session_id = 'c1'"), 1893456000000);
  // c2 has neither a title nor a user message to take one from, so the placeholder is used.
  EXPECT_EQ(p.text("SELECT title FROM vault_sessions WHERE session_id = 'c2'"), "（空会话）");
  // Reading a column as a number would also convert text, so the stored type is asked for
  // separately.
  EXPECT_EQ(p.number("SELECT typeof(ts_ms) = 'integer' FROM vault_fts LIMIT 1"), 1);
}

TEST_F(VaultIndexTest, PartialLastLineWaitsUntilCompleted) {
  const std::string first = user_line("first line");
  // Cut off inside the string and without a line feed, as when a line is still being written.
  const std::string partial = R"({"source":"USER_EXPLICIT","content":"second)";
  const fs::path path = agy_.add_cli_session(kProject, "c", "t", first + partial);
  pass();
  EXPECT_EQ(peek().texts(), std::vector<std::string>{"user:first line"});
  // The offset stops after the last line feed while the saved size covers the whole file; the
  // difference is the part still waiting.
  EXPECT_EQ(peek().number("SELECT indexed_bytes FROM vault_files"), static_cast<int64_t>(first.size()));
  EXPECT_EQ(peek().number("SELECT size FROM vault_files"), static_cast<int64_t>(first.size() + partial.size()));

  // Completes the cut line, whose content is now "second line"; it must be read from its
  // beginning, not from where the file ended before.
  AgyHome::append(path, " line\"}\n");
  pass();
  EXPECT_EQ(peek().texts(), (std::vector<std::string>{"user:first line", "user:second line"}));
  EXPECT_EQ(peek().number("SELECT indexed_bytes FROM vault_files"), static_cast<int64_t>(fs::file_size(path)));
}

TEST_F(VaultIndexTest, GrowingFileReadsOnlyWhatWasAppended) {
  const fs::path path = agy_.add_cli_session(kProject, "c", "t", user_line("one"));
  pass();
  // A line that is no JSON, an empty one and an array give no rows, yet their bytes count as
  // indexed, so they are not read again.
  AgyHome::append(path, user_line("two") + "not json\n\n" + "[1]\n");
  pass();
  // With nothing appended, this pass must not add "two" a second time.
  pass();
  EXPECT_EQ(peek().texts(), (std::vector<std::string>{"user:one", "user:two"}));
  EXPECT_EQ(peek().number("SELECT indexed_bytes FROM vault_files"), static_cast<int64_t>(fs::file_size(path)));
}

TEST_F(VaultIndexTest, ShortenedFileIsIndexedAgainFromTheStart) {
  const fs::path path = agy_.add_cli_session(kProject, "c", "t", user_line("one") + user_line("two") + user_line("three"));
  pass();
  // A file smaller than its saved size cannot have grown from it, so its old rows are dropped and
  // reading starts at byte 0.
  agy_.write_transcript(agy_.cli(), "c", user_line("new"));
  pass();
  EXPECT_EQ(peek().texts(), std::vector<std::string>{"user:new"});
  EXPECT_EQ(peek().number("SELECT count(*) FROM vault_sessions"), 1);
  EXPECT_EQ(peek().number("SELECT size FROM vault_files"), static_cast<int64_t>(fs::file_size(path)));
}

TEST_F(VaultIndexTest, UnchangedSizeRefreshesOnlyTitleAndTime) {
  const fs::path path = agy_.add_cli_session(kProject, "c", "Old", user_line("aaaa"));
  pass();
  // Same length, other content, a new title and a later time: only the title and time change.
  agy_.write_transcript(agy_.cli(), "c", user_line("bbbb"));
  agy_.exec_summaries(agy_.cli(), "UPDATE conversation_summaries SET title = 'New', last_modified_time = "
                                  "'2031-01-01T00:00:00Z'");
  pass();
  Peek p = peek();
  // The size alone decides whether the text is read again, so the old row stays although the
  // content differs.
  EXPECT_EQ(p.texts(), std::vector<std::string>{"user:aaaa"});
  EXPECT_EQ(p.text("SELECT title FROM vault_sessions"), "New");
  EXPECT_EQ(p.number("SELECT mtime_ms FROM vault_sessions"), 1924992000000);
  // The new time reaches both tables although no line was read.
  EXPECT_EQ(p.number("SELECT mtime_ms FROM vault_files"), 1924992000000);
}

TEST_F(VaultIndexTest, OffsetInsideALineStartsAfterTheNextLineFeed) {
  const fs::path path = agy_.write_transcript(agy_.cli(), "c", user_line("alpha") + user_line("beta"));
  Db& db = *vault_->db;
  // Byte 5 lies inside the first line, so "alpha" is passed over and reading starts at "beta". The
  // result is the offset at which a later call would go on.
  auto end = index_transcript_file(db, kProject, "c", "t", path, 5, fs::file_size(path), 0);
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(*end, fs::file_size(path));
  EXPECT_EQ(peek().texts(), std::vector<std::string>{"user:beta"});
  // An offset right after a line feed reads that next line.
  auto again = index_transcript_file(db, kProject, "c", "t", path, user_line("alpha").size(), fs::file_size(path), 0);
  ASSERT_TRUE(again);
  // The function adds rows without looking for earlier ones: avoiding duplicates is up to the
  // caller, who must pass the right offset.
  EXPECT_EQ(peek().texts(), (std::vector<std::string>{"user:beta", "user:beta"}));
  EXPECT_FALSE(index_transcript_file(db, kProject, "c", "t", agy_.cli() / "missing", 0, 0, 0));
}

TEST_F(VaultIndexTest, InvalidUtf8StopsTheTranscriptAtThatLine) {
  const std::string good = user_line("good");
  // The byte 0xff occurs nowhere in valid UTF-8. Unlike a line that is merely no JSON, this one is
  // not stepped over.
  const fs::path path = agy_.add_cli_session(kProject, "c", "t", good + "{\"content\":\"\xff\"}\n" + user_line("after"));
  pass();
  // A second pass meets the same line and must stop there again, neither repeating "good" nor
  // going on to "after".
  pass();
  EXPECT_EQ(peek().texts(), std::vector<std::string>{"user:good"});
  EXPECT_EQ(peek().number("SELECT indexed_bytes FROM vault_files"), static_cast<int64_t>(good.size()));
}

TEST_F(VaultIndexTest, VanishedTranscriptsAndProjectsArePruned) {
  agy_.add_cli_session(kProject, "keep", "k", user_line("keep me"));
  const fs::path gone = agy_.add_cli_session(kProject, "gone", "g", user_line("forget me"));
  agy_.add_cli_session("/other", "o", "o", user_line("other project"));
  pass({kProject, "/other"});
  ASSERT_EQ(peek().number("SELECT count(*) FROM vault_files"), 3);

  // Only the transcript goes; its summary row is still there, so the missing file alone has to be
  // enough.
  fs::remove(gone);
  pass({kProject, "/other"});
  Peek p = peek();
  EXPECT_EQ(p.texts(), (std::vector<std::string>{"user:keep me", "user:other project"}));
  EXPECT_EQ(p.number("SELECT count(*) FROM vault_sessions WHERE session_id = 'gone'"), 0);

  // A project whose summaries database is gone loses all its rows.
  fs::remove(agy_.cli() / "conversation_summaries.db");
  pass({kProject});
  EXPECT_EQ(peek().number("SELECT count(*) FROM vault_files WHERE project = '/work/proj'"), 0);
  // /other was not among the projects of this pass, so its rows stay, although its summaries were
  // in the same database.
  EXPECT_EQ(peek().texts("project = '/other'"), std::vector<std::string>{"user:other project"});
}

TEST_F(VaultIndexTest, BudgetCutSkipsTheCleanUpOfThatProject) {
  agy_.add_cli_session(kProject, "a", "a", user_line("a text"));
  agy_.add_cli_session(kProject, "b", "b", user_line("b text"));
  const fs::path gone = agy_.add_cli_session(kProject, "c", "c", user_line("c text"));
  pass();
  fs::remove(gone);
  agy_.exec_summaries(agy_.cli(), "DELETE FROM conversation_summaries WHERE conversation_id = 'c'");
  // Both files grow, so both have something to read, and a row missing from "b" can only be due to
  // the budget.
  AgyHome::append(agy_.cli() / "brain/a/.system_generated/logs/transcript.jsonl", user_line("a more"));
  AgyHome::append(agy_.cli() / "brain/b/.system_generated/logs/transcript.jsonl", user_line("b more"));
  // Readings: the start, before the project, before "a", before "b". With a budget of 2.5 s the
  // pass indexes "a" and stops before "b", so "c" keeps its rows.
  SteppingClock clock;
  vault_index_pass(*vault_, {kProject}, false, 2500, clock);
  Peek p = peek();
  EXPECT_EQ(p.texts("session_id = 'a'"), (std::vector<std::string>{"user:a text", "user:a more"}));
  EXPECT_EQ(p.texts("session_id = 'b'"), std::vector<std::string>{"user:b text"});
  EXPECT_EQ(p.texts("session_id = 'c'"), std::vector<std::string>{"user:c text"});
  // With the real clock and the large budget the pass gets through the project, and the clean-up
  // that was put off takes place.
  pass();
  EXPECT_EQ(peek().texts("session_id = 'c'"), std::vector<std::string>{});
}

TEST_F(VaultIndexTest, AConversationOfTwoProjectsIsIndexedUnderEach) {
  const std::string both = agy_json::array({"file:///work/a", "file:///work/b"}).dump();
  agy_.add_summary(agy_.cli(), {"shared", "S", "", "", both, "", 0, ""});
  const fs::path path = agy_.write_transcript(agy_.cli(), "shared", user_line("one"));
  pass({"/work/a", "/work/b"});
  // One append has to reach both projects. With a single offset for the path, the first project
  // would move it on and the second would miss "two".
  AgyHome::append(path, user_line("two"));
  pass({"/work/a", "/work/b"});
  Peek p = peek();
  EXPECT_EQ(p.texts("project = '/work/a'"), (std::vector<std::string>{"user:one", "user:two"}));
  EXPECT_EQ(p.texts("project = '/work/b'"), (std::vector<std::string>{"user:one", "user:two"}));
  // One transcript, but a row for each project, each with its own offset.
  EXPECT_EQ(p.number("SELECT count(*) FROM vault_files"), 2);
  EXPECT_EQ(p.number("SELECT count(*) FROM vault_sessions"), 2);
  // Leaving one project leaves the other's rows alone.
  agy_.exec_summaries(agy_.cli(), "UPDATE conversation_summaries SET workspace_uris = '[\"file:///work/b\"]'");
  pass({"/work/a", "/work/b"});
  EXPECT_EQ(peek().texts("project = '/work/a'"), std::vector<std::string>{});
  EXPECT_EQ(peek().texts("project = '/work/b'"), (std::vector<std::string>{"user:one", "user:two"}));
}

TEST_F(VaultIndexTest, RootsAndMerge) {
  agy_.add_cli_session(kProject, "dup", "from cli", user_line("cli copy"));
  // The same id as in the other root, with another title and text, so it shows which copy is used.
  agy_.add_summary(agy_.app(), {"dup", "from app", "", "", uris_for(kProject), "", 0, ""});
  agy_.write_transcript(agy_.app(), "dup", user_line("app copy") + user_line("more"));
  agy_.add_summary(agy_.app(), {"app", "A", "", "", uris_for(kProject), "", 0, ""});
  agy_.write_transcript(agy_.app(), "app", user_line("app only"));

  auto off = list_agy_conversations(kProject, false);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].title, "from cli");
  auto on = list_agy_conversations(kProject, true);
  // The copy of "dup" from the cli root wins and the one from the app root is left out; only
  // conversations found nowhere else are added, after the others.
  ASSERT_EQ(on.size(), 2u);
  EXPECT_EQ(on[1].session_id, "app");
  pass({kProject}, true);
  EXPECT_EQ(peek().texts(), (std::vector<std::string>{"user:cli copy", "user:app only"}));
}

TEST_F(VaultIndexTest, ListingTimesAndTitles) {
  const fs::path path = agy_.add_cli_session(kProject, "c", "", user_line("<USER_REQUEST>first ask</USER_REQUEST>"),
                                             "2000-01-01T00:00:00Z");
  AgyHome::set_mtime_ms(path, 1700000000123);
  auto list = list_agy_conversations(kProject, false);
  ASSERT_EQ(list.size(), 1u);
  // The summary has no title, so the first user message serves as one, without its surrounding
  // tags.
  EXPECT_EQ(list[0].title, "first ask");
  // The file changed in 2023, after the summary's time in 2000, and the later time counts. In the
  // indexing test above, the summary's 2030 wins the same way.
  EXPECT_EQ(list[0].mtime_ms, 1700000000123);
  EXPECT_EQ(list[0].transcript_path, path);
  EXPECT_TRUE(list_agy_conversations("  ", false).empty());
}


// A pass writes many transcripts in shared transactions, read ahead on worker threads; what it
// stores must be what indexing them one transaction at a time, in list order, stores: the same
// rows under the same rowids (the search breaks ties by rowid), offsets and sessions.
TEST_F(VaultIndexTest, ABatchedPassStoresWhatOneTranscriptAtATimeStores) {
  const char* const projects[] = {"/work/a", "/work/b"};
  std::vector<fs::path> paths;
  for (int i = 0; i < 24; ++i) {
    std::string transcript;
    // Between one and seven rounds, so the transcripts differ in length. A round stores four rows:
    // the question, the answer, its tool call and the output cut to 500 characters.
    for (int line = 0; line <= i % 7; ++line) {
      transcript += user_line("ask " + std::to_string(i) + " " + std::to_string(line)) +
                    assistant_line("answer " + std::to_string(line), {{"tool_calls", agy_json::array({tool_call("run", {})})}}) +
                    "not json\n" + tool_output_line(std::string(600, 'o'));
    }
    if (i % 5 == 0) transcript += R"({"source":"USER_EXPLICIT","content":"partial)";  // waits
    // Numbers 3 and 14 stop at this line for good, in both ways of indexing.
    if (i % 11 == 3) transcript += "\xff\n" + user_line("after invalid UTF-8");
    paths.push_back(agy_.add_cli_session(projects[i % 2], "c" + std::to_string(i), "t" + std::to_string(i), transcript));
  }
  // Writes each stored row as one string. The rowid is part of it, so equal rows stored in another
  // order count as a difference.
  const auto dump = [](Db& db) {
    std::vector<std::string> out;
    for (const char* sql : {"SELECT rowid, project, session_id, ts_ms, role, text FROM vault_fts ORDER BY rowid",
                            "SELECT path, project, session_id, mtime_ms, size, indexed_bytes FROM vault_files ORDER BY 1, 2",
                            "SELECT session_id, project, title, mtime_ms FROM vault_sessions ORDER BY 1, 2"}) {
      auto stmt = db.prepare(sql);
      EXPECT_TRUE(stmt) << stmt.error();
      while (stmt && *stmt->step() == core::sqlite::Step::Row) {
        std::string row;
        for (int c = 0; c < 6; ++c) row += stmt->column_text(c) + "|";
        out.push_back(row);
      }
    }
    return out;
  };
  auto reference = open_vault_at(agy_.temp().root() / "reference.db");
  ASSERT_TRUE(reference->db);
  // Stands in for indexed_bytes, which a pass keeps in vault_files; like there, an offset belongs
  // to a path and a project. A key seen for the first time starts at 0.
  std::map<std::string, uint64_t> offsets;
  const auto index_one_by_one = [&] {
    for (const char* project : projects) {
      // The order of these two loops gives the rows their rowids, which the pass has to reproduce
      // although it reads ahead on several threads.
      for (const VaultConversation& c : list_agy_conversations(project, false)) {
        const std::string key = c.transcript_path.string() + project;
        auto pos = index_transcript_file(*reference->db, project, c.session_id, c.title, c.transcript_path,
                                         offsets[key], fs::file_size(c.transcript_path), c.mtime_ms);
        ASSERT_TRUE(pos) << pos.error();
        offsets[key] = *pos;
      }
    }
  };

  vault_index_pass(*vault_, {projects[0], projects[1]}, false, 60000);
  index_one_by_one();
  // 24 transcripts make 90 rounds of four rows, 360 in all, so the comparison below is not one of
  // two nearly empty vaults.
  EXPECT_GT(peek().number("SELECT count(*) FROM vault_fts"), 200);
  EXPECT_EQ(dump(*vault_->db), dump(*reference->db));

  // For numbers 0 and 15 the quote and brace complete the waiting line, which is then indexed. For
  // the others they form a line that is no JSON and is passed over, and number 3 stays stuck
  // before its invalid byte.
  for (size_t i = 0; i < paths.size(); i += 3) AgyHome::append(paths[i], "\"}\n" + user_line("more " + std::to_string(i)));
  // This time the pass starts from the offsets it saved itself, and they have to agree with those
  // kept in the map.
  vault_index_pass(*vault_, {projects[0], projects[1]}, false, 60000);
  index_one_by_one();
  EXPECT_EQ(dump(*vault_->db), dump(*reference->db));
}

}  // namespace
}  // namespace quelt_lib::vault
