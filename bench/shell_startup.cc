// What the desktop shell costs: (a) the desktop start in a fresh process (the bootstrap, its
// setup, the window and the embedded page), from exec to the page's first call answered, against
// a minimal WebKitGTK window on the same X server until its page's first message reaches native
// code (min_webview), and against the lightest start we have (`quelt --hook-relay` with no
// server); (b) one emit of a 64 KiB JSON payload until the page's listener has it, against a
// memcpy + base64 of the same bytes. Each figure runs in its own child so that a hung window
// cannot hang the bench. Re-runs itself under xvfb-run when there is no display.
//   bench_shell_startup [--rounds N] [--emits M]
#include <stdlib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_info.hpp"
#include "app/bootstrap.hpp"
#include "config/config.hpp"
#include "ipc/invoke.hpp"
#include "core/loopback.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/thread.hpp"
#include "platform/embedded_ui.hpp"
#include "app/shell_loader.hpp"
#include "rounds.hpp"

namespace {

using namespace quelt_lib;
namespace json = core::json;

constexpr const char* kStartupChild = "--startup-child";
constexpr const char* kEmitChild = "--emit-child";
constexpr const char* kUnderXvfb = "QUELT_BENCH_UNDER_XVFB";
constexpr const char* kAnsweredLine = "first-invoke-answered ";
constexpr const char* kMinWebviewLine = "first-message ";
constexpr const char* kEmitLine = "emit-ns ";
constexpr const char* kEmitEvent = "bench-emit";
constexpr const char* kReadyCommand = "bench_emit_ready";
constexpr const char* kAckCommand = "bench_emit_ack";
constexpr size_t kPayloadBytes = 64 * 1024;
constexpr auto kAckLimit = std::chrono::seconds(10);

// Served beside the real page only in the emit child: it hears the event and answers at once.
constexpr const char* kBenchScriptPath = "bench-emit.js";
constexpr const char* kBenchScript = R"JS(const ipc = window.__QUELT_IPC__;
ipc.listen('bench-emit', (p) => {
  ipc.invoke('bench_emit_ack', { n: p.n, length: p.text.length }).catch(() => {});
});
ipc.invoke('bench_emit_ready', {}).catch(() => {});
)JS";

// CLOCK_MONOTONIC is one clock for every process of the machine, so the parent's start and the
// child's answer can be subtracted.
int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

struct Summary {
  double median = 0, p95 = 0;
};

Summary summarize(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  size_t p95 = (v.size() * 95 + 99) / 100;
  return {v[v.size() / 2], v[std::min(p95 == 0 ? 0 : p95 - 1, v.size() - 1)]};
}

void print_row(const char* what, Summary s, const char* unit) {
  std::printf("  %-32s median %9.3f %s   p95 %9.3f %s\n", what, s.median, unit, s.p95, unit);
}

void print_ratio(const char* what, Summary a, Summary b) {
  std::printf("  %-32s median %9.1f      p95 %9.1f\n", what, a.median / b.median, a.p95 / b.p95);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_shell_startup: %s\n", why.c_str());
  std::fflush(stdout);
  // Also from the emit thread while the toolkit runs: no destructors behind its back.
  std::_Exit(1);
}

// GTK and WebKit write caches and data below HOME; none of that may reach the real user's files.
std::string use_private_home() {
  char pattern[] = "/tmp/quelt-bench-shell-XXXXXX";
  const char* home = mkdtemp(pattern);
  if (home == nullptr) fail("no private HOME");
  std::string base(home);
  for (const char* sub : {"/data", "/cache", "/config", "/runtime"}) {
    std::filesystem::create_directories(base + sub);
  }
  std::filesystem::permissions(base + "/runtime", std::filesystem::perms::owner_all);
  setenv("HOME", base.c_str(), 1);
  setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (base + "/runtime").c_str(), 1);
  return base;
}

// ---- The children: one shell each ------------------------------------------------------------

std::atomic<platform::App*> g_app{nullptr};

