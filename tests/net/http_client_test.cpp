// The libcurl client's limits, against the loopback stand-in of a remote server.
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_image_api.hpp"
#include "support/gateway_stub.hpp"
#include "support/loopback_server.hpp"

namespace quelt_test {
namespace {

namespace net = quelt_lib::net;

// A server that keeps sending a byte now and then passes every per-read limit; the overall
// limit ends it.
TEST(HttpLimits, ATricklingReplyEndsAtTheOverallLimit) {
  GatewayStub gateway;
  // One byte every 50 ms stays far inside the 5000 ms per-read limit, so that limit cannot fire
  // first.
  gateway.on_target("/slow", [](LoopbackServer& s) { s.trickle(std::chrono::milliseconds(50)); });
  net::HttpExchange request;
  request.url = gateway.base() + "/slow";
  const auto start = std::chrono::steady_clock::now();
  net::HttpOutcome outcome = net::http_exchange(
      // The per-read limit lies beyond the overall one, so a stub slowed by a loaded machine still ends
      // by the overall limit.
      request, {std::chrono::milliseconds(1500), std::chrono::milliseconds(5000), std::chrono::milliseconds(1500)});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome.failure, net::HttpFailure::Transport);
  // Transport also covers failures such as a refused connection; the text pins this one to a
  // limit.
  EXPECT_NE(outcome.error.find("timed out"), std::string::npos) << outcome.error;
  // The lower bound sits 100 ms under the 1500 ms limit, so an exchange that fails early is caught
  // without demanding exact timing.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(6000));
}

TEST(HttpProxy, AnExplicitProxyCarriesTheRequest) {
  LoopbackServer origin;
  origin.answer(200, "from origin");
  // The proxy gets the origin's port because the host in the URL leads nowhere by itself.
  RecordingProxy proxy(origin.port());
  net::HttpExchange request;
  request.url = "http://name.test/path?q=1";  // resolved by nobody but the proxy
  request.proxy = proxy.url();
  auto reply = net::http_send(request, {std::chrono::seconds(5), std::chrono::seconds(5)});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->body, "from origin");
  // Asserted, not expected, since the next line indexes the first request.
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A plain HTTP proxy is sent the absolute URL in the request line, while the origin behind it
  // sees only path and query.
  EXPECT_EQ(proxy.requests()[0].target, "http://name.test/path?q=1");
  EXPECT_EQ(origin.requests()[0].target, "/path?q=1");
}

TEST(HttpRedirects, KeptToTheOriginWhenAsked) {
  // Declared before home, so it is destroyed after it and the handler that captures it by
  // reference never outlives it.
  LoopbackServer other;
  other.answer(200, "elsewhere");
  LoopbackServer home;
  home.on_target("/away", [&](LoopbackServer& s) {
    s.handle([&](const RecordedRequest&) {
      HandlerReply r = HandlerReply::json(302, "");
      // Same scheme and host as home, only the port differs, so a refusal shows that the port
      // counts as part of the origin.
      r.headers = {{"Location", "http://127.0.0.1:" + std::to_string(other.port()) + "/x"}};
      return r;
    });
  });
  home.on_target("/loop", [](LoopbackServer& s) {
    s.handle([](const RecordedRequest&) {
      HandlerReply r = HandlerReply::json(302, "");
      // A relative target stays on the origin, so only the redirect limit can end this one.
      r.headers = {{"Location", "/loop"}};
      return r;
    });
  });
  home.on_target("/hop", [](LoopbackServer& s) {
    s.handle([](const RecordedRequest&) {
      HandlerReply r = HandlerReply::json(303, "");
      r.headers = {{"Location", "/end"}};
      return r;
    });
  });
  home.on_target("/end", [](LoopbackServer& s) { s.answer(200, "end"); });
  const std::string base = "http://127.0.0.1:" + std::to_string(home.port());
  // The last value is the number of redirects allowed, which the error for /loop repeats.
  const net::HttpLimits limits{std::chrono::seconds(5), std::chrono::seconds(5), std::nullopt, std::nullopt, 3};

  net::HttpExchange request;
  request.redirectsKeepOrigin = true;
  request.url = base + "/away";
  auto refused = net::http_send(request, limits);
  ASSERT_FALSE(refused.ok());
  // An error alone would not do: the redirect must be refused before the other server is
  // contacted.
  EXPECT_TRUE(other.requests().empty());
  request.url = base + "/loop";
  auto looped = net::http_send(request, limits);
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error(), "Maximum (3) redirects followed");
  // The same request object goes on, so redirectsKeepOrigin still holds for the POST.
  request.method = "POST";
  request.body = "b";
  request.url = base + "/hop";
  auto hopped = net::http_send(request, limits);
  ASSERT_TRUE(hopped.ok()) << hopped.error();
  EXPECT_EQ(hopped->body, "end");
  // A 303 turns the POST into a GET; back() is the request for /end, the last one home received.
  EXPECT_EQ(home.requests().back().method, "GET");

  // Without the flag libcurl follows anywhere, within the same limit.
  net::HttpExchange open;
  open.url = base + "/away";
  auto followed = net::http_send(open, limits);
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(followed->body, "elsewhere");
}

TEST(HttpUrls, OriginsAndProxyAddresses) {
  // Scheme and host are lower-cased and a missing port becomes the scheme's default, so equal
  // origins compare equal however they are spelled.
  EXPECT_EQ(net::url_origin("HTTPS://Api.Example.com/v1"), (net::UrlOrigin{"https", "api.example.com", "443"}));
  EXPECT_EQ(net::url_origin("http://h:8080/x"), (net::UrlOrigin{"http", "h", "8080"}));
  // Without a port http means 80, which differs from 81.
  EXPECT_NE(net::url_origin("http://h/x"), net::url_origin("http://h:81/x"));
  EXPECT_EQ(net::url_origin("not a url"), std::nullopt);
  EXPECT_TRUE(net::check_proxy_url("socks5://u:p@h:1080").ok());
  EXPECT_TRUE(net::check_proxy_url("http://127.0.0.1:7890").ok());
  EXPECT_FALSE(net::check_proxy_url("http://bad host:1").ok());
  EXPECT_FALSE(net::check_proxy_url("http://").ok());
}

TEST(HttpMultipart, FieldsFilesAndTheClose) {
  std::string body;
  net::multipart_add_field(body, "B", "n", "2");
  // The explicit length keeps the leading NUL; built from the bare literal the string would be
  // empty.
  net::multipart_add_file(body, "B", "image", "ref_0.png", "image/png", std::string("\0x", 2));
  net::multipart_close(body, "B");
  using namespace std::string_literals;
  // The s suffix carries the NUL into the expected text, where a plain literal would end the
  // comparison there. Each part brings its own trailing CRLF, so the close adds only the final
  // boundary line.
  EXPECT_EQ(body, "--B\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n2\r\n"
                  "--B\r\nContent-Disposition: form-data; name=\"image\"; filename=\"ref_0.png\"\r\n"
                  "Content-Type: image/png\r\n\r\n\0x\r\n--B--\r\n"s);
}

}  // namespace
}  // namespace quelt_test
