// A pick in headless chromium, from the click to `design-picked` (the console message, the intake,
// the worker's screenshot over the kept DevTools session, the file and the event), beside a bare
// Page.captureScreenshot of the same clip over a direct WebSocket to the same page, in turns.
// The screenshot is the work; ours adds a file write and one event.
//   bench_pick_screenshot [picks per round] [rounds]
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "ipc/ui_events.hpp"
#include "net/websocket.hpp"
#include "preview/cdp/attach.hpp"
#include "preview/picker.hpp"
#include "preview/picks.hpp"
#include "rounds.hpp"

namespace {

using namespace quelt_lib;
using Clock = std::chrono::steady_clock;
namespace json = core::json;
namespace fs = std::filesystem;
namespace ws = net::ws;

// The button covers x 40 to 180 and y 30 to 78. The click at (100, 50) falls inside it and the
// clip of the bare screenshot is the same rectangle, so a change here must be carried into both.
const char* kPage =
    "data:text/html,<body style='margin:0'><button id='go' style='position:absolute;left:40px;top:30px;"
    "width:140px;height:48px'>Go</button></body>";

// The browser, ended on every way out.
std::optional<core::Child> g_browser;
// Stays empty until the folder exists, so an early `die` removes nothing.
fs::path g_profile;

// Kills and reaps the browser before deleting its folder, since a live browser could still write
// there. The reset and the ignored error code let it run again, or run with nothing started,
// without harm.
void end_browser() {
  if (g_browser) {
    (void)g_browser->kill_group();
    (void)g_browser->wait();
    g_browser.reset();
  }
  std::error_code ignored;
  if (!g_profile.empty()) fs::remove_all(g_profile, ignored);
}

// `_Exit` runs neither destructors nor exit handlers, so the browser has to be ended by hand
// first.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_pick_screenshot: %s\n", why.c_str());
  end_browser();
  std::_Exit(1);
}

