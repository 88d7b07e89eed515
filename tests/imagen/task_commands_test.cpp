// The task commands: list limits and order, cancel in each status, deletes of tasks and images
// with their files and thumbnails, and both against a worker that is still generating.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "imagen/image_files.hpp"
#include "imagen/ref_images.hpp"
#include "imagen/worker.hpp"
#include "page_support.hpp"
#include "support.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace imagen = quelt_lib::imagen;
namespace json = quelt_lib::core::json;

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class ImagenTaskCommands : public ImagenPageTest {
 protected:
  imagen::ImagenTask task_with_images(const std::string& id, size_t count) {
    imagen::ImagenTask t = make_task(id, "succeeded");
    for (size_t i = 0; i < count; ++i) {
      const fs::path file = imagen::imagen_images_dir() / (id + "-" + std::to_string(i) + ".png");
      write_whole(file, "image " + std::to_string(i));
      t.images.push_back({file.string(), "image/png", "", 1, 1, 7, false});
    }
    return t;
  }
  fs::path thumb(const std::string& id, size_t index) { return *imagen::imagen_thumb_path(id, index); }
  std::optional<imagen::ImagenTask> stored(const std::string& id) {
    auto read = imagen::read_imagen_tasks(imagen::imagen_tasks_path());
    if (!read) return std::nullopt;
    for (const auto& t : *read) {
      if (t.id == id) return t;
    }
    return std::nullopt;
  }
  std::string status(const std::string& id) {
    auto t = imagen::find_imagen_task(*state, id);
    return t ? t->status : "gone";
  }
};

TEST_F(ImagenTaskCommands, ListTakesTheNewestByCreationOrderUpToTheLimit) {
  // Created A, B, C, with createdAt running the other way: the list order is creation order.
  for (auto [id, at] : {std::pair{"A", 30}, {"B", 10}, {"C", 20}}) {
    imagen::ImagenTask t = make_task(id, "failed");
    t.createdAt = at;
    add_task(t);
  }
  auto ids = [&](const std::string& args) {
    quelt_lib::CommandResult r = call("imagen_list", args);
    std::string out;
    if (!r) return "error: " + r.error();
    for (const auto& t : *r) out += t["id"].get<std::string>();
    return out;
  };
  EXPECT_EQ(ids("{}"), "CBA");
  EXPECT_EQ(ids(R"({"limit":null})"), "CBA");
  EXPECT_EQ(ids(R"({"limit":2})"), "CB");
  EXPECT_EQ(ids(R"({"limit":0})"), "");
  for (const char* bad : {R"({"limit":-1})", R"({"limit":2.5})", R"({"limit":"3"})"}) {
    EXPECT_TRUE(ids(bad).starts_with("error: invalid args `limit` for command `imagen_list`")) << bad;
  }

  for (int i = 0; i < 600; ++i) add_task(make_task("n" + std::to_string(i), "failed"));
  auto count = [&](const std::string& args) { return call("imagen_list", args)->size(); };
  EXPECT_EQ(count("{}"), 100u);
  EXPECT_EQ(count(R"({"limit":1000})"), 500u);
  EXPECT_EQ(count(R"({"limit":18446744073709551615})"), 500u);
  EXPECT_EQ((*call("imagen_list", R"({"limit":1})"))[0]["id"], "n599");
}

