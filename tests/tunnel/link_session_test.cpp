// The relay session message by message: registration answers, the dispatch of each frame kind,
// refusals, the stream table with aborts and reused ids, and what the session's end does to
// its workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/loopback.hpp"
#include "tunnel/link_session.hpp"
#include "tunnel/tunnel_start.hpp"
#include "tunnel_fixture.hpp"

namespace quelt_lib::tunnel {
namespace {

using quelt_test::SeenFrame;
using quelt_test::TunnelTest;
using Kind = TunnelStreamInput::Kind;

// Plays the relay and the workers at once: tests feed relay frames to on_binary, and the streams
// this opens land in jobs instead of on threads. A test then reads a job's input or queues frames
// through it, as a worker would.
class Session : public TunnelTest {
 protected:
  Session() {
    settings().tunnelEnabled = true;
    settings().tunnelMappings = {{"1", "web", 3000, true}, {"2", "off", 3001, false}};
  }
  // The generation is read once, here, so a restart of the link afterwards leaves this session
  // outdated. The port lookup runs through app for each stream that opens, which lets a test
  // change the settings under a living session.
  std::unique_ptr<TunnelLinkSession> make(std::function<void()> wake = nullptr) {
    return std::make_unique<TunnelLinkSession>(
        TunnelLinkMembers::of(*state), state->generation->load(),
        [this](std::string_view sub) { return lookup_tunnel_port(*app, sub); }, std::move(wake),
        [this](TunnelStreamJob job, bool websocket) { jobs.push_back({std::move(job), websocket}); });
  }
  // Drains the queue until next_frame gives null. Each frame is copied out before frame_sent, and
  // frame_sent gets the full size with the header, because that is what takes the bytes off the
  // count of the stream that queued them.
  std::vector<SeenFrame> sent(TunnelLinkSession& s) {
    std::vector<SeenFrame> out;
    while (OutgoingFrame* f = s.next_frame()) {
      auto frame = read_tunnel_frame(f->bytes);
      out.push_back({frame->kind, frame->id, std::string(frame->payload)});
      s.frame_sent(f->bytes.size());
    }
    return out;
  }
  static std::string frame(uint8_t kind, uint32_t id, std::string_view payload = {}) {
    return tunnel_frame(kind, id, payload);
  }
  // Takes what is queued without waiting. The result that stopped the loop goes to last, where
  // Closed means the session has let go of its end. inputQueued is left as it is, so a test that
  // plays a worker making progress has to lower it itself.
  static std::vector<Kind> inputs(TunnelStreamJob& job, pty::Received* last = nullptr) {
    std::vector<Kind> out;
    TunnelStreamInput in;
    pty::Received r;
    while ((r = job.input->try_receive(in)) == pty::Received::Item) out.push_back(in.kind);
    if (last) *last = r;
    return out;
  }
  struct Started {
    TunnelStreamJob job;
    bool websocket;
  };
  // Held in the order the streams were opened. Opening another may move the elements, so
  // references into the vector are taken after the last stream a test opens.
  std::vector<Started> jobs;
};

TEST_F(Session, RegistrationAnswersFillTheListsAndErrorEndsTheSession) {
  auto s = make();
  // Text that is no JSON, has an unknown type or is no object must be ignored without ending the
  // session, hence true; online staying false shows that none of it passed for a registration.
  EXPECT_TRUE(s->on_text("not json"));
  EXPECT_TRUE(s->on_text(R"({"type":"something-else","active":["x"]})"));
  EXPECT_TRUE(s->on_text(R"(["tunnel-registered"])"));
  EXPECT_FALSE(state->online->load());
  // The 3 in the list is skipped and the names around it are kept.
  EXPECT_TRUE(s->on_text(R"({"type":"tunnel-registered","active":["web",3,"api2"],"conflicts":["x"]})"));
  EXPECT_TRUE(state->online->load());
  EXPECT_EQ(state->active->value, (std::vector<std::string>{"web", "api2"}));
  EXPECT_EQ(state->conflicts->value, std::vector<std::string>{"x"});
  // A registration replaces both lists. An active that is no array and a missing conflicts leave
  // them empty instead of keeping the names from before.
  EXPECT_TRUE(s->on_text(R"({"type":"tunnel-registered","active":"web"})"));
  EXPECT_TRUE(state->active->value.empty());
  EXPECT_TRUE(state->conflicts->value.empty());
  EXPECT_FALSE(s->on_text(R"({"type":"error","message":"bad secret"})"));

  // A late answer to a link that was restarted meanwhile changes nothing.
  restart_tunnel_link(*state, false, {});
  // The answer is still accepted with true, because being outdated is no error of the relay's
  // message; it just may not touch the state of the newer link.
  EXPECT_TRUE(s->on_text(R"({"type":"tunnel-registered","active":["web"]})"));
  EXPECT_FALSE(state->online->load());
  EXPECT_TRUE(state->active->value.empty());
}

TEST_F(Session, MalformedAndUnknownFramesAreIgnoredAndRefusalsCarryNoPayload) {
  auto s = make();
  // A frame header takes five bytes, one for the kind and four for the id, so four are too few.
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  s->on_binary(std::string("\x01\x00\x00\x01", 4));  // too short
  s->on_binary(frame(0x77, 1, "x"));
  // No stream has the id 42, so the kinds that belong to an open stream find nothing to act on.
  // RESP_HEAD is a kind that goes out to the relay and opens nothing when it comes in.
  for (uint8_t kind : {REQ_BODY, REQ_END, REQ_ABORT, WS_DATA, WS_CLOSE, PAUSE, RESUME, RESP_HEAD}) {
    s->on_binary(frame(kind, 42, "payload"));
  }
  EXPECT_TRUE(sent(*s).empty());
  EXPECT_EQ(s->open_streams(), 0u);

  // The four bytes of this id differ, so the comparison with the raw header below shows that the
  // id is written with its highest byte first.
  s->on_binary(frame(REQ_HEAD, 0x01020304, R"({"sub":"nothing"})"));
  s->on_binary(frame(REQ_HEAD, 2, R"({"sub":"off"})"));
  s->on_binary(frame(WS_OPEN, 3, "not json"));
  s->on_binary(frame(WS_OPEN, 4, R"({"sub":7})"));
  std::vector<SeenFrame> got = sent(*s);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(tunnel_frame(got[0].kind, got[0].id, got[0].payload), std::string("\x13\x01\x02\x03\x04", 5));
  // The kind of refusal follows the kind of opening: RESP_ERROR answers REQ_HEAD and WS_CLOSE
  // answers WS_OPEN, even when the JSON cannot be read.
  EXPECT_EQ(quelt_test::kinds_of(got), (std::vector<uint8_t>{RESP_ERROR, RESP_ERROR, WS_CLOSE, WS_CLOSE}));
  for (const SeenFrame& f : got) EXPECT_EQ(f.payload, "");
  EXPECT_TRUE(jobs.empty());

  // The prefix in other letter case reaches its mapping; with the switch off nothing does.
  s->on_binary(frame(REQ_HEAD, 5, R"({"sub":"WeB","url":"/"})"));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].job.port, 3000);
  EXPECT_FALSE(jobs[0].websocket);
  settings().tunnelEnabled = false;
  // The switch is looked up at each opening, so turning it off refuses this stream although the
  // session was made while it was on.
  s->on_binary(frame(WS_OPEN, 6, R"({"sub":"web"})"));
  EXPECT_EQ(quelt_test::kinds_of(sent(*s)), std::vector<uint8_t>{WS_CLOSE});
  EXPECT_EQ(jobs.size(), 1u);
}

