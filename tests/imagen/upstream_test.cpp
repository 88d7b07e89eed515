// The road to the providers: which proxy a request takes, the proxy address rules, the texts of
// upstream failures, and POSTs, GETs and downloads with their attempts and waits against the
// loopback stand-in of a provider and a recording proxy.
#include "imagen/upstream.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "net/proxy.hpp"
#include "support.hpp"

namespace quelt_test {
namespace {

namespace imagen = quelt_lib::imagen;
namespace net = quelt_lib::net;
namespace json = quelt_lib::core::json;
using Reply = HandlerReply;

TEST(TargetHost, SchemeAuthorityAndCase) {
  struct Case {
    const char* url;
    const char* host;
    bool https;
  };
  const Case cases[] = {
      {"https://API.Example.com/v1", "api.example.com", true},
      {" HTTPS://h:8443?x ", "h", true},
      {"httpss://h/", "h", false},
      {"http://user:p@ss@Host:80/p", "host", false},
      {"https://[::1]:8080/x", "::1", true},
      {"example.com/path", "example.com", false},
      {"wss://h#frag", "h", false},
  };
  for (const Case& c : cases) {
    net::TargetHost t = net::target_host(c.url);
    EXPECT_EQ(t.host, c.host) << c.url;
    EXPECT_EQ(t.https, c.https) << c.url;
  }
}

TEST(ParseProxyUrl, NormalisesOrRefuses) {
  struct Case {
    const char* in;
    const char* out;    // nullptr: refused
    const char* error;  // the refusal starts with this
  };
  const Case cases[] = {
      {"127.0.0.1:7890", "http://127.0.0.1:7890", nullptr},
      {" https://proxy:8080/ ", "http://proxy:8080", nullptr},
      {"SOCKS5H://p:1080", "socks5://p:1080", nullptr},
      {"socks://p", "socks5://p", nullptr},
      {"socks4a://p:1", "socks4a://p:1", nullptr},
      {"http://u:pw@p:3128//", "http://u:pw@p:3128", nullptr},
      {"  //  ", "", nullptr},
      {"", "", nullptr},
      {"ftp://p:21", nullptr, "不支持的代理协议 ftp://（仅支持 http://、socks5://、socks4://）"},
      {"http:// /", nullptr, "代理地址格式不合法：http://"},
      {"http://u:topsecret@bad host:1", nullptr, "代理地址格式不合法（http://u:***@bad host:1）："},
  };
  for (const Case& c : cases) {
    auto r = net::parse_proxy_url(c.in);
    if (c.out != nullptr) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in << " gave " << *r;
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      EXPECT_EQ(r.error().find("topsecret"), std::string::npos) << r.error();
    }
  }
}

TEST(NoProxyMatches, EntriesAndWildcards) {
  struct Case {
    const char* host;
    const char* list;
    bool matches;
  };
  const Case cases[] = {
      {"api.corp", ".corp, other:8443", true},
      {"corp", ".corp, other:8443", true},
      {"other", ".corp, other:8443", true},
      {"notcorp", ".corp, other:8443", false},
      {"anything.example", " * ", true},
      {"intranet", "<local>", true},
      {"intra.net", "<local>", false},
      {"a.b.local", "*.local;10.0.0.0/8", true},
      {"local", "*.local\n10.0.0.0/8", true},
      {"10.1.2.3", "10.0.0.0/8", false},
      {"10.0.0.0/8", "10.0.0.0/8", true},
      {"", "*", false},
      {"host", "HOST", true},
      {"host", " , ;", false},
  };
  for (const Case& c : cases) EXPECT_EQ(net::no_proxy_matches(c.host, c.list), c.matches) << c.host << " / " << c.list;
}

TEST(SystemProxyUrl, NeedsEnableHostAndPort) {
  const std::map<std::string, std::string> keys = {
      {"HTTPEnable", "1"}, {"HTTPProxy", "127.0.0.1"}, {"HTTPPort", "7890"},
      {"HTTPSEnable", "0"}, {"HTTPSProxy", "s"},       {"HTTPSPort", "1"},
      {"SOCKSEnable", "1"}, {"SOCKSProxy", "k"},       {"SOCKSPort", "0"},
      {"FTPEnable", "1"},   {"FTPProxy", ""},          {"FTPPort", "21"},
  };
  EXPECT_EQ(net::system_proxy_url(keys, "HTTPEnable", "HTTPProxy", "HTTPPort", "http"), "http://127.0.0.1:7890");
  EXPECT_EQ(net::system_proxy_url(keys, "HTTPSEnable", "HTTPSProxy", "HTTPSPort", "http"), std::nullopt);
  EXPECT_EQ(net::system_proxy_url(keys, "SOCKSEnable", "SOCKSProxy", "SOCKSPort", "socks5"), std::nullopt);
  EXPECT_EQ(net::system_proxy_url(keys, "FTPEnable", "FTPProxy", "FTPPort", "http"), std::nullopt);
  EXPECT_EQ(net::system_proxy_url(keys, "NoEnable", "HTTPProxy", "HTTPPort", "http"), std::nullopt);
}

TEST(SystemProxyText, KeysAndExceptionBlock) {
  const std::string text =
      "<dictionary> {\r\n"
      "  ExceptionsList : <array> {\n"
      "    0 : *.local\n"
      "    1 :   \n"
      "    2 : 169.254/16\n"
      "  }\n"
      "  HTTPEnable : 0\n"
      "  HTTPEnable : 1\n"
      "  HTTPProxy : a:b\n"
      "  no colon here\n"
      "}\n";
  net::SystemProxySettings s = net::parse_system_proxy_text(text);
  EXPECT_EQ(s.exceptions, (std::vector<std::string>{"*.local", "169.254/16"}));
  EXPECT_EQ(s.keys.at("HTTPEnable"), "1");
  EXPECT_EQ(s.keys.at("HTTPProxy"), "a:b");
  EXPECT_EQ(s.keys.count("0"), 0u);
}

TEST(ProxyChoice, FirstMatchWins) {
  const std::string systemHttp =
      "<dictionary> {\n  ExceptionsList : <array> {\n    0 : *.local\n    1 : 169.254/16\n  }\n"
      "  HTTPEnable : 1\n  HTTPProxy : 127.0.0.1\n  HTTPPort : 7890\n  HTTPSEnable : 0\n"
      "  SOCKSEnable : 1\n  SOCKSProxy : sock\n  SOCKSPort : 1080\n}\n";
  struct Case {
    const char* what;
    const char* url;
    const char* setting;
    std::map<std::string, std::string> env;
    std::string system;
    std::optional<std::string> proxy;  // none: direct
    const char* label;
    bool systemAsked;
  };
  const Case cases[] = {
      {"loopback ignores the setting", "http://127.0.0.1:9/v1", "http://p:1", {}, systemHttp, std::nullopt, "", false},
      {"[::1]", "https://[::1]:8/", "http://p:1", {{"HTTPS_PROXY", "http://e:1"}}, "", std::nullopt, "", false},
      {"localhost", "http://localhost/", "http://p:1", {}, "", std::nullopt, "", false},
      {".localhost", "http://app.localhost/", "http://p:1", {}, "", std::nullopt, "", false},
      {"0.0.0.0", "http://0.0.0.0:80", "http://p:1", {}, "", std::nullopt, "", false},
      {"setting", "https://api.x/", " 127.0.0.1:7890 ", {{"HTTPS_PROXY", "http://e:1"}}, "", "http://127.0.0.1:7890",
       net::kLabelManual, false},
      {"NO_PROXY before variables", "https://api.corp/", "", {{"NO_PROXY", ".corp"}, {"HTTPS_PROXY", "http://e:1"}},
       systemHttp, std::nullopt, "", false},
      {"no_proxy too", "https://api.corp/", "", {{"NO_PROXY", " "}, {"no_proxy", "corp"}, {"ALL_PROXY", "e:1"}},
       systemHttp, std::nullopt, "", false},
      {"HTTPS_PROXY for https", "https://api.x/", "", {{"HTTPS_PROXY", "http://s:1"}, {"ALL_PROXY", "http://a:1"}}, "",
       "http://s:1", net::kLabelEnvironment, false},
      {"http ignores HTTPS_PROXY", "http://api.x/", "", {{"HTTPS_PROXY", "http://s:1"}, {"ALL_PROXY", "socks5h://a:1"}},
       "", "socks5://a:1", net::kLabelEnvironment, false},
      {"lower case after upper", "http://api.x/", "", {{"HTTP_PROXY", " "}, {"http_proxy", "h:2"}, {"ALL_PROXY", "a:1"}},
       "", "http://h:2", net::kLabelEnvironment, false},
      {"bad variable skipped", "http://api.x/", "", {{"HTTP_PROXY", "ftp://h"}, {"all_proxy", "a:3"}}, "",
       "http://a:3", net::kLabelEnvironment, false},
      {"system http for https", "https://api.x/", "", {}, systemHttp, "http://127.0.0.1:7890", net::kLabelSystem,
       true},
      {"system exception", "https://printer.local/", "", {}, systemHttp, std::nullopt, "", true},
      {"system exception, the name itself", "https://local/", "", {}, systemHttp, std::nullopt, "", true},
      {"address range is only a name", "http://169.254.1.1/", "", {}, systemHttp, "http://127.0.0.1:7890",
       net::kLabelSystem, true},
      {"system socks last", "https://api.x/", "", {},
       "HTTPEnable : 1\nHTTPProxy : h\nHTTPPort : 0\nSOCKSEnable : 1\nSOCKSProxy : s\nSOCKSPort : 1080\n",
       "socks5://s:1080", net::kLabelSystem, true},
      {"nothing anywhere", "https://api.x/", "", {}, "", std::nullopt, "", true},
  };
  for (const Case& c : cases) {
    bool asked = false;
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    auto chosen = net::choose_proxy(net::target_host(c.url), c.setting, env, [&] {
      asked = true;
      return c.system;
    });
    ASSERT_TRUE(chosen.ok()) << c.what << ": " << chosen.error();
    EXPECT_EQ(asked, c.systemAsked) << c.what;
    if (!c.proxy) {
      EXPECT_FALSE(chosen->has_value()) << c.what << " chose " << (*chosen)->url;
      continue;
    }
    ASSERT_TRUE(chosen->has_value()) << c.what;
    EXPECT_EQ((*chosen)->url, *c.proxy) << c.what;
    EXPECT_EQ((*chosen)->label, c.label) << c.what;
  }
  // A bad setting stops the request; the variables are not consulted.
  auto bad = net::choose_proxy(net::target_host("https://api.x"), "ftp://p", [](const char*) {
    return std::optional<std::string>("http://e:1");
  }, [] { return std::string(); });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "不支持的代理协议 ftp://（仅支持 http://、socks5://、socks4://）");
}

