// Submission: its checks in their order, the defaults it takes from the settings, style presets,
// references local and remote, and the task it stores and announces.
#include "imagen/submit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "imagen/gemini.hpp"
#include "imagen/ref_images.hpp"
#include "imagen/worker.hpp"
#include "state/app_state.hpp"
#include "support.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace imagen = quelt_lib::imagen;
using quelt_lib::AppState;
using quelt_lib::Config;
using quelt_lib::ImagenSettings;

// Submits image requests through imagen_generate and checks the refusals, the defaults taken from
// the settings and the stored task, then tests the helpers for provider addresses and the extra
// request body. The fixture holds settings with an address and a key and a state whose generation
// slots are all taken, so an accepted task stays queued while the test looks at it in the result,
// the state, the file and the event. Tests change the live settings between submissions. This
// constant is the eight-byte PNG signature with filler behind it, enough to be accepted as a
// picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// Only the address and the key are set by hand; model, size, quality and count come from the
// defaults of Config unless a test changes them.
class Submit : public testing::Test {
 protected:
  Submit() {
    Config config;
    config.settings.imagen.baseUrl = "https://images.example/";
    config.settings.imagen.apiKey = "key";
    app = std::make_shared<AppState>(std::move(config));
    // Every generation slot is taken: the workers of submitted tasks wait, so nothing here reaches a
    // provider.
    state->running = imagen::kMaxRunningGenerations;
  }
  // The live settings, so a change lasts for every later submission of the same test.
  ImagenSettings& settings() { return app->config.value.settings.imagen; }
  quelt_lib::core::Result<imagen::ImagenTask> submit(const imagen::SubmitReq& req, const char* source = "gui") {
    return imagen::imagen_generate(*app, state, req, source);
  }
  // Writes below the temporary home and returns the full path, ready to be used as a reference. It
  // uses EXPECT because it returns a value.
  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path p = home.root() / "in" / name;
    EXPECT_TRUE(quelt_lib::core::atomic_write(p, bytes).ok());
    return p;
  }
  // Declared first, so it is in place before the other members are built and removed after them.
  TempHome home;
  std::shared_ptr<AppState> app;
  // Created by its own initialiser, which runs before the constructor's body sets the slot count
  // on it.
  std::shared_ptr<imagen::ImagenState> state = std::make_shared<imagen::ImagenState>();
};

// Sets nothing but the prompt, so everything else a request can ask for falls back to the
// settings.
imagen::SubmitReq with_prompt(std::string prompt = "a cat") {
  imagen::SubmitReq req;
  req.prompt = std::move(prompt);
  return req;
}