TEST_F(Session, FramesReachTheirStreamAndAbortClosesIt) {
  auto s = make();
  s->on_binary(frame(REQ_HEAD, 7, R"({"sub":"web","method":"POST"})"));
  s->on_binary(frame(WS_OPEN, 8, R"({"sub":"web"})"));
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_TRUE(jobs[1].websocket);
  EXPECT_EQ(s->open_streams(), 2u);
  TunnelStreamJob& http = jobs[0].job;
  EXPECT_EQ(http.request.find("method")->str(), "POST");

  s->on_binary(frame(REQ_BODY, 7, "abc"));
  s->on_binary(frame(REQ_END, 7));
  // PAUSE and RESUME change the flag of one stream and put nothing in its input, which is why the
  // worker later finds just Data and End. REQ_END does not close the stream either: it stays in
  // the table until it is aborted or finishes.
  s->on_binary(frame(PAUSE, 7));
  EXPECT_TRUE(http.paused->load());
  EXPECT_FALSE(jobs[1].job.paused->load());
  s->on_binary(frame(RESUME, 7));
  EXPECT_FALSE(http.paused->load());
  EXPECT_EQ(inputs(http), (std::vector<Kind>{Kind::Data, Kind::End}));

  s->on_binary(frame(WS_DATA, 8, "raw"));
  // A close from the relay queues Abort behind the data already there and then drops the sender,
  // so the worker reads Data, Abort and Closed in that order. The relay gets no frame back for it.
  s->on_binary(frame(WS_CLOSE, 8));
  pty::Received last;
  EXPECT_EQ(inputs(jobs[1].job, &last), (std::vector<Kind>{Kind::Data, Kind::Abort}));
  EXPECT_EQ(last, pty::Received::Closed) << "the handle was dropped";
  EXPECT_EQ(s->open_streams(), 1u);
  s->on_binary(frame(REQ_ABORT, 7));
  EXPECT_EQ(inputs(http, &last), std::vector<Kind>{Kind::Abort});
  EXPECT_EQ(s->open_streams(), 0u);
  EXPECT_TRUE(sent(*s).empty());
}