TEST(UpstreamTexts, ExtractUpstreamError) {
  struct Case {
    std::string body;
    long status;
    std::string message;
  };
  const Case cases[] = {
      {R"({"error":{"message":"bad size"}})", 400, "HTTP 400: bad size"},
      {R"({"error":"quota","message":"other"})", 429, "HTTP 429: quota"},
      {R"({"error":{"code":1},"message":"top"})", 500, "HTTP 500: top"},
      {R"({"error":{"code":1}})", 502, R"(HTTP 502: {"error":{"code":1}})"},
      {"[1]", 503, "HTTP 503: [1]"},
      {"<html>" + std::string(600, 'x'), 502, "HTTP 502: <html>" + std::string(494, 'x')},
      {R"({"message":")" + std::string(600, 'm') + "\"}", 400, "HTTP 400: " + std::string(500, 'm')},
      {"", 404, "HTTP 404: "},
  };
  for (const Case& c : cases) EXPECT_EQ(imagen::extract_upstream_error(c.body, c.status), c.message) << c.body;
}

TEST(UpstreamTexts, NetworkErrorsByFirstMatch) {
  struct Case {
    const char* text;
    const char* starts;
  };
  const Case cases[] = {
      {"Could not resolve host: x", "DNS 解析失败"},
      {"DNS timeout", "DNS 解析失败"},
      {"Operation timed out after 30001 ms", "请求超时"},
      {"TLS connect error: unexpected eof", "TLS 握手被对端中断（EOF）"},
      {"SSL_connect: unexpected end of file", "TLS 握手被对端中断（EOF）"},
      {"SSL certificate problem", "TLS 握手失败"},
      {"Received HTTP code 407 from proxy after CONNECT", "代理连接失败"},
      {"Connection Refused", "连接被拒绝"},
      {"Connection reset by peer", "连接被重置"},
      {"Empty reply from server", "网络错误："},
  };
  for (const Case& c : cases) {
    const std::string m = imagen::describe_network_error(c.text);
    EXPECT_TRUE(m.starts_with(c.starts)) << c.text << " -> " << m;
    EXPECT_TRUE(m.ends_with("（" + std::string(c.text) + "）")) << m;
  }
  EXPECT_EQ(imagen::describe_network_error("odd"), "网络错误：请检查网络与接口地址（odd）");
  // The library's elapsed time goes: the page shows the probe's own beside the text.
  EXPECT_EQ(imagen::describe_network_error("Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"),
            "无法连接到接口地址：服务可能未启动，或地址、端口有误（Failed to connect to 127.0.0.1 port 9: Couldn't connect to server）");
  auto [message, url] = imagen::describe_download_failure("http://x/1.png", "下载失败 HTTP 404: gone");
  EXPECT_EQ(message, "图片下载失败：下载失败 HTTP 404: gone（原始 URL 已保留，可手动访问救援）");
  EXPECT_EQ(url, "http://x/1.png");
}

