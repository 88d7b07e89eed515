// The image MCP server's tools against a fake image service that records what it is sent: the
// bodies and paths, every text an agent reads, the bounded wait on an injected clock, inline images.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "imagen/mcp_client.hpp"
#include "imagen/mcp_server.hpp"
#include "imagen/mcp_tools.hpp"
#include "imagen/worker.hpp"
#include "imaging/imaging.hpp"
#include "imagen/mcp_images.hpp"
#include "support/config_files.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace imagen = quelt_lib::imagen;
namespace json = quelt_lib::core::json;
using json::ordered_json;

// A clock that moves only by the sleeps of the wait, which return at once.
struct FakeWait {
  // Shared with the ImagePollWait handed to the tool, so the test reads the same time that the
  // wait sees.
  std::shared_ptr<quelt_lib::core::ManualClock> clock = std::make_shared<quelt_lib::core::ManualClock>();
  int sleeps = 0;
  std::function<void(int)> on_sleep;  // called with the count so far
  // The returned sleep function keeps a pointer to this object, which therefore has to outlive the
  // tool call. It advances the clock, then counts, then runs the hook, so whatever the hook
  // changes is in place before the next poll.
  imagen::ImagePollWait wait() {
    return {clock, [this](std::chrono::seconds s) {
              clock->advance(s);
              ++sleeps;
              if (on_sleep) on_sleep(sleeps);
            }};
  }
};

// The accessors use at(), which throws on a missing key, so a malformed reply fails the test by
// itself. text() reads the first content item only; items() tells how many there are.
struct Answer {
  ordered_json reply;
  const ordered_json& result() const { return reply.at("result"); }
  std::string text() const { return result().at("content").at(0).at("text").get<std::string>(); }
  bool is_error() const { return result().at("isError").get<bool>(); }
  size_t items() const { return result().at("content").size(); }
};

// Calls the tool handler directly in this process, without the child or its line loop, so a fake
// clock can be passed in and the requests to the service counted.
class ImageTools : public ::testing::Test {
 protected:
  TempHome home;  // before the service's thread: the images folder lies under its data
  LoopbackServer service;
  // Takes its port from `service`, which must therefore be declared above it.
  imagen::ImagenServiceCreds creds{service.port(), "tok-1"};
  FakeWait fake;

  // A null `with` stands for a server that found no credentials. The tool name is escaped, so odd
  // names stay valid JSON; `arguments` is spliced in raw, which lets a test send something other
  // than an object, such as [1].
  Answer call(const std::string& tool, const std::string& arguments, const imagen::ImagenServiceCreds* with) {
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)" +
                             ordered_json(tool).dump() + R"(,"arguments":)" + arguments + "}}";
    quelt_lib::core::Result<json::Value> request = json::parse(line);
    EXPECT_TRUE(request.ok()) << line;
    return Answer{imagen::handle_image_mcp_tool(request->find("id"), *request, with, fake.wait())};
  }
  Answer call(const std::string& tool, const std::string& arguments) { return call(tool, arguments, &creds); }

  // The target includes the query string. Routing the same target again replaces its answer, which
  // the table loops below and the mid-wait change rely on.
  void route(const std::string& target, int status, const std::string& body) {
    service.on_target(target, [&](LoopbackServer& s) { s.answer(status, body); });
  }
  // The record grows over the whole test and is not reset between cases, so loops compare counts
  // before and after a call.
  std::vector<RecordedRequest> sent() { return service.requests(); }
};

// A POST here submits a task; the list adds a query to it, and single tasks add their id as a path
// segment.
constexpr const char* kTasks = "/quelt-imagen/tasks";

// The unknown names "nope" and "" get the same text as the real tools, so the credentials are
// checked before the name.
TEST_F(ImageTools, WithoutCredentialsEveryCallIsRefusedAliveOrNot) {
  for (const char* name : {"generate_image", "get_image_result", "list_image_tasks", "cancel_image_task", "nope", ""}) {
    Answer a = call(name, R"({"prompt":"p","taskId":"t"})", nullptr);
    EXPECT_EQ(a.text(), "QUELT 文生图服务尚未初始化：请先启动 QUELT（首次启动会写入服务 token），再重试。") << name;
    EXPECT_TRUE(a.is_error()) << name;
  }
  EXPECT_TRUE(sent().empty());
}

// Neither case nor a trailing space is forgiven, and the name is echoed as it came. The check
// comes before any request.
TEST_F(ImageTools, NamesAreComparedExactly) {
  for (const char* name : {"Generate_Image", "generate_image ", ""}) {
    Answer a = call(name, "{}");
    EXPECT_EQ(a.text(), std::string("未知工具: ") + name);
    EXPECT_TRUE(a.is_error());
  }
  EXPECT_TRUE(sent().empty());
}

