// A stand-in for the local model gateway: the loopback server with the gateway's routes scripted
// (hello, catalogue, completions), each of which can be given any status, delay, silence, trickle
// or body instead, and every request recorded.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "support/loopback_server.hpp"

namespace quelt_test {

class GatewayStub : public LoopbackServer {
 public:
  static constexpr const char* kHello = "/api/hello";
  static constexpr const char* kModels = "/v1/models";
  static constexpr const char* kCompletions = "/v1/chat/completions";

  GatewayStub() {
    route(kHello, 200, R"({"name":"wrenko","version":"0.9.1-stub"})");
    route(kModels, 200, R"({"data":[{"id":"m1","display_name":"Model One"}]})");
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

  void route(std::string target, int status, std::string body) {
    on_target(std::move(target), [&](LoopbackServer& s) { s.answer(status, std::move(body)); });
  }

  // A chat completion reply with one choice whose content is `content` (already JSON text).
  static std::string completion(std::string_view content, std::string_view finish = "stop",
                                std::string_view role = "assistant", std::string_view usage = "") {
    std::string body = R"({"choices":[{"finish_reason":")" + std::string(finish) + R"(","message":{"role":")" +
                       std::string(role) + R"(","content":)" + quoted(content) + "}}]";
    if (!usage.empty()) body += R"(,"usage":)" + std::string(usage);
    return body + "}";
  }

  // JSON string of `text` (quotes, backslashes and controls escaped).
  static std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u%04x", c);
        out += hex;
      } else {
        out += c;
      }
    }
    return out + "\"";
  }
};

}  // namespace quelt_test
