// The code index's scan, `quelt --index-scan` as a process, on a generated tree of 10,000 files
// (eleven languages, a few hundred lines each) and on a real source tree (the Boost 1.81 headers
// by default), first scan (no index yet) and forced re-scan, each in turns with its floor: `ctags
// -R` over the same languages plus a bare insert of the same lines (every line of 3 and more
// bytes, one writer) into an FTS5 trigram table in one transaction. The parse-only time (the
// tree-sitter parses and the three queries, on the scan's threads and on one) is set against ctags
// over the same files, in as many processes at once (a reference), and against a bare loop of the
// same parses and queries on as many threads, the matches walked and nothing kept. Last, on the 10,000-file index: one changed
// file through an UpdatePaths job, against a budget of 50 ms, and search_symbols through the pool
// beside a stdio server answering alone.
//   bench_index_scan [real tree]      QUELT_BENCH_INDEX_TREE names the tree too
// QUELT_BENCH_INDEX_ROUNDS sets the rounds (5 without, 9 at least for the pool's calls);
// QUELT_BENCH_INDEX_DIR keeps the generated tree there and reuses it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "config/config.hpp"
#include "core/http_server.hpp"
#include "core/json.hpp"
#include "hooks/hook_server.hpp"
#include "hooks/neighbours.hpp"
#include "index/index_db.hpp"
#include "index/index_state.hpp"
#include "index/mcp_pool.hpp"
#include "index/mcp_server.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"
#include "index/languages.hpp"
#include "index/resolve.hpp"
#include "index/scan.hpp"
#include "index/tags.hpp"
#include "index_tree.hpp"
#include "mcp_stdio.hpp"
#include "rounds.hpp"

#include <tree_sitter/api.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace index = quelt_lib::index;
namespace core = quelt_lib::core;

constexpr const char* kCtagsLanguages = "C,C++,C#,Go,Java,JavaScript,TypeScript,Python,PHP,Ruby,Rust";
constexpr double kPathUpdateBudgetMs = 50;
// A scan against its floor (ctags and a bare full-text insert), the parse against ctags on as many
// processes as it has threads, the pool against a stdio server answering alone.
constexpr double kScanGoal = 0.9;
constexpr double kPoolGoal = 1.15;
// The parse against the bare parses and query matches it is made of.
constexpr double kParseBareGoal = 1.3;
// A round of the pool's calls takes a fraction of a second: more of them, so that one slow moment
// of the machine does not decide the median.
constexpr int kPoolRounds = 9;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- The floor -----------------------------------------------------------------------------

// The files the scan indexes: no hidden entries, no skipped folders, a language's extension.
std::vector<fs::path> source_files(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    bool skipped = name == "out" || name == "dist" || name == "target" || name == "node_modules";
    if (name.starts_with(".") || (it->is_directory() && skipped)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec) || it->is_symlink()) continue;
    if (index::lang_config_for_extension(index::file_extension_lower(name)) == nullptr) continue;
    if (it->file_size(ec) > index::kIndexFileLimit) continue;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

double run_ctags(const fs::path& tree, const fs::path& work) {
  core::ProcessSpec spec;
  spec.argv = {"ctags", "-R", std::string("--languages=") + kCtagsLanguages, "-f", (work / "tags").string(),
               tree.string()};
  spec.timeout = std::chrono::minutes(20);
  auto start = Clock::now();
  core::Result<core::ProcessResult> r = core::run_process(spec);
  double s = seconds_since(start);
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "ctags failed: %s\n", r ? r->stderr_bytes.c_str() : r.error().c_str());
    std::exit(1);
  }
  return s;
}