// ---- The service client -----------------------------------------------------------------------

TEST_F(ImageTools, TheClientSendsTheTokenAndReportsStatusesAsTheAgentMustSeeThem) {
  route("/a", 201, R"({"x":"页"})");
  route("/b", 200, "<html>ok</html>");
  route("/c", 500, "<html>boom</html>");
  route("/d?limit=3", 404, R"({"error":"无"})");
  quelt_lib::core::Result<imagen::ImagenServiceReply> a = imagen::imagen_service_post(creds, "/a", ordered_json{{"k", "页 v"}});
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(json::to_compact(json::to_nlohmann(a->body)), R"({"x":"页"})");
  quelt_lib::core::Result<imagen::ImagenServiceReply> b = imagen::imagen_service_get(creds, "/b");
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().starts_with("响应解析失败: ")) << b.error();
  quelt_lib::core::Result<imagen::ImagenServiceReply> c = imagen::imagen_service_get(creds, "/c");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->status, 500);
  EXPECT_EQ(json::to_compact(json::to_nlohmann(c->body)), R"({"error":"HTTP 500"})");
  quelt_lib::core::Result<imagen::ImagenServiceReply> d = imagen::imagen_service_get(creds, "/d?limit=3");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->status, 404);

  std::vector<RecordedRequest> requests = sent();
  // The call to /b is counted too: it failed while its reply was parsed, after the request had
  // gone out.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(*requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(*requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"k":"页 v"})");
  EXPECT_EQ(requests[3].method, "GET");
  EXPECT_EQ(requests[3].target, "/d?limit=3");
  EXPECT_EQ(*requests[3].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[3].body, "");
}

// One argument object holds both prompt and taskId, so each of the four tools gets past its own
// argument check and reaches the connection.
TEST_F(ImageTools, AnUnreachableServiceIsToldWithItsPortAndAnswersAtOnce) {
  ClosedPort closed;
  imagen::ImagenServiceCreds gone{closed.port(), "tok"};
  const auto started = std::chrono::steady_clock::now();
  for (const char* tool : {"generate_image", "get_image_result", "list_image_tasks", "cancel_image_task"}) {
    Answer a = call(tool, R"({"prompt":"p","taskId":"t"})", &gone);
    const std::string head = "无法连接 QUELT 文生图服务（127.0.0.1:" + std::to_string(closed.port()) + "，";
    EXPECT_TRUE(a.text().starts_with(head)) << a.text();
    EXPECT_TRUE(a.text().ends_with("）。请确认 QUELT 正在运行，并已在「设置 → 文生图」完成接口配置（接口地址 + 密钥）。"))
        << a.text();
    // Sizes are in bytes. The fixed ending checked above is 120 bytes long, so head plus 120 is
    // the length of the text with an empty error, and anything longer proves that an error was
    // filled in.
    EXPECT_GT(a.text().size(), head.size() + 120) << "the transport error fills the second placeholder";
    EXPECT_TRUE(a.is_error());
  }
  // All four calls together must take less than the limit of a single request, so a refused
  // connection is neither waited out nor retried at length.
  EXPECT_LT(std::chrono::steady_clock::now() - started, imagen::kImagenServiceLimit);
}

// The whole request is bounded: a service that takes the connection and never answers is given up
// at the limit, with the unreachable text.
TEST_F(ImageTools, AServiceThatNeverAnswersIsGivenUpAtTheLimit) {
  // This test runs on the real clock and lasts as long as the limit itself.
  service.stall();
  const auto started = std::chrono::steady_clock::now();
  Answer a = call("list_image_tasks", "{}");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(a.text().starts_with("无法连接 QUELT 文生图服务（127.0.0.1:" + std::to_string(service.port()) + "，"))
      << a.text();
  EXPECT_TRUE(a.is_error());
  // The 100 ms allow for timer rounding, and the 5 s above for a busy machine.
  EXPECT_GE(took, imagen::kImagenServiceLimit - std::chrono::milliseconds(100));
  EXPECT_LT(took, imagen::kImagenServiceLimit + std::chrono::seconds(5));
}

// ---- generate_image ---------------------------------------------------------------------------

