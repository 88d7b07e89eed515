/*
 * Exercises search over indexed conversations, from the query text to the hits, counts and
 * refusals. The fixture writes transcripts into a test agy home, an index pass brings them into
 * the vault, and searches then read the vault, so sessions have to be added before the pass that
 * should find them. Longer queries match as a phrase and mark the hit in bold, while one- and
 * two-character queries come back unmarked from a substring scan. A second fixture loads enough
 * text to make a search slow, for the concurrency and deadline cases.
 */
#include "vault/vault_search.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agy/agy_fixture.hpp"
#include "vault/vault_index.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::vault {
namespace {

using quelt_test::AgyHome;
using quelt_test::assistant_line;
using quelt_test::user_line;

constexpr const char* kProject = "/work/proj";

class VaultSearchTest : public ::testing::Test {
 protected:
  VaultSearchTest() : vault_(open_vault_db()) {}

  // One conversation per text, indexed.
  void index(const std::vector<std::string>& texts, const std::string& project = kProject) {
    // next_ keeps counting across calls, so a second call in the same test adds new sessions
    // instead of reusing s0, s1 and so on.
    for (const std::string& t : texts) {
      agy_.add_cli_session(project, "s" + std::to_string(next_++), "title", assistant_line(t));
    }
    vault_index_pass(*vault_, {project}, false, 60000);
  }

  std::vector<VaultHit> search(const std::string& q, std::optional<std::string> project = std::nullopt) {
    // With no project given, the search covers every indexed project.
    return search_vault_fts(*vault_, project, q, kVaultSearchLimit);
  }

