// The local image service on a loopback port: the token, the routes and their path forms, the
// list limit, every error's status and body, submission, cancel, and one request at a time.
#include "imagen/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/http_client.hpp"
#include "core/loopback.hpp"
#include "state/app_state.hpp"
#include "support.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace imagen = quelt_lib::imagen;
namespace http = quelt_lib::core::http;
namespace json = quelt_lib::core::json;
using quelt_lib::AppState;
using quelt_lib::Config;

// These tests send real HTTP requests over loopback to a running service and compare status and
// body exactly. The fixture and the service share one AppState and one ImagenState, so a test can
// plant tasks directly, ask for them over HTTP, and look at the state again afterwards. As the
// handler runs on another thread, planting is done under the state's mutex. The two tests at the
// end leave the fixture aside and start the service from its settings, to check the port and token
// taken from there.
constexpr const char* kToken = "service-token";

class ImageService : public testing::Test {
 protected:
  ImageService() {
    Config config;
    config.settings.imagen.baseUrl = "https://images.example";
    config.settings.imagen.apiKey = "key";
    app = std::make_shared<AppState>(std::move(config));
    // Every generation slot is taken: the workers of submitted tasks wait, so nothing here reaches a
    // provider.
    state->running = imagen::kMaxRunningGenerations;
    start(kToken);
  }
  // The server is stopped before the members it works on are destroyed. The pointer is null if the
  // first start failed.
  ~ImageService() override {
    if (server) server->stop();
  }
  // Also used to restart with another token: the old server is stopped first, while app and state
  // carry over. Port 0 leaves the choice of port to the system, so requests ask server->port()
  // each time. A failed assertion here returns from start only, not from the caller.
  void start(std::string token) {
    if (server) server->stop();
    auto served = imagen::serve_imagen_http({app, state, std::move(token)}, 0);
    ASSERT_TRUE(served.ok()) << served.error();
    server = std::move(*served);
  }
  // Requests carry the right token unless a test passes its own headers; an empty list sends none.
  http::Response send(const std::string& method, const std::string& target, std::string body = "",
                      std::vector<http::Header> headers = {{"Authorization", std::string("Bearer ") + kToken}}) {
    http::Request req;
    req.method = method;
    req.target = target;
    req.headers = std::move(headers);
    req.body = std::move(body);
    auto res = http::loopback_request(server->port(), req, std::chrono::seconds(10));
    // A transport failure is recorded without ending the test, and the default response returned
    // below then goes through the caller's own checks.
    EXPECT_TRUE(res.ok()) << method << " " << target << ": " << (res ? "" : res.error());
    return res ? *res : http::Response{};
  }
  // Ids run from t0 to t(n-1) in the order of insertion, so the highest number is the newest task.
  void add_tasks(size_t n) {
    std::lock_guard lock(state->mu);
    for (size_t i = 0; i < n; ++i) state->tasks.push_back(make_task("t" + std::to_string(i), "succeeded"));
  }

  TempHome home;
  std::shared_ptr<AppState> app;
  std::shared_ptr<imagen::ImagenState> state = std::make_shared<imagen::ImagenState>();
  std::unique_ptr<http::Server> server;
};

const std::string kPrefix = "/quelt-imagen/tasks";