// A name of its own, so that a running application never receives the bench's launches.
std::string bench_app_id() { return std::string(app_info::kAppId) + ".bench.p" + std::to_string(getppid()); }

platform::ShellOptions shell_options(int argc, char** argv) {
  platform::ShellOptions options;
  options.app_id = bench_app_id();
  options.window = {app_info::kMainWindowLabel, app_info::kWindowTitle, app_info::kWindowWidth,
                    app_info::kWindowHeight,    app_info::kWindowMinWidth,
                    app_info::kWindowMinHeight, "index.html"};
  options.args.assign(argv, argv + argc);
  options.hooks.setup = [](platform::App& app) -> core::Status {
    g_app = &app;
    return {};
  };
  options.hooks.on_window_event = [](platform::App& app, const platform::WindowEvent& event) {
    if (event.kind == platform::WindowEvent::Kind::CloseRequested) app.exit(1);
  };
  return options;
}

void quit(int code) {
  if (platform::App* app = g_app.load()) app->exit(code);
}

int run_child_shell(platform::ShellOptions options) {
  core::Result<int> ran = platform::run_shell(std::move(options));
  if (!ran) {
    std::fprintf(stderr, "shell: %s\n", ran.error().c_str());
    return 1;
  }
  return *ran;
}

// The desktop start as `quelt` does it (data folder, configuration, states, setup, window, page),
// under the bench's app id; the moment the page's first call is answered is the figure.
int startup_child(int argc, char** argv) {
  platform::preload_shell_library();
  core::Result<platform::ShellOptions> prepared = prepare_desktop(std::vector<std::string>(argv, argv + argc));
  if (!prepared) fail("desktop start: " + prepared.error());
  platform::ShellOptions options = std::move(*prepared);
  options.app_id = bench_app_id();
  options.hooks.setup = [setup = std::move(options.hooks.setup)](platform::App& app) {
    g_app = &app;
    return setup(app);
  };
  options.hooks.on_window_event = [](platform::App& app, const platform::WindowEvent& event) {
    if (event.kind == platform::WindowEvent::Kind::CloseRequested) app.exit(1);
  };
  auto first = std::make_shared<std::atomic<bool>>(false);
  options.dispatch = [first, dispatch = std::move(options.dispatch)](Invoke invoke) {
    if (first->exchange(true)) return dispatch(std::move(invoke));
    Resolver page = std::move(invoke.resolve);
    std::string name = invoke.name;
    invoke.resolve = [page, name](InvokeAnswer answer) {
      page(std::move(answer));
      std::printf("%s%lld %s\n", kAnsweredLine, static_cast<long long>(monotonic_ns()),
                  name.c_str());
      std::fflush(stdout);
      quit(0);
    };
    return dispatch(std::move(invoke));
  };
  const int code = run_child_shell(std::move(options));
  // The start's background threads run on: no static destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(code);
}

std::string deflate_text(const std::string& raw) {
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(raw.data()), raw.size(), Z_BEST_SPEED) != Z_OK) {
    fail("cannot compress the bench script");
  }
  out.resize(size);
  return out;
}

// The real page with the bench's listener added, served from the same table.
void serve_page_with_bench_script() {
  static std::vector<std::string> keep;  // the table points into these for the life of the run
  static std::vector<platform::EmbeddedFile> files;
  files = platform::embedded_ui_files();
  auto index = std::find_if(files.begin(), files.end(), [](const platform::EmbeddedFile& f) {
    return std::strcmp(f.path, "index.html") == 0;
  });
  if (index == files.end()) fail("the embedded front end has no index.html");
  core::Result<std::string> html = platform::inflate_zlib(
      std::string_view(reinterpret_cast<const char*>(index->data), index->size), index->raw_size);
  if (!html) fail("index.html: " + html.error());
  size_t body_end = html->rfind("</body>");
  if (body_end == std::string::npos) fail("index.html has no </body>");
  html->insert(body_end, std::string("<script type=\"module\" src=\"/") + kBenchScriptPath +
                             "\"></script>\n");
  keep.reserve(2);
  keep.push_back(deflate_text(*html));
  *index = {index->path, reinterpret_cast<const unsigned char*>(keep.back().data()),
            keep.back().size(), html->size()};
  keep.push_back(deflate_text(kBenchScript));
  files.push_back({kBenchScriptPath, reinterpret_cast<const unsigned char*>(keep.back().data()),
                   keep.back().size(), std::strlen(kBenchScript)});
  platform::register_embedded_ui(files.data(), files.size());
}

