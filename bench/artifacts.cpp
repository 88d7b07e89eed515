// The artifact centre on generated brain folders, each figure beside a baseline in the same run:
// an unchanged artifact_refresh over 20,000 artifact files against `find` stat-ing the same files,
// and artifact_search over 50,000 rows against the sqlite3 shell running the search's query.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "artifacts/centre.hpp"
#include "artifacts/store.hpp"
#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/sqlite.hpp"
#include "rounds.hpp"
#include "state/app_state.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quelt_lib::AppState;

// The count leaves out the 34 sidecars that add_sessions writes for the multiples of three from 0
// to 99. So 200 conversations put 26,800 files on disk for 20,000 artifacts, and find prints a
// line for the sidecars too.
constexpr int kFilesPerSession = 100;
constexpr int kRefreshSessions = 200;  // 20,000 files
constexpr int kSearchSessions = 500;   // 50,000 rows
constexpr int kRounds = 7;
constexpr double kGoal = 1.5;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A short write ends the run just like an error, so no truncated artifact gets measured. The `::`
// is needed inside: a plain `write` would find this function, which hides the system call.
void write(const fs::path& p, const std::string& text) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("write " + p.string());
  ::close(fd);
}

// A temporary HOME and XDG data folder, and a registered project folder in it.
struct World {
  fs::path root;
  fs::path project;
  fs::path cli;
  // Empty until make_world has created the folder and opened the database in it. The connection
  // then stays open, because add_sessions runs twice.
  std::optional<quelt_lib::core::sqlite::Db> summaries;
  // How many conversations exist so far. It is also the number in the next id, so a later
  // add_sessions continues without repeating one.
  int sessions = 0;
};

// Sets HOME and XDG_DATA_HOME for the whole process, so it has to run before the AppState is built
// and before the first refresh; otherwise they could work on the user's real folders.
World make_world() {
  char tmpl[] = "/tmp/quelt-bench-artifacts-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  World w{fs::path(tmpl), fs::path(tmpl) / "proj", fs::path(tmpl) / "home/.gemini/antigravity-cli", std::nullopt, 0};
  fs::create_directories(w.project);
  fs::create_directories(w.cli / "brain");
  ::setenv("HOME", (w.root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (w.root / "data").c_str(), 1);
  auto db = quelt_lib::core::sqlite::Db::open(w.cli / "conversation_summaries.db");
  if (!db) die(db.error());
  w.summaries = std::move(db).value();
  // The order of the columns counts: add_sessions inserts eight values by position, the
  // conversation id first and the workspace list fifth.
  if (!w.summaries->exec("CREATE TABLE conversation_summaries (conversation_id, title, preview, last_modified_time, "
                        "workspace_uris, app_data_dir, nesting_depth, parent_conversation_id)")) {
    die("summaries");
  }
  return w;
}

// Conversations up to `total`, each with kFilesPerSession artifact files, a third with sidecars.
void add_sessions(World& w, int total) {
  // One transaction for all rows spares a commit per conversation. Other connections see the rows
  // from COMMIT on, which comes ahead of the refresh that follows in main.
  if (!w.summaries->exec("BEGIN")) die("begin");
  // `total` is a target, not an increment: after 200 conversations, a call with 500 adds conv-200
  // to conv-499, 300 of them.
  for (; w.sessions < total; ++w.sessions) {
    const std::string id = "conv-" + std::to_string(w.sessions);
    auto stmt = w.summaries->prepare("INSERT INTO conversation_summaries VALUES (?, 't', '', '', ?, '', 0, NULL)");
    // A JSON array with one file URI, naming the same folder that main registers as a project.
    stmt->bind(1, id).bind(2, "[\"file://" + w.project.string() + "\"]");
    if (!stmt->run()) die("insert");
    const fs::path dir = w.cli / "brain" / id;
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerSession; ++f) {
      const std::string name = "note-" + std::to_string(f) + (f % 10 == 0 ? ".png" : ".md");
      write(dir / name, "# Note " + std::to_string(f) + "\n\nSome text of the agent's plan for step " + std::to_string(f) + ".\n");
      if (f % 3 == 0) write(dir / (name + ".metadata.json"), "{\"summary\":\"Step " + std::to_string(f) + "\"}");
    }
  }
  if (!w.summaries->exec("COMMIT")) die("commit");
}

