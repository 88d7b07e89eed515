// The local HTTP server: body caps by path, the whole-request and idle limits, one slow client
// beside a quick one, answers from other threads, the bounded wait for the handler, descriptors
// that children do not inherit, and stopping.
#include "core/http_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <mutex>
#include <thread>

#include "core/http_client.hpp"
#include "core/loopback.hpp"

namespace {

namespace http = quelt_lib::core::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection that sends what a well-behaved client would not, at its own pace.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    auto sock = quelt_lib::core::connect_loopback(port, Clock::now() + 5s);
    EXPECT_TRUE(sock.ok()) << sock.error();
    if (sock.ok()) fd_ = std::move(*sock);
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // Everything until the server closes; nullopt when it has not closed within `limit`.
  std::optional<std::string> read_to_close(std::chrono::milliseconds limit) {
    std::string out;
    const auto end = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  quelt_lib::core::UniqueFd fd_;
};

// A server whose handler answers "<method> <path> <body size>", or 413 for a body over its cap;
// it records the paths it was handed.
class ServerFixture : public ::testing::Test {
 protected:
  void start(http::ServerOptions options) {
    options.bodyLimit = [](std::string_view path) { return path == "/big" ? size_t(4096) : size_t(100); };
    options.handle = [this](std::shared_ptr<http::Exchange> request) {
      {
        std::lock_guard lock(mu_);
        handled_.emplace_back(request->path());
      }
      if (request->body_too_large()) return request->respond({413, {}, ""});
      request->respond({200,
                        {{"Content-Type", "text/plain"}},
                        request->method() + " " + std::string(request->path()) + " " +
                            std::to_string(request->body().size())});
    };
    auto server = http::Server::bind(std::move(options));
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->run().ok());
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  http::Response post(const std::string& target, const std::string& body) {
    http::Request request;
    request.method = "POST";
    request.target = target;
    request.body = body;
    auto reply = http::loopback_request(server_->port(), request, 10s);
    EXPECT_TRUE(reply.ok()) << reply.error();
    return reply.ok() ? *reply : http::Response{};
  }

  std::vector<std::string> handled() {
    std::lock_guard lock(mu_);
    return handled_;
  }

  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::vector<std::string> handled_;
};

std::string chunked_post(const std::string& target, const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + size + body + "\r\n0\r\n\r\n";
}

TEST_F(ServerFixture, BodiesOverTheirPathsCapAreFlaggedAndEmpty) {
  start({});
  struct Case {
    std::string target;
    size_t size;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/small", 100, 200, "POST /small 100"},  // exactly the cap fits
      {"/small", 101, 413, ""},
      {"/big?x=1", 4096, 200, "POST /big 4096"},  // the cap is chosen by the path alone
      {"/big", 4097, 413, ""},
      {"/small", 0, 200, "POST /small 0"},
  };
  for (const Case& c : cases) {
    http::Response r = post(c.target, std::string(c.size, 'a'));
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.size;
    EXPECT_EQ(r.body, c.body) << c.target << " " << c.size;
  }
  // With no length announced the cap holds as the chunks arrive.
  for (auto [size, status] : {std::pair{100, "200"}, std::pair{101, "413"}}) {
    RawClient raw(server_->port());
    raw.send(chunked_post("/small", std::string(size, 'c')));
    auto reply = raw.read_to_close(10s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->substr(0, 12), std::string("HTTP/1.1 ") + status) << size;
  }
}

TEST_F(ServerFixture, AnsweringCarriesHeadersAndClosesTheConnection) {
  start({});
  RawClient raw(server_->port());
  raw.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  auto reply = raw.read_to_close(10s);
  ASSERT_TRUE(reply.has_value()) << "the connection stayed open";
  EXPECT_NE(reply->find("Content-Type: text/plain\r\n"), std::string::npos) << *reply;
  EXPECT_NE(reply->find("Connection: close\r\n"), std::string::npos) << *reply;
  EXPECT_NE(reply->find("Content-Length: 12\r\n"), std::string::npos) << *reply;
  EXPECT_EQ(reply->substr(reply->size() - 12), "GET /small 0");
}

TEST_F(ServerFixture, AStalledRequestIsCutOffUnansweredWhileAQuickOneIsServed) {
  http::ServerOptions options;
  options.requestLimit = 1s;
  start(std::move(options));

  const auto began = Clock::now();
  RawClient stalled(server_->port());
  stalled.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{\"par");
  RawClient silent(server_->port());
  RawClient headless(server_->port());
  headless.send("POST /small HTTP/1.1\r\nHost: x\r\n");

  // The quick client is answered while the others still hold their connections.
  EXPECT_EQ(post("/small", "quick").body, "POST /small 5");
  EXPECT_EQ(stalled.read_to_close(1ms), std::nullopt) << "cut off before the quick one was answered";

  for (RawClient* slow : {&stalled, &silent, &headless}) {
    auto rest = slow->read_to_close(10s);
    ASSERT_TRUE(rest.has_value()) << "a stalled connection was never closed";
    EXPECT_EQ(*rest, "");
  }
  EXPECT_GE(Clock::now() - began, 1s);
  EXPECT_EQ(handled(), std::vector<std::string>{"/small"});  // only the quick one reached the handler
}

TEST_F(ServerFixture, TheIdleLimitRestartsWithEveryPartThatArrives) {
  http::ServerOptions options;
  options.requestLimit = 0ms;
  options.idleLimit = 500ms;
  start(std::move(options));

  // A body that trickles in over three times the idle limit, never pausing that long: answered.
  RawClient trickle(server_->port());
  trickle.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\n\r\n");
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(100ms);
    trickle.send("t");
  }
  auto answered = trickle.read_to_close(10s);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->substr(0, 12), "HTTP/1.1 200") << *answered;

  // One pause longer than the limit: cut off.
  RawClient pausing(server_->port());
  pausing.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
  auto cut = pausing.read_to_close(10s);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, "");
}

