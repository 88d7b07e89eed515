#include "mobile/relay_link.hpp"

#include <mutex>
#include <optional>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "mobile/creds.hpp"
#include "mobile/gateway.hpp"
#include "net/websocket.hpp"

namespace quelt_lib::mobile {

namespace {

namespace ws = net::ws;

constexpr std::chrono::seconds kRelayHandshake{10};

// What keeps the relay's starts and the host link's online flag sound when callers race: the
// generation last started (a second start of it is skipped) and the generation of the host link
// that last went online (an older link that ends later does not take the flag down).
struct RelayBook {
  std::mutex mu;
  std::weak_ptr<std::atomic<uint64_t>> counter;
  std::optional<uint64_t> started;
  std::weak_ptr<std::atomic<bool>> online;
  uint64_t onlineBy = 0;
};

RelayBook& relay_book() {
  static auto* book = new RelayBook;  // used by detached link threads while the process exits
  return *book;
}

bool same(const std::weak_ptr<std::atomic<uint64_t>>& held, const Generation& counter) {
  return !held.owner_before(counter) && !counter.owner_before(held) && !held.expired();
}

void set_online(const OnlineFlag& flag, uint64_t generation) {
  RelayBook& book = relay_book();
  std::lock_guard lock(book.mu);
  book.online = flag;
  book.onlineBy = generation;
  flag->store(true);
}

void set_offline(const OnlineFlag& flag, uint64_t generation) {
  RelayBook& book = relay_book();
  std::lock_guard lock(book.mu);
  const bool ours = !book.online.owner_before(flag) && !flag.owner_before(book.online);
  if (ours && book.onlineBy != generation) return;
  flag->store(false);
}

// Kept for the settings page while the generation is the current one, so that a link stopped by a
// restart does not leave its last word over the new link's.
void note_link_end(const GatewayHandles& handles, const Generation& relayGen, uint64_t generation, std::string why) {
  if (!handles.mobile) return;
  std::lock_guard lock(handles.mobile->relayError->mu);
  if (relayGen->load() == generation) handles.mobile->relayError->value = std::move(why);
}

void relay_thread(const GatewayHandles& handles, const std::string& url, const char* role, const Generation& relayGen,
                  const OnlineFlag& hostOnline, uint64_t generation, const RelayLinkOptions& options) {
  const char* endedLine = hostOnline ? kRelayEndedLine : kVideoEndedLine;
  while (relayGen->load() == generation) {
    core::Result<bool> ended = mobile_relay_session(handles, url, role, relayGen, generation, hostOnline, options);
    std::chrono::milliseconds pause = options.afterEnd;
    if (!ended) {
      core::log_line("%s%s", endedLine, ended.error().c_str());
      pause = options.afterError;
    } else if (*ended) {
      pause = options.afterDisplaced;
    }
    if (hostOnline) note_link_end(handles, relayGen, generation, !ended ? ended.error() : *ended ? kDisplacedLine : kRelayClosed);
    if (hostOnline) set_offline(hostOnline, generation);
    for (std::chrono::milliseconds waited{0}; waited < pause && relayGen->load() == generation;
         waited += options.pauseStep) {
      options.sleep(options.pauseStep);
    }
  }
}

}  // namespace

void mobile_relay_host_thread(const GatewayHandles& handles, std::string url, Generation relayGen,
                              OnlineFlag hostOnline, uint64_t generation, const RelayLinkOptions& options) {
  relay_thread(handles, url, kHostRole, relayGen, hostOnline, generation, options);
}

void mobile_relay_video_thread(const GatewayHandles& handles, std::string url, Generation relayGen,
                               uint64_t generation, const RelayLinkOptions& options) {
  relay_thread(handles, url, kVideoRole, relayGen, nullptr, generation, options);
}

core::Result<bool> mobile_relay_session(const GatewayHandles& handles, const std::string& url, std::string_view role,
                                        const Generation& relayGen, uint64_t generation, const OnlineFlag& hostOnline,
                                        const RelayLinkOptions& options) {
  // Taken per connection: an unbind since the last one registers the next under the new pairing.
  // The epoch is the one both were read under, so an unbind meanwhile still ends this session.
  std::string token, room;
  uint64_t pairing = 0;
  do {
    pairing = pairing_epoch();
    token = mobile_token();
    room = mobile_room();
  } while (pairing != pairing_epoch());
  if (token.empty() || room.empty()) return core::fail(kPairingUnreadable);
  ws::ConnectOptions connect;
  connect.name = hostOnline ? "mobile-relay-ws" : "mobile-relay-video-ws";
  connect.maxMessage = kMaxPhoneMessage;
  connect.handshakeLimit = kRelayHandshake;
  connect.extraCaFile = options.extraCaFile;
  auto link = ws::connect(url, connect);
  QUELT_RETURN_IF_ERROR(link);
  core::json::ordered_json reg;
  reg["type"] = "register";
  reg["role"] = std::string(role);
  reg["room"] = room;
  reg["token"] = token;
  QUELT_RETURN_IF_ERROR((*link)->send_text(core::json::to_compact(reg), std::chrono::seconds(10)));
  if (hostOnline) {
    set_online(hostOnline, generation);
    note_link_end(handles, relayGen, generation, {});
  }
  SessionOptions session = options.session;
  session.pairingEpoch = pairing;
  return mobile_relay_dispatch(handles, **link, relayGen, generation, session);
}

bool mobile_relay_dispatch(const GatewayHandles& handles, ws::Connection& link, const Generation& relayGen,
                           uint64_t generation, const SessionOptions& options) {
  return mobile_session_loop(handles, link, relayGen, generation, options, PhoneTransport::Relay);
}

namespace {

// With the book's lock held, so that an advance and the start after it are one step.
void start_locked(RelayBook& book, const GatewayHandles& handles, const std::string& url,
                  const RelayLinkOptions& options) {
  const std::string trimmed(core::text::trim(url));
  if (trimmed.empty()) return;
  const Generation relayGen = handles.mobile->relayGen;
  const OnlineFlag hostOnline = handles.mobile->hostOnline;
  const uint64_t generation = relayGen->load();
  if (same(book.counter, relayGen) && book.started == generation) return;
  book.counter = relayGen;
  book.started = generation;
  {
    std::lock_guard errorLock(handles.mobile->relayError->mu);  // the older links' word is void
    handles.mobile->relayError->value.clear();
  }
  [[maybe_unused]] core::Status host = core::spawn_named_detached(
      "mobile-relay", [handles, trimmed, relayGen, hostOnline, generation, options] {
        mobile_relay_host_thread(handles, trimmed, relayGen, hostOnline, generation, options);
      });
  [[maybe_unused]] core::Status video = core::spawn_named_detached(
      "mobile-relay-video", [handles, trimmed, relayGen, generation, options] {
        mobile_relay_video_thread(handles, trimmed, relayGen, generation, options);
      });
}

}  // namespace

void start_relay_links(const GatewayHandles& handles, const std::string& url, const RelayLinkOptions& options) {
  if (!handles.mobile) return;
  RelayBook& book = relay_book();
  std::lock_guard lock(book.mu);
  start_locked(book, handles, url, options);
}

void restart_relay_links(const GatewayHandles& handles, const std::string& url, const RelayLinkOptions& options) {
  if (!handles.mobile) return;
  RelayBook& book = relay_book();
  std::lock_guard lock(book.mu);
  handles.mobile->relayGen->fetch_add(1);
  start_locked(book, handles, url, options);
}

}  // namespace quelt_lib::mobile
