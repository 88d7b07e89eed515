/*
 * Drives the loopback client against a scripted server and checks both directions: the exact bytes
 * the server recorded and what the client makes of the bytes it gets back. A test sets the
 * server's next behaviour first, then makes the call, because the call blocks until it has a
 * result or runs out of time. Failures come back as a Result that is not ok, so the negative cases
 * look only at ok() and not at the error text. The last tests cover the raw exchange, which does
 * no HTTP parsing, and the query encoder.
 */
#include "core/http_client.hpp"

#include <gtest/gtest.h>

#include "support/loopback_server.hpp"

namespace quelt_lib::core::http {
namespace {

using namespace std::chrono_literals;
using quelt_test::ClosedPort;
using quelt_test::LoopbackServer;

// Sets neither Host, Content-Length nor Connection; the client adds those itself, as the expected
// text in the first test shows.
Request post(std::string target, std::string body) {
  Request r;
  r.method = "POST";
  r.target = std::move(target);
  r.headers = {{"Content-Type", "application/json"}, {"X-Test", "v 1"}};
  r.body = std::move(body);
  return r;
}

TEST(LoopbackRequest, SendsRequestLineHeadersAndBody) {
  LoopbackServer server;
  Result<Response> reply = loopback_request(server.port(), post("/x?a=1", "{\"k\":1}"), 2s);
  ASSERT_TRUE(reply.ok()) << reply.error();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Host comes first, then the caller's headers in their given order, then Content-Length and
  // Connection. The body {"k":1} is 7 bytes. Comparing the whole text makes an extra, missing or
  // reordered header fail.
  const std::string want = "POST /x?a=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                           "\r\nContent-Type: application/json\r\nX-Test: v 1\r\nContent-Length: 7"
                           "\r\nConnection: close\r\n\r\n{\"k\":1}";
  EXPECT_EQ(requests[0].raw, want);
}

// Chunk sizes are hexadecimal and anything after a semicolon is skipped: "4" and "3;x=y" join {"a"
// and :1} into {"a":1}, while "A" announces ten bytes. Bytes beyond Content-Length are dropped, so
// abcdef with length 3 gives abc.
TEST(LoopbackRequest, ReadsEveryReplyFraming) {
  struct Case {
    const char* name;
    std::string raw;  // the reply bytes; the server closes after them
    int status;
    std::string body;
  } cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 200, "{}"},
      {"content length shorter than the rest", "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nabcdef", 201, "abc"},
      {"until close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello world", 200, "hello world"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3;x=y\r\n:1}\r\n0\r\n\r\n", 200,
       "{\"a\":1}"},
      {"chunked with trailer", "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, Chunked\r\n\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n",
       200, "0123456789"},
      {"chunked, closed after the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n", 200, "x"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nn", 404, "n"},
      {"empty reason", "HTTP/1.0 500\r\nContent-Length: 0\r\n\r\n", 500, ""},
  };
  LoopbackServer server;
  for (const Case& c : cases) {
    server.answer_raw(c.raw);
    Result<Response> reply = loopback_request(server.port(), post("/", ""), 2s);
    // Must be an ASSERT, since the lines below dereference the reply.
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error();
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
  }
}