TEST_F(ImagenTaskCommands, CancelStopsOnlyUnfinishedTasksAndAlwaysSavesAndAnnounces) {
  add_task(make_task("q", "queued"));
  add_task(make_task("r", "running"));
  add_task(make_task("s", "succeeded"));
  SeenEvents events;

  auto first = call("imagen_cancel", R"({"taskId":"q"})");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["status"], "canceled");
  const uint64_t finished = (*first)["finishedAt"].get<uint64_t>();
  EXPECT_GT(finished, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto second = call("imagen_cancel", R"({"taskId":"q"})");
  EXPECT_EQ((*second)["finishedAt"].get<uint64_t>(), finished) << "the first cancel's time stays";
  EXPECT_EQ(stored("q")->finishedAt, finished);

  EXPECT_EQ((*call("imagen_cancel", R"({"taskId":"r"})"))["status"], "canceled");

  // A finished task is answered as it is, and still saved and announced.
  fs::remove(imagen::imagen_tasks_path());
  auto done = call("imagen_cancel", R"({"taskId":"s"})");
  EXPECT_EQ(json::to_compact(*done), json::to_compact(imagen::serialize_imagen_task(make_task("s", "succeeded"))));
  EXPECT_EQ(stored("s")->status, "succeeded");
  ASSERT_EQ(events.payloads().size(), 4u);
  EXPECT_EQ(events.payloads()[3], json::to_compact(*done));

  // Ids are compared byte for byte: another case is another task, and nothing is saved or sent.
  fs::remove(imagen::imagen_tasks_path());
  EXPECT_EQ(text("imagen_cancel", R"({"taskId":"Q"})"), "error: 任务不存在: Q");
  EXPECT_FALSE(fs::exists(imagen::imagen_tasks_path()));
  EXPECT_EQ(events.payloads().size(), 4u);
}

TEST_F(ImagenTaskCommands, DeleteRemovesTheTaskItsImagesAndEveryThumbnailName) {
  struct Case {
    const char* id;
    size_t images;
    size_t thumbNames;  // indexes whose thumbnail names are removed
  } cases[] = {{"none", 0, 4}, {"one", 1, 4}, {"six", 6, 6}};
  add_task(make_task("keep", "succeeded"));
  for (const Case& c : cases) add_task(task_with_images(c.id, c.images));
  // A reference the tasks name stays: other tasks and conversations may name it too.
  auto ref = imagen::store_ref_image(std::string("\x89PNG\r\n\x1a\n", 8) + "ref", "r.png");
  ASSERT_TRUE(ref);
  SeenEvents events;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    for (size_t i = 0; i < 8; ++i) write_whole(thumb(c.id, i), "thumb");
    EXPECT_EQ(text("imagen_delete", std::string(R"({"taskId":")") + c.id + "\"}"), "null");
    EXPECT_EQ(status(c.id), "gone");
    EXPECT_FALSE(stored(c.id));
    for (size_t i = 0; i < c.images; ++i) {
      EXPECT_FALSE(fs::exists(imagen::imagen_images_dir() / (std::string(c.id) + "-" + std::to_string(i) + ".png")));
    }
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(fs::exists(thumb(c.id, i)), i >= c.thumbNames) << i;
    EXPECT_EQ(events.payloads().back(), std::string(R"({"id":")") + c.id + R"(","deleted":true})");
  }
  EXPECT_TRUE(fs::exists(ref->path));
  EXPECT_EQ(status("keep"), "succeeded");
  EXPECT_EQ(text("imagen_delete", R"({"taskId":"one"})"), "error: 任务不存在: one");
  EXPECT_EQ(events.payloads().size(), 3u);
}

TEST_F(ImagenTaskCommands, DeleteRemovesOnlyFilesInsideTheImageFolder) {
  // A task file edited by hand can name any path; such files are not ours to remove.
  const fs::path outside = home.root() / "mine" / "photo.png";
  const fs::path sibling = imagen::imagen_images_dir().string() + "2/x.png";
  const fs::path linkedTarget = home.root() / "mine" / "linked.png";
  const fs::path link = imagen::imagen_images_dir() / "link.png";
  for (const fs::path& p : {outside, sibling, linkedTarget}) write_whole(p, "precious");
  fs::create_directories(link.parent_path());
  fs::create_symlink(linkedTarget, link);
  imagen::ImagenTask t = task_with_images("t", 1);
  for (const fs::path& p : {outside, sibling, link}) t.images.push_back({p.string(), "image/png", "", 0, 0, 0, false});
  t.images.push_back({(imagen::imagen_images_dir() / ".." / ".." / "mine" / "photo.png").string(), "image/png", "", 0, 0, 0, false});
  add_task(t);

  EXPECT_EQ(text("imagen_delete", R"({"taskId":"t"})"), "null");
  EXPECT_FALSE(fs::exists(t.images[0].path));
  for (const fs::path& p : {outside, sibling, linkedTarget}) EXPECT_EQ(read_whole(p), "precious") << p;

  // Nor can an id with a slash name a thumbnail outside the cache folder.
  const fs::path beside = imagen::imagen_thumbs_dir().parent_path() / "x-0.jpg";
  write_whole(beside, "precious");
  add_task(make_task("../x", "failed"));
  EXPECT_FALSE(imagen::imagen_thumb_path("../x", 0));
  EXPECT_EQ(text("imagen_delete", R"({"taskId":"../x"})"), "null");
  EXPECT_EQ(read_whole(beside), "precious");
}