// Rows named "before" break two rules at once, and the exact message shows which check runs first:
// configuration, prompt, size, model, references, then the extra body. Moving a check changes
// which message a user sees.
TEST_F(Submit, ChecksRefuseInTheirOrderAndStoreNothing) {
  const fs::path missing = home.root() / "nowhere.png";
  const fs::path empty = file("empty.png", "");
  // Plain text under a picture's name: the content decides, not the extension.
  const fs::path fake = file("fake.png", "root:x:0:0:root:/root:/bin/sh\n");
  struct Case {
    const char* what;
    // Gets the live settings and a valid request, and spoils one or both.
    std::function<void(ImagenSettings&, imagen::SubmitReq&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no base URL", [](ImagenSettings& s, imagen::SubmitReq&) { s.baseUrl = "  "; }, imagen::kNotConfigured},
      {"no key, before an empty prompt",
       [](ImagenSettings& s, imagen::SubmitReq& r) {
         s.apiKey = "";
         r.prompt = "";
       },
       imagen::kNotConfigured},
      {"a blank prompt, before a bad size",
       [](ImagenSettings&, imagen::SubmitReq& r) {
         r.prompt = " \n ";
         r.size = "big";
       },
       imagen::kPromptEmpty},
      {"16001 characters", [](ImagenSettings&, imagen::SubmitReq& r) {
         r.prompt.clear();
         // One character over the limit. Each of these takes three bytes in UTF-8, so the text is
         // 48003 bytes long; the next test accepts 16000 of them.
         for (int i = 0; i < 16001; ++i) r.prompt += "猫";
       },
       imagen::kPromptTooLong},
      {"a bad size, before an empty model",
       [](ImagenSettings& s, imagen::SubmitReq& r) {
         r.size = "5000x1000";
         s.model = "";
       },
       std::string(imagen::kBadSize) + "5000x1000"},
      {"a bad settings size when none is asked", [](ImagenSettings& s, imagen::SubmitReq&) { s.size = " 0:1 "; },
       std::string(imagen::kBadSize) + "0:1"},
      {"no model, before too many references",
       [](ImagenSettings& s, imagen::SubmitReq& r) {
         s.model = " ";
         r.refImages = {"https://a/1", "https://a/2", "https://a/3", "https://a/4", "https://a/5"};
       },
       imagen::kModelEmpty},
      {"five references",
       [](ImagenSettings&, imagen::SubmitReq& r) {
         // Four references are accepted further down, so five is the first count refused.
         r.refImages = {"https://a/1", "https://a/2", "https://a/3", "https://a/4", "https://a/5"};
       },
       imagen::kTooManyRefs},
      {"an unreadable path",
       [&](ImagenSettings&, imagen::SubmitReq& r) { r.refImages = {missing.string()}; },
       "读取参考图失败（" + missing.string() + "）: No such file or directory (os error 2)"},
      {"the store's refusal, before a bad extra body",
       [&](ImagenSettings& s, imagen::SubmitReq& r) {
         // Both the empty file and the extra body are wrong. The file's message wins, so
         // references are handled before the body is parsed.
         r.refImages = {empty.string()};
         s.extraBody = "[1]";
       },
       imagen::kRefEmpty},
      {"a text file named as a picture",
       [&](ImagenSettings&, imagen::SubmitReq& r) { r.refImages = {"/etc/passwd"}; },
       std::string(imagen::kRefNotImage) + "/etc/passwd"},
      {"a text file with a picture's name",
       [&](ImagenSettings&, imagen::SubmitReq& r) { r.refImages = {fake.string()}; },
       std::string(imagen::kRefNotImage) + fake.string()},
      {"an extra body that is no object", [](ImagenSettings& s, imagen::SubmitReq&) { s.extraBody = "[1]"; },
       imagen::kExtraBodyNotObject},
      {"an extra body that is no JSON", [](ImagenSettings& s, imagen::SubmitReq&) { s.extraBody = "{"; },
       std::string(imagen::kExtraBodyInvalid) + "EOF while parsing an object at line 1 column 1"},
  };
  SeenEvents events;
  for (const Case& c : cases) {
    // Every row must begin with working settings. They are put back right after the submission and
    // not before it, because the submission reads them live.
    const ImagenSettings saved = settings();
    imagen::SubmitReq req = with_prompt();
    c.change(settings(), req);
    auto result = submit(req);
    settings() = saved;
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
  // Checked after all rows: no refusal may leave a task in memory, an event or a task file.
  EXPECT_TRUE(state->tasks.empty());
  EXPECT_TRUE(events.payloads().empty());
  EXPECT_FALSE(fs::exists(imagen::imagen_tasks_path()));
}

// The same task must turn up in four places: the returned value, the state, the file and the
// event.
TEST_F(Submit, ATaskIsStoredQueuedSavedAndAnnounced) {
  SeenEvents events;
  imagen::SubmitReq req = with_prompt("  a cat  ");
  req.conversationId = " conv ";
  auto task = submit(req, "mcp");
  ASSERT_TRUE(task.ok()) << task.error();
  // Eight characters, a hyphen at index 8 and three more.
  EXPECT_EQ(task->id.size(), 12u);
  EXPECT_EQ(task->id[8], '-');
  EXPECT_EQ(task->prompt, "a cat");
  // Neither the request nor the fixture names a model or a size, so these are the defaults of the
  // settings.
  EXPECT_EQ(task->model, "gpt-image-2");
  EXPECT_EQ(task->size, "1024x1024");
  EXPECT_EQ(task->resolvedSize, "1024x1024");
  EXPECT_EQ(task->quality, "auto");
  EXPECT_EQ(task->status, "queued");
  EXPECT_EQ(task->source, "mcp");
  EXPECT_EQ(task->conversationId, "conv");
  EXPECT_GT(task->createdAt, 0u);
  EXPECT_FALSE(task->ownerId.has_value());

  // Read from disk, not from the state, to prove that the task was saved before the call returned.
  auto stored = imagen::read_imagen_tasks(imagen::imagen_tasks_path());
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].id, task->id);
  ASSERT_EQ(events.payloads().size(), 1u);
  EXPECT_EQ(events.payloads()[0], quelt_lib::core::json::to_compact(imagen::serialize_imagen_task(*task)));
  // The worker comes later: the task stays queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Looked up in the state again, because the returned task is a copy that would not show a later
  // change.
  EXPECT_EQ(imagen::find_imagen_task(*state, task->id)->status, "queued");
}

