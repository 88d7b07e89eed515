/*
 * Answers image-provider requests from scripts the test sets, and relays others through a small
 * recording proxy. The server calls answer() on its connection threads; that waits while answers
 * are held, sorts the request by its target and takes a reply from the endpoint's queue or from
 * the files. The test changes queues, files and the hold flag from its own thread, so mu_ guards
 * them. The proxy rewrites a request to origin form, sends it to the upstream port and returns the
 * bytes that come back. parse_form and b64_images_answer help tests read and build bodies.
 */
#include "support/fake_image_api.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/ids.hpp"

namespace quelt_test {

FakeImageApi::FakeImageApi() {
  // The handler uses this object's lock and queues from server threads. server_ is the last member
  // declared, so it is destroyed first and its threads are joined while those members still exist.
  server_.handle([this](const RecordedRequest& request) { return answer(request); });
}

// A connection thread parked in answer() would keep the server's destructor waiting in join, so
// held answers are let go before the members are destroyed.
FakeImageApi::~FakeImageApi() { hold_answers(false); }

void FakeImageApi::hold_answers(bool held) {
  {
    std::lock_guard lock(mu_);
    held_ = held;
  }
  // Notified after the lock is dropped, so woken threads can take it at once. Several requests may
  // be parked, hence all are woken; after hold_answers(true) they would find held_ still set and
  // sleep on.
  released_.notify_all();
}

// answer() raises and lowers the count under one lock and gives that lock up only inside its wait,
// so a value above zero means requests are parked there.
size_t FakeImageApi::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::string FakeImageApi::base() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/v1"; }
std::string FakeImageApi::gemini_root() const {
  return "http://127.0.0.1:" + std::to_string(server_.port()) + "/v1beta";
}
std::string FakeImageApi::file_url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(server_.port()) + "/files/" + name;
}

void FakeImageApi::script(ImageEndpoint endpoint, std::vector<HandlerReply> replies) {
  std::lock_guard lock(mu_);
  // Replaces whatever was left of the earlier script instead of adding to it. An empty list brings
  // back the "not scripted" 404.
  queues_[endpoint] = std::deque<HandlerReply>(replies.begin(), replies.end());
}

void FakeImageApi::put_file(const std::string& name, std::string bytes) {
  std::lock_guard lock(mu_);
  files_[name] = std::move(bytes);
}

void FakeImageApi::script_file(const std::string& name, std::vector<HandlerReply> replies) {
  std::lock_guard lock(mu_);
  // A script for a name wins over bytes stored with put_file, even when the list is empty: the
  // answer is then a 404 with no body.
  fileQueues_[name] = std::deque<HandlerReply>(replies.begin(), replies.end());
}

ImageEndpoint FakeImageApi::endpoint_of(const RecordedRequest& r) {
  const std::string& t = r.target;
  if (t.starts_with("/files/")) return ImageEndpoint::File;
  // Targets are compared with their query string, so the asynchronous submit differs from a plain
  // generation only by "?async=true"; with any other query the target counts as Other.
  if (t == "/v1/images/generations?async=true") return ImageEndpoint::AsyncSubmit;
  if (t == "/v1/images/generations") return ImageEndpoint::Generations;
  if (t == "/v1/images/edits") return ImageEndpoint::Edits;
  if (t.starts_with("/v1/tasks/")) return ImageEndpoint::Poll;
  if (t.ends_with(":generateContent")) return ImageEndpoint::Gemini;
  return ImageEndpoint::Other;
}

std::vector<RecordedRequest> FakeImageApi::requests(ImageEndpoint endpoint) const {
  std::vector<RecordedRequest> out;
  // The server hands out a copy of its records, so moving entries out of it leaves the recorded
  // list whole.
  for (RecordedRequest& r : server_.requests()) {
    if (endpoint_of(r) == endpoint) out.push_back(std::move(r));
  }
  return out;
}

// The caller holds mu_. With replies [a, b] the calls give a, b, b, b: the last entry is copied
// but stays in the queue. The fallback is used only for an empty queue.
HandlerReply FakeImageApi::next(std::deque<HandlerReply>& queue, HandlerReply fallback) {
  if (queue.empty()) return fallback;
  HandlerReply r = queue.front();
  if (queue.size() > 1) queue.pop_front();
  return r;
}

