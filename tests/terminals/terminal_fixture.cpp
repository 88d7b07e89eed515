#include "terminal_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/process.hpp"
#include "terminals/engineering_link.hpp"
#include "terminals/pty_control.hpp"
#include "ipc/ui_events.hpp"

namespace quelt_test {

namespace qc = quelt_lib::core;
using namespace std::chrono_literals;

namespace {

// Upper limit for one wait, not a delay: a wait returns as soon as its condition holds, so only a
// failing test spends the whole time.
constexpr auto kWait = 20s;

// Set up before any test runs, removed when the binary ends.
struct TestTree {
  fs::path root;

  TestTree() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/quelt-pty-test-XXXXXX";
    root = mkdtemp(tmpl);
    for (const char* sub : {"home", "data", "config", "run"}) fs::create_directories(root / sub);
    // A runtime directory must be open to its owner alone, and create_directories leaves the mode
    // to the umask.
    chmod((root / "run").c_str(), 0700);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("SHELL", "/bin/sh", 1);
    const char* path = std::getenv("PATH");
    // The fixtures come first so that their programs win over installed ones of the same name; the
    // old PATH stays behind them because git and the shell tools are still looked up there.
    setenv("PATH", (std::string(QUELT_FIXTURES) + "/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    // Values inherited from the shell that started the tests would otherwise reach every child and
    // show up in the recorded environments.
    for (const char* name : {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL", "QUELT_TAB_ID",
                             "QUELT_PTY_GEN", "QUELT_HOOK_PORT", "QUELT_MCP_POOL_TOKEN",
                             "QUELT_ENGINEERING_HOOK_TOKEN"}) {
      unsetenv(name);
    }
    // The private HOME holds no git configuration and the system one is switched off below, so the
    // commits in make_repo take their identity from these variables.
    setenv("GIT_AUTHOR_NAME", "t", 1);
    setenv("GIT_AUTHOR_EMAIL", "t@example.invalid", 1);
    setenv("GIT_COMMITTER_NAME", "t", 1);
    setenv("GIT_COMMITTER_EMAIL", "t@example.invalid", 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
  // Runs during static destruction. The error_code overload keeps a failed removal from throwing
  // out of the destructor.
  ~TestTree() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// A function-local static is built on first use, so another static initialiser that asks for
// test_root() gets a finished tree whatever the initialisation order.
TestTree& tree() {
  static TestTree t;
  return t;
}

// Before main, so that no test sees the real HOME.
[[maybe_unused]] const fs::path& g_early = tree().root;

}  // namespace

const fs::path& test_root() { return tree().root; }

fs::path fixtures_bin() { return fs::path(QUELT_FIXTURES) / "bin"; }

// One counter serves all names: fresh_dir("a") then fresh_dir("b") give work/a-1 and work/b-2. The
// result is canonical, so it compares equal to the directory a child reports even if the temporary
// folder is reached through a symlink. The counter has no lock; call this from one thread.
fs::path fresh_dir(const std::string& name) {
  static int counter = 0;
  fs::path dir = test_root() / "work" / (name + "-" + std::to_string(++counter));
  fs::create_directories(dir);
  return fs::canonical(dir);
}

// Text that does not parse yields a default Value, so callers check is_object() before looking up
// members.
qc::json::Value Event::value() const {
  auto v = qc::json::parse(json);
  return v.ok() ? *v : qc::json::Value();
}

// ---- UiRecorder -------------------------------------------------------------------------------

UiRecorder::UiRecorder() {
  // The callbacks hold the shared state by shared_ptr and never capture `this`, so one that is
  // still running on a backend thread when the recorder is destroyed writes to live memory.
  auto shared = shared_;
  quelt_lib::ipc::UiSink sink;
  sink.emit = [shared](std::string name, std::string json) {
    std::lock_guard lock(shared->mu);
    shared->events.push_back({std::move(name), std::move(json)});
    shared->cv.notify_all();
  };
  // Unlike emit, this does not signal the condition variable, so wait_until is not woken by a
  // notification.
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

// Installs an empty sink instead of the one that was there before, so recorders cannot be nested.
UiRecorder::~UiRecorder() { quelt_lib::ipc::set_ui_sink({}); }

void UiRecorder::set_focused(bool focused) {
  std::lock_guard lock(shared_->mu);
  shared_->focused = focused;
}

std::vector<Event> UiRecorder::events() const {
  std::lock_guard lock(shared_->mu);
  return shared_->events;
}

// events() returns a copy, so the matches can be moved out of it without touching the recorded
// list.
std::vector<Event> UiRecorder::events_named(const std::string& name) const {
  std::vector<Event> out;
  for (Event& e : events()) {
    if (e.name == name) out.push_back(std::move(e));
  }
  return out;
}

std::vector<Notification> UiRecorder::notifications() const {
  std::lock_guard lock(shared_->mu);
  return shared_->notifications;
}

// The predicate is tested before the first sleep, so events recorded before the call count too. It
// gets the full list after each wake-up, and on timeout the result is its last answer.
bool UiRecorder::wait_until(const std::function<bool(const std::vector<Event>&)>& done) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, kWait, [&] { return done(shared_->events); });
}

namespace {
// The name is compared first so that only candidates are parsed. Both tab and generation must
// match, because a tab id can be used again by a later terminal with another ptyGen.
bool is_of(const Event& e, const std::string& name, const std::string& tabId, uint64_t ptyGen) {
  if (e.name != name) return false;
  qc::json::Value v = e.value();
  const qc::json::Value* tab = v.is_object() ? v.find("tabId") : nullptr;
  const qc::json::Value* gen = v.is_object() ? v.find("ptyGen") : nullptr;
  return tab && tab->is_string() && tab->str() == tabId && gen && gen->is_integer() && gen->uint_value() == ptyGen;
}
}  // namespace

std::optional<Event> UiRecorder::wait_exit(const std::string& tabId, uint64_t ptyGen) const {
  std::optional<Event> found;
  // The boolean is dropped on purpose: `found` stays empty exactly when the wait ran out. It is
  // copied inside the predicate, while the lock protects the list.
  wait_until([&](const std::vector<Event>& events) {
    for (const Event& e : events) {
      if (is_of(e, "pty-exit", tabId, ptyGen)) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Each event carries its own base64 text, so chunks are decoded one by one and the bytes joined.
// Joining encoded text instead would break at the padding.
std::string output_in(const std::vector<Event>& events, const std::string& tabId, uint64_t ptyGen) {
  std::string out;
  for (const Event& e : events) {
    if (!is_of(e, "pty-data", tabId, ptyGen)) continue;
    auto bytes = qc::base64_decode(e.value().find("data")->str());
    if (bytes.ok()) out += *bytes;
  }
  return out;
}

std::string UiRecorder::output_of(const std::string& tabId, uint64_t ptyGen) const {
  return output_in(events(), tabId, ptyGen);
}

// Searches the joined output rather than single events, so "hello" is found even when it arrives
// as "hel" and "lo".
bool UiRecorder::wait_output(const std::string& tabId, uint64_t ptyGen, const std::string& text) const {
  return wait_until([&](const std::vector<Event>& events) {
    return output_in(events, tabId, ptyGen).find(text) != std::string::npos;
  });
}

// ---- EngineeringRecorder ----------------------------------------------------------------------

EngineeringRecorder::EngineeringRecorder() {
  auto shared = shared_;
  quelt_lib::terminals::EngineeringLink link;
  link.registerTab = [shared](const std::string& tab, const std::string& root, const std::string& token) {
    std::lock_guard lock(shared->mu);
    shared->registered.push_back({tab, root, token});
  };
  link.endTab = [shared](const std::string& tab, const std::optional<std::string>& token) {
    std::lock_guard lock(shared->mu);
    shared->ended.push_back(token ? tab + ":" + *token : tab);
    return true;
  };
  // The answer is read at call time, so set_cancel_answer also affects a link that is already
  // installed; until it is called the answer is false.
  link.cancelContinuation = [shared](const std::string& tab) {
    std::lock_guard lock(shared->mu);
    shared->cancelled.push_back(tab);
    return shared->cancelAnswer;
  };
  link.emitState = [shared](const std::string& tab) {
    std::lock_guard lock(shared->mu);
    shared->emitted.push_back(tab);
  };
  quelt_lib::terminals::set_engineering_link(std::move(link));
}

EngineeringRecorder::~EngineeringRecorder() { quelt_lib::terminals::set_engineering_link({}); }

std::vector<EngineeringRecorder::Registered> EngineeringRecorder::registered() const {
  std::lock_guard lock(shared_->mu);
  return shared_->registered;
}
std::vector<std::string> EngineeringRecorder::ended() const {
  std::lock_guard lock(shared_->mu);
  return shared_->ended;
}
std::vector<std::string> EngineeringRecorder::emitted() const {
  std::lock_guard lock(shared_->mu);
  return shared_->emitted;
}
std::vector<std::string> EngineeringRecorder::cancelled() const {
  std::lock_guard lock(shared_->mu);
  return shared_->cancelled;
}
void EngineeringRecorder::set_cancel_answer(bool answer) {
  std::lock_guard lock(shared_->mu);
  shared_->cancelAnswer = answer;
}

// ---- TerminalTest -----------------------------------------------------------------------------

TerminalTest::TerminalTest() {
  std::error_code ignored;
  // Clears what an earlier test saved. This has to come before the stores below are created on the
  // same directory.
  fs::remove_all(qc::app_data_dir(), ignored);
  auto registry = std::make_shared<quelt_lib::StateRegistry>();
  app = std::make_shared<quelt_lib::AppState>(quelt_lib::default_config());
  switchStore = quelt_lib::account_switch::make_account_switch_store(qc::app_data_dir(), qc::home_dir());
  pool = quelt_lib::index::mcp_pool::mcp_pool_new();
  agentStates = std::make_shared<quelt_lib::agent_state::AgentStateStore>();
  registry->manage(app);
  registry->manage(switchStore);
  registry->manage(pool);
  registry->manage(agentStates);
  // Swapped in last, so a lookup never meets a half-filled registry.
  previous_ = quelt_lib::replace_app_registry(registry);
}

// The recorders are members and outlive this body, which lets the first call still receive the
// exits. The earlier registry returns only after the terminals have ended.
TerminalTest::~TerminalTest() {
  stop_all_and_wait();
  for (auto& [tab, fd] : pipes_) close(fd);
  quelt_lib::replace_app_registry(previous_);
}

// The name is the last path component, "/a/web" giving "web"; a path with a trailing slash would
// give an empty name.
void TerminalTest::register_project(const std::string& path) {
  std::lock_guard lock(app->config.mu);
  quelt_lib::ProjectEntry entry;
  entry.path = path;
  entry.name = fs::path(path).filename().string();
  app->config.value.projects.push_back(entry);
  (void)quelt_lib::save_config_json(app->config.value);
}

// `change` runs with the configuration locked, so it should touch nothing but the settings it is
// handed.
void TerminalTest::set_settings(const std::function<void(quelt_lib::Settings&)>& change) {
  std::lock_guard lock(app->config.mu);
  change(app->config.value.settings);
  (void)quelt_lib::save_config_json(app->config.value);
}

quelt_lib::terminals::SpawnRequest TerminalTest::request(const std::string& tabId, const std::string& cwd) const {
  quelt_lib::terminals::SpawnRequest req;
  req.tabId = tabId;
  req.cwd = cwd;
  req.colorScheme = "dark";
  return req;
}

quelt_lib::core::Result<uint64_t> TerminalTest::spawn(quelt_lib::terminals::SpawnRequest request) {
  // Taken before the call, because the request is moved from there and its cwd could already be
  // gone.
  const std::string token = quelt_lib::index::mcp_pool::mcp_pool_token_for(*pool, request.cwd);
  return quelt_lib::terminals::pty_spawn_main(app, switchStore, token, std::move(request));
}

// Tabs and generations are noted before the stop, since sessions may leave the table as they end.
// The lock is released first so that the stop can take it.
void TerminalTest::stop_all_and_wait() {
  std::vector<std::pair<std::string, uint64_t>> running;
  {
    std::lock_guard lock(app->sessions->mu);
    for (const auto& [tab, session] : app->sessions->value) {
      // Fake sessions have no process and send no exit; waiting for one would last the full limit
      // and fail.
      if (!pipes_.contains(tab)) running.emplace_back(tab, session->ptyGen);
    }
  }
  quelt_lib::terminals::stop_all_ptys(*app);
  for (const auto& [tab, gen] : running) EXPECT_TRUE(ui.wait_exit(tab, gen).has_value()) << tab;
}

uint64_t TerminalTest::put_fake_session(const std::string& tabId, bool localAgy, bool loginTerminal) {
  int fds[2];
  // Non-blocking, because the session keeps the write end open and a read from an empty pipe would
  // otherwise hang. A return of 0 means that no pipe could be made.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
  // When a tab id is reused, its old read end is closed before the map entry is overwritten; the
  // write end belongs to the session's writer.
  if (auto old = pipes_.find(tabId); old != pipes_.end()) close(old->second);
  pipes_[tabId] = fds[0];
  auto session = std::make_shared<quelt_lib::pty::PtySession>();
  session->writer = std::make_unique<quelt_lib::pty::PtyWriter>(quelt_lib::core::UniqueFd(fds[1]));
  session->ptyGen = quelt_lib::pty::next_pty_gen();
  session->localAgy = localAgy;
  session->loginTerminal = loginTerminal;
  std::lock_guard lock(app->sessions->mu);
  app->sessions->value[tabId] = session;
  return session->ptyGen;
}

// Drains the pipe, so a second call returns only what was written since. An empty pipe and a
// closed one both end the loop, and an unknown tab gives an empty string.
std::string TerminalTest::read_written(const std::string& tabId) {
  std::string out;
  auto it = pipes_.find(tabId);
  if (it == pipes_.end()) return out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(it->second, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// ---- Records and repositories -----------------------------------------------------------------

namespace {
// NUL ends a part, so "a\0\0b\0" gives "a", "" and "b": empty arguments survive and the last NUL
// adds nothing. A final part without NUL is kept.
std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    parts.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}
}  // namespace

std::optional<Recorded> read_record(const fs::path& prefix) {
  auto argv = qc::read_file(prefix.string() + ".argv");
  auto env = qc::read_file(prefix.string() + ".env");
  auto cwd = qc::read_file(prefix.string() + ".cwd");
  // All three files are needed; a record that is still incomplete counts as absent.
  if (!argv.ok() || !env.ok() || !cwd.ok()) return std::nullopt;
  Recorded r;
  r.argv = split_nul(*argv);
  for (const std::string& entry : split_nul(*env)) {
    // Splits at the first equals sign only, so A=b=c becomes A with the value b=c.
    size_t eq = entry.find('=');
    if (eq != std::string::npos) r.env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  r.cwd = *cwd;
  while (!r.cwd.empty() && r.cwd.back() == '\n') r.cwd.pop_back();
  return r;
}

// Arguments go to git as a vector without a shell, so they need no quoting. A failure marks the
// test failed with git's stderr but does not stop it; the caller still gets stdout, or an empty
// string if git could not be run.
std::string git(const fs::path& dir, const std::vector<std::string>& args) {
  qc::ProcessSpec spec;
  spec.argv = {"git", "-C", dir.string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = std::chrono::seconds(30);
  auto result = qc::run_process(spec);
  EXPECT_TRUE(result.ok() && result->status.success()) << (result.ok() ? result->stderr_bytes : result.error());
  return result.ok() ? result->stdout_bytes : "";
}

fs::path make_repo(const std::string& name) {
  fs::path dir = fresh_dir(name);
  // Naming the branch keeps it independent of git's built-in default.
  git(dir, {"init", "-q", "-b", "main"});
  EXPECT_TRUE(qc::atomic_write(dir / "README", "hello\n").ok());
  git(dir, {"add", "README"});
  git(dir, {"commit", "-q", "-m", "first"});
  return dir;
}

}  // namespace quelt_test