TEST(HttpServer, AnswersFromAnyThreadAndClosesWhenDropped) {
  http::ServerOptions options;
  options.handle = [](std::shared_ptr<http::Exchange> request) {
    if (request->path() == "/drop") return;  // the last holder lets go: the client sees a close
    std::thread([request] {
      std::this_thread::sleep_for(50ms);
      request->respond({202, {}, "later"});
      request->respond({500, {}, "ignored"});  // only the first answer counts
    }).detach();
  };
  auto server = http::Server::bind(std::move(options));
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE((*server)->run().ok());

  http::Request request;
  request.target = "/later";
  auto later = http::loopback_request((*server)->port(), request, 10s);
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(later->status, 202);
  EXPECT_EQ(later->body, "later");

  RawClient dropped((*server)->port());
  dropped.send("GET /drop HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(dropped.read_to_close(10s), std::optional<std::string>(""));
  (*server)->stop();
}

TEST(HttpServer, HeadersArriveInTheirOrderAndAreFoundIgnoringCase) {
  http::ServerOptions options;
  options.handle = [](std::shared_ptr<http::Exchange> request) {
    std::string listed;
    for (const http::Header& h : request->headers()) listed += h.name + "=" + h.value + ";";
    request->respond({200, {}, listed + "|" + request->header("x-TOKEN") + "|" + request->header("Missing")});
  };
  auto server = http::Server::bind(std::move(options));
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE((*server)->run().ok());
  RawClient raw((*server)->port());
  raw.send("GET /h?q=1 HTTP/1.1\r\nHost: x\r\nX-Token: first\r\nx-token: second\r\nB: \r\n\r\n");
  auto reply = raw.read_to_close(10s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->substr(reply->find("\r\n\r\n") + 4), "Host=x;X-Token=first;x-token=second;B=;|first|");
  (*server)->stop();
}

TEST(HttpServer, BindsTheAddressItIsGiven) {
  struct Case {
    std::string address;
    bool binds;
  };
  const Case cases[] = {{"127.0.0.1", true}, {"::1", true}, {"not an address", false}, {"192.0.2.1", false}};
  for (const Case& c : cases) {
    http::ServerOptions options;
    options.address = c.address;
    options.handle = [](std::shared_ptr<http::Exchange> request) { request->respond({204, {}, ""}); };
    auto server = http::Server::bind(std::move(options));
    if (!c.binds) {
      ASSERT_FALSE(server.ok()) << c.address;
      EXPECT_FALSE(server.error().empty());
      continue;
    }
    if (!server.ok() && c.address == "::1") continue;  // a machine without IPv6 loopback
    ASSERT_TRUE(server.ok()) << c.address << ": " << server.error();
    EXPECT_GT((*server)->port(), 0);
  }
  // A port that is taken fails with the bind error's text.
  auto first = http::Server::bind({});
  ASSERT_TRUE(first.ok());
  http::ServerOptions again;
  again.port = (*first)->port();
  auto second = http::Server::bind(std::move(again));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Address already in use");
}

TEST(HttpServer, StoppingInTheBackgroundFreesThePortAndStillAnswersTheRequestInHand) {
  std::promise<void> inHand;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  http::ServerOptions options;
  options.handle = [&inHand, released](std::shared_ptr<http::Exchange> request) {
    inHand.set_value();
    released.wait();
    request->respond({200, {}, "done"});
  };
  auto server = http::Server::bind(std::move(options));
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE((*server)->run().ok());
  const uint16_t port = (*server)->port();

  auto answer = std::async(std::launch::async, [port] {
    http::Request request;
    return http::loopback_request(port, request, 20s);
  });
  inHand.get_future().wait();
  const auto began = Clock::now();
  http::stop_in_background(std::move(*server));
  EXPECT_LT(Clock::now() - began, 1s);  // the caller does not wait for the handler

  bool freed = false;
  for (int i = 0; i < 200 && !freed; ++i) {
    freed = quelt_lib::core::loopback_port_bindable(port);
    if (!freed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(freed);
  release.set_value();
  auto reply = answer.get();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->body, "done");
}

// The handler is held by a first request while the others arrive: beyond the queue or the bytes
// in flight they are refused at once, small bodies go before large ones, and a request whose
// client has gone is never handed out.
TEST(HttpServer, TheWaitForTheHandlerIsBoundedAndTheGoneAreSkipped) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> handled;
  http::ServerOptions options;
  options.smallBodyLimit = 10;
  options.queueLimit = 2;
  options.bytesInFlightLimit = 1000;
  options.bodyLimit = [](std::string_view) { return size_t(2000); };
  options.handle = [&](std::shared_ptr<http::Exchange> request) {
    if (request->path() == "/hold") released.wait();
    {
      std::lock_guard lock(mu);
      handled.emplace_back(request->path());
    }
    request->respond({200, {}, ""});
  };
  auto server = http::Server::bind(std::move(options));
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE((*server)->run().ok());
  const uint16_t port = (*server)->port();
  auto post = [](const std::string& path, size_t size, size_t announced = 0) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(announced ? announced : size) +
           "\r\n\r\n" + std::string(size, 'x');
  };
  auto settle = [] { std::this_thread::sleep_for(300ms); };  // for the network thread to queue what it read

  RawClient hold(port);
  hold.send(post("/hold", 1));
  settle();
  RawClient small1(port), large(port);
  small1.send(post("/small-1", 5));
  large.send(post("/large", 600));
  {
    RawClient leaving(port);
    leaving.send(post("/gone", 5));
    settle();
  }
  RawClient overQueue(port), overBytes(port);
  overQueue.send(post("/over-queue", 5));
  overBytes.send(post("/over-bytes", 0, 500));  // announced, never sent
  for (RawClient* refused : {&overQueue, &overBytes}) {
    auto reply = refused->read_to_close(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->substr(0, 12), "HTTP/1.1 429");
  }
  release.set_value();
  for (RawClient* answered : {&hold, &small1, &large}) {
    auto reply = answered->read_to_close(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->substr(0, 12), "HTTP/1.1 200");
  }
  (*server)->stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(handled, (std::vector<std::string>{"/hold", "/small-1", "/large"}));
}

