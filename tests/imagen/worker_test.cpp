// The worker: the four slots, cancellation and deletion at every stage, the stored files, the
// asynchronous submit-and-poll protocol and the Gemini repetition, against the stand-in provider.
#include "imagen/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "imaging/imaging.hpp"
#include "support.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace imagen = quelt_lib::imagen;
namespace json = quelt_lib::core::json;
using Reply = HandlerReply;

// These samples carry a real file signature followed by filler, so their type can be recognised
// but they have no readable header. The explicit lengths keep the strings binary: kWebp has four
// NUL bytes after RIFF, and without the 16 the constructor would stop there.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png-bytes";
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-bytes";
const std::string kWebp = std::string("RIFF\0\0\0\0WEBPVP8 ", 16);

// Polls every 5 ms for about 5 seconds (1000 rounds). The condition runs on the test thread while
// workers are active, so whatever it reads must be synchronised.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look, because the loop ends with a sleep and the condition may have come true during
  // it.
  return done();
}

class Worker : public ProviderTest {
 protected:
  // A failed ASSERT returns from the test early, with workers possibly still blocked on held
  // answers. The answers must be let go before the joins or these would hang, and destroying a
  // joinable std::thread would terminate the whole test program.
  ~Worker() override {
    api.hold_answers(false);
    for (std::thread& t : threads) t.join();
  }
  // Hides the fixture's job_for and adds the shared state, so that the worker changes the same
  // tasks the test inspects. The base class must be named in the call, or the function would call
  // itself.
  imagen::ImagenJob job_for(const std::string& id, const std::string& mode = "sync") {
    imagen::ImagenJob job = ProviderTest::job_for(id, mode);
    job.state = state;
    return job;
  }
  void add_task(const std::string& id, const std::string& status = "queued") {
    std::lock_guard lock(state->mu);
    state->tasks.push_back(make_task(id, status));
  }
  // The task is listed before its thread exists, so the worker finds it from the first moment. The
  // id is also read here, before the job is moved into the lambda; mutable lets the lambda move it
  // on.
  void start(imagen::ImagenJob job) {
    add_task(job.taskId);
    threads.emplace_back([job = std::move(job)]() mutable { imagen::run_imagen_job(std::move(job)); });
  }
  // Clearing matters: the destructor joins whatever is left in the list, and joining a thread
  // twice throws. It also lets a test call start again afterwards.
  void join() {
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
  std::string status(const std::string& id) {
    auto t = imagen::find_imagen_task(*state, id);
    return t ? t->status : "gone";
  }
  // With the error_code overload a missing folder gives an empty list instead of an exception.
  // Directory order is unspecified, so the names are sorted to be comparable. Subfolders are
  // listed too.
  std::vector<std::string> files() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(imagen::imagen_images_dir(), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The provider answer to one request: `n` PNGs.
  static Reply pngs(size_t n) { return Reply::json(200, b64_images_answer(std::vector<std::string>(n, kPng))); }
  // Runs one async request for a task that is running.
  imagen::ProviderResult run_async(imagen::ImagenJob job) {
    // Calls the provider step directly on the test thread, without run_imagen_job around it: no
    // slot is taken, and the images or the failure come back to the caller. The task is entered as
    // running because the request looks it up by id to notice a cancellation.
    add_task(job.taskId, "running");
    return imagen::imagen_provider_request(job, *state, job.taskId);
  }

  std::shared_ptr<imagen::ImagenState> state = std::make_shared<imagen::ImagenState>();
  std::vector<std::thread> threads;
};

TEST_F(Worker, FourGenerateAtOnceAndTheFifthWaits) {
  // One scripted reply has to serve all five requests: the last reply of a script is repeated.
  api.script(ImageEndpoint::Generations, {pngs(1)});
  api.hold_answers(true);
  for (int i = 0; i < 5; ++i) start(job_for("t" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return api.waiting() == 4; }));
  // The count passes through 4 even if a fifth request is on its way. The extra 100 ms gives such
  // a request time to show up before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(api.waiting(), 4u);
  int running = 0;
  int queued = 0;
  // Thread scheduling decides which of the five waits, so the test counts states and does not
  // expect t4 to be the queued one.
  for (int i = 0; i < 5; ++i) {
    const std::string s = status("t" + std::to_string(i));
    running += s == "running";
    queued += s == "queued";
  }
  EXPECT_EQ(running, 4);
  EXPECT_EQ(queued, 1);
  {
    // The slot count has its own mutex, separate from the one for the task list. The block gives
    // it up before the workers are let go.
    std::lock_guard lock(state->runningMu);
    EXPECT_EQ(state->running, 4u);
  }
  api.hold_answers(false);
  join();
  for (int i = 0; i < 5; ++i) {
    const std::string id = "t" + std::to_string(i);
    auto task = imagen::find_imagen_task(*state, id);
    ASSERT_EQ(task->status, "succeeded") << task->error;
    ASSERT_EQ(task->images.size(), 1u);
    EXPECT_EQ(task->images[0].path, (imagen::imagen_images_dir() / (id + "-0.png")).string());
    EXPECT_EQ(task->images[0].bytes, kPng.size());
    EXPECT_GT(task->finishedAt, 0u);
  }
  // Read without the lock, which is fine once every worker has been joined.
  EXPECT_EQ(state->running, 0u);
  // Reads the task list back from disk, so the final state must have been written and not just
  // kept in memory.
  auto stored = imagen::read_imagen_tasks(imagen::imagen_tasks_path());
  ASSERT_TRUE(stored.ok());
  for (const auto& t : *stored) EXPECT_EQ(t.status, "succeeded");
}

TEST_F(Worker, ACancelledQueuedTaskNeverRuns) {
  // Takes all slots by hand, before any thread runs, so the worker has to queue without any other
  // generation being needed.
  state->running = imagen::kMaxRunningGenerations;
  SeenEvents events;
  start(job_for("q"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(imagen::cancel_imagen_task(*state, "q"));
  imagen::release_imagen_slot(*state);  // one slot frees: the worker takes it and gives it back
  join();
  EXPECT_EQ(status("q"), "canceled");
  // No event at all: a task that is cancelled in the queue must not be announced as running when
  // it finally gets its slot.
  EXPECT_TRUE(events.payloads().empty());
  EXPECT_TRUE(api.requests().empty());
  // With four slots the count goes from 4 to 3 by the release above, to 4 when the worker takes
  // the slot and back to 3 when it returns it. A worker that kept the slot would leave 4.
  EXPECT_EQ(state->running, imagen::kMaxRunningGenerations - 1);
}

TEST_F(Worker, CancelOrDeleteDuringASyncRequestKeepsNoFile) {
  for (bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "cancelled");
    // Created anew in each round, so the event counts start from zero for the deleted case as
    // well.
    SeenEvents events;
    const std::string id = deleted ? "del" : "can";
    api.script(ImageEndpoint::Generations, {pngs(2)});
    api.hold_answers(true);
    start(job_for(id));
    // Once the provider holds the request, the task is past its queue and its first status change,
    // so what follows hits it in the middle of the request.
    ASSERT_TRUE(eventually([&] { return api.waiting() == 1; }));
    ASSERT_EQ(events.payloads().size(), 1u);  // running
    if (deleted) {
      std::lock_guard lock(state->mu);
      // Deletion is played by emptying the list directly; the worker then no longer finds its id.
      state->tasks.clear();
    } else {
      ASSERT_TRUE(imagen::cancel_imagen_task(*state, id));
    }
    // Only now do the two images arrive, and the worker has to discard them because of the task's
    // changed state.
    api.hold_answers(false);
    join();
    EXPECT_TRUE(files().empty());
    if (deleted) {
      // Just the running event from before: a deleted task must not be announced again, while a
      // cancelled one gets a second event.
      EXPECT_EQ(events.payloads().size(), 1u);
    } else {
      auto task = imagen::find_imagen_task(*state, id);
      EXPECT_EQ(task->status, "canceled");
      EXPECT_TRUE(task->images.empty());
      ASSERT_EQ(events.payloads().size(), 2u);
      EXPECT_NE(events.payloads()[1].find(R"("status":"canceled")"), std::string::npos);
    }
  }
}

TEST_F(Worker, AFailureIsStoredWithItsUrls) {
  api.script(ImageEndpoint::Generations,
             {Reply::json(200, R"({"data":[{"url":")" + api.file_url("none.png") + R"("}]})")});
  start(job_for("f"));
  join();
  auto task = imagen::find_imagen_task(*state, "f");
  EXPECT_EQ(task->status, "failed");
  EXPECT_TRUE(task->error.starts_with("图片下载失败：下载失败 HTTP 404")) << task->error;
  // The picture was never put on the file server, so the download gives 404. The URL still has to
  // be stored with the failed task.
  EXPECT_EQ(task->resultUrls, std::vector<std::string>{api.file_url("none.png")});
  EXPECT_GT(task->finishedAt, 0u);
}

TEST_F(Worker, FilesAreNamedByTypeAndAFailedStoreLeavesNone) {
  // Called without a worker. Names are the task id, the position and an extension that follows the
  // type; the third image states no type and must come out as PNG, both in its name and in its
  // mime field.
  auto saved = imagen::save_task_images(
      "t", {{kJpeg, "image/jpeg", "r"}, {kWebp, "image/webp", ""}, {kPng, "", ""}, {"GIF89a", "image/gif", ""}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(files(), (std::vector<std::string>{"t-0.jpg", "t-1.webp", "t-2.png", "t-3.gif"}));
  EXPECT_EQ((*saved)[0].mime, "image/jpeg");
  EXPECT_EQ((*saved)[0].revisedPrompt, "r");
  EXPECT_EQ((*saved)[2].mime, "image/png");
  EXPECT_EQ((*saved)[2].bytes, kPng.size());

  // The second name is taken by a folder: the first file goes again.
  fs::create_directories(imagen::imagen_images_dir() / "u-1.png");
  // u-0.png can be written but u-1.png cannot, so the call must remove the file it has already
  // stored before it reports the failure.
  auto failed = imagen::save_task_images("u", {{kPng, "image/png", ""}, {kPng, "image/png", ""}});
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(fs::exists(imagen::imagen_images_dir() / "u-0.png"));
  // The folder is still in the way, so the same collision now happens inside a full worker run and
  // must end in a failed task without files.
  api.script(ImageEndpoint::Generations, {pngs(2)});
  start(job_for("u"));
  join();
  EXPECT_EQ(status("u"), "failed");
  EXPECT_FALSE(fs::exists(imagen::imagen_images_dir() / "u-0.png"));
}

TEST_F(Worker, WidthAndHeightComeFromTheHeader) {
  if (!quelt_lib::imaging::available()) GTEST_SKIP() << "libvips cannot be loaded";
  // A genuinely encoded picture is needed here, as kPng has only a signature. RGBA takes 4 bytes
  // per pixel, so 3 by 2 pixels are 24 bytes.
  auto png = quelt_lib::imaging::encode_png_rgba(std::string(3 * 2 * 4, '\x7f'), 3, 2);
  ASSERT_TRUE(png.ok());
  // Unreadable content is no reason to refuse the store: the second image is saved with width 0.
  auto saved = imagen::save_task_images("w", {{*png, "image/png", ""}, {"junk", "image/png", ""}});
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ((*saved)[0].width, 3u);
  EXPECT_EQ((*saved)[0].height, 2u);
  EXPECT_EQ((*saved)[1].width, 0u);
}

// ---- The asynchronous protocol ----------------------------------------------------------------

Reply submitted(const std::string& id = "pt") { return Reply::json(200, R"({"id":")" + id + R"("})"); }
Reply poll(const std::string& body) { return Reply::json(200, body); }

TEST_F(Worker, AsyncStateWords) {
  // Only a.png is served. The last case also asks for b.png, which is why its download fails with
  // 404.
  api.put_file("a.png", kPng);
  const std::string done = R"({"state":"succeeded","data":{"images":[{"url":")" + api.file_url("a.png") + R"("}]}})";
  struct Case {
    const char* what;
    std::vector<Reply> polls;
    std::string failure;  // empty: one image
  };
  // The failure texts are compared as prefixes. For a failed state, data.description wins over
  // message, and a fixed text stands in when both are absent. Unknown states and JSON without a
  // state count as still running, while 401, 403 and 404 end the task at the first answer. The
  // order of rows matters: the end of the test picks the download case by its index, 12.
  const Case cases[] = {
      {"running, then succeeded", {poll(R"({"state":"running"})"), poll(done)}, ""},
      {"canceled with one l keeps polling", {poll(R"({"state":"canceled"})"), poll(R"([1])"), poll(R"({"x":1})"), poll(done)},
       ""},
      {"failed with a description", {poll(R"({"state":"failed","data":{"description":"NSFW"},"message":"m"})")},
       "异步任务失败（state=failed）: NSFW"},
      {"error with a message", {poll(R"({"state":"error","message":"quota"})")}, "异步任务失败（state=error）: quota"},
      {"cancelled with two l", {poll(R"({"state":"cancelled"})")}, "异步任务失败（state=cancelled）: 任务执行失败"},
      {"a long detail is cut", {poll(R"({"state":"failed","message":")" + std::string(600, 'x') + "\"}")},
       "异步任务失败（state=failed）: " + std::string(500, 'x')},
      {"succeeded without images", {poll(R"({"state":"succeeded","data":{"images":[]}})")},
       "异步任务声明成功但未返回图片（task_id=pt）"},
      {"succeeded without data", {poll(R"({"state":"succeeded"})")}, "异步任务声明成功但未返回图片（task_id=pt）"},
      {"images without url", {poll(R"({"state":"succeeded","data":{"images":[{"b64_json":"x"}]}})")},
       "异步任务图片缺少 url（task_id=pt）"},
      {"401", {Reply::json(401, "no")}, "异步任务轮询鉴权失败（401/403）"},
      {"403", {Reply::json(403, "no")}, "异步任务轮询鉴权失败（401/403）"},
      {"404", {Reply::json(404, "gone")}, "异步任务不存在或已过期（task_id=pt）"},
      {"a download fails",
       {poll(R"({"state":"succeeded","data":{"images":[{"url":")" + api.file_url("a.png") + R"("},{"url":")" +
             api.file_url("b.png") + R"("}]}})")},
       "图片下载失败：下载失败 HTTP 404"},
  };
  // Numbers the task ids (a0, a1 and so on), because earlier tasks stay in the shared list and
  // lookups go by id.
  int n = 0;
  for (const Case& c : cases) {
    api.script(ImageEndpoint::AsyncSubmit, {submitted()});
    api.script(ImageEndpoint::Poll, c.polls);
    imagen::ProviderResult r = run_async(job_for("a" + std::to_string(n++), "async"));
    if (c.failure.empty()) {
      // The streamed message is evaluated only if the assertion fails, and then a failure is
      // present to be read.
      ASSERT_FALSE(r.failure) << c.what << ": " << r.failure->message;
      ASSERT_EQ(r.images.size(), 1u) << c.what;
      EXPECT_EQ(r.images[0].bytes, kPng);
    } else {
      ASSERT_TRUE(r.failure) << c.what;
      EXPECT_TRUE(r.failure->message.starts_with(c.failure)) << c.what << ": " << r.failure->message;
    }
  }
  // Requests pile up over all cases, so the first entry belongs to the first case. The path ends
  // in the id from the submit answer, not in the local task id.
  auto polls = api.requests(ImageEndpoint::Poll);
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0].target, "/v1/tasks/pt");
  // The key is sent bare, without a Bearer prefix, both for the polls and for the submit.
  EXPECT_EQ(*polls[0].header("Authorization"), "sk-1");
  EXPECT_EQ(polls[0].method, "GET");
  auto submits = api.requests(ImageEndpoint::AsyncSubmit);
  EXPECT_EQ(*submits[0].header("Authorization"), "sk-1");
  EXPECT_EQ(submits[0].body, R"({"model":"m","n":1,"prompt":"p","size":"1024x1024"})");
  // The failing download keeps both URLs for the user.
  api.script(ImageEndpoint::Poll, {cases[12].polls});
  // The submit reply scripted in the loop still applies, so only the polls had to be set again.
  // Both URLs are expected although a.png could be fetched.
  imagen::ProviderResult last = run_async(job_for("urls", "async"));
  ASSERT_TRUE(last.failure);
  EXPECT_EQ(last.failure->resultUrls, (std::vector<std::string>{api.file_url("a.png"), api.file_url("b.png")}));
}

