// The local state server as the agents reach it: replies per event through the built relay, the
// route table, query and header parsing, the delivery limit, the picker token, body and time
// limits, and a port that is taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "core/thread.hpp"
#include "hook_fixture.hpp"
#include "hooks/hook_install.hpp"
#include "hooks/hook_server.hpp"
#include "hooks/neighbours.hpp"
#include "terminals/engineering_link.hpp"
#include "support/loopback_server.hpp"

namespace quelt_test {
namespace {

namespace hooks = quelt_lib::hooks;
namespace qc = quelt_lib::core;
namespace json = qc::json;
using namespace std::chrono_literals;

// Replies are compared as text, so these constants also fix the spacing. kStop answers a Stop
// event, and kAllow answers a PreToolUse to which no gate objects.
constexpr const char* kStop = R"({"decision":"stop"})";
constexpr const char* kAllow = R"({"decision":"allow"})";

// A raw connection to the server, for what a well-behaved client would never send.
class RawClient {
 public:
  // A constructor cannot use the ASSERT macros, which return from the function, so a failed
  // connect is recorded and the object still comes into being. The next send then fails on its
  // own.
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect";
  }
  ~RawClient() { ::close(fd_); }
  // Lends the descriptor for calls this class does not wrap. The object stays its owner and closes
  // it in the destructor.
  int fd() const { return fd_; }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the whole test program. The socket blocks, so one call is expected to take all the
  // bytes.
  void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // Everything until the server closes; nullopt when it has not closed within `limit`.
  std::optional<std::string> read_to_close(std::chrono::milliseconds limit) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The time left is worked out anew in each round, so a server that sends a little at a time
      // cannot stretch the limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close. An error such as a reset counts as a close too, which matters
      // when the server refuses a request and drops the connection with part of the body unread.
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

class ServerTest : public HookServerTest {
 protected:
  // A raw request has to name this host and port itself, because the server refuses a head without
  // them with 403.
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
};

TEST_F(ServerTest, RelayPrintsTheReplyForEachEvent) {
  const uint64_t gen = add_terminal("t1");
  // Event names match exactly and must be strings under the key `hookEventName`. A lower case
  // `stop`, the number 7, the key `event` and a JSON array all fall through to the empty reply.
  struct Case {
    std::string payload;
    std::string want;
  } cases[] = {
      {R"({"hookEventName":"Stop","conversationId":"c1"})", kStop},
      {R"({"hookEventName":"PreToolUse","toolCall":{"name":"read_file"}})", kAllow},
      {R"({"hookEventName":"PreToolUse","toolCall":{"name":"ask_question"}})", kAllow},
      {R"({"hookEventName":"PostToolUse"})", "{}"},
      {R"({"hookEventName":"SessionStart"})", "{}"},
      {R"({"hookEventName":"stop"})", "{}"},
      {R"({"hookEventName":7})", "{}"},
      {R"({"event":"Stop"})", "{}"},
      {"[1]", "{}"},
  };
  for (const Case& c : cases) {
    // The second generation belongs to no terminal, and the answers must still be the same, since
    // they depend on the payload alone.
    for (uint64_t g : {gen, gen + 1000}) {  // current and stale alike
      RelayRun r = hook_relay(c.payload, "t1", g);
      EXPECT_TRUE(r.status.success()) << r.status.to_string();
      EXPECT_EQ(r.out, c.want) << c.payload;
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(ServerTest, HookRepliesCarryTheirContentTypes) {
  // The content type tells a post that was understood from one that was not, even where both
  // bodies are `{}`. The fifth case is a Stop with a byte that is not UTF-8: it counts as
  // unreadable and gets the empty reply.
  struct Case {
    std::string method, body, reply, type;
  } cases[] = {
      {"POST", R"({"hookEventName":"Stop"})", kStop, "application/json"},
      {"POST", R"({"hookEventName":"PreToolUse"})", kAllow, "application/json"},
      {"POST", R"({"hookEventName":"PostToolUse"})", "{}", "application/json"},
      {"POST", "not json", "{}", "text/plain; charset=UTF-8"},
      {"POST", "{\"hookEventName\":\"Stop\",\"x\":\"\xff\"}", "{}", "text/plain; charset=UTF-8"},
      {"OPTIONS", "", "{}", "text/plain; charset=UTF-8"},
  };
  for (const Case& c : cases) {
    auto r = request(c.method, "/quelt-hook?tab=t1&gen=3", c.body);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    ASSERT_NE(r.header("Content-Type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), c.type) << c.body;
  }
  // Reports go out after the answers. Without this wait, the check for an empty list could pass
  // simply by being early.
  settle();
  EXPECT_TRUE(statuses().empty());  // t1 generation 3 is no live terminal
}

TEST_F(ServerTest, RouteTableAnswersUnknownPathsWith404) {
  // Paths match whole and with their case, after the query is cut off: `/quelt-hookx?tab=t` is
  // compared as `/quelt-hookx`. A trailing slash makes another path.
  for (std::string target : {"/quelt-hook/", "/Quelt-hook", "/quelt-hook2", "/", "/quelt-hookx?tab=t", "/quelt",
                                   "/quelt-statusline/", "/QUELT-DESIGN"}) {
    for (std::string method : {"GET", "POST", "OPTIONS"}) {
      auto r = request(method, target, R"({"hookEventName":"Stop"})");
      EXPECT_EQ(r.status, 404) << method << " " << target;
      EXPECT_EQ(r.body, "") << target;
    }
  }
  auto status = request("OPTIONS", "/quelt-statusline", "");
  // The status line route answers OPTIONS with an empty body, while the hook route answers it with
  // `{}`.
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "");
}

TEST_F(ServerTest, OnlyTheDesignRoutesAnswerAPreflight) {
  for (std::string target : {"/quelt-design", "/quelt-design-off", "/quelt-design?x=1"}) {
    auto r = request("OPTIONS", target);
    EXPECT_EQ(r.status, 204) << target;
    EXPECT_EQ(r.body, "");
    std::vector<std::pair<std::string, std::string>> acao;
    for (const auto& h : r.headers) {
      // Collects by prefix instead of looking up three names, so an additional Access-Control
      // header fails the comparison as well. Their order is compared too.
      if (h.name.rfind("Access-Control-", 0) == 0) acao.emplace_back(h.name, h.value);
    }
    EXPECT_EQ(acao, (std::vector<std::pair<std::string, std::string>>{{"Access-Control-Allow-Origin", "*"},
                                                                       {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                                                                       {"Access-Control-Allow-Headers", "Content-Type"}}));
    EXPECT_EQ(r.header("Content-Type"), nullptr);
  }
}

TEST(QueryParsing, TabAndGenerationAreTakenRaw) {
  struct Case {
    std::string target, key, value;
  } cases[] = {
      {"/p?tab=x&tab=y", "tab", "x"},
      {"/p?tabs=x&tab=y", "tab", "y"},
      {"/p?tabs=x", "tab", ""},
      {"/p?tab", "tab", ""},
      {"/p?tab&tab=z", "tab", "z"},
      {"/p?tab=a%20b", "tab", "a%20b"},
      {"/p?tab=a+b", "tab", "a+b"},
      {"/p?tab=a=b", "tab", "a=b"},
      {"/p?tab=", "tab", ""},
      {"/p", "tab", ""},
      {"/p?gen=7&tab=t", "tab", "t"},
      {"/p?x=1&gen=+7", "gen", "+7"},
      {"/p??tab=1", "tab", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hooks::query_value(c.target, c.key), c.value) << c.target;

  // A generation is decimal digits with at most one plus before them. Anything else gives 0, and
  // so does a number past the largest 64-bit value instead of wrapping round. Zero serves as the
  // failure value because a post with generation 0 reaches no terminal.
  struct Gen {
    std::string text;
    uint64_t value;
  } gens[] = {{"7", 7}, {"+7", 7}, {"007", 7}, {"-7", 0}, {"07x", 0}, {"", 0}, {"+", 0}, {"++7", 0}, {" 7", 0},
              {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0}, {"1e3", 0}};
  for (const Gen& g : gens) EXPECT_EQ(hooks::parse_generation(g.text), g.value) << g.text;
}

TEST_F(ServerTest, APostReachesTheSessionOnlyWithItsExactTabAndGeneration) {
  // The id really contains the three characters `%20`. A server that decoded the query would look
  // for `a b` and miss this terminal.
  const uint64_t gen = add_terminal("a%20b");
  // A second live terminal supplies a generation that is valid, but for another tab. The pair has
  // to match, not just each half.
  const uint64_t other = add_terminal("x");
  const std::string g = std::to_string(gen);
  struct Case {
    std::string query;
    bool reported;
  } cases[] = {
      {"?tab=a%20b&gen=" + g, true},
      {"?gen=" + g + "&tab=a%20b", true},
      {"?tab=a%20b&gen=+" + g, true},
      {"?tab=a%20b&gen=-" + g, false},
      {"?tab=a%20b&gen=" + g + "x", false},
      {"?tab=a%20b&gen=", false},
      {"?tab=a%20b", false},
      {"?tab=a%20b&gen=" + std::to_string(other), false},
      {"?tabs=a%20b&gen=" + g, false},
      {"?tab=a%20b&tab=x&gen=" + g, true},
      {"?tab=x&tab=a%20b&gen=" + g, false},
  };
  for (const Case& c : cases) {
    // Each case counts its own reports, so those of the case before are removed first.
    ui.clear();
    auto r = request("POST", "/quelt-hook" + c.query, R"({"hookEventName":"SessionStart"})");
    EXPECT_EQ(r.body, "{}");
    // The cases that expect no report depend on this wait: only after it does a count of zero mean
    // that none is coming.
    settle();
    EXPECT_EQ(statuses().size(), c.reported ? 1u : 0u) << c.query;
  }
}

TEST_F(ServerTest, TheGateSeesTheTokenAndItsDecisionReplacesTheDefault) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> tokens;
    std::vector<std::string> emitted;
  };
  // The callbacks stay installed in the server's process, so they share ownership of this record.
  // A reference to a local would dangle if one were called after the test body had returned.
  auto seen = std::make_shared<Seen>();
  hooks::HookNeighbours n;
  n.engineeringGate = [seen](const std::string& tab, const std::string& token, const std::string& event,
                             const json::Value&) {
    std::lock_guard lock(seen->mu);
    seen->tokens.push_back(tab + "|" + token + "|" + event);
    hooks::GateReply g;
    // An empty reply leaves the default answer in place, so here just the PreToolUse post is
    // answered by the gate.
    if (event == "PreToolUse") g.reply = hooks::gate_deny_reply("只读阶段：先批准批次");
    // A gate that reports a change makes the server announce the tab's state through emitState.
    // SessionEnd reports none, which is why its tab is missing from the emitted list.
    g.changed = event != "SessionEnd";
    return g;
  };
  hooks::set_hook_neighbours(n);
  quelt_lib::terminals::EngineeringLink link;
  link.emitState = [seen](const std::string& tab) {
    std::lock_guard lock(seen->mu);
    seen->emitted.push_back(tab);
  };
  quelt_lib::terminals::set_engineering_link(link);
  const uint64_t gen = add_terminal("t1");

  // The refusal replaces the `allow` this post would get otherwise. The Stop after it gets the
  // default, as the gate gave no reply of its own.
  RelayRun r = hook_relay(R"({"hookEventName":"PreToolUse","toolCall":{"name":"write_file"}})", "t1", gen, "tok-1");
  EXPECT_EQ(r.out, R"({"decision":"deny","reason":"只读阶段：先批准批次"})");
  r = hook_relay(R"({"hookEventName":"Stop"})", "t1", gen, "tok-1");
  EXPECT_EQ(r.out, kStop);
  // The generation is stale and the token is empty, yet the gate is still asked. It is given no
  // generation, so judging the token is its own task.
  hook_relay(R"({"hookEventName":"SessionEnd"})", "t1", gen + 5, "");

  // Header names match in any case, and of two token headers the first counts: the gate sees
  // `mixed`. Tab `t2` was never registered and reaches the gate all the same.
  auto headers = request("POST", "/quelt-hook?tab=t2", R"({"hookEventName":"X"})",
                         {{"x-QuElT-hook-TOKEN", "mixed"}, {"X-QUELT-Hook-Token", "second"}});
  EXPECT_EQ(headers.body, "{}");
  settle();
  std::lock_guard lock(seen->mu);
  // Each post is answered before the next is sent, so the order of the entries is certain. The
  // third has an empty middle part for its empty token.
  EXPECT_EQ(seen->tokens, (std::vector<std::string>{"t1|tok-1|PreToolUse", "t1|tok-1|Stop", "t1||SessionEnd", "t2|mixed|X"}));
  EXPECT_EQ(seen->emitted, (std::vector<std::string>{"t1", "t1", "t2"}));
  // The gate's refusal does not stop the session's own state work.
  EXPECT_EQ(statuses().size(), 2u);
}

TEST_F(ServerTest, AtMostEightDeliveryRequestsRunAtOnce) {
  // One mutex guards the whole struct and one condition variable serves both directions: bridges
  // announce that they have entered, and the test lets them go by tab id.
  struct Bridge {
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    std::set<std::string> released;  // tab ids whose bridge may answer
    bool all = false;
    std::vector<std::string> threads;
  };
  auto b = std::make_shared<Bridge>();
  hooks::HookNeighbours n;
  n.deliveryBridge = [b](qc::http::Exchange& req, const std::string& tab, uint64_t gen, const std::string& token) {
    std::unique_lock lock(b->mu);
    ++b->entered;
    b->threads.push_back(qc::current_thread_name());
    b->cv.notify_all();
    // Holds this request, and with it one of the eight slots, until the test releases its tab. The
    // predicate also covers a release that came before the request did.
    b->cv.wait(lock, [&] { return b->all || b->released.contains(tab); });
    // The answer is written without the lock, so that a slow connection cannot hold up the other
    // bridges or the test.
    lock.unlock();
    hooks::bridge_json_response(req, 200, {{"tab", tab}, {"gen", gen}, {"token", token}});
  };
  hooks::set_hook_neighbours(n);
  // Returns false if the count is not reached within 20 s, so a server that lets too few in fails
  // the test instead of hanging it.
  auto wait_entered = [&](int count) {
    std::unique_lock lock(b->mu);
    return b->cv.wait_for(lock, 20s, [&] { return b->entered >= count; });
  };
  // An empty tab id releases everybody, including requests still to come.
  auto release = [&](const std::string& tab) {
    std::lock_guard lock(b->mu);
    if (tab.empty()) b->all = true;
    b->released.insert(tab);
    // All waiters are woken, because each waits for its own tab; waking a single one could pick a
    // bridge that has to go on waiting.
    b->cv.notify_all();
  };

  std::vector<std::future<qc::http::Response>> running;
  for (int i = 0; i < 8; ++i) {
    // The launch policy is needed: a deferred call would not start before get(), and the eight
    // would never be inside together.
    running.push_back(std::async(std::launch::async, [this, i] {
      return request("POST", "/quelt-delivery?tab=t" + std::to_string(i) + "&gen=+4", R"({"action":"status"})",
                     {{"x-quelt-hook-token", "k"}});
    }));
  }
  // The limit is known to be reached only once all eight are inside their bridges. Asking for a
  // ninth earlier might find a free slot.
  ASSERT_TRUE(wait_entered(8));
  // Tab `t9` is never released, so this call returns only because the refusal comes without
  // entering the bridge.
  auto refused = request("POST", "/quelt-delivery?tab=t9&gen=4", R"({"action":"status"})");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"请求过多，请稍后重试"})");
  ASSERT_NE(refused.header("Content-Type"), nullptr);
  EXPECT_EQ(*refused.header("Content-Type"), "application/json");
  // Hook posts go on while the bridges wait.
  EXPECT_EQ(request("POST", "/quelt-hook", R"({"hookEventName":"Stop"})").body, kStop);

  release("t0");
  auto first = running[0].get();
  EXPECT_EQ(first.status, 200);
  // The query said `gen=+4`, and the bridge was given the number 4.
  EXPECT_EQ(first.body, R"({"tab":"t0","gen":4,"token":"k"})");
  // One has finished: the next is let in.
  release("t10");
  // `t10` was released beforehand, so this request can run in the test's own thread without
  // blocking it.
  EXPECT_EQ(request("POST", "/quelt-delivery?tab=t10", "{}").status, 200);
  // Must come before the loop below, whose get() calls wait for bridges that are still held.
  release("");
  for (size_t i = 1; i < running.size(); ++i) EXPECT_EQ(running[i].get().status, 200);
  std::lock_guard lock(b->mu);
  // The first eight and `t10` make nine. The refused request would have made ten, so this shows
  // that the bridge never saw it.
  EXPECT_EQ(b->entered, 9);
  for (const std::string& name : b->threads) EXPECT_EQ(name, "quelt-delivery-http");
}

TEST_F(ServerTest, WithoutEngineeringRecordsTheBridgeKnowsNoTerminal) {
  // No bridge is installed, and the answer is a refusal of the terminal, not a missing route.
  auto r = request("POST", "/quelt-delivery?tab=t1&gen=1", R"({"action":"propose"})", {{"X-QUELT-Hook-Token", "x"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"该终端未登记或令牌无效"})");
  // A bridge that throws still gives its slot back: nine more requests are all let in.
  hooks::HookNeighbours n;
  n.deliveryBridge = [](qc::http::Exchange& req, const std::string&, uint64_t, const std::string&) {
    if (req.body_too_large()) return req.respond({413, {}, "big"});
    throw std::runtime_error("bridge failed");
  };
  hooks::set_hook_neighbours(n);
  // Nine is one more than there are slots. If a throw kept its slot, the ninth request would get
  // the 429 answer and the check inside the loop would fail.
  for (int i = 0; i < 9; ++i) {
    qc::http::Request req;
    req.method = "POST";
    req.target = "/quelt-delivery";
    // Called directly because here the failed exchange is the expected result.
    auto reply = qc::http::loopback_request(port(), req, 10s);
    EXPECT_FALSE(reply.ok());  // closed without an answer
  }
  // One byte more than 64 KiB. The route still calls the bridge for a body that is too large and
  // leaves the answer to it, as the bridge's own text shows.
  auto big = request("POST", "/quelt-delivery", std::string(65537, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "big");
}

// An index server keeps its pool connection: every call on it carries and is checked by its own
// token, and nothing but pool calls from a loopback name is answered there.
TEST_F(ServerTest, AKeptPoolConnectionChecksEveryCallAndTakesPoolCallsOnly) {
  hooks::HookNeighbours n;
  n.mcpPool = [](qc::http::Exchange& req, const std::string& token) {
    // The pool judges the token on each call, so a connection that once had a good one gains
    // nothing by it.
    if (token != "good") return req.respond({403, {}, "forbidden"});
    req.respond({200, {{"Content-Type", "application/json"}}, "pool:" + req.body()});
  };
  hooks::set_hook_neighbours(n);
  // Builds a call without sending it, so that the token and the path can change from one call to
  // the next on the same link.
  auto call = [](const std::string& target, const std::string& token, const std::string& body) {
    qc::http::Request r;
    r.method = "POST";
    r.target = target;
    r.headers = {{"X-QUELT-Mcp-Token", token}};
    r.body = body;
    return r;
  };
  qc::http::KeptLoopbackConnection link;
  // Each body has its own number and comes back after `pool:`, which ties every accepted answer to
  // its call.
  auto first = link.request(port(), call("/quelt-mcp-pool", "good", "1"), 10s);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->body, "pool:1");
  EXPECT_EQ(*first->header("Connection"), "keep-alive");
  // A refused token costs this one call. The link can be used again right after it, as the third
  // call shows.
  auto refused = link.request(port(), call("/quelt-mcp-pool", "bad", "2"), 10s);
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(refused->status, 403);
  auto again = link.request(port(), call("/quelt-mcp-pool", "good", "3"), 10s);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->body, "pool:3");
  // Another route on the kept connection is refused and ends it; the hook route itself still
  // answers on a connection of its own.
  auto other = link.request(port(), call("/quelt-hook", "good", R"({"hookEventName":"Stop"})"), 10s);
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(*other->header("Connection"), "close");
  EXPECT_EQ(request("POST", "/quelt-hook", R"({"hookEventName":"Stop"})").body, kStop);
}

TEST_F(ServerTest, PoolRequestsRunOnTheirOwnThreadsWithTheirToken) {
  // Sent before any pool is installed: the route exists, but answers 503.
  EXPECT_EQ(request("POST", "/quelt-mcp-pool", "{}", {{"X-QUELT-Mcp-Token", "t"}}).status, 503);

  // A promise used as a gate. The future is shared because the pool callback, which has to be
  // copyable, keeps it.
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  hooks::HookNeighbours n;
  n.mcpPool = [opened](qc::http::Exchange& req, const std::string& token) {
    // Only the request with the token `slow` waits, so the others show whether it blocks them.
    if (token == "slow") opened.wait();
    req.respond({200, {{"Content-Type", "application/json"}}, token + ":" + req.body()});
  };
  hooks::set_hook_neighbours(n);
  auto slow = std::async(std::launch::async, [this] {
    return request("POST", "/quelt-mcp-pool", "a", {{"x-quelt-mcp-token", "slow"}});
  });
  // A pool request that takes its time holds up neither the server nor another pool request.
  EXPECT_EQ(request("POST", "/quelt-mcp-pool?x", "b", {{"X-Quelt-Mcp-Token", "fast"}}).body, "fast:b");
  // Without a token header the pool gets an empty token and decides for itself; the server does
  // not refuse the call.
  EXPECT_EQ(request("POST", "/quelt-mcp-pool", "c").body, ":c");
  EXPECT_EQ(request("POST", "/quelt-hook", R"({"hookEventName":"Stop"})").body, kStop);
  // Has to come before the get() below, which would otherwise wait for a request that itself waits
  // for this gate.
  gate->set_value();
  EXPECT_EQ(slow.get().body, "slow:a");
}

TEST_F(ServerTest, DesignPostsCountOnlyWithThePickersToken) {
  struct Picks {
    std::mutex mu;
    std::vector<std::string> got;
  };
  auto picks = std::make_shared<Picks>();
  // Replaces the whole set of neighbours for each case. The token is captured by value: nullopt
  // means that no preview window is open.
  auto install = [picks](std::optional<std::string> token) {
    hooks::HookNeighbours n;
    n.pickerToken = [token] { return token; };
    n.pickedElement = [picks](const std::string& body) {
      std::lock_guard lock(picks->mu);
      picks->got.push_back("pick:" + body);
    };
    n.pickerOff = [picks] {
      std::lock_guard lock(picks->mu);
      picks->got.push_back("off");
    };
    hooks::set_hook_neighbours(n);
  };
  // An empty token never counts, neither with no picker open nor when the picker's own token is
  // empty, where a plain comparison would call the two equal. `p-1x` shows that a shared beginning
  // is not enough.
  struct Case {
    std::optional<std::string> picker;  // the preview window's token, if one is open
    std::vector<qc::http::Header> headers;
    bool taken;
  } cases[] = {
      {std::nullopt, {}, false},
      {std::nullopt, {{"X-QUELT-Picker-Token", ""}}, false},
      {std::string(""), {{"X-QUELT-Picker-Token", ""}}, false},
      {std::string("p-1"), {}, false},
      {std::string("p-1"), {{"X-QUELT-Picker-Token", "p-2"}}, false},
      {std::string("p-1"), {{"X-QUELT-Picker-Token", "p-1x"}}, false},
      {std::string("p-1"), {{"x-quelt-picker-token", "p-1"}}, true},
  };
  for (const Case& c : cases) {
    install(c.picker);
    {
      std::lock_guard lock(picks->mu);
      picks->got.clear();
    }
    for (std::string path : {"/quelt-design", "/quelt-design-off"}) {
      // Sender and status tell nothing apart: taken or ignored, the answer is 200 with `ok`.
      // Whether the post counted shows only in the list of picks.
      auto r = request("POST", path, R"({"id":"e1"})", c.headers);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "ok");
      EXPECT_EQ(*r.header("Content-Type"), "text/plain; charset=UTF-8");
      EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "*");
    }
    std::lock_guard lock(picks->mu);
    // A post that counts leaves two entries in the order of the two paths. The list is read
    // straight after the answers, so the callbacks must have run before those were sent.
    const std::vector<std::string> want =
        c.taken ? std::vector<std::string>{R"(pick:{"id":"e1"})", "off"} : std::vector<std::string>{};
    EXPECT_EQ(picks->got, want) << (c.picker ? *c.picker : "no picker");
  }
  // Not an element at all: still "ok".
  EXPECT_EQ(request("POST", "/quelt-design", "\xff\xfe").body, "ok");
}

TEST_F(ServerTest, ThePickersTokenMayComeInTheQuery) {
  auto got = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  // Registers the token source, the handler for a picked element and the one for switching the
  // picker off. The source is a function, so the server asks for the token instead of holding a
  // copy.
  hooks::set_picker_routes([] { return std::optional<std::string>("p-1"); },
                           [got, mu](const std::string& body) {
                             std::lock_guard lock(*mu);
                             got->push_back("pick:" + body);
                           },
                           [got, mu] {
                             std::lock_guard lock(*mu);
                             got->push_back("off");
                           });
  // A token in the query that is not empty decides alone: with `p-2` there, the right header does
  // not help. An empty one counts as absent, and the header is looked at instead.
  struct Case {
    std::string query;
    std::vector<qc::http::Header> headers;
    bool taken;
  } cases[] = {
      {"?token=p-1", {}, true},
      {"?x=1&token=p-1", {}, true},
      {"?token=p-2", {}, false},
      {"?token=p-1x", {}, false},
      {"?token=", {}, false},
      {"?tokenx=p-1", {}, false},
      {"", {}, false},
      {"?token=p-2", {{"X-QUELT-Picker-Token", "p-1"}}, false},  // the query speaks first
      {"?token=", {{"X-QUELT-Picker-Token", "p-1"}}, true},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(*mu);
      got->clear();
    }
    for (std::string path : {"/quelt-design", "/quelt-design-off"}) {
      // Both routes take the query token, so each case sends to both, and a wrong token must leave
      // both handlers uncalled.
      auto r = request("POST", path + c.query, R"({"id":"e1"})", c.headers);
      EXPECT_EQ(r.status, 200) << path << c.query;
      EXPECT_EQ(r.body, "ok");
      EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "*");
    }
    std::lock_guard lock(*mu);
    const std::vector<std::string> want =
        c.taken ? std::vector<std::string>{R"(pick:{"id":"e1"})", "off"} : std::vector<std::string>{};
    EXPECT_EQ(*got, want) << c.query;
  }
  // The picker's JSON post asks first; the answer lets it through with its one header.
  auto preflight = request("OPTIONS", "/quelt-design?token=p-1", "");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(*preflight.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(*preflight.header("Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_EQ(*preflight.header("Access-Control-Allow-Headers"), "Content-Type");
  hooks::set_hook_neighbours({});
}

TEST_F(ServerTest, OversizedBodiesAreRefusedWith413) {
  const uint64_t gen = add_terminal("t1");
  const std::string q = "?tab=t1&gen=" + std::to_string(gen);
  const std::string prefix = R"({"hookEventName":"Stop","pad":")";
  const std::string suffix = R"("})";
  // Builds a valid Stop event of exactly the wanted size by filling the pad field with what prefix
  // and suffix leave over. As the JSON stays valid, a refusal can only be due to the length.
  auto sized = [&](size_t size) { return prefix + std::string(size - prefix.size() - suffix.size(), 'a') + suffix; };
  const std::string exact = sized(hooks::kHookBodyLimit);
  ASSERT_EQ(exact.size(), hooks::kHookBodyLimit);
  // A body of exactly the limit is accepted; the loop below shows that one byte more is not.
  EXPECT_EQ(request("POST", "/quelt-hook" + q, exact).body, kStop);
  EXPECT_EQ(request("POST", "/quelt-statusline", exact).status, 200);
  // The design routes have a limit of their own, so the largest body is built again for them.
  EXPECT_EQ(request("POST", "/quelt-design", sized(hooks::kRouteBodyLimit)).body, "ok");

