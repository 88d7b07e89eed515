/*
 * Carries one relayed HTTP request to a local server and its answer back as frames. The request's
 * JSON description becomes an HTTP/1.1 head; the worker loop then alternates between passing on
 * input and reading the answer. Bytes read go through feed_tunnel_response, which collects the
 * head, sends it as RESP_HEAD and leaves the rest to the body function, whose framing the head
 * decided. TunnelResponseState links these steps: `ended` means the closing frame is settled and
 * `gone` that the sink refused a frame, and either one stops all further output.
 */
#include "tunnel/http_forward.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/args.hpp"
#include "core/text.hpp"
#include "tunnel/detail/local_stream.hpp"
#include "tunnel/frames.hpp"
#include "tunnel/streams.hpp"

namespace quelt_lib::tunnel {

namespace {

namespace json = core::json;
using core::text::ascii_lower;

bool is_tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }
// The explicit length of 3 is needed: without it the literal would end at its NUL and that
// character would go unnoticed.
bool breaks_line(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

std::string text_member(const json::Value& request, std::string_view key, std::string_view fallback) {
  const json::Value* v = request.is_object() ? request.find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->str() : std::string(fallback);
}

// The views point into `value`, which must outlive them. Array items that are not strings are
// skipped, and another kind of value gives an empty list.
std::vector<std::string_view> strings_of(const json::Value& value) {
  std::vector<std::string_view> out;
  if (value.is_string()) out.push_back(value.str());
  if (value.is_array()) {
    for (const json::Value& item : value.items()) {
      if (item.is_string()) out.push_back(item.str());
    }
  }
  return out;
}

// The request line and the copied headers; `replace` gives the line written in place of a
// member (by lower-cased name): nullopt copies it, "" drops it.
core::Result<std::string> build_head(const json::Value& request,
                                     const std::function<std::optional<std::string>(const std::string&)>& replace) {
  const std::string method = text_member(request, "method", "GET");
  const std::string url = text_member(request, "url", "/");
  if (!is_token(method)) return core::fail(kRefusedHead);
  // Besides a path only "*" is accepted, the target HTTP defines for a server-wide OPTIONS.
  if ((url.empty() || url.front() != '/') && url != "*") return core::fail(kRefusedHead);
  // A space would add a part to the request line, and a line break would end it early.
  if (url.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos) return core::fail(kRefusedHead);

  std::string head = method + " " + url + " HTTP/1.1\r\n";
  std::optional<std::string> length;
  bool chunkedOrEncoded = false;
  const json::Value* headers = request.is_object() ? request.find("headers") : nullptr;
  if (headers != nullptr && headers->is_object()) {
    for (const json::Member& m : headers->members()) {
      const std::string lower = ascii_lower(m.key);
      // Asked before the checks below, since the member's own value does not reach the head once
      // it is replaced or dropped.
      if (std::optional<std::string> line = replace(lower)) {
        head += *line;
        continue;
      }
      const std::vector<std::string_view> values = strings_of(m.value);
      if (values.empty()) continue;
      if (!is_token(m.key)) return core::fail(kRefusedHead);
      for (std::string_view v : values) {
        if (breaks_line(v)) return core::fail(kRefusedHead);
        // Two framings, or two lengths, let the local server and the relay disagree on where
        // the request ends.
        if (lower == "transfer-encoding") chunkedOrEncoded = true;
        if (lower == "content-length") {
          std::string trimmed(core::text::trim(v));
          if (length && *length != trimmed) return core::fail(kRefusedHead);
          length = std::move(trimmed);
        }
      }
      // Checked after each member, so the order does not matter: whichever of the two headers
      // comes second triggers the refusal.
      if (chunkedOrEncoded && length) return core::fail(kRefusedHead);
      append_tunnel_header_lines(head, m.key, m.value);
    }
  }
  return head;
}

// Sixteen digits fill 64 bits exactly, so with longer input refused the shift cannot lose any.
// "1a" gives 1 * 16 + 10 = 26.
std::optional<uint64_t> parse_hex(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    n = (n << 4) | static_cast<uint64_t>(d);
  }
  return n;
}

// These headers describe a single connection, not the message. Transfer-Encoding in particular
// would be untrue on the relay's side, as chunked bodies are unpacked before they are sent.
bool hop_by_hop(const std::string& lower) {
  static constexpr std::string_view kHop[] = {"te",         "trailer",           "upgrade",
                                              "connection", "keep-alive",        "transfer-encoding",
                                              "proxy-authenticate", "proxy-authorization"};
  return std::find(std::begin(kHop), std::end(kHop), lower) != std::end(kHop);
}

// Adds a value under `name`; a repeated name turns the member into an array in arrival order.
void add_header(json::ordered_json& headers, const std::string& name, std::string value) {
  auto it = headers.find(name);
  if (it == headers.end()) {
    headers[name] = std::move(value);
  } else if (it->is_array()) {
    it->push_back(std::move(value));
  } else {
    *it = json::ordered_json::array({*it, std::move(value)});
  }
}

// The first refusal by the sink is remembered in `gone`; from then on frames are discarded here
// without asking the sink again.
bool send(TunnelResponseState& state, const TunnelFrameSink& queue, std::string frame) {
  if (state.gone) return false;
  if (!queue(std::move(frame))) state.gone = true;
  return !state.gone;
}

void end(TunnelResponseState& state, uint32_t id, const TunnelFrameSink& queue) {
  state.ended = true;
  send(state, queue, send_tunnel_frame_header(RESP_END, id));
}

// Past an unreadable chunk size nothing more is body: later bytes must not be read as chunks,
// or what the relay gets would depend on how the local server's bytes were cut.
void stop_body(TunnelResponseState& state) {
  state.chunk_buffer.clear();
  state.mode = ResponseBodyMode::Pending;
}

// Parses the head without its blank line, picks the body framing and sends RESP_HEAD. The text is
// converted first because JSON strings must be valid UTF-8; `lines` holds views into that copy,
// which therefore has to stay alive and unchanged.
void handle_head(TunnelResponseState& state, std::string_view head, uint32_t id, const TunnelFrameSink& queue) {
  const std::string text = core::text::from_utf8_lossy(head);
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t crlf = text.find("\r\n", start);
    lines.push_back(std::string_view(text).substr(start, crlf == std::string::npos ? std::string::npos : crlf - start));
    if (crlf == std::string::npos) break;
    start = crlf + 2;
  }
  // The status line: at most three parts split at single spaces.
  std::string_view statusLine = lines.front();
  // Stands when the status line has no readable code. "HTTP/1.1 404 Not Found" gives 404 and "Not
  // Found", as the text after the second space is kept whole.
  uint64_t status = 502;
  std::string statusText;
  if (size_t sp1 = statusLine.find(' '); sp1 != std::string_view::npos) {
    std::string_view rest = statusLine.substr(sp1 + 1);
    size_t sp2 = rest.find(' ');
    if (auto code = core::args::parse_unsigned(core::text::trim(rest.substr(0, sp2)), 65535)) status = *code;
    if (sp2 != std::string_view::npos) statusText = std::string(rest.substr(sp2 + 1));
  }

