#include "core/http_client.hpp"

#include "core/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/fd_io.hpp"
#include "core/fs.hpp"
#include "core/loopback.hpp"

namespace quelt_lib::core::http {

namespace {

using Clock = std::chrono::steady_clock;


// Writes all of `bytes`, polling for room whenever the socket is full. The wait callback can only
// hand back an errno number, so the full error of wait_ready is kept in `waited` and preferred
// over the bare ETIMEDOUT text.
Status send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  Status waited;
  const int err = write_all(fd, bytes, {.socket = true, .wait = [&] {
                                          waited = wait_ready(fd, POLLOUT, deadline);
                                          return waited ? 0 : ETIMEDOUT;
                                        }});
  if (err == 0) return {};
  if (!waited) return waited;
  return fail(os_error_text(err));
}

// The reply as it arrives, read on demand within the deadline.
class ReplyReader {
 public:
  // The reader borrows the descriptor, so its owner must outlive it. `max` bounds everything
  // received, that is heads, interim answers and chunk framing as well as the body.
  ReplyReader(int fd, Clock::time_point deadline, size_t max)
      : fd_(fd), deadline_(deadline), max_(max) {}

  // Bytes are only appended, so offsets stay valid, but an append may move the storage: a
  // string_view into it must not be used after a call to fill.
  std::string buf;
  bool eof = false;
  size_t end = 0;  // once a reply is read: where it ends in `buf`

  // Reads at least one more byte, or sets eof.
  Status fill() {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        // Checked before appending, so the buffer never grows past `max_`.
        if (buf.size() + static_cast<size_t>(n) > max_) return fail("reply too large");
        buf.append(chunk, static_cast<size_t>(n));
        return {};
      }
      if (n == 0) {
        eof = true;
        return {};
      }
      if (errno == EINTR) continue;
      // Reading comes first and polling only when nothing is waiting, which relies on the
      // descriptor being non-blocking.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Status w = wait_ready(fd_, POLLIN, deadline_);
        if (!w) return w;
        continue;
      }
      return fail(os_error_text(errno));
    }
  }

  // Position of the next "\r\n" at or after `from`, reading more as needed.
  Result<size_t> find_crlf(size_t from) {
    for (;;) {
      // The search starts again at `from` after each read, so a "\r" that ends one read and the
      // "\n" that begins the next are still found as a pair.
      size_t at = buf.find("\r\n", from);
      if (at != std::string::npos) return at;
      if (eof) return fail("connection closed in the middle of the reply");
      QUELT_TRY(fill());
    }
  }

  // Makes sure `n` bytes are buffered.
  Status need(size_t n) {
    while (buf.size() < n) {
      if (eof) return fail("connection closed in the middle of the reply");
      Status s = fill();
      if (!s) return s;
    }
    return {};
  }

  // For a body with no stated length, where the peer's close is the only end mark.
  Status read_to_eof() {
    while (!eof) {
      Status s = fill();
      if (!s) return s;
    }
    return {};
  }

 private:
  int fd_;
  Clock::time_point deadline_;
  size_t max_;
};

// Strips spaces and tabs only, and returns a view into the same storage as its argument.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Setting bit 0x20 folds "A" to "Z" onto "a" to "z", so one range test covers both cases; no other
// byte lands in that range.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty name is refused, so a header line that starts with ":" fails.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Visible ASCII only: a space, CR, LF, '#' or control byte would end or change the request line.
bool is_valid_target(std::string_view t) {
  if (t.empty() || t.front() != '/') return false;
  for (unsigned char c : t) {
    if (c <= 0x20 || c >= 0x7f || c == '#') return false;
  }
  return true;
}

// Refuses CR and LF above all, since they would end the field and let a value add header lines of
// its own. Tabs, bytes from 0x80 up and an empty value pass.
bool is_valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

Result<uint64_t> parse_decimal(std::string_view s) {
  // Eighteen digits stay below 10^18, so neither the sum here nor a buffer offset added to it
  // later can overflow 64 bits. Signs and blanks are refused as non-digits.
  if (s.empty() || s.size() > 18) return fail("bad number");
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("bad number");
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

Result<uint64_t> parse_hex(std::string_view s) {
  // Fifteen hex digits fill at most 60 bits, which leaves room for read_chunked to add its offset
  // and 2 without wrapping. "1a" gives 1, then 1 * 16 + 10 = 26.
  if (s.empty() || s.size() > 15) return fail("bad chunk size");
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return fail("bad chunk size");
    n = n * 16 + static_cast<uint64_t>(d);
  }
  return n;
}

