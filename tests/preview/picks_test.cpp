// Picked elements: reading them, the intake of the two channels, the picker's off signal, the
// screenshot worker and its files, and the pruning of old files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/thread.hpp"
#include "devtools_stub.hpp"
#include "ipc/event_table.hpp"
#include "platform/headless/headless_app.hpp"
#include "preview/picks.hpp"
#include "preview/preview.hpp"
#include "state/app_state.hpp"
#include "state/shell_app.hpp"
#include "support/temp_home.hpp"
#include "support/ui_capture.hpp"

namespace quelt_test {
namespace {

using namespace quelt_lib;
using namespace std::chrono_literals;
namespace json = core::json;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Feeds picks into the preview code at different depths and checks the events that come out. The
// plain tests cover reading, clipping and pruning; the PickTest fixture sets up a headless app, a
// preview state and an event capture for the rest. Picks given to the intake (console text, HTTP
// post or handle_picked_element) are finished by worker threads, so those tests wait for events,
// while capture_picked_element does its work on the calling thread and its event is there on
// return. Captured events are strings of a name, a space and the JSON payload, which the fixture's
// helpers filter and parse. DevToolsStub supplies the screenshots where an endpoint is needed.
std::string pick_json(const std::string& id, const std::string& rect = R"({"x":10,"y":20,"w":30,"h":40})",
                      const std::string& dpr = "2") {
  return R"({"id":")" + id + R"(","url":"http://127.0.0.1:5173/","selector":"main > a.b","tag":"a","text":"Go",)"
         R"("html":"<a class=\"b\">Go</a>","styles":"color: red","rect":)" +
         rect + R"(,"dpr":)" + dpr + "}";
}

// For valid input only: the result is dereferenced unchecked, and the id goes into the JSON
// unescaped, so it must hold no quote or backslash.
preview::PickedElement pick(const std::string& id) { return *preview::parse_picked_element(pick_json(id)); }

size_t threads_named(const std::string& name) {
  const Strings names = core::running_thread_names();
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

TEST(PickedElementReading, ObjectsArraysAndTheirFaults) {
  // substr(1) cuts the opening brace of a good pick, so another member can be put in front. With
  // {"id":"x", in front the object has two ids, which must be refused, while an unknown key is let
  // through. The record may be an object or an array, and so may the rect within it, in either
  // combination.
  struct Case {
    std::string what, text;
    bool valid;
  } cases[] = {
      {"object", pick_json("p1"), true},
      {"array form", R"(["p1","u","s","a","t","<a>","","[1,2,3,4]",1])", false},  // rect must be a record
      {"array form, rect as array", R"(["p1","u","s","a","t","<a>","",[1,2,3,4],1])", true},
      {"rect as array", pick_json("p1", "[1.5,2,3,4]"), true},
      {"unknown key ignored", R"({"extra":1,)" + pick_json("p1").substr(1), true},
      {"duplicate key", R"({"id":"x",)" + pick_json("p1").substr(1), false},
      {"missing dpr", R"({"id":"p","url":"u","selector":"s","tag":"a","text":"t","html":"h","styles":"","rect":[1,2,3,4]})", false},
      {"rect missing h", pick_json("p1", R"({"x":1,"y":2,"w":3})"), false},
      {"rect of text", pick_json("p1", R"(["1",2,3,4])"), false},
      {"array too short", R"(["p1","u","s","a","t","<a>","",[1,2,3,4]])", false},
      {"id not text", R"({"id":5,)" + pick_json("p1").substr(pick_json("p1").find("\"url\"")), false},
      {"not JSON", "__QUELT", false},
  };
  for (const Case& c : cases) EXPECT_EQ(preview::parse_picked_element(c.text).has_value(), c.valid) << c.what;
  // The array form goes by position: id, url, selector, tag, text, html, styles, rect, dpr.
  // Joining the distinct short texts shows in one comparison that each landed in its own field.
  const preview::PickedElement p = *preview::parse_picked_element(R"(["i","u","s","a","t","h","st",[-1,2,3,4],1.25])");
  EXPECT_EQ(p.id + p.url + p.selector + p.tag + p.text + p.html + p.styles, "iusathst");
  EXPECT_EQ(p.rect.x, -1);
  EXPECT_EQ(p.rect.h, 4);
  // 1.25 has an exact binary form, so plain equality is enough.
  EXPECT_EQ(p.dpr, 1.25);
}

// The floors are 0 for x and y, 1 for width and height, and 0.1 for the scale. Moving an edge to 0
// does not shorten the clip: y -0.5 with height 200 becomes y 0 with height still 200.
TEST(ScreenshotClip, KeepsToTheFloors) {
  struct Case {
    preview::PickedRect rect;
    double dpr;
    preview::ScreenshotClip clip;
  } cases[] = {
      {{-20, 5, 0, 0}, 0, {0, 5, 1, 1, 0.1}},
      {{0, 0, 1, 1}, 0.1, {0, 0, 1, 1, 0.1}},
      {{3.5, -0.5, 0.5, 200}, 2, {3.5, 0, 1, 200, 2}},
      {{10, 20, 30, 40}, -3, {10, 20, 30, 40, 0.1}},
  };
  for (const Case& c : cases) {
    preview::PickedElement p;
    p.rect = c.rect;
    p.dpr = c.dpr;
    const preview::ScreenshotClip got = preview::screenshot_clip(p);
    // Compared as lists, so a failure prints all five numbers of both clips.
    EXPECT_EQ(std::vector<double>({got.x, got.y, got.width, got.height, got.scale}),
              std::vector<double>({c.clip.x, c.clip.y, c.clip.width, c.clip.height, c.clip.scale}));
  }
}

// The fixture registers its headless app as the shell app for the length of a test, which is how
// code that gets only the preview state reaches the windows. There is no DevTools endpoint by
// default; tests that want one set cdpPort and cdpOffered themselves.
class PickTest : public ::testing::Test {
 protected:
  PickTest() {
    // Built in the constructor's body, after the members, so the temporary home is already in
    // place.
    appState_ = std::make_shared<AppState>(default_config());
    state_->hookPort = 45998;
    set_shell_app(&app_);
  }
  ~PickTest() override {
    // The workers hold the state and reach the app: they end before either goes.
    for (int i = 0; i < 500 && (threads_named("preview-pick") + threads_named("preview-pick-post")) > 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    // Comes after the wait and before app_ is destroyed, so neither a worker nor later code meets
    // a dead app.
    set_shell_app(nullptr);
  }

  // Gives picks a tab to go to without opening a page; open() goes the whole way through
  // preview_open.
  void set_target() { state_->shared->value.target = preview::PreviewTarget{"tab-1", "agy 1", "/p"}; }
  void open() {
    preview::OpenRequest request{"tab-1", "agy 1", "/p", "http://127.0.0.1:5173/"};
    // ASSERT leaves this helper but not the test that called it, so after a failed open the test
    // still runs on.
    ASSERT_TRUE(preview::preview_open(app_, *state_, *appState_, request));
  }
  // Returns a copy taken under the lock, so callers can look through it while workers add more.
  // The prefix is matched against the event's name at the start of the string.
  Strings events(const std::string& prefix = "design-picked") {
    std::lock_guard lock(ui_.mu);
    Strings out;
    for (const std::string& e : ui_.events) {
      if (e.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }
  // Gives an empty value when no pick has come, so it belongs after wait_events or a direct
  // capture.
  json::Value last_pick() {
    const Strings all = events();
    if (all.empty()) return {};
    return *json::parse(all.back().substr(std::string("design-picked ").size()));
  }
  // Waits up to 3 s for at least this many picks, counted from the start of the test. It returns
  // at the first moment the count is reached, so tests that need an exact number sleep a little
  // and count again.
  bool wait_events(size_t count) {
    for (int i = 0; i < 300; ++i) {
      if (events().size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  fs::path folder() { return *core::private_temp_dir() / "quelt-design"; }

  // Declared first, so it is set up before the other members and torn down after them; the app and
  // the states live wholly within the temporary home.
  TempHome home_;
  UiCapture ui_;
  platform::headless::HeadlessApp app_;
  std::shared_ptr<AppState> appState_;
  // Kept past the test: a thread started for the state may look at it once more on its way out.
  std::shared_ptr<preview::PreviewState> state_ = [] {
    static std::vector<std::shared_ptr<preview::PreviewState>> kept;
    kept.push_back(std::make_shared<preview::PreviewState>());
    return kept.back();
  }();
};

TEST_F(PickTest, BothChannelsInEitherOrderGiveOneEventAndRaiseTheMainWindow) {
  open();
  state_->shared->value.pickerOn = true;
  for (bool consoleFirst : {true, false}) {
    // Each round needs its own id: with a shared one, the second round would be dropped as a
    // repeat whichever channel came first.
    const std::string id = consoleFirst ? "c-first" : "h-first";
    auto console = [&] { app_.headless_preview().fire_console_text("preview-page", "__QUELT_PICK__" + pick_json(id)); };
    auto http = [&] { preview::on_picker_http_post(*state_, pick_json(id)); };
    if (consoleFirst) {
      console();
      http();
    } else {
      http();
      console();
    }
  }
  ASSERT_TRUE(wait_events(2));
  // Two ids over two channels make four deliveries. The pause gives a wrongly accepted third event
  // time to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events().size(), 2u);
  // Without an endpoint: no screenshot and no error.
  const json::Value p = last_pick();
  EXPECT_EQ(*json::string_member(p, "screenshot"), "");
  EXPECT_EQ(*json::string_member(p, "screenshotPath"), "");
  EXPECT_EQ(*json::string_member(p, "screenshotError"), "");
  EXPECT_EQ(*json::string_member(p, "targetTabId"), "tab-1");
  const Strings calls = app_.window_calls();
  // Two, not four: the window is raised once for each accepted pick, not for each delivery.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "show main"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "focus main"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "unminimise main"), 2);
}

// A page writing a pick to its console while the picker is off opens nothing and raises nothing.
TEST_F(PickTest, AConsolePickCountsOnlyWhileThePickerIsOn) {
  open();
  app_.headless_preview().fire_console_text("preview-page", "__QUELT_PICK__" + pick_json("forged"));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(events().empty());
  const Strings calls = app_.window_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "show main"), 0);
  state_->shared->value.pickerOn = true;
  // The same id as before, on purpose. It is accepted now, which shows that the refused pick left
  // no trace among the remembered ids.
  app_.headless_preview().fire_console_text("preview-page", "__QUELT_PICK__" + pick_json("forged"));
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(*json::string_member(last_pick(), "id"), "forged");
}

TEST_F(PickTest, ThirtyTwoLaterPicksForgetAnId) {
  set_target();
  // The sum behind 34: "old" is accepted once and its repeat dropped (1), n0 to n31 are new (33),
  // the second n31 is still remembered and dropped, and "old" is accepted again (34), because the
  // 32 ids after it pushed it out.
  preview::handle_picked_element(*state_, pick("old"));
  preview::handle_picked_element(*state_, pick("old"));
  for (int i = 0; i < 32; ++i) preview::handle_picked_element(*state_, pick("n" + std::to_string(i)));
  preview::handle_picked_element(*state_, pick("n31"));
  preview::handle_picked_element(*state_, pick("old"));
  ASSERT_TRUE(wait_events(34));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events().size(), 34u);
  // Workers may still be running, so the list is read under the state's own mutex. It now holds n1
  // to n31 and then "old"; n0 made room for it.
  std::lock_guard lock(state_->shared->mu);
  EXPECT_EQ(state_->shared->value.recentPickIds.size(), 32u);
  EXPECT_EQ(state_->shared->value.recentPickIds.back(), "old");
}

// The id is remembered before the target is looked at. So "early" is lost for good: its second
// delivery counts as a repeat although a target is set by then, and the one event is that of
// "later".
TEST_F(PickTest, WithoutATargetAPickIsDroppedButItsIdKept) {
  preview::handle_picked_element(*state_, pick("early"));
  set_target();
  preview::handle_picked_element(*state_, pick("early"));
  preview::handle_picked_element(*state_, pick("later"));
  ASSERT_TRUE(wait_events(1));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(*json::string_member(last_pick(), "id"), "later");
}

TEST_F(PickTest, TwoOffSignalsGiveOneRefreshAndNoneWhileOff) {
  open();
  state_->shared->value.pickerOn = true;
  // Counted after open(), so a refresh sent while opening does not disturb the comparison.
  const size_t before = events("preview-ui-refresh").size();
  app_.headless_preview().fire_console_text("preview-page", "__QUELT_PICK_OFF__");
  // The console text above has already switched the picker off, so this second signal finds
  // nothing to change and sends no refresh.
  preview::picker_turned_off(*state_);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events("preview-ui-refresh").size(), before + 1);
  EXPECT_FALSE(state_->shared->value.pickerOn);
  preview::picker_turned_off(*state_);
  // A marker that is neither a pick nor the off signal must cause no refresh.
  app_.headless_preview().fire_console_text("preview-page", "__QUELT_PICK_ON__");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events("preview-ui-refresh").size(), before + 1);
}

TEST_F(PickTest, TheWorkerSavesTheScreenshotOrSaysWhyNot) {
  // An id that cannot be part of a file name is not an error: "a/b" and the empty id still give an
  // event, with screenshot, path and error all empty even though the endpoint did return a
  // picture. Where the endpoint itself fails, the event carries the reason instead.
  struct Case {
    std::string what, id, reply;  // reply: the body after the id
    std::string error;            // "*": some text
    bool saved;
  } cases[] = {
      {"saved", "ok-1", R"("result":{"data":"iVBORw0KGgo="})", "", true},
      {"no data", "nd-1", R"("result":{"data":5})", "captureScreenshot 未返回 data", false},
      {"error reply", "er-1", R"("error":{"code":-1,"message":"nope"})", "CDP -1: nope", false},
      {"bad base64", "b64-1", R"("result":{"data":"!!!"})", "*", false},
      {"unusable id", "a/b", R"("result":{"data":"iVBORw0KGgo="})", "", false},
      {"empty id", "", R"("result":{"data":"iVBORw0KGgo="})", "", false},
  };
  DevToolsStub stub;
  state_->cdpPort = stub.port();
  state_->shared->value.cdpOffered = true;
  state_->shared->value.url = "http://127.0.0.1:5173/";
  set_target();
  for (const Case& c : cases) {
    // The responder keeps a reference to the case. The cases are declared before the stub, so they
    // outlive its worker threads.
    stub.set_responder([&c](const json::Value& r) -> std::optional<std::string> {
      const std::string id = std::to_string(json::unsigned_member(r, "id").value_or(0));
      const std::string method = *json::string_member(r, "method");
      if (method == "Target.attachToTarget") return "{\"id\":" + id + R"(,"result":{"sessionId":"S1"}})";
      if (method == "Runtime.enable") return "{\"id\":" + id + R"(,"result":{}})";
      // What is not attaching or enabling gets the case's reply, which in practice means the
      // screenshot request.
      return "{\"id\":" + id + "," + c.reply + "}";
    });
    const size_t before = events().size();
    // Called directly, past the intake, so no id is remembered, no worker is started and the count
    // can be checked at once.
    preview::capture_picked_element(*state_, pick(c.id));
    ASSERT_EQ(events().size(), before + 1) << c.what;
    const json::Value p = last_pick();
    const fs::path file = folder() / ("pick-" + c.id + ".png");
    if (c.saved) {
      EXPECT_EQ(*json::string_member(p, "screenshot"), "data:image/png;base64,iVBORw0KGgo=") << c.what;
      EXPECT_EQ(*json::string_member(p, "screenshotPath"), file.string()) << c.what;
      std::ifstream in(file, std::ios::binary);
      // The file holds the decoded bytes: "iVBORw0KGgo=" stands for the eight bytes of the PNG
      // signature.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\x89PNG\r\n\x1a\n") << c.what;
      struct stat st {};
      // lstat does not follow a symbolic link, so the mode is that of the entry itself. The mask
      // drops the file type and leaves the permissions: read and write for the owner alone.
      ASSERT_EQ(::lstat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_EQ(*json::string_member(p, "screenshot"), "") << c.what;
      EXPECT_EQ(*json::string_member(p, "screenshotPath"), "") << c.what;
      // For the other ids the path built above names no file the worker could have meant, so it is
      // not looked up.
      if (!c.id.empty() && c.id.find('/') == std::string::npos) EXPECT_FALSE(fs::exists(file)) << c.what;
    }
    const std::string error = *json::string_member(p, "screenshotError");
    if (c.error == "*") {
      EXPECT_FALSE(error.empty()) << c.what;
    } else {
      EXPECT_EQ(error, c.error) << c.what;
    }
  }
  EXPECT_FALSE(fs::exists(folder() / "a"));
  // The clip went out at the floors; the event keeps the rect as picked.
  const preview::PickedElement odd = *preview::parse_picked_element(pick_json("odd", "[-20,5,0,0]", "0"));
  preview::capture_picked_element(*state_, odd);
  // The screenshot request is the last one a capture sends, so it is the last frame recorded.
  const std::string frame = stub.frames().back();
  EXPECT_NE(frame.find(R"("clip":{"x":0.0,"y":5.0,"width":1.0,"height":1.0,"scale":0.1})"), std::string::npos) << frame;
  EXPECT_NE(frame.find(R"("sessionId":"S1")"), std::string::npos);
  // The rect leaves as an array in the order x, y, w, h, and as doubles, hence -20.0.
  EXPECT_EQ(json::to_compact(json::to_nlohmann(*json::member(last_pick(), "rect"))), "[-20.0,5.0,0.0,0.0]");
}

TEST_F(PickTest, AFolderThatCannotBeMadeIsTheError) {
  DevToolsStub stub;
  state_->cdpPort = stub.port();
  state_->shared->value.cdpOffered = true;
  state_->shared->value.url = "http://127.0.0.1:5173/";
  set_target();
  // A plain file takes the folder's name, so the folder cannot be created. The temporary stream is
  // closed at the end of this statement, before the capture starts.
  std::ofstream(folder()) << "a file where the folder goes";
  preview::capture_picked_element(*state_, pick("f-1"));
  // The pick is still announced; the failure shows only in its fields. The wording is left open
  // and just has to be there.
  const json::Value p = last_pick();
  EXPECT_EQ(*json::string_member(p, "screenshotPath"), "");
  EXPECT_FALSE(json::string_member(p, "screenshotError")->empty());
}

TEST_F(PickTest, ThePayloadKeepsItsKeyOrder) {
  // The shot has a picture, a path and an error text all at once; the payload below must carry the
  // first two and an empty error.
  preview::PickShot shot{"QUJD", "/x/pick-p.png", "ignored once saved"};
  const json::ordered_json payload = preview::design_picked_payload(pick("p"), "tab-9", shot);
  EXPECT_TRUE(ipc::payload_fits(ipc::events::kDesignPicked, payload));
  // Compared as text, since comparing parsed objects could hide a change in key order. The whole
  // numbers of the rect come out as 10.0 because they are held as doubles.
  EXPECT_EQ(json::to_compact(payload),
            R"({"id":"p","targetTabId":"tab-9","url":"http://127.0.0.1:5173/","selector":"main > a.b","tag":"a",)"
            R"("text":"Go","html":"<a class=\"b\">Go</a>","styles":"color: red","rect":[10.0,20.0,30.0,40.0],)"
            R"("screenshot":"data:image/png;base64,QUJD","screenshotPath":"/x/pick-p.png","screenshotError":""})");
}

TEST_F(PickTest, AnEngineWithItsOwnPicturesStandsInForTheEndpoint) {
  // The engine hands over raw PNG bytes, unlike DevTools, which sends base64; the data address
  // checked below shows that they are encoded on the way.
  app_.headless_preview().set_snapshot(core::Result<std::string>(std::string("\x89PNG\r\n\x1a\n")));
  open();
  // Pictures and console are no DevTools session, and the toolbar is told so.
  EXPECT_FALSE(preview::preview_get_state(*state_)["cdpOk"].get<bool>());
  EXPECT_TRUE(preview::preview_get_state(*state_)["cdpAbsent"].get<bool>());
  const preview::PickedElement odd = *preview::parse_picked_element(pick_json("eng-1", "[-20,5,0,0]", "0"));
  preview::capture_picked_element(*state_, odd);
  const json::Value p = last_pick();
  EXPECT_EQ(*json::string_member(p, "screenshot"), "data:image/png;base64,iVBORw0KGgo=");
  EXPECT_EQ(*json::string_member(p, "screenshotPath"), (folder() / "pick-eng-1.png").string());
  const Strings requests = app_.headless_preview().requests();
  // The engine gets the same floored clip as an endpoint would: origin 0,5, size 1x1 and scale 0.1
  // from a rect of -20, 5, 0, 0 with dpr 0.
  EXPECT_NE(std::find(requests.begin(), requests.end(), "snapshot preview-page 0,5 1x1 @0.1"), requests.end());

  app_.headless_preview().set_snapshot(core::Result<std::string>(core::fail("快照失败")));
  preview::capture_picked_element(*state_, pick("eng-2"));
  // The engine's error text reaches the event unchanged.
  EXPECT_EQ(*json::string_member(last_pick(), "screenshotError"), "快照失败");
}

TEST(PrunePickScreenshots, KeepsTheTwentyNewestYoungerThanAWeekAndNothingElse) {
  TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  // Age is set through the modification time, relative to the same `now` that is handed to the
  // pruning, so the result does not depend on how long the test takes. A negative age lies in the
  // future.
  auto make = [&](const std::string& name, fs::file_time_type::duration age) {
    std::ofstream(dir / name) << "x";
    fs::last_write_time(dir / name, now - age);
  };
  for (int i = 0; i < 25; ++i) make("pick-" + std::to_string(i) + ".png", std::chrono::minutes(i));
  make("pick-week.png", std::chrono::hours(24 * 8));
  make("pick-future.png", -std::chrono::hours(24));
  make("other.png", std::chrono::hours(24 * 30));
  make("pick-9.txt", std::chrono::hours(24 * 30));
  // A folder whose name fits the pattern. It must survive, and it must not use up one of the
  // twenty places either.
  fs::create_directory(dir / "pick-dir.png");
  preview::prune_pick_screenshots(dir.path(), now);
  Strings left;
  // A directory is listed in no fixed order, so both lists are sorted before they are compared.
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  Strings wanted{"other.png", "pick-9.txt", "pick-future.png"};
  // The file from the future is the newest and takes one of the twenty places, which leaves 19:
  // pick-0 to pick-18. pick-19 to pick-24 go by rank though they are minutes old, and
  // pick-week.png is eight days old.
  for (int i = 0; i < 19; ++i) wanted.push_back("pick-" + std::to_string(i) + ".png");
  wanted.push_back("pick-dir.png");
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(left, wanted);
}

// Passes if the call returns without throwing; there is no result to check.
TEST(PrunePickScreenshots, AMissingFolderIsNoFault) {
  TempDir dir;
  preview::prune_pick_screenshots(dir / "none");
  SUCCEED();
}

}  // namespace
}  // namespace quelt_test
