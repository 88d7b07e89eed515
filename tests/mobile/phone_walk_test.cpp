// A phone (net's WebSocket client) driving a stand-in agy terminal of the real backend through the
// gateway: a picture it sends is typed into the prompt, and its Ctrl-C clears the tab's pending
// engineering continuation, so that agy's next idle stop is not answered "continue". A phone that
// reads slowly while a terminal prints a flood costs the desktop a bounded amount and catches up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/loopback.hpp"
#include "phone_link.hpp"
#include "support/harness_backend.hpp"
#include "support/test_ports.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace qc = quelt_lib::core;
namespace ws = quelt_lib::net::ws;
using json = qc::json::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kTab = "t1";

// The phone's side: every frame kept, the tab's output as one text.
struct Phone {
  std::unique_ptr<ws::Connection> link;
  std::vector<json> frames;
  std::string screen;

  void send(const json& message) { ASSERT_TRUE(link->send_text(message.dump())); }
  void type(const std::string& bytes) { send({{"type", "input"}, {"tabId", kTab}, {"data", qc::base64_encode(bytes)}}); }

  // Reads until `done` holds for a frame that came (or the screen as it stands); null after 15 s.
  json wait(const std::function<bool(const json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = next_text(*link, 200ms);
      if (text.empty()) continue;
      json frame = json::parse(text, nullptr, false);
      if (frame.is_discarded()) continue;
      if (frame.value("type", "") == "data" && frame.value("tabId", "") == kTab) {
        if (auto bytes = qc::base64_decode(frame.value("data", "")); bytes.ok()) screen += *bytes;
      }
      frames.push_back(frame);
      if (done(frame)) return frame;
    }
    ADD_FAILURE() << "the phone waited in vain; its screen: " << screen;
    return nullptr;
  }
  bool wait_screen(const std::string& text, size_t from = 0) {
    auto shown = [&] { return screen.size() >= from && screen.find(text, from) != std::string::npos; };
    if (shown()) return true;
    return !wait([&](const json&) { return shown(); }).is_null();
  }
};

class PhoneWalk : public ::testing::Test {
 protected:
  PhoneWalk() {
    fs::create_directories(project / "src");
    backend = std::make_unique<HarnessBackend>(
        QUELT_UI_HARNESS, root / "backend",
        std::vector<qc::EnvChange>{{"PATH", fixtures_bin().string() + ":" + std::getenv("PATH")},
                                   {"QUELT_STANDIN_WRITE_TURN", "1"},
                                   {"QUELT_STANDIN_KEEP_ON_INT", "1"}});
  }
  ~PhoneWalk() override {
    backend->try_invoke("pty_kill", {{"tabId", kTab}});
    backend.reset();
  }

  static fs::path fixtures_bin() { return fs::path(QUELT_FIXTURES) / "bin"; }

  // The project's agy tab, started as the page starts one, and a phone that views it.
  Phone start_and_attach() {
    backend->invoke("add_project", {{"path", project.string()}});
    uint16_t port = 0;
    { auto held = qc::bind_free_loopback_port(port); }
    json settings = backend->invoke("get_config", json::object())["settings"];
    settings["agyPath"] = (fixtures_bin() / "agy").string();
    settings["mobileEnabled"] = true;
    settings["mobilePort"] = port;
    backend->invoke("update_settings", {{"settings", settings}});
    backend->invoke("install_hooks", json::object());
    backend->invoke("pty_spawn", {{"tabId", kTab}, {"cwd", project.string()}, {"args", json::array()}, {"cols", 80},
                                  {"rows", 24}, {"colorScheme", "dark"}, {"projectPath", project.string()}});

    Phone phone;
    for (int i = 0; i < 100 && !phone.link; ++i) {
      if (qc::loopback_port_answers(port, 100ms)) phone.link = connect_phone(port);
      else std::this_thread::sleep_for(50ms);
    }
    if (!phone.link) {
      ADD_FAILURE() << "the gateway does not listen";
      return phone;
    }
    const std::string token = backend->invoke("mobile_status", json::object())["token"].get<std::string>();
    phone.send({{"type", "hello"}, {"token", token}});
    phone.wait([](const json& f) { return f.value("type", "") == "ok"; });
    phone.send({{"type", "attach"}, {"tabId", kTab}});
    EXPECT_TRUE(phone.wait_screen("ready"));
    return phone;
  }

  std::string notice() {
    json status = backend->invoke("engineering_status", {{"tabId", kTab}});
    return status.is_object() ? status.value("notice", "") : "";
  }

  TempDir root;
  fs::path project = root / "proj";
  std::unique_ptr<HarnessBackend> backend;
};