  struct Case {
    std::string path;
    size_t limit;
  } cases[] = {{"/quelt-hook", hooks::kHookBodyLimit},
               {"/quelt-statusline", hooks::kHookBodyLimit},
               {"/quelt-design", hooks::kRouteBodyLimit},
               {"/quelt-design-off", hooks::kRouteBodyLimit}};
  for (const Case& c : cases) {
    auto r = request("POST", c.path + q, sized(c.limit + 1));
    EXPECT_EQ(r.status, 413) << c.path;
    EXPECT_EQ(r.body, "") << c.path;
  }
  // A space after the closing brace leaves the JSON valid and makes it one byte too long.
  const std::string over = exact + " ";
  // Sent in chunks, with no length announced.
  RawClient raw(port());
  raw.send("POST /quelt-hook" + q + " HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked\r\n\r\n");
  char size[32];
  // The size of a chunk is written in hexadecimal, as the chunked encoding requires.
  std::snprintf(size, sizeof size, "%zx\r\n", over.size());
  // The chunk of size zero ends the body. With no Content-Length to judge by, the server has to
  // count what arrives.
  raw.send(size + over + "\r\n0\r\n\r\n");
  auto reply = raw.read_to_close(20s);
  ASSERT_TRUE(reply);
  // The first 12 characters are the protocol and the status code, so the wording after them is not
  // fixed.
  EXPECT_EQ(reply->substr(0, 12), "HTTP/1.1 413");
  settle();
  EXPECT_EQ(statuses().size(), 1u);  // only the post that fitted
}

