// One session of the tunnel link: the relay's text and binary messages, the stream table, the
// outgoing and finished queues. It knows no socket, so a test drives it message by message;
// run_tunnel_session runs it over a WebSocket connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tunnel/streams.hpp"
#include "tunnel/tunnel_state.hpp"

namespace quelt_lib::net::ws {
class Connection;
}

namespace quelt_lib::tunnel {

// The members of TunnelState a link thread keeps, whatever restarts happen meanwhile.
struct TunnelLinkMembers {
  std::shared_ptr<std::atomic<uint64_t>> generation;
  std::shared_ptr<std::atomic<bool>> online;
  std::shared_ptr<SubdomainList> active;
  std::shared_ptr<SubdomainList> conflicts;
  static TunnelLinkMembers of(TunnelState& state) {
    return {state.generation, state.online, state.active, state.conflicts};
  }
};

using TunnelPortLookup = std::function<std::optional<uint16_t>(std::string_view sub)>;
// Starts a worker on a thread of its own; tests may keep the job instead.
using TunnelWorkerStart = std::function<void(TunnelStreamJob job, bool websocket)>;
void start_tunnel_worker(TunnelStreamJob job, bool websocket);
// Like start_tunnel_worker, but the thread is made before its stream arrives, so a stream does not
// wait for a thread to be created: one new thread always waits for the next stream, and each
// serves one stream only. Dropping the last copy lets the waiting thread end.
TunnelWorkerStart ready_thread_worker_start();

class TunnelLinkSession {
 public:
  TunnelLinkSession(TunnelLinkMembers members, uint64_t generation, TunnelPortLookup lookup,
                    std::function<void()> wake = {}, TunnelWorkerStart startWorker = ready_thread_worker_start());
  // Drops the stream table and both queues: the workers of this session end at their next turn,
  // without a final frame.
  ~TunnelLinkSession();
  TunnelLinkSession(const TunnelLinkSession&) = delete;
  TunnelLinkSession& operator=(const TunnelLinkSession&) = delete;

  // The generation still holds the session's value.
  bool current() const;
  // False: the relay said "error" and the session ends.
  bool on_text(std::string_view text);
  void on_binary(std::string_view message);

  // The oldest frame waiting to go out, or null; frame_sent() takes it off once handed over (its
  // bytes may have been moved out: `size` is what the frame held).
  OutgoingFrame* next_frame();
  void frame_sent(size_t size);
  // Removes the handles of the workers that ended.
  void reap_finished();

  size_t open_streams() const { return table_.size(); }
  // Ends, each with its own refusal frame (RESP_ERROR, WS_CLOSE for a WebSocket), the streams whose
  // local server has left more than their budget of the relay's bytes untaken and taken none
  // for the stall time up to `now`. The relay keeps being read for every other stream.
  void end_stalled_streams(std::chrono::steady_clock::time_point now);
  // Per-stream budget of queued bytes and the stall time; tests make them small.
  void set_stream_budget(size_t bytes) { budget_ = bytes; }
  void set_input_stall(std::chrono::milliseconds stall) { stall_ = stall; }

 private:
  struct Handle {
    std::shared_ptr<TunnelInputChannel> input;
    std::shared_ptr<std::atomic<bool>> paused;
    std::shared_ptr<std::atomic<size_t>> inputQueued;
    uint64_t serial = 0;
    bool websocket = false;
    // What the session put on `input`, and what of it the worker had taken when last seen taking
    // some (or the stream was within its budget).
    size_t received = 0;
    size_t taken = 0;
    std::chrono::steady_clock::time_point progress = std::chrono::steady_clock::now();
    Handle() = default;
    Handle(Handle&&) = default;
    Handle& operator=(Handle&& other) noexcept;
    ~Handle();
  };
  void open_stream(uint8_t kind, uint32_t id, std::string_view payload);
  void queue_own(std::string frame);
  // The worker is told to stop, the relay gets the stream's refusal, the handle goes.
  void end_stream(std::unordered_map<uint32_t, Handle>::iterator it);

  TunnelLinkMembers members_;
  uint64_t generation_;
  TunnelPortLookup lookup_;
  TunnelWorkerStart startWorker_;
  std::shared_ptr<OutgoingQueue> outgoing_ = std::make_shared<OutgoingQueue>();
  std::shared_ptr<FinishedQueue> finished_ = std::make_shared<FinishedQueue>();
  std::deque<OutgoingFrame> pending_;
  std::unordered_map<uint32_t, Handle> table_;
  uint64_t nextSerial_ = 1;
  size_t budget_ = kStreamBudget;
  std::chrono::milliseconds stall_ = kInputStall;
};

// Reads with a 20 ms wait, dispatches, sends what is queued (never more than the connection's
// send queue holds, so a slow relay leaves the bytes counted against their streams), ends the
// stalled streams, reaps; until the connection ends, the relay says "error" or the generation
// moves on.
void run_tunnel_session(net::ws::Connection& connection, TunnelLinkSession& session, size_t sendQueueBytes);

}  // namespace quelt_lib::tunnel
