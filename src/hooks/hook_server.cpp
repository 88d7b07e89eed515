#include "hooks/hook_server.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "agent_state/agent_state_store.hpp"
#include "agent_state/transitions.hpp"
#include "state/app_state.hpp"
#include "agy/paths.hpp"
#include "core/args.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "hooks/neighbours.hpp"
#include "notify/notify.hpp"
#include "hooks/session_status.hpp"
#include "hooks/status_line.hpp"
#include "terminals/engineering_link.hpp"
#include "pty/pty_session.hpp"

namespace quelt_lib::hooks {

namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using json::ordered_json;
using json::string_member;

constexpr const char* kPlainText = "text/plain; charset=UTF-8";

bool is_post_route(std::string_view path) {
  return path == "/quelt-hook" || path == "/quelt-statusline" || path == "/quelt-delivery" ||
         path == "/quelt-mcp-pool" || path == "/quelt-design" || path == "/quelt-design-off";
}

// Our clients name the loopback address they reach; any other Host is a page that reached us
// through a name it had rebound to this machine.
bool is_loopback_host(std::string_view host, uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  if (!host.ends_with(suffix)) return false;
  const std::string_view name = host.substr(0, host.size() - suffix.size());
  return name == "127.0.0.1" || name == "[::1]" || core::text::ascii_iequals(name, "localhost");
}

// Decided on the head alone, before the body is read or the request waits for the handler.
std::optional<core::http::Reply> screen_head(const core::http::RequestHead& head, uint16_t port) {
  const std::string* host = core::http::find_header(head.headers, "Host");
  if (host == nullptr || !is_loopback_host(*host, port)) return core::http::Reply{403, {}, ""};
  // OPTIONS goes on as before: the design routes answer the preflight.
  if (is_post_route(head.path()) && head.method != "POST" && head.method != "OPTIONS") {
    return core::http::Reply{405, {{"Allow", "POST, OPTIONS"}}, ""};
  }
  return std::nullopt;
}

std::string utf8_or_empty(const std::string& body) { return core::text::is_valid_utf8(body) ? body : std::string(); }

std::optional<json::Value> parse_payload(const std::string& text) {
  json::ParseOptions options;
  options.keep_duplicates = false;
  options.track_positions = false;
  core::Result<json::Value> parsed = json::parse(text, options);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<fs::path> contained_transcript(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  if (!core::path_is_within(real, core::agy_paths::gemini_home_dir())) return std::nullopt;
  return real;
}

// Gives the in-flight slot of a delivery request back as soon as the bridge answers (so that a
// client that has its reply may post again at once), or when the bridge returns without one.
class DeliverySlot : public core::http::Exchange {
 public:
  DeliverySlot(std::shared_ptr<core::http::Exchange> inner, std::shared_ptr<std::atomic<size_t>> inFlight)
      : inner_(std::move(inner)), inFlight_(std::move(inFlight)) {}
  ~DeliverySlot() override { release(); }

  const std::string& method() const override { return inner_->method(); }
  const std::string& target() const override { return inner_->target(); }
  const std::vector<core::http::Header>& headers() const override { return inner_->headers(); }
  std::string header(std::string_view name) const override { return inner_->header(name); }
  const std::string& body() const override { return inner_->body(); }
  bool body_too_large() const override { return inner_->body_too_large(); }
  void respond(core::http::Reply reply) override {
    release();
    inner_->respond(std::move(reply));
  }

 private:
  void release() {
    if (!released_.exchange(true)) inFlight_->fetch_sub(1);
  }

  std::shared_ptr<core::http::Exchange> inner_;
  std::shared_ptr<std::atomic<size_t>> inFlight_;
  std::atomic<bool> released_{false};
};

void handle_hook_post(StateRegistry& registry, core::http::Exchange& request, ReportQueue& reports) {
  const std::string tab = query_value(request.target(), "tab");
  const uint64_t gen = parse_generation(query_value(request.target(), "gen"));
  if (request.body_too_large()) return request.respond({413, {}, ""});
  std::optional<json::Value> payload = parse_payload(utf8_or_empty(request.body()));
  if (!payload) return request.respond({200, {{"Content-Type", kPlainText}}, std::string(kEmptyHookAnswer)});

  const std::string* eventName = string_member(*payload, "hookEventName");
  const std::string event = eventName ? *eventName : "";
  const std::string token = request.header(kHookTokenHeader);
  auto neighbours = hook_neighbours();
  const GateReply gate = neighbours->engineeringGate(tab, token, event, *payload);
  std::string reply = gate.reply ? json::to_compact(*gate.reply) : std::string(default_hook_answer(event));
  // The agent waits for this answer; everything below happens after it is on its way.
  request.respond({200, {{"Content-Type", "application/json"}}, std::move(reply)});
  if (gate.changed) terminals::emit_engineering_state(tab);
  if (event.empty()) return;

  auto app = require_state<AppState>(registry);
  auto current = pty::lock_session_if_current(app->sessions->mu, app->sessions->value, tab, gen);
  if (!current) return;

  const std::string* conversation = string_member(*payload, "conversationId");
  const std::string conversationId = conversation ? *conversation : "";
  std::string cwd;
  if (const std::string* c = string_member(*payload, "cwd")) {
    cwd = *c;
  } else if (const json::Value* paths = json::array_member(*payload, "workspacePaths");
             paths != nullptr && !paths->items().empty() && paths->items()[0].is_string()) {
    cwd = paths->items()[0].str();
  }
  if (conversationId.empty() && tab.empty()) return;

  auto agentStates = require_state<agent_state::AgentStateStore>(registry);
  SessionStatus report;
  agent_state::Outcome outcome;
  std::string stateModel, stateTitle;
  {
    std::lock_guard lock(agentStates->mu);
    agent_state::AgentState& state =
        agent_state::agent_state_default(*agentStates, conversationId.empty() ? tab : conversationId);
    outcome = agent_state::apply_hook_event(state, event, *payload, tab, gen);
    if (!outcome.report) return;
    report.event = event;
    report.tabId = tab;
    report.sessionId = conversationId;
    report.cwd = cwd;
    fill_from_state(report, state);
    report.ptyGen = gen;
    report.message = state.waitingKind == "question" ? kWaitingForAnswer : "";
    stateModel = state.model;
    stateTitle = state.title;
  }

  auto snapshot = neighbours->identityCheck(tab, gen, conversationId, report.state, "", 0);
  current.reset();

  std::optional<std::string> transcript;
  if (event == "Stop") {
    if (const std::string* path = string_member(*payload, "transcriptPath")) transcript = *path;
  }
  std::shared_ptr<NotifyCooldowns> cooldowns;
  if (outcome.kind != agent_state::NotifyKind::None) cooldowns = require_state<NotifyCooldowns>(registry);
  // Read on the report worker, after the terminal table is released: a transcript on a slow disk
  // must hold up neither typing into every terminal nor the next hook's answer.
  reports.post([report = std::move(report), transcript = std::move(transcript), stateModel = std::move(stateModel),
                stateTitle = std::move(stateTitle), snapshot = std::move(snapshot), kind = outcome.kind, app,
                cooldowns = std::move(cooldowns), conversationId, cwd]() mutable {
    if (transcript) {
      if (std::optional<sessions::TranscriptMeta> meta = transcript_meta(*transcript)) {
        report.summary = meta->summary;
        if (stateModel.empty()) report.model = meta->model;
        report.thinking = meta->thinking;
      }
      // Reported, not stored: the status line owns the title.
      if (stateTitle.empty()) report.title = transcript_title(*transcript).value_or("");
    }
    if (snapshot) account_switch::emit_account_switch_state(*snapshot);
    emit_session_status(report);
    if (cooldowns) notify_from_hook(*app, *cooldowns, conversationId, cwd, kind, report.message, report.summary);
  });
}

void handle_design(core::http::Exchange& request, bool off) {
  if (request.body_too_large()) return request.respond({413, {}, ""});
  auto neighbours = hook_neighbours();
  const std::optional<std::string> expected = neighbours->pickerToken();
  // Any page in the browser can post here; only the picker of our own preview window knows this.
  // The picker sends it in the query: a header of its own would cost the off post a preflight.
  std::string given = query_value(request.target(), "token");
  if (given.empty()) given = request.header(kPickerTokenHeader);
  if (expected && core::tokens_equal(*expected, given)) {
    if (off) {
      neighbours->pickerOff();
    } else {
      neighbours->pickedElement(utf8_or_empty(request.body()));
    }
  }
  request.respond({200, {{"Content-Type", kPlainText}, {"Access-Control-Allow-Origin", "*"}}, "ok"});
}

}  // namespace

std::string query_value(std::string_view target, std::string_view key) {
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return "";
  std::string_view rest = target.substr(question + 1);
  for (;;) {
    const size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) return std::string(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return "";
    rest = rest.substr(amp + 1);
  }
}

uint64_t parse_generation(std::string_view text) {
  return core::args::parse_unsigned(text, UINT64_MAX).value_or(0);
}

void bridge_json_response(core::http::Exchange& request, unsigned status, const ordered_json& value) {
  request.respond({status, {{"Content-Type", "application/json"}}, json::to_compact(value)});
}

ordered_json gate_deny_reply(const std::string& reason) {
  ordered_json j;
  j["decision"] = "deny";
  j["reason"] = reason;
  return j;
}

std::optional<sessions::TranscriptMeta> transcript_meta(const std::string& transcriptPath) {
  std::optional<fs::path> path = contained_transcript(transcriptPath);
  if (!path) return std::nullopt;
  return sessions::read_transcript_meta(*path);
}

std::optional<std::string> transcript_title(const std::string& transcriptPath) {
  std::optional<fs::path> path = contained_transcript(transcriptPath);
  if (!path) return std::nullopt;
  return sessions::transcript_first_request(*path);
}

// ---- The server ------------------------------------------------------------------------------

struct HookServer::Impl {
  StateRegistry* registry = nullptr;  // null: the process-wide one, looked up at each request
  uint16_t port = 0;                  // set before serving starts
  // Declared before the listener, so that it outlives the handler that posts to it.
  std::unique_ptr<ReportQueue> reports;
  std::unique_ptr<core::http::Server> listener;
  SeenStatusLines seenStatusLines;  // the handler thread's own
  std::shared_ptr<std::atomic<size_t>> deliveriesInFlight = std::make_shared<std::atomic<size_t>>(0);
  // Pool connections kept open for index servers that asked, each with a thread of its own.
  std::shared_ptr<std::atomic<size_t>> keptPools = std::make_shared<std::atomic<size_t>>(0);