// One JSON document of exactly kPayloadBytes bytes: the round number and base64 text, as the
// terminal's output reaches the page.
std::string emit_payload(int n) {
  std::string head = "{\"n\":" + std::to_string(n) + ",\"text\":\"";
  std::string tail = "\"}";
  std::string text = core::base64_encode(core::random_bytes(kPayloadBytes));
  text.resize(kPayloadBytes - head.size() - tail.size());
  return head + text + tail;
}

struct AckBox {
  std::mutex mu;
  std::condition_variable cv;
  int64_t acked_n = -1;
  int64_t acked_at = 0;
  uint64_t acked_length = 0;
};

void emit_rounds(int emits, AckBox& box) {
  platform::App* app = g_app.load();
  std::vector<std::string> payloads;
  for (int i = 0; i < emits + 1; ++i) payloads.push_back(emit_payload(i));
  // Round 0 warms the page's path and is not counted.
  for (int i = 0; i < emits + 1; ++i) {
    const std::string& payload = payloads[static_cast<size_t>(i)];
    const size_t text_length = payload.size() - payload.find(",\"text\":\"") - 11;
    int64_t sent_at = monotonic_ns();
    core::Status sent = app->emit(kEmitEvent, payload);
    if (!sent) fail("emit: " + sent.error());
    std::unique_lock<std::mutex> lock(box.mu);
    if (!box.cv.wait_for(lock, kAckLimit, [&] { return box.acked_n == i; })) {
      fail("the page did not acknowledge emit " + std::to_string(i));
    }
    if (box.acked_length != text_length) fail("the page received a shorter payload");
    if (i > 0) std::printf("%s%lld\n", kEmitLine, static_cast<long long>(box.acked_at - sent_at));
  }
  std::fflush(stdout);
  quit(0);
}

int emit_child(int argc, char** argv, int emits) {
  serve_page_with_bench_script();
  platform::ShellOptions options = shell_options(argc, argv);
  auto box = std::make_shared<AckBox>();
  options.dispatch = [box, emits](Invoke invoke) {
    if (invoke.name == kAckCommand) {
      int64_t at = monotonic_ns();
      const auto* args = std::get_if<json::Value>(&invoke.args);
      const json::Value* n = args && args->is_object() ? args->find("n") : nullptr;
      const json::Value* length = args && args->is_object() ? args->find("length") : nullptr;
      invoke.resolve(InvokeAnswer{true, "null"});
      if (n == nullptr || !n->is_integer() || length == nullptr || !length->is_integer()) {
        fail("the page's acknowledgement carried no round");
      }
      std::lock_guard<std::mutex> lock(box->mu);
      box->acked_n = static_cast<int64_t>(n->uint_value());
      box->acked_length = length->uint_value();
      box->acked_at = at;
      box->cv.notify_all();
      return true;
    }
    if (invoke.name == kReadyCommand) {
      invoke.resolve(InvokeAnswer{true, "null"});
      // Never on the UI thread: every emit waits for the page's answer.
      core::Status started =
          core::spawn_named_detached("bench-emits", [box, emits] { emit_rounds(emits, *box); });
      if (!started) fail("no emit thread: " + started.error());
      return true;
    }
    return dispatch_command(std::move(invoke));
  };
  return run_child_shell(std::move(options));
}

// ---- The parent: rounds, baselines and the figures -------------------------------------------

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