TEST(UpstreamTexts, ResultUrlsAndMessages) {
  auto items = json::parse(R"([{"url":"a"},{"url":1},"b",{"b64_json":"x"},{"url":"c"}])");
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(imagen::collect_result_urls(*items), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(imagen::collect_result_urls(*json::parse("{}")).empty());
  auto withMessage = *json::parse(R"({"message":"m"})");
  EXPECT_EQ(imagen::json_message_or(std::string("t"), withMessage), "t");
  EXPECT_EQ(imagen::json_message_or(std::nullopt, withMessage), "m");
  EXPECT_EQ(imagen::json_message_or(std::nullopt, *json::parse(R"({"message":3})")), std::nullopt);
}

TEST(UpstreamTexts, CanceledOrMissing) {
  imagen::ImagenState state;
  state.tasks = {make_task("q", "queued"), make_task("c", "canceled"), make_task("r", "running")};
  EXPECT_FALSE(imagen::is_task_canceled_or_missing(state, "q"));
  EXPECT_FALSE(imagen::is_task_canceled_or_missing(state, "r"));
  EXPECT_TRUE(imagen::is_task_canceled_or_missing(state, "c"));
  EXPECT_TRUE(imagen::is_task_canceled_or_missing(state, "gone"));
}

// ---- Against the stand-in provider ---------------------------------------------------------------

class Upstream : public ProviderTest {
 protected:
  std::string url() const { return api.base() + "/images/generations"; }
  quelt_lib::core::Result<json::Value> post(bool bearer = true) {
    return imagen::post_with_retries(url(), "sk-1", bearer, json::ordered_json{{"a", 1}}, 360, "");
  }
};

TEST_F(Upstream, PostRetriesStatusesAndTransportErrorsWithTheirWaits) {
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    bool ok;
    const char* message;
    size_t requests;
    std::vector<std::chrono::milliseconds> waits;
  };
  const Case cases[] = {
      {"503, 503, 200", {Reply::json(503, "busy"), Reply::json(503, "busy"), Reply::json(200, R"({"ok":1})")}, true,
       "", 3, ms({1500, 3000})},
      {"400 at once", {Reply::json(400, R"({"error":{"message":"bad size"}})"), Reply::json(200, "{}")}, false,
       "HTTP 400: bad size", 1, {}},
      {"429 three times", {Reply::json(429, "one"), Reply::json(429, "two"), Reply::json(429, "three")}, false,
       "HTTP 429: three", 3, ms({1500, 3000})},
      {"closed, then 200", {Reply::close(), Reply::json(200, "{}")}, true, "", 2, ms({1500})},
      {"closed three times", {Reply::close()}, false, "网络错误：", 3, ms({1500, 3000})},
      {"an answer that is not JSON is not tried again", {Reply::json(200, "<html>"), Reply::json(200, "{}")}, false,
       "响应解析失败: ", 1, {}},
      {"a 3xx answer is not an error", {Reply::json(204, "")}, false, "响应解析失败: ", 1, {}},
  };
  for (const Case& c : cases) {
    FakeTiming fresh;
    FakeImageApi one;
    one.script(ImageEndpoint::Generations, c.replies);
    auto r = imagen::post_with_retries(one.base() + "/images/generations", "k", true, json::ordered_json::object(), 360, "");
    EXPECT_EQ(r.ok(), c.ok) << c.what << ": " << (r ? "" : r.error());
    if (!r.ok()) {
      EXPECT_TRUE(r.error().starts_with(c.message)) << c.what << ": " << r.error();
    }
    EXPECT_EQ(one.requests().size(), c.requests) << c.what;
    EXPECT_EQ(fresh.waits(), c.waits) << c.what;
  }
}