TEST_F(ImageTools, GenerateSendsOnlyTheArgumentsInTheirForms) {
  route(kTasks, 200, R"({"taskId":"t-9"})");
  // Strings are trimmed, and a blank or mistyped optional one is left out. For n, integers from 0
  // up are clamped to 1..4, so 0 gives 1 and 9 gives 4, while -3, 2.0 and "2" are dropped. Blank
  // and non-string references are removed before the first four are taken, so "/e.png", the fifth
  // left, falls away. Unknown arguments such as conversationId are not passed on.
  struct Case {
    const char* arguments;
    const char* body;  // nullptr: refused before anything is sent
  } cases[] = {
      {R"({"prompt":"  猫  "})", R"({"prompt":"猫"})"},
      {R"({"prompt":"p","model":" m ","size":" 16:9 ","stylePreset":" 电影胶片 "})",
       R"({"prompt":"p","model":"m","size":"16:9","stylePresetId":"电影胶片"})"},
      {R"({"prompt":"p","model":" ","size":"","stylePreset":3})", R"({"prompt":"p"})"},
      {R"({"prompt":"p","n":0})", R"({"prompt":"p","n":1})"},
      {R"({"prompt":"p","n":9})", R"({"prompt":"p","n":4})"},
      {R"({"prompt":"p","n":3})", R"({"prompt":"p","n":3})"},
      {R"({"prompt":"p","n":2.0})", R"({"prompt":"p"})"},
      {R"({"prompt":"p","n":-3})", R"({"prompt":"p"})"},
      {R"({"prompt":"p","n":"2"})", R"({"prompt":"p"})"},
      {R"({"prompt":"p","refImages":[" ","/a.png",5," /b.png ","https://x/c.png","/d.png","/e.png"]})",
       R"({"prompt":"p","refImages":["/a.png","/b.png","https://x/c.png","/d.png"]})"},
      {R"({"prompt":"p","refImages":[" ",""]})", R"({"prompt":"p"})"},
      {R"({"prompt":"p","refImages":"/a.png","conversationId":"c"})", R"({"prompt":"p"})"},
      {R"({"prompt":"   "})", nullptr},
      {R"({"prompt":7})", nullptr},
      {R"([1])", nullptr},
  };
  // Counts only the cases that should send; a refused case that still sent something would upset
  // the count at the next accepted one.
  size_t expected_requests = 0;
  for (const Case& c : cases) {
    Answer a = call("generate_image", c.arguments);
    if (!c.body) {
      EXPECT_EQ(a.text(), "参数 prompt 不能为空") << c.arguments;
      EXPECT_TRUE(a.is_error());
      continue;
    }
    ++expected_requests;
    EXPECT_FALSE(a.is_error()) << c.arguments << ": " << a.text();
    std::vector<RecordedRequest> requests = sent();
    ASSERT_EQ(requests.size(), expected_requests) << c.arguments;
    EXPECT_EQ(requests.back().target, kTasks);
    // Comparing text pins the key order too: prompt, model, size, stylePresetId, which is not
    // alphabetical.
    EXPECT_EQ(requests.back().body, c.body) << c.arguments;
  }
}

TEST_F(ImageTools, GenerateTellsTheTaskIdAndTheSizeNote) {
  // Follows the optional size note, so the task id stays in front and the advice last.
  const std::string tail =
      "\n图片生成是异步的（数十秒到数分钟）：稍后需要查看结果时，调用 get_image_result 并传入此任务 ID（可设 waitSeconds "
      "阻塞等待，如 60）。无需反复提交或轮询，等用户要求看结果时再查询即可。";
  // A resolved size that is absent, empty or "auto" gives no note, even with sizeAdjusted set. The
  // remark about the adjustment needs a real boolean true: "yes" still shows the size, but without
  // it.
  struct Case {
    const char* reply;
    std::string note;
  } cases[] = {
      {R"({"taskId":"t1","resolvedSize":"auto","sizeAdjusted":true})", ""},
      {R"({"taskId":"t1","resolvedSize":""})", ""},
      {R"({"taskId":"t1"})", ""},
      {R"({"taskId":"t1","resolvedSize":"2048x1152","sizeAdjusted":true})", "\n实际出图尺寸：2048x1152（已按上游规则自动调整）"},
      {R"({"taskId":"t1","resolvedSize":"1024x1024","sizeAdjusted":"yes"})", "\n实际出图尺寸：1024x1024"},
  };
  for (const Case& c : cases) {
    route(kTasks, 200, c.reply);
    Answer a = call("generate_image", R"({"prompt":"p"})");
    EXPECT_EQ(a.text(), "已提交文生图任务（任务 ID：t1）。" + c.note + tail) << c.reply;
    EXPECT_FALSE(a.is_error());
    EXPECT_EQ(a.items(), 1u);
  }
}

// ---- Failure texts ----------------------------------------------------------------------------

TEST_F(ImageTools, RefusalsReadTheServiceErrorOrTheCallsOwnFallback) {
  // A null target marks a call refused on its arguments, with no request. Otherwise the text takes
  // the service's "error" if it is a string, and the tool's own fallback if it is absent or, like
  // 5, of another type. A 404 is a plain answer for get_image_result but an error for
  // cancel_image_task.
  struct Case {
    const char* tool;
    const char* arguments;
    const char* target;
    int status;
    const char* reply;
    std::string text;
    bool is_error;
  } cases[] = {
      {"generate_image", R"({"prompt":"p"})", kTasks, 400, R"({"error":"风格预设不存在"})", "提交文生图任务失败: 风格预设不存在", true},
      {"generate_image", R"({"prompt":"p"})", kTasks, 500, "<html/>", "提交文生图任务失败: HTTP 500", true},
      {"generate_image", R"({"prompt":"p"})", kTasks, 400, R"({"error":5})", "提交文生图任务失败: 提交失败", true},
      {"get_image_result", R"({"taskId":" t1 "})", "/quelt-imagen/tasks/t1", 401, R"({"error":"未授权"})",
       "查询任务失败: 未授权", true},
      {"get_image_result", R"({"taskId":"t1"})", "/quelt-imagen/tasks/t1", 403, "{}", "查询任务失败: 查询失败", true},
      {"get_image_result", R"({"taskId":"t1"})", "/quelt-imagen/tasks/t1", 404, R"({"error":"x"})",
       "任务 t1 不存在（可能已被删除）。可用 list_image_tasks 查看最近任务。", false},
      {"list_image_tasks", "{}", "/quelt-imagen/tasks?limit=10", 500, R"({"error":"坏了"})", "获取任务列表失败: 坏了", true},
      {"list_image_tasks", "{}", "/quelt-imagen/tasks?limit=10", 502, "[]", "获取任务列表失败: 查询失败", true},
      {"cancel_image_task", R"({"taskId":"t1"})", "/quelt-imagen/tasks/t1/cancel", 404, R"({"error":"任务不存在: t1"})",
       "取消任务失败: 任务不存在: t1", true},
      {"cancel_image_task", R"({"taskId":"t1"})", "/quelt-imagen/tasks/t1/cancel", 409, "{}", "取消任务失败: 取消失败", true},
      {"cancel_image_task", R"({"taskId":" t1 "})", "/quelt-imagen/tasks/t1/cancel", 200, R"({"ok":true})", "任务 t1 已取消。",
       false},
      {"cancel_image_task", R"({"taskId":"t1"})", "/quelt-imagen/tasks/t1/cancel", 200,
       R"({"ok":true,"previousStatus":"running"})", "任务 t1 已取消。", false},
      {"cancel_image_task", R"({"taskId":"t1"})", "/quelt-imagen/tasks/t1/cancel", 200,
       R"({"ok":true,"previousStatus":"succeeded"})", "任务 t1 已完成，无法取消。", true},
      {"cancel_image_task", R"({"taskId":"t1"})", "/quelt-imagen/tasks/t1/cancel", 200,
       R"({"ok":true,"previousStatus":"failed"})", "任务 t1 已失败，无法取消。", true},
      {"cancel_image_task", R"({"taskId":"t1"})", "/quelt-imagen/tasks/t1/cancel", 200,
       R"({"ok":true,"previousStatus":"canceled"})", "任务 t1 已取消，无需再次取消。", false},
      {"get_image_result", R"({"taskId":" "})", nullptr, 0, "", "参数 taskId 不能为空", true},
      {"cancel_image_task", R"({"taskId":5})", nullptr, 0, "", "参数 taskId 不能为空", true},
  };
  for (const Case& c : cases) {
    if (c.target) route(c.target, c.status, c.reply);
    const size_t before = sent().size();
    Answer a = call(c.tool, c.arguments);
    EXPECT_EQ(a.text(), c.text) << c.tool << " " << c.arguments;
    EXPECT_EQ(a.is_error(), c.is_error) << c.text;
    // Exactly one request per accepted call, so a refusal by the service is not retried.
    EXPECT_EQ(sent().size(), before + (c.target ? 1 : 0)) << c.text;
    if (c.target) {
      EXPECT_EQ(sent().back().target, c.target);
    }
  }
  // The last two cases of the table send nothing, so the newest request is still that of the
  // cancel case before them.
  EXPECT_EQ(sent().back().target, "/quelt-imagen/tasks/t1/cancel");
}

// Left unescaped, an id like "../x/y?limit=1" would change the path and add a query.
TEST_F(ImageTools, AnIdWithPathCharactersStaysOneSegment) {
  Answer get = call("get_image_result", R"({"taskId":"../x/y?limit=1#z %2F 页"})");
  Answer cancel = call("cancel_image_task", R"({"taskId":"a/b?c"})");
  std::vector<RecordedRequest> requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  // Slash, question mark, equals sign, hash and space are all escaped, while dots stay. The
  // percent sign becomes %25, so a literal "%2F" arrives as "%252F" and decodes back to the id as
  // given. The last character is escaped byte by byte from its UTF-8 form.
  EXPECT_EQ(requests[0].target, "/quelt-imagen/tasks/..%2Fx%2Fy%3Flimit%3D1%23z%20%252F%20%E9%A1%B5");
  EXPECT_EQ(requests[1].target, "/quelt-imagen/tasks/a%2Fb%3Fc/cancel");
  // Cancelling needs no data, yet the request carries an empty JSON object as its body.
  EXPECT_EQ(requests[1].body, "{}");
  (void)get;
  (void)cancel;
}

// ---- get_image_result: the wait ---------------------------------------------------------------

TEST_F(ImageTools, TheWaitPollsEveryTwoSecondsUpToItsCap) {
  const std::string target = "/quelt-imagen/tasks/t1";
  // The time is checked before each sleep, so the last poll may fall past the limit: 5 seconds
  // give polls at 0, 2, 4 and 6. A wait of 500 is cut to 120, which makes 120 / 2 + 1 = 61 polls.
  // Values that are not JSON integers, such as "60" and 60.0, mean no wait. A status that is
  // unknown or missing counts as still running.
  struct Case {
    const char* arguments;
    const char* status;
    int polls;
    std::string text;
  } cases[] = {
      {R"({"taskId":"t1"})", "queued", 1, "任务 t1 仍在排队中。"},
      {R"({"taskId":"t1","waitSeconds":0})", "running", 1, "任务 t1 仍在生成中。"},
      {R"({"taskId":"t1","waitSeconds":"60"})", "queued", 1, "任务 t1 仍在排队中。"},
      {R"({"taskId":"t1","waitSeconds":60.0})", "queued", 1, "任务 t1 仍在排队中。"},
      {R"({"taskId":"t1","waitSeconds":5})", "weird", 4, "任务 t1 仍在生成中。"},  // 0 2 4 6
      {R"({"taskId":"t1","waitSeconds":500})", "running", 61, "任务 t1 仍在生成中。"},
      {R"({"taskId":"t1","waitSeconds":3})", nullptr, 3, "任务 t1 仍在生成中。"},
  };
  for (const Case& c : cases) {
    // A null status leaves the key out of the reply entirely.
    route(target, 200, c.status ? std::string(R"({"id":"t1","status":")") + c.status + "\"}" : R"({"id":"t1"})");
    const size_t before = sent().size();
    // The sleep count starts afresh for each case, but the clock runs on, so the wait has to
    // measure from its own start.
    fake.sleeps = 0;
    Answer a = call("get_image_result", c.arguments);
    EXPECT_EQ(a.text(), c.text + "稍后再次调用 get_image_result 查询（可增大 waitSeconds 阻塞等待，上限 120 秒）。") << c.arguments;
    EXPECT_FALSE(a.is_error());
    EXPECT_EQ(sent().size() - before, static_cast<size_t>(c.polls)) << c.arguments;
    // One sleep fewer than polls: the call returns straight after its last poll.
    EXPECT_EQ(fake.sleeps, c.polls - 1) << c.arguments;
  }
}

TEST_F(ImageTools, ATaskThatEndsMidWaitIsReportedAtTheNextPoll) {
  const std::string target = "/quelt-imagen/tasks/t1";
  route(target, 200, R"({"id":"t1","status":"running"})");
  // The second sleep ends at 4 seconds. The polls at 0 and 2 saw a running task and the third sees
  // it cancelled, which gives the three requests and the 4 seconds checked below, far short of the
  // 60 allowed.
  fake.on_sleep = [&](int n) {
    if (n == 2) route(target, 200, R"({"id":"t1","status":"canceled"})");
  };
  const auto start = fake.clock->now();
  Answer a = call("get_image_result", R"({"taskId":"t1","waitSeconds":60})");
  EXPECT_EQ(a.text(), "任务 t1 已被取消。");
  EXPECT_EQ(sent().size(), 3u);
  EXPECT_EQ(fake.clock->now() - start, std::chrono::seconds(4));
}

TEST_F(ImageTools, AFailedTaskListsItsRescueUrlsAndTheResubmitHint) {
  const std::string target = "/quelt-imagen/tasks/t1";
  // URLs that are not strings are skipped without using up a number, so the one after the 3 is
  // listed as 2. An empty list drops its heading too, and a missing error reads as unknown.
  struct Case {
    const char* reply;
    std::string text;
  } cases[] = {
      {R"({"status":"failed","error":"上游 500","resultUrls":["https://u/1.png",3,"https://u/2.png"]})",
       "任务 t1 生成失败：上游 500\n原始图片 URL（上游已生成但下载失败，可手动访问救援）：\n1. https://u/1.png\n2. "
       "https://u/2.png\n可根据原因调整后重新用 generate_image 提交。"},
      {R"({"status":"failed","resultUrls":[]})", "任务 t1 生成失败：未知错误\n可根据原因调整后重新用 generate_image 提交。"},
  };
  for (const Case& c : cases) {
    route(target, 200, c.reply);
    Answer a = call("get_image_result", R"({"taskId":"t1","waitSeconds":10})");
    EXPECT_EQ(a.text(), c.text);
    // The query itself worked, so a failed task is not an error of the tool. Failure is also
    // final: despite waitSeconds there is no sleep.
    EXPECT_FALSE(a.is_error());
    EXPECT_EQ(fake.sleeps, 0);
  }
}

// ---- get_image_result: a finished task --------------------------------------------------------

TEST_F(ImageTools, AFinishedTaskListsItsImagesModelSizeAndRevisedPrompt) {
  // Only a.png is written; the two other paths lie in the same folder but have no file, so they
  // fail on reading and not on their location.
  const std::filesystem::path images = imagen::imagen_images_dir();
  const std::string first = (images / "a.png").string();
  const std::string gone_b = (images / "gone-b.png").string();
  const std::string gone_c = (images / "gone-c.png").string();
  put_file(first, stored_png(8, 4, false));
  const std::string target = "/quelt-imagen/tasks/t1";
  // The heading takes the id from the reply, not from the argument, and the resolved size wins
  // over the requested one. Dimensions appear only when both are positive integers, so 0 and 5.0
  // hide them. An entry that is no object or has no path keeps its number with an empty path. The
  // first non-empty revised prompt is shown and later ones are ignored.
  const std::string reply = R"({"id":"t-real","status":"succeeded","model":"gpt-image-2","size":"1:1","resolvedSize":"2048x2048",
      "images":[{"path":")" + first + R"(","width":1024,"height":1024},
                {"path":")" + gone_b + R"(","width":0,"height":512,"revisedPrompt":""},
                {"path":")" + gone_c + R"(","width":5.0,"height":5,"revisedPrompt":"一只猫"},
                "not an image",
                {"width":3,"height":3,"revisedPrompt":"第二个"}]})";
  route(target, 200, reply);
  const std::string lines = "任务 t-real 已完成，共 5 张图片：\n1. " + first + "（1024×1024）\n2. " + gone_b + "\n3. " +
                            gone_c + "\n4. \n5. （3×3）\n模型 gpt-image-2 · 尺寸 2048x2048\n上游改写后的提示词：一只猫\n";

  Answer inline_on = call("get_image_result", R"({"taskId":"t1"})");
  EXPECT_FALSE(inline_on.is_error());
  EXPECT_EQ(inline_on.text(), lines + "（图片内容已附在下方；需查看原始分辨率细节时可用 read_file 读取上面的文件路径）");
  const ordered_json& content = inline_on.result().at("content");
  // Five entries are listed, but just three have a path, so the content is 1 + 3 items. A file
  // that cannot be read still takes its place, as a text item.
  ASSERT_EQ(content.size(), 4u) << "the text, then one item per image object with a path";
  EXPECT_EQ(content[1].at("type"), "image");
  EXPECT_EQ(content[1].at("mimeType"), "image/png");
  // The same base64 as the file's own bytes: a small PNG is passed on without being encoded again.
  EXPECT_EQ(content[1].at("data"), quelt_lib::core::base64_encode(stored_png(8, 4, false)));
  EXPECT_EQ(content[2], (ordered_json{{"text", "（图片读取失败：" + gone_b + "）"}, {"type", "text"}}));
  EXPECT_EQ(content[3], (ordered_json{{"text", "（图片读取失败：" + gone_c + "）"}, {"type", "text"}}));

  // Nothing is attached here, and the closing hint changes to match.
  Answer inline_off = call("get_image_result", R"({"taskId":"t1","inline":false})");
  EXPECT_EQ(inline_off.text(), lines + "（可用 read_file 读取上面的文件路径查看图片）");
  EXPECT_EQ(inline_off.items(), 1u);

  route(target, 200, R"({"status":"succeeded","size":"1:1","images":[]})");
  // "no" is a string, not false, so inlining stays on, as the hint shows. The missing id and model
  // leave gaps in the text, and the size falls back to the requested one.
  Answer bare = call("get_image_result", R"({"taskId":"t1","inline":"no"})");
  EXPECT_EQ(bare.text(), "任务  已完成，共 0 张图片：\n模型  · 尺寸 1:1\n（图片内容已附在下方；需查看原始分辨率细节时可用 "
                         "read_file 读取上面的文件路径）");
  EXPECT_EQ(bare.items(), 1u);
}