// ctags has no threads of its own: the files the scan parses are dealt out to `threads` ctags
// processes started together, as the parse deals them out to its threads.
class CtagsShares {
 public:
  CtagsShares(const std::vector<fs::path>& files, const fs::path& work, unsigned threads) {
    std::vector<std::string> lists(threads);
    for (size_t i = 0; i < files.size(); ++i) lists[i % threads] += files[i].string() + "\n";
    for (unsigned t = 0; t < threads; ++t) {
      const std::string share = std::to_string(threads) + "-" + std::to_string(t);
      const fs::path list = work / ("ctags-list-" + share);
      std::ofstream(list) << lists[t];
      specs_.emplace_back();
      core::SpawnSpec& spec = specs_.back();
      spec.argv = {"ctags", std::string("--languages=") + kCtagsLanguages, "-L", list.string(), "-f",
                   (work / ("tags-" + share)).string()};
      spec.fds = {core::ChildFd::open(1, "/dev/null", O_WRONLY), core::ChildFd::open(2, "/dev/null", O_WRONLY)};
    }
  }

  double run() const {
    auto start = Clock::now();
    std::vector<core::Child> running;
    for (const core::SpawnSpec& spec : specs_) {
      core::Result<core::Child> child = core::spawn_child(spec);
      if (!child) {
        std::fprintf(stderr, "ctags failed to start: %s\n", child.error().c_str());
        std::exit(1);
      }
      running.push_back(std::move(*child));
    }
    bool all_ok = true;
    for (core::Child& child : running) {
      std::optional<core::ExitStatus> status = child.wait();
      all_ok = all_ok && status && status->success();
    }
    double s = seconds_since(start);
    if (!all_ok) {
      std::fprintf(stderr, "ctags failed\n");
      std::exit(1);
    }
    return s;
  }

 private:
  std::vector<core::SpawnSpec> specs_;
};

// Every line of 3 and more bytes of every file, one writer, one transaction, a fresh table.
double bare_fts_insert(const std::vector<fs::path>& files, const fs::path& tree, const fs::path& work) {
  fs::path db_path = work / "floor.db";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path.string() + suffix);
  auto start = Clock::now();
  core::Result<core::sqlite::Db> db = core::sqlite::Db::open(db_path);
  if (!db || !db->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;") ||
      !db->exec("CREATE VIRTUAL TABLE fts USING fts5(content, file UNINDEXED, line UNINDEXED, tokenize='trigram');")) {
    std::fprintf(stderr, "floor table failed\n");
    std::exit(1);
  }
  auto tx = core::sqlite::Transaction::begin(*db, core::sqlite::Transaction::Mode::Deferred);
  auto insert = db->prepare("INSERT INTO fts (content, file, line) VALUES (?1, ?2, ?3)");
  for (const fs::path& f : files) {
    core::Result<std::string> text = core::read_file(f);
    if (!text) continue;
    std::string rel = f.lexically_relative(tree).string();
    std::string_view s = *text;
    int64_t line = 0;
    while (!s.empty()) {
      size_t nl = s.find('\n');
      std::string_view l = s.substr(0, nl);
      s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
      ++line;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (core::text::trim(l).size() < 3) continue;
      (void)insert->bind(1, l).bind(2, rel).bind(3, line).run();
    }
  }
  (void)tx->commit();
  return seconds_since(start);
}

// ---- Ours ----------------------------------------------------------------------------------

double quelt_scan(const fs::path& tree, const fs::path& data, bool fresh) {
  if (fresh) fs::remove_all(data);
  core::ProcessSpec spec;
  spec.argv = {QUELT_BIN, "--index-scan", "--project", tree.string()};
  spec.env_set = {{"XDG_DATA_HOME", data.string()}};
  spec.timeout = std::chrono::minutes(20);
  auto start = Clock::now();
  core::Result<core::ProcessResult> r = core::run_process(spec);
  double s = seconds_since(start);
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "quelt --index-scan failed: %s\n", r ? r->stderr_bytes.c_str() : r.error().c_str());
    std::exit(1);
  }
  return s;
}

