// The provider connection test against the stand-in provider: the URL and headers per mode, the
// Gemini fallback, every verdict, the stored key and proxy it falls back on, retries and their
// waits in the latency, and a redirect that is judged rather than followed.
#include "imagen/connection_test.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config.hpp"
#include "config/secrets.hpp"
#include "state/app_state.hpp"
#include "support.hpp"

namespace quelt_test {
namespace {

namespace imagen = quelt_lib::imagen;
using quelt_lib::AppState;
using quelt_lib::Config;
using quelt_lib::ImagenProviderProfile;
using Reply = HandlerReply;

class ConnectionTest : public ProviderTest {
 protected:
  // The root carries no path and no trailing slash, so a test appends its own suffix to pick a
  // base form.
  std::string root() const { return "http://127.0.0.1:" + std::to_string(api.port()); }
  // Leaves the proxy and the profile id absent, so those two fall back on the stored settings. The
  // default key "k" keeps a test that is not about keys from stopping at the missing-key refusal.
  imagen::ConnectionTestResult run(std::string base, std::string mode, std::string key = "k") {
    imagen::ConnectionTestRequest req;
    req.baseUrl = std::move(base);
    req.apiKey = std::move(key);
    req.mode = std::move(mode);
    return imagen::test_imagen_connection(*app, req);
  }
  // Takes the whole request, for tests where an absent optional and a present but blank one must
  // be told apart. The order in a braced list is base URL, key, mode, proxy, profile id.
  imagen::ConnectionTestResult run(const imagen::ConnectionTestRequest& req) {
    return imagen::test_imagen_connection(*app, req);
  }
  std::string header(size_t i, const char* name) {
    auto seen = api.requests();
    if (i >= seen.size() || !seen[i].header(name)) return "<none>";
    return *seen[i].header(name);
  }
  // A reference into the live app state: what a test writes here is what the next run reads. After
  // changing profiles or the active id, call apply_active_imagen_profile, or the top-level fields
  // stay as they were.
  quelt_lib::ImagenSettings& stored() { return app->config.value.settings.imagen; }

  std::shared_ptr<AppState> app = std::make_shared<AppState>(Config{});
};

// An OpenAI-style base gains /v1 only when it lacks it: "/api" becomes "/api/v1/models", while
// "/v1/" does not become "/v1/v1/models". A Gemini base ending in /v1 is moved to /v1beta, and a
// pasted generateContent URL is cut back to its model list. A publishers path keeps its own
// version and only gains /models.
TEST_F(ConnectionTest, TheModelListUrlOfEachModeAndBaseForm) {
  struct Case {
    std::string mode, suffix, target;
  } cases[] = {
      {"sync", "/v1/", "/v1/models"},
      {"sync", "", "/v1/models"},
      {"other", "/api", "/api/v1/models"},
      {"async", "/v1", "/v1/models"},
      {"gemini", "", "/v1beta/models"},
      {"gemini", "/v1", "/v1beta/models"},
      {"gemini", "/v1beta/", "/v1beta/models"},
      {"gemini", "/v1beta/models/gemini-2.5-flash-image:generateContent", "/v1beta/models"},
      {"gemini", "/v1/projects/p/locations/l/publishers/google", "/v1/projects/p/locations/l/publishers/google/models"},
  };
  for (const Case& c : cases) {
    // A new provider per case keeps its request list to this case alone, so the size of 1 below
    // also shows that no second URL was tried.
    FakeImageApi fresh;
    fresh.script(ImageEndpoint::Other, {Reply::json(200, "{}")});
    imagen::ConnectionTestRequest req{"http://127.0.0.1:" + std::to_string(fresh.port()) + c.suffix, "k", c.mode, {}, {}};
    imagen::ConnectionTestResult r = run(req);
    EXPECT_TRUE(r.ok) << c.mode << c.suffix << ": " << r.message;
    auto seen = fresh.requests();
    ASSERT_EQ(seen.size(), 1u) << c.mode << c.suffix;
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, c.target) << c.mode << c.suffix;
  }
}

// The async mode sends the bare key with no Bearer prefix, Gemini uses only its own header, and an
// unknown mode behaves as sync does.
TEST_F(ConnectionTest, HeadersPerMode) {
  struct Case {
    std::string mode, authorization, googKey;
  } cases[] = {
      {"sync", "Bearer k", "<none>"},
      {"weird", "Bearer k", "<none>"},
      {"async", "k", "<none>"},
      {"gemini", "<none>", "k"},
  };
  // One scripted reply serves all four runs, since the last reply of a script is repeated. The
  // provider is shared, so i must go up by one per run to point at that run's request; a run that
  // sent two would shift all later checks.
  api.script(ImageEndpoint::Other, {Reply::json(200, "{}")});
  size_t i = 0;
  for (const Case& c : cases) {
    // The key is padded on purpose: the headers must carry "k", trimmed.
    run(root(), c.mode, " k ");
    EXPECT_EQ(header(i, "Authorization"), c.authorization) << c.mode;
    EXPECT_EQ(header(i, "x-goog-api-key"), c.googKey) << c.mode;
    EXPECT_EQ(header(i, "User-Agent"), "QUELT/1.3.18") << c.mode;
    ++i;
  }
}

TEST_F(ConnectionTest, GeminiFallsBackToTheOpenAiListWithBothHeaders) {
  // The order matters: the 404 answers the Gemini list and sets off the fallback, then the 200
  // answers the OpenAI-style list and decides the verdict.
  api.script(ImageEndpoint::Other, {Reply::json(404, "{}"), Reply::json(200, "{}")});
  imagen::ConnectionTestResult r = run(root(), "gemini");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.message.starts_with("连接成功（HTTP 200")) << r.message;
  auto seen = api.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1beta/models");
  EXPECT_EQ(seen[1].target, "/v1/models");
  // The second request keeps the Google header and adds the Bearer one, unlike a plain Gemini
  // request, which has no Authorization at all.
  EXPECT_EQ(header(1, "x-goog-api-key"), "k");
  EXPECT_EQ(header(1, "Authorization"), "Bearer k");

