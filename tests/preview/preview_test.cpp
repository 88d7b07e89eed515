// The preview window on the recording fake: making, reusing and closing it, the layout of its two
// views, typed addresses, the address remembered per project and the toolbar's commands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "core/json.hpp"
#include "ipc/invoke.hpp"
#include "platform/headless/headless_app.hpp"
#include "preview/picker.hpp"
#include "preview/preview.hpp"
#include "state/app_state.hpp"
#include "state/shell_app.hpp"
#include "state/state_registry.hpp"
#include "support/command_body.hpp"
#include "support/temp_home.hpp"
#include "support/ui_capture.hpp"

namespace quelt_test {
namespace {

using namespace quelt_lib;
using namespace std::chrono_literals;
using core::json::ordered_json;
using Strings = std::vector<std::string>;

// Comparing events() with Strings{kRefresh} asks for exactly one refresh and no other event since
// the last clear(), so a doubled refresh fails as surely as a missing one.
const std::string kRefresh = "preview-ui-refresh null";

TEST(NormalizePreviewUrl, TrimsAddsHttpAndEncodesWhatNoUriHolds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"127.0.0.1:5173", "http://127.0.0.1:5173"},
      {"  localhost:3000/a \n", "http://localhost:3000/a"},
      {"\u3000\u00a0http://x\t", "http://x"},  // Unicode white space at both ends
      {"http://x", "http://x"},
      {"https://x/y?q=1", "https://x/y?q=1"},
      {"about:blank", "about:blank"},
      {"file:///tmp/a.html", "file:///tmp/a.html"},
      {"HTTP://x", "http://HTTP://x"},  // the match is case-sensitive
      {"Https://x", "http://Https://x"},
      {"ftp://x", "http://ftp://x"},
      {"", ""},
      {" \t\n\u2003", ""},
      // What navigation takes, the first open takes too, in the same form.
      {"localhost:3000/a b?q=c d#e f", "http://localhost:3000/a%20b?q=c%20d#e%20f"},
      {"localhost/页面?名=值", "http://localhost/%E9%A1%B5%E9%9D%A2?%E5%90%8D=%E5%80%BC"},
      {"http://例子.测试/", "http://%E4%BE%8B%E5%AD%90.%E6%B5%8B%E8%AF%95/"},
      {"file:///tmp/my page.html", "file:///tmp/my%20page.html"},
      {"x/100%/%41%2", "http://x/100%25/%41%252"},
      {"x/\"<>`{|}^\\", "http://x/%22%3C%3E%60%7B%7C%7D%5E%5C"},
      {"http://[::1]:8080/a", "http://[::1]:8080/a"},
      {"localhost:65535/#top", "http://localhost:65535/#top"},
  };
  for (const Case& c : cases) {
    core::Result<std::string> got = preview::normalize_preview_url(c.in);
    // The streamed error() is evaluated only when the assertion fails, which is the one case where
    // the result holds an error. ASSERT also leaves the test before the next line dereferences a
    // failed result.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // Refused, in Chinese, with the parser's own words in brackets at most.
  struct Refusal {
    // Here error is only the beginning of the expected message; the bracketed detail that may
    // follow is left open.
    std::string in, error;
  } refusals[] = {
      {"exa mple.com", "URL 无效: 主机名含有不允许的字符"},
      {"http://a|b/", "URL 无效: 主机名含有不允许的字符"},
      {"http://[::1/", "URL 无效: 地址无法解析"},
      {"http://x:port/", "URL 无效: 地址无法解析"},
      {"localhost:65536", "URL 无效: 端口无效"},
  };
  for (const Refusal& r : refusals) {
    core::Result<std::string> got = preview::normalize_preview_url(r.in);
    ASSERT_FALSE(got.ok()) << r.in << " gave " << *got;
    // rfind with position 0 can match only at the very start, so this is a starts-with test.
    EXPECT_EQ(got.error().rfind(r.error, 0), 0u) << r.in << ": " << got.error();
  }
}

// The expected sizes fit 92% of the logical width and the logical height less 140, held within 720
// to 1280 and 480 to 840. For 2560x1440 at scale 2 the logical size is 1280x720, which gives
// 1177.6 by 580. At 5120x2880 the results 2355.2 and 1300 are cut to 1280 and 840.
TEST(InitialPreviewSize, FollowsThePrimaryMonitorWithinBounds) {
  struct Case {
    // An empty optional stands for no known monitor; its case expects the upper bounds, 1280x840,
    // rather than the floors.
    std::optional<platform::MonitorInfo> monitor;
    double width, height, minWidth, minHeight;
  } cases[] = {
      {platform::MonitorInfo{2560, 1440, 2}, 1177.6, 580, 720, 480},
      {platform::MonitorInfo{5120, 2880, 2}, 1280, 840, 720, 480},
      {platform::MonitorInfo{1024, 640, 1}, 942.08, 500, 720, 480},
      {platform::MonitorInfo{1280, 720, 1}, 1177.6, 580, 720, 480},
      // A tiny scale counts as 0.5: 640 x 400 logical, both sides at their floors.
      {platform::MonitorInfo{320, 200, 0.25}, 720, 480, 720, 480},
      {platform::MonitorInfo{600, 500, 1}, 720, 480, 720, 480},
      {std::nullopt, 1280, 840, 720, 480},
  };
  for (const Case& c : cases) {
    const preview::WindowSize got = preview::initial_preview_size(c.monitor);
    const std::string what = c.monitor ? std::to_string(c.monitor->pixel_width) : "no monitor";
    // The tolerance is needed because products such as 1280 * 0.92 have no exact binary form.
    EXPECT_NEAR(got.width, c.width, 1e-9) << what;
    EXPECT_NEAR(got.height, c.height, 1e-9) << what;
    EXPECT_NEAR(got.minWidth, c.minWidth, 1e-9) << what;
    EXPECT_NEAR(got.minHeight, c.minHeight, 1e-9) << what;
  }
}

// The views as the fake records them, for layout and handler checks.
class RecordingView : public platform::ChildWebView {
 public:
  // Both views of a test write to the same log, so it shows the order of calls across them and not
  // just within one. The log is held by reference and must outlive the views.
  RecordingView(std::string label, Strings& log) : label_(std::move(label)), log_(log) {}
  core::Status evaluate(std::string script) override {
    log_.push_back("eval " + label_ + " " + script);
    return {};
  }
  core::Status place(const platform::ViewPlacement& at) override {
    char text[128];
    // %g drops trailing zeros, which is why the expected texts read 1280 and 300.5 without
    // padding. It also keeps six significant digits, so new cases should stay within that.
    std::snprintf(text, sizeof text, "place %s %g,%g %gx%g", label_.c_str(), at.x, at.y, at.width, at.height);
    log_.push_back(text);
    return core::fail("refused");  // a failed request must not stop the next one
  }
  std::optional<double> scale_factor() override { return scale; }
  // Public so that a test can give each view its own scale; nullopt plays a view that cannot tell
  // its scale.
  std::optional<double> scale = 1.0;