// Refused on the head alone: the announced body is never sent, and the answer comes anyway.
TEST_F(ServerTest, OnlyPostsNamingALoopbackHostGetPastTheHead) {
  const std::string p = std::to_string(port());
  // A real port number that is not this server's, kept in range at the upper end.
  const std::string other = std::to_string(port() == 65535 ? 1 : port() + 1);
  // The host must be a loopback name with this server's port. It is checked before path and
  // method, so an unknown path under a foreign host gives 403 and not 404. A known path with a
  // wrong method gives 405, and an unknown path under a good host gives 404.
  struct Case {
    std::string method, path;
    std::optional<std::string> host;
    std::string status;
  } cases[] = {
      {"POST", "/quelt-hook", "127.0.0.1:" + p, "200"},
      {"POST", "/quelt-hook", "localhost:" + p, "200"},
      {"POST", "/quelt-statusline", "LocalHost:" + p, "200"},
      {"POST", "/quelt-hook", "[::1]:" + p, "200"},
      {"OPTIONS", "/quelt-design", "127.0.0.1:" + p, "204"},
      {"OPTIONS", "/quelt-hook", "127.0.0.1:" + p, "200"},
      {"GET", "/elsewhere", "127.0.0.1:" + p, "404"},
      {"POST", "/quelt-hook", std::nullopt, "403"},
      {"POST", "/quelt-hook", "127.0.0.1", "403"},
      {"POST", "/quelt-hook", "127.0.0.1:" + other, "403"},
      {"POST", "/quelt-hook", "rebound.example:" + p, "403"},
      {"POST", "/quelt-hook", "127.0.0.1:" + p + ".rebound.example", "403"},
      {"POST", "/quelt-hook", "x127.0.0.1:" + p, "403"},
      {"POST", "/quelt-design", "rebound.example:" + p, "403"},
      {"GET", "/elsewhere", "rebound.example", "403"},
      {"GET", "/quelt-hook", "127.0.0.1:" + p, "405"},
      {"PUT", "/quelt-statusline", "127.0.0.1:" + p, "405"},
      {"DELETE", "/quelt-delivery", "127.0.0.1:" + p, "405"},
      {"GET", "/quelt-mcp-pool", "127.0.0.1:" + p, "405"},
      {"GET", "/quelt-design", "127.0.0.1:" + p, "405"},
      {"PATCH", "/quelt-design-off?x=1", "127.0.0.1:" + p, "405"},
  };
  const std::string body = R"({"hookEventName":"Stop"})";
  for (const Case& c : cases) {
    RawClient raw(port());
    std::string head = c.method + " " + c.path + " HTTP/1.1\r\n";
    // With nullopt the header is left out altogether, which is a different case from a host with a
    // wrong value.
    if (c.host) head += "Host: " + *c.host + "\r\n";
    const bool refused = c.status == "403" || c.status == "405";
    // A refused request announces a body that it never sends.
    head += "Content-Length: " + std::to_string(refused ? 100000 : body.size()) + "\r\n\r\n";
    // A refused case sends the head and nothing more. If the server waited for the 100000 bytes
    // first, no 403 or 405 could come back.
    raw.send(refused ? head : head + body);
    // Reading to the close works for the accepted cases too, as the server ends such a connection
    // after its one answer.
    auto reply = raw.read_to_close(20s);
    ASSERT_TRUE(reply) << c.method << " " << c.path << " " << c.host.value_or("(none)");
    EXPECT_EQ(reply->substr(0, 12), "HTTP/1.1 " + c.status) << c.method << " " << c.path << " " << c.host.value_or("(none)");
  }
}

