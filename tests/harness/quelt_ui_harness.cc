// The real backend for the front-end tests: the desktop start (configuration, state objects,
// command bodies, setup hook) on the headless platform instead of the window, served on
// 127.0.0.1 so that a browser page can talk to it.
//
//   quelt_ui_harness --home <folder>
//
// HOME and the XDG folders are put inside <folder>, so nothing reaches the real user's files.
// Prints one line {"port":<n>,"token":"<hex>"} and serves until standard input closes:
//   GET  /…                    the embedded front-end build
//   POST /invoke               the bridge's message {token, cmd, args | bytes} → its settlement
//   GET  /events?token=…       every emit as a Server-Sent Event {"event", "payload"}
//   POST /harness/dialog       {token, kind: folder|file|save|confirm, answer}: the next answer
//   POST /harness/emit         {token, event, payload}: one event to the pages, as the backend
//                              sends it (for states no command of this build reaches yet)
//   POST /harness/preview      {token, action: requests|close|navigate, url?}: the preview
//                              window's recorded requests, or a close or navigation fired in it
//   POST /harness/keychain     {token, service, account, secret?}: writes the item (null: removes
//                              it), as another program would; answers what it holds then ("" for none);
//                              agy's own item is kept in agy's layout, as agy keeps it
// An /invoke body may name the page's window ("window": "preview-bar"); the events of
// /events?window=preview-bar are the ones that page hears. A page's calls carry its id and
// their place ("page", "seq") and are submitted in that order.
//
// The hook server takes a free port, which then stands in for the `hookPort` setting (in memory
// only): the terminals and the hook entries reach this process, never a real application. The
// agent CLIs of the terminals run the relay and MCP modes through the executable that those
// entries name, this one, so it answers those modes as quelt does.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "state/app_state.hpp"
#include "app/bootstrap.hpp"
#include "app/app_commands.hpp"
#include "app/modes.hpp"
#include "config/config.hpp"
#include "ipc/dispatcher.hpp"
#include "app/open_project.hpp"
#include "app/projects.hpp"
#include "app/quit.hpp"
#include "app/settings_commands.hpp"
#include "app/setup_steps.hpp"
#include "app/states.hpp"
#include "agy/credential/credential_backend.hpp"
#include "state/state_registry.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/loopback.hpp"
#include "core/thread.hpp"
#include "engineering/checks/acceptance.hpp"
#include "fsx/commands.hpp"
#include "hooks/hook_server.hpp"
#include "platform/embedded_ui.hpp"
#include "platform/headless/headless_app.hpp"
#include "platform/headless/headless_services.hpp"
#include "platform/os/os_services.hpp"
#include "ipc/ipc_host.hpp"
#include "mobile/mobile_start.hpp"
#include "platform/web_origin.hpp"
#include "preview/preview_state.hpp"
#include "chromium_preview.hpp"
#include "terminals/commands.hpp"
#include "sessions/session_commands.hpp"