 private:
  std::string label_;
  Strings& log_;
};

// The bar takes 46 of the height and the page the rest, with floors of 1 for the width and 100 for
// the page's height. A height of 146 leaves exactly 100, 147 leaves 101, and 100 would leave 54,
// so the page gets 100 and reaches past the window's lower edge.
TEST(PreviewLayout, BarOnTopAndPageBelowWithFloors) {
  struct Case {
    double w, h;
    Strings want;
  } cases[] = {
      {1280, 840, {"place bar 0,0 1280x46", "place page 0,46 1280x794"}},
      {0, 100, {"place bar 0,0 1x46", "place page 0,46 1x100"}},
      {-5, 146, {"place bar 0,0 1x46", "place page 0,46 1x100"}},
      {300.5, 147, {"place bar 0,0 300.5x46", "place page 0,46 300.5x101"}},
  };
  for (const Case& c : cases) {
    Strings log;
    RecordingView bar("bar", log), page("page", log);
    preview::layout_preview_children(bar, page, c.w, c.h);
    EXPECT_EQ(log, c.want) << c.w << "x" << c.h;
  }
}

// The size arrives in physical pixels: 1600x1200 at scale 2 is 800x600 logical, leaving 554 for
// the page under the 46 of the bar. An unknown scale counts as 1, which leaves 1154.
TEST(PreviewLayout, ResizeDividesThePixelsByThePagesScale) {
  struct Case {
    std::optional<double> scale;
    Strings want;
  } cases[] = {
      {2.0, {"place bar 0,0 800x46", "place page 0,46 800x554"}},
      {std::nullopt, {"place bar 0,0 1600x46", "place page 0,46 1600x1154"}},
  };
  for (const Case& c : cases) {
    Strings log;
    RecordingView bar("bar", log), page("page", log);
    // Only the page's scale changes while the bar stays at 1.0, so a layout that asked the bar
    // instead would fail the 2.0 case.
    page.scale = c.scale;
    preview::on_preview_resized(bar, page, 1600, 1200);
    EXPECT_EQ(log, c.want);
  }
}

TEST(PickerScript, CarriesThePortAndTheTokenInBothAddresses) {
  const std::string script = preview::build_picker_script(45678, "tok123");
  // A placeholder surviving anywhere in the script would mean that one of its uses was not
  // replaced.
  EXPECT_EQ(script.find("__HOOK_PORT__"), std::string::npos);
  EXPECT_EQ(script.find("__PICKER_TOKEN__"), std::string::npos);
  EXPECT_NE(script.find("'http://127.0.0.1:45678'"), std::string::npos);
  EXPECT_NE(script.find("/quelt-design?token=' + TOKEN"), std::string::npos);
  EXPECT_NE(script.find("/quelt-design-off?token=' + TOKEN"), std::string::npos);
  EXPECT_NE(script.find("const TOKEN = 'tok123';"), std::string::npos);
}

class PreviewWindowTest : public ::testing::Test {
 protected:
  // Members exist before this body runs, so the temporary home is in place when the configuration
  // is made. The commands find both states through the registry, while the tests keep their own
  // pointers to look into and alter the same objects.
  PreviewWindowTest() {
    preview::install_preview_commands();
    // Two delays mean two injections after each navigation while the picker is on; zero waits keep
    // the tests quick. The navigation test counts on exactly two.
    preview::set_inject_delays({0ms, 0ms});
    appState_ = std::make_shared<AppState>(default_config());
    state_ = std::make_shared<preview::PreviewState>();
    state_->hookPort = 45999;
    state_->pickerToken = "t0k";
    registry_.manage(appState_);
    registry_.manage(state_);
    // This hands out a plain pointer to a member, so the destructor must take it back before app_
    // goes.
    set_shell_app(&app_);
  }
  // A destructor's body runs before the members are destroyed, so the shell pointer is cleared
  // while app_ is still alive. The delays are process-wide too and must not carry over into other
  // tests.
  ~PreviewWindowTest() override {
    set_shell_app(nullptr);
    preview::set_inject_delays({});
  }

