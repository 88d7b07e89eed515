#include "mobile/session.hpp"

#include <array>
#include <deque>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "mobile/creds.hpp"
#include "mobile/frames.hpp"
#include "mobile/phone_files.hpp"
#include "net/websocket.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::mobile {

namespace {

using Clock = std::chrono::steady_clock;
namespace ws = net::ws;

constexpr std::chrono::seconds kSendLimit{10};

struct HandlerTable {
  std::mutex mu;
  std::array<PhoneHandler, kMsgKinds> handlers;
};

HandlerTable& handler_table() {
  static auto* table = [] {
    auto* t = new HandlerTable;  // sessions on detached threads may still dispatch while the process exits
    t->handlers[static_cast<size_t>(MsgKind::List)] = [](PhoneSession& session, const ClientMsg&) {
      session.queue(sessions_frame(session.handles));
      if (session.handles.mobile) session.queue(queues_frame(*session.handles.mobile));
    };
    return t;
  }();
  return *table;
}

PhoneHandler handler_for(MsgKind kind) {
  HandlerTable& table = handler_table();
  std::lock_guard lock(table.mu);
  return table.handlers[static_cast<size_t>(kind)];
}

void unregister(const GatewayHandles& handles, uint64_t connId) {
  if (!handles.mobile) return;
  std::lock_guard lock(handles.mobile->clients->mu);
  handles.mobile->clients->value.erase(connId);
}

class Loop {
 public:
  Loop(const GatewayHandles& handles, ws::Connection& ws, const Generation& generation, uint64_t startGeneration,
       const SessionOptions& options, PhoneTransport transport)
      : ws_(ws), generation_(generation), startGeneration_(startGeneration), options_(options), transport_(transport) {
    s_.connId = next_connection_id();
    s_.handles = handles;
    s_.token = mobile_token();
    s_.direct = [this](std::string frame) { return direct(std::move(frame)); };
    wake_on_send();
    // A socket that drains below the headroom takes the waiting output at once, not at the read
    // limit.
    ws_.set_send_low_water(kOutputHeadroom);
    pairing_ = options_.pairingEpoch ? *options_.pairingEpoch : pairing_epoch();
    lastInbound_ = options_.now();
    helloSince_ = options_.acceptedAt.value_or(lastInbound_);
    controls_ = ws_.control_frames_received();
  }

  bool run() {
    if (current()) {
      while (pass() && current()) {
      }
    }
    s_.outbound->close();
    release_phone_connection(s_);
    return displaced_;
  }

 private:
  bool current() const { return generation_->load() == startGeneration_ && pairing_epoch() == pairing_; }

  // One turn of the loop; false ends the session.
  bool pass() {
    const Clock::time_point now = options_.now();
    if (now - lastInbound_ >= options_.dropAfter) {
      core::log_line("%s", kSilentLine);
      return false;
    }
    if (transport_ == PhoneTransport::Lan && !s_.authenticated && options_.helloWithin.count() > 0 &&
        now - helloSince_ >= options_.helloWithin) {
      return false;
    }
    if (!pingOut_ && now - lastInbound_ >= options_.pingAfter) {
      if (!ws_.ping()) return false;
      pingOut_ = true;
    }
    // An ended connection's read says at once how it ended (a displaced relay's close code included).
    ws::ReadResult got = ws_.read(options_.readLimit);
    if (const uint64_t controls = ws_.control_frames_received(); controls != controls_) {
      controls_ = controls;
      heard();
    }
    switch (got.status) {
      case ws::ReadStatus::TimedOut: break;
      case ws::ReadStatus::Failed: return false;
      case ws::ReadStatus::Closed:
        if (got.close.code == kDisplacedCloseCode) {
          core::log_line("%s", kDisplacedLine);
          displaced_ = true;
        }
        return false;
      case ws::ReadStatus::Message:
        heard();
        if (got.message.kind == ws::Kind::Text && !handle_text(got.message.data)) return false;
        break;
    }
    if (s_.watch) poll_phone_watch(s_, now);
    return write_terminal_output() && write_queued();
  }

  void heard() {
    lastInbound_ = options_.now();
    pingOut_ = false;
  }

  bool direct(std::string frame) { return static_cast<bool>(ws_.send_text(std::move(frame), kSendLimit)); }