// Status line and header fields of one head ("\r\n\r\n" excluded).
Status parse_head(std::string_view head, Response& out) {
  // With no header fields the head is the status line alone: `eol` is npos, substr takes
  // everything and the loop below does not run.
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // "HTTP/1.x 200 OK": the reason phrase may be empty or missing.
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ') {
    return fail("malformed status line");
  }
  std::string_view code = status_line.substr(9, 3);
  // The code sits at offsets 9 to 11, so "HTTP/1.1 200" is complete at 12 characters, while
  // "HTTP/1.1 2000" is refused here.
  if (status_line.size() > 12 && status_line[12] != ' ') return fail("malformed status line");
  Result<uint64_t> status = parse_decimal(code);
  if (!status || code.size() != 3) return fail("malformed status line");
  out.status = static_cast<int>(*status);
  out.headers.clear();
  // `eol` is the line break before the next field. The last field has none after it, because the
  // caller cut the head off there, so it runs to the end of `head`.
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view line = head.substr(start, eol == std::string_view::npos ? head.npos : eol - start);
    size_t colon = line.find(':');
    // The token test also refuses a blank before the colon and a continuation line that starts
    // with a blank.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
      return fail("malformed header line");
    }
    out.headers.push_back(Header{std::string(line.substr(0, colon)),
                                 std::string(trim_ows(line.substr(colon + 1)))});
  }
  return {};
}

// Decodes a chunked body starting at `pos` of the reader's buffer.
Result<std::string> read_chunked(ReplyReader& r, size_t pos) {
  std::string body;
  for (;;) {
    Result<size_t> eol = r.find_crlf(pos);
    QUELT_RETURN_IF_ERROR(eol);
    std::string_view line(r.buf.data() + pos, *eol - pos);
    // Chunk extensions after ";" are dropped. The line must be parsed before need() runs, since
    // that may move the buffer it points into.
    line = trim_ows(line.substr(0, line.find(';')));
    Result<uint64_t> size = parse_hex(line);
    QUELT_RETURN_IF_ERROR(size);
    pos = *eol + 2;
    if (*size == 0) break;
    QUELT_TRY(r.need(pos + *size + 2));
    if (r.buf.compare(pos + *size, 2, "\r\n") != 0) return fail("malformed chunk");
    body.append(r.buf, pos, *size);
    pos += *size + 2;
  }
  // Trailer fields up to the empty line; a peer that closes right after the last chunk is let be.
  for (;;) {
    size_t eol = r.buf.find("\r\n", pos);
    if (eol == std::string::npos) {
      if (r.eof) break;
      QUELT_TRY(r.fill());
      continue;
    }
    // A line break right at `pos` is the empty line that closes the trailer; fields before it are
    // skipped, not returned.
    bool empty = eol == pos;
    pos = eol + 2;
    if (empty) break;
  }
  return body;
}

