// Against a real browser (Debian's headless Chromium): a page's WebSocket to our server, and our
// client on the browser's own DevTools WebSocket.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "core/text.hpp"
#include "net/websocket.hpp"
#include "support/raw_peer.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace core = quelt_lib::core;
namespace ws = quelt_lib::net::ws;
using std::chrono::milliseconds;

const char* chromium_path() {
  const char* given = std::getenv("QUELT_CHROMIUM");
  return given ? given : "/usr/bin/chromium";
}

// Headless Chromium on a temporary profile, its DevTools on a free loopback port; killed with its
// group when dropped.
class Browser {
 public:
  explicit Browser(const std::string& url) : profile_(dir_.path() / "profile") {
    core::SpawnSpec spec;
    spec.argv = {chromium_path(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--no-default-browser-check", "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
                 "--user-data-dir=" + profile_.string(), url};
    spec.fds = {core::ChildFd::open(1, "/dev/null", O_WRONLY), core::ChildFd::open(2, "/dev/null", O_WRONLY)};
    auto child = core::spawn_child(spec);
    if (!child.ok()) throw std::runtime_error(child.error());
    child_ = std::move(*child);
  }
  ~Browser() {
    if (child_) {
      (void)child_->kill_group();
      child_->wait();
    }
  }

  // "ws://127.0.0.1:<port>/devtools/browser/<id>", once the browser has written it down.
  std::string devtools_url(milliseconds limit = milliseconds(20000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(profile_ / "DevToolsActivePort");
      std::string port, path;
      if (std::getline(in, port) && std::getline(in, path) && !port.empty() && !path.empty()) {
        return "ws://127.0.0.1:" + port + path;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    return "";
  }

 private:
  TempDir dir_;
  std::filesystem::path profile_;
  std::optional<core::Child> child_;
};

const char* kPage = R"(<!doctype html><meta charset="utf-8"><script>
const log = [];
const socket = new WebSocket(`ws://${location.host}/echo`);
socket.binaryType = 'arraybuffer';
socket.onopen = () => {
  socket.send('héllo');
  socket.send(new Uint8Array([0, 1, 2, 255]));
  socket.send('x'.repeat(1 << 20));
};
socket.onmessage = (e) => log.push(typeof e.data === 'string'
  ? 'text ' + e.data.length + ' ' + e.data.slice(0, 5) : 'binary ' + new Uint8Array(e.data).join(','));
socket.onclose = (e) => {
  const report = new WebSocket(`ws://${location.host}/report`);
  report.onopen = () => report.send(JSON.stringify({code: e.code, reason: e.reason, clean: e.wasClean, log}));
};
</script>)";

// Serves the page, and hands upgrades (told apart by their first bytes, as the phone gateway
// does) to our server side: /echo echoes three messages and closes with 4321, /report keeps what
// the page reports.
class PageServer {
 public:
  PageServer() : thread_([this] { serve(); }) {}
  ~PageServer() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : connections_) t.join();
  }
  uint16_t port() const { return listener_.port(); }

  std::string wait_report(milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, limit, [&] { return !report_.empty(); });
    return report_;
  }
  std::vector<std::string> echoed() {
    std::lock_guard<std::mutex> lock(mu_);
    return echoed_;
  }

 private:
  void serve() {
    while (!stop_) {
      core::UniqueFd fd = listener_.accept(milliseconds(100));
      if (fd.open()) connections_.emplace_back([this, fd = std::make_shared<core::UniqueFd>(std::move(fd))] { answer(std::move(*fd)); });
    }
  }

  void answer(core::UniqueFd fd) {
    std::string head;
    char chunk[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return;
      head.append(chunk, static_cast<size_t>(n));
    }
    if (core::text::ascii_lower(head).find("upgrade: websocket") == std::string::npos) {
      const bool page = head.starts_with("GET / ");
      const std::string body = page ? kPage : "";
      const std::string reply = std::string(page ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      RawPeer(std::move(fd)).write(reply);
      return;
    }
    auto accepted = ws::accept(std::move(fd), head, {});
    if (!accepted.ok()) return;
    ws::Connection& socket = **accepted;
    if (socket.request().path() == "/report") {
      ws::ReadResult got = socket.read(milliseconds(10000));
      std::lock_guard<std::mutex> lock(mu_);
      report_ = got.message.data;
      changed_.notify_all();
      return;
    }
    for (int i = 0; i < 3; ++i) {
      ws::ReadResult got = socket.read(milliseconds(10000));
      if (got.status != ws::ReadStatus::Message) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        echoed_.push_back(std::string(got.message.kind == ws::Kind::Text ? "text " : "binary ") +
                          std::to_string(got.message.data.size()));
      }
      if (!socket.send(std::move(got.message)).ok()) return;
    }
    socket.close(4321, "bye page");
    socket.read(milliseconds(5000));
  }

  Listener listener_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> connections_;  // the serving thread's alone
  std::mutex mu_;
  std::condition_variable changed_;
  std::string report_;
  std::vector<std::string> echoed_;
  std::thread thread_;
};

class Chromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(chromium_path())) GTEST_SKIP() << "no chromium at " << chromium_path();
  }
};

TEST_F(Chromium, APageTalksToOurServer) {
  PageServer server;
  Browser browser("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  const std::string report = server.wait_report(milliseconds(30000));
  ASSERT_FALSE(report.empty()) << "the page never reported";
  EXPECT_EQ(server.echoed(), (std::vector<std::string>{"text 6", "binary 4", "text 1048576"}));
  const nlohmann::json r = nlohmann::json::parse(report, nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << report;
  EXPECT_EQ(r["code"], 4321);
  EXPECT_EQ(r["reason"], "bye page");
  EXPECT_EQ(r["clean"], true);
  EXPECT_EQ(r["log"].dump(), R"(["text 5 héllo","binary 0,1,2,255","text 1048576 xxxxx"])");
}

TEST_F(Chromium, OurClientOnTheDevToolsSocket) {
  Browser browser("about:blank");
  const std::string url = browser.devtools_url();
  ASSERT_FALSE(url.empty()) << "no DevToolsActivePort";
  auto devtools = ws::connect(url, {});
  ASSERT_TRUE(devtools.ok()) << devtools.error();
  ASSERT_TRUE((*devtools)->send_text(R"({"id":1,"method":"Browser.getVersion"})").ok());
  ws::ReadResult got;
  for (int i = 0; i < 20; ++i) {  // events may come first
    got = (*devtools)->read(milliseconds(10000));
    ASSERT_EQ(got.status, ws::ReadStatus::Message) << got.error;
    if (got.message.data.find(R"("id":1)") != std::string::npos) break;
  }
  const nlohmann::json answer = nlohmann::json::parse(got.message.data, nullptr, false);
  ASSERT_FALSE(answer.is_discarded()) << got.message.data;
  const std::string product = answer["result"].value("product", "");
  EXPECT_TRUE(product.find("Chrome") != std::string::npos) << got.message.data;
  EXPECT_FALSE(answer["result"].value("protocolVersion", "").empty());
  (*devtools)->close();
  EXPECT_EQ((*devtools)->read(milliseconds(5000)).status, ws::ReadStatus::Closed);
}

}  // namespace
}  // namespace quelt_test