TEST_F(PhoneWalk, APictureFromThePhoneIsTypedIntoThePrompt) {
  Phone phone = start_and_attach();
  ASSERT_TRUE(phone.link);
  const std::string picture = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";
  phone.send({{"type", "image"}, {"tabId", kTab}, {"name", "shot.png"}, {"data", qc::base64_encode(picture)}});
  json saved = phone.wait([](const json& f) { return f.value("type", "") == "imageOk"; });
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved.value("tabId", ""), kTab);
  const std::string path = saved.value("path", "");
  EXPECT_TRUE(path.ends_with(".png")) << path;
  auto content = qc::read_file(path);
  ASSERT_TRUE(content.ok()) << content.error();
  EXPECT_EQ(*content, picture);
  // The terminal echoes what reached agy's input: the quoted path and a space, ready for the text.
  EXPECT_TRUE(phone.wait_screen("\"" + path + "\" "));
}

TEST_F(PhoneWalk, CtrlCFromThePhoneClearsThePendingContinuation) {
  Phone phone = start_and_attach();
  ASSERT_TRUE(phone.link);
  backend->invoke("engineering_begin", {{"tabId", kTab}, {"mode", "ENG"}});
  const std::string batch = backend->invoke("engineering_status", {{"tabId", kTab}}).value("batchId", "");
  backend->invoke("engineering_approve", {{"tabId", kTab}, {"batchId", batch}, {"plan", "p"},
                                          {"paths", {"src/"}}, {"commands", {{"true"}}}});

  // An allowed write arms the continuation: agy's next idle stop would be told to go on.
  phone.type("write write_file c1 src/a.txt\r");
  ASSERT_TRUE(phone.wait_screen("wrote:src/a.txt"));

  // The phone's lone Ctrl-C clears it.
  phone.type("\x03");
  for (int i = 0; i < 100 && notice() != "已取消本轮续跑"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(notice(), "已取消本轮续跑");

  const size_t mark = phone.screen.size();
  phone.type("stop NO_TOOL_CALL true 0 false\r");
  ASSERT_TRUE(phone.wait_screen("decision:", mark));
  const size_t at = phone.screen.find("decision:", mark);
  ASSERT_TRUE(phone.wait_screen("\n", at));
  const std::string answer = phone.screen.substr(at, phone.screen.find('\n', at) - at);
  EXPECT_EQ(answer.find("continue"), std::string::npos) << answer;
}

// ---- A phone on a slow link ----------------------------------------------------------------------

constexpr size_t kFloodBytes = 100'000'000;
constexpr const char* kFloodEnd = "FLOOD-END";

// The peak resident memory of a process, in bytes.
size_t peak_resident(const std::string& pid) {
  auto status = qc::read_file("/proc/" + pid + "/status");
  if (!status) return 0;
  const size_t at = status->find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status->substr(at + 6)) * 1024;
}

struct FloodRun {
  size_t peak = 0;        // of the backend, once the terminal has printed everything
  bool caughtUp = false;  // the phone's screen reached the last line
  int snapshots = 0;      // tails the phone was given anew
};

