/*
 * Builds the world a bridge test runs in, then gives each test short calls to drive it. The
 * constructor attaches a Delivery on the manual clock to the registry and points the UI sink at a
 * recorder. Projects go into the shared configuration, terminals into the session map, and
 * requests travel over loopback HTTP to the server's port. A test registers a project, opens a
 * terminal in it, posts with that terminal's identity, then reads the outcome from the reply, the
 * Delivery state or the recorder. Shared state is read and written under its own mutex, because
 * the server answers on other threads.
 */
#include "bridge_fixture.hpp"

#include <chrono>

#include "config/config.hpp"
#include "core/http_client.hpp"
#include "core/ids.hpp"
#include "engineering/delivery/bridge/commands.hpp"
#include "engineering/delivery/store.hpp"
#include "engineering/git_repo.hpp"
#include "pty/pty_session.hpp"
#include "ipc/ui_events.hpp"

namespace quelt_test {

namespace qc = quelt_lib::core;
namespace json = qc::json;
namespace d = quelt_lib::engineering::delivery;
using namespace std::chrono_literals;

// The clock is a default member initializer, so it exists before this body hands it to the
// Delivery; advancing it later moves the time the Delivery sees.
BridgeTest::BridgeTest() {
  delivery = std::make_shared<d::Delivery>(clock);
  registry->manage(delivery);
  {
    std::lock_guard lock(app->config.mu);
    app->config.value.settings.notifyOnAttention = true;
  }
  // The sink's lambdas take a copy of the shared pointer instead of `this`, so the recorder stays
  // alive for as long as the installed sink does, even past the fixture.
  auto r = recorder_;
  quelt_lib::ipc::UiSink sink;
  sink.emit = [r](std::string name, std::string payload) {
    std::lock_guard lock(r->mu);
    r->events.emplace_back(std::move(name), std::move(payload));
  };
  sink.notify = [r](std::string title, std::string body) {
    std::lock_guard lock(r->mu);
    r->notifications.emplace_back(std::move(title), std::move(body));
  };
  quelt_lib::ipc::set_ui_sink(std::move(sink));
  d::install_delivery_session_commands();
}

BridgeTest::~BridgeTest() = default;

fs::path BridgeTest::git_project(const std::string& name, bool enabled) {
  fs::path dir = project(name);
  init_repo(dir);
  register_project(dir, enabled);
  return dir;
}

void BridgeTest::register_project(const fs::path& path, bool enabled) {
  // Held through the save as well, so the file on disk matches the list that was just extended.
  std::lock_guard lock(app->config.mu);
  quelt_lib::ProjectEntry entry;
  entry.path = path.string();
  entry.name = path.filename().string();
  entry.deliveryInSession = enabled;
  app->config.value.projects.push_back(entry);
  // The skill writer reads the registered projects from the saved file.
  ASSERT_TRUE(quelt_lib::save_config_json(app->config.value));
}

Terminal BridgeTest::open_terminal(const std::string& tab, const fs::path& root) {
  // Members are initialized left to right: the generation is drawn first, then the engineering
  // record is added and its token kept.
  Terminal t{tab, quelt_lib::pty::next_pty_gen(), add_record(tab, root), root};
  auto session = std::make_shared<quelt_lib::pty::PtySession>();
  // The session must carry the same generation as the Terminal, since that number is what `post`
  // sends as `gen`.
  session->ptyGen = t.gen;
  std::lock_guard lock(app->sessions->mu);
  app->sessions->value[tab] = session;
  return t;
}

void BridgeTest::close_terminal(const Terminal& terminal) {
  {
    std::lock_guard lock(app->sessions->mu);
    app->sessions->value.erase(terminal.tab);
  }
  // Runs after the session lock is released, so the two states are never locked together here.
  quelt_lib::engineering::remove_engineering_tab(*engineering, terminal.tab, std::nullopt);
}

BridgeAnswer BridgeTest::post(const Terminal& terminal, const std::string& body) {
  return post_as(terminal.tab, std::to_string(terminal.gen), terminal.token, body);
}

// A null token sends no header at all, while an empty string sends the header with an empty value.
// A transport failure fails the test and returns status 0.
BridgeAnswer BridgeTest::post_as(const std::string& tab, const std::string& gen,
                                 const std::optional<std::string>& token, const std::string& body) {
  qc::http::Request req;
  req.method = "POST";
  req.target = "/quelt-delivery?tab=" + tab + "&gen=" + gen;
  req.body = body;
  req.headers.push_back({"Content-Type", "application/json"});
  if (token) req.headers.push_back({"X-QUELT-Hook-Token", *token});
  auto reply = qc::http::loopback_request(server->port(), req, 20s);
  BridgeAnswer answer;
  if (!reply) {
    ADD_FAILURE() << reply.error();
    return answer;
  }
  answer.status = reply->status;
  answer.body = reply->body;
  auto parsed = json::parse(reply->body);
  // Refusals must be JSON too; a body that does not parse fails the test but still leaves status
  // and raw body to the caller.
  EXPECT_TRUE(parsed) << reply->body;
  if (parsed) {
    answer.json = *parsed;
    answer.error = text_of(answer.json, "error");
  }
  return answer;
}

std::string BridgeTest::propose(const Terminal& terminal, const std::string& goal) {
  BridgeAnswer a = post(terminal, R"({"action":"propose","goal":)" + quoted(goal) +
                                      R"(,"scope":["a.txt"],"commands":[["cargo","test"]],"acceptance":["通过"]})");
  EXPECT_EQ(a.status, 200u) << a.body;
  return text_of(a.json, "proposalId");
}

void BridgeTest::store_task(const std::string& id, const fs::path& dir, const std::string& stage) {
  d::Record r;
  r.task.id = id;
  r.task.projectPath = dir.string();
  // Goal and detail get a second line on purpose, so a listing that shows only the first line can
  // be told from one that shows everything.
  r.task.goal = "目标 " + id + "\r\n第二行";
  r.task.stage = stage;
  r.task.detail = "详情 " + id + "\n更多";
  r.request.goal = r.task.goal;
  r.request.scope = {"a.txt"};
  r.request.commands = {{"cargo", "test"}};
  r.source = dir;
  r.base = "abc";
  auto db = d::open_app_delivery_store();
  ASSERT_TRUE(db) << db.error();
  auto stmt = db->prepare(d::kInsertTaskIfNewSql);
  ASSERT_TRUE(stmt);
  // The key is derived from the id, so tasks with different ids do not collide on it.
  stmt->bind(1, id).bind(2, r.task.projectPath).bind(3, "key-" + id).bind(4, d::serialize_delivery_record(r).value());
  ASSERT_TRUE(stmt->run());
}

std::vector<std::string> BridgeTest::proposal_ids() const {
  std::lock_guard lock(delivery->proposals.mu);
  std::vector<std::string> ids;
  for (const d::DeliveryProposal& p : delivery->proposals.value) ids.push_back(p.id);
  return ids;
}

std::vector<std::pair<std::string, std::string>> BridgeTest::notifications() const {
  std::lock_guard lock(recorder_->mu);
  return recorder_->notifications;
}

std::vector<json::Value> BridgeTest::ui_events(const std::string& wanted) const {
  std::lock_guard lock(recorder_->mu);
  std::vector<json::Value> out;
  for (const auto& [name, text] : recorder_->events) {
    if (name != wanted) continue;
    // A payload that is not JSON is skipped, so it shows up as a missing event in the count.
    if (auto v = json::parse(text); v) out.push_back(*v);
  }
  return out;
}

}  // namespace quelt_test
