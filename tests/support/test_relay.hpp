// A relay server of the tests' own on loopback, speaking what the desktop's relay links and the
// phones expect of one: every link first registers {"type":"register","role","room","token"} with
// one of the four roles; the relay answers {"type":"registered"}, tells the other side of the room
// "peer-online" and "peer-offline", passes every later frame between "host" and "guest" and between
// "host-video" and "guest-video" of one room, and closes an older link of the same role and room
// with 4000. It serves a given page to every plain HTTP request (the pairing address), can refuse
// upgrades, can close a link with any code, optionally sits behind TLS with a throw-away CA, and
// records every frame it receives.
//
// At "/__quelt_tunnel__" it is the tunnels' relay: a link registers with "tunnel-register" and
// gets a scripted or a default "tunnel-registered" answer; its later frames are recorded. Its
// public side takes a visitor's plain HTTP request or WebSocket upgrade whose Host is
// "<sub>.localhost" or "<sub>.127.0.0.1" (any port) and relays it as the link's numbered frames,
// answering 502 when there is no link or the link refuses the stream. A prefix listed in
// `rawBridge` skips the link: its bytes go straight to that loopback port (the benches' baseline).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/websocket.hpp"

namespace quelt_test {

struct TestRelayOptions {
  std::string page = "<!doctype html><title>relay</title>";  // served at every plain request
  bool tls = false;  // also a TLS front on its own port (tls_port), certified for "localhost"
  bool recordTunnel = true;  // keep the tunnel link's frames (benches move too much to keep)
  bool recordLinks = true;   // the same for the host and guest links
  std::map<std::string, uint16_t> rawBridge = {};  // prefix -> loopback port, bypassing the link
  // Visitors of a prefix go to the link that registered it enabled (as a relay with many desktops
  // routes them), not to the newest link: a bench's own bare link beside the desktop's.
  bool routeBySub = false;
};

struct RelayTunnelEntry {
  std::string sub;
  bool enabled = false;
  bool operator==(const RelayTunnelEntry&) const = default;
};

struct RelayTunnelRegistration {
  std::string target;  // the upgrade's request target
  std::string secret, room, token;
  std::vector<RelayTunnelEntry> tunnels;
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

  // ---- The tunnel link ----
  std::vector<RelayTunnelRegistration> tunnel_registrations() const;
  bool wait_tunnel_registrations(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The text answering every later "tunnel-register"; none: "tunnel-registered" with the enabled
  // prefixes active and those of `set_tunnel_taken` as conflicts instead.
  void set_tunnel_answer(std::optional<std::string> text);
  void set_tunnel_taken(std::vector<std::string> subs);
  // A link is registered now.
  bool tunnel_online() const;
  bool send_tunnel_text(const std::string& text);
  bool send_tunnel_binary(const std::string& bytes);
  bool close_tunnel(uint16_t code = 1000);
  // The binary messages the links sent after registering, in order (recordTunnel).
  std::vector<std::string> tunnel_replies() const;
  // Waits until some reply satisfies `match`; false after `limit`.
  bool wait_tunnel_reply(const std::function<bool(const std::string&)>& match,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Visitors' streams opened on the link so far.
  uint32_t tunnel_streams() const;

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
