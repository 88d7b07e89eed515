/*
 * Forwards one payload from stdin to the application over loopback HTTP, within a fixed time
 * limit. The hook relay works out a fallback from the payload before sending it, and prints either
 * a usable reply or that fallback. The status-line relay sends its payload and ignores the
 * outcome. Both take the port from the arguments, but the hook relay reads its tab and generation
 * from the environment and the status-line relay from options.
 */
#include "relay/relay.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>

#include "core/args.hpp"
#include "core/fd_io.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "relay/hook_answers.hpp"

namespace quelt_lib::relay {

namespace {

using namespace std::chrono_literals;
namespace json = core::json;

constexpr uint16_t kDefaultHookPort = 45913;
// The agent CLI waits on the relay for every hook event: past this the fallback is printed.
constexpr auto kRelayLimit = 800ms;

uint16_t port_option(const std::vector<std::string>& args) {
  std::optional<std::string> text = core::args::value(args, "--port");
  if (!text) return kDefaultHookPort;
  // The bound of 65535 makes the cast below lossless; text that does not parse within it gets the
  // default port, just like a missing option.
  std::optional<uint64_t> port = core::args::parse_unsigned(*text, 65535);
  return port ? static_cast<uint16_t>(*port) : kDefaultHookPort;
}

// Absent and unparsable text both become 0, which the two relays take as no generation and leave
// out of the request.
uint64_t u64_or_zero(const std::optional<std::string>& text) {
  if (!text) return 0;
  return core::args::parse_unsigned(*text, std::numeric_limits<uint64_t>::max()).value_or(0);
}

struct StdinBytes {
  std::string bytes;
  bool read_error = false;
};

StdinBytes read_stdin() {
  StdinBytes in;
  in.read_error = core::read_up_to(STDIN_FILENO, in.bytes, SIZE_MAX) != 0;
  return in;
}

// Write errors are ignored: the reader may be gone, and there is no one left to tell.
void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // The answer has no line break to trigger a flush, so it is pushed out here.
  std::fflush(stdout);
}

std::string_view hook_fallback(std::string_view payload) {
  json::ParseOptions options;
  options.track_positions = false;
  core::Result<json::Value> parsed = json::parse(payload, options);
  if (!parsed) return kEmptyHookAnswer;
  const std::string* event = json::string_member(*parsed, "hookEventName");
  // The event name dies with the parsed document on return, but the answers are views of string
  // literals and outlive it.
  return event != nullptr ? default_hook_answer(*event) : kEmptyHookAnswer;
}

// The application's answer when it is one JSON document from a successful request.
std::optional<std::string> usable_hook_answer(const core::Result<core::http::Response>& reply) {
  // An error status such as 404 is refused even if its body is valid JSON, so the agent gets the
  // fallback instead.
  if (!reply || reply->status >= 400) return std::nullopt;
  const std::string& body = reply->body;
  if (!core::text::is_valid_utf8(body)) return std::nullopt;
  json::ParseOptions options;
  options.track_positions = false;
  if (!json::parse(body, options)) return std::nullopt;
  return body;
}

}  // namespace

void run_hook_relay(const std::vector<std::string>& args) {
  const uint16_t port = port_option(args);
  StdinBytes in = read_stdin();
  // Input that is not UTF-8 becomes an empty payload: the request still goes out, and the fallback
  // is the empty answer because nothing parses.
  std::string payload = core::text::is_valid_utf8(in.bytes) ? std::move(in.bytes) : std::string();
  // Must be computed before the payload is moved into the request body.
  const std::string_view fallback = hook_fallback(payload);

  std::optional<std::string> answer;
  try {
    std::string tab = core::args::env_text("QUELT_TAB_ID").value_or("");
    uint64_t gen = u64_or_zero(core::args::env_text("QUELT_PTY_GEN"));
    std::string query;
    if (!tab.empty()) query = "tab=" + core::http::encode_query_value(tab);
    // Tab a with generation 7 gives tab=a&gen=7; without a tab it is gen=7 alone, and with neither
    // the target has no query.
    if (gen != 0) query += (query.empty() ? "gen=" : "&gen=") + std::to_string(gen);

    core::http::Request request;
    request.method = "POST";
    request.target = query.empty() ? "/quelt-hook" : "/quelt-hook?" + query;
    request.headers = {
        {"Content-Type", "application/json"},
        {"X-QUELT-Hook-Token", core::args::env_text("QUELT_ENGINEERING_HOOK_TOKEN").value_or("")},
    };
    request.body = std::move(payload);
    answer = usable_hook_answer(core::http::loopback_request(port, request, kRelayLimit));
  } catch (...) {
    // An exception while building or sending the request must still leave the agent with an
    // answer, so it ends in the fallback.
    answer.reset();
  }
  write_stdout(answer ? std::string_view(*answer) : fallback);
}

void run_statusline_relay(const std::vector<std::string>& args) {
  const uint16_t port = port_option(args);
  const std::string tab = core::args::value(args, "--tab").value_or("");
  const uint64_t gen = u64_or_zero(core::args::value(args, "--gen"));
  StdinBytes in = read_stdin();
  // Nobody waits for output here, so unusable input simply ends the relay without a request.
  if (in.read_error || !core::text::is_valid_utf8(in.bytes) || core::text::is_blank(in.bytes)) return;

  core::http::Request request;
  request.method = "POST";
  request.target = "/quelt-statusline?tab=" + core::http::encode_query_value(tab);
  if (gen != 0) request.target += "&gen=" + std::to_string(gen);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(in.bytes);
  (void)core::http::loopback_request(port, request, kRelayLimit);
}

}  // namespace quelt_lib::relay
