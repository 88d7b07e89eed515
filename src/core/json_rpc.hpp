// JSON-RPC 2.0 over lines of standard input and output, as the stdio MCP servers speak it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quelt_lib::core::json_rpc {

// The answer line for one message, or nullopt when the message gets no answer.
using LineHandler = std::function<std::optional<std::string>(const json::Value& message)>;

inline constexpr int kInvalidRequest = -32600;
inline constexpr const char* kLineTooLongMessage = "Invalid Request: line longer than ";
// The longest line kept, unless the server says otherwise.
inline constexpr size_t kDefaultMaxLine = size_t(2) << 20;

// Reads `in` one line at a time until end of input, a read error or a line that is not UTF-8
// (which counts as a read error). Each line is trimmed; blank lines and lines that are not one
// JSON document are skipped without an answer. A line longer than `max_line` bytes is never held whole: it is read to its end, skipped
// and answered with kInvalidRequest and a null id. An answer is written to `out` with a line break
// and flushed before the next line is read, so answers keep the order of the input. Write errors
// are ignored; a handler that throws gives no answer. Tells why the loop ended, so that a server
// can tell broken input from a finished session. Without `answer_too_long` an overlong line is
// skipped unanswered like any other broken line.
enum class ServeEnd { InputEnded, NotUtf8 };
ServeEnd serve_lines(std::FILE* in, std::FILE* out, const LineHandler& handle, size_t max_line = kDefaultMaxLine,
                     bool answer_too_long = true);

// True for a message that expects a reply: an object with an "id" member.
bool is_request(const json::Value& message);

// {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<message>}}
json::ordered_json error_reply(const json::Value& id, int code, std::string_view message);

inline constexpr int kParseError = -32700;
inline constexpr const char* kParseErrorMessage = "Parse error";
inline constexpr int kMethodNotFound = -32601;
inline constexpr const char* kMethodNotFoundMessage = "Method not found";
// Its message is the refusal's own text.
inline constexpr int kInvalidParams = -32602;

}  // namespace quelt_lib::core::json_rpc
