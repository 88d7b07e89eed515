// Terminal output: the batcher's timing rule on an injected clock, its task's end, the output
// tail, and the phone subscribers that the reader feeds.
#include "core/clock.hpp"
#include "pty/phone.hpp"
#include "pty/pty_control.hpp"
#include "pty/pty_start.hpp"
#include "runtime/pty_batch.hpp"
#include "terminal_fixture.hpp"

namespace quelt_test {
namespace {

namespace pty = quelt_lib::pty;
namespace rt = quelt_lib::runtime;
using namespace std::chrono_literals;

struct Emitted {
  int64_t atMs;
  size_t bytes;
  bool operator==(const Emitted&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Emitted& e) { return os << "{" << e.atMs << "ms, " << e.bytes << "}"; }

// One step of a script: a chunk of `chunk` bytes, time passing, the deadline firing, the end.
struct Step {
  enum Kind { Chunk, Advance, Deadline, End } kind;
  int64_t value = 0;
};
Step chunk(int64_t n) { return {Step::Chunk, n}; }
Step advance(int64_t ms) { return {Step::Advance, ms}; }
Step deadline() { return {Step::Deadline}; }
Step end() { return {Step::End}; }

TEST(PtyOutputBatcher, TimingRule) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<Emitted> expected;
  };
  const Case cases[] = {
      {"the first output after a quiet spell goes out at once", {advance(1000), chunk(5)}, {{1000, 5}}},
      {"output soon after waits until 16 ms after the previous batch",
       {chunk(3), advance(3), chunk(4), deadline(), end()},
       {{0, 3}, {16, 4}}},
      {"a full batch goes out at once and the next waits 16 ms from it",
       {chunk(16384), advance(1), chunk(16384), advance(1), chunk(16384), advance(1), chunk(16384), advance(1),
        chunk(16384), advance(1), chunk(16384), deadline()},
       {{0, 16384}, {4, 65536}, {20, 16384}}},
      {"a chunk larger than the room left is split",
       {chunk(1), advance(1), chunk(60000), advance(1), chunk(10000), end()},
       {{0, 1}, {2, 65536}, {2, 4464}}},
      {"a chunk after a missed deadline flushes the held bytes first and is itself held",
       {chunk(1), advance(1), chunk(2), advance(30), chunk(3), advance(5), end()},
       {{0, 1}, {31, 2}, {36, 3}}},
      {"the end lets held bytes out", {chunk(1), advance(1), chunk(7), end()}, {{0, 1}, {1, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<quelt_lib::core::ManualClock>();
    std::vector<Emitted> emitted;
    rt::PtyOutputBatcher batcher(clock, [&](std::string_view bytes) {
      emitted.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count(),
                         bytes.size()});
    });
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::Chunk: batcher.on_chunk(std::string(static_cast<size_t>(s.value), 'x')); break;
        case Step::Advance: clock->advance(std::chrono::milliseconds(s.value)); break;
        case Step::Deadline:
          ASSERT_TRUE(batcher.deadline().has_value());
          clock->advance(*batcher.deadline() - clock->now());
          batcher.flush();
          break;
        case Step::End: batcher.flush(); break;
      }
    }
    EXPECT_EQ(emitted, c.expected);
  }
}

TEST(PtyOutputBatcher, TheTaskDeliversEverythingBeforeItSignalsDone) {
  pty::Channel<std::string> output(8);
  pty::DoneSignal done;
  std::string delivered;
  bool doneBeforeLastByte = false;
  rt::PtyOutputBatcher batcher(quelt_lib::core::MonotonicClock::system(), [&](std::string_view bytes) {
    if (done.wait_until(std::chrono::steady_clock::now())) doneBeforeLastByte = true;
    delivered += bytes;
  });
  std::thread task([&] { rt::pty_output_batcher(output, done, batcher); });
  for (const char* piece : {"one ", "two ", "three"}) ASSERT_TRUE(output.send(piece));
  output.close_sender();
  task.join();
  EXPECT_EQ(delivered, "one two three");
  EXPECT_FALSE(doneBeforeLastByte);
  EXPECT_TRUE(done.wait_until(std::chrono::steady_clock::now()));
  EXPECT_FALSE(output.send("late")) << "the batcher let go of the channel";
}

TEST(PtyOutputBatcher, PayloadIsTabDataGenerationInBase64) {
  EXPECT_EQ(rt::pty_data_payload("t1", "hi\x01", 7), R"({"tabId":"t1","data":"aGkB","ptyGen":7})");
  EXPECT_EQ(rt::pty_data_payload("a\"b\\", "", 18446744073709551615u),
            R"({"tabId":"a\"b\\","data":"","ptyGen":18446744073709551615})");
}