TEST_F(ImageService, OnlyTheExactBearerTokenIsLetIn) {
  struct Case {
    const char* what;
    std::vector<http::Header> headers;
    int status;
  };
  // The scheme and the single space after it must match exactly, while the header's name may be in
  // any case. With several Authorization headers, one right value is enough, even after a wrong
  // one.
  const Case cases[] = {
      {"no header", {}, 401},
      {"lower-case scheme", {{"Authorization", std::string("bearer ") + kToken}}, 401},
      {"two spaces", {{"Authorization", std::string("Bearer  ") + kToken}}, 401},
      {"another token", {{"Authorization", "Bearer other"}}, 401},
      {"a token prefix", {{"Authorization", "Bearer service"}}, 401},
      {"header name in capitals", {{"AUTHORIZATION", std::string("Bearer ") + kToken}}, 200},
      {"the right one after a wrong one",
       {{"Authorization", "Bearer other"}, {"authorization", std::string("Bearer ") + kToken}}, 200},
  };
  for (const Case& c : cases) {
    http::Response res = send("GET", kPrefix, "", c.headers);
    EXPECT_EQ(res.status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(res.body, R"({"error":"未授权"})") << c.what;
      ASSERT_NE(res.header("Content-Type"), nullptr);
      EXPECT_EQ(*res.header("Content-Type"), "application/json; charset=utf-8");
    }
  }
  // A service without a token refuses everyone, the empty bearer included.
  start("");
  // "Bearer " followed by an empty token is just what this header says, so a plain comparison
  // could let it in. The empty token has to be refused on its own account.
  EXPECT_EQ(send("GET", kPrefix, "", {{"Authorization", "Bearer "}}).status, 401);
  // 401 and not 404: the token is checked before the route, so a caller without it cannot learn
  // which paths exist.
  EXPECT_EQ(send("GET", "/elsewhere", "", {{"Authorization", "Bearer "}}).status, 401);
}