// Many posts at once, as any web page can send them: big ones over the limit, ones just under
// it, and ones that give up. A real hook post still gets its answer well within the relay's limit.
TEST_F(ServerTest, AFloodOfPostsDoesNotHoldUpARealOne) {
  const uint64_t gen = add_terminal("t1");
  // The filler is the wanted size less the prefix and the two closing characters, so the body has
  // exactly `size` bytes. The path names no tab, so these posts belong to no terminal.
  auto post = [this](size_t size) {
    const std::string prefix = R"({"hookEventName":"PreToolUse","conversationId":"flood","pad":")";
    const std::string body = prefix + std::string(size - prefix.size() - 2, 'a') + "\"}";
    return "POST /quelt-hook HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  auto send_from_thread = [&](std::string bytes) {
    senders.emplace_back([this, &sent, bytes = std::move(bytes)] {
      RawClient raw(port());
      // The server may refuse and close before it has all: a short send is no failure here.
      (void)::send(raw.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // Counted once the server's end has taken every byte, so that the real post comes after.
      int unsent = 0;
      // SIOCOUTQ gives the number of bytes the other end has not yet acknowledged. The loop ends
      // at zero, when the call fails, or after 2000 steps of 5 ms, about 10 s.
      for (int i = 0; i < 2000 && ::ioctl(raw.fd(), SIOCOUTQ, &unsent) == 0 && unsent > 0; ++i) {
        std::this_thread::sleep_for(5ms);
      }
      // Counted before the wait for the answer, because the real post must go out while these
      // requests are still being dealt with.
      ++sent;
      (void)raw.read_to_close(20s);
    });
  };
  // Ten bodies of 3200000 bytes and sixty that just fit make the 70 senders that the loop below
  // waits for.
  for (int i = 0; i < 10; ++i) send_from_thread(post(3200000));
  for (int i = 0; i < 60; ++i) send_from_thread(post(hooks::kHookBodyLimit - 10));
  while (sent.load() < 70) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);  // for the last bytes taken to be read

  const auto before = std::chrono::steady_clock::now();
  auto r = request("POST", "/quelt-hook?tab=t1&gen=" + std::to_string(gen), R"({"hookEventName":"Stop"})");
  const auto took = std::chrono::steady_clock::now() - before;
  // From here to the joins the checks are EXPECTs. An ASSERT would leave the function with threads
  // still joinable, and destroying those ends the program.
  EXPECT_EQ(r.body, kStop);
  // The relay gives up after 800 ms; a loaded machine (sanitizers, parallel tests) needs the margin.
  EXPECT_LT(took, 800ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The threads use the local counter, so they must be finished before it goes out of scope.
  for (std::thread& t : senders) t.join();
}

