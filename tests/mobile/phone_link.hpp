// A phone connection to the gateway's connection handler on loopback: the handler runs on its own
// thread over a socket the test's listener accepted, with a clock the test moves on.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "mobile/creds.hpp"
#include "mobile/gateway.hpp"
#include "net/websocket.hpp"
#include "support/raw_peer.hpp"

namespace quelt_test {

// steady_clock moved on by what the test adds.
class FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(offsetMs_.load());
  }
  void advance(std::chrono::milliseconds by) { offsetMs_ += by.count(); }

 private:
  std::atomic<int64_t> offsetMs_{0};
};

class ConnectionThread {
 public:
  // `wakeOnQueue` false: what other threads queue waits for the read limit, in one pass.
  ConnectionThread(quelt_lib::mobile::GatewayHandles handles, FakeClock& clock,
                   std::chrono::milliseconds readLimit = std::chrono::milliseconds(20), bool wakeOnQueue = true) {
    options_.now = [&clock] { return clock.now(); };
    options_.readLimit = readLimit;
    options_.wakeOnQueue = wakeOnQueue;
    thread_ = std::thread([this, handles] {
      quelt_lib::core::UniqueFd socket = listener_.accept();
      if (socket.open()) {
        quelt_lib::mobile::mobile_connection(handles, handles.mobile->gatewayGen, handles.mobile->gatewayGen->load(),
                                             std::move(socket), options_);
      }
      done_ = true;
    });
  }
  ~ConnectionThread() { thread_.join(); }

  uint16_t port() const { return listener_.port(); }
  bool done() const { return done_; }
  // The handler has returned within `limit`.
  bool ends_within(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done_;
  }

 private:
  Listener listener_;
  quelt_lib::mobile::SessionOptions options_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

inline std::unique_ptr<quelt_lib::net::ws::Connection> connect_phone(uint16_t port) {
  quelt_lib::net::ws::ConnectOptions options;
  options.name = "test-phone";
  auto got = quelt_lib::net::ws::connect("ws://127.0.0.1:" + std::to_string(port) + "/any/path", options);
  if (!got) ADD_FAILURE() << got.error();
  return got ? std::move(*got) : nullptr;
}

// The next text message; "" when the connection ended or nothing came within `limit`.
inline std::string next_text(quelt_lib::net::ws::Connection& phone,
                             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = phone.read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (got.status == quelt_lib::net::ws::ReadStatus::Message) return got.message.data;
    if (got.status != quelt_lib::net::ws::ReadStatus::TimedOut) return "";
  }
  return "";
}

// The next message of either kind, prefixed "text:" or "binary:".
inline std::string next_message(quelt_lib::net::ws::Connection& phone) {
  auto got = phone.read(std::chrono::seconds(5));
  if (got.status != quelt_lib::net::ws::ReadStatus::Message) return "";
  return (got.message.kind == quelt_lib::net::ws::Kind::Text ? "text:" : "binary:") + got.message.data;
}

// The server ended the connection within `limit` (a close or a lost connection).
inline bool ended(quelt_lib::net::ws::Connection& phone, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = phone.read(std::chrono::milliseconds(50));
    if (got.status == quelt_lib::net::ws::ReadStatus::Closed || got.status == quelt_lib::net::ws::ReadStatus::Failed) {
      return true;
    }
  }
  return false;
}

// Polls `pred` every 5 ms until it holds; false after `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string hello(const std::string& token, const std::string& extra = "") {
  return R"({"type":"hello","token":")" + token + "\"" + extra + "}";
}

}  // namespace quelt_test