// A prompt of exactly 16000 characters passes although the preset makes the final text longer than
// that.
TEST_F(Submit, PromptLengthIsCountedInCharactersBeforeThePresetIsAdded) {
  settings().stylePresets = {{"long", "长", "通用", std::string(100, 'x'), true}};
  imagen::SubmitReq req = with_prompt();
  req.prompt.clear();
  for (int i = 0; i < 16000; ++i) req.prompt += "猫";
  req.stylePresetId = "long";
  auto task = submit(req);
  ASSERT_TRUE(task.ok()) << task.error();
  // In bytes: 16000 characters of three bytes, two for the ", " that joins the preset, and its 100
  // letters, 48102 in all.
  EXPECT_EQ(task->prompt.size(), 16000u * 3 + 2 + 100);
}

// The key is trimmed and compared with id and name, with case. A key that matches nothing, or only
// a disabled preset, is no error: the prompt goes out as it is. A preset with blank text adds
// nothing but still gives the task its style name.
TEST_F(Submit, PresetsMatchAnEnabledOneByIdOrName) {
  settings().stylePresets = {
      {"p1", "水彩", "通用", " watercolour ", true},
      {"p2", "off", "通用", "never", false},
      {"p3", "bare", "通用", "  ", true},
  };
  struct Case {
    const char* key;
    const char* prompt;
    const char* styleName;
  };
  const Case cases[] = {
      {"p1", "a cat, watercolour", "水彩"},
      {" 水彩 ", "a cat, watercolour", "水彩"},
      {"p2", "a cat", ""},
      {"off", "a cat", ""},
      {"p3", "a cat", "bare"},
      {"P1", "a cat", ""},
      {"", "a cat", ""},
  };
  for (const Case& c : cases) {
    imagen::SubmitReq req = with_prompt();
    req.stylePresetId = c.key;
    auto task = submit(req);
    ASSERT_TRUE(task.ok()) << c.key;
    EXPECT_EQ(task->prompt, c.prompt) << c.key;
    EXPECT_EQ(task->styleName, c.styleName) << c.key;
  }
}