// Reads one final reply and sets `r.end`. The body's extent is chosen in order: none for statuses
// that carry none, then chunked, then Content-Length, then everything up to the close.
Result<Response> read_reply(ReplyReader& r) {
  size_t start = 0;
  for (;;) {
    size_t end;
    for (;;) {
      end = r.buf.find("\r\n\r\n", start);
      if (end != std::string::npos) break;
      if (r.eof) {
        // Compared with `start`, not zero: interim answers already passed do not count as the
        // beginning of a reply.
        return fail(r.buf.size() == start ? "connection closed without a reply"
                                          : "connection closed in the middle of the reply");
      }
      QUELT_TRY(r.fill());
    }
    Response resp;
    QUELT_TRY(parse_head(std::string_view(r.buf).substr(start, end - start), resp));
    size_t body_at = end + 4;
    // An interim answer (100 Continue and the like) is followed by the real one.
    if (resp.status >= 100 && resp.status < 200 && resp.status != 101) {
      start = body_at;
      continue;
    }
    // Of the codes below 200 only 101 gets this far; it is final and has no body to read.
    if (resp.status < 200 || resp.status == 204 || resp.status == 304) {
      r.end = body_at;
      return resp;
    }

    const std::string* te = resp.header("Transfer-Encoding");
    // Transfer-Encoding overrides Content-Length. Only the last coding frames the body, so "gzip,
    // chunked" is unchunked here and the result is still gzip data.
    if (te != nullptr) {
      std::string_view codings = *te;
      size_t comma = codings.rfind(',');
      std::string_view last = trim_ows(comma == codings.npos ? codings : codings.substr(comma + 1));
      if (text::ascii_iequals(last, "chunked")) {
        Result<std::string> body = read_chunked(r, body_at);
        QUELT_RETURN_IF_ERROR(body);
        resp.body = std::move(*body);
        r.end = r.buf.size();
        return resp;
      }
    } else {
      std::optional<uint64_t> length;
      for (const Header& h : resp.headers) {
        if (!text::ascii_iequals(h.name, "Content-Length")) continue;
        Result<uint64_t> n = parse_decimal(h.value);
        // Repeated fields are accepted when they agree; two different lengths would leave the end
        // of the body ambiguous.
        if (!n || (length && *length != *n)) return fail("bad Content-Length");
        length = *n;
      }
      if (length) {
        QUELT_TRY(r.need(body_at + *length));
        resp.body = r.buf.substr(body_at, *length);
        r.end = body_at + *length;
        return resp;
      }
    }
    QUELT_TRY(r.read_to_eof());
    resp.body = r.buf.substr(body_at);
    r.end = r.buf.size();
    return resp;
  }
}

// The request's bytes, with Host, its length and `connection` as the Connection field.
Result<std::string> request_bytes(uint16_t port, const Request& request, std::string_view connection) {
  if (!is_token(request.method)) return fail("invalid request method");
  if (!is_valid_target(request.target)) return fail("invalid request target");
  std::string out;
  out.reserve(256 + request.body.size());
  out += request.method;
  out += ' ';
  out += request.target;
  out += " HTTP/1.1\r\nHost: 127.0.0.1:";
  out += std::to_string(port);
  out += "\r\n";
  for (const Header& h : request.headers) {
    // The caller's fields are copied as given, so Host, Content-Length and Connection should be
    // left to this function or they would go out twice.
    if (!is_token(h.name) || !is_valid_header_value(h.value)) return fail("invalid header " + h.name);
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  // An empty POST still states "Content-Length: 0"; only GET and HEAD without a body leave the
  // field out.
  bool bodiless = request.body.empty() && (request.method == "GET" || request.method == "HEAD");
  if (!bodiless) {
    out += "Content-Length: ";
    out += std::to_string(request.body.size());
    out += "\r\n";
  }
  out += "Connection: ";
  out += connection;
  out += "\r\n\r\n";
  out += request.body;
  return out;
}

}  // namespace

const std::string* Response::header(std::string_view name) const { return find_header(headers, name); }

Result<Response> loopback_request(uint16_t port, const Request& request,
                                  std::chrono::milliseconds limit, size_t max_reply) {
  // One point in time shared by connecting, sending and receiving, so a slow step leaves less for
  // the next.
  const Clock::time_point deadline = Clock::now() + limit;
  Result<std::string> out = request_bytes(port, request, "close");
  QUELT_RETURN_IF_ERROR(out);
  Result<UniqueFd> sock = connect_loopback(port, deadline);
  QUELT_RETURN_IF_ERROR(sock);
  QUELT_TRY(send_all(sock->get(), *out, deadline));
  ReplyReader reader(sock->get(), deadline, max_reply);
  Result<Response> resp = read_reply(reader);
  QUELT_RETURN_IF_ERROR(resp);
  if (request.method == "HEAD") resp->body.clear();
  return resp;
}