// ---- list_image_tasks -------------------------------------------------------------------------

TEST_F(ImageTools, TheListAsksForABoundedLimit) {
  // Integers from 0 up are clamped to 1..50, so 0 asks for 1 and 80 for 50. A negative number, 5.0
  // or a string counts as not given and asks for 10.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "10"}, {R"({"limit":0})", "1"}, {R"({"limit":80})", "50"}, {R"({"limit":7})", "7"},
      {R"({"limit":5.0})", "10"}, {R"({"limit":"3"})", "10"}, {R"({"limit":-1})", "10"},
  };
  for (const auto& [arguments, limit] : cases) {
    Answer a = call("list_image_tasks", arguments);
    EXPECT_EQ(a.text(), "暂无文生图任务。") << arguments;
    EXPECT_EQ(sent().back().target, std::string("/quelt-imagen/tasks?limit=") + limit) << arguments;
  }
  // An empty list, a "tasks" of the wrong type and a missing key all read as no tasks, not as an
  // error.
  for (const char* reply : {R"({"tasks":[]})", R"({"tasks":{}})", "{}"}) {
    route("/quelt-imagen/tasks?limit=10", 200, reply);
    EXPECT_EQ(call("list_image_tasks", "{}").text(), "暂无文生图任务。") << reply;
  }
}

