/*
 * Runs the real binary as a child process against a hook server inside the test process, and
 * records what reaches the user interface. The fixture puts the stores into a registry, starts the
 * server on it, and sends payloads either through the relay modes of the binary or as direct HTTP
 * requests. Relay calls end with settle(), so a test can check the stores and the recorder right
 * after them. UiRecorder keeps events, notifications and the focus flag in one shared block under
 * a mutex.
 */
#include "hook_fixture.hpp"

#include <chrono>
#include <cstdlib>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "hooks/neighbours.hpp"
#include "terminals/engineering_link.hpp"
#include "pty/pty_session.hpp"
#include "ipc/ui_events.hpp"

namespace quelt_test {

namespace qc = quelt_lib::core;
namespace json = qc::json;

// Builds the child's environment from nothing: first the fixed entries, then those of the caller,
// which win on a clash. A child that cannot be started is recorded as a failure and gives an empty
// run, so the test goes on and its own checks may fail too.
RelayRun run_quelt_relay(const std::vector<std::string>& args, const std::string& input,
                         const std::map<std::string, std::string>& env) {
  qc::ProcessSpec spec;
  spec.argv.push_back(QUELT_BIN);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // Without this, a variable such as QUELT_TAB_ID from the shell that runs the tests would reach
  // the child and change the outcome.
  spec.env_clear = true;
  spec.env_set["PATH"] = "/usr/bin:/bin";
  if (const char* home = std::getenv("HOME")) spec.env_set["HOME"] = home;
  // Passed on so that a sanitizer build of the binary runs with the same options as the test.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) spec.env_set[name] = v;
  }
  for (const auto& [k, v] : env) spec.env_set[k] = v;
  spec.stdin_data = input;
  spec.timeout = std::chrono::seconds(30);  // a guard against a hung child only
  auto result = qc::run_process(spec);
  if (!result) {
    ADD_FAILURE() << "cannot start " << QUELT_BIN << ": " << result.error();
    return {};
  }
  return {result->status, std::move(result->stdout_bytes), std::move(result->stderr_bytes)};
}

// ---- UiRecorder -------------------------------------------------------------------------------

UiRecorder::UiRecorder() {
  // The callbacks capture this copy and not the recorder itself, so they do not touch the recorder
  // object when they are called.
  auto shared = shared_;
  quelt_lib::ipc::UiSink sink;
  sink.emit = [shared](std::string name, std::string payload) {
    std::lock_guard lock(shared->mu);
    shared->events.emplace_back(std::move(name), std::move(payload));
  };
  sink.notify = [shared](std::string title, std::string body) {
    std::lock_guard lock(shared->mu);
    shared->notifications.push_back({std::move(title), std::move(body)});
  };
  sink.mainWindowFocused = [shared] {
    std::lock_guard lock(shared->mu);
    return shared->focused;
  };
  quelt_lib::ipc::set_ui_sink(std::move(sink));
}

// Sets an empty sink whatever sink is in place by then, so two recorders should not be alive at
// once.
UiRecorder::~UiRecorder() { quelt_lib::ipc::set_ui_sink({}); }

void UiRecorder::set_focused(bool focused) {
  std::lock_guard lock(shared_->mu);
  shared_->focused = focused;
}

// Returns copies in the order of emission, taken under the lock, so later events do not disturb
// the result.
std::vector<std::string> UiRecorder::raw(const std::string& name) const {
  std::lock_guard lock(shared_->mu);
  std::vector<std::string> out;
  for (const auto& [n, payload] : shared_->events) {
    if (n == name) out.push_back(payload);
  }
  return out;
}

// Takes no lock of its own: raw() locks and releases, and the parsing then runs without holding up
// the sink.
std::vector<json::Value> UiRecorder::payloads(const std::string& name) const {
  std::vector<json::Value> out;
  for (const std::string& text : raw(name)) out.push_back(parse(text));
  return out;
}

std::vector<Shown> UiRecorder::notifications() const {
  std::lock_guard lock(shared_->mu);
  return shared_->notifications;
}

// Leaves the focus flag as it was.
void UiRecorder::clear() {
  std::lock_guard lock(shared_->mu);
  shared_->events.clear();
  shared_->notifications.clear();
}

// ---- HookServerTest ---------------------------------------------------------------------------