  bool handle_text(const std::string& text) {
    std::optional<ClientMsg> message = deserialize_client_msg(text);
    if (!message) {
      // No relay speaks on a LAN socket: before its hello such text is nothing (it neither resets
      // the hello clock nor is parsed a second time).
      if (transport_ == PhoneTransport::Lan && !s_.authenticated) return true;
      switch (classify_relay_control(text)) {
        case RelayControl::PeerPresence:
          peer_reset();
          return true;
        case RelayControl::RelayError: return false;
        default: return true;
      }
    }
    if (message->kind == MsgKind::Hello) return hello(*message);
    if (message->kind == MsgKind::Ping) {
      s_.queue(pong_frame());
      return true;
    }
    if (!s_.authenticated) {
      direct(error_frame(kNotAuthenticated));
      return false;
    }
    // A video channel carries remote control and nothing else.
    if (video_ && !is_remote_family(message->kind)) return true;
    dispatch_phone_message(s_, *message);
    return true;
  }

  static bool is_remote_family(MsgKind kind) {
    switch (kind) {
      case MsgKind::RemoteList:
      case MsgKind::RemoteStart:
      case MsgKind::RemoteStop:
      case MsgKind::RemoteNeedKey:
      case MsgKind::RemoteInput:
      case MsgKind::RemoteKey:
      case MsgKind::RemoteAck: return true;
      default: return false;
    }
  }

  bool hello(const ClientMsg& message) {
    // The pairing as it is now: an unbind since the session began refuses the old token.
    s_.token = mobile_token();
    if (!core::tokens_equal(s_.token, message.text("token"))) {
      direct(error_frame(kAuthFailed));
      return false;
    }
    if (transport_ == PhoneTransport::Lan && !helloSeen_) {
      helloSeen_ = true;
      // Raised before the answer goes out: a phone that waits for it never meets the small limit.
      if (options_.maxMessageAfterHello > 0) ws_.set_max_message(options_.maxMessageAfterHello);
      if (options_.onAuthenticated) options_.onAuthenticated();
    }
    const std::string* kind = message.opt_text("kind");
    if (kind && *kind == "video") {
      if (const std::string* link = message.opt_text("link"); link && s_.handles.mobile) {
        std::lock_guard lock(s_.handles.mobile->videoLinks->mu);
        s_.handles.mobile->videoLinks->value[*link] = s_.outbound;
        s_.videoLink = *link;
      }
      s_.queue(ok_frame("hello"));
      s_.authenticated = true;
      video_ = true;
      return true;
    }
    video_ = false;
    if (s_.handles.mobile) {
      std::lock_guard lock(s_.handles.mobile->clients->mu);
      s_.handles.mobile->clients->value[s_.connId] = s_.outbound;
    }
    s_.queue(ok_frame("hello"));
    s_.queue(sessions_frame(s_.handles));
    if (s_.handles.mobile) s_.queue(queues_frame(*s_.handles.mobile));
    s_.authenticated = true;
    return true;
  }

  // The other side of a relay room changed: nothing meant for the old peer may reach the next one.
  // Out of the tables first, so no broadcast lands after the queue is swapped; then a fresh queue,
  // which leaves every sender a job holds (the old peer's epoch) writing into a closed one.
  void peer_reset() {
    unregister(s_.handles, s_.connId);
    if (s_.videoLink && s_.handles.mobile) {
      std::lock_guard lock(s_.handles.mobile->videoLinks->mu);
      auto& links = s_.handles.mobile->videoLinks->value;
      if (auto it = links.find(*s_.videoLink); it != links.end() && it->second == s_.outbound) links.erase(it);
    }
    s_.videoLink.reset();
    video_ = false;
    {
      std::lock_guard lock(s_.gitDiff->mu);
      ++s_.gitDiff->value;
      s_.outbound->close();
      s_.outbound = std::make_shared<Outbound>();
    }
    wake_on_send();
    release_phone_terminals(s_);
    s_.watch.reset();
    s_.authenticated = false;
    helloSince_ = options_.now();
  }

  void wake_on_send() {
    if (options_.wakeOnQueue) s_.outbound->set_wake([this] { ws_.interrupt_read(); });
  }

