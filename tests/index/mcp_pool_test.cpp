// The shared pool's request handling: its checks in their order, the two envelope forms, how a
// root is found registered, the replies, the counters, reopening and eviction.
#include "index/mcp_pool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "index/index_db.hpp"
#include "index/index_rpc.hpp"
#include "index/mcp_pool_evict.hpp"
#include "state/app_state.hpp"
#include "support/temp_home.hpp"

namespace quelt_lib::index::mcp_pool {
namespace {

namespace fs = std::filesystem;

// These tests call handle_mcp_pool_request directly, without a socket. FakeExchange carries a
// prepared body and keeps the first reply, and the fixture's post() hands it to the handler with a
// token and returns the reply as an Answer. Within one test the posts share one pool and one
// AppState, so the counters and entries add up from call to call. The project is registered in the
// configuration from the start, but its directory and index exist only after make_index(), which
// lets a test post before there is any index.
class FakeExchange : public core::http::Exchange {
 public:
  FakeExchange(std::string body, bool tooLarge) : body_(std::move(body)), tooLarge_(tooLarge) {}
  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::vector<core::http::Header>& headers() const override { return headers_; }
  std::string header(std::string_view) const override { return ""; }
  const std::string& body() const override { return body_; }
  bool body_too_large() const override { return tooLarge_; }
  void respond(core::http::Reply reply) override {
    if (!reply_) reply_ = std::move(reply);
  }
  std::optional<core::http::Reply> reply_;

 private:
  std::string method_ = "POST", target_ = "/quelt-mcp-pool", body_;
  std::vector<core::http::Header> headers_;
  bool tooLarge_;
};

struct Answer {
  unsigned status = 0;
  std::string body;
  std::string contentType;
};

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";

class McpPoolTest : public ::testing::Test {
 protected:
  // config() calls project(), which reads dir_, so dir_ has to stay declared above app_: members
  // are initialized in declaration order, whatever this list says.
  McpPoolTest() : app_(config()) {}
  Config config() {
    Config c = default_config();
    c.projects.push_back(ProjectEntry{project(), "proj", std::nullopt, false});
    return c;
  }
  std::string project() const { return (dir_.path() / "proj").string(); }

  // Without a token the project's own is used. An empty string is still a token and is sent as it
  // is, which the refusal test relies on.
  Answer post(const std::string& body, std::optional<std::string> token = std::nullopt, bool tooLarge = false) {
    FakeExchange exchange(body, tooLarge);
    handle_mcp_pool_request(*pool_, app_, exchange, token ? *token : mcp_pool_token_for(*pool_, project()));
    EXPECT_TRUE(exchange.reply_);
    // The expectation above does not leave the function, so a handler that never replied yields
    // status 0 here instead of reading an empty optional.
    if (!exchange.reply_) return {};
    Answer a{exchange.reply_->status, exchange.reply_->body, ""};
    for (const core::http::Header& h : exchange.reply_->headers) {
      if (h.name == "Content-Type") a.contentType = h.value;
    }
    return a;
  }
  // The root is quoted and escaped by the JSON library, while rpc is pasted in raw, so a test can
  // put broken bytes there.
  static std::string envelope(const std::string& root, const std::string& rpc = kPing) {
    return R"({"projectRoot":)" + core::json::ordered_json(root).dump() + R"(,"rpc":)" + rpc + "}";
  }
  std::string stats() { return mcp_pool_stats_json(mcp_pool_stats(*pool_)).dump(); }
  // The text is compared whole, so the order of the keys matters as well as the numbers.
  static std::string stats_of(int active, int opens, int reuse, int requests) {
    return "{\"activeProjects\":" + std::to_string(active) + ",\"totalOpens\":" + std::to_string(opens) +
           ",\"reuseHits\":" + std::to_string(reuse) + ",\"totalRequests\":" + std::to_string(requests) + "}";
  }
  // A failed assertion returns from this helper only; the calling test runs on. The signature 'fn
  // alpha()' is the text a later test looks for in the search reply.
  void make_index() {
    fs::create_directories(project());
    auto db = open_index_db(index_db_path(project()));
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec("INSERT INTO files (id, rel_path, mtime_ms, lang) VALUES (1, 'a.rs', 0, 'rust');"
                         "INSERT INTO symbols (file_id, name, kind, is_def, start_line, end_line, signature) "
                         "VALUES (1, 'alpha', 'function', 1, 1, 2, 'fn alpha()')"));
  }

