#include "tunnel/link_session.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "net/websocket.hpp"
#include "tunnel/frames.hpp"

namespace quelt_lib::tunnel {

namespace {

namespace json = core::json;

void replace_list(SubdomainList& list, const json::Value& answer, std::string_view key) {
  std::vector<std::string> out;
  if (const json::Value* v = answer.find(key); v != nullptr && v->is_array()) {
    for (const json::Value& item : v->items()) {
      if (item.is_string()) out.push_back(item.str());
    }
  }
  std::lock_guard lock(list.mu);
  list.value = std::move(out);
}

void run_worker(TunnelStreamJob job, bool websocket) {
  if (websocket) {
    forward_tunnel_websocket(std::move(job));
  } else {
    forward_tunnel_request(std::move(job));
  }
}

// The thread waiting for the next stream, and the stream once it is handed over.
struct ReadySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<TunnelStreamJob, bool>> job;
  bool released = false;
};

class ReadyThreads {
 public:
  ReadyThreads() { prepare(); }
  ~ReadyThreads() {
    if (!waiting_) return;
    {
      std::lock_guard lock(waiting_->mu);
      waiting_->released = true;
    }
    waiting_->cv.notify_one();
  }
  ReadyThreads(const ReadyThreads&) = delete;
  ReadyThreads& operator=(const ReadyThreads&) = delete;

  void start(TunnelStreamJob job, bool websocket) {
    if (!waiting_) {
      start_tunnel_worker(std::move(job), websocket);
    } else {
      {
        std::lock_guard lock(waiting_->mu);
        waiting_->job.emplace(std::move(job), websocket);
      }
      waiting_->cv.notify_one();
    }
    // Made now, while the session waits for the relay or the worker, not when the next stream comes.
    prepare();
  }

 private:
  void prepare() {
    auto slot = std::make_shared<ReadySlot>();
    core::Status started = core::spawn_named_detached("quelt-tunnel-stream", [slot] {
      std::unique_lock lock(slot->mu);
      slot->cv.wait(lock, [&] { return slot->job || slot->released; });
      if (!slot->job) return;
      auto [job, websocket] = std::move(*slot->job);
      lock.unlock();
      run_worker(std::move(job), websocket);
    });
    // No thread to spare: the next stream gets one of its own when it comes.
    if (started) waiting_ = std::move(slot);
    else waiting_.reset();
  }

  std::shared_ptr<ReadySlot> waiting_;
};

}  // namespace

void start_tunnel_worker(TunnelStreamJob job, bool websocket) {
  auto held = std::make_shared<TunnelStreamJob>(std::move(job));
  core::Status started = core::spawn_named_detached("quelt-tunnel-stream", [held, websocket] {
    run_worker(std::move(*held), websocket);
  });
  if (!started) {
    // The stream is given up as if it had ended; the link and its other streams go on.
    core::log_line("隧道转发线程无法启动: %s", started.error().c_str());
    held->post_finished();
  }
}

TunnelWorkerStart ready_thread_worker_start() {
  return [threads = std::make_shared<ReadyThreads>()](TunnelStreamJob job, bool websocket) {
    threads->start(std::move(job), websocket);
  };
}

TunnelLinkSession::Handle& TunnelLinkSession::Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    if (input) input->close_sender();
    input = std::move(other.input);
    paused = std::move(other.paused);
    inputQueued = std::move(other.inputQueued);
    serial = other.serial;
    websocket = other.websocket;
    received = other.received;
    taken = other.taken;
    progress = other.progress;
  }
  return *this;
}

// A dropped handle is how a worker learns that its session let it go.
TunnelLinkSession::Handle::~Handle() {
  if (input) input->close_sender();
}

TunnelLinkSession::TunnelLinkSession(TunnelLinkMembers members, uint64_t generation, TunnelPortLookup lookup,
                                     std::function<void()> wake, TunnelWorkerStart startWorker)
    : members_(std::move(members)),
      generation_(generation),
      lookup_(std::move(lookup)),
      startWorker_(std::move(startWorker)) {
  outgoing_->wake = std::move(wake);
}

