// A DevTools endpoint of our own on 127.0.0.1: the discovery GETs answered as scripted and a
// WebSocket that records each request frame and answers it through a script, so the client can
// be driven through every reply a page engine may give.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.hpp"
#include "core/json.hpp"
#include "net/websocket.hpp"

namespace quelt_test {

class DevToolsStub {
 public:
  // The answer to one request frame: the whole reply frame to send, or nothing (silence).
  using Responder = std::function<std::optional<std::string>(const quelt_lib::core::json::Value& request)>;

  // Answers /json/version with its own WebSocket address and /json/list with one page target of
  // "http://127.0.0.1:5173/" (id "T1"); attachToTarget gives "S1", Runtime.enable {}, and a
  // screenshot the data "iVBORw0KGgo=" (the PNG signature).
  DevToolsStub();
  ~DevToolsStub();
  DevToolsStub(const DevToolsStub&) = delete;
  DevToolsStub& operator=(const DevToolsStub&) = delete;

  uint16_t port() const { return port_; }
  std::string ws_url() const;

  void set_http(const std::string& path, std::string body);  // 200 with that body
  void set_responder(Responder responder);
  // Sent to every open WebSocket as it is.
  void push(const std::string& frame);
  // Closes the open WebSockets (the peer's side of a page going away).
  void close_sockets();

  std::vector<std::string> http_paths() const;
  std::vector<std::string> frames() const;  // request frames received, in order
  std::vector<std::string> methods() const;
  int sockets_opened() const;
  // The headers of the last upgrade request.
  std::vector<quelt_lib::core::http::Header> upgrade_headers() const;
  // Waits up to 3 s for `count` frames.
  bool wait_frames(size_t count) const;

  static std::string reply(uint64_t id, const std::string& resultJson);

 private:
  void accept_loop();
  void serve(quelt_lib::core::UniqueFd fd);
  void serve_socket(std::shared_ptr<quelt_lib::net::ws::Connection> socket);

  quelt_lib::core::UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> http_;
  Responder responder_;
  std::vector<std::string> httpPaths_;
  std::vector<std::string> frames_;
  std::vector<std::shared_ptr<quelt_lib::net::ws::Connection>> sockets_;
  std::vector<std::thread> workers_;
  std::vector<quelt_lib::core::http::Header> upgradeHeaders_;
  int opened_ = 0;
};

}  // namespace quelt_test
