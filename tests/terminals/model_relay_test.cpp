// The per-session model relay between agy and the model gateway.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/http_client.hpp"
#include "terminals/model_relay.hpp"
#include "support/loopback_server.hpp"

namespace quelt_test {
namespace {

namespace pty = quelt_lib::pty;
namespace terminals = quelt_lib::terminals;
using quelt_lib::wrenko::WrenkoModel;
using namespace std::chrono_literals;

// Puts the relay between raw HTTP requests and a loopback server that plays the gateway, then
// compares what was sent, what the gateway recorded and what came back. Requests are written out
// as text, which gives control over header spelling and body framing. The choice of the search
// model and its substitution in text are first checked as plain functions. A relay runs as long as
// its handle lives, so each test holds the handle while it sends requests, and the last one drops
// it to see the port come free.
std::vector<WrenkoModel> catalogue(std::initializer_list<const char*> ids) {
  std::vector<WrenkoModel> models;
  for (const char* id : ids) models.push_back({id, id, "", {}});
  return models;
}

// Takes the digits after the last colon, so an address ending in :51234 gives 51234.
uint16_t port_of(const pty::RelayHandle& relay) {
  return static_cast<uint16_t>(std::stoi(relay.address().substr(relay.address().rfind(':') + 1)));
}

// The status stays 0 when the exchange fails, which matches no status a test expects.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

Answer exchange(uint16_t port, const std::string& request) {
  auto raw = quelt_lib::core::http::raw_loopback_exchange(port, request, 5s, 30s);
  EXPECT_TRUE(raw.ok()) << raw.error();
  Answer a;
  if (!raw.ok()) return a;
  // The first blank line parts the headers from the body, and the 4 below skips its two line ends.
  // Without one, the whole answer counts as head and the body is empty.
  const size_t split = raw->find("\r\n\r\n");
  a.head = raw->substr(0, split);
  a.body = split == std::string::npos ? "" : raw->substr(split + 4);
  // The status is the three characters after the first space: "HTTP/1.1 429 ..." gives 429.
  a.status = std::stoi(raw->substr(raw->find(' ') + 1, 3));
  return a;
}

TEST(SearchModel, PreferredThenFirstWithoutTheGatewayPrefix) {
  // The preferred model wins although it is second in the list. With no preferred one the first
  // entry is taken, and its prefix is removed as often as it repeats: wrenko/wrenko/x becomes x.
  EXPECT_EQ(terminals::choose_search_model(catalogue({"a", "codex/gpt-6.2-sol"})), "codex/gpt-6.2-sol");
  EXPECT_EQ(terminals::choose_search_model(catalogue({"wrenko/wrenko/x", "y"})), "x");
  EXPECT_EQ(terminals::choose_search_model(catalogue({"wrenko/alpha"})), "alpha");
  EXPECT_EQ(terminals::choose_search_model({}), std::nullopt);
  // Without a model to substitute, no relay is started at all.
  EXPECT_EQ(terminals::start_session_model_relay("http://127.0.0.1:1", {}), std::nullopt);
}

TEST(SearchModel, SubstitutionOnlyInValidUtf8) {
  EXPECT_EQ(terminals::substitute_search_model("gemini-3.1-flash-lite-preview/gemini-3.1-flash-lite-preview", "s"), "s/s");
  EXPECT_EQ(terminals::substitute_search_model("é gemini-3.1-flash-lite-preview", "s"), "é s");
  // The bytes ff and fe cannot occur in UTF-8, so the text stays whole even though the model name
  // stands in it readably.
  const std::string binary = "\xff\xfe gemini-3.1-flash-lite-preview \x80";
  EXPECT_EQ(terminals::substitute_search_model(binary, "s"), binary);
}

TEST(ModelRelay, ForwardsWithTheSearchModelSwappedAndHopHeadersDropped) {
  LoopbackServer gateway;
  gateway.answer(200, R"({"ok":true})", "application/x-test");
  // The base address ends in a slash and the request path begins with one; the target recorded
  // below has just one between them.
  auto relay = terminals::start_session_model_relay("http://127.0.0.1:" + std::to_string(gateway.port()) + "/",
                                              catalogue({"first", "codex/gpt-6.2-sol"}));
  ASSERT_TRUE(relay);
  // The name occurs twice and shrinks from 29 to 17 bytes, so the forwarded body is 24 bytes
  // shorter. The agent's Content-Length no longer fits it: a gateway going by that number would
  // wait for bytes that do not come.
  const std::string body = R"({"m":"gemini-3.1-flash-lite-preview","n":"gemini-3.1-flash-lite-preview"})";
  Answer a = exchange(port_of(*relay),
                      "POST /v1beta/models/gemini-3.1-flash-lite-preview:go?k=gemini-3.1-flash-lite-preview HTTP/1.1\r\n"
                      "hOsT: agent.invalid\r\nConnection: keep-alive\r\nACCEPT-ENCODING: gzip\r\n"
                      "Authorization: Bearer tolvi-brem\r\nContent-Type: application/json\r\nX-Extra: 1\r\n"
                      "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":true})");
  EXPECT_NE(a.head.find("application/x-test"), std::string::npos) << a.head;