// Heads that promise large bodies and send none hold no share of the bytes in flight: the gate's
// refusal of an authenticated post still arrives, within the relay's limit.
TEST_F(ServerTest, HeadsWithoutBodiesDoNotStallAnAuthenticatedPost) {
  hooks::HookNeighbours n;
  n.engineeringGate = [](const std::string&, const std::string& token, const std::string&, const json::Value&) {
    hooks::GateReply g;
    // Just this token is refused, so the text of the refusal shows that the post's token reached
    // the gate and that the default `allow` did not stand in for it.
    if (token == "tok-1") g.reply = hooks::gate_deny_reply("超出范围");
    return g;
  };
  hooks::set_hook_neighbours(n);
  const uint64_t gen = add_terminal("t1");
  // Each head promises 4 MiB and no body byte follows.
  const std::string head = "POST /quelt-design HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 4194304\r\n\r\n";
  // Both connections must stay open while the real post is timed. They are locals of the test, so
  // they close after the last check.
  RawClient first(port());
  RawClient second(port());
  first.send(head);
  second.send(head);
  std::this_thread::sleep_for(200ms);  // for both heads to be read

  // The clock starts after the pause, so only the real post is measured.
  const auto before = std::chrono::steady_clock::now();
  auto r = request("POST", "/quelt-hook?tab=t1&gen=" + std::to_string(gen),
                   R"({"hookEventName":"PreToolUse","toolCall":{"name":"write_file"}})",
                   {{hooks::kHookTokenHeader, "tok-1"}});
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"decision":"deny","reason":"超出范围"})");
  EXPECT_LT(took, 800ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// Any process an agent starts knows its terminal's tab and generation: a Stop post naming a FIFO
// as its transcript must not stop the answers to later posts, of this terminal or another.
TEST_F(ServerTest, AFifoNamedAsTheTranscriptHoldsUpNoLaterPost) {
  const uint64_t gen1 = add_terminal("t1");
  const uint64_t gen2 = add_terminal("t2");
  // The FIFO lies where a genuine transcript would, so its location gives no reason to refuse it.
  // The server has to notice what kind of file it is.
  const std::filesystem::path logs = home.home() / ".gemini" / "antigravity-cli" / "brain" / "c9" / ".system_generated" / "logs";
  std::filesystem::create_directories(logs);
  const std::filesystem::path fifo = logs / "transcript.jsonl";
  // Opening a FIFO for reading normally blocks until somebody opens it for writing, and here
  // nobody does.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const json::ordered_json stop = {{"hookEventName", "Stop"}, {"conversationId", "c9"}, {"transcriptPath", fifo.string()}};
  // Returns the reply together with the time it took, so that the loop can check both for each
  // terminal.
  auto timed = [this](const std::string& tab, uint64_t gen, const std::string& body) {
    const auto before = std::chrono::steady_clock::now();
    auto r = request("POST", "/quelt-hook?tab=" + tab + "&gen=" + std::to_string(gen), body);
    return std::make_pair(r, std::chrono::steady_clock::now() - before);
  };

  EXPECT_EQ(timed("t1", gen1, stop.dump()).first.body, kStop);
  // The first pair is the terminal that named the FIFO and the second is an unrelated one. Each
  // post has its own conversation, so neither touches session `c9`.
  for (const auto& [tab, gen] : {std::pair{std::string("t1"), gen1}, std::pair{std::string("t2"), gen2}}) {
    const auto [r, took] = timed(tab, gen, R"({"hookEventName":"PreToolUse","conversationId":")" + tab + "\"}");
    EXPECT_EQ(r.body, kAllow) << tab;
    EXPECT_LT(took, 800ms) << tab << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  // The FIFO was refused, not waited on: the turn's report still went out, without a summary.
  // A post is answered before its report is queued; the handler thread answers this one after.
  EXPECT_EQ(request("GET", "/quelt-settle").status, 404);
  // wait_for_reports has no limit of its own here, so it runs in another thread, and the future is
  // what makes 2 s the longest acceptable wait.
  auto reported = std::async(std::launch::async, [this] { server->wait_for_reports(); });
  EXPECT_EQ(reported.wait_for(2s), std::future_status::ready);
  // A reader left waiting on the FIFO gets its end of file, so that the server can stop.
  if (int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); writer >= 0) ::close(writer);
  // Waits without a limit now, so that the list below is read when the reports are complete, even
  // if the check above has failed.
  reported.wait();
  const auto reports = statuses();
  // The Stop and one PreToolUse from each terminal. The Stop comes first, so the later posts did
  // not overtake it.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(str(reports[0], "event"), "Stop");
  EXPECT_EQ(str(reports[0], "summary"), "");
}