Result<Response> KeptLoopbackConnection::request(uint16_t port, const Request& request,
                                                 std::chrono::milliseconds limit, size_t max_reply) {
  const Clock::time_point deadline = Clock::now() + limit;
  Result<std::string> out = request_bytes(port, request, "keep-alive");
  QUELT_RETURN_IF_ERROR(out);
  // The kept connection belongs to one port; a request for another closes it.
  if (port != port_) {
    fd_.reset();
    port_ = port;
  }
  for (int attempt = 0;; ++attempt) {
    // Anything the kept connection holds before a request is sent (its end, or bytes no request
    // asked for) means it is no longer in step: a new one is opened.
    if (fd_.open()) {
      char byte;
      // Peeking leaves the byte in place and does not block. 0 means the peer closed, 1 means
      // stray bytes, and -1 with EAGAIN is the idle connection that may be reused.
      const ssize_t waiting = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (waiting >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) fd_.reset();
    }
    const bool reused = fd_.open();
    if (!reused) {
      Result<UniqueFd> sock = connect_loopback(port, deadline);
      QUELT_RETURN_IF_ERROR(sock);
      fd_ = std::move(*sock);
    }
    // A new reader for each attempt, so an empty buffer afterwards means this attempt kept no
    // reply bytes.
    ReplyReader reader(fd_.get(), deadline, max_reply);
    const Status sent = send_all(fd_.get(), *out, deadline);
    Result<Response> resp = sent ? read_reply(reader) : Result<Response>(fail(sent.error()));
    // More than the reply came: its length is wrong, and so would every later reply's start be.
    if (resp && reader.buf.size() > reader.end) resp = fail("reply longer than its length");
    if (resp) {
      const std::string* connection = resp->header("Connection");
      if (connection != nullptr && text::ascii_iequals(trim_ows(*connection), "close")) fd_.reset();
      if (request.method == "HEAD") resp->body.clear();
      return resp;
    }
    // After a failure the position in the stream is unknown, so the connection is dropped. A
    // second attempt is made only if the connection was a reused one and no reply had begun, as
    // when the peer closes an idle connection just as the request goes out. The deadline is not
    // extended for it.
    fd_.reset();
    if (!reused || !reader.buf.empty() || attempt > 0) return resp;
  }
}

// Sends `bytes` unchecked and collects the answer until the peer closes. `io_timeout` limits each
// single wait, not the whole exchange, and a peer that keeps the connection open ends it with
// kTimedOut even after a full reply.
Result<std::string> raw_loopback_exchange(uint16_t port, std::string_view bytes,
                                          std::chrono::milliseconds connect_limit,
                                          std::chrono::milliseconds io_timeout,
                                          size_t max_reply) {
  Result<UniqueFd> sock = connect_loopback(port, Clock::now() + connect_limit);
  QUELT_RETURN_IF_ERROR(sock);
  const int fd = sock->get();
  // From here on the socket's own send and receive limits bound each wait.
  int flags = ::fcntl(fd, F_GETFL);
  // The socket timeouts below act only on blocking calls, so the non-blocking flag has to go
  // first.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(io_timeout).count();
  timeval tv{};
  // 1500 ms is 1500000 microseconds, split into 1 second and 500000 microseconds. A zero timeval
  // would mean no limit at all.
  tv.tv_sec = static_cast<time_t>(usec / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(usec % 1000000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  if (const int err = write_all(fd, bytes, {.socket = true}); err != 0) {
    // On a blocking socket EAGAIN means that the send timeout ran out.
    return fail(err == EAGAIN || err == EWOULDBLOCK ? std::string(kTimedOut) : os_error_text(err));
  }
  std::string reply;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) break;
    if (n > 0) {
      if (reply.size() + static_cast<size_t>(n) > max_reply) return fail("reply too large");
      reply.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(kTimedOut);
    return fail(os_error_text(errno));
  }
  return reply;
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "é" (C3 A9) gives "%C3%A9"
// unless `keep` accepts those bytes.
std::string percent_encode(std::string_view value, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string encode_query_value(std::string_view value) {
  return percent_encode(value, [](unsigned char c) {
    // "&", "=", "+", "#" and "%" are left out because they have a meaning of their own in a query:
    // "a b&c" becomes "a%20b%26c".
    static constexpr std::string_view kKept = "-._~!$'()*,;:@/?";
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return alnum || (c < 0x80 && kKept.find(static_cast<char>(c)) != kKept.npos);
  });
}

}  // namespace quelt_lib::core::http