TEST_F(ImageTools, TheListSummarisesEachTaskAsPrettyJson) {
  std::string long_prompt;
  // 100 characters of three bytes each. The cut comes after 80 characters, or 240 bytes, with no
  // ellipsis; a cut at 80 bytes would split a character.
  for (int i = 0; i < 100; ++i) long_prompt += "画";
  // The second entry has wrong types throughout: id, createdAt and error pass through as they are,
  // a prompt that is no string becomes empty, an unknown status is shown untranslated, and images
  // that are no array count as 0. The third is not even an object, yet it is counted and listed
  // with empty fields.
  route("/quelt-imagen/tasks?limit=10", 200,
        R"({"tasks":[{"id":"t2","prompt":")" + long_prompt +
            R"(","status":"running","images":[{},{}],"model":"m","size":"1:1","createdAt":1700000000000,"error":null},
                    {"id":7,"prompt":5,"status":"later","images":{},"createdAt":"x","error":"坏"},
                    3]})");
  Answer a = call("list_image_tasks", "{}");
  EXPECT_FALSE(a.is_error());
  std::string cut;
  for (int i = 0; i < 80; ++i) cut += "画";
  // Each entry shows the same eight keys in sorted order, with null where the service gave no
  // value.
  const std::string want = "最近 3 个文生图任务（新→旧）：\n"
                           "[\n"
                           "  {\n"
                           "    \"createdAt\": 1700000000000,\n"
                           "    \"error\": null,\n"
                           "    \"imageCount\": 2,\n"
                           "    \"model\": \"m\",\n"
                           "    \"prompt\": \"" + cut + "\",\n"
                           "    \"size\": \"1:1\",\n"
                           "    \"status\": \"生成中\",\n"
                           "    \"taskId\": \"t2\"\n"
                           "  },\n"
                           "  {\n"
                           "    \"createdAt\": \"x\",\n"
                           "    \"error\": \"坏\",\n"
                           "    \"imageCount\": 0,\n"
                           "    \"model\": null,\n"
                           "    \"prompt\": \"\",\n"
                           "    \"size\": null,\n"
                           "    \"status\": \"later\",\n"
                           "    \"taskId\": 7\n"
                           "  },\n"
                           "  {\n"
                           "    \"createdAt\": null,\n"
                           "    \"error\": null,\n"
                           "    \"imageCount\": 0,\n"
                           "    \"model\": null,\n"
                           "    \"prompt\": \"\",\n"
                           "    \"size\": null,\n"
                           "    \"status\": \"\",\n"
                           "    \"taskId\": null\n"
                           "  }\n"
                           "]";
  EXPECT_EQ(a.text(), want);
}