TEST_F(Worker, AsyncFailureCounterResetsOnAnyJsonAnswer) {
  api.put_file("a.png", kPng);
  const Reply done = poll(R"({"state":"succeeded","data":{"images":[{"url":")" + api.file_url("a.png") + R"("}]}})");
  auto times = [](size_t n, const Reply& r) { return std::vector<Reply>(n, r); };
  auto join_all = [](std::vector<std::vector<Reply>> parts) {
    std::vector<Reply> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* what;
    std::vector<Reply> polls;
    std::string failure;
  };
  // Twelve failed polls in a row end the task, eleven do not. Dropped connections, 5xx answers and
  // unreadable bodies share one counter, and the message comes from the last failure: six closes
  // and six bad bodies report a parse error. Only a successful answer with valid JSON resets it;
  // the JSON body of a 500 does not.
  const Case cases[] = {
      {"eleven, one answer, eleven more",
       join_all({times(11, Reply::close()), {poll(R"({"state":"running"})")}, times(11, Reply::close()), {done}}), ""},
      {"twelve transport errors", times(12, Reply::close()), "网络错误："},
      {"twelve 500s", times(12, Reply::json(500, R"({"error":"down"})")), "轮询持续失败: HTTP 500: down"},
      {"eleven 502s then done", join_all({times(11, Reply::json(502, "")), {done}}), ""},
      {"twelve unreadable answers", times(12, poll("<html>")), "轮询响应持续解析失败: "},
      {"mixed failures count together", join_all({times(6, Reply::close()), times(6, poll("x"))}),
       "轮询响应持续解析失败: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    api.script(ImageEndpoint::AsyncSubmit, {submitted()});
    api.script(ImageEndpoint::Poll, c.polls);
    const size_t before = api.requests(ImageEndpoint::Poll).size();
    imagen::ProviderResult r = run_async(job_for("c" + std::to_string(n++), "async"));
    if (c.failure.empty()) {
      EXPECT_FALSE(r.failure) << c.what << ": " << r.failure->message;
    } else {
      ASSERT_TRUE(r.failure) << c.what;
      EXPECT_TRUE(r.failure->message.starts_with(c.failure)) << c.what << ": " << r.failure->message;
    }
    // The exact count shows where polling stopped. The first case needs 11 + 1 + 11 + 1 = 24
    // polls, and the failing ones must not ask a thirteenth time.
    EXPECT_EQ(api.requests(ImageEndpoint::Poll).size() - before, c.polls.size()) << c.what;
  }
}

TEST_F(Worker, AsyncPollsPauseAndEndAtTheDeadline) {
  api.script(ImageEndpoint::AsyncSubmit, {submitted("slow")});
  api.script(ImageEndpoint::Poll, {poll(R"({"state":"running"})")});
  std::atomic<int> sleeps = 0;
  // The hook runs at every pause and moves the test clock, so twelve minutes pass without real
  // waiting.
  timing.on_sleep([&] {
    // The third pause lasts past the deadline: 3 s, 3 s, then 12 minutes.
    if (++sleeps == 3) timing.clock().advance(std::chrono::milliseconds(720000 - 6000));
  });
  imagen::ProviderResult r = run_async(job_for("d", "async"));
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->message, "异步任务超时（12 分钟未完成，task_id=slow）");
  // Each poll follows a pause. After the third pause the deadline is checked before asking again,
  // so there are three pauses but two polls.
  EXPECT_EQ(api.requests(ImageEndpoint::Poll).size(), 2u);
  EXPECT_EQ(timing.waits(), ms({3000, 3000, 3000}));
}

