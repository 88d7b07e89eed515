/*
 * Runs engineering mode inside the test process, drives it through real loopback posts and direct
 * calls of command bodies, and records what it sends out. The constructor fills the registry,
 * installs the sinks and commands and starts the hook server last; the destructor stops the server
 * first and then clears the process-wide links. The sinks append to one shared record under its
 * mutex, and the reading methods copy from it under the same lock. A batch goes through in a fixed
 * order: begin, a SessionStart post, reading the batch id, approval.
 */
#include "engineering_fixture.hpp"

#include <chrono>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/http_client.hpp"
#include "core/ids.hpp"
#include "engineering/checks.hpp"
#include "engineering/commands.hpp"
#include "hooks/neighbours.hpp"
#include "notify/notify_cooldowns.hpp"
#include "ipc/command_table.hpp"
#include "ipc/mobile_broadcast.hpp"
#include "terminals/engineering_link.hpp"
#include "ipc/ui_events.hpp"
#include "support/command_body.hpp"

namespace quelt_test {

namespace qc = quelt_lib::core;
namespace json = qc::json;
namespace eng = quelt_lib::engineering;
using namespace std::chrono_literals;

EngineeringTest::EngineeringTest() {
  app = std::make_shared<quelt_lib::AppState>(quelt_lib::default_config());
  engineering = std::make_shared<eng::Engineering>();
  switchStore = quelt_lib::account_switch::make_account_switch_store(qc::app_data_dir(), qc::home_dir());
  pool = quelt_lib::index::mcp_pool::mcp_pool_new();
  registry->manage(app);
  registry->manage(engineering);
  registry->manage(switchStore);
  registry->manage(pool);
  registry->manage(std::make_shared<quelt_lib::agent_state::AgentStateStore>());
  registry->manage(std::make_shared<quelt_lib::hooks::NotifyCooldowns>());
  // The registry is process-wide; the former one is kept so the destructor can put it back.
  previous_ = quelt_lib::replace_app_registry(registry);

  // The sinks capture this pointer instead of `this`, so the record stays alive as long as a sink
  // still refers to it.
  auto r = recorded_;
  quelt_lib::ipc::UiSink sink;
  sink.emit = [r](std::string name, std::string payload) {
    std::lock_guard lock(r->mu);
    r->events.emplace_back(std::move(name), std::move(payload));
    // Wakes `wait_states`. The phone and outcome sinks do not notify, as no method here waits for
    // them.
    r->cv.notify_all();
  };
  quelt_lib::ipc::set_ui_sink(std::move(sink));
  quelt_lib::mobile::set_mobile_broadcast([r](const std::string& frame) {
    std::lock_guard lock(r->mu);
    r->frames.push_back(frame);
  });
  eng::install_engineering_commands();
  // After the commands, whose start installs the lesson-candidate worker in its place.
  eng::set_batch_outcome_sink([r](eng::BatchOutcome outcome) {
    std::lock_guard lock(r->mu);
    r->outcomes.push_back(std::move(outcome));
  });

  quelt_lib::hooks::HookServerOptions options;
  // A plain pointer, so the registry must outlive the server. The member order ensures it:
  // `registry` is declared before `server` and destroyed after it.
  options.registry = registry.get();
  auto started = quelt_lib::hooks::HookServer::start(options);
  // ASSERT macros cannot be used in a constructor, so a failed start is thrown. Going on would
  // leave `server` null for the calls that ask for its port.
  if (!started) throw std::runtime_error("hook server: " + started.error());
  server = std::move(*started);
}

EngineeringTest::~EngineeringTest() {
  // Comes first, so that the server is no longer handling posts while the sinks and links below
  // are emptied.
  server->stop();
  quelt_lib::hooks::set_hook_neighbours({});
  quelt_lib::terminals::set_engineering_link({});
  eng::set_engineering_checks_task({});
  eng::set_batch_outcome_sink({});
  quelt_lib::mobile::set_mobile_broadcast({});
  quelt_lib::ipc::set_ui_sink({});
  quelt_lib::replace_app_registry(previous_);
}

fs::path EngineeringTest::project(const std::string& name) {
  fs::path dir = home.root() / "work" / name;
  // Has to precede `fs::canonical`, which throws on a missing path.
  fs::create_directories(dir);
  return fs::canonical(dir);
}

std::string EngineeringTest::add_record(const std::string& tab, const fs::path& root) {
  // A fresh token for each record; posts for this tab have to carry it, so it is returned to the
  // test.
  const std::string token = qc::uuid_v4();
  eng::register_engineering_tab(*engineering, tab, root.string(), token);
  return token;
}

std::string EngineeringTest::hook(const std::string& tab, const std::string& token, const std::string& body) {
  qc::http::Request req;
  req.method = "POST";
  req.target = "/quelt-hook?tab=" + tab + "&gen=1";
  req.body = body;
  // An empty token leaves the header out altogether, which lets a test post without one.
  if (!token.empty()) req.headers.push_back({"X-QUELT-Hook-Token", token});
  auto reply = qc::http::loopback_request(server->port(), req, 10s);
  if (!reply) {
    // The method returns a value, which rules out ASSERT; the failure is recorded and an empty
    // body returned.
    ADD_FAILURE() << reply.error();
    return "";
  }
  // The server handles one request at a time: this one comes after the post's emission.
  qc::http::Request settle;
  // The answer to this request is ignored. It serves only as a marker that the server has finished
  // the one before.
  settle.target = "/quelt-settle";
  (void)qc::http::loopback_request(server->port(), settle, 10s);
  return reply->body;
}

std::string EngineeringTest::payload(const std::string& event, const std::string& conversation, const fs::path& cwd,
                                     const std::string& more) {
  // `more` is pasted in unescaped before the closing brace, so it must be empty or start with a
  // comma, as in `,"toolCall":{...}`.
  return "{\"hookEventName\":" + quoted(event) + ",\"conversationId\":" + quoted(conversation) +
         ",\"cwd\":" + quoted(cwd.string()) + more + "}";
}

std::string EngineeringTest::write_payload(const std::string& event, const std::string& conversation,
                                           const fs::path& cwd, const std::string& tool, const std::string& id,
                                           const std::string& target) {
  return payload(event, conversation, cwd,
                 ",\"toolCall\":{\"name\":" + quoted(tool) + ",\"id\":" + quoted(id) +
                     ",\"args\":{\"TargetFile\":" + quoted(target) + "}}");
}

std::string EngineeringTest::call(const std::string& name, const std::string& argsJson) {
  // Calls the command body directly with the fixture's registry.
  return answer_text(call_body(name, argsJson, *registry));
}

json::Value EngineeringTest::status(const std::string& tab) {
  auto v = json::parse(call("engineering_status", "{\"tabId\":" + quoted(tab) + "}"));
  // An answer of the form `error: ...` is not JSON: it fails the test here and yields an empty
  // value, in which `text_of` finds only empty texts.
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : json::Value();
}

std::string EngineeringTest::approved_batch(const std::string& tab, const std::string& token, const fs::path& root,
                                            const std::string& pathsJson, const std::string& conversation,
                                            const std::string& commandsJson) {
  // Begin comes first because it creates the batch whose id is read below. Its success answer is
  // `null`.
  EXPECT_EQ(call("engineering_begin", "{\"tabId\":" + quoted(tab) + ",\"mode\":\"ENG\"}"), "null");
  // Ties the conversation to the tab's record before approval.
  hook(tab, token, payload("SessionStart", conversation, root));
  const std::string batchId = text_of(status(tab), "batchId");
  // `pathsJson` and `commandsJson` go in as they are and must already be JSON arrays, such as
  // `[["true"]]`; the other values are quoted here.
  EXPECT_EQ(call("engineering_approve", "{\"tabId\":" + quoted(tab) + ",\"batchId\":" + quoted(batchId) +
                                            ",\"plan\":\"改一处\",\"paths\":" + pathsJson +
                                            ",\"commands\":" + commandsJson + "}"),
            "null");
  return batchId;
}

std::vector<json::Value> EngineeringTest::states(const std::string& tab) const {
  std::vector<json::Value> out;
  std::lock_guard lock(recorded_->mu);
  for (const auto& [name, text] : recorded_->events) {
    if (name != "engineering-state") continue;
    auto v = json::parse(text);
    // Payloads of other tabs and texts that do not parse are left out; the rest keep the order of
    // emission.
    if (v.ok() && text_of(*v, "tabId") == tab) out.push_back(*v);
  }
  return out;
}

std::vector<json::Value> EngineeringTest::events_named(const std::string& wanted) const {
  std::vector<json::Value> out;
  std::lock_guard lock(recorded_->mu);
  for (const auto& [name, text] : recorded_->events) {
    if (name != wanted) continue;
    if (auto v = json::parse(text); v.ok()) out.push_back(*v);
  }
  return out;
}

std::vector<std::string> EngineeringTest::phone_frames() const {
  std::lock_guard lock(recorded_->mu);
  return recorded_->frames;
}

std::vector<eng::BatchOutcome> EngineeringTest::outcomes() const {
  std::lock_guard lock(recorded_->mu);
  return recorded_->outcomes;
}

void EngineeringTest::clear_recorded() {
  std::lock_guard lock(recorded_->mu);
  // Empties the three lists together, so later reads and waits see only what is emitted from here
  // on.
  recorded_->events.clear();
  recorded_->frames.clear();
  recorded_->outcomes.clear();
}

bool EngineeringTest::wait_states(const std::function<bool(const std::vector<json::Value>&)>& done) const {
  std::unique_lock lock(recorded_->mu);
  // Checks once before waiting and again at each wake-up, and returns false if the condition still
  // fails after 20 s. `done` runs with the mutex held, so it must not call `states`, `outcomes` or
  // another method that locks it: the mutex is not recursive.
  return recorded_->cv.wait_for(lock, 20s, [&] {
    // Rebuilt from the whole record at each check and not filtered by tab, so a predicate about
    // one tab has to look at `tabId` itself.
    std::vector<json::Value> all;
    for (const auto& [name, text] : recorded_->events) {
      if (name != "engineering-state") continue;
      if (auto v = json::parse(text); v.ok()) all.push_back(*v);
    }
    return done(all);
  });
}

// Also escapes quotes, backslashes and control characters, so paths and tokens can be placed in
// hand-built JSON.
std::string quoted(const std::string& text) { return json::to_compact(json::ordered_json(text)); }

std::string text_of(const json::Value& object, std::string_view key) {
  // A value that is not an object, a missing key and a member that is not text all give the empty
  // string, the same as an empty member.
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->str() : "";
}

}  // namespace quelt_test