  platform::headless::HeadlessPreviewWindows& fake() { return app_.headless_preview(); }

  // Runs a command by name with its arguments as JSON text, and gives the answer as text: "null"
  // for success without a value, "error: " and the message for a failure, otherwise the JSON
  // itself.
  std::string call(const std::string& name, const ordered_json& args = ordered_json::object()) {
    return answer_text(call_body(name, args.dump(), registry_));
  }
  std::string open(const ordered_json& url, const std::string& project = "/p") {
    ordered_json args{{"tabId", "tab-1"}, {"tabTitle", "agy 1"}, {"projectPath", project}};
    // A discarded value leaves the key out altogether, whereas nullptr sends an explicit null; the
    // tests need both forms.
    if (!url.is_discarded()) args["url"] = url;
    return call("preview_open", args);
  }
  ordered_json status() { return ordered_json::parse(call("preview_get_state")); }
  Strings events() {
    // Events may arrive from another thread, as the picker's attach does, so the copy is taken
    // under the capture's lock.
    std::lock_guard lock(ui_.mu);
    return ui_.events;
  }
  // Forgets the recorded requests and events, so that later checks see only what comes after. The
  // preview state, the window and the remembered addresses stay as they are.
  void clear() {
    fake().clear_requests();
    std::lock_guard lock(ui_.mu);
    ui_.events.clear();
  }
  std::map<std::string, std::string> remembered() {
    std::lock_guard lock(appState_->config.mu);
    return appState_->config.value.previewUrls;
  }
  // A new file every save (written aside, then renamed over): its inode says whether it was saved.
  ino_t config_inode() {
    struct stat st {};
    // A missing file gives 0, so a test that compares inodes first has to make sure that its
    // starting value is not 0.
    if (::stat(config_path().c_str(), &st) != 0) return 0;
    return st.st_ino;
  }
  // Waits for the fake to have seen `count` scripts in the page.
  bool wait_for_page_scripts(size_t count) {
    // Polls for about three seconds at most, 300 times 10 ms, and returns as soon as enough
    // scripts are there. More than count also passes, so callers compare the exact list
    // afterwards.
    for (int i = 0; i < 300; ++i) {
      if (fake().scripts("preview-page").size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Declared first, so the temporary home is made before the other members and removed after them.
  TempHome home_;
  UiCapture ui_;
  platform::headless::HeadlessApp app_;
  std::shared_ptr<AppState> appState_;
  std::shared_ptr<preview::PreviewState> state_;
  StateRegistry registry_;
};

TEST_F(PreviewWindowTest, TheFirstOpenMakesTheWindowWithBothViews) {
  fake().set_monitor(platform::MonitorInfo{2560, 1440, 2});
  // The window's real size differs on purpose from the one asked for: 2000x1200 at scale 2 is
  // 1000x600 logical, not 1177.6x580.
  fake().set_inner_size(platform::InnerSize{2000, 1200, 2});
  EXPECT_EQ(open("127.0.0.1:5173"), "null");
  // The views are first attached by the size asked for, where 580 less 46 gives the page 534, and
  // then placed again by the size the window really got, where 600 less 46 gives 554. Without that
  // second pass they would not fit the window.
  EXPECT_EQ(fake().requests(),
            (Strings{"create preview 页面预览 - QUELT 1177.6x580 min 720x480",
                     "child preview-bar app:preview.html 0,0 1177.6x46",
                     "child preview-page http://127.0.0.1:5173 0,46 1177.6x534",
                     "place preview-bar 0,0 1000x46", "place preview-page 0,46 1000x554"}));
  EXPECT_EQ(events(), Strings{kRefresh});
  EXPECT_EQ(status().dump(),
            R"({"open":true,"url":"http://127.0.0.1:5173","pickerOn":false,)"
            R"("target":{"tabId":"tab-1","tabTitle":"agy 1","projectPath":"/p"},"cdpOk":false,"cdpAbsent":false})");
  EXPECT_EQ(remembered(), (std::map<std::string, std::string>{{"/p", "http://127.0.0.1:5173"}}));
  ASSERT_TRUE(std::filesystem::exists(config_path()));
}

TEST_F(PreviewWindowTest, NoAddressLoadsABlankPageAndRemembersNothing) {
  struct Case {
    ordered_json url;  // discarded: the key left out
    std::string loaded;
  } cases[] = {{ordered_json(nullptr), "about:blank"},
               {ordered_json(ordered_json::value_t::discarded), "about:blank"},
               {"   ", "about:blank"}};
  for (const Case& c : cases) {
    // Emptying the held state and destroying the window makes every case a first open; otherwise
    // the later ones would only show the window again.
    state_->shared->value = {};
    (void)fake().destroy_window("preview");
    clear();
    ASSERT_EQ(open(c.url), "null");
    // Request 2 is the page view, after the window and the bar. The page loads about:blank, yet
    // the recorded address stays empty.
    EXPECT_EQ(fake().requests().at(2), "child preview-page " + c.loaded + " 0,46 1177.6x534") << c.url.dump();
    EXPECT_EQ(status()["url"], "");
    EXPECT_TRUE(remembered().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(config_path()));
}

TEST_F(PreviewWindowTest, ALeftOverWindowOfThatLabelGoesFirst) {
  // The fake knows a window of this label but the preview state does not hold it, so open has to
  // clear the label before it can create its own.
  fake().add_stray_window("preview");
  ASSERT_EQ(open(nullptr), "null");
  EXPECT_EQ(fake().requests().at(0), "destroy preview");
  // The first 15 characters cover "create preview " with its closing space, leaving title and size
  // to other tests.
  EXPECT_EQ(fake().requests().at(1).substr(0, 15), "create preview ");
}

TEST_F(PreviewWindowTest, AnUnparsableAddressIsRefusedByAMadeWindowAndAHeldOne) {
  const std::string bad = "exa mple.com";
  const std::string got = open(bad);
  EXPECT_EQ(got.rfind("error: URL 无效: ", 0), 0u) << got;
  EXPECT_GT(got.size(), std::string("error: URL 无效: ").size());
  // The address is checked before any window is asked for, so a refusal leaves nothing to undo.
  EXPECT_TRUE(fake().requests().empty());
  EXPECT_EQ(status()["target"]["tabId"], "tab-1");  // replaced all the same
  EXPECT_FALSE(status()["open"]);

  ASSERT_EQ(open(nullptr), "null");
  clear();
  // A held window refuses it the same way, and an address with a space in its path it takes.
  EXPECT_EQ(open(bad).rfind("error: URL 无效: ", 0), 0u);
  EXPECT_TRUE(fake().scripts("preview-page").empty());
  EXPECT_EQ(open("localhost:3000/a b"), "null");
  EXPECT_EQ(fake().scripts("preview-page"), Strings{R"(location.assign("http://localhost:3000/a%20b"))"});
}

// A failing request is still recorded, so each list ends with the failed step, followed by a
// destroy if the window already existed. A window that was never created needs none.
TEST_F(PreviewWindowTest, EachFailedStepOfTheMakingLeavesNothingBehind) {
  struct Case {
    std::string failing;  // "window", or the label of the failing view
    std::string error;
    Strings requests;
  } cases[] = {
      {"window", "error: 预览窗口创建失败: no display", {"create preview 页面预览 - QUELT 1177.6x580 min 720x480"}},
      {"preview-bar",
       "error: 预览地址栏挂载失败: no display",
       {"create preview 页面预览 - QUELT 1177.6x580 min 720x480", "child preview-bar app:preview.html 0,0 1177.6x46",
        "destroy preview"}},
      {"preview-page",
       "error: 预览页面挂载失败: no display",
       {"create preview 页面预览 - QUELT 1177.6x580 min 720x480", "child preview-bar app:preview.html 0,0 1177.6x46",
        "child preview-page http://a 0,46 1177.6x534", "destroy preview"}},
  };
  for (const Case& c : cases) {
    clear();
    if (c.failing == "window") {
      fake().fail_create("no display");
    } else {
      fake().fail_child(c.failing, "no display");
    }
    EXPECT_EQ(open("a"), c.error);
    EXPECT_EQ(fake().requests(), c.requests) << c.failing;
    EXPECT_FALSE(fake().window_exists("preview")) << c.failing;
    EXPECT_FALSE(status()["open"]) << c.failing;
    EXPECT_TRUE(events().empty()) << c.failing;
    EXPECT_TRUE(remembered().empty()) << c.failing;
    // The fake lives through all cases, so a failure left switched on would spoil the next one.
    fake().fail_create(std::nullopt);
    fake().fail_child(c.failing, std::nullopt);
  }
}

TEST_F(PreviewWindowTest, ReopeningShowsTheSameWindowAndNavigatesOnlyToAChangedAddress) {
  ASSERT_EQ(open("127.0.0.1:5173"), "null");
  const ino_t saved = config_inode();
  // 0 would mean that the first open saved nothing, and the comparison after the loop would then
  // prove nothing.
  ASSERT_NE(saved, 0u);
  struct Case {
    ordered_json url;
    Strings scripts;  // handed to the page by this open
    std::string recorded;
  } cases[] = {
      {"127.0.0.1:5173", {}, "http://127.0.0.1:5173"},
      {" http://127.0.0.1:5173 ", {}, "http://127.0.0.1:5173"},
      {"   ", {}, "http://127.0.0.1:5173"},
      {nullptr, {}, "http://127.0.0.1:5173"},
      {"localhost:8080/x", {R"(location.assign("http://localhost:8080/x"))"}, "http://localhost:8080/x"},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    clear();
    ASSERT_EQ(call("preview_open", {{"tabId", "tab-2"}, {"tabTitle", "agy 2"}, {"projectPath", "/p"}, {"url", c.url}}),
              "null");
    const Strings requests = fake().requests();
    // Guards the iterator arithmetic below, which would run past the end of a shorter list.
    ASSERT_GE(requests.size(), 3u) << c.url.dump();
    EXPECT_EQ(Strings(requests.begin(), requests.begin() + 3),
              (Strings{"show preview", "unminimise preview", "focus preview"}));
    Strings scripts = fake().scripts("preview-page");
    // Only scripts beyond those already seen belong to this open. Blank and null addresses, and
    // one that normalises to the current address, must add none.
    EXPECT_EQ(Strings(scripts.begin() + seen, scripts.end()), c.scripts) << c.url.dump();
    seen = scripts.size();
    EXPECT_EQ(events(), Strings{kRefresh});
    EXPECT_EQ(status()["url"], c.recorded);
    EXPECT_EQ(status()["target"]["tabId"], "tab-2");
  }
  // The four opens that kept the address did not write the configuration again; the last did.
  EXPECT_NE(config_inode(), saved);
  EXPECT_EQ(remembered().at("/p"), "http://localhost:8080/x");
  EXPECT_EQ(fake().requests().size(), 4u);  // show, unminimise, focus, the navigation: nothing made anew
}

TEST_F(PreviewWindowTest, ARepeatedOpenDoesNotRewriteTheConfiguration) {
  ASSERT_EQ(open("127.0.0.1:5173"), "null");
  const ino_t saved = config_inode();
  ASSERT_EQ(open("127.0.0.1:5173"), "null");
  // The comparison is made on the normalised address, so the full form counts as the same one and
  // causes no save either.
  ASSERT_EQ(call("preview_navigate", {{"url", "http://127.0.0.1:5173"}}), "null");
  EXPECT_EQ(config_inode(), saved);
  // Another project remembers its own.
  ASSERT_EQ(open("127.0.0.1:5173", "/q"), "null");
  EXPECT_NE(config_inode(), saved);
  EXPECT_EQ(remembered(), (std::map<std::string, std::string>{{"/p", "http://127.0.0.1:5173"},
                                                              {"/q", "http://127.0.0.1:5173"}}));
}

// The target is replaced before the navigation is tried, while recording, remembering and
// refreshing wait for its success. A failure therefore leaves the new target beside the old
// address.
TEST_F(PreviewWindowTest, AFailedNavigationOfAHeldWindowKeepsTheAddress) {
  ASSERT_EQ(open("a"), "null");
  clear();
  // A held window navigates by evaluating location.assign in the page, so a failing evaluate is a
  // failing navigation.
  fake().fail_evaluate("view gone");
  EXPECT_EQ(open("b", "/other"), "error: view gone");
  EXPECT_EQ(status()["url"], "http://a");
  EXPECT_EQ(status()["target"]["projectPath"], "/other");
  EXPECT_TRUE(fake().window_visible("preview"));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(remembered().count("/other"), 0u);
}

TEST_F(PreviewWindowTest, ACloseHidesTheWindowAndSwitchesThePickerOff) {
  struct Case {
    bool pickerOn;
    Strings scripts;
  } cases[] = {{true, {preview::kPickerDisable}}, {false, {}}};
  ASSERT_EQ(open("a"), "null");
  for (const Case& c : cases) {
    // Set directly in the state, so the picker counts as on without its script having been sent to
    // the page.
    state_->shared->value.pickerOn = c.pickerOn;
    clear();
    const size_t before = fake().scripts("preview-page").size();
    fake().fire_close("preview");
    EXPECT_FALSE(fake().window_visible("preview"));
    const Strings scripts = fake().scripts("preview-page");
    EXPECT_EQ(Strings(scripts.begin() + before, scripts.end()), c.scripts);
    EXPECT_EQ(events(), Strings{kRefresh});
    EXPECT_FALSE(status()["pickerOn"]);
    // "open" says that the window is held, not that it can be seen: a close only hides it, and its
    // address stays.
    EXPECT_TRUE(status()["open"]);
    EXPECT_EQ(status()["url"], "http://a");
  }
  // The next open shows the same window.
  clear();
  ASSERT_EQ(open("a"), "null");
  EXPECT_TRUE(fake().window_visible("preview"));
  EXPECT_EQ(fake().requests().at(0), "show preview");
}

TEST_F(PreviewWindowTest, ANavigationIsRecordedAndReinjectsThePickerWhileItIsOn) {
  ASSERT_EQ(open(nullptr), "null");
  clear();
  fake().fire_navigation("preview-page", "http://127.0.0.1:5173/");
  EXPECT_EQ(status()["url"], "http://127.0.0.1:5173/");
  EXPECT_EQ(events(), Strings{kRefresh});
  // An absence cannot be polled for; with zero delays, 50 ms gives an unwanted injection time to
  // show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fake().scripts("preview-page").empty());
  // Recorded, not remembered: that waits for the next open or navigate.
  EXPECT_TRUE(remembered().empty());

  state_->shared->value.pickerOn = true;
  fake().fire_navigation("preview-page", "http://127.0.0.1:5173/next");
  ASSERT_TRUE(wait_for_page_scripts(2));
  const std::string picker = preview::build_picker_script(45999, "t0k");
  // One injection for each of the two delays set by the fixture, both built from the hook port and
  // token in the state.
  EXPECT_EQ(fake().scripts("preview-page"), (Strings{picker, picker}));
  EXPECT_TRUE(status()["pickerOn"]);
}

TEST_F(PreviewWindowTest, TheToolbarCommandsBeforeAnyOpen) {
  EXPECT_EQ(status().dump(), R"({"open":false,"url":"","pickerOn":false,"target":null,"cdpOk":false,"cdpAbsent":false})");
  EXPECT_EQ(call("preview_navigate", {{"url", "a"}}), "error: 预览窗口未打开");
  EXPECT_EQ(call("preview_set_picker", {{"on", true}}), "error: 预览窗口未打开");
  EXPECT_EQ(call("preview_set_picker", {{"on", false}}), "error: 预览窗口未打开");
  // Unlike the other two commands, history without a window does nothing and reports no error.
  EXPECT_EQ(call("preview_history", {{"action", "back"}}), "null");
  EXPECT_TRUE(fake().requests().empty());
  EXPECT_TRUE(events().empty());
}

// Anything but the two lower-case words reloads the page, the empty string included.
TEST_F(PreviewWindowTest, HistoryGoesBackAndForwardOnlyForTheExactWords) {
  ASSERT_EQ(open("a"), "null");
  fake().fire_close("preview");  // a hidden window is still acted on
  struct Case {
    std::string action, script;
  } cases[] = {{"back", "history.back()"},     {"forward", "history.forward()"}, {"BACK", "location.reload()"},
               {"Forward", "location.reload()"}, {"", "location.reload()"},       {"reload", "location.reload()"}};
  for (const Case& c : cases) {
    const size_t before = fake().scripts("preview-page").size();
    EXPECT_EQ(call("preview_history", {{"action", c.action}}), "null");
    ASSERT_EQ(fake().scripts("preview-page").size(), before + 1) << c.action;
    EXPECT_EQ(fake().scripts("preview-page").back(), c.script) << c.action;
  }
  // A refused script is swallowed here, whereas preview_navigate passes the same failure on.
  fake().fail_evaluate("gone");
  EXPECT_EQ(call("preview_history", {{"action", "back"}}), "null");
}

TEST_F(PreviewWindowTest, NavigateActsOnAHiddenWindowAndRemembersTheAddress) {
  ASSERT_EQ(open(nullptr), "null");
  fake().fire_close("preview");
  clear();
  EXPECT_EQ(call("preview_navigate", {{"url", "127.0.0.1:5173"}}), "null");
  EXPECT_EQ(fake().scripts("preview-page"), Strings{R"(location.assign("http://127.0.0.1:5173"))"});
  EXPECT_EQ(status()["url"], "http://127.0.0.1:5173");
  EXPECT_EQ(remembered().at("/p"), "http://127.0.0.1:5173");
  // The command leaves the refresh out; in the fake nothing follows the script, and only a
  // reported navigation would send one.
  EXPECT_TRUE(events().empty());
  // Quotes and backslashes reach the page as one string.
  EXPECT_EQ(call("preview_navigate", {{"url", "x/\"');\\"}}), "null");
  // The double quote and the backslash, which could end or alter the string literal, arrive as %22
  // and %5C. The single quote, bracket and semicolon stay, being harmless between double quotes.
  EXPECT_EQ(fake().scripts("preview-page").back(), R"(location.assign("http://x/%22');%5C"))");
  // Nothing left after trimming: no navigation, an empty address, nothing remembered.
  EXPECT_EQ(call("preview_navigate", {{"url", "  "}}), "null");
  EXPECT_EQ(fake().scripts("preview-page").size(), 2u);
  EXPECT_EQ(status()["url"], "");
  // The recorded address is now empty, but the project keeps its last real one, so a blank entry
  // does not wipe what was remembered.
  EXPECT_EQ(remembered().at("/p"), "http://x/%22');%5C");
  // An address the page's parser would refuse is refused here, and nothing is handed over.
  EXPECT_EQ(call("preview_navigate", {{"url", "exa mple.com"}}), "error: URL 无效: 主机名含有不允许的字符");
  EXPECT_EQ(fake().scripts("preview-page").size(), 2u);

  fake().fail_evaluate("view gone");
  EXPECT_EQ(call("preview_navigate", {{"url", "b"}}), "error: view gone");
  // Still empty from the blank entry above: the failed navigation to b was not recorded.
  EXPECT_EQ(status()["url"], "");
}

TEST_F(PreviewWindowTest, ThePickerSwitchEvaluatesTheScriptAndTheAttachRefreshes) {
  ASSERT_EQ(open(nullptr), "null");
  fake().fire_close("preview");
  clear();
  EXPECT_EQ(call("preview_set_picker", {{"on", true}}), "null");
  EXPECT_EQ(fake().scripts("preview-page"), Strings{preview::build_picker_script(45999, "t0k")});
  EXPECT_TRUE(status()["pickerOn"]);
  // The attach stand-in only refreshes, from its own thread.
  for (int i = 0; i < 300 && events().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(events(), Strings{kRefresh});
  EXPECT_FALSE(status()["cdpOk"]);

  clear();
  EXPECT_EQ(call("preview_set_picker", {{"on", false}}), "null");
  EXPECT_EQ(fake().scripts("preview-page").back(), preview::kPickerDisable);
  EXPECT_FALSE(status()["pickerOn"]);
  // A fixed wait, since the check below is for an event that must not come.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(events().empty());  // the picker's own report of its switch-off refreshes, not the command

  // A refused script: the switch stays where it was. Switching off ignores the refusal.
  fake().fail_evaluate("view gone");
  EXPECT_EQ(call("preview_set_picker", {{"on", true}}), "error: view gone");
  EXPECT_FALSE(status()["pickerOn"]);
  // Set by hand because evaluate still fails, so the command itself could not switch the picker
  // on.
  state_->shared->value.pickerOn = true;
  EXPECT_EQ(call("preview_set_picker", {{"on", false}}), "null");
  EXPECT_FALSE(status()["pickerOn"]);
}

TEST_F(PreviewWindowTest, TheInstalledAttachRunsAtEverySwitchOn) {
  // Attaches run on threads of their own, so the counter is atomic and is captured by shared
  // pointer, which keeps it alive for a call that ends after the test body.
  auto attaches = std::make_shared<std::atomic<int>>(0);
  preview::set_connect_cdp_and_refresh([attaches](preview::PreviewState&) { ++*attaches; });
  ASSERT_EQ(open(nullptr), "null");
  EXPECT_EQ(call("preview_set_picker", {{"on", true}}), "null");
  // The picker is already on, and the second switch-on must attach again all the same; the
  // expected count of 2 rests on this.
  EXPECT_EQ(call("preview_set_picker", {{"on", true}}), "null");
  for (int i = 0; i < 300 && attaches->load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(attaches->load(), 2);
  EXPECT_TRUE(status()["pickerOn"]);
  // The hook is process-wide and not part of the fixture, so it is emptied here to keep this
  // counter out of later tests.
  preview::set_connect_cdp_and_refresh({});
}

}  // namespace
}  // namespace quelt_test