// A terminal that prints kFloodBytes once told to, then idles; with a phone that reads 10 KiB/s
// while it prints and at full speed afterwards.
FloodRun flood_run(bool withPhone) {
  TempDir root;
  const fs::path project = root / "proj", go = root / "go", done = root / "done", pidFile = root / "pid";
  fs::create_directories(project);
  const fs::path script = root / "flood.sh";
  EXPECT_TRUE(qc::atomic_write(script, "#!/bin/bash\necho $PPID > '" + pidFile.string() + "'\nwhile [ ! -e '" +
                                           go.string() + "' ]; do sleep 0.05; done\nyes \"$(printf 'x%.0s' {1..79})\" | head -c " +
                                           std::to_string(kFloodBytes) + "\necho " + kFloodEnd + "\ntouch '" +
                                           done.string() + "'\nexec sleep 600\n", 0700));
  // Both runs with the sanitizer's small quarantine, so that freed memory does not hide the figure.
  const char* asan = std::getenv("ASAN_OPTIONS");
  HarnessBackend backend(QUELT_UI_HARNESS, root / "backend",
                         {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8"}});
  backend.invoke("add_project", {{"path", project.string()}});
  uint16_t port = 0;
  { auto held = bind_test_port(port); }
  json settings = backend.invoke("get_config", json::object())["settings"];
  settings["agyPath"] = script.string();
  settings["mobileEnabled"] = true;
  settings["mobilePort"] = port;
  backend.invoke("update_settings", {{"settings", settings}});
  backend.invoke("pty_spawn", {{"tabId", kTab}, {"cwd", project.string()}, {"args", json::array()}, {"cols", 80},
                               {"rows", 24}, {"colorScheme", "dark"}, {"projectPath", project.string()}});
  FloodRun run;
  std::string pid;
  for (int i = 0; i < 200 && pid.empty(); ++i) {
    if (auto text = qc::read_file(pidFile); text && !text->empty() && text->back() == '\n') pid = text->substr(0, text->size() - 1);
    else std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(pid.empty()) << "the terminal did not start";

  std::unique_ptr<ws::Connection> link;
  if (withPhone) {
    for (int i = 0; i < 100 && !link; ++i) {
      if (!qc::loopback_port_answers(port, 100ms)) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      ws::ConnectOptions options;
      options.name = "slow-phone";
      options.receiveQueueBytes = 32 * 1024;  // the link, not the phone's memory, holds what it has not read
      auto got = ws::connect("ws://127.0.0.1:" + std::to_string(port) + "/", options);
      if (got) link = std::move(*got);
    }
    if (!link) {
      ADD_FAILURE() << "the gateway does not listen";
      return run;
    }
    const std::string token = backend.invoke("mobile_status", json::object())["token"].get<std::string>();
    EXPECT_TRUE(link->send_text(json{{"type", "hello"}, {"token", token}}.dump()));
    EXPECT_TRUE(link->send_text(json{{"type", "attach"}, {"tabId", kTab}}.dump()));
    EXPECT_TRUE(link->send_text(json{{"type", "ping"}}.dump()));
    // Handled in order: the answer to the ping means the phone is attached.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (next_text(*link, 200ms) == quelt_lib::mobile::pong_frame()) break;
    }
  }
  EXPECT_TRUE(qc::atomic_write(go, "", 0600));

  std::string seen;  // the newest bytes of the phone's screen
  auto take = [&](const std::string& text) {
    json frame = json::parse(text, nullptr, false);
    if (frame.is_discarded() || frame.value("tabId", "") != kTab) return;
    const std::string type = frame.value("type", "");
    std::string bytes;
    if (type == "data") {
      auto decoded = qc::base64_decode(frame.value("data", ""));
      if (decoded) bytes = *decoded;
    } else if (type == "snapshot") {
      ++run.snapshots;
      seen.clear();
      bytes = frame.value("data", "");
    }
    seen += bytes;
    if (seen.find(kFloodEnd) != std::string::npos) run.caughtUp = true;
    if (seen.size() > 64) seen.erase(0, seen.size() - 64);
  };
  const auto started = std::chrono::steady_clock::now();
  auto pinged = started;
  size_t read = 0;
  for (auto until = started + 300s; !fs::exists(done) && std::chrono::steady_clock::now() < until;) {
    if (!link) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    // A phone that reads slowly still speaks now and then, as the page's keep-alive does.
    if (std::chrono::steady_clock::now() - pinged > 10s) {
      pinged = std::chrono::steady_clock::now();
      EXPECT_TRUE(link->send_text(json{{"type", "ping"}}.dump()));
    }
    const std::string text = next_text(*link, 50ms);
    read += text.size();
    take(text);
    const auto due = started + std::chrono::milliseconds(read * 1000 / (10 * 1024));
    if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(std::min(due, until));
  }
  EXPECT_TRUE(fs::exists(done)) << "the terminal did not finish printing";
  if (link) {
    for (auto until = std::chrono::steady_clock::now() + 60s; !run.caughtUp && std::chrono::steady_clock::now() < until;) {
      take(next_text(*link, 200ms));
    }
  }
  run.peak = pid.empty() ? 0 : peak_resident(pid);
  (void)backend.try_invoke("pty_kill", {{"tabId", kTab}});
  return run;
}

// The desktop keeps at most a bound of what a slow phone has not read: its memory stays near that
// of the run without a phone, and the phone, once it reads again, is given the tail and is level.
TEST(SlowPhoneWalk, APhoneThatReadsSlowlyCostsTheDesktopLittleAndCatchesUp) {
  const FloodRun alone = flood_run(false);
  const FloodRun slow = flood_run(true);
  ASSERT_GT(alone.peak, 0u);
  ASSERT_GT(slow.peak, 0u);
  EXPECT_LE(slow.peak, alone.peak + (size_t{64} << 20)) << "alone " << (alone.peak >> 20) << " MiB, with the phone "
                                                       << (slow.peak >> 20) << " MiB";
  EXPECT_TRUE(slow.caughtUp);
  EXPECT_GE(slow.snapshots, 1);
}

}  // namespace
}  // namespace quelt_test