  quelt_test::TempHome home_;
  quelt_test::TempDir dir_;
  AppState app_;
  std::shared_ptr<McpPool> pool_ = mcp_pool_new();
};

TEST_F(McpPoolTest, TheTokenIsCheckedFirstAndRefusalsLeaveTheCountersAlone) {
  std::string upper = mcp_pool_token_for(*pool_, project());
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& token : {std::string(), upper, std::string("x")}) {
    // With a valid token this body would give 400 "invalid json", so a 403 shows that the token is
    // looked at before the body is parsed.
    Answer a = post("not json", token);
    EXPECT_EQ(a.status, 403u) << token;
    EXPECT_EQ(a.body, "forbidden");
    EXPECT_EQ(a.contentType, "text/plain; charset=UTF-8");
  }
  // The token is valid but the root is unknown, and the reply differs from the "forbidden" given
  // for a registered root that belongs to another token.
  EXPECT_EQ(post(envelope("/not/registered")).body, "unregistered project");
  EXPECT_EQ(post(envelope("/not/registered")).status, 403u);
  EXPECT_EQ(stats(), stats_of(0, 0, 0, 0));
}

// A token is issued for one terminal's project: another registered project's index is not its to read.
TEST_F(McpPoolTest, ATokenAnswersOnlyItsOwnProject) {
  make_index();
  const std::string other = (dir_.path() / "other").string();
  fs::create_directories(other);
  fs::create_directories(project() + "/sub");
  {
    // The braces give the configuration's lock back before the posts below pass the same app_ to
    // the handler.
    std::lock_guard<std::mutex> lock(app_.config.mu);
    app_.config.value.projects.push_back(ProjectEntry{other, "other", std::nullopt, false});
  }
  const std::string tokenA = mcp_pool_token_for(*pool_, project());
  EXPECT_EQ(mcp_pool_token_for(*pool_, project() + "/"), tokenA);
  EXPECT_NE(mcp_pool_token_for(*pool_, other), tokenA);
  Answer crossed = post(envelope(other), tokenA);
  EXPECT_EQ(crossed.status, 403u);
  EXPECT_EQ(crossed.body, "forbidden");
  EXPECT_EQ(post(envelope(project()), tokenA).status, 200u);
  // The other project has no index, yet the ping is answered with 200.
  EXPECT_EQ(post(envelope(other), mcp_pool_token_for(*pool_, other)).status, 200u);
  // A terminal opened in a folder of the project reads the project's index.
  EXPECT_EQ(post(envelope(project()), mcp_pool_token_for(*pool_, project() + "/sub")).status, 200u);
  EXPECT_EQ(post(envelope(other), mcp_pool_token_for(*pool_, project() + "/sub")).status, 403u);
}

TEST_F(McpPoolTest, BodiesUpToTheLimitAreReadAndLongerOrBrokenOnesRefused) {
  std::string atLimit = envelope(project());
  // Trailing spaces are legal JSON whitespace, so the body grows to exactly the limit and still
  // parses.
  atLimit.append(kPoolBodyLimit - atLimit.size(), ' ');
  ASSERT_EQ(atLimit.size(), kPoolBodyLimit);
  EXPECT_EQ(post(atLimit).status, 200u);
  // One body is a byte too long without the exchange's flag, one is empty with the flag set, and
  // one holds a byte that is not UTF-8. They get "bad request", not the "invalid json" of a body
  // that fails to parse.
  struct Case {
    std::string body;
    bool tooLarge;
  } cases[] = {{atLimit + " ", false}, {"", true}, {envelope(project(), "\"\xff\""), false}};
  for (const Case& c : cases) {
    Answer a = post(c.body, std::nullopt, c.tooLarge);
    EXPECT_EQ(a.status, 400u) << c.body.size();
    EXPECT_EQ(a.body, "bad request");
  }
}