TEST_F(ImageService, PathFormsReachTheirRoutesAndTheRestIsNotFound) {
  add_tasks(1);
  {
    std::lock_guard lock(state->mu);
    state->tasks[0].id = "abc";
    state->tasks[0].prompt = "猫";
  }
  // The expected body comes from the same serializer, in the SortedKeys layout. Reading the task
  // without the lock works here because no request is under way yet.
  const std::string task = json::to_compact(imagen::serialize_imagen_task(state->tasks[0], imagen::TaskLayout::SortedKeys));
  const std::string list = R"({"tasks":[)" + task + "]}";
  struct Case {
    const char* method;
    std::string target;
    int status;
    std::string body;
  };
  // Slashes around the id are dropped, so "//abc//" gives "abc", and the prefix needs no slash
  // after it: "tasksabc" also finds "abc". Escapes are not decoded before routing, so "%74asks" is
  // not "tasks". A wrong method gets 404 like an unknown path, while an unknown id on a known
  // route is named in the message.
  const Case cases[] = {
      {"GET", kPrefix, 200, list},
      {"GET", kPrefix + "/", 200, list},
      {"GET", kPrefix + "?x=1", 200, list},
      {"GET", kPrefix + "//abc//", 200, task},
      {"GET", kPrefix + "abc", 200, task},
      {"GET", kPrefix + "/abd", 404, R"({"error":"任务不存在: abd"})"},
      {"GET", kPrefix + "/abc/more", 404, R"({"error":"not found"})"},
      {"GET", "/quelt-imagen", 404, R"({"error":"not found"})"},
      {"GET", "/other" + kPrefix, 404, R"({"error":"not found"})"},
      {"GET", "/quelt-imagen/%74asks", 404, R"({"error":"not found"})"},
      {"POST", kPrefix + "/abc/stop", 404, R"({"error":"not found"})"},
      {"POST", kPrefix + "/abc", 404, R"({"error":"not found"})"},
      {"POST", kPrefix + "/zz/cancel", 404, R"({"error":"任务不存在: zz"})"},
      {"PUT", kPrefix, 404, R"({"error":"not found"})"},
      {"DELETE", kPrefix + "/abc", 404, R"({"error":"not found"})"},
  };
  for (const Case& c : cases) {
    http::Response res = send(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
  // Kept out of the table because a response to HEAD has no body to compare.
  EXPECT_EQ(send("HEAD", kPrefix).status, 404);
  EXPECT_NE(task.find("\"prompt\":\"猫\""), std::string::npos);  // UTF-8 as it is
}

TEST_F(ImageService, TheListLimitTakesTheFirstLimitPieceAndDefaultsOnAnythingElse) {
  // More than the largest answer of 100, so that both the cap and the default of 20 can be seen.
  add_tasks(120);
  struct Case {
    const char* query;
    size_t count;
  };
  // A value has to parse as a whole: "+7" gives 7, but "3x" and "+" fall back to 20.
  // 18446744073709551615 is the largest 64-bit number, so it parses and is cut to 100; one more
  // overflows and gives 20. The key must be exactly "limit", so "LIMIT" and "xlimit" are passed
  // over.
  const Case cases[] = {
      {"", 20},           {"?limit=0", 0},          {"?limit=+7", 7},   {"?limit=1000", 100},
      {"?limit=abc", 20}, {"?limit=-1", 20},        {"?limit=", 20},    {"?a=1&limit=3&limit=9", 3},
      {"?LIMIT=3", 20},   {"?limit=3x", 20},        {"?limit=+", 20},   {"?limit=18446744073709551615", 100},
      {"?limit=18446744073709551616", 20},          {"?xlimit=3&limit=5", 5},
  };
  for (const Case& c : cases) {
    http::Response res = send("GET", kPrefix + c.query);
    ASSERT_EQ(res.status, 200) << c.query;
    auto body = json::parse(res.body);
    ASSERT_TRUE(body.ok());
    const auto& tasks = body->find("tasks")->items();
    EXPECT_EQ(tasks.size(), c.count) << c.query;
    // With limit=0 the list is empty and has no first task to look at.
    if (!tasks.empty()) {
      EXPECT_EQ(tasks[0].find("id")->str(), "t119") << c.query;  // newest first
    }
  }
}

TEST_F(ImageService, SubmissionAnswersItsTaskOrTheRefusal) {
  SeenEvents events;
  struct Case {
    std::string body;
    int status;
    std::string error;  // empty: success
  };
  // Parse errors carry a prefix and a position, and a wrong value is reported at its last
  // character: in {"prompt":null} the null fills columns 11 to 14, hence column 14. "{}" parses,
  // since a missing prompt counts as empty, and is refused only by the later check of the prompt.
  const Case cases[] = {
      {"", 400, "请求体 JSON 不合法: EOF while parsing a value at line 1 column 0"},
      {"{} x", 400, "请求体 JSON 不合法: trailing characters at line 1 column 4"},
      {R"({"prompt":null})", 400, "请求体 JSON 不合法: invalid type: null, expected a string at line 1 column 14"},
      {R"({"n":-1,"prompt":"a"})", 400, "请求体 JSON 不合法: invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {"{}", 400, "提示词不能为空"},
      {R"({"prompt":"a","size":"big"})", 400, "尺寸格式不合法（支持比例 如 16:9、像素 如 2048x2048、auto）: big"},
  };
  for (const Case& c : cases) {
    http::Response res = send("POST", kPrefix, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, json::to_compact(json::ordered_json{{"error", c.error}})) << c.body;
  }
  // The prompt alone is 2,097,152 bytes and the JSON around it adds 13, which puts the body just
  // over 2 MiB.
  http::Response huge = send("POST", kPrefix, R"({"prompt":")" + std::string(2 << 20, 'x') + R"("})");
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.body, R"({"error":"请求体过大"})");
  // None of the refusals above left a task behind.
  EXPECT_TRUE(state->tasks.empty());

  // The query string and the unknown field "other" are both ignored.
  http::Response res = send("POST", kPrefix + "?ignored=1", R"({"prompt":"a fox","size":"16:9","other":1})");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(state->tasks.size(), 1u);
  const imagen::ImagenTask task = state->tasks[0];
  EXPECT_EQ(task.source, "mcp");
  // 16:9 at a width of 2048 gives a height of 2048 * 9 / 16 = 1152. The keys come in alphabetical
  // order.
  EXPECT_EQ(res.body, R"({"resolvedSize":"2048x1152","sizeAdjusted":true,"taskId":")" + task.id + R"("})");
  // Counted over the whole test, so the refused submissions announced nothing.
  EXPECT_EQ(events.payloads().size(), 1u);
}

TEST_F(ImageService, CancelAnswersOkAnnouncesTheTaskAndKeepsAFinishedOne) {
  add_tasks(1);
  {
    std::lock_guard lock(state->mu);
    state->tasks.push_back(make_task("q", "queued"));
  }
  // Created after the tasks are planted and before the cancel, so the count below covers the
  // cancel alone.
  SeenEvents events;
  http::Response res = send("POST", kPrefix + "/q/cancel");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ok":true,"previousStatus":"queued"})");
  EXPECT_EQ(imagen::find_imagen_task(*state, "q")->status, "canceled");
  ASSERT_EQ(events.payloads().size(), 1u);
  EXPECT_NE(events.payloads()[0].find(R"("status":"canceled")"), std::string::npos);

  res = send("POST", kPrefix + "//t0/cancel/");
  EXPECT_EQ(res.status, 200);
  // "ok" does not mean that the task was canceled: a finished one gives the same answer, and only
  // previousStatus tells the two apart.
  EXPECT_EQ(res.body, R"({"ok":true,"previousStatus":"succeeded"})");
  EXPECT_EQ(imagen::find_imagen_task(*state, "t0")->status, "succeeded");
}

// One handler thread: a submission waiting for the configuration holds up the list behind it.
TEST_F(ImageService, RequestsAreHandledOneAtATime) {
  // Holding the configuration's mutex stalls the submission inside the handler for as long as the
  // test needs.
  std::unique_lock config(app->config.mu);
  auto submitted = std::async(std::launch::async, [&] { return send("POST", kPrefix, R"({"prompt":"a"})"); });
  // Gives the submission time to occupy the handler. If the list got there first, it would be
  // answered at once and the timeout expected below would not happen.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto listed = std::async(std::launch::async, [&] { return send("GET", kPrefix); });
  EXPECT_EQ(listed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Has to come before the get() calls, which would otherwise wait for a submission that cannot go
  // on until the client gives up after ten seconds.
  config.unlock();
  EXPECT_EQ(submitted.get().status, 200);
  http::Response list = listed.get();
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"("status":"queued")"), std::string::npos);  // it came after the submission
}