TEST_F(ServerTest, ASlowClientHoldsUpNobodyAndIsCutOff) {
  // A second server on its own port, so that the short read limit applies to this test's clients
  // and leaves the fixture's server as it is.
  hooks::HookServerOptions options;
  options.registry = &registry;
  options.readLimit = 300ms;
  auto quick = hooks::HookServer::start(options);
  ASSERT_TRUE(quick.ok());
  const uint16_t quickPort = (*quick)->port();

  RawClient stalled(quickPort);
  // Announces 100 bytes and sends 8, then goes quiet in the middle of the body.
  stalled.send("POST /quelt-hook HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(quickPort) +
               "\r\nContent-Length: 100\r\n\r\n{\"hookEv");
  // Connects and sends nothing, not even a head, which the read limit has to cover as well.
  RawClient silent(quickPort);
  // Runs while both idle clients are connected. Its answer shows that neither of them keeps the
  // server from taking a new one.
  RelayRun r = run_quelt_relay({"--hook-relay", "--port", std::to_string(quickPort)}, R"({"hookEventName":"Stop"})", {});
  EXPECT_EQ(r.out, kStop);
  auto rest = stalled.read_to_close(20s);
  ASSERT_TRUE(rest.has_value()) << "the stalled connection was never closed";
  // The connection is cut off without any reply, so what was read is empty. A nullopt would mean
  // that it was still open.
  EXPECT_EQ(*rest, "");
  EXPECT_EQ(silent.read_to_close(20s), std::optional<std::string>(""));
  (*quick)->stop();
}

