// The memory tools of `quelt --mcp-index --project <repo>` over a vault.db, a review.sqlite and a
// conversation list of the test's own, in a linked worktree of a git project.
#include <gtest/gtest.h>

#include <string>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "engineering/memory_tools.hpp"
#include "evolution/review_store.hpp"
#include "git_repo.hpp"
#include "index/index_rpc.hpp"
#include "support/quelt_runner.hpp"
#include "support/temp_home.hpp"
#include "vault/vault_state.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace qc = quelt_lib::core;
namespace json = qc::json;

// Each test starts with its own temporary home, a git repository and a worktree linked to it. The
// make_* helpers write the stores, and call_tools then runs quelt once against the worktree. The
// stores have to be written before call_tools, because the process reads them while it answers; a
// test that leaves a helper out covers the case of a missing store.
class MemoryToolsTest : public ::testing::Test {
 protected:
  MemoryToolsTest() {
    main_ = home.root() / "work" / "main";
    init_repo(main_);
    // fs::canonical fails on a path that doesn't exist, so it comes after init_repo. The resolved
    // spelling matters because main_ is later written into rows as a project key and hashed, and
    // both are compared as text.
    main_ = fs::canonical(main_);
    git(main_, {"worktree", "add", "-q", (home.root() / "work" / "linked").string()});
    linked_ = fs::canonical(home.root() / "work" / "linked");
  }

  // Must name the same folder that the process derives from the XDG_DATA_HOME given in call_tools,
  // otherwise the tests would fill stores that quelt doesn't open.
  fs::path data() const { return home.data_home() / "quelt"; }

  // Opening through the vault's own function gives the tables their schema before the rows go in.
  // An ASSERT that fails here leaves this helper but not the calling test.
  void make_vault(const std::string& sql) {
    auto vault = quelt_lib::vault::open_vault_at(data() / "vault.db");
    ASSERT_TRUE(vault->db);
    ASSERT_TRUE(vault->db->exec(sql).ok()) << sql;
  }
  // The store's own schema; the rows name their columns through kEpisodeColumns. The checks are
  // off for the rows so that a verdict the store would refuse (a hand-edited file) can be put in.
  void make_review(const std::string& sql) {
    // SQLite creates a database file but not its parent folder, so the folder comes first.
    fs::create_directories(data());
    auto db = qc::sqlite::Db::open(data() / "review.sqlite");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(quelt_lib::evolution::kReviewSchema).ok());
    ASSERT_TRUE(db->exec("PRAGMA ignore_check_constraints=ON;" + sql).ok()) << sql;
  }
  // Ends at VALUES, so appending one parenthesised row of eight values in this order and a
  // semicolon makes a complete statement.
  static constexpr const char* kEpisodeColumns =
      "INSERT INTO episodes(project_key, id, stage, feedback, human_verdict, reason, created_at, source) VALUES ";
  // Conversations of the CLI's own list: (id, workspace URIs as JSON).
  void make_conversations(const std::vector<std::pair<std::string, std::string>>& rows) {
    const fs::path root = home.home() / ".gemini" / "antigravity-cli";
    fs::create_directories(root);
    auto db = qc::sqlite::Db::open(root / "conversation_summaries.db");
    ASSERT_TRUE(db->exec("CREATE TABLE conversation_summaries (conversation_id, title, preview, last_modified_time, "
                         "workspace_uris, app_data_dir, nesting_depth, parent_conversation_id)")
                    .ok());
    // The URI list is JSON full of double quotes; binding it avoids any quoting inside the SQL
    // text.
    for (const auto& [id, uris] : rows) {
      auto stmt = db->prepare("INSERT INTO conversation_summaries VALUES (?1, 't', '', '', ?2, '', 0, NULL)");
      ASSERT_TRUE(stmt->bind(1, id).bind(2, uris).run().ok());
    }
  }
  static std::string uris(std::initializer_list<fs::path> folders) {
    std::string out = "[";
    for (const fs::path& f : folders) out += (out.size() > 1 ? "," : "") + std::string("\"file://") + f.string() + "\"";
    return out + "]";
  }

  // One tools/call per entry; the parsed reply lines.
  std::vector<json::Value> call_tools(const std::vector<std::pair<std::string, std::string>>& calls) {
    std::string input;
    int id = 0;
    for (const auto& [name, arguments] : calls) {
      // The arguments are pasted in as raw JSON, not as a string, which lets a test send something
      // other than an object, such as [1]. Ids count up from 1 in call order.
      input += R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
               R"(,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" + arguments + "}}\n";
    }
    // The project given is the linked worktree, so whatever is found under the main tree's key
    // shows that quelt got from the worktree to its main tree.
    QueltResult r = run_quelt({"--mcp-index", "--project", linked_.string()}, input,
                              {{"HOME", home.home().string()}, {"XDG_DATA_HOME", home.data_home().string()}});
    // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value.
    // Callers therefore check the number of replies themselves before indexing.
    EXPECT_TRUE(r.status.success()) << r.err;
    std::vector<json::Value> replies;
    size_t start = 0;
    while (start < r.out.size()) {
      const size_t end = r.out.find('\n', start);
      auto v = json::parse(r.out.substr(start, end - start));
      EXPECT_TRUE(v) << r.out;
      if (v) replies.push_back(*v);
      start = end + 1;
    }
    EXPECT_EQ(replies.size(), calls.size()) << r.out;
    return replies;
  }
  // The tool's text parsed, or "error <code>: <message>" for a JSON-RPC error.
  static std::string answer(const json::Value& reply) {
    // An error reply carries no result, so this branch has to come before the lookup of result and
    // content.
    if (const json::Value* error = reply.find("error")) {
      return "error " + std::to_string(error->find("code")->int_value()) + ": " + error->find("message")->str();
    }
    return reply.find("result")->find("content")->items()[0].find("text")->str();
  }

  TempHome home;
  fs::path main_;
  fs::path linked_;
};