// The parses and queries alone, files read beforehand, on `threads` threads.
double parse_only(const std::vector<std::pair<std::string, std::string>>& sources, unsigned threads) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> symbols{0};
  auto start = Clock::now();
  auto work = [&] {
    index::TagContext context;
    for (size_t i; (i = next.fetch_add(1)) < sources.size();) {
      auto parsed = index::parse_file_tags(context, sources[i].first, sources[i].second);
      if (parsed) symbols += parsed->symbols.size();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return seconds_since(start);
}

// The floor of the parse: each file parsed with the same grammar and its queries (joined into one
// as the index joins them, or apart when the joined text does not compile) run over the tree, the
// matches walked and nothing kept: no predicates, no symbols. Per thread, as TagContext is.
class BareParser {
 public:
  BareParser() : parser_(ts_parser_new()), cursor_(ts_query_cursor_new()) {}
  ~BareParser() {
    for (auto& [name, queries] : cache_) {
      for (TSQuery* q : queries) ts_query_delete(q);
    }
    ts_query_cursor_delete(cursor_);
    ts_parser_delete(parser_);
  }
  BareParser(const BareParser&) = delete;
  BareParser& operator=(const BareParser&) = delete;

  // The matches found; files of no language count none.
  size_t parse(std::string_view extension, std::string_view source) {
    const index::LangConfig* config = index::lang_config_for_extension(extension);
    if (config == nullptr) return 0;
    const std::vector<TSQuery*>& queries = queries_for(*config);
    if (queries.empty()) return 0;
    ts_parser_set_language(parser_, config->grammar());
    ts_parser_reset(parser_);
    TSTree* tree = ts_parser_parse_string(parser_, nullptr, source.data(), static_cast<uint32_t>(source.size()));
    if (tree == nullptr) return 0;
    size_t matches = 0;
    for (TSQuery* q : queries) {
      ts_query_cursor_exec(cursor_, q, ts_tree_root_node(tree));
      TSQueryMatch m;
      while (ts_query_cursor_next_match(cursor_, &m)) matches += m.capture_count;
    }
    ts_tree_delete(tree);
    return matches;
  }

 private:
  static TSQuery* compile(const TSLanguage* grammar, std::string_view text) {
    uint32_t offset = 0;
    TSQueryError error = TSQueryErrorNone;
    return ts_query_new(grammar, text.data(), static_cast<uint32_t>(text.size()), &offset, &error);
  }

  const std::vector<TSQuery*>& queries_for(const index::LangConfig& config) {
    auto found = cache_.find(config.name);
    if (found != cache_.end()) return found->second;
    std::vector<TSQuery*> queries;
    const TSLanguage* grammar = config.grammar();
    if (TSQuery* tags = compile(grammar, config.tagsQuery)) {
      std::string joined(config.tagsQuery);
      for (std::string_view part : {config.importsQuery, config.inheritsQuery}) {
        if (!part.empty()) joined.append("\n").append(part);
      }
      if (TSQuery* all = compile(grammar, joined)) {
        ts_query_delete(tags);
        queries.push_back(all);
      } else {
        queries.push_back(tags);
        for (std::string_view part : {config.importsQuery, config.inheritsQuery}) {
          if (TSQuery* q = part.empty() ? nullptr : compile(grammar, part)) queries.push_back(q);
        }
      }
    }
    return cache_.emplace(std::string(config.name), std::move(queries)).first->second;
  }

  TSParser* parser_;
  TSQueryCursor* cursor_;
  std::map<std::string, std::vector<TSQuery*>, std::less<>> cache_;
};

double bare_parse(const std::vector<std::pair<std::string, std::string>>& sources, unsigned threads) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> matches{0};
  auto start = Clock::now();
  auto work = [&] {
    BareParser parser;
    for (size_t i; (i = next.fetch_add(1)) < sources.size();) matches += parser.parse(sources[i].first, sources[i].second);
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return seconds_since(start);
}

std::vector<std::pair<std::string, std::string>> read_sources(const std::vector<fs::path>& files) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const fs::path& f : files) {
    core::Result<std::string> text = core::read_file(f);
    if (text && core::text::is_valid_utf8(*text)) out.emplace_back(index::file_extension_lower(f.string()), *text);
  }
  return out;
}