TEST_F(ServerTest, APortThatIsTakenLeavesTheApplicationWithoutServerAndHookEntries) {
  // Another listener holds the port for the whole test, so the server's bind must fail.
  LoopbackServer other;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(hooks::start_hook_server(other.port()));
  const std::string err = testing::internal::GetCapturedStderr();
  // Compares up to the closing bracket, which covers the message and the port. What follows it is
  // not fixed, apart from the line break at the end.
  EXPECT_EQ(err.substr(0, err.find("）")), "本地状态服务器启动失败（端口 " + std::to_string(other.port())) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_FALSE(hooks::hook_server_port().has_value());

  // Writes entries for a known port first. Otherwise there would be nothing for the refresh to
  // leave alone, and comparing two missing files would prove nothing.
  ASSERT_TRUE(hooks::install_agy_hooks(40001).ok());
  const auto file = hooks::global_hooks_json_path();
  std::ifstream in(file);
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  testing::internal::CaptureStderr();
  // With no server running, the refresh must not point the entries at a port on which somebody
  // else listens.
  hooks::refresh_hook_entries_at_start(other.port());
  (void)testing::internal::GetCapturedStderr();
  std::ifstream again(file);
  const std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, before);
  // Equal contents could also mean two empty reads; this makes sure that the entries are really
  // there.
  EXPECT_NE(after.find("--port 40001"), std::string::npos);
}

}  // namespace
}  // namespace quelt_test
