// The output batcher: its timing rule on an injected clock, its task's end, and the payload.
#include "pty/pty_batch.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "core/clock.hpp"

namespace quelt_test {
namespace {

namespace pty = quelt_lib::pty;

// Checks when the batcher lets terminal output go and in what sizes, how its task ends, and the
// JSON it is sent in. The timing test plays scripts of steps against a manual clock and notes the
// time and size of each batch in the callback, so nothing sleeps. The task test uses a real
// thread, a channel and the system clock, and needs the sender closed before it can join.
struct Emitted {
  int64_t atMs;
  size_t bytes;
  bool operator==(const Emitted&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Emitted& e) { return os << "{" << e.atMs << "ms, " << e.bytes << "}"; }

// One step of a script: a chunk of `chunk` bytes, time passing, the deadline firing, the end.
struct Step {
  // value is a byte count for Chunk and milliseconds for Advance; Deadline and End leave it at 0.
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
  // Full batch: 16384 bytes leave at 0, four more chunks reach 65536 at 4 ms, and the last waits
  // until 4 + 16 = 20. Split: 60000 held bytes leave room for 5536 of the 10000, and the other
  // 4464 wait for the end. Missed deadline: 2 bytes due at 16 leave when the next chunk arrives at
  // 31.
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
    // Reads the same clock the batcher was given, so the time noted is the moment of emission.
    // Cases without a first advance start at 0.
    pty::PtyOutputBatcher batcher(clock, [&](std::string_view bytes) {
      emitted.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count(),
                         bytes.size()});
    });
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::Chunk: batcher.on_chunk(std::string(static_cast<size_t>(s.value), 'x')); break;
        case Step::Advance: clock->advance(std::chrono::milliseconds(s.value)); break;
        case Step::Deadline:
          // Bytes must be held here, or there is no deadline to dereference on the next line.
          ASSERT_TRUE(batcher.deadline().has_value());
          // Jumps exactly to the deadline: in the second case from 3 ms to 16.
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
  pty::PtyOutputBatcher batcher(quelt_lib::core::MonotonicClock::system(), [&](std::string_view bytes) {
    // Waiting until now is a poll: it tells whether done is already set without blocking.
    if (done.wait_until(std::chrono::steady_clock::now())) doneBeforeLastByte = true;
    delivered += bytes;
  });
  std::thread task([&] { pty::pty_output_batcher(output, done, batcher); });
  for (const char* piece : {"one ", "two ", "three"}) ASSERT_TRUE(output.send(piece));
  // Closing ends the task once the queued pieces are delivered; without it join() would wait
  // forever. Only after the join may this thread read delivered.
  output.close_sender();
  task.join();
  EXPECT_EQ(delivered, "one two three");
  EXPECT_FALSE(doneBeforeLastByte);
  EXPECT_TRUE(done.wait_until(std::chrono::steady_clock::now()));
  EXPECT_FALSE(output.send("late")) << "the batcher let go of the channel";
}

TEST(PtyOutputBatcher, PayloadIsTabDataGenerationInBase64) {
  EXPECT_EQ(pty::pty_data_payload("t1", "hi\x01", 7), R"({"tabId":"t1","data":"aGkB","ptyGen":7})");
  // The largest 64-bit generation must appear digit for digit, which a detour through a double
  // would not keep.
  EXPECT_EQ(pty::pty_data_payload("a\"b\\", "", 18446744073709551615u),
            R"({"tabId":"a\"b\\","data":"","ptyGen":18446744073709551615})");
}

}  // namespace
}  // namespace quelt_test