TEST_F(Session, AReusedIdBelongsToTheNewStreamEvenWhenTheOldOneFinishesLater) {
  auto s = make();
  s->on_binary(frame(REQ_HEAD, 5, R"({"sub":"web"})"));
  // The same id arrives while its first stream is still open. The table then holds the new stream,
  // and the old worker sees its input closed.
  s->on_binary(frame(REQ_HEAD, 5, R"({"sub":"web"})"));
  ASSERT_EQ(jobs.size(), 2u);
  pty::Received last;
  inputs(jobs[0].job, &last);
  EXPECT_EQ(last, pty::Received::Closed) << "the replaced worker is let go";
  // The old worker reports its end after the id was taken over. Reaping by id alone would remove
  // the new stream, so the finished one has to be told apart from it.
  jobs[0].job.post_finished();
  s->reap_finished();
  EXPECT_EQ(s->open_streams(), 1u);
  s->on_binary(frame(REQ_BODY, 5, "x"));
  EXPECT_EQ(inputs(jobs[1].job), std::vector<Kind>{Kind::Data});
  jobs[1].job.post_finished();
  s->reap_finished();
  EXPECT_EQ(s->open_streams(), 0u);
  // Once its stream has been reaped, the id can be opened afresh.
  s->on_binary(frame(REQ_HEAD, 5, R"({"sub":"web"})"));
  EXPECT_EQ(s->open_streams(), 1u);
}

TEST_F(Session, WorkerFramesGoOutInQueueOrderAndCountAgainstTheirStream) {
  auto s = make();
  s->on_binary(frame(REQ_HEAD, 1, R"({"sub":"web"})"));
  s->on_binary(frame(REQ_HEAD, 2, R"({"sub":"web"})"));
  TunnelStreamJob& a = jobs[0].job;
  TunnelStreamJob& b = jobs[1].job;
  EXPECT_TRUE(a.queue(tunnel_frame(RESP_BODY, 1, "aa")));
  // The session's own refusal takes its place in the same queue, between the frames of the two
  // workers, and does not jump ahead of them.
  s->on_binary(frame(REQ_HEAD, 3, R"({"sub":"nothing"})"));
  EXPECT_TRUE(b.queue(tunnel_frame(RESP_BODY, 2, "bbb")));
  // Two payload bytes and the five of the header: the count covers what goes over the link, not
  // the payload alone.
  EXPECT_EQ(a.queued->load(), 7u);
  std::vector<SeenFrame> got = sent(*s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, 1u);
  EXPECT_EQ(got[1].kind, RESP_ERROR);
  EXPECT_EQ(got[2].payload, "bbb");
  EXPECT_EQ(a.queued->load(), 0u);
  EXPECT_EQ(b.queued->load(), 0u);
}

TEST_F(Session, WorkersWakeItOnceUntilItLooksAtTheQueueAndAgainAfter) {
  int wakes = 0;
  auto s = make([&wakes] { ++wakes; });
  s->on_binary(frame(REQ_HEAD, 1, R"({"sub":"web"})"));
  s->on_binary(frame(REQ_HEAD, 2, R"({"sub":"web"})"));
  EXPECT_TRUE(jobs[0].job.queue(tunnel_frame(RESP_BODY, 1, "a")));
  EXPECT_TRUE(jobs[1].job.queue(tunnel_frame(RESP_BODY, 2, "b")));
  EXPECT_TRUE(jobs[0].job.queue(tunnel_frame(RESP_BODY, 1, "c")));
  // Three frames from two workers cost one wake, because the first one stays in force until the
  // session has looked at the queue.
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(sent(*s).size(), 3u);
  // Queued after the session looked: it must be woken again, or the frame waits for its next read.
  EXPECT_TRUE(jobs[1].job.queue(send_tunnel_frame_header(RESP_END, 2)));
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(jobs[0].job.queue(send_tunnel_frame_header(RESP_END, 1)));
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(quelt_test::kinds_of(sent(*s)), (std::vector<uint8_t>{RESP_END, RESP_END}));
}

