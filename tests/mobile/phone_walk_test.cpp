// A phone (net's WebSocket client) driving a stand-in agy terminal of the real backend through the
// gateway: a picture it sends is typed into the prompt, and its Ctrl-C clears the tab's pending
// engineering continuation, so that agy's next idle stop is not answered "continue".
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quelt_test