// The socket links ("socket:[<inode>]") of this process's descriptors whose local port is `port`.
std::set<std::string> sockets_on_port(uint16_t port) {
  std::set<std::string> links;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
    if (ntohs(addr.sin_port) != port) continue;
    std::error_code ec;
    links.insert(std::filesystem::read_symlink(entry.path(), ec).string());
  }
  return links;
}

// What a child started with plain fork and exec (as a web view starts its helpers) sees open.
std::string child_descriptors() {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* argv[] = {"ls", "-l", "/proc/self/fd", nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawnp(&pid, "ls", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string listing;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) listing.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return listing;
}

TEST(HttpServer, ChildrenInheritNeitherTheListeningNorAnAcceptedSocket) {
  std::promise<std::shared_ptr<http::Exchange>> arrived;
  http::ServerOptions options;
  options.handle = [&](std::shared_ptr<http::Exchange> request) { arrived.set_value(std::move(request)); };
  auto server = http::Server::bind(std::move(options));
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE((*server)->run().ok());
  RawClient client((*server)->port());
  client.send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
  std::shared_ptr<http::Exchange> held = arrived.get_future().get();  // its connection stays open

  const std::set<std::string> ours = sockets_on_port((*server)->port());
  ASSERT_EQ(ours.size(), 2u);  // the listening socket and the accepted one
  const std::string listing = child_descriptors();
  ASSERT_NE(listing.find("/proc/"), std::string::npos) << listing;
  for (const std::string& link : ours) EXPECT_EQ(listing.find(link), std::string::npos) << link << " in\n" << listing;
  held->respond({200, {}, ""});
  held.reset();
  (*server)->stop();
}

}  // namespace