  json::ordered_json headers = json::ordered_json::object();
  std::optional<uint64_t> length;
  bool chunked = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (lines[i].empty() || colon == std::string_view::npos) continue;
    std::string name(core::text::trim(lines[i].substr(0, colon)));
    std::string value(core::text::trim(lines[i].substr(colon + 1)));
    const std::string lower = ascii_lower(name);
    if (lower == "content-length") length = core::args::parse_unsigned(value, UINT64_MAX);
    if (lower == "transfer-encoding" && ascii_lower(value).find("chunked") != std::string::npos) chunked = true;
    if (!hop_by_hop(lower)) add_header(headers, name, std::move(value));
  }

  // Chunked wins over a length, as HTTP/1.1 prescribes. With neither, the body lasts until the
  // local server closes.
  if (chunked) {
    state.mode = ResponseBodyMode::Chunked;
  } else if (length) {
    state.mode = ResponseBodyMode::ContentLength;
    state.remaining = *length;
    headers["Content-Length"] = std::to_string(*length);
    // No body byte will arrive to trigger the end, so it is settled here. RESP_END still has to
    // follow RESP_HEAD and is therefore sent at the bottom.
    if (*length == 0) state.ended = true;
  } else {
    state.mode = ResponseBodyMode::UntilClose;
  }
  json::ordered_json frame = {{"status", status}, {"statusText", statusText}, {"headers", std::move(headers)}};
  state.head_sent = true;
  send(state, queue, tunnel_frame(RESP_HEAD, id, json::to_compact(frame)));
  if (state.ended) send(state, queue, send_tunnel_frame_header(RESP_END, id));
}

}  // namespace

void append_tunnel_header_lines(std::string& text, std::string_view name, const json::Value& value) {
  for (std::string_view v : strings_of(value)) {
    text.append(name).append(": ").append(v).append("\r\n");
  }
}

