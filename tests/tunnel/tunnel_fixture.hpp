// What the tunnel tests share: a temporary home with its AppState and TunnelState, the saved
// config.json, and a reader of the frames a session or worker queued.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/thread.hpp"
#include "state/app_state.hpp"
#include "support/config_files.hpp"
#include "support/scripted_http.hpp"
#include "support/temp_home.hpp"
#include "tunnel/frames.hpp"
#include "tunnel/streams.hpp"
#include "tunnel/tunnel_start.hpp"
#include "tunnel/tunnel_state.hpp"

namespace quelt_test {

using quelt_lib::core::json::ordered_json;

class TunnelTest : public ::testing::Test {
 protected:
  TunnelTest() { (void)quelt_lib::core::prepare_app_data_dir(); }
  ~TunnelTest() override {
    // No link of ours may outlive the state it reads.
    state->generation->fetch_add(1);
    wait_for_no_link();
  }

  quelt_lib::Settings& settings() { return app->config.value.settings; }
  std::filesystem::path config_path() const { return quelt_lib::core::app_data_dir() / "config.json"; }
  std::string saved_text() const { return file_text(config_path()); }
  ordered_json saved() const { return ordered_json::parse(saved_text()); }

  static bool link_running() {
    for (const std::string& name : quelt_lib::core::running_thread_names()) {
      if (name == "tunnel-link") return true;
    }
    return false;
  }
  static void wait_for_no_link() {
    for (int i = 0; i < 500 && link_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  TempHome home;
  std::shared_ptr<quelt_lib::AppState> app = std::make_shared<quelt_lib::AppState>(quelt_lib::Config{});
  std::shared_ptr<quelt_lib::tunnel::TunnelState> state = std::make_shared<quelt_lib::tunnel::TunnelState>();
};

// Polls `done` every 5 ms; false when it is still false after `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A link's settings: the relay and the tunnels on, a secret, and the pairing's room and token.
class LinkTest : public TunnelTest {
 protected:
  LinkTest() {
    quelt_lib::tunnel::set_tunnel_pairing([] { return quelt_lib::tunnel::TunnelPairing{"room-1", "token-1"}; });
    settings().mobileRelayEnabled = true;
    settings().tunnelEnabled = true;
    settings().tunnelSecret = "s3cret";
  }
  ~LinkTest() override { quelt_lib::tunnel::set_tunnel_pairing({}); }
};

struct SeenFrame {
  uint8_t kind = 0;
  uint32_t id = 0;
  std::string payload;
};

// The frames queued on `queue`, waiting up to `limit` for at least `count` of them.
inline std::vector<SeenFrame> frames_of(quelt_lib::tunnel::OutgoingQueue& queue, size_t count,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::vector<SeenFrame> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < count) {
    quelt_lib::tunnel::OutgoingFrame f;
    if (queue.frames.receive(f, deadline) != quelt_lib::pty::Received::Item) break;
    if (f.account) f.account->fetch_sub(f.bytes.size());
    auto frame = quelt_lib::tunnel::read_tunnel_frame(f.bytes);
    out.push_back({frame->kind, frame->id, std::string(frame->payload)});
  }
  return out;
}

inline std::vector<uint8_t> kinds_of(const std::vector<SeenFrame>& frames) {
  std::vector<uint8_t> out;
  for (const SeenFrame& f : frames) out.push_back(f.kind);
  return out;
}

}  // namespace quelt_test

namespace quelt_test {

// One stream worker on a thread of its own, with the session's ends of its channels.
struct WorkerRun {
  std::shared_ptr<quelt_lib::tunnel::OutgoingQueue> out = std::make_shared<quelt_lib::tunnel::OutgoingQueue>();
  std::shared_ptr<quelt_lib::tunnel::FinishedQueue> finished = std::make_shared<quelt_lib::tunnel::FinishedQueue>();
  std::shared_ptr<quelt_lib::tunnel::TunnelInputChannel> input = std::make_shared<quelt_lib::tunnel::TunnelInputChannel>();
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(7);
  std::shared_ptr<std::atomic<size_t>> queued;
  std::shared_ptr<std::atomic<size_t>> inputQueued = std::make_shared<std::atomic<size_t>>(0);
  std::chrono::milliseconds writeStall = quelt_lib::tunnel::kWriteStall;
  std::thread thread;

  void start(bool websocket, uint16_t port, const std::string& requestJson, size_t budget = quelt_lib::tunnel::kStreamBudget) {
    quelt_lib::tunnel::TunnelStreamJob job;
    job.id = 9;
    job.port = port;
    auto parsed = quelt_lib::core::json::parse(requestJson);
    job.request = parsed ? *parsed : quelt_lib::core::json::Value::null();
    job.input = input;
    job.paused = paused;
    job.outgoing = out;
    job.finished = finished;
    job.serial = 1;
    job.generation = generation;
    job.generationValue = 7;
    job.budget = budget;
    job.inputQueued = inputQueued;
    job.writeStall = writeStall;
    queued = job.queued;
    thread = std::thread([job = std::move(job), websocket]() mutable {
      if (websocket) {
        quelt_lib::tunnel::forward_tunnel_websocket(std::move(job));
      } else {
        quelt_lib::tunnel::forward_tunnel_request(std::move(job));
      }
    });
  }
  // As the session does: counted until the worker has written them.
  void send(std::string bytes) {
    inputQueued->fetch_add(bytes.size());
    input->send({quelt_lib::tunnel::TunnelStreamInput::Kind::Data, std::move(bytes)});
  }
  void send(quelt_lib::tunnel::TunnelStreamInput::Kind kind) { input->send({kind, {}}); }
  // The worker posted its id within `limit`.
  bool ended(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    quelt_lib::tunnel::FinishedStream done;
    return finished->receive(done, std::chrono::steady_clock::now() + limit) == quelt_lib::pty::Received::Item &&
           done.id == 9;
  }
  // Every frame queued so far, after the worker ended.
  std::vector<SeenFrame> all_frames() { return frames_of(*out, SIZE_MAX, std::chrono::milliseconds(0)); }
  ~WorkerRun() {
    generation->fetch_add(1);
    if (thread.joinable()) thread.join();
  }
};

// A local server that reads a request's head and never its body: after a pause (by then the
// worker is blocked writing the upload) it sends `answer`, then closes with the body unread or
// holds the connection without reading.
class HeadOnlyServer {
 public:
  enum class After { Close, Hold };
  HeadOnlyServer(std::string answer, After after)
      : acceptor_([answer = std::move(answer), after](int fd, int stopFd) {
          std::string got;
          while (got.find("\r\n\r\n") == std::string::npos && read_more(fd, stopFd, got)) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (!answer.empty()) (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
          if (after == After::Hold) {
            pollfd stop{stopFd, POLLIN, 0};
            (void)::poll(&stop, 1, 10000);
          }
          ::close(fd);
        }) {
    // As in the application: a write to a reset socket fails rather than ending the process.
    std::signal(SIGPIPE, SIG_IGN);
  }
  uint16_t port() const { return acceptor_.port(); }

 private:
  LoopbackAcceptor acceptor_;
};

// More than the loopback buffers hold, queued before the worker starts: its writes are still
// going on when the local server stops reading.
inline void queue_upload(WorkerRun& run) {
  for (int i = 0; i < 64; ++i) run.send(std::string(256 << 10, 'u'));
  run.send(quelt_lib::tunnel::TunnelStreamInput::Kind::End);
}

}  // namespace quelt_test