TEST_F(Session, FramesQueuedWhileItTakesFramesWakeItNoMore) {
  int wakes = 0;
  auto s = make([&wakes] { ++wakes; });
  s->on_binary(frame(REQ_HEAD, 1, R"({"sub":"web"})"));
  TunnelStreamJob& job = jobs[0].job;
  EXPECT_TRUE(job.queue(tunnel_frame(RESP_BODY, 1, "a")));
  ASSERT_NE(s->next_frame(), nullptr);
  // Six is the five-byte header and the one byte of "a". The queue has not yet been found empty at
  // this point, so no new wake is due.
  s->frame_sent(6);
  // The session goes on taking frames until it finds none.
  EXPECT_TRUE(job.queue(tunnel_frame(RESP_BODY, 1, "b")));
  EXPECT_TRUE(job.queue(send_tunnel_frame_header(RESP_END, 1)));
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(quelt_test::kinds_of(sent(*s)), (std::vector<uint8_t>{RESP_BODY, RESP_END}));
  // sent() went on until next_frame gave null. From there on the session no longer looks by
  // itself, so the next frame has to wake it.
  EXPECT_TRUE(job.queue(send_tunnel_frame_header(RESP_END, 1)));
  EXPECT_EQ(wakes, 2);
}

TEST_F(Session, ItsEndLetsEveryWorkerGo) {
  auto s = make();
  s->on_binary(frame(REQ_HEAD, 1, R"({"sub":"web"})"));
  // The copy still reaches both channels once the session is gone. Its input then reads as closed
  // and queue() returns false, the two ways a worker learns that it should stop.
  TunnelStreamJob job = jobs[0].job;
  s.reset();
  pty::Received last;
  inputs(job, &last);
  EXPECT_EQ(last, pty::Received::Closed);
  EXPECT_FALSE(job.queue(send_tunnel_frame_header(RESP_END, 1)));
}

TEST_F(Session, AStreamThatLeavesItsInputUntakenIsEndedAloneAndTheOthersFlowOn) {
  using std::chrono::milliseconds;
  auto s = make();
  s->set_stream_budget(10);
  s->set_input_stall(milliseconds(100));
  for (uint32_t id : {1u, 2u, 3u}) s->on_binary(frame(REQ_HEAD, id, R"({"sub":"web"})"));
  s->on_binary(frame(WS_OPEN, 4, R"({"sub":"web"})"));
  ASSERT_EQ(jobs.size(), 4u);
  TunnelStreamJob& stalled = jobs[0].job;
  TunnelStreamJob& slow = jobs[1].job;
  const auto t0 = std::chrono::steady_clock::now();
  // The checks take their time as an argument, so the test moves the clock by passing t0 plus an
  // offset instead of sleeping. This first one sees the streams before any input is queued.
  s->end_stalled_streams(t0);
  // Streams 1, 2 and 4 go over their budget; 3 stays within it and takes nothing either.
  for (uint32_t id : {1u, 2u}) s->on_binary(frame(REQ_BODY, id, "0123456789abc"));
  s->on_binary(frame(REQ_BODY, 3, "12345678"));
  s->on_binary(frame(WS_DATA, 4, "0123456789abc"));
  EXPECT_EQ(stalled.inputQueued->load(), 13u) << "the relay's bytes are still taken in";

  // The slow one's server takes a piece now and then; the others take nothing.
  TunnelStreamInput in;
  // Acts as the worker of stream 2: it takes the 13 bytes and lowers the count by as many. The 20
  // bytes that follow put it over the budget again, but it has made progress since t0.
  ASSERT_EQ(slow.input->try_receive(in), pty::Received::Item);
  slow.inputQueued->fetch_sub(in.bytes.size());
  s->on_binary(frame(REQ_BODY, 2, "0123456789ABCDEFGHIJ"));
  s->end_stalled_streams(t0 + milliseconds(60));
  EXPECT_TRUE(sent(*s).empty());
  // At 120 ms streams 1 and 4 have been over their budget beyond the stall time of 100 ms without
  // taking anything. Streams 2 and 3 stay, one for its progress and the other for its 8 bytes
  // within the budget of 10.
  s->end_stalled_streams(t0 + milliseconds(120));
  EXPECT_EQ(s->open_streams(), 2u);
  std::vector<SeenFrame> ended = sent(*s);
  std::sort(ended.begin(), ended.end(), [](const SeenFrame& a, const SeenFrame& b) { return a.id < b.id; });
  EXPECT_EQ(quelt_test::kinds_of(ended), (std::vector<uint8_t>{RESP_ERROR, WS_CLOSE}));
  EXPECT_EQ(ended[0].id, 1u);
  EXPECT_EQ(ended[1].id, 4u);
  EXPECT_EQ(inputs(stalled), std::vector<Kind>{Kind::Abort}) << "its untaken input is dropped, not held for the worker";
  EXPECT_EQ(inputs(jobs[2].job), std::vector<Kind>{Kind::Data}) << "within its budget it may wait";

  // Frames of the ended stream are dropped; the slow one is still served.
  s->on_binary(frame(REQ_BODY, 1, "late"));
  s->on_binary(frame(REQ_BODY, 2, "more"));
  // The two items are the 20 bytes from before the check and "more"; the first 13 were taken
  // above.
  EXPECT_EQ(inputs(slow), (std::vector<Kind>{Kind::Data, Kind::Data}));
}