TEST_F(ImageTools, StatusesOfTheListReadInChinese) {
  const std::pair<const char*, const char*> cases[] = {
      {"queued", "排队中"}, {"running", "生成中"}, {"succeeded", "已完成"}, {"failed", "失败"}, {"canceled", "已取消"}};
  for (const auto& [status, label] : cases) {
    // The target has to carry limit=1 to match the call below, since routes include the query.
    route("/quelt-imagen/tasks?limit=1", 200, std::string(R"({"tasks":[{"status":")") + status + "\"}]}");
    const std::string text = call("list_image_tasks", R"({"limit":1})").text();
    // Searches for key and value together, with the space that pretty printing puts after the
    // colon, so a label elsewhere in the text cannot match.
    EXPECT_NE(text.find(std::string("\"status\": \"") + label + "\""), std::string::npos) << text;
  }
}

// ---- Inline images ----------------------------------------------------------------------------

TEST(ImageMcpInline, MissingFilesAndImagesPastThePixelLimitBecomeTheirTextItem) {
  TempHome home;
  const std::filesystem::path dir = imagen::imagen_images_dir();
  // The header promises 20000 * 20000 = 400 million pixels in a file of a few dozen bytes, so the
  // refusal has to come from the stated sides and not from the file's size.
  put_file(dir / "huge.png", header_only_png(20000, 20000));
  // At 3000 pixels wide it must be decoded to be fitted. The 5000 bytes left do not cover even the
  // first row of 3000 * 3 + 1 = 9001, so decoding fails and there is nothing to send.
  put_file(dir / "cut.png", stored_png(3000, 1000, false).substr(0, 5000));
  for (const std::filesystem::path& path : {dir / "missing.png", dir / "huge.png", dir / "cut.png"}) {
    const ordered_json item = imagen::inline_image_content(path);
    EXPECT_EQ(item.at("type"), "text") << path << ": " << item.value("mimeType", "");
    EXPECT_EQ(item.value("text", ""), "（图片读取失败：" + path.string() + "）");
  }
}