TEST(OutputTail, KeepsTheLast262144Bytes) {
  struct Case {
    std::vector<std::pair<size_t, char>> appends;
    std::string expected;
  };
  const size_t cap = quelt_lib::OutputTail::kCapacity;
  ASSERT_EQ(cap, 262144u);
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

class OutputTest : public TerminalTest {};

TEST_F(OutputTest, TailOfALongOutputHoldsItsLast262144Bytes) {
  ScopedEnv bytes{"QUELT_STANDIN_BYTES", "300000"};
  ScopedEnv wait{"QUELT_STANDIN_WAIT", "1"};
  auto gen = spawn(request("t", fresh_dir("tail").string()));
  ASSERT_TRUE(gen.ok()) << gen.error();
  ASSERT_TRUE(ui.wait_output("t", *gen, "waiting\r\n"));
  const std::string tail = pty::pty_tail_snapshot(*app, "t");
  EXPECT_EQ(tail.size(), 262144u);
  EXPECT_EQ(tail, std::string(262144 - 9, 'x') + "waiting\r\n");
  // Every byte also reached the front end, in order.
  EXPECT_EQ(ui.output_of("t", *gen), std::string(300000, 'x') + "waiting\r\n");
}

TEST_F(OutputTest, HeldOutputGoesOutAtItsDeadlineWhileTheChildIsQuiet) {
  // Two writes a moment apart: the second is held for the deadline (or read with the first);
  // either way it must not wait for the child's next output seconds later.
  pty::TabStart start;
  start.tabId = "quiet";
  start.cwd = fresh_dir("quiet").string();
  start.command = {"/bin/sh", {"-c", "printf a; printf b; sleep 3; printf c"}, {}, start.cwd};
  start.ptyGen = pty::next_pty_gen();
  start.engineLabel = "test";
  const auto began = std::chrono::steady_clock::now();
  auto gen = pty::spawn_tab_process(app, switchStore, std::move(start));
  ASSERT_TRUE(gen.ok()) << gen.error();
  ASSERT_TRUE(ui.wait_output("quiet", *gen, "ab"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
  ASSERT_TRUE(ui.wait_exit("quiet", *gen));
  EXPECT_EQ(ui.output_of("quiet", *gen), "abc");
}

TEST_F(OutputTest, SubscribersGetEveryChunkAndAGonePhoneIsDropped) {
  ScopedEnv echo{"QUELT_STANDIN_ECHO", "1"};
  auto gen = spawn(request("t", fresh_dir("phones").string()));
  ASSERT_TRUE(gen.ok()) << gen.error();
  ASSERT_TRUE(ui.wait_output("t", *gen, "ready"));
  pty::PhoneSubscription first = pty::pty_attach_subscriber(*app, "t");
  std::optional<pty::PhoneSubscription> second = pty::pty_attach_subscriber(*app, "t");
  EXPECT_NE(first.id, *gen);
  EXPECT_NE(second->id, first.id);

  auto drain = [](pty::SubscriberReceiver& r) {
    std::string got, chunk;
    while (r.receive(chunk, std::chrono::steady_clock::now() + 100ms) == pty::Received::Item) got += chunk;
    return got;
  };
  ASSERT_TRUE(pty::pty_write(*app, *switchStore, "t", "hello\n", std::nullopt, false).ok());
  ASSERT_TRUE(ui.wait_output("t", *gen, "echo:hello"));
  EXPECT_NE(drain(first.receiver).find("echo:hello"), std::string::npos);
  EXPECT_NE(drain(second->receiver).find("echo:hello"), std::string::npos);

  second.reset();  // that phone's connection has closed
  ASSERT_TRUE(pty::pty_write(*app, *switchStore, "t", "again\n", std::nullopt, false).ok());
  ASSERT_TRUE(ui.wait_output("t", *gen, "echo:again"));
  {
    std::lock_guard lock(app->phoneSubscribers->mu);
    ASSERT_EQ(app->phoneSubscribers->value.at("t").size(), 1u);
    EXPECT_EQ(app->phoneSubscribers->value.at("t")[0].id, first.id);
  }
  EXPECT_NE(drain(first.receiver).find("echo:again"), std::string::npos);

  // The end of the incarnation closes the remaining phone's channel.
  ASSERT_TRUE(pty::pty_write(*app, *switchStore, "t", "exit\n", std::nullopt, false).ok());
  ASSERT_TRUE(ui.wait_exit("t", *gen));
  std::string rest;
  pty::Received got;
  do {
    got = first.receiver.receive(rest, std::chrono::steady_clock::now() + 5s);
  } while (got == pty::Received::Item);
  EXPECT_EQ(got, pty::Received::Closed);
}

}  // namespace
}  // namespace quelt_test