  ASSERT_EQ(gateway.requests().size(), 1u);
  const RecordedRequest got = gateway.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1beta/models/codex/gpt-6.2-sol:go?k=codex/gpt-6.2-sol");
  EXPECT_EQ(got.body, R"({"m":"codex/gpt-6.2-sol","n":"codex/gpt-6.2-sol"})");
  ASSERT_TRUE(got.header("Authorization"));
  EXPECT_EQ(*got.header("Authorization"), "Bearer tolvi-brem");
  EXPECT_EQ(*got.header("Content-Type"), "application/json");
  EXPECT_EQ(*got.header("X-Extra"), "1");
  EXPECT_EQ(got.header("Accept-Encoding"), nullptr);
  EXPECT_EQ(got.header("Connection"), nullptr);
  EXPECT_NE(*got.header("Host"), "agent.invalid");

  // A chunked body reaches the gateway whole, without the agent's Transfer-Encoding; bytes that are
  // not UTF-8 pass unchanged.
  const std::string binary = "\xff gemini-3.1-flash-lite-preview";
  // The chunk size is hexadecimal: 1f is 31, one byte ff, a space and the 29 bytes of the name.
  // The chunk of size 0 ends the body.
  Answer b = exchange(port_of(*relay), "PUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                           std::string("1f\r\n") + binary + "\r\n0\r\n\r\n");
  EXPECT_EQ(b.status, 200);
  ASSERT_EQ(gateway.requests().size(), 2u);
  EXPECT_EQ(gateway.requests()[1].method, "PUT");
  EXPECT_EQ(gateway.requests()[1].body, binary);
  EXPECT_EQ(gateway.requests()[1].header("Transfer-Encoding"), nullptr);

  Answer c = exchange(port_of(*relay), "GET /v1/models HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(c.status, 200);
  ASSERT_EQ(gateway.requests().size(), 3u);
  EXPECT_EQ(gateway.requests()[2].body, "");
  // A request without a body goes on without a Content-Length, not even one of 0.
  EXPECT_EQ(gateway.requests()[2].header("Content-Length"), nullptr);
}

TEST(ModelRelay, GatewayErrorsAndAnAbsentGateway) {
  LoopbackServer gateway;
  gateway.answer(429, R"({"secret":"details"})");
  auto relay = terminals::start_session_model_relay("http://127.0.0.1:" + std::to_string(gateway.port()), catalogue({"m"}));
  ASSERT_TRUE(relay);
  Answer limited = exchange(port_of(*relay), "GET /a HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(limited.status, 429);
  // The agent gets the gateway's status with a fixed text; the gateway's own error body is not
  // passed on.
  EXPECT_EQ(limited.body, "upstream error: 429");
  EXPECT_NE(limited.head.find("text/plain; charset=UTF-8"), std::string::npos);

  ClosedPort closed;
  auto orphan = terminals::start_session_model_relay("http://127.0.0.1:" + std::to_string(closed.port()), catalogue({"m"}));
  // The relay starts even though nothing listens at its gateway. The failure shows up per request,
  // as a 502 with some text.
  ASSERT_TRUE(orphan);
  Answer down = exchange(port_of(*orphan), "GET /a HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(down.status, 502);
  EXPECT_FALSE(down.body.empty());
}

TEST(ModelRelay, DroppingTheHandleStopsTheRelayAndFreesItsPort) {
  auto relay = terminals::start_session_model_relay("http://127.0.0.1:1", catalogue({"m"}));
  ASSERT_TRUE(relay);
  const uint16_t port = port_of(*relay);
  relay.reset();
  bool bound = false;
  // The port may come free slightly after reset() returns, so binding is tried up to 100 times, 50
  // ms apart, about five seconds.
  for (int i = 0; i < 100 && !bound; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // SO_REUSEADDR is not set, so bind fails as long as the relay's socket still listens on this
    // port.
    bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0;
    close(fd);
    if (!bound) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(bound);
}

}  // namespace
}  // namespace quelt_test