HandlerReply FakeImageApi::answer(const RecordedRequest& request) {
  // The lock stays held from the end of the wait to the return, so two requests arriving together
  // cannot take the same step of a script.
  std::unique_lock lock(mu_);
  ++waiting_;
  released_.wait(lock, [&] { return !held_; });
  --waiting_;
  const ImageEndpoint endpoint = endpoint_of(request);
  if (endpoint == ImageEndpoint::File) {
    // 7 is the length of "/files/", so "/files/a.png" looks up "a.png".
    const std::string name = request.target.substr(7);
    if (auto q = fileQueues_.find(name); q != fileQueues_.end()) return next(q->second, HandlerReply::json(404, ""));
    auto f = files_.find(name);
    if (f == files_.end()) return HandlerReply::json(404, R"({"error":{"message":"no such file"}})");
    HandlerReply r = HandlerReply::json(200, f->second);
    r.contentType = "application/octet-stream";
    return r;
  }
  return next(queues_[endpoint], HandlerReply::json(404, R"({"error":{"message":"not scripted"}})"));
}

std::string b64_images_answer(const std::vector<std::string>& images) {
  std::string out = R"({"data":[)";
  for (size_t i = 0; i < images.size(); ++i) {
    out += (i == 0 ? "" : ",") + std::string(R"({"b64_json":")") + quelt_lib::core::base64_encode(images[i]) + "\"}";
  }
  return out + "]}";
}

// Each round starts with `at` on a delimiter. Only the closing one, followed by "--", returns the
// parts; a body that is cut short or malformed gives an empty list, even if earlier parts were
// read.
std::vector<FormPart> parse_form(const std::string& body, const std::string& boundary) {
  std::vector<FormPart> parts;
  const std::string delimiter = "--" + boundary;
  size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    if (body.compare(at, 2, "--") == 0) return parts;
    if (body.compare(at, 2, "\r\n") != 0) return {};
    const size_t headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) return {};
    const std::string head = body.substr(at + 2, headEnd - at - 2);
    // Searching from just after the blank line with the line break included lets a part hold any
    // bytes but that sequence. An empty part is found at headEnd + 4 and gets zero bytes.
    const size_t next = body.find("\r\n" + delimiter, headEnd + 4);
    if (next == std::string::npos) return {};
    FormPart part;
    part.bytes = body.substr(headEnd + 4, next - headEnd - 4);
    auto quoted = [&](const std::string& key) -> std::string {
      const size_t k = head.find(key + "=\"");
      if (k == std::string::npos) return {};
      const size_t start = k + key.size() + 2;
      return head.substr(start, head.find('"', start) - start);
    };
    // The leading "; " keeps this from matching the end of filename=". A key that is absent gives
    // an empty string, which is how a text field ends up without a fileName.
    part.name = quoted("; name");
    part.fileName = quoted("filename");
    if (size_t ct = head.find("Content-Type: "); ct != std::string::npos) {
      // 14 is the length of "Content-Type: ". When this is the last header no line break follows,
      // and the oversized count makes substr take the rest.
      part.contentType = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
    }
    parts.push_back(std::move(part));
    // Skips only the line break, so the next round finds `at` on the delimiter again.
    at = next + 2;
  }
  return {};
}

namespace {

// Sends `request` to 127.0.0.1:port and reads the answer until the server closes.
std::string forward(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string_view left = request;
    while (!left.empty()) {
      ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      left.remove_prefix(static_cast<size_t>(n));
    }
    char chunk[16384];
    // The end of the answer is the server's close, not a length, so the request must ask for
    // "Connection: close", as the proxy's does.
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      answer.append(chunk, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace

RecordingProxy::RecordingProxy(uint16_t upstream) : upstream_(upstream) {
  server_.handle([this](const RecordedRequest& r) {
    // "POST http://host/path HTTP/1.1" goes on as "POST /path HTTP/1.1".
    std::string target = r.target;
    if (size_t scheme = target.find("://"); scheme != std::string::npos) {
      size_t path = target.find('/', scheme + 3);
      target = path == std::string::npos ? "/" : target.substr(path);
    }
    std::string request = r.method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : r.headers) {
      // These headers are meant for the proxy itself, so the upstream does not get them; the
      // server's record of the request still has them.
      if (name == "Proxy-Authorization" || name == "Proxy-Connection") continue;
      request += name + ": " + value + "\r\n";
    }
    request += "Connection: close\r\n\r\n" + r.body;
    std::string answer = forward(upstream_, request);
    // forward() gives nothing when it cannot connect or the upstream closes silently; the client
    // then sees a 502. Otherwise the upstream's status line, headers and body pass on unchanged.
    if (answer.empty()) return HandlerReply::json(502, "");
    return HandlerReply::bytes(std::move(answer));
  });
}

std::string RecordingProxy::url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

}  // namespace quelt_test