TEST(ImageServiceStart, APortThatCannotBeBoundGivesTheMessageWithThePort) {
  TempHome home;
  uint16_t port = 0;
  // Kept in a variable so that the port stays taken while the service tries to bind it.
  auto held = quelt_lib::core::bind_free_loopback_port(port);
  ASSERT_TRUE(held.ok());
  Config config;
  config.settings.imagen.port = port;
  config.settings.imagen.token = kToken;
  auto app = std::make_shared<AppState>(std::move(config));
  quelt_lib::core::Status s = imagen::start_imagen_http(app, std::make_shared<imagen::ImagenState>());
  ASSERT_FALSE(s.ok());
  // Only the beginning is compared, because the reason after it comes from the failed bind and can
  // differ between systems.
  EXPECT_TRUE(s.error().starts_with("文生图 HTTP 服务启动失败（端口 " + std::to_string(port) + "）: ")) << s.error();
}

TEST(ImageServiceStart, TheServiceTakesTheTokenAndPortOfTheSettings) {
  TempHome home;
  // Filled in by the probe below, whose scope ends at once so that the port is free again for the
  // service.
  uint16_t port = 0;
  { auto probe = quelt_lib::core::bind_free_loopback_port(port); }
  Config config;
  config.settings.imagen.port = port;
  config.settings.imagen.token = kToken;
  auto app = std::make_shared<AppState>(std::move(config));
  ASSERT_TRUE(imagen::start_imagen_http(app, std::make_shared<imagen::ImagenState>()).ok());
  http::Request req;
  req.target = kPrefix;
  // The first request has no headers, so the 401 shows that the token from the settings is in
  // force.
  EXPECT_EQ(http::loopback_request(port, req, std::chrono::seconds(5))->status, 401);
  req.headers = {{"Authorization", std::string("Bearer ") + kToken}};
  auto ok = http::loopback_request(port, req, std::chrono::seconds(5));
  ASSERT_TRUE(ok.ok());
  // The new ImagenState holds no tasks, so the list is there but empty.
  EXPECT_EQ(ok->body, R"({"tasks":[]})");
}

}  // namespace
}  // namespace quelt_test
