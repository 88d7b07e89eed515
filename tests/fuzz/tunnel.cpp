// The tunnel link's side of forwarding: the relay's binary frames through a link session (streams
// kept, not run), the request head written for the local server from the relay's object, and the
// local server's response read into frames however its bytes are cut.
#include <chrono>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "tunnel/frames.hpp"
#include "tunnel/http_forward.hpp"
#include "tunnel/link_session.hpp"
#include "fuzz_support.hpp"

namespace quelt_fuzz {

namespace {

namespace ql = quelt_lib;
namespace tn = ql::tunnel;
namespace json = ql::core::json;

// Frames as they would reach the relay, and the session's own that came back.
void link_frames(InputReader& in) {
  tn::TunnelState state;
  std::vector<tn::TunnelStreamJob> kept;
  tn::TunnelLinkSession session(tn::TunnelLinkMembers::of(state), state.generation->load(),
                                [](std::string_view sub) -> std::optional<uint16_t> {
                                  if (sub == "app") return uint16_t{8080};
                                  return std::nullopt;
                                },
                                {}, [&kept](tn::TunnelStreamJob job, bool) { kept.push_back(std::move(job)); });
  session.set_stream_budget(64);
  // The kept streams' workers never take their input: a piece later, one over its budget has
  // stalled and is ended, while the others go on.
  session.set_input_stall(std::chrono::milliseconds(10));
  auto now = std::chrono::steady_clock::now();
  while (!in.empty()) {
    const std::string_view message = in.take_piece();
    if (!message.empty() && message.front() == '{') {
      (void)session.on_text(message);
    } else {
      session.on_binary(message);
    }
    now += std::chrono::seconds(1);
    session.end_stalled_streams(now);
    while (tn::OutgoingFrame* out = session.next_frame()) {
      auto frame = tn::read_tunnel_frame(out->bytes);
      if (!frame) property_failed("the session queued a frame without a header");
      session.frame_sent(out->bytes.size());
    }
    session.reap_finished();
  }
  // What a worker would write for each stream the session opened.
  for (const tn::TunnelStreamJob& job : kept) {
    (void)tn::build_tunnel_request_head(job.request, job.port);
    (void)tn::build_tunnel_upgrade_request(job.request, job.port);
  }
}

// A head written for the local server is one request: a request line, header lines, one blank line.
void request_head(std::string_view text) {
  auto parsed = json::parse(text, {.keep_duplicates = true, .track_positions = false});
  if (!parsed) return;
  for (bool upgrade : {false, true}) {
    auto head = upgrade ? tn::build_tunnel_upgrade_request(*parsed, 3000) : tn::build_tunnel_request_head(*parsed, 3000);
    if (!head) continue;
    const size_t blank = head->find("\r\n\r\n");
    if (blank + 4 != head->size()) property_failed("a request head with a blank line inside or none at the end", *head);
    if (head->find('\0') != std::string::npos) property_failed("a request head with a NUL", *head);
    size_t lines = 0, hosts = 0, lengths = 0, chunked = 0;
    std::string lengthValue;
    for (size_t start = 0; start < blank;) {
      const size_t end = head->find("\r\n", start);
      const std::string line = head->substr(start, end - start);
      if (line.find_first_of("\r\n") != std::string::npos) property_failed("a bare CR or LF in a request head", *head);
      if (lines++ > 0) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) property_failed("a header line without a name", line);
        std::string name = ql::core::text::ascii_lower(line.substr(0, colon));
        if (name == "host") ++hosts;
        if (name == "transfer-encoding") ++chunked;
        if (name == "content-length") {
          const std::string value(ql::core::text::trim(std::string_view(line).substr(colon + 1)));
          if (lengths++ > 0 && value != lengthValue) property_failed("two lengths in a request head", *head);
          lengthValue = value;
        }
      }
      start = end + 2;
    }
    if (hosts != 1) property_failed("a request head without exactly one Host", *head);
    if (chunked > 0 && lengths > 0) property_failed("a request head with two framings", *head);
  }
}

struct Decoded {
  std::string kinds;  // one letter per frame: H head, B body, E end, X error
  std::string head;
  std::string body;
};

// The response fed in the given pieces, then the local side's end.
Decoded decode(const std::vector<std::string_view>& pieces, bool finish) {
  Decoded out;
  tn::TunnelResponseState state;
  const tn::TunnelFrameSink sink = [&out](std::string frame) {
    auto read = tn::read_tunnel_frame(frame);
    if (!read || read->id != 7) property_failed("a response frame of another stream");
    if (!out.kinds.empty() && (out.kinds.back() == 'E' || out.kinds.back() == 'X')) {
      property_failed("a frame after the response ended", out.kinds);
    }
    switch (read->kind) {
      case tn::RESP_HEAD:
        if (!out.kinds.empty()) property_failed("a head after other frames", out.kinds);
        out.kinds += 'H';
        out.head = std::string(read->payload);
        if (!json::parse(out.head)) property_failed("a head frame that is not JSON", out.head);
        break;
      case tn::RESP_BODY:
        if (out.kinds.empty()) property_failed("a body before the head");
        if (out.kinds.back() != 'B') out.kinds += 'B';
        out.body.append(read->payload);
        break;
      case tn::RESP_END: out.kinds += 'E'; break;
      case tn::RESP_ERROR: out.kinds += 'X'; break;
      default: property_failed("a response frame of an unknown kind");
    }
    return true;
  };
  for (std::string_view piece : pieces) tn::feed_tunnel_response(state, piece, 7, sink);
  if (finish) tn::finish_tunnel_response(state, 7, sink);
  if (state.head_buffer.size() > tn::kMaxResponseHead + 4 || state.chunk_buffer.size() > tn::kMaxResponseHead + 24) {
    property_failed("a response buffer grows past its limit");
  }
  return out;
}

// However the local server's bytes are cut, the relay gets the same head, body and end.
void response(InputReader& in) {
  const uint8_t cuts = in.take_byte();
  const bool finish = (cuts & 0x80) != 0;
  const std::string_view bytes = in.rest();
  const Decoded whole = decode({bytes}, finish);
  std::vector<std::string_view> pieces;
  size_t step = 1 + (cuts & 0x3f);
  for (size_t at = 0; at < bytes.size(); at += step) pieces.push_back(bytes.substr(at, step));
  const Decoded cut = decode(pieces, finish);
  if (cut.kinds != whole.kinds || cut.head != whole.head || cut.body != whole.body) {
    property_failed("a response reads differently when its bytes come in pieces",
                    whole.kinds + " vs " + cut.kinds + ", body " + std::to_string(whole.body.size()) + " vs " +
                        std::to_string(cut.body.size()));
  }
}

}  // namespace

int tunnel_entry(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  switch (in.take_byte() % 4) {
    case 0: link_frames(in); break;
    case 1: request_head(in.rest()); break;
    case 2: response(in); break;
    case 3: {
      // A frame written and read back is the same frame.
      const uint8_t kind = in.take_byte();
      const std::string frame = tn::tunnel_frame(kind, 0x01020304u * kind, in.rest());
      auto read = tn::read_tunnel_frame(frame);
      if (!read || read->kind != kind || read->id != 0x01020304u * kind || read->payload != in.rest()) {
        property_failed("a tunnel frame does not read back");
      }
      (void)tn::read_tunnel_frame(in.rest());
      break;
    }
  }
  return 0;
}

}  // namespace quelt_fuzz