TEST_F(Worker, AsyncCancelBetweenPolls) {
  api.script(ImageEndpoint::AsyncSubmit, {submitted()});
  api.script(ImageEndpoint::Poll, {poll(R"({"state":"running"})")});
  std::atomic<int> sleeps = 0;
  // The first pause is followed by the only poll; the second one cancels the task. The worker must
  // notice this after the pause and before it polls again.
  timing.on_sleep([&] {
    if (++sleeps == 2) imagen::cancel_imagen_task(*state, "x");
  });
  SeenEvents events;
  // Uses the full worker and not run_async, since the events and the final status are part of what
  // is checked.
  start(job_for("x", "async"));
  join();
  EXPECT_EQ(status("x"), "canceled");
  EXPECT_EQ(api.requests(ImageEndpoint::Poll).size(), 1u);
  ASSERT_EQ(events.payloads().size(), 2u);
  EXPECT_NE(events.payloads()[1].find(R"("status":"canceled")"), std::string::npos);
}

TEST_F(Worker, AsyncSubmitAnswersWithoutAnId) {
  // A wrong key, an id that is not a string and a body that is not an object are all treated as a
  // missing id. The message repeats the raw answer.
  for (const char* answer : {R"({"task_id":"x"})", R"({"id":5})", R"([])"}) {
    api.script(ImageEndpoint::AsyncSubmit, {Reply::json(200, answer)});
    imagen::ProviderResult r = run_async(job_for(std::string("m") + answer, "async"));
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->message, std::string("异步提交响应缺少任务 id: ") + answer);
  }
  EXPECT_TRUE(api.requests(ImageEndpoint::Poll).empty());
}

