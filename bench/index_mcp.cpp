// The code index's answers as an agent gets them: `search_text` and `search_symbols` as tools/call
// round trips through a running `quelt --mcp-index` (one line written, its reply line read), on
// the generated 10,000-file tree and on a real tree (the Boost 1.81 headers by default), each in
// turns with `rg -F` for the same string over the same tree. Common and rare strings are taken
// from the index itself: the most frequent definition name of 4 and more bytes, and a name defined
// once. Prints p50 and p95 of each side and the ratio per pair (goal: p50 below 10 ms and at most
// 0.2x rg). Before timing, the server's name index is checked against the search_symbols
// statement for a table of queries; a difference fails the bench.
//   bench_index_mcp [real tree]      QUELT_BENCH_INDEX_TREE names the tree too
// QUELT_BENCH_MCP_ROUNDS sets the rounds (30 without); QUELT_BENCH_INDEX_DIR keeps the generated
// tree there and reuses it.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/sqlite.hpp"
#include "index/index_connection.hpp"
#include "index/index_queries.hpp"
#include "index/index_rpc.hpp"
#include "index_tree.hpp"
#include "mcp_stdio.hpp"
#include "rounds.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace index = quelt_lib::index;
namespace core = quelt_lib::core;
using core::json::ordered_json;

constexpr double kP50GoalMs = 10;
constexpr double kRgGoal = 0.2;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_index_mcp: %s\n", what.c_str());
  std::exit(1);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// ---- The baseline --------------------------------------------------------------------------

double rg_ms(const fs::path& tree, const std::string& needle) {
  core::ProcessSpec spec;
  spec.argv = {"rg", "-F", "-n", "--no-heading", "--", needle, tree.string()};
  spec.timeout = std::chrono::minutes(2);
  auto start = Clock::now();
  core::Result<core::ProcessResult> r = core::run_process(spec);
  const double ms = ms_since(start);
  // rg ends with 1 when nothing matched.
  if (!r || !r->status.exited || r->status.code > 1) die("rg failed: " + (r ? r->stderr_bytes : r.error()));
  return ms;
}

// ---- The index -----------------------------------------------------------------------------

void scan(const fs::path& tree, const fs::path& data) {
  core::ProcessSpec spec;
  spec.argv = {QUELT_BIN, "--index-scan", "--project", tree.string()};
  spec.env_set = {{"XDG_DATA_HOME", data.string()}};
  spec.timeout = std::chrono::minutes(20);
  core::Result<core::ProcessResult> r = core::run_process(spec);
  if (!r || !r->status.success()) die("quelt --index-scan failed: " + (r ? r->stderr_bytes : r.error()));
}

struct Strings {
  std::string common, rare;
};

std::string one_text(core::sqlite::Db& db, const std::string& sql) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare(sql);
  if (!stmt) die(stmt.error());
  core::Result<core::sqlite::Step> step = stmt->step();
  if (!step || *step != core::sqlite::Step::Row) die("no row for " + sql);
  return stmt->column_text(0);
}

Strings pick_strings(core::sqlite::Db& db) {
  Strings s;
  s.common = one_text(db,
                      "SELECT name FROM symbols WHERE +is_def = 1 AND length(name) >= 4 GROUP BY name "
                      "ORDER BY count(*) DESC, name LIMIT 1");
  s.rare = one_text(db,
                    "SELECT name FROM (SELECT name, min(id) AS first FROM symbols WHERE +is_def = 1 AND length(name) >= 8 "
                    "GROUP BY name HAVING count(*) = 1) ORDER BY first LIMIT 1 OFFSET "
                    "(SELECT count(DISTINCT file_id) / 2 FROM symbols)");
  return s;
}

std::string rows_text(const std::vector<index::SymbolHit>& hits) {
  std::string out;
  for (const index::SymbolHit& h : hits) {
    out += h.file + ":" + std::to_string(h.line) + "-" + std::to_string(h.endLine) + " " + h.kind + " " + h.name +
           " " + h.signature + "\n";
  }
  return out;
}