void bench_tree(const char* name, const fs::path& tree, const fs::path& work, int rounds) {
  std::vector<fs::path> files = source_files(tree);
  std::printf("%s: %s, %zu source files\n", name, tree.c_str(), files.size());
  std::fflush(stdout);
  const fs::path data = work / (std::string("data-") + name);
  auto floor = [&] { return run_ctags(tree, work) + bare_fts_insert(files, tree, work); };
  quelt_bench::Pairs first = quelt_bench::run_pairs(rounds, [&] { return quelt_scan(tree, data, true); }, floor, false);
  quelt_bench::Pairs forced = quelt_bench::run_pairs(rounds, [&] { return quelt_scan(tree, data, false); }, floor, false);
  std::printf("  first scan: ours %.2f s, floor %.2f s; forced re-scan: ours %.2f s (medians)\n",
              quelt_bench::median_of(first.ours), quelt_bench::median_of(first.baseline),
              quelt_bench::median_of(forced.ours));
  quelt_bench::print_ratio((std::string("index_scan_first_") + name).c_str(), first, kScanGoal, quelt_bench::Better::Lower);
  quelt_bench::print_ratio((std::string("index_scan_forced_") + name).c_str(), forced, kScanGoal,
                           quelt_bench::Better::Lower);

  auto sources = read_sources(files);
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  const CtagsShares ctags(files, work, threads), ctags_one(files, work, 1);
  quelt_bench::Pairs parse = quelt_bench::run_pairs(rounds, [&] { return parse_only(sources, threads); },
                                                    [&] { return ctags.run(); }, false);
  quelt_bench::Pairs parse_one = quelt_bench::run_pairs(1, [&] { return parse_only(sources, 1); },
                                                        [&] { return ctags_one.run(); }, false);
  std::printf("  parse only: %.2f s on %u threads, %.2f s on one; ctags %.2f s in %u processes, %.2f s in one\n",
              quelt_bench::median_of(parse.ours), threads, quelt_bench::median_of(parse_one.ours),
              quelt_bench::median_of(parse.baseline), threads, quelt_bench::median_of(parse_one.baseline));
  quelt_bench::print_figure((std::string("index_parse_vs_ctags_") + name).c_str(), parse, quelt_bench::Better::Lower);
  quelt_bench::Pairs bare = quelt_bench::run_pairs(rounds, [&] { return parse_only(sources, threads); },
                                                   [&] { return bare_parse(sources, threads); }, false);
  std::printf("  parse beside the bare parses and query matches on %u threads: ours %.2f s, bare %.2f s (medians)\n",
              threads, quelt_bench::median_of(bare.ours), quelt_bench::median_of(bare.baseline));
  quelt_bench::print_ratio((std::string("index_parse_vs_bare_") + name).c_str(), bare, kParseBareGoal,
                           quelt_bench::Better::Lower);
}

// One changed file through a real UpdatePaths job, as the indexer thread runs it (open, store,
// commit, resolve, counts into the status table).
void bench_path_update(const fs::path& tree, const fs::path& data, int rounds) {
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  const fs::path target = tree / "pkg3/mod3/m3.go";
  std::string original = *core::read_file(target);
  std::vector<double> budget_ratios;
  double last_ms = 0;
  index::TagContext context;
  index::StatusTable status;
  for (int r = 0; r < rounds + 1; ++r) {
    std::ofstream(target) << original << "\nfunc Added" << r << "() int { return " << r << " }\n";
    auto start = Clock::now();
    index::run_index_job(context, status, nullptr, index::UpdatePaths{tree.string(), {target.string()}});
    last_ms = seconds_since(start) * 1000;
    const index::IndexStatus& s = status.byProject[tree.string()];
    if (s.lastError || s.files == 0) {
      std::fprintf(stderr, "path update failed: %s\n", s.lastError ? s.lastError->c_str() : "no files");
      std::exit(1);
    }
    if (r > 0) budget_ratios.push_back(last_ms / kPathUpdateBudgetMs);  // the first one warms
  }
  std::ofstream(target) << original;
  std::printf("  one changed file as a path update job: %.1f ms (last), budget %.0f ms\n", last_ms, kPathUpdateBudgetMs);
  quelt_bench::print_ratio("index_path_update_over_50ms", budget_ratios, 1.0, quelt_bench::Better::Lower);
}