namespace {

using namespace quelt_lib;
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = core::json;
using tcp = asio::ip::tcp;

constexpr size_t kBodyLimit = 64u << 20;
// A quiet event stream still writes now and then, so that a page that went away is noticed.
constexpr std::chrono::seconds kKeepAlive{10};

// ---- Events ----------------------------------------------------------------------------------

struct Subscriber {
  std::string only;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
};

class EventHub {
 public:
  // `only`: the one event this subscriber hears; empty for all of them.
  std::shared_ptr<Subscriber> subscribe(std::string only = "") {
    auto s = std::make_shared<Subscriber>();
    s->only = std::move(only);
    std::lock_guard lock(mu_);
    subscribers_.push_back(s);
    return s;
  }
  void unsubscribe(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard lock(mu_);
    std::erase(subscribers_, s);
  }
  void publish(std::string_view name, std::string_view payload) {
    json::ordered_json message;
    message["event"] = std::string(name);
    message["payload"] = std::string(payload);
    std::string frame = "data: " + json::to_compact(message) + "\n\n";
    std::lock_guard lock(mu_);
    for (const auto& s : subscribers_) {
      if (!s->only.empty() && s->only != name) continue;
      {
        std::lock_guard slock(s->mu);
        s->queue.push_back(frame);
      }
      s->cv.notify_one();
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

// The headless platform whose events go to the pages instead of a list.
class HarnessApp : public platform::headless::HeadlessApp {
 public:
  explicit HarnessApp(EventHub& hub) : hub_(hub) {}
  core::Status emit(std::string_view event, std::string_view json_payload) override {
    hub_.publish(event, json_payload);
    return {};
  }
  platform::PreviewWindows& preview_windows() override {
    return chromium_ ? *chromium_ : HeadlessApp::preview_windows();
  }
  // The preview's page becomes a page of the browser on this DevTools port.
  void preview_in_browser(uint16_t port) { chromium_ = quelt_harness::chromium_preview_windows(headless_preview(), port); }

 private:
  EventHub& hub_;
  std::unique_ptr<platform::PreviewWindows> chromium_;
};

// Keep-awake in memory: the pages' tests must hold off no sleep. The keychain is the system's own
// on the bus that QUELT_HARNESS_SECRET_BUS names (a test's private keyring), else on no bus at all,
// so it reaches no real secret store. The Trash, the desktop's handlers and folder watches stay the
// system's own, inside this process's folders and without a session bus, as the pages' tests check
// them end to end.
class HarnessServices : public platform::Services {
 public:
  platform::Keychain& keychain() override { return platform::os::os_services().keychain(); }
  platform::KeepAwake& keep_awake() override { return headless_.keep_awake(); }
  platform::Trash& trash() override { return platform::os::os_services().trash(); }
  platform::Launcher& launcher() override { return platform::os::os_services().launcher(); }
  platform::FileWatcher& file_watcher() override { return platform::os::os_services().file_watcher(); }
  // No desktop proxy: image providers are reached as the test's settings and variables say.
  platform::SystemProxy& system_proxy() override { return headless_.system_proxy(); }

 private:
  platform::headless::HeadlessServices headless_;
};

// ---- The backend -----------------------------------------------------------------------------


bool use_home(const std::filesystem::path& base) {
  std::error_code ec;
  for (const char* sub : {"home", "data", "config", "cache", "run"}) {
    std::filesystem::create_directories(base / sub, ec);
    if (ec) return false;
  }
  ::chmod((base / "run").c_str(), 0700);
  setenv("HOME", (base / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (base / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (base / "run").c_str(), 1);
  // No system-wide handlers either: a link hand-off may only reach the test's own stand-ins.
  setenv("XDG_DATA_DIRS", (base / "data-dirs").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (base / "config-dirs").c_str(), 1);
  // No desktop session: nothing the backend does may reach the user's file manager or windows.
  const char* secretBus = std::getenv("QUELT_HARNESS_SECRET_BUS");
  setenv("DBUS_SESSION_BUS_ADDRESS",
         secretBus != nullptr && *secretBus != '\0' ? secretBus : "unix:path=/nonexistent/quelt-ui-harness-bus", 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  return true;
}

// The modes that an agent CLI starts, each a short-lived process of its own.
bool is_agent_mode(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--hook-relay" || a == "--statusline-relay" || a == "--mcp-index" || a == "--mcp-image") return true;
  }
  return false;
}

// What the start read as `hookPort` now names the port the server really bound.
void publish_hook_port(uint16_t port) {
  if (auto state = app_registry().try_get<AppState>()) {
    std::lock_guard lock(state->config.mu);
    state->config.value.settings.hookPort = port;
  }
  if (auto preview = app_registry().try_get<preview::PreviewState>()) preview->hookPort = port;
}

struct Harness {
  EventHub hub;
  HarnessApp app{hub};
  HarnessServices services;
  std::unique_ptr<platform::CommandThread> commands;
  std::unique_ptr<platform::AssetTable> assets;
  std::string token;
  // A page's calls reach the command thread in the order the page made them, as over the app's
  // one message channel; over HTTP each call has a connection of its own and may overtake.
  std::mutex orderMu;
  std::condition_variable orderCv;
  std::map<std::string, uint64_t> nextCall;
};

// ---- HTTP ------------------------------------------------------------------------------------

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response reply(const Request& req, http::status status, std::string body, std::string_view type) {
  Response res{status, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  return res;
}

Response text_reply(const Request& req, http::status status, std::string body) {
  return reply(req, status, std::move(body), "text/plain; charset=utf-8");
}

// The body as a JSON object carrying the harness token, or nullopt.
std::optional<json::ordered_json> authorised_body(const Harness& h, const Request& req) {
  json::ParseOptions options;
  options.keep_duplicates = false;
  options.track_positions = false;
  core::Result<json::Value> parsed = json::parse(req.body(), options);
  if (!parsed) return std::nullopt;
  json::ordered_json body = json::to_nlohmann(*parsed);
  if (!body.is_object()) return std::nullopt;
  auto token = body.find("token");
  if (token == body.end() || !token->is_string() ||
      !core::tokens_equal(h.token, token->get<std::string>())) {
    return std::nullopt;
  }
  return body;
}

Response invoke(Harness& h, const Request& req) {
  std::optional<json::ordered_json> body = authorised_body(h, req);
  if (!body) return text_reply(req, http::status::forbidden, "refused");
  auto string_member = [&](const char* key) -> std::optional<std::string> {
    auto it = body->find(key);
    if (it == body->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> cmd = string_member("cmd");
  if (!cmd) return text_reply(req, http::status::forbidden, "refused");
  platform::PageCall call;
  call.window_label = string_member("window").value_or("main");
  call.name = *cmd;
  if (std::optional<std::string> bytes = string_member("bytes")) {
    call.args = *bytes;
    call.args_are_bytes = true;
  } else {
    call.args = string_member("args").value_or("{}");
  }
  auto settled = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = settled->get_future();
  auto page = body->find("page");
  auto seq = body->find("seq");
  if (page != body->end() && page->is_string() && seq != body->end() && seq->is_number_unsigned()) {
    const std::string id = page->get<std::string>();
    const uint64_t n = seq->get<uint64_t>();
    std::unique_lock lock(h.orderMu);
    // A call that never comes (the page went away) holds the later ones back only so long.
    h.orderCv.wait_for(lock, std::chrono::seconds(2), [&] { return h.nextCall[id] >= n; });
    h.commands->submit(std::move(call), [settled](std::string text) { settled->set_value(std::move(text)); });
    h.nextCall[id] = std::max(h.nextCall[id], n + 1);
    lock.unlock();
    h.orderCv.notify_all();
  } else {
    h.commands->submit(std::move(call), [settled](std::string text) { settled->set_value(std::move(text)); });
  }
  return reply(req, http::status::ok, answer.get(), "application/json");
}

Response script_dialog(Harness& h, const Request& req) {
  using Kind = platform::headless::HeadlessDialogs::Kind;
  std::optional<json::ordered_json> body = authorised_body(h, req);
  if (!body) return text_reply(req, http::status::forbidden, "refused");
  const json::ordered_json kind = body->value("kind", json::ordered_json());
  const json::ordered_json answer = body->value("answer", json::ordered_json());
  auto& dialogs = h.app.headless_dialogs();
  if (kind == "confirm" && answer.is_boolean()) {
    dialogs.answer_confirm(answer.get<bool>());
    return text_reply(req, http::status::ok, "ok");
  }
  std::optional<Kind> pick;
  if (kind == "folder") pick = Kind::Folder;
  if (kind == "file") pick = Kind::File;
  if (kind == "save") pick = Kind::Save;
  if (!pick || !(answer.is_string() || answer.is_null())) {
    return text_reply(req, http::status::bad_request, "kind: folder|file|save with a path or null, or confirm with a boolean");
  }
  dialogs.answer_pick(*pick, answer.is_null() ? std::nullopt : std::optional<std::string>(answer.get<std::string>()));
  return text_reply(req, http::status::ok, "ok");
}

Response emit_event(Harness& h, const Request& req) {
  std::optional<json::ordered_json> body = authorised_body(h, req);
  if (!body) return text_reply(req, http::status::forbidden, "refused");
  const json::ordered_json event = body->value("event", json::ordered_json());
  const json::ordered_json payload = body->value("payload", json::ordered_json());
  if (!event.is_string() || !payload.is_object()) return text_reply(req, http::status::bad_request, "event and payload");
  h.hub.publish(event.get<std::string>(), json::to_compact(payload));
  return text_reply(req, http::status::ok, "ok");
}

Response script_keychain(Harness& h, const Request& req) {
  std::optional<json::ordered_json> body = authorised_body(h, req);
  if (!body) return text_reply(req, http::status::forbidden, "refused");
  const std::string service = body->value("service", "");
  const std::string account = body->value("account", "");
  platform::Keychain& keychain = platform::services().keychain();
  const agy_credential::CredentialPlaces places;
  const platform::KeychainLayout layout = service == places.agyService && account == places.agyAccount
                                              ? platform::KeychainLayout::ServiceUser
                                              : platform::KeychainLayout::Own;
  auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
  const json::ordered_json secret = body->value("secret", json::ordered_json());
  platform::KeychainResult done{platform::KeychainStatus::Ok, "", ""};
  if (secret.is_string()) done = keychain.write(service, account, secret.get<std::string>(), deadline(), layout);
  else if (secret.is_null() && body->contains("secret")) done = keychain.remove(service, account, deadline(), layout);
  if (done.status != platform::KeychainStatus::Ok && done.status != platform::KeychainStatus::Absent) {
    return text_reply(req, http::status::internal_server_error, done.message);
  }
  platform::KeychainResult now = keychain.read(service, account, deadline(), layout);
  return text_reply(req, http::status::ok, now.status == platform::KeychainStatus::Ok ? now.value : "");
}

Response script_preview(Harness& h, const Request& req) {
  std::optional<json::ordered_json> body = authorised_body(h, req);
  if (!body) return text_reply(req, http::status::forbidden, "refused");
  const std::string action = body->value("action", "");
  auto& preview = h.app.headless_preview();
  if (action == "requests") {
    json::ordered_json list = json::ordered_json::array();
    for (const std::string& r : preview.requests()) list.push_back(r);
    return reply(req, http::status::ok, json::to_compact(list), "application/json");
  }
  if (action == "close") {
    preview.fire_close("preview");
    return text_reply(req, http::status::ok, "ok");
  }
  if (action == "navigate") {
    preview.fire_navigation("preview-page", body->value("url", ""));
    return text_reply(req, http::status::ok, "ok");
  }
  return text_reply(req, http::status::bad_request, "action: requests|close|navigate");
}

Response asset(Harness& h, const Request& req, std::string_view path) {
  core::Result<std::optional<platform::Asset>> found = h.assets->find(path);
  if (!found) return text_reply(req, http::status::internal_server_error, found.error());
  if (!*found) return text_reply(req, http::status::not_found, "Not Found");
  Response res = reply(req, http::status::ok, std::string((*found)->bytes), (*found)->mime);
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}

// Holds the connection for the page's event stream until a write fails. The preview's toolbar
// hears its refresh alone, as in the window.
void stream_events(Harness& h, tcp::socket& socket, bool toolbar) {
  boost::system::error_code ec;
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "Connection: keep-alive\r\n\r\n: ready\n\n";
  std::shared_ptr<Subscriber> me = h.hub.subscribe(toolbar ? "preview-ui-refresh" : "");
  asio::write(socket, asio::buffer(head), ec);
  while (!ec) {
    std::deque<std::string> frames;
    {
      std::unique_lock lock(me->mu);
      me->cv.wait_for(lock, kKeepAlive, [&] { return !me->queue.empty(); });
      frames.swap(me->queue);
    }
    if (frames.empty()) frames.push_back(": keep-alive\n\n");
    for (const std::string& f : frames) {
      asio::write(socket, asio::buffer(f), ec);
      if (ec) break;
    }
  }
  h.hub.unsubscribe(me);
}

void serve_connection(Harness& h, tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    http::read(socket, buffer, parser, ec);
    if (ec) break;
    Request req = parser.release();
    auto target = boost::urls::parse_origin_form(req.target());
    if (!target) {
      ec = {};
      Response bad = text_reply(req, http::status::bad_request, "bad target");
      bad.prepare_payload();
      http::write(socket, bad, ec);
      break;
    }
    const std::string path = target->path();
    if (path == "/events" && req.method() == http::verb::get) {
      auto token = target->params().find("token");
      if (token != target->params().end() && (*token).has_value &&
          core::tokens_equal(h.token, (*token).value)) {
        auto window = target->params().find("window");
        const bool toolbar = window != target->params().end() && (*window).has_value && (*window).value == "preview-bar";
        stream_events(h, socket, toolbar);
        break;
      }
      Response refused = text_reply(req, http::status::forbidden, "refused");
      refused.prepare_payload();
      http::write(socket, refused, ec);
      break;
    }
    Response res;
    if (path == "/invoke" && req.method() == http::verb::post) {
      res = invoke(h, req);
    } else if (path == "/harness/dialog" && req.method() == http::verb::post) {
      res = script_dialog(h, req);
    } else if (path == "/harness/emit" && req.method() == http::verb::post) {
      res = emit_event(h, req);
    } else if (path == "/harness/preview" && req.method() == http::verb::post) {
      res = script_preview(h, req);
    } else if (path == "/harness/keychain" && req.method() == http::verb::post) {
      res = script_keychain(h, req);
    } else if (req.method() == http::verb::get || req.method() == http::verb::head) {
      res = asset(h, req, target->encoded_path());
    } else {
      res = text_reply(req, http::status::method_not_allowed, "method not allowed");
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

// The independent reviewer for the page's tests: a completed review of the worktree with one
// advisory finding, so the stage-7 step can follow.
static void install_scripted_reviewer() {
  engineering::checks::set_independent_reviewer(
      [](const engineering::CheckRequest&, const std::filesystem::path&) -> core::Result<engineering::CheckOutcome> {
        engineering::CheckOutcome outcome;
        outcome.status = "completed";
        outcome.detail = "脚本评审：改动与批准范围一致";
        outcome.findings.push_back({"advisory", "可再补一条测试", "改动可以多一条用例覆盖。", "a.txt", 1, "one"});
        return outcome;
      });
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (is_agent_mode(args)) return main_body(argc, argv);
  if (args.size() != 3 || args[1] != "--home") {
    std::fprintf(stderr, "usage: %s --home <folder>\n", argv[0]);
    return 2;
  }
  if (!use_home(args[2])) {
    std::fprintf(stderr, "cannot prepare %s\n", args[2].c_str());
    return 1;
  }

  static Harness h;
  platform::install_services(&h.services);
  Config config = load_app_config();
  // An ephemeral port: the harness must never take (or talk to) a real application's hook port,
  // not even before the server is up.
  const uint16_t hookPort = 0;
  config.settings.hookPort = hookPort;
  // The image service keeps a port that a test wrote into config.json; the default one (the real
  // application's) is swapped for a free port, in memory only.
  if (config.settings.imagen.port == ImagenSettings{}.port) {
    uint16_t free = 0;
    if (auto held = core::bind_free_loopback_port(free)) config.settings.imagen.port = free;
  }
  // Started with a browser's DevTools port named, the preview's page is a page of that browser.
  const char* browserArgs = std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
  const bool inBrowser = browserArgs != nullptr && std::string_view(browserArgs).find("--remote-debugging-port=") !=
                                                       std::string_view::npos;
  const uint16_t cdpPort = choose_devtools_port();
  if (inBrowser) h.app.preview_in_browser(cdpPort);
  if (core::Status s = register_states(app_registry(), std::move(config), cdpPort); !s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    return 1;
  }
  install_command_bodies();
  // The phone gateway answers the tests' own clients on loopback only.
  mobile::set_gateway_bind_address("127.0.0.1");
  // A test that drives the reviewer through the stand-in CLIs asks for the real one.
  if (std::getenv("QUELT_HARNESS_REAL_REVIEWER") == nullptr) install_scripted_reviewer();
  platform::ShellHooks hooks;
  hooks.setup = [hookPort, args](platform::App& app) {
    SetupInput input;
    input.hookPort = hookPort;
    input.args = {args[0]};
    return setup_app(app, input);
  };
  h.app.install(std::move(hooks));
  if (core::Status s = h.app.run_setup(); !s) {
    std::fprintf(stderr, "setup: %s\n", s.error().c_str());
    return 1;
  }
  std::optional<uint16_t> bound = hooks::hook_server_port();
  if (!bound) {
    std::fprintf(stderr, "the hook server does not listen\n");
    return 1;
  }
  publish_hook_port(*bound);
  h.commands = std::make_unique<platform::CommandThread>(dispatch_command, &h.app.dialogs());
  h.assets = std::make_unique<platform::AssetTable>(platform::embedded_ui_files());
  h.token = core::random_hex(32);

  static asio::io_context io;
  static tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(local.protocol(), ec);
  if (!ec) acceptor.bind(local, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "listen: %s\n", ec.message().c_str());
    return 1;
  }
  core::Status accepting = core::spawn_named_detached("harness-accept", [] {
    for (;;) {
      boost::system::error_code accept_ec;
      auto socket = std::make_shared<tcp::socket>(io);
      acceptor.accept(*socket, accept_ec);
      if (accept_ec) continue;
      (void)core::spawn_named_detached("harness-http", [socket] { serve_connection(h, std::move(*socket)); });
    }
  });
  if (!accepting) {
    std::fprintf(stderr, "%s\n", accepting.error().c_str());
    return 1;
  }

  json::ordered_json ready;
  ready["port"] = acceptor.local_endpoint().port();
  ready["token"] = h.token;
  std::printf("%s\n", json::to_compact(ready).c_str());
  std::fflush(stdout);

  // The test holds our standard input: when it goes, so do we, whatever it left running.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::fflush(nullptr);
  ::_exit(0);
}
