// What the tunnel tests share: a temporary home with its AppState and TunnelState, the saved
// config.json, and a reader of the frames a session or worker queued.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/thread.hpp"
#include "state/app_state.hpp"
#include "support/config_files.hpp"
#include "support/temp_home.hpp"
#include "tunnel/frames.hpp"
#include "tunnel/streams.hpp"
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