  // A Vertex AI base never falls back.
  FakeImageApi vertex;
  vertex.script(ImageEndpoint::Other, {Reply::json(404, "{}")});
  r = run("http://127.0.0.1:" + std::to_string(vertex.port()) + "/v1/publishers/google", "gemini");
  // The count is the real check here: a fallback would show up as a second request. The lone 404
  // is then judged as an address that can be reached.
  EXPECT_EQ(vertex.requests().size(), 1u);
  EXPECT_TRUE(r.message.starts_with("接口地址可达")) << r.message;
}

// The same status can mean different things by mode and body. A 403 in sync mode passes as
// reachable even when its text speaks of a key, whereas in Gemini mode it fails if the body points
// at permission or unregistered callers, and passes otherwise. Likewise API_KEY_INVALID in a 400
// is a key failure for Gemini but a plain error for sync.
TEST_F(ConnectionTest, EveryVerdict) {
  struct Case {
    std::string mode;
    int status;
    std::string body;
    bool ok;
    std::string message;  // the start of it
  } cases[] = {
      {"sync", 200, "{}", true, "连接成功（HTTP 200 · 0ms）"},
      {"sync", 204, "", true, "连接成功（HTTP 204 · 0ms）"},
      {"sync", 404, "", true, "接口地址可达（/models 未开放，不影响生图调用 · 0ms）"},
      {"sync", 405, "", true, "接口地址可达（/models 未开放，不影响生图调用 · 0ms）"},
      {"sync", 403, R"({"error":{"message":"api key denied"}})", true, "接口地址可达"},
      {"async", 401, "", false, "鉴权失败（HTTP 401）：请检查密钥是否正确"},
      {"gemini", 401, "", false, "鉴权失败（HTTP 401）：请检查密钥是否正确"},
      {"gemini", 400, R"({"error":{"status":"INVALID_ARGUMENT","details":[{"reason":"API_KEY_INVALID"}]}})", false,
       "鉴权失败（HTTP 400）：Google API Key 无效，请检查密钥"},
      {"gemini", 400, R"({"error":{"message":"API key not valid. Please pass a valid API key."}})", false,
       "鉴权失败（HTTP 400）：Google API Key 无效"},
      {"gemini", 400, R"({"error":{"message":"bad field"}})", false, "连接异常：HTTP 400: bad field"},
      {"sync", 400, R"({"error":{"message":"API_KEY_INVALID"}})", false, "连接异常："},
      {"gemini", 403, R"({"error":{"message":"Permission_Denied on project"}})", false,
       "鉴权失败（HTTP 403）：HTTP 403: Permission_Denied on project"},
      {"gemini", 403, R"({"error":{"message":"Method doesn't allow unregistered callers"}})", false,
       "鉴权失败（HTTP 403）："},
      {"gemini", 403, R"({"error":{"message":"region not served"}})", true, "接口地址可达"},
      {"sync", 500, R"({"error":{"message":"boom"}})", false, "连接异常：HTTP 500: boom"},
      {"sync", 429, "", false, "连接异常："},
  };
  for (const Case& c : cases) {
    FakeImageApi fresh;
    fresh.script(ImageEndpoint::Other, {Reply::json(c.status, c.body)});
    const std::string suffix = c.mode == "gemini" ? "/v1/publishers/google" : "";  // no fallback on 404
    imagen::ConnectionTestResult r = run("http://127.0.0.1:" + std::to_string(fresh.port()) + suffix, c.mode);
    EXPECT_EQ(r.ok, c.ok) << c.mode << " " << c.status << " " << r.message;
    EXPECT_TRUE(r.message.starts_with(c.message)) << c.mode << " " << c.status << ": " << r.message;
    // This covers 429 and 500 too: an HTTP status is final, in contrast to a dropped connection,
    // which is retried.
    EXPECT_EQ(fresh.requests().size(), 1u) << "a status is never tried again";
  }
}

