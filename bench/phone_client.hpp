// The bare Boost.Beast phone the mobile benches drive both servers with: blocking, on loopback,
// text frames, no fragmenting of its own messages.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace quelt_bench {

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
    buffer_.consume(buffer_.size());
    ws_.read(buffer_);
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace quelt_bench