TEST_F(ImagenTaskCommands, DeleteImageMarksOneImageAndKeepsTheOthersIndexes) {
  add_task(task_with_images("t", 2));
  for (size_t i = 0; i < 2; ++i) write_whole(thumb("t", i), "thumb");
  SeenEvents events;

  auto first = call("imagen_delete_image", R"({"taskId":"t","index":0})");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["images"][0]["deleted"], true);
  EXPECT_EQ((*first)["images"][1]["deleted"], false);
  EXPECT_EQ((*first)["images"].size(), 2u) << "the entry stays";
  EXPECT_FALSE(fs::exists((*first)["images"][0]["path"].get<std::string>()));
  EXPECT_FALSE(fs::exists(thumb("t", 0)));
  EXPECT_TRUE(fs::exists((*first)["images"][1]["path"].get<std::string>()));
  EXPECT_TRUE(fs::exists(thumb("t", 1)));
  EXPECT_TRUE(stored("t")->images[0].deleted);

  // Twice, or past the end: nothing changes and no file goes, but the task is saved and sent.
  write_whole(thumb("t", 0), "rebuilt");
  for (const char* args : {R"({"taskId":"t","index":0})", R"({"taskId":"t","index":2})"}) {
    fs::remove(imagen::imagen_tasks_path());
    auto again = call("imagen_delete_image", args);
    ASSERT_TRUE(again) << args;
    EXPECT_EQ(json::to_compact(*again), json::to_compact(*first)) << args;
    EXPECT_TRUE(stored("t")) << args;
  }
  EXPECT_TRUE(fs::exists(thumb("t", 0)));
  EXPECT_TRUE(fs::exists(thumb("t", 1)));
  EXPECT_EQ(events.payloads().size(), 3u);

  EXPECT_EQ(text("imagen_delete_image", R"({"taskId":"x","index":0})"), "error: 任务不存在: x");
  EXPECT_TRUE(text("imagen_delete_image", R"({"taskId":"t","index":-1})").starts_with("error: invalid args `index`"));
}

// Submissions that reach a stand-in provider, whose answers wait until released.
class ImagenTaskCommandsWithWorker : public ImagenTaskCommands {
 protected:
  ImagenTaskCommandsWithWorker() {
    auto& s = app->config.value.settings.imagen;
    s.baseUrl = api.base();
    s.apiKey = "key";
    s.model = "m";
    s.size = "1024x1024";
    s.mode = "sync";
    api.script(ImageEndpoint::Generations,
               {HandlerReply::json(200, b64_images_answer({std::string("\x89PNG\r\n\x1a\n", 8) + "a"}))});
    api.hold_answers(true);
  }
  // Workers are detached threads: none may outlive the temporary home.
  ~ImagenTaskCommandsWithWorker() override { finish(); }