TEST_F(ConnectionTest, BlankBaseOrMissingKeyStopsBeforeAnyRequest) {
  // Moves the clock off its start, so a latency wrongly taken from the bare clock reading would
  // show 5000 rather than 0.
  timing.clock().advance(std::chrono::seconds(5));
  imagen::ConnectionTestResult r = run("  ", "sync");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "请先填写接口地址");
  EXPECT_EQ(r.latencyMs, 0u);
  // The blank key counts as no key, and the default Config has none stored to replace it, so the
  // run is refused although the base is good.
  r = run(root(), "sync", " ");
  EXPECT_EQ(r.message, "请先填写或保存密钥");
  EXPECT_EQ(r.latencyMs, 0u);
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(ConnectionTest, TheStoredKeyByProfileOrTopLevel) {
  api.script(ImageEndpoint::Other, {Reply::json(200, "{}")});
  ImagenProviderProfile a;
  a.id = "p_a";
  a.name = "A";
  a.baseUrl = "https://a.example";
  a.apiKey = "key-a";
  ImagenProviderProfile b = a;
  b.id = "p_b";
  b.apiKey = "key-b";
  stored().profiles = {a, b};
  stored().activeProfileId = "p_b";
  // Makes p_b's key the top-level one. The cases with an absent or blank profile id expect "key-b"
  // from there, whereas the unknown id p_zz must be refused rather than fall back on it.
  quelt_lib::apply_active_imagen_profile(stored());

  struct Case {
    std::optional<std::string> profileId;
    std::string sent;  // "" : refused before sending
  } cases[] = {{" p_a ", "Bearer key-a"}, {std::nullopt, "Bearer key-b"}, {"  ", "Bearer key-b"}, {"p_zz", ""}};
  for (const Case& c : cases) {
    // Requests pile up over the cases, so the count before a run is also the index of the request
    // that run sends.
    const size_t before = api.requests().size();
    imagen::ConnectionTestResult r = run({root(), "", "sync", std::nullopt, c.profileId});
    if (c.sent.empty()) {
      EXPECT_EQ(r.message, "请先填写或保存密钥");
      EXPECT_EQ(api.requests().size(), before);
    } else {
      EXPECT_TRUE(r.ok) << r.message;
      EXPECT_EQ(header(before, "Authorization"), c.sent) << c.profileId.value_or("<absent>");
    }
  }
  // A typed key wins over the stored one; the mask the page was shown stands for the stored one.
  run({root(), "typed", "sync", std::nullopt, "p_a"});
  EXPECT_EQ(header(api.requests().size() - 1, "Authorization"), "Bearer typed");
  // Sending the mask literally would fail at a real provider, so the masked form of key-a must be
  // turned back into key-a.
  run({root(), quelt_lib::mask_secret("key-a"), "sync", std::nullopt, "p_a"});
  EXPECT_EQ(header(api.requests().size() - 1, "Authorization"), "Bearer key-a");
}

