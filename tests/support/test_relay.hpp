// A relay server of the tests' own on loopback, speaking what the desktop's relay links and the
// phones expect of one: every link first registers {"type":"register","role","room","token"} with
// one of the four roles; the relay answers {"type":"registered"}, tells the other side of the room
// "peer-online" and "peer-offline", passes every later frame between "host" and "guest" and between
// "host-video" and "guest-video" of one room, and closes an older link of the same role and room
// with 4000. It serves a given page to every plain HTTP request (the pairing address), can refuse
// upgrades, can close a link with any code, optionally sits behind TLS with a throw-away CA, and
// records every frame it receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/websocket.hpp"

namespace quelt_test {

struct TestRelayOptions {
  std::string page = "<!doctype html><title>relay</title>";  // served at every plain request
  bool tls = false;  // also a TLS front on its own port (tls_port), certified for "localhost"
};

struct RelayRegistration {
  std::string role, room, token;
};

struct RelayFrame {
  std::string role, room;  // of the sender; empty before it registered
  bool binary = false;
  std::string data;
};

class TestRelay {
 public:
  explicit TestRelay(TestRelayOptions options = {});
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  uint16_t port() const;
  std::string url() const;  // "ws://127.0.0.1:<port>"
  // TLS front (options.tls): its port, the CA file that certifies it, and the name that the last
  // TLS client asked for (SNI; "" when none); failed TLS handshakes so far.
  uint16_t tls_port() const;
  std::filesystem::path ca_file() const;
  std::string last_server_name() const;
  int tls_failures() const;

  std::vector<RelayRegistration> registrations() const;
  // Waits until `count` links of `role` have registered so far; false after `limit`.
  bool wait_registrations(const std::string& role, size_t count,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool online(const std::string& room, const std::string& role) const;
  // Upgrade requests so far, refused or not, and those refused.
  int upgrade_attempts() const;
  int refused_attempts() const;

  // Answers upgrades with 503 while on.
  void set_refusing(bool refusing);
  // Closes the link of `role` in `room` with `code`; false when there is none.
  bool close_link(const std::string& room, const std::string& role, uint16_t code);
  // Sends a text frame of the relay's own to the link of `role` in `room`.
  bool send_to(const std::string& room, const std::string& role, const std::string& text);

  std::vector<RelayFrame> frames() const;
  // Ping and pong frames received on the link of `role` in `room` (keep-alives end at the relay).
  uint64_t control_frames(const std::string& room, const std::string& role) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A phone of the test's own through the relay: connected with net's WebSocket client and
// registered in `room` as `role` (the relay's "registered" already read).
class RelayPhone {
 public:
  static std::unique_ptr<RelayPhone> connect(const std::string& url, const std::string& room,
                                             const std::string& role = "guest", const std::string& token = "");
  bool send(const std::string& text);
  // The next text frame, "" when the link ended or nothing came within `limit`.
  std::string next_text(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Text frames until one contains `needle` (returned) or `limit` passes ("").
  std::string next_containing(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Nothing arrives for `span`.
  bool silent_for(std::chrono::milliseconds span);
  quelt_lib::net::ws::Connection& connection() { return *ws_; }

 private:
  std::unique_ptr<quelt_lib::net::ws::Connection> ws_;
};

// A bare peer as the host: echoes every message it receives back through the relay.
class RelayEcho {
 public:
  RelayEcho(const std::string& url, const std::string& room, const std::string& role = "host");
  ~RelayEcho();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quelt_test