  // A phone whose socket has this much of ours unsent gets no more output this pass: the backlog
  // fills instead, and past its bound the phone is given the tail anew, so a slow link neither
  // holds the loop in a send nor makes the desktop keep what it has not read.
  static constexpr size_t kOutputHeadroom = size_t{1} << 20;

  bool write_terminal_output() {
    for (auto it = s_.attached.begin(); it != s_.attached.end();) {
      if (ws_.queued_bytes() > kOutputHeadroom) return true;
      if (s_.handles.app) {
        if (auto tail = terminals::pty_catch_up_tail(*s_.handles.app, it->first, it->second.receiver)) {
          if (!direct(snapshot_frame(it->first, core::text::from_utf8_lossy(*tail)))) return false;
        }
      }
      std::string chunk;
      pty::Received got = pty::Received::Timeout;
      while (ws_.queued_bytes() <= kOutputHeadroom && (got = it->second.receiver.try_receive(chunk)) == pty::Received::Item) {
        if (!direct(data_frame(it->first, chunk))) return false;
      }
      // The terminal ended: nothing more will come for it.
      it = got == pty::Received::Closed ? s_.attached.erase(it) : std::next(it);
    }
    return true;
  }

  bool write_queued() {
    std::deque<OutboundMessage> waiting = s_.outbound->take_all();
    if (waiting.empty()) return true;
    // Before a hello only the keep-alive answer goes out.
    if (!s_.authenticated) {
      std::erase_if(waiting, [](const OutboundMessage& m) { return m.data != pong_frame(); });
    }
    // Pictures that piled up within one pass: only the newest is worth sending.
    const OutboundMessage* lastBinary = nullptr;
    if (waiting.size() >= 2) {
      for (const OutboundMessage& m : waiting) {
        if (m.kind == OutboundKind::Binary) lastBinary = &m;
      }
    }
    for (OutboundMessage& m : waiting) {
      if (lastBinary && m.kind == OutboundKind::Binary && &m != lastBinary) continue;
      ws::Message out{m.kind == OutboundKind::Text ? ws::Kind::Text : ws::Kind::Binary, std::move(m.data)};
      if (!ws_.send(std::move(out), kSendLimit)) return false;
    }
    return true;
  }

  ws::Connection& ws_;
  Generation generation_;
  const uint64_t startGeneration_;
  const SessionOptions& options_;
  const PhoneTransport transport_;
  PhoneSession s_;
  bool video_ = false;
  bool displaced_ = false;
  bool helloSeen_ = false;
  uint64_t pairing_ = 0;
  Clock::time_point lastInbound_;
  Clock::time_point helloSince_;
  uint64_t controls_ = 0;
  bool pingOut_ = false;
};

}  // namespace

void set_phone_handler(MsgKind kind, PhoneHandler handler) {
  HandlerTable& table = handler_table();
  std::lock_guard lock(table.mu);
  table.handlers[static_cast<size_t>(kind)] = std::move(handler);
}

void dispatch_phone_message(PhoneSession& session, const ClientMsg& message) {
  if (PhoneHandler handler = handler_for(message.kind)) handler(session, message);
}

void release_phone_terminals(PhoneSession& session) {
  if (session.handles.app) {
    AppState& app = *session.handles.app;
    for (auto& [tabId, subscription] : session.attached) terminals::pty_detach_subscriber(app, tabId, subscription.id);
    for (const std::string& tabId : session.viewing) terminals::pty_release_viewer(app, tabId);
  }
  session.attached.clear();
  session.viewing.clear();
}

void release_phone_connection(PhoneSession& session) {
  unregister(session.handles, session.connId);
  if (session.videoLink && session.handles.mobile) {
    std::lock_guard lock(session.handles.mobile->videoLinks->mu);
    session.handles.mobile->videoLinks->value.erase(*session.videoLink);
  }
  release_phone_terminals(session);
  session.watch.reset();
  if (session.jobs) session.jobs->close();
}

bool mobile_session_loop(const GatewayHandles& handles, net::ws::Connection& ws, const Generation& generation,
                         uint64_t startGeneration, const SessionOptions& options, PhoneTransport transport) {
  return Loop(handles, ws, generation, startGeneration, options, transport).run();
}

uint64_t next_connection_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

}  // namespace quelt_lib::mobile