TEST_F(MemoryToolsTest, HistoryCoversTheMainTreeAndTheWorktree) {
  const std::string m = main_.string(), l = linked_.string();
  // The third lesson matches the query too but is stored under the worktree's path. It is missing
  // from the expected list, which shows that lessons are looked up by the main tree's key.
  std::string rows = "INSERT INTO engineering_lessons VALUES ('" + m + "', 'Retry flaky test', 2), ('" + m +
                     "', 'flaky older', 1), ('" + l + "', 'flaky of the worktree key', 3);";
  // s1: main only; s2: two workspaces; s3: not listed; s4: the worktree's own.
  const auto fts = [&](const std::string& project, const std::string& session, int ts, const std::string& role) {
    // The text is the same in each row, so project, session, role and time alone decide which rows
    // come back.
    rows += "INSERT INTO vault_fts (project, session_id, ts_ms, role, text) VALUES ('" + project + "', '" + session +
            "', " + std::to_string(ts) + ", '" + role + "', 'the flaky suite');";
  };
  // Times 100 to 114 with alternating roles: both user and assistant rows count as hits, and there
  // are more of them than one answer holds.
  for (int i = 0; i < 15; ++i) fts(m, "s1", 100 + i, i % 2 ? "user" : "assistant");
  // This row and the next two are newer than any wanted hit. If the filter on role, workspace or
  // listing let one through, it would stand at the head of the list.
  fts(m, "s1", 999, "tool");
  fts(m, "s2", 998, "user");
  fts(m, "s3", 997, "user");
  fts(l, "s4", 105, "user");
  make_vault(rows);
  make_conversations({{"s1", uris({main_})}, {"s2", uris({main_, linked_})}, {"s4", uris({linked_})}});

  // The spaces around the first query have to be trimmed: "flaky older" has no space before the
  // word and is still expected.
  const std::vector<json::Value> replies = call_tools({{"engineering_history", R"({"query":" flaky "})"},
                                                       {"engineering_history", R"({"query":"Flaky"})"}});
  ASSERT_EQ(replies.size(), 2u);
  auto first = json::parse(answer(replies[0]));
  ASSERT_TRUE(first) << answer(replies[0]);
  std::vector<std::string> lessons;
  for (const json::Value& v : first->find("lessons")->items()) lessons.push_back(v.str());
  EXPECT_EQ(lessons, (std::vector<std::string>{"Retry flaky test", "flaky older"}));
  std::vector<std::string> hits;
  for (const json::Value& h : first->find("history")->items()) {
    hits.push_back(h.find("sessionId")->str() + "@" + std::to_string(h.find("tsMs")->uint_value()));
  }
  // The 12 newest of s1 and s4 (s4's 105 after s1's 105: main's hits come first on a tie).
  EXPECT_EQ(hits, (std::vector<std::string>{"s1@114", "s1@113", "s1@112", "s1@111", "s1@110", "s1@109", "s1@108",
                                            "s1@107", "s1@106", "s1@105", "s4@105", "s1@104"}));
  auto second = json::parse(answer(replies[1]));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->find("lessons")->items().empty()) << "lessons match case-sensitively";
}

