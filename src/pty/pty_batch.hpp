// The output batcher of a terminal: coalesces the reader's chunks into events of at most 64 KiB,
// spaced by at least 16 ms unless a batch is full. The first output after a quiet spell goes out
// at once; later output waits until 16 ms after the previous batch (not after its own arrival).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/channel.hpp"

namespace quelt_lib::pty {

inline constexpr size_t BATCH_MAX_BYTES = 65536;
inline constexpr std::chrono::milliseconds BATCH_INTERVAL{16};

class PtyOutputBatcher {
 public:
  using Emit = std::function<void(std::string_view bytes)>;
  using time_point = core::MonotonicClock::time_point;

  PtyOutputBatcher(std::shared_ptr<core::MonotonicClock> clock, Emit emit);

  // One chunk from the reader, at the clock's current instant.
  void on_chunk(std::string_view chunk);
  // When the held bytes must go out; none while nothing is held.
  std::optional<time_point> deadline() const { return deadline_; }
  // Emits whatever is held.
  void flush();

  const core::MonotonicClock& clock() const { return *clock_; }

 private:
  void emit_now(std::string_view bytes, time_point at);

  std::shared_ptr<core::MonotonicClock> clock_;
  Emit emit_;
  std::string buffer_;
  std::optional<time_point> deadline_;
  std::optional<time_point> lastEmit_;
};

// The batcher as a task of its own, for a reader on another thread (a terminal.s reader batches
// in its own thread): takes chunks until the reader closes the channel, flushing at each
// deadline; at the end flushes, signals `done` and lets go of the channel. Deadlines are waited
// for in real time, measured from the batcher's clock.
void pty_output_batcher(Channel<std::string>& output, DoneSignal& done, PtyOutputBatcher& batcher);

// The `pty-data` payload: {"tabId", "data" (base64), "ptyGen"} as compact JSON.
std::string pty_data_payload(const std::string& tabId, std::string_view bytes, uint64_t ptyGen);

}  // namespace quelt_lib::pty