  std::string submit_running() {
    auto task = call("imagen_submit", R"({"req":{"prompt":"一只猫"}})");
    EXPECT_TRUE(task) << (task ? "" : task.error());
    const std::string id = task ? (*task)["id"].get<std::string>() : "";
    EXPECT_TRUE(eventually([&] { return api.waiting() == 1 && status(id) == "running"; }));
    return id;
  }
  // The worker's last save and event come after it let go of its slot.
  void finish() {
    api.hold_answers(false);
    EXPECT_TRUE(eventually([&] {
      {
        std::lock_guard lock(state->mu);
        for (const auto& t : state->tasks) {
          if (t.status == "queued" || t.status == "running") return false;
        }
      }
      std::lock_guard lock(state->runningMu);
      return state->running == 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  quelt_lib::platform::headless::HeadlessServices services;
  quelt_lib::platform::headless::ScopedServices installed{services};
  FakeTiming timing;
  FakeImageApi api;
};

TEST_F(ImagenTaskCommandsWithWorker, ADeletedRunningTaskDoesNotComeBackWhenItsGenerationEnds) {
  const std::string id = submit_running();
  EXPECT_EQ(text("imagen_delete", R"({"taskId":")" + id + "\"}"), "null");
  finish();
  EXPECT_EQ(status(id), "gone");
  EXPECT_FALSE(stored(id));
  // The late images are written and removed after the slot is let go: wait for them to go.
  EXPECT_TRUE(eventually([] {
    std::error_code ec;
    return fs::is_empty(imagen::imagen_images_dir(), ec) || ec;
  })) << "the late images are not kept";
}

TEST_F(ImagenTaskCommandsWithWorker, ACancelRacingTheAnswerLeavesTheTaskCanceled) {
  const std::string id = submit_running();
  auto canceled = call("imagen_cancel", R"({"taskId":")" + id + "\"}");
  ASSERT_TRUE(canceled) << canceled.error();
  EXPECT_EQ((*canceled)["status"], "canceled");
  finish();
  auto task = imagen::find_imagen_task(*state, id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, "canceled");
  EXPECT_TRUE(task->images.empty());
  EXPECT_EQ(stored(id)->status, "canceled");
}

TEST_F(ImagenTaskCommandsWithWorker, SubmitAnswersTheQueuedTaskOrTheRefusalAndAddsNothingThen) {
  EXPECT_EQ(text("imagen_submit", R"({"req":{"prompt":"  "}})"), "error: 提示词不能为空");
  EXPECT_TRUE(state->tasks.empty());
  EXPECT_TRUE(text("imagen_submit", R"({"req":{"n":"2"}})").starts_with("error: invalid args `req`"));
  auto task = call("imagen_submit", R"({"req":{"prompt":"猫","size":"16:9","conversationId":"c1"}})");
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ((*task)["status"], "queued");
  EXPECT_EQ((*task)["source"], "gui");
  EXPECT_EQ((*task)["conversationId"], "c1");
  EXPECT_EQ((*task)["resolvedSize"], "2048x1152");
  finish();
  EXPECT_EQ(status((*task)["id"].get<std::string>()), "succeeded");
}

TEST(ImagenTaskFile, TheStartUpReaderFollowsTheRecordRules) {
  TempHome home;
  const std::string required =
      R"("id":"a","prompt":"p","model":"m","size":"auto","quality":"auto","n":1,"status":"queued","source":"gui")";
  struct Case {
    const char* what;
    std::string file;
    bool reads;
  } cases[] = {
      {"white space around the array", " \r\n\t[{" + required + R"(,"createdAt":1}])" + "\n ", true},
      {"finishedAt, images, error and ownerId missing", "[{" + required + R"(,"createdAt":1}])", true},
      {"no createdAt", "[{" + required + "}]", false},
      {"error null", "[{" + required + R"(,"createdAt":1,"error":null}])", false},
      {"n of -1", R"([{"id":"a","prompt":"p","model":"m","size":"auto","quality":"auto","n":-1,"status":"q","source":"g","createdAt":1}])", false},
      {"n past 32 bits", R"([{"id":"a","prompt":"p","model":"m","size":"auto","quality":"auto","n":4294967296,"status":"q","source":"g","createdAt":1}])", false},
      {"a fractional createdAt", "[{" + required + R"(,"createdAt":1.0}])", false},
      {"an exponent", "[{" + required + R"(,"createdAt":1e3}])", false},
      {"an image width in quotes", "[{" + required + R"(,"createdAt":1,"images":[{"path":"/p","mime":"m","width":"1"}]}])", false},
      {"a null reference", "[{" + required + R"(,"createdAt":1,"refImages":[null]}])", false},
      {"text after the array", "[{" + required + R"(,"createdAt":1}] [])", false},
      {"an object", "{" + required + R"(,"createdAt":1})", false},
  };
  for (const Case& c : cases) {
    write_whole(imagen::imagen_tasks_path(), c.file);
    EXPECT_EQ(imagen::read_imagen_tasks(imagen::imagen_tasks_path()).ok(), c.reads) << c.what;
  }
}

}  // namespace
}  // namespace quelt_test