namespace {

// Takes every request that asks to be kept alive and serves its connection on a thread of its own;
// counts the connections served so.
struct KeptServer {
  explicit KeptServer(std::chrono::milliseconds idle) {
    http::ServerOptions options;
    options.handle = [this, idle](std::shared_ptr<http::Exchange> request) {
      auto answer = [](http::Exchange& e) {
        if (e.path() == "/drop") return;
        e.respond({200, {}, e.method() + " " + std::string(e.path()) + " " + e.body()});
      };
      if (request->header("Connection") != "keep-alive") return answer(*request);
      threads.emplace_back([this, request, answer, idle] {
        quelt_lib::core::UniqueFd socket = request->take_socket();
        if (!socket.open()) return;
        ++kept;
        http::KeptAliveOptions kept_options;
        kept_options.idleLimit = idle;
        kept_options.bodyLimit = 64;
        kept_options.screen = [](const http::RequestHead& head) -> std::optional<http::Reply> {
          if (head.path() == "/refused") return http::Reply{403, {}, "no"};
          return std::nullopt;
        };
        kept_options.handle = answer;
        http::serve_kept_alive(std::move(socket), *request, kept_options);
      });
    };
    auto bound = http::Server::bind(std::move(options));
    EXPECT_TRUE(bound.ok()) << bound.error();
    server = std::move(*bound);
    EXPECT_TRUE(server->run().ok());
  }
  ~KeptServer() {
    server->stop();
    for (std::thread& t : threads) t.join();
  }
  std::unique_ptr<http::Server> server;
  std::vector<std::thread> threads;
  std::atomic<int> kept{0};
};

http::Request post_of(const std::string& target, const std::string& body) {
  http::Request request;
  request.method = "POST";
  request.target = target;
  request.body = body;
  return request;
}

}  // namespace

TEST(HttpServer, AKeptConnectionServesOneCallAfterAnotherAndIsOpenedAgainOnceClosed) {
  KeptServer s(300ms);
  http::KeptLoopbackConnection link;
  const uint16_t port = s.server->port();
  for (const char* body : {"a", "bb", "ccc"}) {
    auto reply = link.request(port, post_of("/p", body), 5s);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->body, std::string("POST /p ") + body);
    EXPECT_EQ(*reply->header("Connection"), "keep-alive");
  }
  EXPECT_EQ(s.kept.load(), 1);
  // Past the idle limit the server ends it; the next call goes out on a new connection.
  std::this_thread::sleep_for(600ms);
  auto after = link.request(port, post_of("/p", "d"), 5s);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->body, "POST /p d");
  EXPECT_EQ(s.kept.load(), 2);
}

TEST(HttpServer, AKeptConnectionEndsOnARefusalATooLargeBodyOrAnUnansweredCall) {
  struct Case {
    const char* name;
    http::Request call;
    int status;  // 0: no answer at all
    int connections;
  } cases[] = {
      {"screen", post_of("/refused", "x"), 403, 2},
      {"body over its limit", post_of("/p", std::string(65, 'x')), 413, 2},
      // Closed without a byte of an answer, the call is sent once more on a new connection.
      {"unanswered", post_of("/drop", "x"), 0, 3},
  };
  for (const Case& c : cases) {
    KeptServer s(5s);
    http::KeptLoopbackConnection link;
    ASSERT_TRUE(link.request(s.server->port(), post_of("/p", "first"), 5s).ok()) << c.name;
    auto reply = link.request(s.server->port(), c.call, 5s);
    if (c.status == 0) {
      EXPECT_FALSE(reply.ok()) << c.name;
    } else {
      ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error();
      EXPECT_EQ(reply->status, c.status) << c.name;
      EXPECT_EQ(*reply->header("Connection"), "close") << c.name;
    }
    // Whatever ended it, the next call is answered on a connection of its own.
    auto next = link.request(s.server->port(), post_of("/p", "next"), 5s);
    ASSERT_TRUE(next.ok()) << c.name << ": " << next.error();
    EXPECT_EQ(next->body, "POST /p next") << c.name;
    EXPECT_EQ(s.kept.load(), c.connections) << c.name;
  }
}