// A close ends a body only when no length or chunking was announced: 2 bytes of a promised 10, or
// 3 of a 9-byte chunk, are an error and not a short body.
TEST(LoopbackRequest, FailsOnBrokenOrMissingReplies) {
  struct Case {
    const char* name;
    std::string raw;
  } cases[] = {
      {"nothing", ""},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n"},
      {"no end of headers", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n{}"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}x"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\n{}"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nx\r\n0\r\n\r\n"},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc"},
      {"bad header line", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n"},
      {"three-digit status only", "HTTP/1.1 2000 OK\r\n\r\n"},
  };
  LoopbackServer server;
  for (const Case& c : cases) {
    server.answer_raw(c.raw);
    EXPECT_FALSE(loopback_request(server.port(), post("/", ""), 2s).ok()) << c.name;
  }
}

TEST(LoopbackRequest, GivesUpOnStalledClosedAndRefusedPeers) {
  LoopbackServer server;
  server.stall();
  // The stalled peer costs the full time limit, hence 200ms here instead of 2s.
  EXPECT_FALSE(loopback_request(server.port(), post("/", "{}"), 200ms).ok());
  server.close_without_answer();
  EXPECT_FALSE(loopback_request(server.port(), post("/", "{}"), 2s).ok());
  ClosedPort closed;
  EXPECT_FALSE(loopback_request(closed.port(), post("/", "{}"), 2s).ok());
}

// A space or CR LF in the target would split the request line or start a new header, and CR LF in
// a header value would add one. The target must also begin with a slash and carry no fragment.
TEST(LoopbackRequest, RefusesTargetsAndHeadersThatWouldChangeTheRequest) {
  LoopbackServer server;
  Request bad_target = post("/a b", "");
  Request cr_target = post("/a\r\nX: 1", "");
  Request fragment = post("/a#b", "");
  Request relative = post("a", "");
  Request bad_value = post("/", "");
  bad_value.headers.push_back({"X-Token", "t\r\nX-Evil: 1"});
  Request bad_name = post("/", "");
  bad_name.headers.push_back({"X Token", "t"});
  // Both bad-header requests have the target "/", so the failure message does not tell them apart.
  for (const Request* r : {&bad_target, &cr_target, &fragment, &relative, &bad_value, &bad_name}) {
    EXPECT_FALSE(loopback_request(server.port(), *r, 2s).ok()) << r->target;
  }
  // Shows the refusal happens before a request reaches the server, not on its reply.
  EXPECT_TRUE(server.requests().empty());
}

// The one answer set here serves both calls. Its 4096-byte body breaks the 1024 limit, while 8192
// leaves room for the headers as well.
TEST(LoopbackRequest, RefusesRepliesOverTheLimit) {
  LoopbackServer server;
  server.answer(200, std::string(4096, 'x'));
  EXPECT_FALSE(loopback_request(server.port(), post("/", ""), 2s, 1024).ok());
  EXPECT_TRUE(loopback_request(server.port(), post("/", ""), 2s, 8192).ok());
}

TEST(RawExchange, WritesBytesAsTheyAreAndReadsToClose) {
  LoopbackServer server;
  server.answer_raw("anything\r\nat all");
  const std::string request = "POST /p HTTP/1.1\r\nContent-Length: 1\r\n\r\nx";
  Result<std::string> reply = raw_loopback_exchange(server.port(), request, 600ms, 5s);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, "anything\r\nat all");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].raw, request);

  server.stall();
  // Only the last duration shrinks, to keep the wait on a silent peer short.
  EXPECT_FALSE(raw_loopback_exchange(server.port(), request, 600ms, 200ms).ok());
  ClosedPort closed;
  EXPECT_FALSE(raw_loopback_exchange(closed.port(), request, 600ms, 5s).ok());
}

// Encoding works byte by byte with uppercase hex, so one three-byte UTF-8 character becomes three
// escapes. A colon stays as it is, while & = + % and # are escaped. The NUL case passes its
// length, 3, because a plain literal would end at the NUL.
TEST(EncodeQueryValue, KeepsOrdinaryIdsAndEncodesBytesThatWouldChangeTheTarget) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"tab-1_A9", "tab-1_A9"},
      {"3f2a.b~c", "3f2a.b~c"},
      {"a b", "a%20b"},
      {"x\r\nHost: evil", "x%0D%0AHost:%20evil"},
      {"a#frag", "a%23frag"},
      {"a&gen=9", "a%26gen%3D9"},
      {"1+1%", "1%2B1%25"},
      {std::string("n\0l", 3), "n%00l"},
      {"\x7f", "%7F"},
      {"页", "%E9%A1%B5"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_query_value(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quelt_lib::core::http