core::ProcessResult run_child(const std::vector<std::string>& argv, const char* what) {
  core::ProcessSpec spec;
  spec.argv = argv;
  spec.timeout = std::chrono::seconds(120);
  core::Result<core::ProcessResult> ran = core::run_process(spec);
  if (!ran) fail(std::string(what) + ": " + ran.error());
  if (!ran->status.success()) {
    fail(std::string(what) + " ended with " + ran->status.to_string() +
         (ran->timed_out ? " (timed out)" : "") + "\n" + ran->stderr_bytes);
  }
  return std::move(*ran);
}

double startup_round(const std::string& self) {
  int64_t started = monotonic_ns();
  core::ProcessResult r = run_child({self, kStartupChild}, "the startup child");
  size_t at = r.stdout_bytes.find(kAnsweredLine);
  if (at == std::string::npos) fail("the startup child reported no answer\n" + r.stderr_bytes);
  int64_t answered = std::strtoll(r.stdout_bytes.c_str() + at + std::strlen(kAnsweredLine),
                                  nullptr, 10);
  return ms(answered - started);
}

double min_webview_round() {
  int64_t started = monotonic_ns();
  core::ProcessResult r = run_child({QUELT_MIN_WEBVIEW_BIN}, "the minimal web view");
  size_t at = r.stdout_bytes.find(kMinWebviewLine);
  if (at == std::string::npos) fail("the minimal web view reported no message\n" + r.stderr_bytes);
  int64_t heard = std::strtoll(r.stdout_bytes.c_str() + at + std::strlen(kMinWebviewLine), nullptr, 10);
  return ms(heard - started);
}

// The desktop start reads and writes below the private HOME; its hook server gets a free port
// there instead of the real application's.
void write_bench_config() {
  uint16_t port = 0;
  core::Result<core::UniqueFd> probe = core::bind_free_loopback_port(port);
  if (!probe) fail("no loopback port for the desktop start");
  Config config = default_config();
  config.settings.hookPort = port;
  core::Status saved = save_config_json(config);
  if (!saved) fail("cannot write the bench configuration: " + saved.error());
}

// A port where nothing listens for as long as the socket lives: bound, never listening.
int closed_port_socket(uint16_t* port) {
  core::Result<core::UniqueFd> bound = core::bind_free_loopback_port(*port);
  if (!bound) fail("no loopback port for the relay baseline");
  return bound->release();
}

double relay_round(const core::ProcessSpec& spec) {
  int64_t started = monotonic_ns();
  core::Result<core::ProcessResult> ran = core::run_process(spec);
  int64_t ended = monotonic_ns();
  if (!ran || !ran->status.success()) fail("quelt --hook-relay did not run cleanly");
  return ms(ended - started);
}

std::vector<double> emit_samples(const std::string& self, int emits) {
  core::ProcessResult r =
      run_child({self, kEmitChild, "--emits", std::to_string(emits)}, "the emit child");
  std::vector<double> out;
  const size_t prefix = std::strlen(kEmitLine);
  for (size_t at = r.stdout_bytes.find(kEmitLine); at != std::string::npos;
       at = r.stdout_bytes.find(kEmitLine, at + prefix)) {
    out.push_back(ms(std::strtoll(r.stdout_bytes.c_str() + at + prefix, nullptr, 10)));
  }
  if (out.size() != static_cast<size_t>(emits)) fail("the emit child reported too few emits");
  return out;
}

// What the payload costs without the shell: copied once and encoded once, as the bytes of a
// terminal are before they become an event.
std::vector<double> copy_and_encode_samples(int emits) {
  std::string payload = emit_payload(0);
  std::string copy(payload.size(), '\0');
  std::vector<double> out;
  for (int i = 0; i < emits + 1; ++i) {
    int64_t t0 = monotonic_ns();
    std::memcpy(copy.data(), payload.data(), payload.size());
    std::string encoded = core::base64_encode(copy);
    int64_t t1 = monotonic_ns();
    if (i > 0) out.push_back(ms(t1 - t0));
  }
  return out;
}