TEST_F(Worker, AsyncReferencesAndTheInlineHint) {
  if (!quelt_lib::imaging::available()) GTEST_SKIP() << "libvips cannot be loaded";
  auto png = quelt_lib::imaging::encode_png_rgba(std::string(4 * 4 * 4, '\xff'), 4, 4);
  ASSERT_TRUE(png.ok());
  const fs::path path = home.root() / "ref.png";
  ASSERT_TRUE(quelt_lib::core::atomic_write(path, *png).ok());
  // A local file is read and sent inline as a data URL, whereas a remote reference is passed on as
  // its URL.
  imagen::ImagenRefImage local;
  local.path = path.string();
  imagen::ImagenRefImage remote;
  remote.url = "https://cdn.example/r.png";
  const char* hint = "（提示：若上游异步接口不支持内联本地参考图，可在「设置 → 文生图」改用同步模式或直接粘贴公网图片 URL）";

  api.script(ImageEndpoint::AsyncSubmit, {Reply::json(400, R"({"error":{"message":"image too big"}})")});
  imagen::ImagenJob job = job_for("r1", "async");
  // The empty reference in the middle is skipped, so three entries become two in the request, in
  // their original order.
  job.refImages = {remote, imagen::ImagenRefImage{}, local};
  imagen::ProviderResult r = run_async(job);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->message, std::string("HTTP 400: image too big") + hint);
  auto body = json::parse(api.requests(ImageEndpoint::AsyncSubmit).back().body);
  ASSERT_TRUE(body.ok());
  const json::Value* images = body->find("image");
  ASSERT_NE(images, nullptr);
  ASSERT_EQ(images->items().size(), 2u);
  EXPECT_EQ(images->items()[0].str(), "https://cdn.example/r.png");
  // iVBOR is how the PNG signature begins in base64, so this checks the content and not just the
  // declared type.
  EXPECT_TRUE(images->items()[1].str().starts_with("data:image/png;base64,iVBOR")) << images->items()[1].str();

  // The same 400 without a local picture must come without the hint, since nothing was sent
  // inline.
  job = job_for("r2", "async");
  job.refImages = {remote};
  r = run_async(job);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->message, "HTTP 400: image too big");

  job = job_for("r3", "async");
  imagen::ImagenRefImage gone;
  gone.path = (home.root() / "gone.png").string();
  job.refImages = {gone};
  // An unreadable local file has to fail the job before anything is submitted, so the request
  // count stays the same.
  const size_t before = api.requests().size();
  r = run_async(job);
  ASSERT_TRUE(r.failure);
  EXPECT_TRUE(r.failure->message.starts_with("读取图片失败: ")) << r.failure->message;
  EXPECT_EQ(api.requests().size(), before);
}