TEST_F(ConnectionTest, TheStoredProxyUnlessTheArgumentIsPresentWithItsNote) {
  RecordingProxy proxy(api.port());
  api.script(ImageEndpoint::Other, {Reply::json(200, "{}")});
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  ImagenProviderProfile p;
  p.id = "p_a";
  p.name = "A";
  p.baseUrl = "http://images.test";
  p.apiKey = "key-a";
  p.proxyUrl = proxyUrl;
  stored().profiles = {p};
  quelt_lib::apply_active_imagen_profile(stored());

  // Absent: the stored proxy, named in the message.
  imagen::ConnectionTestResult r = run({"http://images.test", "", "sync", std::nullopt, "p_a"});
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "连接成功（HTTP 200 · 0ms · 经手动代理 " + proxyUrl + "）");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://images.test/v1/models");
  // By the top level too.
  r = run({"http://images.test", "", "sync", std::nullopt, std::nullopt});
  EXPECT_EQ(proxy.requests().size(), 2u);

  // Blank: no manual proxy, even though one is stored. The name resolves nowhere, so this fails
  // without the note.
  r = run({"http://images.test", "", "sync", std::string(" "), "p_a"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message.find("经"), std::string::npos) << r.message;
  EXPECT_EQ(proxy.requests().size(), 2u);

  // A refused proxy is an answer too.
  r = run({"http://images.test", "", "sync", std::string("ftp://nowhere"), "p_a"});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.message.empty());
}

// The waits between tries are part of the reported latency: 450 + 900 = 1350 ms, all on the test
// clock.
TEST_F(ConnectionTest, DroppedConnectionsAreRetriedWithTheirWaitsInTheLatency) {
  api.script(ImageEndpoint::Other, {Reply::close(), Reply::close(), Reply::json(200, "{}")});
  imagen::ConnectionTestResult r = run(root(), "sync");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.latencyMs, 1350u);
  EXPECT_EQ(r.message, "连接成功（HTTP 200 · 1350ms）");
  EXPECT_EQ(timing.waits(), ms({450, 900}));
  EXPECT_EQ(api.requests().size(), 3u);

  FakeImageApi dead;
  // The single close is repeated for each try, so the run gives up after three.
  dead.script(ImageEndpoint::Other, {Reply::close()});
  r = run("http://127.0.0.1:" + std::to_string(dead.port()), "sync");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(dead.requests().size(), 3u);
  EXPECT_FALSE(r.message.empty());
  // The recorded waits cover both runs. The second starts again at 450, so the backoff is counted
  // per call.
  EXPECT_EQ(timing.waits(), ms({450, 900, 450, 900}));
}

TEST_F(ConnectionTest, ARedirectIsJudgedNotFollowed) {
  FakeImageApi elsewhere;
  elsewhere.script(ImageEndpoint::Other, {Reply::json(200, "{}")});
  Reply moved = Reply::json(302, "");
  // The target differs from the base in host name and port, and it would answer 200, so a followed
  // redirect would be seen in elsewhere's request list and as HTTP 200 in the message.
  moved.headers.push_back({"Location", "http://localhost:" + std::to_string(elsewhere.port()) + "/v1/models"});
  api.script(ImageEndpoint::Other, {moved});
  imagen::ConnectionTestResult r = run(root(), "sync", "secret-key");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "连接成功（HTTP 302 · 0ms）");
  EXPECT_TRUE(elsewhere.requests().empty()) << "the key went to the redirect's target";
}

}  // namespace
}  // namespace quelt_test