// A count of 0 means "not asked" and takes the settings' default; the result is then held between
// 1 and 4, so 0 with a default of 0 gives 1 and a default of 7 gives 4. A blank size falls back to
// the settings, and to "auto" if those are blank too.
TEST_F(Submit, CountsSizesAndTheirAdjustment) {
  struct Case {
    uint32_t n;
    uint32_t defaultN;
    const char* size;
    const char* settingsSize;
    uint32_t wantN;
    const char* wantSize;
    const char* wantResolved;
    bool adjusted;
  };
  // The adjusted flag compares the trimmed size with the resolved one as text: cutting spaces does
  // not count, but 1024X1024 with a capital X does.
  const Case cases[] = {
      {0, 0, "", "", 1, "auto", "auto", false},
      {9, 1, "auto", "", 4, "auto", "auto", false},
      {0, 7, "16:9", "", 4, "16:9", "2048x1152", true},
      {2, 1, " 1024x1024 ", "", 2, "1024x1024", "1024x1024", false},
      {0, 3, "", "1000x1000", 3, "1000x1000", "992x992", true},
      {1, 1, "1024X1024", "", 1, "1024X1024", "1024x1024", true},
  };
  for (const Case& c : cases) {
    // Both settings are assigned for every row, so nothing carries over from the row before.
    settings().defaultN = c.defaultN;
    settings().size = c.settingsSize;
    imagen::SubmitReq req = with_prompt();
    req.n = c.n;
    req.size = c.size;
    auto task = submit(req);
    ASSERT_TRUE(task.ok()) << c.size << ": " << task.error();
    EXPECT_EQ(task->n, c.wantN) << c.size;
    EXPECT_EQ(task->size, c.wantSize);
    EXPECT_EQ(task->resolvedSize, c.wantResolved);
    EXPECT_EQ(task->sizeAdjusted, c.adjusted) << c.size;
  }
}

// Remote references keep their address and get a name from it, while local files are copied into
// the store's own directory.
TEST_F(Submit, ReferencesAreStoredOrNamedFromTheirUrlAndBlanksAreSkipped) {
  const fs::path local = file("cat.png", kPng);
  imagen::SubmitReq req = with_prompt();
  // Seven entries, three of them blank. The limit of four must therefore be applied after the
  // blanks are dropped, and the order of the others is kept.
  req.refImages = {" ", "https://x.example/a/b.png?x=1", "", local.string(), "\t", "http://x.example/dir/",
                   "https://x.example/" + std::string(60, 'n') + ".png"};
  auto task = submit(req);
  ASSERT_TRUE(task.ok()) << task.error();
  ASSERT_EQ(task->refImages.size(), 4u);
  const imagen::ImagenRefImage& remote = task->refImages[0];
  // The name leaves out the query, which the stored address keeps.
  EXPECT_EQ(remote.name, "b.png");
  EXPECT_EQ(remote.url, "https://x.example/a/b.png?x=1");
  EXPECT_EQ(remote.mime, "image/png");
  EXPECT_TRUE(remote.path.empty());
  // "url_" and ten more characters.
  EXPECT_EQ(remote.id.size(), 14u);
  EXPECT_TRUE(remote.id.starts_with("url_"));
  EXPECT_EQ(task->refImages[1].name, "cat.png");
  EXPECT_TRUE(fs::path(task->refImages[1].path).parent_path() == imagen::imagen_refs_dir());
  // An address ending in a slash has no last part to use, so a fixed name stands in.
  EXPECT_EQ(task->refImages[2].name, "remote-image.png");
  // The last part is 64 characters long and is cut to 48, which takes the extension away as well.
  EXPECT_EQ(task->refImages[3].name, std::string(48, 'n'));
  // "HTTP://" is no URL: it is read as a path.
  req.refImages = {"HTTP://x.example/a.png"};
  EXPECT_TRUE(submit(req).error().starts_with("读取参考图失败（HTTP://x.example/a.png）: "));
}