std::optional<int> int_option(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
  }
  return std::nullopt;
}

bool has_flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

void reexec_under_xvfb(int argc, char** argv) {
  std::optional<std::filesystem::path> xvfb = core::find_in_path("xvfb-run");
  if (!xvfb) fail("no display and no xvfb-run");
  setenv(kUnderXvfb, "1", 1);
  std::vector<std::string> args = {xvfb->string(), "-a", "-s", "-screen 0 1600x1000x24",
                                   self_path()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> c_args;
  for (std::string& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  std::fflush(stdout);
  execv(c_args[0], c_args.data());
  fail("cannot start xvfb-run: " + std::string(std::strerror(errno)));
}

}  // namespace

int main(int argc, char** argv) {
  const int emits = int_option(argc, argv, "--emits").value_or(50);
  if (has_flag(argc, argv, kStartupChild)) return startup_child(argc, argv);
  if (has_flag(argc, argv, kEmitChild)) return emit_child(argc, argv, emits);

  const int rounds = int_option(argc, argv, "--rounds").value_or(11);
  const char* display = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  bool no_display = (display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0');
  if (no_display && getenv(kUnderXvfb) == nullptr) reexec_under_xvfb(argc, argv);

  setenv(platform::kShellPathVariable, QUELT_SHELL_LIBRARY, 0);
  setenv("GTK_USE_PORTAL", "0", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  const std::string home = use_private_home();
  const std::string self = self_path();

  uint16_t port = 0;
  int closed = closed_port_socket(&port);
  core::ProcessSpec relay;
  relay.argv = {QUELT_BIN, "--hook-relay", "--port", std::to_string(port)};
  relay.stdin_data = R"({"hookEventName":"PostToolUse","sessionId":"bench"})";

  write_bench_config();
  // One of each first, to fill the page cache and WebKit's own caches; not counted. Then the
  // three in turns: relay, minimal web view, desktop start.
  (void)relay_round(relay);
  (void)min_webview_round();
  (void)startup_round(self);
  std::vector<double> shell_ms, relay_ms, view_ms;
  for (int i = 0; i < rounds; ++i) {
    relay_ms.push_back(relay_round(relay));
    view_ms.push_back(min_webview_round());
    shell_ms.push_back(startup_round(self));
  }
  ::close(closed);
  Summary s = summarize(shell_ms), r = summarize(relay_ms), v = summarize(view_ms);
  std::printf("desktop start, %d fresh processes: exec to the page's first invoke answered\n", rounds);
  print_row("desktop start to first invoke", s, "ms");
  print_row("minimal web view to first message", v, "ms");
  print_row("quelt --hook-relay (no server)", r, "ms");
  print_ratio("ratio start/minimal view", s, v);
  print_ratio("ratio start/relay", s, r);
  quelt_bench::print_ratio("desktop_start_vs_min_webview", quelt_bench::Pairs{shell_ms, view_ms}, 1.05,
                           quelt_bench::Better::Lower);
  quelt_bench::print_figure("shell_start_vs_relay_start", quelt_bench::Pairs{shell_ms, relay_ms},
                            quelt_bench::Better::Lower);

  // Not in turns: the emits run in one window of their own child; the copies pair with them by index.
  const std::vector<double> emit_ms = emit_samples(self, emits);
  const std::vector<double> copy_ms = copy_and_encode_samples(emits);
  Summary e = summarize(emit_ms);
  Summary c = summarize(copy_ms);
  std::printf("emit of a %zu-byte JSON payload, %d emits in one window: until the page's ack\n",
              kPayloadBytes, emits);
  print_row("emit to page ack", e, "ms");
  print_row("memcpy + base64 of it", c, "ms");
  print_ratio("ratio emit/copy", e, c);
  quelt_bench::print_figure("emit_vs_copy_base64", quelt_bench::Pairs{emit_ms, copy_ms}, quelt_bench::Better::Lower);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