HookServerTest::HookServerTest() {
  // The stores are created and managed before the server starts, because the server gets the
  // registry and may need them from its first request on.
  app = std::make_shared<quelt_lib::AppState>(quelt_lib::default_config());
  agentStates = std::make_shared<quelt_lib::agent_state::AgentStateStore>();
  cooldowns = std::make_shared<quelt_lib::hooks::NotifyCooldowns>(clock);
  switchStore = quelt_lib::account_switch::make_account_switch_store(qc::app_data_dir(), qc::home_dir());
  registry.manage(app);
  registry.manage(agentStates);
  registry.manage(cooldowns);
  registry.manage(switchStore);
  quelt_lib::hooks::HookServerOptions options;
  // Only the address is handed over, so the registry has to outlive the server.
  options.registry = &registry;
  auto started = quelt_lib::hooks::HookServer::start(options);
  // A constructor cannot use the ASSERT macros of GoogleTest, so an exception ends the test
  // instead.
  if (!started) throw std::runtime_error("hook server: " + started.error());
  server = std::move(*started);
}

HookServerTest::~HookServerTest() {
  // Stopped first, so that no request is being served while the links below are reset and the
  // members go away. The resets keep a test's own links from reaching the next test.
  server->stop();
  quelt_lib::hooks::set_hook_neighbours({});
  quelt_lib::terminals::set_engineering_link({});
}

// Returns the new generation, which the caller passes to the relay calls. Adding the same tab
// again replaces its session and gives another generation, which leaves the earlier number
// outdated.
uint64_t HookServerTest::add_terminal(const std::string& tab) {
  auto session = std::make_shared<quelt_lib::pty::PtySession>();
  session->ptyGen = quelt_lib::pty::next_pty_gen();
  session->localAgy = true;
  std::lock_guard lock(app->sessions->mu);
  app->sessions->value[tab] = session;
  return session->ptyGen;
}

void HookServerTest::remove_terminal(const std::string& tab) {
  std::lock_guard lock(app->sessions->mu);
  app->sessions->value.erase(tab);
}

// Tab and generation travel in the environment here, while statusline_relay passes them as
// arguments.
RelayRun HookServerTest::hook_relay(const std::string& payload, const std::string& tab, uint64_t gen,
                                    const std::string& token) {
  std::map<std::string, std::string> env = {{"QUELT_TAB_ID", tab}, {"QUELT_PTY_GEN", std::to_string(gen)}};
  // An empty token leaves the variable unset, which is not the same as setting it to an empty
  // text.
  if (!token.empty()) env["QUELT_ENGINEERING_HOOK_TOKEN"] = token;
  RelayRun run = run_quelt_relay({"--hook-relay", "--port", std::to_string(port())}, payload, env);
  settle();
  return run;
}

RelayRun HookServerTest::statusline_relay(const std::string& payload, const std::string& tab, uint64_t gen) {
  RelayRun run = run_quelt_relay({"--statusline-relay", "--port", std::to_string(port()), "--tab", tab, "--gen",
                                  std::to_string(gen)},
                                 payload, {});
  settle();
  return run;
}

// A request without a reply is recorded as a failure and gives a default response, so checks on
// the status can fail after it.
qc::http::Response HookServerTest::request(const std::string& method, const std::string& target,
                                           const std::string& body, std::vector<qc::http::Header> headers) {
  qc::http::Request req;
  req.method = method;
  req.target = target;
  req.body = body;
  req.headers = std::move(headers);
  auto reply = qc::http::loopback_request(port(), req, std::chrono::seconds(10));
  if (!reply) {
    ADD_FAILURE() << method << " " << target << ": " << reply.error();
    return {};
  }
  return std::move(*reply);
}

// The 404 for an unknown path shows that the server still answers; only then are the outstanding
// reports waited for.
void HookServerTest::settle() {
  EXPECT_EQ(request("GET", "/quelt-settle").status, 404);
  server->wait_for_reports();
}

// Runs the callback with the config lock held, so the callback must not take that lock again.
void HookServerTest::change_settings(const std::function<void(quelt_lib::Settings&)>& change) {
  std::lock_guard lock(app->config.mu);
  change(app->config.value.settings);
}

std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const json::Member& m : object.members()) keys.push_back(m.key);
  return keys;
}

// Gives "" for a missing key, a value that is not text and a Value that is not an object, so a
// check against "" cannot tell these from an empty text.
std::string str(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->str() : "";
}

// Invalid text marks the test as failed, prints the text and yields a default Value, so the caller
// can go on.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

}  // namespace quelt_test
