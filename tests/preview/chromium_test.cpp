// The client against a real page engine: Debian's headless chromium with its DevTools port on
// loopback, a page served by the test, the picker switched on and an element clicked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/fs.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "preview/cdp/attach.hpp"
#include "preview/picker.hpp"
#include "preview/picks.hpp"
#include "preview/preview.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"
#include "support/ui_capture.hpp"

namespace quelt_test {
namespace {

using namespace quelt_lib;
using namespace std::chrono_literals;
namespace json = core::json;
namespace fs = std::filesystem;

// Runs one pick from browser start to saved picture. Chromium starts the browser and learns its
// port; the test opens the page through the DevTools HTTP side, fills a PreviewState by hand and
// connects, then injects the picker script and plays mouse input through an attached session. The
// outcome is read from the events in UiCapture, which are polled under its mutex. The order
// counts: the port must be known before the state is filled, and the button must exist before the
// script goes in. Without a binary at this path the test is skipped.
const char* kChromium = "/usr/bin/chromium";

// Headless chromium on a port of its own choosing, ended by its pid.
class Chromium {
 public:
  // Never reports failure itself: if the spawn fails or no port shows up within 300 × 50 ms = 15
  // s, port() stays 0 and the test asserts on that.
  explicit Chromium(const fs::path& profile) {
    std::vector<std::string> argv{kChromium, "--headless=new", "--remote-debugging-port=0",
                                  "--remote-debugging-address=127.0.0.1", "--user-data-dir=" + profile.string(),
                                  "--no-first-run", "--disable-gpu", "about:blank"};
    // Chromium refuses to run as root with its sandbox on, as in many containers.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    core::SpawnSpec spec;
    spec.argv = argv;
    spec.fds = {core::ChildFd::open(1, "/dev/null", O_WRONLY), core::ChildFd::open(2, "/dev/null", O_WRONLY)};
    auto child = core::spawn_child(spec);
    if (!child) return;
    // Kept before the wait for the port, so the destructor ends the browser even if no port ever
    // appears.
    child_ = *child;
    // The port it took is the first line of this file once it listens.
    for (int i = 0; i < 300 && port_ == 0; ++i) {
      // Opened afresh each round, because the file may not exist yet; a failed open or read leaves
      // port_ at 0 and the loop goes on.
      std::ifstream in(profile / "DevToolsActivePort");
      unsigned port = 0;
      if (in >> port) port_ = static_cast<uint16_t>(port);
      if (port_ == 0) std::this_thread::sleep_for(50ms);
    }
  }
  // The kill comes first, since headless chromium does not exit by itself and the wait would
  // block. The group is the target because the browser runs as several processes.
  ~Chromium() {
    if (child_) {
      (void)child_->kill_group();
      (void)child_->wait();
    }
  }
  uint16_t port() const { return port_; }

