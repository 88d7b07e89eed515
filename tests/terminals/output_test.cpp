// Terminal output: the output tail, output held for the batcher's deadline, and the phone
// subscribers that the reader feeds.
#include "terminals/phone.hpp"
#include "terminals/pty_control.hpp"
#include "terminals/pty_start.hpp"
#include "terminal_fixture.hpp"

namespace quelt_test {
namespace {

namespace pty = quelt_lib::pty;
namespace terminals = quelt_lib::terminals;
using namespace std::chrono_literals;

// Follows a child's output into the tail, to the front end and to the phones. OutputTail is first
// checked by itself, as a buffer of the newest 262144 bytes with a count of those still held back.
// The other tests run real children and wait until the expected text has reached the front end
// before looking at the tail or a receiver, since output is read on another thread. The front end
// and the subscribers get the stream as it comes, while the tail keeps its end for whoever
// attaches later.
TEST(OutputTail, KeepsTheLast262144Bytes) {
  struct Case {
    std::vector<std::pair<size_t, char>> appends;
    std::string expected;
  };
  const size_t cap = quelt_lib::OutputTail::kCapacity;
  ASSERT_EQ(cap, 262144u);
  // In the third case 300000 bytes arrive, 37856 too many, so the oldest go and 162144 a's stay
  // before the 100000 b's. In the last case one append fills the buffer and pushes out everything
  // before it.
  const Case cases[] = {
      {{{cap, 'a'}}, std::string(cap, 'a')},
      {{{300000, 'a'}}, std::string(cap, 'a')},
      {{{200000, 'a'}, {100000, 'b'}}, std::string(cap - 100000, 'a') + std::string(100000, 'b')},
      {{{10, 'a'}, {cap, 'b'}}, std::string(cap, 'b')},
  };
  for (const Case& c : cases) {
    quelt_lib::OutputTail tail;
    for (auto [n, ch] : c.appends) tail.append(std::string(n, ch));
    EXPECT_EQ(tail.snapshot(), c.expected);
  }
}

// A reattaching page takes the tail without the newest bytes the batcher still holds.
TEST(OutputTail, SentSnapshotLeavesOutWhatIsStillHeld) {
  struct Case {
    std::string appended;
    size_t held;
    std::string sent;
  };
  // A held count larger than the content, as with 10 over "abc", gives an empty result and must
  // not wrap below zero. The full snapshot ignores the count.
  const Case cases[] = {
      {"abcdef", 0, "abcdef"},
      {"abcdef", 2, "abcd"},
      {"abcdef", 6, ""},
      {"abc", 10, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    quelt_lib::OutputTail tail;
    tail.append(c.appended);
    tail.set_held(c.held);
    EXPECT_EQ(tail.snapshot_sent(), c.sent) << c.appended << " holding " << c.held;
    EXPECT_EQ(tail.snapshot(), c.appended);
  }
}

class OutputTest : public TerminalTest {};

TEST_F(OutputTest, APageAttachGetsTheRunningGenerationAndTheOutputSentSoFar) {
  ScopedEnv echo{"QUELT_STANDIN_ECHO", "1"};
  auto gen = spawn(request("t", fresh_dir("attach").string()));
  ASSERT_TRUE(gen.ok()) << gen.error();
  ASSERT_TRUE(ui.wait_output("t", *gen, "ready"));
  terminals::pty_write_raw(*app, "t", "one\r");
  ASSERT_TRUE(ui.wait_output("t", *gen, "echo:one"));

  std::optional<terminals::PageAttach> attach = terminals::pty_page_attach(*app, "t");
  ASSERT_TRUE(attach.has_value());
  EXPECT_EQ(attach->ptyGen, *gen);
  // What the page gets equals the events sent so far, byte for byte, so it can go on with the
  // later events without a gap or a repeat.
  EXPECT_EQ(attach->sent, ui.output_of("t", *gen));

  EXPECT_FALSE(terminals::pty_page_attach(*app, "never-started").has_value());
  terminals::pty_kill(*app, "t");
  // Checked straight after the kill, with no wait for the exit: the session is out of reach once
  // pty_kill returns.
  EXPECT_FALSE(terminals::pty_page_attach(*app, "t").has_value());
}

TEST_F(OutputTest, TailOfALongOutputHoldsItsLast262144Bytes) {
  ScopedEnv bytes{"QUELT_STANDIN_BYTES", "300000"};
  // Keeps the child running, since an exit of its own would sweep the tab's tail before the
  // snapshot is taken.
  ScopedEnv wait{"QUELT_STANDIN_WAIT", "1"};
  auto gen = spawn(request("t", fresh_dir("tail").string()));
  ASSERT_TRUE(gen.ok()) << gen.error();
  ASSERT_TRUE(ui.wait_output("t", *gen, "waiting\r\n"));
  const std::string tail = terminals::pty_tail_snapshot(*app, "t");
  EXPECT_EQ(tail.size(), 262144u);
  // "waiting" and its line end take 9 bytes, so 262135 of the 300000 x's are left in front of
  // them.
  EXPECT_EQ(tail, std::string(262144 - 9, 'x') + "waiting\r\n");
  // Every byte also reached the front end, in order.
  EXPECT_EQ(ui.output_of("t", *gen), std::string(300000, 'x') + "waiting\r\n");
}

TEST_F(OutputTest, HeldOutputGoesOutAtItsDeadlineWhileTheChildIsQuiet) {
  // Two writes a moment apart: the second is held for the deadline (or read with the first);
  // either way it must not wait for the child's next output seconds later.
  terminals::TabStart start;
  start.tabId = "quiet";
  start.cwd = fresh_dir("quiet").string();
  start.command = {"/bin/sh", {"-c", "printf a; printf b; sleep 3; printf c"}, {}, start.cwd};
  start.ptyGen = pty::next_pty_gen();
  start.engineLabel = "test";
  // Started before the spawn, so the child's launch counts towards the limit as well.
  const auto began = std::chrono::steady_clock::now();
  auto gen = terminals::spawn_tab_process(app, switchStore, std::move(start));
  ASSERT_TRUE(gen.ok()) << gen.error();
  ASSERT_TRUE(ui.wait_output("quiet", *gen, "ab"));
  // The limit is below the child's sleep of 3 seconds, so "ab" cannot have been pushed out by the
  // c that follows.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
  ASSERT_TRUE(ui.wait_exit("quiet", *gen));
  EXPECT_EQ(ui.output_of("quiet", *gen), "abc");
}

TEST_F(OutputTest, SubscribersGetEveryChunkAndAGonePhoneIsDropped) {
  ScopedEnv echo{"QUELT_STANDIN_ECHO", "1"};
  auto gen = spawn(request("t", fresh_dir("phones").string()));
  ASSERT_TRUE(gen.ok()) << gen.error();
  ASSERT_TRUE(ui.wait_output("t", *gen, "ready"));
  terminals::PhoneSubscription first = terminals::pty_attach_subscriber(*app, "t");
  // Held in an optional so that this subscription can be destroyed halfway through the test.
  std::optional<terminals::PhoneSubscription> second = terminals::pty_attach_subscriber(*app, "t");
  EXPECT_NE(first.id, *gen);
  EXPECT_NE(second->id, first.id);

  // Joins chunks until none comes for 100 ms, because a line may arrive split over several chunks.
  auto drain = [](terminals::SubscriberReceiver& r) {
    std::string got, chunk;
    while (r.receive(chunk, std::chrono::steady_clock::now() + 100ms) == pty::Received::Item) got += chunk;
    return got;
  };
  ASSERT_TRUE(terminals::pty_write(*app, *switchStore, "t", "hello\n", std::nullopt, false).ok());
  ASSERT_TRUE(ui.wait_output("t", *gen, "echo:hello"));
  EXPECT_NE(drain(first.receiver).find("echo:hello"), std::string::npos);
  EXPECT_NE(drain(second->receiver).find("echo:hello"), std::string::npos);

  second.reset();  // that phone's connection has closed
  // A closed receiver is noticed when the next output is sent to it, so the table is checked only
  // after this write has come back.
  ASSERT_TRUE(terminals::pty_write(*app, *switchStore, "t", "again\n", std::nullopt, false).ok());
  ASSERT_TRUE(ui.wait_output("t", *gen, "echo:again"));
  {
    std::lock_guard lock(app->phoneSubscribers->mu);
    ASSERT_EQ(app->phoneSubscribers->value.at("t").size(), 1u);
    EXPECT_EQ(app->phoneSubscribers->value.at("t")[0].id, first.id);
  }
  EXPECT_NE(drain(first.receiver).find("echo:again"), std::string::npos);

  // The end of the incarnation closes the remaining phone's channel.
  ASSERT_TRUE(terminals::pty_write(*app, *switchStore, "t", "exit\n", std::nullopt, false).ok());
  ASSERT_TRUE(ui.wait_exit("t", *gen));
  std::string rest;
  pty::Received got;
  do {
    // Chunks still queued come out before the end does. The 5 seconds are a bound: running into
    // them also leaves the loop, and the check below then fails.
    got = first.receiver.receive(rest, std::chrono::steady_clock::now() + 5s);
  } while (got == pty::Received::Item);
  EXPECT_EQ(got, pty::Received::Closed);
}

}  // namespace
}  // namespace quelt_test