TEST_F(Upstream, PostHeadersAndBody) {
  api.script(ImageEndpoint::Generations, {Reply::json(200, "{}")});
  ASSERT_TRUE(post(true).ok());
  ASSERT_TRUE(post(false).ok());
  auto requests = api.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(*requests[0].header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(*requests[1].header("Authorization"), "sk-1");
  for (const RecordedRequest& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(*r.header("User-Agent"), "QUELT/1.3.18");
    EXPECT_EQ(*r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"a":1})");
  }
}

TEST_F(Upstream, ATimeLimitIsATransportErrorAndTriedAgain) {
  FakeTiming quick(0.001);  // 360 s become 360 ms
  api.script(ImageEndpoint::Generations, {Reply::stall(), Reply::json(200, "{}")});
  auto r = post();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(quick.waits(), ms({1500}));
  api.script(ImageEndpoint::Generations, {Reply::stall()});
  r = post();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("请求超时")) << r.error();
}

TEST_F(Upstream, DownloadsRetryTransportOnlyAndSniffTheType) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "body";
  api.script_file("a.png", {Reply::close(), Reply::close(), Reply::json(200, png)});
  auto got = imagen::download_result_image(api.file_url("a.png"), "k", "", api.base());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->bytes, png);
  EXPECT_EQ(got->mime, "image/png");
  EXPECT_EQ(timing.waits(), ms({600, 1200}));
  EXPECT_EQ(api.requests(ImageEndpoint::File)[0].header("Authorization"), nullptr);

  api.script_file("gone.png", {Reply::json(404, R"({"error":{"message":"gone"}})")});
  auto missing = imagen::download_result_image(api.file_url("gone.png"), "k", "", api.base());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "下载失败 HTTP 404: gone");
  EXPECT_EQ(api.requests(ImageEndpoint::File).size(), 4u);  // not repeated
}