TEST_F(McpPoolTest, TheEnvelopeIsAnObjectOrAPairAndNothingElse) {
  const std::string root = core::json::ordered_json(project()).dump();
  // The pair form puts the message first and the root second. The object form takes its keys in
  // either order and ignores unknown ones.
  for (const std::string& good : std::vector<std::string>{envelope(project()), " [" + std::string(kPing) + "," + root + "] \n",
                                  R"({"rpc":)" + std::string(kPing) + R"(,"extra":1,"projectRoot":)" + root + "}"}) {
    EXPECT_EQ(post(good).status, 200u) << good;
  }
  // A repeated rpc or projectRoot is refused rather than the last one winning, and so are text
  // after the object, a root that is not a string, and arrays of one or three elements.
  for (const std::string& bad : std::vector<std::string>{
        std::string(""), std::string("{}"), R"({"projectRoot":)" + root + "}", std::string(R"({"rpc":null})"),
        envelope(project()) + "x", R"({"rpc":1,"rpc":2,"projectRoot":)" + root + "}",
        R"({"rpc":1,"projectRoot":)" + root + R"(,"projectRoot":)" + root + "}", std::string(R"({"rpc":1,"projectRoot":5})"),
        "[" + std::string(kPing) + "]", "[" + std::string(kPing) + "," + root + ",1]", "[" + root + "," + root + "," + root + "]",
        std::string("\"text\"")}) {
    Answer a = post(bad);
    EXPECT_EQ(a.status, 400u) << bad;
    EXPECT_EQ(a.body, "invalid json") << bad;
  }
}

TEST_F(McpPoolTest, SpellingsOfARegisteredRootShareOneEntry) {
  make_index();
  const fs::path link = dir_.path() / "link";
  fs::create_symlink(project(), link);
  EXPECT_EQ(post(envelope(project())).status, 200u);
  EXPECT_EQ(post(envelope(project() + "/")).status, 200u);
  EXPECT_EQ(post(envelope(link.string())).status, 200u);
  // Three requests reach one entry: the first opens the index and the other two reuse it, hence
  // one open, two reuses and three requests.
  EXPECT_EQ(stats(), stats_of(1, 1, 2, 3));
  {
    // The entries are read directly here, so the pool's lock is needed, and it is released before
    // the eviction and the post that use the same pool.
    std::lock_guard<std::mutex> lock(pool_->mu);
    ASSERT_EQ(pool_->entries.size(), 1u);
  }
  // An entry keeps the database path of the spelling that made it.
  mcp_pool_evict(*pool_, link.string());
  EXPECT_EQ(post(envelope(link.string())).status, 200u);
  std::lock_guard<std::mutex> lock(pool_->mu);
  EXPECT_EQ(pool_->entries.begin()->second->dbPath, index_db_path(link.string()));
}

TEST_F(McpPoolTest, RepliesAre200WithCompactJsonOr204WithoutABody) {
  make_index();
  Answer a = post(envelope(project()));
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.contentType, "application/json");
  // The keys come out in alphabetical order, not in the order of the request.
  EXPECT_EQ(a.body, R"({"id":7,"jsonrpc":"2.0","result":{}})");
  // The message has no id, so it is a notification and there is nothing to send back.
  Answer none = post(envelope(project(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(none.status, 204u);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(none.contentType, "");
}

TEST_F(McpPoolTest, AnEntryWithoutIndexOpensItOnceTheFileExistsAndEvictionOpensAfresh) {
  const std::string search =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_symbols","arguments":{"query":"alpha"}}})";
  Answer missing = post(envelope(project(), search));
  EXPECT_EQ(missing.status, 200u);
  EXPECT_EQ(missing.body.find("fn alpha()"), std::string::npos);
  // The entry exists but holds no open index: one active project, zero opens.
  EXPECT_EQ(stats(), stats_of(1, 0, 0, 1));

  make_index();
  Answer found = post(envelope(project(), search));
  EXPECT_NE(found.body.find("fn alpha()"), std::string::npos) << found.body;
  // The same entry is found again, which counts as a reuse, and only now is the index opened, so
  // both counters move on one request.
  EXPECT_EQ(stats(), stats_of(1, 1, 1, 2));

  mcp_pool_evict(*pool_, project() + "/");
  // Eviction lowers only the active count; the totals keep running. The trailing slash still finds
  // the entry.
  EXPECT_EQ(stats(), stats_of(0, 1, 1, 2));
  mcp_pool_evict(*pool_, project());  // nothing left to evict
  EXPECT_EQ(post(envelope(project())).status, 200u);
  // The post makes a new entry, so opens rise to 2 while reuses stay at 1.
  EXPECT_EQ(stats(), stats_of(1, 2, 1, 3));
}

}  // namespace
}  // namespace quelt_lib::index::mcp_pool