// search_symbols as an agent started from a terminal gets it (forwarded over loopback HTTP to the
// pool's route, answered on the pooled connection) beside the same call answered by a stdio
// server alone (local mode, its own connection, over its pipes), on the same index; 1,000 calls a
// round (200 made a round short enough for one slow moment of the machine to swing its ratio by a
// third). The two answers must be the same bytes.
void bench_pool_search(const fs::path& tree, const fs::path& data, int rounds) {
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  const std::string root = tree.string();
  quelt_lib::Config config = quelt_lib::default_config();
  config.projects.push_back(quelt_lib::ProjectEntry{root, "generated", std::nullopt, false});
  quelt_lib::AppState app(config);
  auto pool = index::mcp_pool::mcp_pool_new();
  quelt_lib::hooks::set_mcp_pool_handler([&](core::http::Exchange& request, const std::string& token) {
    index::mcp_pool::handle_mcp_pool_request(*pool, app, request, token);
  });
  quelt_lib::StateRegistry registry;
  quelt_lib::hooks::HookServerOptions options;
  options.registry = &registry;
  auto server = quelt_lib::hooks::HookServer::start(options);
  if (!server) {
    std::fprintf(stderr, "pool bench: %s\n", server.error().c_str());
    std::exit(1);
  }
  quelt_bench::McpStdioServer alone(tree, data);
  const uint16_t port = (*server)->port();
  const std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_symbols","arguments":{"query":"Service1","limit":20}}})";
  const auto request = *core::json::parse(line);
  constexpr int kCalls = 1000;
  const std::string token = index::mcp_pool::mcp_pool_token_for(*pool, root);
  std::string pooled, local;
  quelt_bench::Pairs pairs = quelt_bench::run_pairs(
      std::max(rounds, kPoolRounds),
      [&] {
        auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
          auto answer = index::forward_to_mcp_pool(port, token, root, request);
          if (!answer || !*answer) {
            std::fprintf(stderr, "pool bench: no pool answer\n");
            std::exit(1);
          }
          pooled = std::move(**answer);
        }
        return seconds_since(start);
      },
      [&] {
        auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i) local = alone.exchange(line);
        return seconds_since(start);
      });
  if (pooled != local) {
    std::fprintf(stderr, "pool bench: the answers differ (%zu and %zu bytes)\n", pooled.size(), local.size());
    std::exit(1);
  }
  std::printf("  search_symbols x%d: pool %.1f ms, stdio server alone %.1f ms (median rounds)\n", kCalls,
              quelt_bench::median_of(pairs.ours) * 1000, quelt_bench::median_of(pairs.baseline) * 1000);
  quelt_bench::print_ratio("index_search_pool_vs_local", pairs, kPoolGoal, quelt_bench::Better::Lower);
  (*server)->stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<quelt_bench::IndexBenchSetup> setup =
      quelt_bench::index_bench_setup(argc, argv, "QUELT_BENCH_INDEX_ROUNDS", 5, "quelt-bench-index");
  if (!setup) return 1;
  const int rounds = setup->rounds;
  const fs::path& work = setup->work;
  const fs::path& real = setup->real;
  bench_tree("generated", setup->generated, work, rounds);
  bench_path_update(setup->generated, work / "data-generated", rounds);
  bench_pool_search(setup->generated, work / "data-generated", rounds);
  if (fs::is_directory(real)) {
    bench_tree("real", real, work, rounds);
  } else {
    std::printf("no real tree at %s: name one as the argument\n", real.c_str());
  }
  fs::remove_all(work);
  return 0;
}