TEST_F(Upstream, TheKeyGoesOnlyToTheProvidersOwnHost) {
  const std::string gif = "GIF89a....";
  struct Case {
    const char* what;
    int status;
    bool sameOrigin;
    bool retriedWithKey;
  };
  const Case cases[] = {
      {"403 on the provider's host", 403, true, true},
      {"401 on the provider's host", 401, true, true},
      {"403 elsewhere", 403, false, false},
  };
  for (const Case& c : cases) {
    FakeImageApi other;
    FakeImageApi& host = c.sameOrigin ? api : other;
    host.script_file("p.gif", {Reply::json(c.status, "no"), Reply::json(200, gif)});
    const size_t before = host.requests(ImageEndpoint::File).size();
    auto got = imagen::download_result_image(host.file_url("p.gif"), "sk-secret", "", api.base());
    auto requests = host.requests(ImageEndpoint::File);
    ASSERT_EQ(requests.size() - before, c.retriedWithKey ? 2u : 1u) << c.what;
    EXPECT_EQ(requests[before].header("Authorization"), nullptr) << c.what;
    if (c.retriedWithKey) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error();
      EXPECT_EQ(got->mime, "image/gif");
      EXPECT_EQ(*requests.back().header("Authorization"), "Bearer sk-secret");
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error(), "下载失败 HTTP " + std::to_string(c.status) + ": no");
    }
  }
  // A reference (no provider base) is never retried with the key.
  api.script_file("ref.gif", {Reply::json(403, "no"), Reply::json(200, gif)});
  EXPECT_FALSE(imagen::download_result_image(api.file_url("ref.gif"), "sk-secret", "", "").ok());
}