 private:
  std::optional<core::Child> child_;
  uint16_t port_ = 0;
};

TEST(HeadlessChromium, ThePickerOnAttachesAndAClickGivesOneEventWithAPngInThePrivateFolder) {
  if (!fs::exists(kChromium)) GTEST_SKIP() << "no chromium";
  TempHome home;
  UiCapture ui;
  TempDir profile;
  LoopbackServer site;
  site.answer(200,
              "<!doctype html><html><body style=\"margin:0\"><button id=\"go\" style=\"position:absolute;left:40px;"
              "top:30px;width:120px;height:50px;background:#c33\">Go</button></body></html>",
              "text/html");
  // Declared after the profile folder and the site, so it is destroyed first: the browser is gone
  // before the folder it writes to.
  Chromium chromium(profile.path());
  ASSERT_NE(chromium.port(), 0) << "chromium did not open its DevTools port";

  const std::string url = "http://127.0.0.1:" + std::to_string(site.port()) + "/";
  core::http::Request open;
  // Chromium wants PUT for opening a tab this way; the page address is the whole query string.
  open.method = "PUT";
  open.target = "/json/new?" + url;
  ASSERT_TRUE(core::http::loopback_request(chromium.port(), open, 5s));

  static auto* state = new preview::PreviewState();  // outlives the client's threads
  state->cdpPort = chromium.port();
  state->hookPort = 1;  // nothing there: the console channel alone carries the pick
  state->shared->value.cdpOffered = true;
  state->shared->value.url = url;
  state->shared->value.target = preview::PreviewTarget{"tab-c", "agy", "/p"};
  state->shared->value.pickerOn = true;  // the picker goes in below, as the switch puts it
  preview::connect_cdp_and_refresh(*state);
  ASSERT_TRUE(preview::preview_get_state(*state)["cdpOk"].get<bool>());

  auto session = preview::attach_cdp_target(*state);
  ASSERT_TRUE(session);
  // A failed command is recorded with EXPECT and the test goes on, so a missing event later may
  // have its cause reported here.
  auto run = [&](const std::string& method, json::ordered_json params) {
    auto got = preview::cdp_request(session->connection, method, std::move(params), session->sessionId);
    EXPECT_TRUE(got) << method << ": " << (got ? "" : got.error());
  };
  // The page must have loaded before the picker goes in.
  for (int i = 0; i < 100; ++i) {
    // returnByValue puts the plain boolean into result.value. The loop gives up after about 5 s
    // without an assertion; a page that never loaded then shows up as a missing event.
    auto ready = preview::cdp_request(session->connection, "Runtime.evaluate",
                                      {{"expression", "document.getElementById('go') !== null"}, {"returnByValue", true}},
                                      session->sessionId);
    const json::Value* result = ready ? json::object_member(*ready, "result") : nullptr;
    if (result && json::bool_member(*result, "value").value_or(false)) break;
    std::this_thread::sleep_for(50ms);
  }
  run("Runtime.evaluate", {{"expression", preview::build_picker_script(state->hookPort, state->pickerToken)}});
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    // The button spans x 40 to 160 and y 30 to 80, so (100, 55) is its centre. Press and release
    // at the same point make the click.
    run("Input.dispatchMouseEvent", {{"type", type}, {"x", 100}, {"y", 55}, {"button", "left"}, {"clickCount", 1}});
  }

  std::string event;
  for (int i = 0; i < 400 && event.empty(); ++i) {
    {
      // The lock ends before the sleep, so the threads that add events are not held up while this
      // one waits.
      std::lock_guard lock(ui.mu);
      for (const std::string& e : ui.events) {
        if (e.starts_with("design-picked ")) event = e;
      }
    }
    if (event.empty()) std::this_thread::sleep_for(25ms);
  }
  ASSERT_FALSE(event.empty()) << "no design-picked";
  // Time for a second event to arrive, so that the count of exactly one below means something.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(ui.mu);
    EXPECT_EQ(std::count_if(ui.events.begin(), ui.events.end(),
                            [](const std::string& e) { return e.starts_with("design-picked "); }),
              1);
  }
  auto payload = json::parse(event.substr(std::string("design-picked ").size()));
  ASSERT_TRUE(payload);
  EXPECT_EQ(*json::string_member(*payload, "tag"), "button");
  EXPECT_EQ(*json::string_member(*payload, "targetTabId"), "tab-c");
  EXPECT_EQ(*json::string_member(*payload, "screenshotError"), "");
  const fs::path path = *json::string_member(*payload, "screenshotPath");
  EXPECT_EQ(path.parent_path(), *core::private_temp_dir() / "quelt-design");
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // The eight signature bytes fill ten base64 characters and four bits of the eleventh. Its last
  // two bits come from the next byte, which is zero in a PNG (the first chunk's length), hence the
  // fixed "o".
  EXPECT_TRUE(json::string_member(*payload, "screenshot")->starts_with("data:image/png;base64,iVBORw0KGgo"));
}

}  // namespace
}  // namespace quelt_test