// The name index against the statement, in process, and the server's own answer against it.
void check_name_index(index::IndexConnection& connection, quelt_bench::McpStdioServer& server, const Strings& s) {
  std::string upper = s.common;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string part = s.rare.substr(1, s.rare.size() - 2);
  struct Q {
    std::string query;
    std::optional<std::string> kind;
    uint32_t limit;
  };
  const std::vector<Q> queries = {{s.common, std::nullopt, 30},  {upper, std::nullopt, 500},
                                  {s.rare, std::nullopt, 30},    {part, std::nullopt, 30},
                                  {"", std::nullopt, 500},       {"_", std::nullopt, 100},
                                  {"e", std::nullopt, 500},      {s.common, std::string("function"), 500},
                                  {s.common, std::string("class"), 0}, {"zzzzqqqq", std::nullopt, 30}};
  for (const Q& q : queries) {
    auto want = index::search_symbols_query(connection.db(), q.query, q.kind, q.limit);
    auto got = connection.search_symbols(q.query, q.kind, q.limit);
    if (!want || !got) die("search_symbols failed: " + (want ? got.error() : want.error()));
    if (rows_text(*want) != rows_text(*got)) die("the name index differs from the statement for '" + q.query + "'");
    ordered_json args = {{"query", q.query}, {"limit", q.limit}};
    if (q.kind) args["kind"] = *q.kind;
    const std::string text = server.tool("search_symbols", args);
    if (text != core::json::to_pretty(core::json::sorted_keys(index::symbol_hits_json(*want)))) {
      die("the server's search_symbols differs from the statement for '" + q.query + "'");
    }
  }
  std::printf("  name index: the statement's rows for %zu queries, in process and through the server\n",
              queries.size());
}

// ---- The figures ---------------------------------------------------------------------------

void bench_search(const char* tree_name, const char* tool, const char* strength, const std::string& needle,
                  quelt_bench::McpStdioServer& server, const fs::path& tree, int rounds) {
  ordered_json args = {{"query", needle}};
  quelt_bench::Pairs pairs = quelt_bench::run_pairs(
      rounds,
      [&] {
        auto start = Clock::now();
        (void)server.tool(tool, args);
        return ms_since(start);
      },
      [&] { return rg_ms(tree, needle); });
  const double p50 = percentile(pairs.ours, 0.5), p95 = percentile(pairs.ours, 0.95);
  std::printf("  %s %s '%s': ours p50 %.2f ms p95 %.2f ms; rg -F p50 %.1f ms p95 %.1f ms\n", tool, strength,
              needle.c_str(), p50, p95, percentile(pairs.baseline, 0.5), percentile(pairs.baseline, 0.95));
  const std::string name = std::string("index_mcp_") + tool + "_" + strength + "_" + tree_name;
  quelt_bench::print_ratio((name + "_vs_rg").c_str(), pairs, kRgGoal, quelt_bench::Better::Lower);
  std::vector<double> over_goal;
  for (double ms : pairs.ours) over_goal.push_back(ms / kP50GoalMs);
  quelt_bench::print_ratio((name + "_over_10ms").c_str(), over_goal, 1.0, quelt_bench::Better::Lower);
}

void bench_tree(const char* name, const fs::path& tree, const fs::path& work, int rounds) {
  const fs::path data = work / (std::string("data-") + name);
  auto start = Clock::now();
  scan(tree, data);
  std::printf("%s: %s indexed in %.1f s\n", name, tree.c_str(), ms_since(start) / 1000);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  core::Result<index::IndexConnection> connection = index::IndexConnection::open_project(tree.string());
  if (!connection) die("cannot open the index: " + connection.error());
  const Strings strings = pick_strings(connection->db());

  quelt_bench::McpStdioServer server(tree, data);
  start = Clock::now();
  (void)server.tool("search_symbols", {{"query", strings.rare}});
  std::printf("  first search_symbols (builds the name index): %.0f ms\n", ms_since(start));
  check_name_index(*connection, server, strings);

  // The statement alone, for reference: what the name index saves.
  quelt_bench::Pairs statement = quelt_bench::run_pairs(
      std::max(3, rounds / 5),
      [&] {
        auto t = Clock::now();
        (void)connection->search_symbols(strings.common, std::nullopt, 30);
        return ms_since(t);
      },
      [&] {
        auto t = Clock::now();
        (void)index::search_symbols_query(connection->db(), strings.common, std::nullopt, 30);
        return ms_since(t);
      });
  std::printf("  search_symbols '%s' in process: name index %.2f ms, statement %.1f ms (medians)\n",
              strings.common.c_str(), quelt_bench::median_of(statement.ours), quelt_bench::median_of(statement.baseline));
  quelt_bench::print_figure((std::string("index_name_index_vs_statement_") + name).c_str(), statement,
                            quelt_bench::Better::Lower);

  for (const char* tool : {"search_text", "search_symbols"}) {
    bench_search(name, tool, "common", strings.common, server, tree, rounds);
    bench_search(name, tool, "rare", strings.rare, server, tree, rounds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!core::find_in_path("rg")) die("rg is not installed (Debian package ripgrep)");
  std::optional<quelt_bench::IndexBenchSetup> setup =
      quelt_bench::index_bench_setup(argc, argv, "QUELT_BENCH_MCP_ROUNDS", 30, "quelt-bench-mcp");
  if (!setup) return 1;
  bench_tree("generated", setup->generated, setup->work, setup->rounds);
  if (fs::is_directory(setup->real)) {
    bench_tree("real", setup->real, setup->work, setup->rounds);
  } else {
    std::printf("no real tree at %s: name one as the argument\n", setup->real.c_str());
  }
  fs::remove_all(setup->work);
  return 0;
}