// `count` is guarded by `mu` and only grows; a waiter compares it with the value it read before
// its click.
struct Picked {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

// One request on the bare socket and its reply, read by hand.
json::Value bare_call(ws::Connection& socket, uint64_t& id, const json::ordered_json& request) {
  json::ordered_json frame = request;
  // Ids start at 1 and rise with each call, which ties a reply to its request.
  frame["id"] = ++id;
  if (!socket.send_text(json::to_compact(frame))) die("bare send failed");
  for (;;) {
    // The ten seconds hold for one read, not for the whole call: each unrelated message starts
    // them again.
    ws::ReadResult got = socket.read(std::chrono::seconds(10));
    if (got.status != ws::ReadStatus::Message) die("bare read failed");
    auto reply = json::parse(got.message.data);
    // DevTools events carry no id, so they fail this test and are dropped while the loop reads on.
    if (reply && json::unsigned_member(*reply, "id") == id) return *reply;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int picks = argc > 1 ? std::atoi(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  char profileTemplate[] = "/tmp/quelt-bench-chromium-XXXXXX";
  if (::mkdtemp(profileTemplate) == nullptr) die("no profile folder");
  const fs::path profile = profileTemplate;
  g_profile = profile;
  setenv("XDG_RUNTIME_DIR", profile.c_str(), 1);

  core::SpawnSpec spec;
  // Port 0 lets chromium choose a free port, which it then writes to `DevToolsActivePort` in its
  // user data folder.
  spec.argv = {"/usr/bin/chromium", "--headless=new", "--remote-debugging-port=0",
               "--remote-debugging-address=127.0.0.1", "--user-data-dir=" + (profile / "profile").string(),
               "--no-first-run", "--disable-gpu", "about:blank"};
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) spec.argv.push_back("--no-sandbox");
  spec.fds = {core::ChildFd::open(1, "/dev/null", O_WRONLY), core::ChildFd::open(2, "/dev/null", O_WRONLY)};
  auto child = core::spawn_child(spec);
  if (!child) die(child.error());
  g_browser = *child;
  uint16_t port = 0;
  // Up to 300 tries 50 ms apart, about 15 seconds. A file that is missing or still empty fails the
  // extraction and leaves the port at 0, which means another try.
  for (int i = 0; i < 300 && port == 0; ++i) {
    std::ifstream in(profile / "profile" / "DevToolsActivePort");
    unsigned p = 0;
    if (in >> p) port = static_cast<uint16_t>(p);
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (port == 0) die("chromium opened no DevTools port");

  core::http::Request open;
  open.method = "PUT";
  // The page's URL holds spaces, quotes and semicolons, so it is encoded to travel as one query
  // value.
  open.target = "/json/new?" + core::http::encode_query_value(kPage);
  auto made = core::http::loopback_request(port, open, std::chrono::seconds(5));
  if (!made) die(made.error());
  auto target = json::parse(made->body);
  const std::string* pageSocket = target ? json::string_member(*target, "webSocketDebuggerUrl") : nullptr;
  if (!pageSocket) die("no page socket");
  ws::ConnectOptions bareOptions;
  // 64 MiB, as a screenshot comes back as base64 inside a single message.
  bareOptions.maxMessage = size_t{64} << 20;
  auto bare = ws::connect(*pageSocket, bareOptions);
  if (!bare) die(bare.error());
  uint64_t bareId = 0;

  Picked picked;
  ipc::UiSink sink;
  // Counts under the lock and then wakes `one_pick`; events of other names are ignored.
  sink.emit = [&](std::string name, std::string) {
    if (name != "design-picked") return;
    std::lock_guard lock(picked.mu);
    ++picked.count;
    picked.cv.notify_all();
  };
  ipc::set_ui_sink(std::move(sink));

  static auto* state = new preview::PreviewState();
  state->cdpPort = port;
  state->hookPort = 1;
  state->shared->value.cdpOffered = true;
  state->shared->value.url = kPage;
  state->shared->value.target = preview::PreviewTarget{"tab-b", "agy", "/p"};
  if (!preview::attach_cdp_target(*state)) die("no DevTools session");
  // Polls for up to about 5 seconds until the button is in the document. The value sits two levels
  // down: the reply's `result` holds the evaluation's own `result`.
  for (int i = 0; i < 100; ++i) {
    json::Value ready = bare_call(**bare, bareId,
                                  {{"method", "Runtime.evaluate"},
                                   {"params", {{"expression", "!!document.getElementById('go')"}, {"returnByValue", true}}}});
    const json::Value* result = json::object_member(ready, "result");
    const json::Value* inner = result ? json::object_member(*result, "result") : nullptr;
    if (inner && json::bool_member(*inner, "value").value_or(false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string picker = preview::build_picker_script(state->hookPort, state->pickerToken);

  // The picker leaves its mode after each pick: it goes in again before the clock starts.
  auto one_pick = [&] {
    {
      // As the toolbar's toggle turns it on: a console pick counts only then.
      std::lock_guard on(state->shared->mu);
      state->shared->value.pickerOn = true;
    }
    (void)bare_call(**bare, bareId, {{"method", "Runtime.evaluate"}, {"params", {{"expression", picker}}}});
    // The count is read before the click, so an event that arrives before the wait begins still
    // counts. The lock is let go during the clicks because the sink needs it to record the pick.
    std::unique_lock lock(picked.mu);
    const int before = picked.count;
    lock.unlock();
    const auto start = Clock::now();
    // Press and release together make one click; both replies are awaited, so their round trips
    // are part of the measured time.
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      (void)bare_call(**bare, bareId,
                      {{"method", "Input.dispatchMouseEvent"},
                       {"params", {{"type", type}, {"x", 100}, {"y", 50}, {"button", "left"}, {"clickCount", 1}}}});
    }
    lock.lock();
    if (!picked.cv.wait_for(lock, std::chrono::seconds(10), [&] { return picked.count > before; })) die("no design-picked");
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  auto one_shot = [&] {
    const auto start = Clock::now();
    json::Value reply = bare_call(
        **bare, bareId,
        {{"method", "Page.captureScreenshot"},
         {"params", {{"format", "png"}, {"clip", {{"x", 40}, {"y", 30}, {"width", 140}, {"height", 48}, {"scale", 1}}}}}});
    if (!json::object_member(reply, "result")) die("bare screenshot failed");
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  // One turn gives the mean of `picks` runs, so each side hands `run_pairs` a single number per
  // turn.
  auto mean_of = [&](auto& once) {
    double total = 0;
    for (int i = 0; i < picks; ++i) total += once();
    return total / picks;
  };

  quelt_bench::Pairs pairs =
      quelt_bench::run_pairs(rounds, [&] { return mean_of(one_pick); }, [&] { return mean_of(one_shot); });
  std::printf("pick_screenshot: click to design-picked median %.2f ms, bare captureScreenshot median %.2f ms\n",
              quelt_bench::median_of(pairs.ours), quelt_bench::median_of(pairs.baseline));
  quelt_bench::print_ratio("pick_screenshot", pairs, 1.2, quelt_bench::Better::Lower);

  ipc::set_ui_sink({});
  end_browser();
  // `_exit` does not flush stdio, so the printed results would be lost without this when stdout is
  // a pipe or a file.
  std::fflush(nullptr);
  ::_exit(0);
}