  std::vector<std::string> snippets(const std::string& q) {
    std::vector<std::string> out;
    for (const VaultHit& h : search(q)) out.push_back(h.snippet);
    // Sorted so that the expected lists do not depend on the order in which hits come back.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before vault_, so the home is in place when the constructor opens the database and
  // outlives the connection.
  AgyHome agy_;
  std::shared_ptr<VaultConnection> vault_;
  int next_ = 0;
};

TEST_F(VaultSearchTest, PhraseAndSubstringQueries) {
  index({"the build failed", "rebuild later", "a say \"hello\" there", "100% done", "snake_case name",
         "plain text", "编译失败了", "编译成功"});
  struct Case {
    const char* query;
    std::vector<std::string> snippets;
  };
  // Queries are literal text, not query syntax: OR finds nothing because no text holds that
  // phrase, and % and _ match only the rows that contain those characters. The two-character
  // Chinese queries return whole unmarked texts, unlike "build", which is marked even inside
  // "rebuild".
  const Case cases[] = {
      {"build", {"re<b>build</b> later", "the <b>build</b> failed"}},
      {"BUILD", {"re<b>build</b> later", "the <b>build</b> failed"}},
      {"build failed", {"the <b>build failed</b>"}},
      {"\"hello\"", {"a say <b>&quot;hello&quot;</b> there"}},
      {"say OR plain", {}},
      {"%", {"100% done"}},
      {"_", {"snake_case name"}},
      {"编译", {"编译失败了", "编译成功"}},
      {"失败", {"编译失败了"}},
      {"  \t ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(snippets(c.query), c.snippets) << c.query;
}

TEST_F(VaultSearchTest, SnippetsAreEscapedHtmlWithOnlyTheMatchMarks) {
  index({"<i>x</i> & 'q' needle", "<img src=x onerror=1>",
         "words that are left out of the snippet <script>alert('x')</script> needles"});
  auto fts = search("needle");
  ASSERT_EQ(fts.size(), 2u);
  // The order is fixed for the checks below: the escaped text starts with an ampersand, which
  // sorts before the bytes of the ellipsis.
  std::sort(fts.begin(), fts.end(), [](const VaultHit& a, const VaultHit& b) { return a.snippet < b.snippet; });
  EXPECT_EQ(fts[0].snippet, "&lt;i&gt;x&lt;/i&gt; &amp; &#39;q&#39; <b>needle</b>");
  // Cut to 28 tokens, with the ellipsis where text was left out.
  EXPECT_EQ(fts[1].snippet, "…pt&gt;alert(&#39;x&#39;)&lt;/script&gt; <b>needle</b>s");
  // The query is the raw character, not its escaped form, so escaping must happen when the snippet
  // is made and not when the text is indexed.
  auto tag = search("<img");
  ASSERT_EQ(tag.size(), 1u);
  EXPECT_EQ(tag[0].snippet, "<b>&lt;img</b> src=x onerror=1&gt;");
  // Two characters take the scan path, which adds no marks but must escape all the same.
  auto like = search("=x");
  ASSERT_EQ(like.size(), 1u);
  EXPECT_EQ(like[0].snippet, "&lt;img src=x onerror=1&gt;");
}

TEST_F(VaultSearchTest, SubstringSnippetWindowAndAsciiCase) {
  // The match sits at offset 100, so the window has text to cut on both sides: 40 characters
  // before it, then 80 from the match on, 120 in all.
  const std::string text = std::string(100, 'x') + "ab" + std::string(200, 'y');
  index({text, "AB at start " + std::string(100, 'z')});
  auto hits = search("ab");
  ASSERT_EQ(hits.size(), 2u);
  for (const VaultHit& h : hits) {
    if (h.snippet.starts_with("x")) {
      EXPECT_EQ(h.snippet, std::string(40, 'x') + "ab" + std::string(78, 'y'));
    } else {
      // Found by LIKE, which ignores ASCII case; the window starts at the text's start.
      EXPECT_EQ(h.snippet, ("AB at start " + std::string(100, 'z')).substr(0, 112));
    }
  }
}

TEST_F(VaultSearchTest, MatchesOnlyTheTextNotTheOtherColumns) {
  // The path holds "userland" and the row's role is assistant, so a search that also looked at
  // those columns would find this row. The last check proves that the row was indexed at all.
  index({"nothing relevant"}, "/work/userland");
  EXPECT_TRUE(search("userland").empty());
  EXPECT_TRUE(search("assistant").empty());
  EXPECT_EQ(search("relevant").size(), 1u);
}

TEST_F(VaultSearchTest, HitFieldsProjectFilterAndUnknownSessions) {
  agy_.add_cli_session(kProject, "one", "The title", user_line("find this", "2024-05-01T10:00:00Z"),
                       "2099-01-01T00:00:00Z");
  // Only "one" gets a conversation file under the CLI root, and its hit is expected to be
  // resumable.
  agy_.add_conversation_file(agy_.cli(), "one");
  agy_.add_cli_session("/other", "two", "Other", user_line("find this too"));
  vault_index_pass(*vault_, {kProject, "/other"}, false, 60000);

  auto mine = search("find", std::string(kProject));
  ASSERT_EQ(mine.size(), 1u);
  // Comparing the whole dump pins key names, key order and units: both times are in milliseconds
  // since 1970, the first from the message and the second from the session.
  EXPECT_EQ(vault_hits_json(mine).dump(),
            R"([{"projectPath":"/work/proj","sessionId":"one","title":"The title","role":"user","tsMs":1714557600000,)"
            R"("snippet":"<b>find</b> this","mtime":4070908800000,"resumable":true}])");
  EXPECT_EQ(search("find").size(), 2u);

  // Removes the session's row but leaves its messages, so the hit must still come back, with a
  // placeholder title and zero mtime.
  ASSERT_TRUE(vault_->db->exec("DELETE FROM vault_sessions WHERE session_id = 'two'"));
  // Two characters, so the missing session is met on the substring path, where the searches above
  // used the phrase path.
  auto other = search("fi", std::string("/other"));
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].title, "（未知会话）");
  EXPECT_EQ(other[0].mtime, 0);
  EXPECT_FALSE(other[0].resumable);
}

TEST_F(VaultSearchTest, AtMostTheLimitAndNewestFirstForShortQueries) {
  std::string transcript;
  for (int i = 0; i < 100; ++i) {
    char stamp[32];
    // One message per second, from 10:00:00 for hit 0 to 10:01:39 for hit 99, so that newest first
    // has a single right answer.
    std::snprintf(stamp, sizeof stamp, "2024-05-01T10:%02d:%02dZ", i / 60, i % 60);
    transcript += user_line("hit " + std::to_string(i) + " zq", stamp);
  }
  agy_.add_cli_session(kProject, "many", "m", transcript);
  vault_index_pass(*vault_, {kProject}, false, 60000);
  auto phrase = search("hit");
  EXPECT_EQ(phrase.size(), 80u);
  auto scan = search("zq");
  ASSERT_EQ(scan.size(), 80u);
  EXPECT_EQ(scan.front().snippet, "hit 99 zq");
  // 80 rows counted down from 99 end at 20; the 20 oldest are left out.
  EXPECT_EQ(scan.back().snippet, "hit 20 zq");
}

TEST_F(VaultSearchTest, StatsCountFilesAndRows) {
  EXPECT_EQ(vault_stats(*vault_), std::make_pair(int64_t{0}, int64_t{0}));
  agy_.add_cli_session(kProject, "a", "a", user_line("x y z") + assistant_line("answer"));
  agy_.add_cli_session(kProject, "b", "b", user_line("b"));
  vault_index_pass(*vault_, {kProject}, false, 60000);
  // Two transcripts, and three messages: two in the first and one in the second.
  EXPECT_EQ(vault_stats(*vault_), std::make_pair(int64_t{2}, int64_t{3}));
}

// A query is refused beyond 256 code points; white space around it does not count.
TEST_F(VaultSearchTest, RefusesOverlongQueries) {
  index({"编译失败了"});
  struct Case {
    std::string query;
    bool refused;
  };
  // The first query is 2 + 254 = 256 code points but 260 bytes, so a limit counted in bytes would
  // refuse it. The third is 257 code points, one too many.
  const Case cases[] = {
      {"编译" + std::string(254, 'x'), false},
      {"  \t" + std::string(256, 'x') + "\n ", false},
      {"编" + std::string(256, 'x'), true},
      {std::string(100000, 'a'), true},
  };
  for (const Case& c : cases) {
    core::Result<std::vector<VaultHit>> hits = vault_search(*vault_, std::nullopt, c.query, kVaultSearchLimit);
    // Prints the length, since one of the queries is 100000 characters long.
    EXPECT_EQ(!hits.ok(), c.refused) << c.query.size();
    if (!hits.ok()) {
      EXPECT_EQ(hits.error(), "搜索内容过长，最多 256 个字符");
    }
  }
  auto found = vault_search(*vault_, std::nullopt, "编译", kVaultSearchLimit);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->size(), 1u);
}

// A search over many rows that all hold the phrase's words: slow, and cut off at its deadline.
class SlowVaultSearch : public VaultSearchTest {
 protected:
  SlowVaultSearch() {
    std::string transcript;
    std::string words;
    for (int i = 0; i < 30; ++i) words += "alpha build ";
    // Each of the 500 rows holds the two words 30 times, so a phrase built from them has many
    // places to start matching.
    for (int i = 0; i < 500; ++i) transcript += assistant_line(words);
    agy_.add_cli_session(kProject, "many", "m", transcript);
    vault_index_pass(*vault_, {kProject}, false, 60000);
  }
  // The cost of a phrase grows with the square of its length.
  static std::string long_phrase(int repeats) {
    std::string q;
    for (int i = 0; i < repeats; ++i) q += "alpha build ";
    return q;
  }
};

TEST_F(SlowVaultSearch, CountsAnswerWhileASearchRuns) {
  std::atomic<bool> searching{true};
  // Calls search_vault_fts directly because 250 repeats make 3000 characters, which vault_search
  // would refuse as too long.
  std::thread search([&] {
    (void)search_vault_fts(*vault_, std::nullopt, long_phrase(250), kVaultSearchLimit);
    searching = false;
  });
  // Gives the other thread time to get into its search before the count begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto began = std::chrono::steady_clock::now();
  const auto stats = vault_stats(*vault_);
  const auto took = std::chrono::steady_clock::now() - began;
  // Read before the join: if still true, the search was running for the whole count. If false, the
  // measured time would prove nothing.
  const bool overlapped = searching.load();
  // Joined before the ASSERT, which returns from the test on failure; destroying a joinable thread
  // would end the process.
  search.join();
  ASSERT_TRUE(overlapped) << "the search ended before the count: make it slower";
  EXPECT_EQ(stats, std::make_pair(int64_t{1}, int64_t{500}));
  EXPECT_LT(took, std::chrono::milliseconds(500));
}

TEST_F(SlowVaultSearch, StopsAtItsDeadline) {
  const auto began = std::chrono::steady_clock::now();
  // 21 repeats are 252 characters, the most that fit under the 256 limit, so the error can only
  // come from the deadline.
  auto cut = vault_search(*vault_, std::nullopt, long_phrase(21), kVaultSearchLimit, std::chrono::milliseconds(0));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "搜索超时，请换用更短或更具体的关键词");
  // The connection is usable afterwards, and without a deadline in reach the search answers.
  auto found = vault_search(*vault_, std::nullopt, "alpha build", kVaultSearchLimit);
  ASSERT_TRUE(found.ok()) << found.error();
  // All 500 rows match, so a full page shows that the search was not cut short.
  EXPECT_EQ(found->size(), static_cast<size_t>(kVaultSearchLimit));
}

TEST(VaultWithoutConnection, BehavesAsEmpty) {
  // A default-constructed connection has to answer like an empty vault, with no hits and zero
  // counts.
  VaultConnection none;
  EXPECT_TRUE(search_vault_fts(none, std::nullopt, "anything", 80).empty());
  EXPECT_EQ(vault_stats(none), std::make_pair(int64_t{0}, int64_t{0}));
}

TEST(IsAgyCliPath, OnlyTheCliRootCounts) {
  AgyHome agy;
  agy.add_conversation_file(agy.app(), "app-only");
  // The .pb extension counts as well, and the id is trimmed before the lookup, so the padded form
  // below is found.
  agy.add_conversation_file(agy.cli(), "cli", ".pb");
  EXPECT_FALSE(is_agy_cli_path("app-only"));
  EXPECT_TRUE(is_agy_cli_path(" cli "));
  EXPECT_FALSE(is_agy_cli_path("  "));
}

}  // namespace
}  // namespace quelt_lib::vault
