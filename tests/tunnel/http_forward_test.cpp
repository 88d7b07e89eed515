// Relayed HTTP against local servers of scripted answers: the request head the local server
// reads, the refusals that reach it with nothing, and the response frames of each body mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/loopback_server.hpp"
#include "support/scripted_http.hpp"
#include "tunnel/http_forward.hpp"
#include "tunnel_fixture.hpp"

namespace quelt_lib::tunnel {
namespace {

using quelt_test::ScriptedHttpServer;
using quelt_test::SeenFrame;
using quelt_test::WorkerRun;
using Kind = TunnelStreamInput::Kind;
using ms = std::chrono::milliseconds;

// A text that does not parse fails the running test through EXPECT_TRUE, yet the helper still
// returns a JSON null, so the test goes on without reading an empty result.
core::json::Value parsed(const std::string& text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : core::json::Value::null();
}

TEST(RequestHead, CopiesTheRelaysFieldsAndMakesTheLocalServerTheHost) {
  // A missing or wrongly typed method or url falls back to GET and /, and headers that are not an
  // object count as none. The relay's Host, Connection and Proxy-Connection are dropped, with hOsT
  // matched despite its letter case, and the builder's own Host and Connection: close go last. An
  // array gives one line per string in it, so X-Mixed yields two lines and loses the 2, while the
  // bare number in X-N drops that field. Two equal Content-Length values pass.
  const std::pair<const char*, const char*> rows[] = {
      {R"({"sub":"web"})", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n"},
      {R"({"method":7,"url":null,"headers":"x"})", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n"},
      {R"({"method":"POST","url":"/a?b=c&d","headers":{"hOsT":"evil.example","Connection":"keep-alive",)"
       R"("Proxy-Connection":"x","Origin":"https://web.relay.example","Accept":["a/b","c/d"],"X-N":5,)"
       R"("X-Mixed":["one",2,"three"],"content-length":"4"}})",
       "POST /a?b=c&d HTTP/1.1\r\nOrigin: https://web.relay.example\r\nAccept: a/b\r\nAccept: c/d\r\n"
       "X-Mixed: one\r\nX-Mixed: three\r\ncontent-length: 4\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n"},
      {R"({"method":"OPTIONS","url":"*"})", "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n"},
      {R"({"headers":{"Content-Length":["3","3"]}})",
       "GET / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& [request, head] : rows) {
    auto got = build_tunnel_request_head(parsed(request), 8080);
    ASSERT_TRUE(got) << request;
    EXPECT_EQ(*got, head) << request;
  }
}

TEST(RequestHead, RefusesWhatWouldLetTheRelayWriteAnotherRequest) {
  const char* refused[] = {
      R"({"method":"GET /x HTTP/1.1\r\nX:"})",
      R"({"method":""})",
      R"({"method":"G@T"})",
      R"({"url":"x"})",
      R"({"url":""})",
      R"({"url":"/a b"})",
      R"({"url":"/a\r\nX: y"})",
      R"({"url":"/a\nb"})",
      R"({"url":"/a\u0000"})",
      R"({"url":"http://elsewhere/"})",
      R"({"headers":{"X A":"1"}})",
      R"({"headers":{"X:A":"1"}})",
      R"({"headers":{"":"1"}})",
      R"({"headers":{"X":"1\r\nInjected: yes"}})",
      R"({"headers":{"X":["ok","bad\n"]}})",
      R"({"headers":{"X":"nul\u0000"}})",
      R"({"headers":{"Content-Length":"4","Transfer-Encoding":"chunked"}})",
      R"({"headers":{"transfer-encoding":"chunked","content-length":"0"}})",
      R"({"headers":{"Content-Length":"4","content-length":"5"}})",
      R"({"headers":{"Content-Length":["4","5"]}})",
  };
  for (const char* request : refused) {
    EXPECT_FALSE(build_tunnel_request_head(parsed(request), 8080)) << request;
    // The upgrade builder is held to the same list, because its head is made from the same relay
    // fields.
    EXPECT_FALSE(build_tunnel_upgrade_request(parsed(request), 8080)) << request;
  }
  // A refused stream never reaches the local server.
  for (const char* request : {refused[0], refused[5], refused[13], refused[16]}) {
    // The four indices pick a bad method, a bad url, a bad header value and a length beside a
    // transfer coding. They are positions in refused, so a row inserted earlier shifts the choice.
    // The server would answer 200, which makes a request that got through show up as a RESP_HEAD.
    ScriptedHttpServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
    WorkerRun run;
    run.start(false, server.port(), request);
    ASSERT_TRUE(run.ended()) << request;
    std::vector<SeenFrame> frames = run.all_frames();
    EXPECT_EQ(quelt_test::kinds_of(frames), std::vector<uint8_t>{RESP_ERROR}) << request;
    EXPECT_EQ(frames[0].payload, "");
    // A connection arriving late would be missed by a count taken right after the worker ended, so
    // the test waits a little before it asks for zero.
    std::this_thread::sleep_for(ms(20));
    EXPECT_EQ(server.connections(), 0u) << request;
  }
}

TEST(UpgradeRequest, TheLocalServerSeesItselfAsHostAndOrigin) {
  // Unlike in the plain request head, Connection is passed on as sent and no Connection: close is
  // added, because an upgrade needs that field. Origin is rewritten in its own place, while the
  // relay's Host is dropped and the local one goes last.
  auto got = build_tunnel_upgrade_request(
      parsed(R"({"url":"/ws","headers":{"Host":"web.relay","ORIGIN":"https://web.relay","Connection":"Upgrade",)"
             R"("Upgrade":"websocket","Sec-WebSocket-Key":"dGhlIHNhbXBsZSBub25jZQ=="}})"),
      9000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            "GET /ws HTTP/1.1\r\nOrigin: http://127.0.0.1:9000\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nHost: 127.0.0.1:9000\r\n\r\n");
  // The Origin rewrite needs a field to start from: when the relay sent none, as here, none is
  // added.
  got = build_tunnel_upgrade_request(parsed(R"({"headers":{"Upgrade":"websocket"}})"), 9000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->find("Origin"), std::string::npos);
}

// Feeds a response in the given pieces and returns the frames it gives.
std::vector<SeenFrame> decoded(const std::vector<std::string>& pieces, bool closeAtEnd, TunnelResponseState* out = nullptr) {
  std::vector<SeenFrame> frames;
  // Splits the frame back into its parts and copies the payload, because f lives only for this
  // call. The result is true for each frame, so the decoder does not meet a refusing sink here.
  TunnelFrameSink sink = [&](std::string f) {
    auto frame = read_tunnel_frame(f);
    frames.push_back({frame->kind, frame->id, std::string(frame->payload)});
    return true;
  };
  // One state lives across all pieces, which is what lets a head or a chunk line split between two
  // of them be joined again.
  TunnelResponseState state;
  for (const std::string& p : pieces) feed_tunnel_response(state, p, 3, sink);
  // Stands for the local server closing the connection. Without it a response has to end by its
  // own length or its last chunk.
  if (closeAtEnd) finish_tunnel_response(state, 3, sink);
  if (out) *out = state;
  return frames;
}

TEST(ResponseHead, StatusReasonAndHeadersAsTheLocalServerSentThem) {
  struct Row {
    std::string head;
    std::string json;
  };
  // A status that cannot be read or is too large becomes 502 and keeps its reason text: "OK fine"
  // gives 502 with "fine", while +201 still reads as 201. Repeated headers of the same spelling
  // gather in an array, but set-cookie stays apart from Set-Cookie. Values are trimmed, a line
  // without a colon is skipped, and fields that concern a single connection are left out. Of two
  // Content-Length lines the last one counts, and "+2" is kept as sent beside a plain "2".
  const Row rows[] = {
      {"HTTP/1.1 204 No Content Here\r\nContent-Length: 0\r\n\r\n",
       R"({"status":204,"statusText":"No Content Here","headers":{"Content-Length":"0"}})"},
      {"HTTP/1.1 OK fine\r\n\r\n", R"({"status":502,"statusText":"fine","headers":{}})"},
      {"HTTP/1.1 nope\r\n\r\n", R"({"status":502,"statusText":"","headers":{}})"},
      {"garbage\r\n\r\n", R"({"status":502,"statusText":"","headers":{}})"},
      {"HTTP/1.1 +201\r\n\r\n", R"({"status":201,"statusText":"","headers":{}})"},
      {"HTTP/1.1 70000 Big\r\n\r\n", R"({"status":502,"statusText":"Big","headers":{}})"},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-One: 1\r\nSet-Cookie:  b=2 \r\nset-cookie: c=3\r\nno colon line\r\n"
       "Connection: keep-alive\r\nKeep-Alive: 5\r\nUpgrade: x\r\nTE: y\r\nTrailer: z\r\nProxy-Authenticate: p\r\n"
       "Proxy-Authorization: q\r\n\r\n",
       R"({"status":200,"statusText":"OK","headers":{"Set-Cookie":["a=1","b=2"],"X-One":"1","set-cookie":"c=3"}})"},
      {"HTTP/1.1 200 OK\r\ncontent-length: +2\r\n\r\nhi",
       R"({"status":200,"statusText":"OK","headers":{"content-length":"+2","Content-Length":"2"}})"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nhi",
       R"({"status":200,"statusText":"OK","headers":{"Content-Length":"2"}})"},
  };
  for (const Row& r : rows) {
    // No close is reported, so the head frame has to come out as soon as the blank line is in. The
    // rows whose body would run until the close show this.
    std::vector<SeenFrame> frames = decoded({r.head}, false);
    ASSERT_FALSE(frames.empty()) << r.head;
    EXPECT_EQ(frames[0].kind, RESP_HEAD);
    EXPECT_EQ(frames[0].id, 3u);
    // The payload is compared as text, so the order of the fields and headers counts as well as
    // their values.
    EXPECT_EQ(frames[0].payload, r.json) << r.head;
  }
  // 204 with a zero length: head and end, no body frame.
  EXPECT_EQ(quelt_test::kinds_of(decoded({rows[0].head}, true)), (std::vector<uint8_t>{RESP_HEAD, RESP_END}));
}

TEST(ResponseBody, EachModeFramesItsBytesAndEndsOnce) {
  struct Row {
    const char* what;
    std::vector<std::string> pieces;
    bool close;
    std::vector<std::string> bodies;  // payloads of RESP_BODY frames, in order
    bool ended;                       // RESP_END last
  };
  const std::string big(40000, 'x');
  // In the first row 15 body bytes arrive for a length of 10: after 0123, six of the next eleven
  // are sent and abcde is dropped. A body cut short by the close still ends with RESP_END. Chunk
  // sizes are hexadecimal, so A announces ten bytes, and extensions and trailers give no body. A
  // small chunk split over reads, hel and lo, goes out as one frame, whereas a body without a
  // length gives one frame per read.
  const Row rows[] = {
      {"length", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123", "456789abcde"}, false, {"0123", "456789"}, true},
      {"length cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123"}, true, {"0123"}, true},
      {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\nTrailer: x\r\n\r\n"},
       false, {"hello", "abc"}, true},
      {"chunked in pieces", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r", "\n5\r", "\nhel", "lo\r\n", "A\r\n0123456789", "\r\n0\r\n\r\n"},
       false, {"hello", "0123456789"}, true},
      {"chunked, bad size line", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nabc\r\n"}, true, {"hello"}, true},
      // What follows a bad size line is no body, in the same read or a later one.
      {"chunked, chunks in a read after a bad size line",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n", "3\r\nabc\r\n0\r\n\r\n"}, true, {"hello"}, true},
      {"until close", {"HTTP/1.1 200 OK\r\n\r\nab", "cd"}, true, {"ab", "cd"}, true},
      {"head split over reads", {"HTTP/1.1 200 OK\r", "\nContent-Length: 2\r\n", "\r", "\nok"}, false, {"ok"}, true},
      {"no head before the close", {"HTTP/1.1 200 OK\r\nContent-"}, true, {}, false},
  };
  for (const Row& r : rows) {
    std::vector<SeenFrame> frames = decoded(r.pieces, r.close);
    std::vector<std::string> bodies;
    // Ends are counted as well as looked for at the back, since a check of the last frame alone
    // would miss a second RESP_END before it.
    size_t ends = 0;
    for (const SeenFrame& f : frames) {
      if (f.kind == RESP_BODY) bodies.push_back(f.payload);
      if (f.kind == RESP_END) ++ends;
    }
    EXPECT_EQ(bodies, r.bodies) << r.what;
    EXPECT_EQ(ends, r.ended ? 1u : 0u) << r.what;
    if (r.ended) EXPECT_EQ(frames.back().kind, RESP_END) << r.what;
    if (!r.ended) EXPECT_EQ(quelt_test::kinds_of(frames), std::vector<uint8_t>{RESP_ERROR}) << r.what;
  }
  // A size line that never ends is dropped rather than kept growing.
  TunnelResponseState state;
  // The x's hold no line end, so the three pieces offer 120000 bytes to a size line that cannot be
  // completed.
  decoded({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", big, big, big}, false, &state);
  EXPECT_LE(state.chunk_buffer.size(), kMaxResponseHead);
  // The chunked head carries no Transfer-Encoding.
  EXPECT_EQ(decoded(rows[2].pieces, false)[0].payload, R"({"status":200,"statusText":"OK","headers":{}})");
}

TEST(ResponseBody, AChunkLargerThanTheBudgetGoesOutAsItArrives) {
  // One chunk of three budgets cannot be held whole within the budget, so the decoder has to pass
  // parts of it on before the chunk is complete.
  const size_t size = kStreamBudget * 3;
  char line[32];
  // The size line is hexadecimal, as chunked coding requires; a size of 255 would be written as
  // ff.
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  const std::string data(size, 'd');
  std::vector<std::string> pieces = {std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + line};
  // substr shortens the last piece by itself, so the loop also holds for a size that is no
  // multiple of 16384.
  for (size_t at = 0; at < size; at += 16384) pieces.push_back(data.substr(at, 16384));
  pieces.push_back("\r\n0\r\n\r\n");
  TunnelResponseState state;
  std::vector<SeenFrame> frames = decoded(pieces, false, &state);
  // The total shows that no byte was lost or sent twice, and the largest payload shows that no
  // single frame went past the budget.
  size_t total = 0, biggest = 0;
  for (const SeenFrame& f : frames) {
    if (f.kind != RESP_BODY) continue;
    total += f.payload.size();
    biggest = std::max(biggest, f.payload.size());
  }
  EXPECT_EQ(total, size);
  EXPECT_LE(biggest, kStreamBudget);
  EXPECT_EQ(frames.back().kind, RESP_END);
  EXPECT_LE(state.chunk_buffer.capacity(), kStreamBudget * 2) << "the chunk never waited whole";
}

TEST(ResponseHead, OneOverTheLimitIsAnError) {
  std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxResponseHead, 'h');
  // The text before the value is 20 bytes long, so the head is over the limit before its blank
  // line arrives. The later piece and the close must not add a second error. The cut at 30000
  // needs a head at least that long, because substr throws when it starts past the end.
  std::vector<SeenFrame> frames = decoded({head.substr(0, 30000), head.substr(30000), "\r\n\r\nbody"}, true);
  EXPECT_EQ(quelt_test::kinds_of(frames), std::vector<uint8_t>{RESP_ERROR});
  // Here the head comes to 20 + (limit - 30) + 4 bytes, six under the limit with its blank line
  // counted.
  std::string fits = "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxResponseHead - 30, 'h') + "\r\n\r\n";
  EXPECT_EQ(decoded({fits}, true).front().kind, RESP_HEAD);
}

TEST(HttpWorker, RelaysTheRequestBodyAndTheAnswerInFramesOfItsReads) {
  // The 60 ms before the second piece keep the two reads apart, hence two body frames. The length
  // of 8 covers the five bytes of "first" and three of "last".
  ScriptedHttpServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nfirst"}, {"last", ms(60)}},
                            ScriptedHttpServer::After::Hold);
  WorkerRun run;
  run.start(false, server.port(), R"({"method":"POST","url":"/up","headers":{"Content-Length":"6"}})");
  // The two pieces make up the announced 6 bytes and must follow the head as one run, abcdef, with
  // nothing between them. End then closes the relay's side of the request.
  run.send("abc");
  run.send("def");
  run.send(Kind::End);
  ASSERT_TRUE(run.ended());
  EXPECT_EQ(server.wait_received(0, 1),
            "POST /up HTTP/1.1\r\nContent-Length: 6\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nConnection: close\r\n\r\nabcdef");
  EXPECT_EQ(run.inputQueued->load(), 0u) << "what reached the local server no longer counts against its budget";
  std::vector<SeenFrame> frames = run.all_frames();
  ASSERT_EQ(quelt_test::kinds_of(frames), (std::vector<uint8_t>{RESP_HEAD, RESP_BODY, RESP_BODY, RESP_END}));
  EXPECT_EQ(frames[1].payload, "first");
  EXPECT_EQ(frames[2].payload, "las");  // the length ends it, not the close
  for (const SeenFrame& f : frames) EXPECT_EQ(f.id, 9u);
}

TEST(HttpWorker, LocalFailuresGiveOneErrorOrAnEnd) {
  quelt_test::ClosedPort closed;
  struct Row {
    const char* what;
    std::vector<quelt_test::ScriptPiece> answer;
    std::vector<uint8_t> kinds;
  };
  // What counts is whether the head frame has gone out. Before that a close gives a lone
  // RESP_ERROR; after it the visitor already has a status, so even a body with 5 of its 100 bytes
  // finishes with RESP_END.
  const Row rows[] = {
      {"closed before a head", {{"HTTP/1.1 200 OK\r\nContent-Le"}}, {RESP_ERROR}},
      {"closed at once", {}, {RESP_ERROR}},
      {"closed in the body", {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"}}, {RESP_HEAD, RESP_BODY, RESP_END}},
      {"slow pieces until close", {{"HTTP/1.1 200 OK\r\n\r\n"}, {"a", ms(50)}, {"b", ms(50)}},
       {RESP_HEAD, RESP_BODY, RESP_BODY, RESP_END}},
  };
  for (const Row& r : rows) {
    ScriptedHttpServer server(r.answer);
    WorkerRun run;
    run.start(false, server.port(), "{}");
    ASSERT_TRUE(run.ended()) << r.what;
    EXPECT_EQ(quelt_test::kinds_of(run.all_frames()), r.kinds) << r.what;
  }
  // Nothing accepts connections on this port, so the failure comes from connecting and not from
  // reading an answer.
  WorkerRun refused;
  refused.start(false, closed.port(), "{}");
  ASSERT_TRUE(refused.ended());
  EXPECT_EQ(quelt_test::kinds_of(refused.all_frames()), std::vector<uint8_t>{RESP_ERROR});
}

TEST(HttpWorker, EndsWithoutAFinalFrameOnAbortADroppedChannelAGoneSessionOrANewGeneration) {
  struct Row {
    const char* what;
    std::function<void(WorkerRun&)> end;
  };
  // Each function takes away one thing the running worker depends on. No final frame may follow,
  // since in these cases nobody is left who waits for the stream's end.
  const Row rows[] = {
      {"abort", [](WorkerRun& r) { r.send(Kind::Abort); }},
      {"channel dropped", [](WorkerRun& r) { r.input->close_sender(); }},
      {"generation moved on", [](WorkerRun& r) { r.generation->fetch_add(1); }},
      {"session gone", [](WorkerRun& r) { r.out->frames.close_receiver(); }},
  };
  for (const Row& r : rows) {
    // "more" comes later: a worker whose session has gone learns it when that send fails.
    ScriptedHttpServer server({{"HTTP/1.1 200 OK\r\n\r\nbody"}, {"more", ms(150)}}, ScriptedHttpServer::After::Hold);
    WorkerRun run;
    run.start(false, server.port(), "{}");
    // Waiting for both frames puts the worker in the middle of a body without a length, with the
    // server holding the connection open, so what ends it is the row's own action.
    std::vector<SeenFrame> first = quelt_test::frames_of(*run.out, 2);
    ASSERT_EQ(quelt_test::kinds_of(first), (std::vector<uint8_t>{RESP_HEAD, RESP_BODY})) << r.what;
    r.end(run);
    ASSERT_TRUE(run.ended(ms(1000))) << r.what;
    EXPECT_TRUE(run.all_frames().empty()) << r.what;
  }
}

TEST(HttpWorker, StopsReadingWhilePausedOrOverItsBudgetButStillWrites) {
  std::vector<quelt_test::ScriptPiece> answer = {{"HTTP/1.1 200 OK\r\n\r\n"}};
  // Twenty pieces make 81920 body bytes, ten times the budget of 8192 given to the worker below,
  // so unread data remains at each step of the test.
  for (int i = 0; i < 20; ++i) answer.push_back({std::string(4096, 'z')});
  ScriptedHttpServer server(answer, ScriptedHttpServer::After::Hold);

  WorkerRun run;
  run.start(false, server.port(), "{}", 8192);
  // Nobody takes the frames: the worker holds at its budget and at most one read over it.
  std::this_thread::sleep_for(ms(300));
  EXPECT_GT(run.queued->load(), 0u);
  // The bound comes to 24640 bytes, far below the 81920 on offer, so a worker that kept reading
  // would go past it.
  EXPECT_LE(run.queued->load(), 8192u + 16384u + 64u);
  run.paused->store(true);
  run.send("ping");
  const std::string got = server.wait_received(0, server.wait_received(0, 0).size() + 4);
  EXPECT_TRUE(got.ends_with("ping")) << "relay input is written while paused";
  // Taking the frames frees the budget, yet nothing more is read while paused.
  EXPECT_FALSE(quelt_test::frames_of(*run.out, SIZE_MAX, ms(0)).empty());
  std::this_thread::sleep_for(ms(100));
  // The budget is free again at this point, so a worker that ignored the pause would have read on
  // and queued more bytes.
  EXPECT_EQ(run.queued->load(), 0u);
  EXPECT_TRUE(quelt_test::frames_of(*run.out, SIZE_MAX, ms(0)).empty());
  run.paused->store(false);
  // The rest of the answer is still waiting in the connection, so clearing the flag alone must
  // bring another frame.
  EXPECT_FALSE(quelt_test::frames_of(*run.out, 1, ms(1000)).empty());
}

// A local server that stops taking the upload (it closed, or reads no more) still answers the
// visitor: with what it had sent, or at once with an error when it had sent nothing.
TEST(HttpWorker, AnUploadTheLocalServerStopsTakingEndsWithItsAnswerOrAnError) {
  using quelt_test::HeadOnlyServer;
  const std::string refusal = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 7\r\n\r\ntoo big";
  struct Row {
    const char* what;
    std::string answer;
    HeadOnlyServer::After after;
    ms writeStall;
    std::vector<uint8_t> kinds;
  };
  // The rows that close have a stall time of 60 seconds, so passing quickly shows that the close
  // was noticed. The rows that hold the connection open have nothing but the 300 ms stall to end
  // them. Half a head counts as no answer and gives the error.
  const Row rows[] = {
      {"answers, then closes", refusal, HeadOnlyServer::After::Close, ms(60000), {RESP_HEAD, RESP_BODY, RESP_END}},
      {"closes without answering", "", HeadOnlyServer::After::Close, ms(60000), {RESP_ERROR}},
      {"answers, then reads no more", refusal, HeadOnlyServer::After::Hold, ms(300), {RESP_HEAD, RESP_BODY, RESP_END}},
      {"reads no more, answers nothing", "", HeadOnlyServer::After::Hold, ms(300), {RESP_ERROR}},
      {"half a head, then closes", "HTTP/1.1 413 Payload", HeadOnlyServer::After::Close, ms(60000), {RESP_ERROR}},
  };
  for (const Row& r : rows) {
    HeadOnlyServer server(r.answer, r.after);
    WorkerRun run;
    run.writeStall = r.writeStall;
    // The upload is queued and the stall time set before the start, so the worker finds both from
    // its first write on.
    quelt_test::queue_upload(run);
    run.start(false, server.port(), R"({"method":"POST","url":"/up","headers":{"Content-Length":"16777216"}})");
    // Well before the stall time of the closing rows: the close itself ends the wait.
    ASSERT_TRUE(run.ended()) << r.what;
    std::vector<SeenFrame> frames = run.all_frames();
    EXPECT_EQ(quelt_test::kinds_of(frames), r.kinds) << r.what;
    // Three frames occur just in the rows that send the full refusal; the others stop at one error
    // and have no payload to compare.
    if (frames.size() == 3) {
      EXPECT_EQ(frames[0].payload, R"({"status":413,"statusText":"Payload Too Large","headers":{"Content-Length":"7"}})");
      EXPECT_EQ(frames[1].payload, "too big");
    }
  }
}

}  // namespace
}  // namespace quelt_lib::tunnel