TEST_F(Worker, AsyncRunsOneProviderTaskPerImage) {
  api.put_file("a.png", kPng);
  api.put_file("b.jpg", kJpeg);
  api.script(ImageEndpoint::AsyncSubmit, {submitted("p1"), submitted("p2")});
  api.script(ImageEndpoint::Poll, {poll(R"({"state":"succeeded","data":{"images":[{"url":")" + api.file_url("a.png") +
                                        R"("},{"url":")" + api.file_url("b.jpg") + R"("}]}})")});
  imagen::ImagenJob job = job_for("two", "async");
  // For n = 2 the worker submits twice with n = 1 in each body. The single poll reply serves both
  // provider tasks with two images each, which makes four.
  job.n = 2;
  imagen::ProviderResult r = run_async(job);
  ASSERT_FALSE(r.failure) << r.failure->message;
  EXPECT_EQ(r.images.size(), 4u);  // all of both, not cut to n
  EXPECT_EQ(r.images[1].mime, "image/jpeg");
  auto submits = api.requests(ImageEndpoint::AsyncSubmit);
  ASSERT_EQ(submits.size(), 2u);
  for (const RecordedRequest& s : submits) EXPECT_EQ(s.body, R"({"model":"m","n":1,"prompt":"p","size":"1024x1024"})");
  auto polls = api.requests(ImageEndpoint::Poll);
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].target, "/v1/tasks/p1");
  EXPECT_EQ(polls[1].target, "/v1/tasks/p2");
}