// Host and the connection headers are dropped while copying and written anew at the end, so each
// appears once. "Connection: close" asks the local server to close after its answer, which is what
// ends a body without a length.
core::Result<std::string> build_tunnel_request_head(const json::Value& request, uint16_t port) {
  std::string head = QUELT_TRY(build_head(request, [](const std::string& lower) -> std::optional<std::string> {
    if (lower == "host" || lower == "connection" || lower == "proxy-connection") return std::string();
    return std::nullopt;
  }));
  return head + "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

// Connection and Upgrade are copied here, as the handshake depends on them. Origin is rewritten to
// agree with the new Host, but only where the request had one.
core::Result<std::string> build_tunnel_upgrade_request(const json::Value& request, uint16_t port) {
  const std::string local = "127.0.0.1:" + std::to_string(port);
  std::string head = QUELT_TRY(build_head(request, [&](const std::string& lower) -> std::optional<std::string> {
    if (lower == "host") return std::string();
    if (lower == "origin") return "Origin: http://" + local + "\r\n";
    return std::nullopt;
  }));
  return head + "Host: " + local + "\r\n\r\n";
}

void feed_tunnel_response(TunnelResponseState& state, std::string_view bytes, uint32_t id, const TunnelFrameSink& queue) {
  if (state.ended || state.gone) return;
  if (state.head_sent) {
    stream_tunnel_response_body(state, bytes, id, queue);
    return;
  }
  // Only the new bytes and the three before them can complete the blank line.
  const size_t from = state.head_buffer.size() < 3 ? 0 : state.head_buffer.size() - 3;
  state.head_buffer.append(bytes);
  const size_t blank = state.head_buffer.find("\r\n\r\n", from);
  // The limit applies to the head alone: once the blank line is found its position counts, so body
  // bytes in the same read do not push a short head over it.
  if ((blank == std::string::npos ? state.head_buffer.size() : blank) > kMaxResponseHead) {
    state.ended = true;
    send(state, queue, send_tunnel_frame_header(RESP_ERROR, id));
    return;
  }
  if (blank == std::string::npos) return;
  // Moved out because handle_head and the body call work on views of it, while the state's own
  // buffer is emptied for good.
  std::string buffered = std::move(state.head_buffer);
  state.head_buffer.clear();
  handle_head(state, std::string_view(buffered).substr(0, blank), id, queue);
  // The 4 skips the blank line. Body bytes that came with the head go on at once; if the head
  // already ended the response, the call returns without sending.
  stream_tunnel_response_body(state, std::string_view(buffered).substr(blank + 4), id, queue);
}

void stream_tunnel_response_body(TunnelResponseState& state, std::string_view bytes, uint32_t id,
                                 const TunnelFrameSink& queue) {
  if (bytes.empty() || state.ended || state.gone) return;
  switch (state.mode) {
    case ResponseBodyMode::Pending:
      return;
    case ResponseBodyMode::ContentLength: {
      // Bytes past the announced length are dropped: with 10 remaining and 15 received, 10 are
      // sent, RESP_END follows and 5 are ignored.
      const size_t take = static_cast<size_t>(std::min<uint64_t>(state.remaining, bytes.size()));
      state.remaining -= take;
      if (!send(state, queue, tunnel_frame(RESP_BODY, id, bytes.substr(0, take)))) return;
      if (state.remaining == 0) end(state, id, queue);
      return;
    }
    case ResponseBodyMode::UntilClose:
      // No end can be seen in the bytes themselves; RESP_END comes from finish_tunnel_response
      // when the connection closes.
      send(state, queue, tunnel_frame(RESP_BODY, id, bytes));
      return;
    case ResponseBodyMode::Chunked:
      break;
  }
  // At the top of each round the buffer starts at a size line. "5\r\nhello\r\n" has its line end
  // at 1 and data at 3; the 7 bytes there cover 5 + 2, so "hello" is sent and all 10 bytes are
  // erased.
  std::string& buf = state.chunk_buffer;
  buf.append(bytes);
  while (buf.size() >= 2 && !state.gone) {
    const size_t crlf = buf.find("\r\n");
    if (crlf == std::string::npos) {
      // A size line that never ends is as unreadable as a bad one, and must not grow for ever.
      if (buf.size() > kMaxResponseHead) stop_body(state);
      return;
    }
    std::string_view sizeLine = std::string_view(buf).substr(0, crlf);
    // Cuts off chunk extensions: "1a;x=1" is read as "1a". Without a semicolon find returns npos
    // and the whole line stays.
    sizeLine = core::text::trim(sizeLine.substr(0, sizeLine.find(';')));
    const std::optional<uint64_t> size = parse_hex(sizeLine);
    if (!size) {
      stop_body(state);
      return;
    }
    // The zero chunk ends the body; trailer lines after it are discarded, not forwarded.
    if (*size == 0) {
      buf.clear();
      end(state, id, queue);
      return;
    }
    const size_t data = crlf + 2;
    const size_t have = buf.size() - data;
    // The first test keeps `*size + 2` from wrapping round to a small number. The 2 is the line
    // end after the data, which must have arrived as well.
    if (*size > UINT64_MAX - 2 || have < *size + 2) {
      // A chunk larger than a stream's budget goes out in pieces as it arrives rather than
      // waiting whole in memory; the size line left in the buffer counts down what is still to come.
      if (*size > kStreamBudget && have > 0) {
        // At least one byte is held back, because a rewritten size of 0 would read as the last
        // chunk. With *size + 1 bytes at hand, *size - 1 are sent and the new size line says 1.
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(have, *size - 1));
        if (!send(state, queue, tunnel_frame(RESP_BODY, id, std::string_view(buf).substr(data, piece)))) return;
        char line[24];
        int n = std::snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(*size - piece));
        // Replaces the old size line and the bytes just sent, so the buffer again starts with a
        // size line that fits what follows.
        buf.replace(0, data + piece, line, static_cast<size_t>(n));
      }
      return;
    }
    send(state, queue, tunnel_frame(RESP_BODY, id, std::string_view(buf).substr(data, static_cast<size_t>(*size))));
    buf.erase(0, data + static_cast<size_t>(*size) + 2);
  }
}