// An agent's path must not keep the configuration locked: a FIFO with no writer, a link and a
// device are refused at once, and a huge file is read no further than the limit.
TEST_F(Submit, ReferencePathsThatCouldHangOrFloodAreRefusedAtOnce) {
  const fs::path fifo = home.root() / "pipe";
  // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = home.root() / "link.png";
  // The target is a valid picture, so the refusal can only be about the link itself.
  fs::create_symlink(file("real.png", kPng), link);
  struct Case {
    std::string path;
    std::string error;
  };
  // The link's message is the system's own: on Linux, opening a link while told not to follow it
  // gives error 40. The FIFO, the device and the directory are turned away as not being regular
  // files.
  const Case cases[] = {
      {fifo.string(), "读取参考图失败（" + fifo.string() + "）: 不是普通文件"},
      {"/dev/zero", "读取参考图失败（/dev/zero）: 不是普通文件"},
      {link.string(), "读取参考图失败（" + link.string() + "）: Too many levels of symbolic links (os error 40)"},
      {home.root().string(), "读取参考图失败（" + home.root().string() + "）: 不是普通文件"},
  };
  for (const Case& c : cases) {
    imagen::SubmitReq req = with_prompt();
    req.refImages = {c.path};
    const auto started = std::chrono::steady_clock::now();
    auto result = submit(req);
    // Catches a slow refusal. A call that really blocks would never reach this line and would
    // stall the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.path;
    ASSERT_FALSE(result.ok()) << c.path;
    EXPECT_EQ(result.error(), c.error);
  }
  const fs::path big = home.root() / "big.png";
  {
    // The inner block closes the stream, so the byte is written out before the submission reads
    // the file. Seeking to the limit first makes a file of limit plus one bytes without writing
    // them all.
    std::ofstream out(big, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(imagen::kMaxRefImageBytes));
    out.put('x');  // one byte over the limit
  }
  imagen::SubmitReq req = with_prompt();
  req.refImages = {big.string()};
  // The file starts with zero bytes and is no picture either, so this message shows that the size
  // is checked before the type.
  EXPECT_EQ(submit(req).error(), imagen::kRefTooLarge);
  EXPECT_TRUE(state->tasks.empty());
}

// The two kinds of provider need different version paths, and users may enter the address with or
// without one.
TEST(ProviderUrls, BaseUrlsAreNormalisedForTheirMode) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Spaces and trailing slashes go, then /v1 is added unless the address already ends in it. The
  // comparison minds case, so /V1 gets a second part.
  const Case images[] = {{"https://h/", "https://h/v1"},    {"https://h/v1/", "https://h/v1"},
                         {"https://h/V1", "https://h/V1/v1"}, {"", "/v1"},
                         {" https://h/api// ", "https://h/api/v1"}};
  for (const Case& c : images) EXPECT_EQ(imagen::images_api_base_url(c.in), c.out) << c.in;
  // A pasted model path is cut back to its version, and a final /v1 becomes /v1beta. In the last
  // row the version sits in the middle of the path, so only the slash is removed.
  const Case gemini[] = {
      {"https://g.example", "https://g.example/v1beta"},
      {"https://g.example/v1/", "https://g.example/v1beta"},
      {"https://g.example/v1beta/models/img:generateContent", "https://g.example/v1beta"},
      {"https://g.example/v1beta/models/", "https://g.example/v1beta"},
      {"https://g.example/v1beta/models", "https://g.example/v1beta"},
      {"https://v.example/v1/projects/p/locations/l/publishers/google/", "https://v.example/v1/projects/p/locations/l/publishers/google"},
  };
  for (const Case& c : gemini) EXPECT_EQ(imagen::gemini_model_url(c.in), c.out) << c.in;
}

// Three outcomes to keep apart: blank text is a success without a value, an object is a success
// with one, and everything else is an error.
TEST(ProviderUrls, ExtraBodyIsAnObjectOrNothing) {
  EXPECT_FALSE(imagen::merge_extra_body(" \n ")->has_value());
  auto object = imagen::merge_extra_body(R"({"a":1})");
  ASSERT_TRUE(object.ok());
  // The first dereference opens the result, the second the optional inside it.
  EXPECT_EQ((**object)["a"], 1);
  // Valid JSON of the wrong kind gets its own message; only text that can't be parsed gets the one
  // with line and column.
  EXPECT_EQ(imagen::merge_extra_body("[]").error(), "自定义请求体必须是 JSON 对象");
  EXPECT_EQ(imagen::merge_extra_body("x").error(), "自定义请求体 JSON 不合法: expected value at line 1 column 1");
}

}  // namespace
}  // namespace quelt_test