TEST_F(Worker, GeminiRepeatsUntilItHasEnough) {
  const std::string two = R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":")" +
                          quelt_lib::core::base64_encode(kPng) + R"("}},{"inlineData":{"data":")" +
                          quelt_lib::core::base64_encode(kJpeg) + R"("}}]}}]})";
  api.script(ImageEndpoint::Gemini, {Reply::json(200, two)});
  imagen::ImagenJob job = job_for("g", "gemini");
  // Each answer has two images: after the first pass 2 of 3 are there, the second makes 4, and the
  // result is cut to 3. The asynchronous mode does not cut.
  job.n = 3;
  imagen::ProviderResult r = run_async(job);
  ASSERT_FALSE(r.failure) << r.failure->message;
  EXPECT_EQ(r.images.size(), 3u);
  EXPECT_EQ(api.requests(ImageEndpoint::Gemini).size(), 2u);

  // A cancelled task asks no more; a failing pass drops what came before.
  api.script(ImageEndpoint::Gemini, {Reply::json(200, two), Reply::json(400, "no")});
  job = job_for("g2", "gemini");
  // Four images need two passes. The first brings two and the second is refused, so the whole
  // request fails.
  job.n = 4;
  r = run_async(job);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->message, "HTTP 400: no");
  ASSERT_TRUE(imagen::cancel_imagen_task(*state, "g2"));
  const size_t before = api.requests(ImageEndpoint::Gemini).size();
  // Called directly because run_async would add a second, running task under the same id. The
  // cancelled state must be seen before the first request goes out.
  r = imagen::imagen_provider_request(job, *state, "g2");
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->message, "任务已取消");
  EXPECT_EQ(api.requests(ImageEndpoint::Gemini).size(), before);
}

}  // namespace
}  // namespace quelt_test
