#include "core/json_rpc.hpp"

#include <sys/types.h>

#include <cstdlib>

#include "core/text.hpp"

namespace quelt_lib::core::json_rpc {

void serve_lines(std::FILE* in, std::FILE* out, const LineHandler& handle) {
  char* buf = nullptr;
  size_t cap = 0;
  // One reader for the whole session: nothing else may take lines from under us.
  flockfile(in);
  for (;;) {
    ssize_t n = getline(&buf, &cap, in);
    if (n < 0) break;  // end of input or a read error
    std::string_view raw(buf, static_cast<size_t>(n));
    if (!text::is_valid_utf8(raw)) continue;
    std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    Result<json::Value> message = json::parse(line);
    if (!message.ok()) continue;
    std::optional<std::string> answer;
    try {
      answer = handle(*message);
    } catch (...) {
      answer.reset();
    }
    if (!answer) continue;
    answer->push_back('\n');
    std::fwrite(answer->data(), 1, answer->size(), out);
    std::fflush(out);
  }
  funlockfile(in);
  std::free(buf);
}

bool is_request(const json::Value& message) {
  return message.is_object() && message.find("id") != nullptr;
}

json::ordered_json error_reply(const json::Value& id, int code, std::string_view message) {
  json::ordered_json reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = json::to_nlohmann(id);
  json::ordered_json error;
  error["code"] = code;
  error["message"] = std::string(message);
  reply["error"] = std::move(error);
  return reply;
}

}  // namespace quelt_lib::core::json_rpc
