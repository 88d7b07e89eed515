// The bare Boost.Beast phone the mobile benches drive both servers with: blocking, on loopback,
// text frames, no fragmenting of its own messages.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/loopback.hpp"
#include "mobile/creds.hpp"
#include "mobile/gateway.hpp"

namespace quelt_bench {

// Connects to a WebSocket server on loopback and exchanges whole text messages with it, one
// blocking call at a time. Reads share one buffer, emptied before the next message comes in, so a
// message must be copied or searched before another read. The second class runs the gateway's
// listener on a thread, waits for its port to answer, then sends the hello, so its phone is handed
// out ready for requests.
class Phone {
 public:
  explicit Phone(uint16_t port) : ws_(ioc_) {
    namespace asio = boost::asio;
    ws_.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws_.auto_fragment(false);
    ws_.read_message_max(64u << 20);
    ws_.handshake("127.0.0.1", "/");
    ws_.text(true);
  }
  // The close takes an error code because a link the server has already ended would otherwise
  // throw out of the destructor.
  ~Phone() {
    boost::beast::error_code ec;
    ws_.close(boost::beast::websocket::close_code::normal, ec);
  }
  void send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
  std::string exchange(const std::string& text) {
    send(text);
    return next();
  }
  // The next message's text.
  std::string next() {
    read();
    return boost::beast::buffers_to_string(buffer_.data());
  }
  // Reads `n` messages.
  void take(size_t n) {
    for (size_t i = 0; i < n; ++i) read();
  }
  // Reads until a message holding `marker`; returns how many came before it.
  size_t until(std::string_view marker) {
    // The count starts at zero and leaves out the marker's own message: a start frame, 256 chunks
    // and then the end frame give 257.
    for (size_t n = 0;; ++n) {
      read();
      const auto data = buffer_.data();
      if (std::string_view(static_cast<const char*>(data.data()), data.size()).find(marker) != std::string_view::npos) {
        return n;
      }
    }
  }

 private:
  void read() {
    // Beast appends to the buffer, so without this the last message would still stand in front of
    // the new one.
    buffer_.consume(buffer_.size());
    ws_.read(buffer_);
  }

  // Declared before the stream, which is built on it and must be destroyed first.
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
};

// The gateway's listener on loopback with these handles, and one phone past its hello.
class GatewayOnLoopback {
 public:
  explicit GatewayOnLoopback(quelt_lib::mobile::GatewayHandles handles) : handles_(std::move(handles)) {
    namespace core = quelt_lib::core;
    uint16_t port = 0;
    // The returned socket is a temporary that ends with this statement; just the port number is
    // kept, for the listener to bind.
    if (!core::bind_free_loopback_port(port).ok()) fail("no loopback port");
    quelt_lib::mobile::GatewayOptions options;
    options.bindAddress = "127.0.0.1";
    listener_ = std::thread(
        [this, port, options] { quelt_lib::mobile::run_mobile_gateway_listener(handles_, 0, port, options); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!core::loopback_port_answers(port, std::chrono::milliseconds(100)) &&
           std::chrono::steady_clock::now() < deadline) {
    }
    phone_ = std::make_unique<Phone>(port);
    if (phone_->exchange(R"({"type":"hello","token":")" + quelt_lib::mobile::mobile_token() + "\"}").find("ok") ==
        std::string::npos) {
      fail("the gateway refused the phone");
    }
    // Left unread, these two would be counted by the first `until`, making 259 of 257.
    phone_->take(2);  // sessions, queues
  }
  ~GatewayOnLoopback() {
    // The phone goes first, while the listener still runs, because Beast's close waits for the
    // peer's answer.
    phone_.reset();
    handles_.mobile->gatewayGen->fetch_add(1);
    listener_.join();
  }
  Phone& phone() { return *phone_; }
  const quelt_lib::mobile::GatewayHandles& handles() const { return handles_; }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
  }

  quelt_lib::mobile::GatewayHandles handles_;
  std::thread listener_;
  std::unique_ptr<Phone> phone_;
};

}  // namespace quelt_bench