TEST_F(Session, InputThatWouldPassEightBudgetsEndsItsStreamAtOnce) {
  auto s = make();
  s->set_stream_budget(10);
  s->on_binary(frame(REQ_HEAD, 1, R"({"sub":"web"})"));
  s->on_binary(frame(REQ_HEAD, 2, R"({"sub":"web"})"));
  ASSERT_EQ(jobs.size(), 2u);
  s->on_binary(frame(REQ_BODY, 1, std::string(80, 'x')));
  // 79 bytes are well past the budget of 10, yet below eight budgets such a stream is ended by the
  // stall check and not at once.
  s->on_binary(frame(REQ_BODY, 2, std::string(79, 'y')));
  EXPECT_EQ(s->open_streams(), 2u) << "80 bytes are eight budgets";
  // One more byte would make 81. The stream ends right there without a stall check, and its 80
  // waiting bytes give way to a single Abort.
  s->on_binary(frame(REQ_BODY, 1, "z"));
  EXPECT_EQ(s->open_streams(), 1u);
  EXPECT_EQ(inputs(jobs[0].job), std::vector<Kind>{Kind::Abort});
  EXPECT_EQ(jobs[0].job.inputQueued->load(), 80u) << "the byte over the bound was never queued";
  const std::vector<SeenFrame> ended = sent(*s);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].kind, RESP_ERROR);
  EXPECT_EQ(ended[0].id, 1u);
}

// Linux lists one directory entry per thread under /proc/self/task, so counting the entries counts
// the threads.
size_t threads_of_this_process() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(Session, ReadyThreadsEachServeOneStreamAndEndWithTheSession) {
  // Bound but not listening: a worker's connection is refused at once.
  uint16_t closed = 0;
  // held has to live to the end of the test: the open descriptor keeps the port taken, so no other
  // process can start listening on it.
  core::Result<core::UniqueFd> held = core::bind_free_loopback_port(closed);
  ASSERT_TRUE(held.ok());
  settings().tunnelMappings = {{"1", "web", closed, true}};
  const size_t before = threads_of_this_process();
  {
    // No starter is passed here, so the session runs real worker threads, unlike the sessions from
    // make().
    TunnelLinkSession s(TunnelLinkMembers::of(*state), state->generation->load(),
                        [this](std::string_view sub) { return lookup_tunnel_port(*app, sub); });
    for (uint32_t id = 1; id <= 3; ++id) s.on_binary(frame(id == 2 ? WS_OPEN : REQ_HEAD, id, R"({"sub":"web"})"));
    std::vector<SeenFrame> got;
    // The workers fail at their own pace, so one drain may find some of the frames or none. The
    // results are gathered over several tries and sorted by id before they are compared.
    ASSERT_TRUE(quelt_test::eventually([&] {
      std::vector<SeenFrame> more = sent(s);
      got.insert(got.end(), more.begin(), more.end());
      return got.size() >= 3;
    }));
    std::sort(got.begin(), got.end(), [](const SeenFrame& a, const SeenFrame& b) { return a.id < b.id; });
    EXPECT_EQ(quelt_test::kinds_of(got), (std::vector<uint8_t>{RESP_ERROR, WS_CLOSE, RESP_ERROR}));
  }
  // The thread that waited for a fourth stream ends with the session, as the workers did.
  EXPECT_TRUE(quelt_test::eventually([&] { return threads_of_this_process() <= before; }));
}

}  // namespace
}  // namespace quelt_lib::tunnel