TEST_F(MemoryToolsTest, QueriesOutOfBoundsAndMissingStores) {
  std::string chinese128;
  // The character takes three bytes in UTF-8, so this string is 128 characters but 384 bytes. It
  // is accepted below, while one more letter is refused: the limit counts characters, not bytes.
  for (int i = 0; i < 128; ++i) chinese128 += "经";
  const std::vector<json::Value> replies =
      call_tools({{"engineering_history", R"({"query":" \u3000 "})"},
                  {"engineering_history", "{\"query\":\"" + chinese128 + "x\"}"},
                  {"engineering_candidate_lessons", "[1]"},
                  {"engineering_history", "{\"query\":\"" + chinese128 + "\"}"},
                  {"engineering_candidate_lessons", R"({"query":"x"})"}});
  ASSERT_EQ(replies.size(), 5u);
  // The first query holds spaces and an ideographic space (U+3000), which are trimmed to nothing.
  // It gets the same error as a query that is too long and as arguments that aren't an object.
  EXPECT_EQ(answer(replies[0]), "error -32602: 请输入 1 至 128 字的检索词");
  EXPECT_EQ(answer(replies[1]), "error -32602: 请输入 1 至 128 字的检索词");
  EXPECT_EQ(answer(replies[2]), "error -32602: 请输入 1 至 128 字的检索词");
  // Neither store was made in this test, and a valid query still gets an empty answer and not an
  // error.
  EXPECT_EQ(answer(replies[3]), R"({"history":[],"lessons":[]})");
  EXPECT_EQ(answer(replies[4]), "[]");
  EXPECT_FALSE(fs::exists(data() / "review.sqlite")) << "a tool that reads never makes the store";
}

TEST_F(MemoryToolsTest, CandidatesFromReviewEpisodes) {
  // Episodes are keyed by the hash of the main tree's path, whereas lessons in the vault use the
  // path itself.
  const std::string key = qc::sha256_hex(main_.string());
  std::string rows;
  const auto episode = [&](const std::string& id, int at, const std::string& verdict, const std::string& reason,
                           const std::string& feedback, const std::string& projectKey = "") {
    // verdict and reason arrive as SQL text, so callers write the quotes themselves or pass NULL;
    // feedback is quoted here. An empty projectKey stands for the main tree's key.
    rows += kEpisodeColumns + ("('" + (projectKey.empty() ? key : projectKey) + "', '" + id + "', 'verify', '" +
                               feedback + "', " + verdict + ", " + reason + ", " + std::to_string(at) + ", 'delivery');");
  };
  // The reason is used when there is one, and its token line is dropped while the line after it
  // survives.
  episode("e1", 100, "'approved'", "'token=abc\nRun migrations before tests'", "");
  // A blank reason counts as none, so the feedback is used, with its tab turned into a space.
  episode("e2", 99, "NULL", "'   '", "Deploy\tcheck first");
  std::string words;  // 200 characters with a tab among them, no run long enough to be masked
  for (int i = 0; i < 40; ++i) words += i == 1 ? "word\t" : "word ";
  episode("e3", 98, "'rejected'", "NULL", words);
  // Unlike e1, this episode yields no candidate at all, although its second line is harmless.
  episode("e4", 97, "'approved'", "NULL", "please git push --force now\nsafe line");
  episode("e5", 96, "'approved'", "NULL", "unrelated words");
  episode("e6", 95, "'other'", "NULL", "Deploy\tcheck first");  // same body, other label: kept
  episode("e7", 94, "NULL", "NULL", "Deploy  check first");     // same lesson text as e2 but the id differs
  episode("e8", 93, "'approved'", "NULL", "check elsewhere", std::string(64, '0'));
  make_review(rows);

  // None of the lessons has a capital E, so matching here ignores case. The body of e3 has no "e"
  // either, so more than the body is searched.
  const std::vector<json::Value> replies = call_tools({{"engineering_candidate_lessons", R"({"query":"E"})"}});
  ASSERT_EQ(replies.size(), 1u);
  std::string spaced;
  for (int i = 0; i < 40; ++i) spaced += i ? " word" : "word";
  // Each word with its space takes five characters, so 160 ends right after the 32nd space. The
  // expected lesson keeps that space: the text is cut after the whitespace is joined and not
  // trimmed again.
  const std::string cut = spaced.substr(0, 160);
  auto list = json::parse(answer(replies[0]));
  ASSERT_TRUE(list) << answer(replies[0]);
  std::vector<std::string> got;
  for (const json::Value& c : list->items()) {
    got.push_back(std::to_string(c.find("id")->uint_value()) + " " + c.find("lesson")->str() + " | " +
                  c.find("evidence")->str());
  }
  // Newest first, with ids counted over the candidates that remain: e4 is left out, so e5 gets 3.
  // A NULL verdict and the unknown 'other' share one label.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "0 [通过经验] Run migrations before tests（依据 episode:e1） | episode:e1",
                     "1 [失败经验] Deploy check first（依据 episode:e2） | episode:e2",
                     "2 [退回经验] " + cut + "（依据 episode:e3） | episode:e3",
                     "3 [通过经验] unrelated words（依据 episode:e5） | episode:e5",
                     "4 [失败经验] Deploy check first（依据 episode:e6） | episode:e6",
                     "5 [失败经验] Deploy check first（依据 episode:e7） | episode:e7",
                 }));
}