  void handle(std::shared_ptr<core::http::Exchange> request);
  void route(std::shared_ptr<core::http::Exchange> request);
  void delivery(std::shared_ptr<core::http::Exchange> request);
  void pool(std::shared_ptr<core::http::Exchange> request);
};

void HookServer::Impl::handle(std::shared_ptr<core::http::Exchange> request) {
  try {
    route(std::move(request));
  } catch (const std::exception& e) {
    core::log_line("本地状态服务器处理请求失败: %s", e.what());
  } catch (...) {
    core::log_line("本地状态服务器处理请求失败");
  }
}

void HookServer::Impl::route(std::shared_ptr<core::http::Exchange> request) {
  StateRegistry& states = registry ? *registry : app_registry();
  const std::string_view path = request->path();
  const bool designPath = path == "/quelt-design" || path == "/quelt-design-off";
  if (designPath && request->method() == "OPTIONS") {
    return request->respond({204,
                             {{"Access-Control-Allow-Origin", "*"},
                              {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                              {"Access-Control-Allow-Headers", "Content-Type"}},
                             ""});
  }
  if (path == "/quelt-hook") return handle_hook_post(states, *request, *reports);
  if (path == "/quelt-statusline") return handle_status_line(states, *request, seenStatusLines, *reports);
  if (path == "/quelt-delivery") return delivery(std::move(request));
  if (path == "/quelt-mcp-pool") return pool(std::move(request));
  if (path == "/quelt-design") return handle_design(*request, false);
  if (path == "/quelt-design-off") return handle_design(*request, true);
  request->respond({404, {}, ""});
}

void HookServer::Impl::delivery(std::shared_ptr<core::http::Exchange> request) {
  const std::string tab = query_value(request->target(), "tab");
  const uint64_t gen = parse_generation(query_value(request->target(), "gen"));
  const std::string token = request->header(kHookTokenHeader);
  if (deliveriesInFlight->fetch_add(1) >= kMaxDeliveriesInFlight) {
    deliveriesInFlight->fetch_sub(1);
    return bridge_json_response(*request, 429, {{"error", kTooManyRequests}});
  }
  auto slot = std::make_shared<DeliverySlot>(std::move(request), deliveriesInFlight);
  auto bridge = hook_neighbours();
  core::Status started = core::spawn_named_detached("quelt-delivery-http", [slot, bridge, tab, gen, token] {
    try {
      bridge->deliveryBridge(*slot, tab, gen, token);
    } catch (...) {
      // The slot goes back with `slot`; an unanswered request is closed.
    }
  });
  // Not started: `slot` is the last holder, so leaving here gives the slot back and drops the request.
  (void)started;
}

void HookServer::Impl::pool(std::shared_ptr<core::http::Exchange> request) {
  const std::string token = request->header(kMcpTokenHeader);
  auto handler = hook_neighbours();
  // An index server that asks keeps its connection, answered by one thread for as long as it
  // stays (a call then costs what it costs over its own pipes); up to a bound, past which it is
  // answered and closed as before.
  std::shared_ptr<std::atomic<size_t>> kept;
  if (core::text::ascii_iequals(request->header("Connection"), "keep-alive")) {
    if (keptPools->fetch_add(1) < kKeptPoolConnections) {
      kept = keptPools;
    } else {
      keptPools->fetch_sub(1);
    }
  }
  const uint16_t serverPort = port;
  // Not started: the request is dropped and its connection closed; the index server then answers
  // from its own database.
  (void)core::spawn_named_detached("quelt-mcp-pool", [request, handler, token, kept, serverPort] {
    try {
      if (kept) {
        core::UniqueFd socket = request->take_socket();
        if (socket.open()) {
          core::http::KeptAliveOptions options;
          options.idleLimit = kKeptPoolIdleLimit;
          options.bodyLimit = kPoolBodyLimit;
          // The same screen as the server's, and nothing but pool calls on this connection.
          options.screen = [serverPort](const core::http::RequestHead& head) -> std::optional<core::http::Reply> {
            if (auto refusal = screen_head(head, serverPort)) return refusal;
            if (head.path() != "/quelt-mcp-pool" || head.method != "POST") return core::http::Reply{404, {}, ""};
            return std::nullopt;
          };
          options.handle = [handler](core::http::Exchange& call) { handler->mcpPool(call, call.header(kMcpTokenHeader)); };
          core::http::serve_kept_alive(std::move(socket), *request, options);
        }
        kept->fetch_sub(1);
        return;
      }
      handler->mcpPool(*request, token);
    } catch (...) {
      if (kept) kept->fetch_sub(1);
    }
  });
}

HookServer::HookServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HookServer::~HookServer() { stop(); }

core::Result<std::unique_ptr<HookServer>> HookServer::start(HookServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->registry = options.registry;
  impl->reports = std::make_unique<ReportQueue>();
  Impl* raw = impl.get();
  core::http::ServerOptions listen;
  listen.port = options.port;
  listen.name = "quelt-hook";
  listen.requestLimit = options.readLimit;
  listen.bodyLimit = [](std::string_view path) {
    if (path == "/quelt-hook" || path == "/quelt-statusline") return kHookBodyLimit;
    if (path == "/quelt-delivery") return kDeliveryBodyLimit;
    if (path == "/quelt-mcp-pool") return kPoolBodyLimit;
    return kRouteBodyLimit;
  };
  listen.smallBodyLimit = kSmallBodyLimit;
  listen.queueLimit = kQueuedRequestLimit;
  listen.bytesInFlightLimit = kBytesInFlightLimit;
  // Each route its own share, so that design posts or pool calls cannot starve the hook posts.
  listen.byteShare = [](std::string_view path) -> size_t {
    if (path == "/quelt-hook" || path == "/quelt-statusline") return 0;
    if (path == "/quelt-delivery") return 1;
    if (path == "/quelt-mcp-pool") return 2;
    return 3;
  };
  listen.byteShares = 4;
  listen.screen = [raw](const core::http::RequestHead& head) { return screen_head(head, raw->port); };
  listen.handle = [raw](std::shared_ptr<core::http::Exchange> request) { raw->handle(std::move(request)); };
  auto listener = core::http::Server::bind(std::move(listen));
  QUELT_RETURN_IF_ERROR(listener);
  impl->listener = std::move(*listener);
  impl->port = impl->listener->port();
  QUELT_TRY(impl->listener->run());
  StateRegistry& states = options.registry ? *options.registry : app_registry();
  if (auto app = states.try_get<AppState>()) app->hookPort = impl->port;
  return std::unique_ptr<HookServer>(new HookServer(std::move(impl)));
}

uint16_t HookServer::port() const { return impl_->listener->port(); }

void HookServer::stop() {
  if (impl_ && impl_->listener) impl_->listener->stop();
}

void HookServer::wait_for_reports() { impl_->reports->wait_idle(); }

namespace {
std::atomic<int> g_boundPort{-1};
}  // namespace

bool start_hook_server(uint16_t hookPort) {
  HookServerOptions options;
  options.port = hookPort;
  auto server = HookServer::start(options);
  if (!server) {
    std::string line = kServerStartFailed;
    line.replace(line.find("{}"), 2, std::to_string(hookPort));
    line.replace(line.find("{}"), 2, server.error());
    core::log_line("%s", line.c_str());
    return false;
  }
  // Serves until the process ends; nothing stops it. The list is never destroyed, so the servers
  // stay reachable (and running) through static destruction at exit.
  static std::mutex mu;
  static auto* running = new std::vector<HookServer*>;
  std::lock_guard lock(mu);
  running->push_back(server->release());
  g_boundPort = running->back()->port();
  return true;
}

std::optional<uint16_t> hook_server_port() {
  const int port = g_boundPort.load();
  if (port < 0) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace quelt_lib::hooks