// The service names the files; only generated images are read, whatever the path says.
TEST(ImageMcpInline, OnlyFilesInTheImagesFolderAreRead) {
  TempHome home;
  const std::filesystem::path images = imagen::imagen_images_dir();
  // The same valid image lies inside and outside the folder, so a refusal can only be due to the
  // path.
  const std::string png = stored_png(8, 4, false);
  put_file(images / "own.png", png);
  put_file(home.root() / "secret.png", png);
  // Used by two cases: the path that steps into it and back out, and the link to a folder placed
  // inside it.
  std::filesystem::create_directories(images / "sub");
  // Both links lie inside the images folder by name and lead out of it, so comparing path text is
  // not enough; the links have to be resolved.
  std::filesystem::create_symlink(home.root() / "secret.png", images / "link.png");
  std::filesystem::create_symlink(home.root(), images / "sub" / "out");
  // The sibling folder fails a bare prefix test, as its name begins with that of the images
  // folder. The path with a NUL is kept whole in the std::string, whereas a C file call would stop
  // at the NUL and open own.png.
  struct Case {
    const char* name;
    std::string path;
    bool read;
  };
  const Case cases[] = {
      {"a generated image", (images / "own.png").string(), true},
      {"through a folder of its own", (images / "sub" / ".." / "own.png").string(), true},
      {"a file elsewhere", (home.root() / "secret.png").string(), false},
      {"climbing out", (images / ".." / ".." / ".." / "secret.png").string(), false},
      {"a link inside to a file outside", (images / "link.png").string(), false},
      {"through a linked folder", (images / "sub" / "out" / "secret.png").string(), false},
      {"relative", "own.png", false},
      {"a NUL cutting the path short", (images / "own.png").string() + std::string(1, '\0') + "/../x", false},
      {"a sibling folder whose name starts alike", images.string() + "-other/own.png", false},
  };
  for (const Case& c : cases) {
    const ordered_json item = imagen::inline_image_content(c.path);
    if (c.read) {
      EXPECT_EQ(item.value("type", ""), "image") << c.name;
      EXPECT_EQ(item.value("data", ""), quelt_lib::core::base64_encode(png)) << c.name;
    } else {
      // A path outside the folder has its own text, different from that of a failed read, and
      // repeats the path exactly as given.
      EXPECT_EQ(item, (ordered_json{{"text", std::string(imagen::kImageOutsideFolder) + c.path + "）"}, {"type", "text"}}))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace quelt_test
