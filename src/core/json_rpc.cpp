#include "core/json_rpc.hpp"

#include <sys/types.h>

#include <cstdlib>
#include <string>

#include "core/text.hpp"

namespace quelt_lib::core::json_rpc {

namespace {

enum class LineRead { Line, TooLong, End };

// The next line without its line feed, kept only while it fits in `max_line` bytes; a longer one
// is read to its end and dropped. The caller holds the stream's lock.
LineRead read_line(std::FILE* in, std::string& line, size_t max_line) {
  line.clear();
  bool too_long = false;
  for (;;) {
    const int c = getc_unlocked(in);
    if (c == EOF) {
      if (too_long) return LineRead::TooLong;
      return line.empty() ? LineRead::End : LineRead::Line;  // a last line without its line feed
    }
    if (c == '\n') return too_long ? LineRead::TooLong : LineRead::Line;
    if (too_long) continue;
    if (line.size() == max_line) {
      too_long = true;
      std::string().swap(line);
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
}

void write_answer(std::FILE* out, std::string answer) {
  answer.push_back('\n');
  std::fwrite(answer.data(), 1, answer.size(), out);
  std::fflush(out);
}

}  // namespace

ServeEnd serve_lines(std::FILE* in, std::FILE* out, const LineHandler& handle, size_t max_line,
                     bool answer_too_long) {
  std::string raw;
  ServeEnd end = ServeEnd::InputEnded;
  // One reader for the whole session: nothing else may take lines from under us.
  flockfile(in);
  for (;;) {
    const LineRead read = read_line(in, raw, max_line);
    if (read == LineRead::End) break;  // end of input or a read error
    if (read == LineRead::TooLong) {
      if (!answer_too_long) continue;
      // Its id is unknown, so the answer carries none, as for a message that cannot be parsed.
      write_answer(out, json::to_compact(error_reply(json::Value(), kInvalidRequest,
                                                     kLineTooLongMessage + std::to_string(max_line) + " bytes")));
      continue;
    }
    if (!text::is_valid_utf8(raw)) {
      end = ServeEnd::NotUtf8;  // read as a failed read: the stream is not ours to guess at
      break;
    }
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
    if (answer) write_answer(out, std::move(*answer));
  }
  funlockfile(in);
  return end;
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
