// What the link session and its stream workers share: each worker's input channel and pause
// flag, the outgoing queue of frames (many workers, one session) and the finished queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/channel.hpp"
#include "core/json.hpp"

namespace quelt_lib::tunnel {

struct TunnelStreamInput {
  enum class Kind { Data, End, Abort };
  Kind kind = Kind::Data;
  std::string bytes;  // Data
};
using TunnelInputChannel = pty::Channel<TunnelStreamInput>;

// A frame waiting for the relay, with the account of the stream that queued it: the bytes count
// against the stream's budget until the frame has been handed to the connection.
struct OutgoingFrame {
  std::string bytes;
  std::shared_ptr<std::atomic<size_t>> account;  // may be null (the session's own frames)
};

struct OutgoingQueue {
  pty::Channel<OutgoingFrame> frames;
  std::function<void()> wake;  // tells the session there is something to send; may be empty
  // A wake is on its way, or the session is still taking frames, and it has not found the queue
  // empty since: a frame queued now is found without another one (each costs the reader a syscall
  // or two and a turn).
  std::atomic<bool> wakePending{false};
};

// A worker's stream id with the serial of its handle, so that a worker of a reused id never
// removes its successor's handle.
struct FinishedStream {
  uint32_t id = 0;
  uint64_t serial = 0;
};
using FinishedQueue = pty::Channel<FinishedStream>;

// Past this many bytes queued and not yet handed to the relay a worker reads no more from its
// local socket, as if paused. The same figure bounds the relay's bytes a stream's local server
// may leave untaken before the stream counts as stalled.
inline constexpr size_t kStreamBudget = size_t{1} << 20;
// The relay has no pause for our side, so a stream whose local server takes its input slowly is
// buffered alone: ended once over its budget without progress for kInputStall, or at once when
// its untaken input would pass this many budgets.
inline constexpr size_t kStreamInputBudgets = 8;
inline constexpr std::chrono::milliseconds kInputStall{2000};
// A write to the local socket that makes no progress for this long fails.
inline constexpr std::chrono::milliseconds kWriteStall{5000};

struct TunnelStreamJob {
  uint32_t id = 0;
  uint16_t port = 0;
  core::json::Value request;  // the opening frame's object (or null)
  std::shared_ptr<TunnelInputChannel> input;
  std::shared_ptr<std::atomic<bool>> paused;
  std::shared_ptr<OutgoingQueue> outgoing;
  std::shared_ptr<FinishedQueue> finished;
  uint64_t serial = 0;
  std::shared_ptr<std::atomic<uint64_t>> generation;
  uint64_t generationValue = 0;
  std::shared_ptr<std::atomic<size_t>> queued = std::make_shared<std::atomic<size_t>>(0);
  // The relay's bytes on `input` not yet written to the local socket; the session ends a stream
  // that holds too many of them for too long (kInputStall).
  std::shared_ptr<std::atomic<size_t>> inputQueued = std::make_shared<std::atomic<size_t>>(0);
  size_t budget = kStreamBudget;
  std::chrono::milliseconds writeStall = kWriteStall;  // tests make it short

  // False once the session has gone: the worker then ends without a final frame.
  bool queue(std::string frame) const;
  void post_finished() const;
  bool current() const { return generation->load() == generationValue; }
  // Paused by the relay, or too much of ours still waits to be sent.
  bool holding() const { return paused->load() || queued->load() > budget; }
};

// The workers (each on a thread of its own): an HTTP exchange, a relayed WebSocket.
void forward_tunnel_request(TunnelStreamJob job);
void forward_tunnel_websocket(TunnelStreamJob job);

}  // namespace quelt_lib::tunnel