TunnelLinkSession::~TunnelLinkSession() {
  table_.clear();
  outgoing_->frames.close_receiver();
  finished_->close_receiver();
}

bool TunnelLinkSession::current() const { return members_.generation->load() == generation_; }

bool TunnelLinkSession::on_text(std::string_view text) {
  core::Result<json::Value> parsed = json::parse(text, {.keep_duplicates = false, .track_positions = false});
  if (!parsed || !parsed->is_object()) return true;
  const json::Value* type = parsed->find("type");
  if (type == nullptr || !type->is_string()) return true;
  if (type->str() == "error") return false;
  // An answer to an older generation's registration must not mark the new link online.
  if (type->str() == "tunnel-registered" && current()) {
    replace_list(*members_.active, *parsed, "active");
    replace_list(*members_.conflicts, *parsed, "conflicts");
    members_.online->store(true);
  }
  return true;
}

void TunnelLinkSession::on_binary(std::string_view message) {
  std::optional<TunnelFrame> frame = read_tunnel_frame(message);
  if (!frame) return;
  auto it = table_.find(frame->id);
  const bool open = it != table_.end();
  switch (frame->kind) {
    case REQ_HEAD:
    case WS_OPEN:
      open_stream(frame->kind, frame->id, frame->payload);
      break;
    case REQ_BODY:
    case WS_DATA:
      if (open) {
        Handle& h = it->second;
        const size_t size = frame->payload.size();
        if (h.inputQueued->load() + size > budget_ * kStreamInputBudgets) {
          end_stream(it);
          break;
        }
        h.inputQueued->fetch_add(size);
        if (h.input->send({TunnelStreamInput::Kind::Data, std::string(frame->payload)})) {
          h.received += size;
        } else {
          h.inputQueued->fetch_sub(size);
        }
      }
      break;
    case REQ_END:
      if (open) it->second.input->send({TunnelStreamInput::Kind::End, {}});
      break;
    case REQ_ABORT:
    case WS_CLOSE:
      if (open) {
        it->second.input->send({TunnelStreamInput::Kind::Abort, {}});
        table_.erase(it);
      }
      break;
    case PAUSE:
    case RESUME:
      if (open) it->second.paused->store(frame->kind == PAUSE);
      break;
    default:
      break;
  }
}

void TunnelLinkSession::open_stream(uint8_t kind, uint32_t id, std::string_view payload) {
  const bool websocket = kind == WS_OPEN;
  core::Result<json::Value> parsed = json::parse(payload, {.keep_duplicates = true, .track_positions = false});
  json::Value request = parsed ? std::move(*parsed) : json::Value::null();
  const json::Value* sub = request.is_object() ? request.find("sub") : nullptr;
  std::optional<uint16_t> port = lookup_(sub != nullptr && sub->is_string() ? std::string_view(sub->str()) : "");
  if (!port) {
    queue_own(send_tunnel_frame_header(websocket ? WS_CLOSE : RESP_ERROR, id));
    return;
  }
  Handle handle;
  handle.input = std::make_shared<TunnelInputChannel>();
  handle.paused = std::make_shared<std::atomic<bool>>(false);
  handle.inputQueued = std::make_shared<std::atomic<size_t>>(0);
  handle.serial = nextSerial_++;
  handle.websocket = websocket;

  TunnelStreamJob job;
  job.id = id;
  job.port = *port;
  job.request = std::move(request);
  job.input = handle.input;
  job.paused = handle.paused;
  job.inputQueued = handle.inputQueued;
  job.outgoing = outgoing_;
  job.finished = finished_;
  job.serial = handle.serial;
  job.generation = members_.generation;
  job.generationValue = generation_;
  job.budget = budget_;
  table_[id] = std::move(handle);
  startWorker_(std::move(job), websocket);
}

void TunnelLinkSession::queue_own(std::string frame) { outgoing_->frames.send(OutgoingFrame{std::move(frame), nullptr}); }