TEST_F(MemoryToolsTest, TenCandidatesAtMostAndConfirmedOnesLeftOut) {
  const std::string key = qc::sha256_hex(main_.string());
  std::string rows;
  // Created at 100 down to 89, so e0 is the newest and would lead the list if it weren't
  // confirmed.
  for (int i = 0; i < 12; ++i) {
    rows += kEpisodeColumns + ("('" + key + "', 'e" + std::to_string(i) + "', 'verify', 'lesson " +
                               std::to_string(i) + "', 'approved', NULL, " + std::to_string(100 - i) + ", 'delivery');");
  }
  make_review(rows);
  // The row holds the full lesson text for e0, with label and evidence. Leaving it out before the
  // limit applies gives e1 to e10; e11 is the one cut off.
  make_vault("INSERT INTO engineering_lessons VALUES ('" + main_.string() +
             "', '[通过经验] lesson 0（依据 episode:e0）', 1);");
  auto replies = call_tools({{"engineering_candidate_lessons", R"({"query":"lesson"})"}});
  auto list = json::parse(answer(replies.at(0)));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->items().size(), 10u);
  EXPECT_EQ(list->items()[0].find("evidence")->str(), "episode:e1");
  EXPECT_EQ(list->items()[9].find("id")->uint_value(), 9u);
  EXPECT_EQ(list->items()[9].find("evidence")->str(), "episode:e10");
}

TEST_F(MemoryToolsTest, MarkdownCheckWithoutAnIndex) {
  // The link a.md is found beside plan.md in docs, whereas src/lib.rs is found from the worktree's
  // root. Both files exist only in the worktree, not in the main tree.
  put_file(linked_ / "docs" / "plan.md", "# Plan\nsee [a](a.md) and `src/lib.rs::parse_config`\n");
  put_file(linked_ / "docs" / "a.md", "x\n");
  put_file(linked_ / "src" / "lib.rs", "fn parse_config() {}\n");
  auto replies = call_tools({{"engineering_check_markdown", R"({"path":"docs/plan.md"})"},
                             {"engineering_check_markdown", R"({"path":""})"}});
  ASSERT_EQ(replies.size(), 2u);
  // "line" is the place of the reference in plan.md, and the line named in the detail is that of
  // the definition in lib.rs.
  EXPECT_EQ(answer(replies[0]),
            R"({"checks":[{"anchor":"a.md","detail":"Markdown 文件存在","line":2,"status":"ok"},)"
            R"({"anchor":"src/lib.rs::parse_config","detail":"符号定义位于第 1 行","line":2,"status":"ok"}],)"
            R"("path":"docs/plan.md","truncated":false})");
  EXPECT_EQ(answer(replies[1]), "error -32602: 请指定工作目录中的文件或子目录");
}

// The desktop's pool answers through the same router: the installed tools answer there too,
// without an index, for the project root of the request.
TEST_F(MemoryToolsTest, ThePoolsRouterAnswersWithTheInstalledTools) {
  put_file(linked_ / "notes.md", "[x](gone.md)\n");
  const auto message = json::parse(
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"engineering_check_markdown","arguments":{"path":"notes.md"}}})");
  ASSERT_TRUE(message);
  quelt_lib::engineering::install_engineering_tools();
  // The null pointer is the absent index; the root passed along is what the relative path is
  // resolved against.
  auto reply = quelt_lib::index::dispatch_index_rpc(*message, nullptr, linked_.string());
  // The handler is shared by the whole process. It is taken out before the first assertion on the
  // reply, because a failing ASSERT would return and leave it installed for later tests.
  quelt_lib::index::set_engineering_tool_handler({});
  ASSERT_TRUE(reply);
  // Going through text gives answer() the reply as a client would parse it.
  auto parsed = json::parse(json::to_compact(*reply));
  EXPECT_EQ(answer(*parsed),
            R"({"checks":[{"anchor":"gone.md","detail":"Markdown 文件已不存在","line":1,"status":"stale"}],)"
            R"("path":"notes.md","truncated":false})");
}

}  // namespace
}  // namespace quelt_test