TEST_F(Upstream, ARedirectCarryingTheKeyNeverLeavesTheHost) {
  FakeImageApi elsewhere;
  elsewhere.put_file("x.png", "\x89PNG\r\n\x1a\nxx");
  Reply away = Reply::json(302, "");
  away.headers = {{"Location", elsewhere.file_url("x.png")}};
  Reply here = Reply::json(302, "");
  here.headers = {{"Location", "/files/final.png"}};
  api.put_file("final.png", "\x89PNG\r\n\x1a\nok");

  api.script_file("away.png", {Reply::json(403, "no"), away});
  auto left = imagen::download_result_image(api.file_url("away.png"), "sk-secret", "", api.base());
  ASSERT_FALSE(left.ok());
  EXPECT_TRUE(elsewhere.requests().empty());

  api.script_file("here.png", {Reply::json(403, "no"), here});
  auto stayed = imagen::download_result_image(api.file_url("here.png"), "sk-secret", "", api.base());
  ASSERT_TRUE(stayed.ok()) << stayed.error();
  EXPECT_EQ(stayed->bytes, "\x89PNG\r\n\x1a\nok");
  EXPECT_EQ(*api.requests(ImageEndpoint::File).back().header("Authorization"), "Bearer sk-secret");

  // Without the key a redirect may go anywhere.
  api.script_file("open.png", {away});
  EXPECT_TRUE(imagen::download_result_image(api.file_url("open.png"), "k", "", api.base()).ok());
  EXPECT_EQ(elsewhere.requests().size(), 1u);
}

TEST_F(Upstream, APostCarryingTheKeyIsNotRedirectedElsewhere) {
  FakeImageApi elsewhere;
  elsewhere.script(ImageEndpoint::Generations, {Reply::json(200, "{}")});
  Reply away = Reply::json(307, "");
  away.headers = {{"Location", elsewhere.base() + "/images/generations"}};
  api.script(ImageEndpoint::Generations, {away});
  auto r = post();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(Upstream, ADownloadPastTheCapFails) {
  api.put_file("big.png", std::string(imagen::kMaxDownloadBytes + 1, 'x'));
  api.put_file("full.png", std::string(imagen::kMaxDownloadBytes, 'x'));
  auto big = imagen::download_result_image(api.file_url("big.png"), "k", "", api.base());
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "读取图片数据失败: 响应超过 50331648 字节");
  auto full = imagen::download_result_image(api.file_url("full.png"), "k", "", api.base());
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->bytes.size(), imagen::kMaxDownloadBytes);
}

TEST_F(Upstream, ThroughTheRecordingProxyWithThePasswordMasked) {
  RecordingProxy proxy(api.port());
  api.script(ImageEndpoint::Generations, {Reply::json(200, R"({"via":"proxy"})")});
  const std::string setting = "http://user:pa55word@127.0.0.1:" + std::to_string(proxy.port());
  // A name that is not local, so the proxy is used; the proxy alone knows where it leads.
  const std::string target = "http://images.test/v1/images/generations";
  auto agent = imagen::build_upstream_agent(target, setting, 360);
  ASSERT_TRUE(agent.ok()) << agent.error();
  EXPECT_EQ(agent->second, "手动代理 http://user:***@127.0.0.1:" + std::to_string(proxy.port()));

  auto r = imagen::post_with_retries(target, "k", true, json::ordered_json{{"x", 1}}, 360, setting);
  ASSERT_TRUE(r.ok()) << r.error();
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, target);
  ASSERT_NE(seen[0].header("Proxy-Authorization"), nullptr);
  EXPECT_EQ(*seen[0].header("Proxy-Authorization"), "Basic dXNlcjpwYTU1d29yZA==");
  EXPECT_EQ(api.requests(ImageEndpoint::Generations).size(), 1u);

  // A proxy that is not there: the message names no password.
  quelt_test::ClosedPort closed;
  const std::string down = "http://user:pa55word@127.0.0.1:" + std::to_string(closed.port());
  auto failed = imagen::post_with_retries(target, "k", true, json::ordered_json::object(), 360, down);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().find("pa55word"), std::string::npos) << failed.error();
  auto badSetting = imagen::build_upstream_agent(target, "http://user:pa55word@bad host", 360);
  ASSERT_FALSE(badSetting.ok());
  EXPECT_EQ(badSetting.error().find("pa55word"), std::string::npos) << badSetting.error();
  EXPECT_NE(badSetting.error().find("user:***@"), std::string::npos) << badSetting.error();
}

TEST_F(Upstream, LoopbackTargetsIgnoreTheProxySetting) {
  api.script(ImageEndpoint::Generations, {Reply::json(200, "{}")});
  auto agent = imagen::build_upstream_agent(url(), "http://127.0.0.1:1", 360);
  ASSERT_TRUE(agent.ok());
  EXPECT_EQ(agent->second, std::nullopt);
  EXPECT_TRUE(imagen::post_with_retries(url(), "k", true, json::ordered_json::object(), 360, "http://127.0.0.1:1").ok());
}

}  // namespace
}  // namespace quelt_test