double refresh_ms(AppState& state) {
  const auto t0 = Clock::now();
  auto done = quelt_lib::artifacts::artifact_refresh(state, false);
  const double ms = ms_since(t0);
  // An error and a `false` result both end the run, as the time of a pass that stopped early would
  // spoil the median.
  if (!done || !*done) die("artifact_refresh: " + (done ? std::string("stopped") : done.error()));
  return ms;
}

double find_ms(const World& w) {
  quelt_lib::core::ProcessSpec spec;
  // Depth 2 reaches the files inside the conversation folders. Printing size and modification time
  // makes find stat them, which names alone would not need. The time includes starting the process
  // and reading its output.
  spec.argv = {"find", (w.cli / "brain").string(), "-maxdepth", "2", "-type", "f", "-printf", "%s %T@\n"};
  spec.stdout_limit = size_t{64} << 20;
  const auto t0 = Clock::now();
  auto r = quelt_lib::core::run_process(spec);
  const double ms = ms_since(t0);
  if (!r || !r->status.success()) die("find failed");
  return ms;
}

}  // namespace

int main() {
  if (!quelt_lib::core::find_in_path("find") || !quelt_lib::core::find_in_path("sqlite3")) die("find and sqlite3 are needed");
  World w = make_world();
  quelt_lib::Config config = quelt_lib::default_config();
  config.projects.push_back({w.project.string(), "proj", std::nullopt, false});
  AppState state(config);

  add_sessions(w, kRefreshSessions);
  (void)refresh_ms(state);  // the first refresh indexes everything; the timed ones find nothing new
  quelt_bench::Pairs refresh = quelt_bench::run_pairs(kRounds, [&] { return refresh_ms(state); }, [&] { return find_ms(w); });
  std::printf("unchanged artifact_refresh over %d files: %.1f ms median, find: %.1f ms median\n",
              kRefreshSessions * kFilesPerSession, quelt_bench::median_of(refresh.ours),
              quelt_bench::median_of(refresh.baseline));
  quelt_bench::print_ratio("artifact_refresh_unchanged", refresh, kGoal, quelt_bench::Better::Lower);

  add_sessions(w, kSearchSessions);
  (void)refresh_ms(state);
  const quelt_lib::artifacts::SearchFilter all{};
  size_t rows = 0;
  auto search_ms = [&] {
    const auto t0 = Clock::now();
    auto found = quelt_lib::artifacts::artifact_search(state, all);
    const double ms = ms_since(t0);
    if (!found) die("artifact_search: " + found.error());
    rows = found->size();
    return ms;
  };
  const fs::path db = w.root / "data" / "quelt" / "artifacts.db";
  auto shell_ms = [&] {
    quelt_lib::core::ProcessSpec spec;
    // The values of an unset filter are written in as literals, so the shell needs no parameters.
    // The text must follow the search's own query for the ratio to compare like with like.
    spec.argv = {"sqlite3", db.string(),
                 "SELECT id,project,session,rel,kind,updated,size,summary,favorite,source FROM files WHERE "
                 "(''='' OR project='') AND (''='' OR kind='') AND (0 OR rel NOT LIKE 'scratch/%') AND "
                 "(NOT 0 OR favorite<>0) AND (''='' OR instr(lower(rel),'')>0 OR instr(lower(summary),'')>0 OR "
                 "instr(lower(session),'')>0 OR instr(lower(body),'')>0) ORDER BY updated DESC, id DESC"};
    spec.stdout_limit = size_t{256} << 20;
    const auto t0 = Clock::now();
    auto r = quelt_lib::core::run_process(spec);
    const double ms = ms_since(t0);
    if (!r || !r->status.success()) die("sqlite3 failed");
    return ms;
  };
  quelt_bench::Pairs search = quelt_bench::run_pairs(kRounds, search_ms, shell_ms);
  std::printf("artifact_search over %zu rows: %.1f ms median, sqlite3 shell: %.1f ms median\n", rows,
              quelt_bench::median_of(search.ours), quelt_bench::median_of(search.baseline));
  quelt_bench::print_ratio("artifact_search_50k", search, kGoal, quelt_bench::Better::Lower);

  std::error_code ec;
  fs::remove_all(w.root, ec);
  // The exit status tells whether the last search returned all 500 * 100 = 50,000 rows, which a
  // partial index would miss; it does not depend on the two ratios.
  return rows == static_cast<size_t>(kSearchSessions * kFilesPerSession) ? 0 : 1;
}