// Settles a response whose connection is over: RESP_END if the head went out, otherwise
// RESP_ERROR, since the relay has no status yet. Once `ended` is set it does nothing, so a second
// closing frame cannot follow.
void finish_tunnel_response(TunnelResponseState& state, uint32_t id, const TunnelFrameSink& queue) {
  if (state.ended) return;
  if (state.head_sent) {
    end(state, id, queue);
  } else {
    state.ended = true;
    send(state, queue, send_tunnel_frame_header(RESP_ERROR, id));
  }
}

void forward_tunnel_request(TunnelStreamJob job) {
  core::UniqueFd fd = detail::open_stream(job, build_tunnel_request_head(job.request, job.port), RESP_ERROR);
  // open_stream has by then queued the refusal and posted the id, so leaving without post_finished
  // avoids reporting the stream twice.
  if (!fd.open()) return;
  const TunnelFrameSink queue = [&job](std::string frame) { return job.queue(std::move(frame)); };
  TunnelResponseState state;
  std::string bytes;
  // Set once a write to the local server failed: its answer, if it had begun one, is read until
  // then (a server that refuses an upload often answers before it stops reading).
  std::optional<std::chrono::steady_clock::time_point> drainUntil;
  for (bool go = true; go && job.current() && !state.ended && !state.gone;) {
    if (drainUntil && std::chrono::steady_clock::now() >= *drainUntil) {
      finish_tunnel_response(state, job.id, queue);
      break;
    }
    // Once draining has begun the worker no longer writes; waiting input is taken and dropped
    // while the answer is read.
    switch (detail::worker_turn(job, fd.get(), bytes, !drainUntil)) {
      case detail::Turn::Stop:
        // No closing frame is due after an abort or a dropped channel, so the loop ends without
        // finish_tunnel_response.
        go = false;
        break;
      case detail::Turn::Idle:
        break;
      case detail::Turn::WriteFailed:
        // An answer has begun if its head was sent, part of it is buffered or unread bytes wait in
        // the socket. Otherwise nothing is worth waiting for and the request fails at once.
        if (state.head_sent || !state.head_buffer.empty() || detail::answer_waiting(fd.get())) {
          drainUntil = std::chrono::steady_clock::now() + detail::kDrainLimit;
        } else {
          finish_tunnel_response(state, job.id, queue);
        }
        break;
      case detail::Turn::Ended:
        finish_tunnel_response(state, job.id, queue);
        break;
      case detail::Turn::Bytes:
        feed_tunnel_response(state, bytes, job.id, queue);
        break;
    }
  }
  // Every way out of the loop passes here, so a stream that was opened is reported finished
  // exactly once.
  job.post_finished();
}

}  // namespace quelt_lib::tunnel