OutgoingFrame* TunnelLinkSession::next_frame() {
  if (pending_.empty()) {
    OutgoingFrame f;
    // While frames keep coming the session is awake and finds them; only once it finds none may
    // the next frame wake it, so the flag is cleared then, before the last look.
    if (outgoing_->frames.try_receive(f) != pty::Received::Item) {
      outgoing_->wakePending.store(false);
      if (outgoing_->frames.try_receive(f) != pty::Received::Item) return nullptr;
    }
    pending_.push_back(std::move(f));
  }
  return &pending_.front();
}

void TunnelLinkSession::frame_sent(size_t size) {
  if (pending_.empty()) return;
  if (pending_.front().account) pending_.front().account->fetch_sub(size);
  pending_.pop_front();
}

void TunnelLinkSession::end_stream(std::unordered_map<uint32_t, Handle>::iterator it) {
  // What its local server left untaken is dropped now, not held until the worker's blocked write
  // gives up: streams ended one after another would otherwise each keep their whole input.
  it->second.input->replace_pending({TunnelStreamInput::Kind::Abort, {}});
  queue_own(send_tunnel_frame_header(it->second.websocket ? WS_CLOSE : RESP_ERROR, it->first));
  table_.erase(it);
}

void TunnelLinkSession::end_stalled_streams(std::chrono::steady_clock::time_point now) {
  for (auto it = table_.begin(); it != table_.end();) {
    Handle& h = it->second;
    const size_t queued = h.inputQueued->load();
    const size_t taken = h.received - std::min(queued, h.received);
    if (queued <= budget_ || taken != h.taken) {
      h.taken = taken;
      h.progress = now;
    }
    if (now - h.progress >= stall_) {
      end_stream(it++);
    } else {
      ++it;
    }
  }
}

void TunnelLinkSession::reap_finished() {
  FinishedStream done;
  while (finished_->try_receive(done) == pty::Received::Item) {
    auto it = table_.find(done.id);
    if (it != table_.end() && it->second.serial == done.serial) table_.erase(it);
  }
}

namespace {

enum class Sending { Done, Backlog, Failed };

// Hands the queued frames to the connection, never more than its send queue holds.
Sending send_queued(net::ws::Connection& connection, TunnelLinkSession& session, size_t sendQueueBytes) {
  while (OutgoingFrame* f = session.next_frame()) {
    const size_t size = f->bytes.size();
    const size_t queued = connection.queued_bytes();
    if (queued > 0 && queued + size > sendQueueBytes) return Sending::Backlog;
    if (!connection.send_binary(std::move(f->bytes), std::chrono::milliseconds(1000))) return Sending::Failed;
    session.frame_sent(size);
  }
  return Sending::Done;
}

}  // namespace

void run_tunnel_session(net::ws::Connection& connection, TunnelLinkSession& session, size_t sendQueueBytes) {
  // While frames wait for room in the send queue nothing wakes the read when room appears, so
  // the wait is short then.
  Sending sending = Sending::Done;
  auto swept = std::chrono::steady_clock::now();
  while (session.current()) {
    // The relay is always read: one stream's slow local server must not stall the others.
    net::ws::ReadResult r = connection.read(std::chrono::milliseconds(sending == Sending::Backlog ? 1 : 20));
    if (r.status == net::ws::ReadStatus::Closed || r.status == net::ws::ReadStatus::Failed) return;
    if (r.status == net::ws::ReadStatus::Message) {
      if (r.message.kind == net::ws::Kind::Text) {
        if (!session.on_text(r.message.data)) return;
      } else {
        session.on_binary(r.message.data);
      }
    }
    // Looked at every 20 ms at most: a message at a time must not walk the table each time.
    if (const auto now = std::chrono::steady_clock::now(); now - swept >= std::chrono::milliseconds(20)) {
      session.end_stalled_streams(now);
      swept = now;
    }
    sending = send_queued(connection, session, sendQueueBytes);
    if (sending == Sending::Failed) return;
    session.reap_finished();
  }
}

}  // namespace quelt_lib::tunnel
