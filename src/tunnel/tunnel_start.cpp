/*
 * Runs the tunnel link: a detached thread that connects to the relay, registers the mappings,
 * serves one session, pauses and connects again. Control rests on the generation counter: a thread
 * keeps the value it started with and ends once the counter differs, so a restart advances the
 * counter and never joins the old thread. `restartMu` is taken before `config.mu`, so a restart
 * must not be called with the configuration locked. Secret, mappings and pairing are read anew for
 * each connection, but the URL is fixed when the thread starts.
 */
#include "tunnel/tunnel_start.hpp"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/replaceable.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "net/websocket.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"
#include "tunnel/tunnel_state.hpp"
#include "tunnel/tunnel_status.hpp"

namespace quelt_lib::tunnel {

namespace {

// 4 MiB, four times the budget of one stream. The connection and the session are given the same
// figure, so change it here for both.
constexpr size_t kSendQueueBytes = size_t{4} << 20;

core::Replaceable<std::function<TunnelPairing()>>& pairing_source() {
  static core::Replaceable<std::function<TunnelPairing()>> source;
  return source;
}

TunnelPairing current_pairing() {
  auto source = pairing_source().get();
  // An unset source and an empty function both end in an empty pairing; neither is called.
  return source && *source ? (*source)() : TunnelPairing{};
}

std::string register_message(const std::string& secret, const TunnelPairing& pairing,
                             const std::vector<TunnelMapping>& mappings) {
  // Disabled mappings are listed too, with their flag. The local port is left out: the relay names
  // a prefix and lookup_tunnel_port finds the port on this side.
  core::json::ordered_json tunnels = core::json::array_of(mappings, [](const TunnelMapping& m) {
    return core::json::ordered_json{{"sub", m.subdomain}, {"enabled", m.enabled}};
  });
  return core::json::to_compact({{"type", "tunnel-register"},
                                 {"secret", secret},
                                 {"room", pairing.room},
                                 {"token", pairing.token},
                                 {"tunnels", std::move(tunnels)}});
}

}  // namespace

void set_tunnel_pairing(std::function<TunnelPairing()> source) { pairing_source().set(std::move(source)); }

void restart_tunnel_link(TunnelState& state, bool start, const std::function<void()>& startLink) {
  std::lock_guard restart(state.restartMu);
  // The generation moves before `online` is cleared, so an old link that checks it from here on
  // leaves the new link's flag alone. With `start` false this only stops the running link.
  state.generation->fetch_add(1);
  state.online->store(false);
  for (SubdomainList* list : {state.active.get(), state.conflicts.get()}) {
    std::lock_guard lock(list->mu);
    list->value.clear();
  }
  // Runs with `restartMu` still held, so the generation cannot move again before the new link has
  // read it.
  if (start && startLink) startLink();
}

void restart_tunnel_link(AppState& app, TunnelState& state, bool start) {
  restart_tunnel_link(state, start, [&] { start_tunnel_link_with(app, state); });
}

// Takes the current generation without advancing it, so it is to be called once per generation; a
// second link needs a restart first.
void start_tunnel_link_with(AppState& app, TunnelState& state) {
  std::lock_guard restart(state.restartMu);
  const uint64_t generation = state.generation->load();
  std::string url;
  {
    std::lock_guard lock(app.config.mu);
    url = std::string(core::text::trim(app.config.value.settings.mobileRelayUrl));
  }
  // After a restart with a blank URL the old link is already stopped and none takes its place.
  if (url.empty()) return;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // For example, "host/app//" has become "host/app" and now gets the tunnel path.
  url += kTunnelPath;
  (void)core::spawn_named_detached(kLinkThreadName,
                                   [&app, url, members = TunnelLinkMembers::of(state), generation] {
                                     // The thread holds `app` by reference, so the AppState must
                                     // outlive it. `state` is not captured, only the members taken
                                     // from it.
                                     run_tunnel_link(app, url, members, generation);
                                   });
}

void restart_tunnel_link(platform::App&) {
  std::shared_ptr<AppState> app = app_registry().try_get<AppState>();
  std::shared_ptr<TunnelState> state = app_registry().try_get<TunnelState>();
  if (app && state) restart_tunnel_link(*app, *state, true);
}

void start_tunnel_link(platform::App&) {
  std::shared_ptr<AppState> app = app_registry().try_get<AppState>();
  std::shared_ptr<TunnelState> state = app_registry().try_get<TunnelState>();
  if (app && state) start_tunnel_link_with(*app, *state);
}

std::optional<uint16_t> lookup_tunnel_port(AppState& app, std::string_view sub) {
  std::lock_guard lock(app.config.mu);
  const Settings& s = app.config.value.settings;
  if (!s.tunnelEnabled) return std::nullopt;
  for (const TunnelMapping& m : s.tunnelMappings) {
    // A disabled mapping does not end the search, but a matching one on an internal port does:
    // later mappings are not tried then.
    if (!m.enabled || !core::text::ascii_iequals(m.subdomain, sub)) continue;
    // Settings change after a mapping was added: the check is made again for every stream.
    if (is_internal_service_port(app, s, m.localPort)) return std::nullopt;
    return m.localPort;
  }
  return std::nullopt;
}

void run_tunnel_link(AppState& app, const std::string& url, TunnelLinkMembers members, uint64_t generation,
                     const TunnelPause& pause) {
  auto holds = [&] { return members.generation->load() == generation; };
  while (holds()) {
    // A session that ends normally gives success and is not logged, but the pause below follows it
    // as well, so a relay that keeps closing is not called again at once.
    if (core::Status s = run_tunnel_relay_client(app, url, members, generation); !s) {
      core::log_line("%s%s", kLinkEndedPrefix, s.error().c_str());
    }
    // A newer link may already be online: only this generation's flag is ours to clear.
    if (holds()) members.online->store(false);
    // 30 waits of 100 ms make 3 s; a restart is noticed after the current wait, not after the
    // whole pause.
    for (int i = 0; i < 30 && holds(); ++i) {
      if (pause) {
        pause(std::chrono::milliseconds(100));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
}

core::Status run_tunnel_relay_client(AppState& app, const std::string& url, const TunnelLinkMembers& members,
                                     uint64_t generation) {
  std::string secret;
  std::vector<TunnelMapping> mappings;
  {
    // Copied out so that the configuration is not locked during the connecting and sending below,
    // which may block on the network.
    std::lock_guard lock(app.config.mu);
    secret = app.config.value.settings.tunnelSecret;
    mappings = app.config.value.settings.tunnelMappings;
  }
  net::ws::ConnectOptions options;
  options.name = "tunnel-link-ws";
  options.sendQueueBytes = kSendQueueBytes;
  std::shared_ptr<net::ws::Connection> connection = QUELT_TRY(net::ws::connect(url, options));
  QUELT_TRY(connection->send_text(register_message(secret, current_pairing(), mappings), std::chrono::seconds(5)));

  {
    // A worker that queued a frame wakes the reader; it may do so while the session ends.
    std::weak_ptr<net::ws::Connection> weak = connection;
    // The session lives in this inner block and is destroyed before the connection is closed
    // below. Its port lookup reads the live settings, so a changed mapping counts for the next
    // stream without a new connection.
    TunnelLinkSession session(
        members, generation, [&app](std::string_view sub) { return lookup_tunnel_port(app, sub); },
        [weak] {
          if (auto c = weak.lock()) c->interrupt_read();
        });
    run_tunnel_session(*connection, session, kSendQueueBytes);
    if (session.current()) members.online->store(false);
  }
  connection->close();
  return {};
}

}  // namespace quelt_lib::tunnel
