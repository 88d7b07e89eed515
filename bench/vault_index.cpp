// The transcript vault over generated agy transcripts (200 MB unless QUELT_BENCH_VAULT_MB says
// otherwise, spread over four projects, lines of all conversations interleaved in time): indexing
// throughput in MB of transcript per second, and the latency of common and rare queries of three
// and more characters (trigram phrase, best BM25 first) and of two characters (substring scan,
// newest first), over all projects and within one. Each query is timed through search_vault_fts,
// through the one statement that ranks every match (which it must agree with, hit for hit), and
// as `rg` searching the same files for the same text, all in the same run. Indexing is also
// timed in turns against a bare baseline: the same rows inserted into an FTS5 table of the same
// columns and tokenizer in one transaction; each query in turns with rg.
//   bench_vault_index [MB of transcripts]   (a smaller corpus runs in seconds; 200 without)
// QUELT_BENCH_VAULT_INDEX_ROUNDS sets the indexing rounds (3 without).
//
// QUELT_BENCH_VAULT_DIR=<folder> keeps the generated files and the vault there and reuses them
// on the next run, so that the queries can be timed again without generating and indexing anew.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "rounds.hpp"
#include "vault/vault_index.hpp"
#include "vault/vault_search.hpp"
#include "vault/vault_state.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quelt_lib::core::json::ordered_json;

const char* const kProjects[] = {"/bench/alpha", "/bench/beta", "/bench/gamma", "/bench/delta"};
constexpr int kQueryRuns = 5;
constexpr int kStatementRuns = 3;

const char* const kWords[] = {
    "the",     "build",   "failed",   "because", "vector",   "index",  "parser",  "cache",   "thread", "mutex",
    "commit",  "branch",  "review",   "test",    "assert",   "value",  "string",  "buffer",  "socket", "timeout",
    "config",  "project", "session",  "token",   "request",  "answer", "module",  "header",  "symbol", "linker",
    "编译",    "失败",    "测试",     "通过",    "修复",     "函数",   "变量",    "接口",    "文件",   "目录",
};

// A word in about one user request of a thousand: queries that few rows match ("fq" too, since
// no other word holds it).
constexpr const char* kRareWord = "fqz";

struct Query {
  const char* text;
  const char* kind;
};
const Query kQueries[] = {
    {"vec", "common"}, {kRareWord, "rare"}, {"build failed", "phrase"}, {"编译", "common"}, {"fq", "rare"},
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string sentence(std::mt19937& rng, int words) {
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kWords[pick(rng)];
  }
  return out;
}

std::string iso_time(int64_t ms) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  tm parts{};
  gmtime_r(&secs, &parts);
  char out[80];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ms % 1000));
  return out;
}

// One conversation's transcript: user requests, answers with tool calls, tool output. It starts
// somewhere in a month and moves on by up to two minutes a line, so that the lines of different
// conversations interleave in time as they do when several agents run at once.
std::string transcript(std::mt19937& rng, size_t target) {
  std::uniform_int_distribution<int> rare(0, 999);
  std::uniform_int_distribution<int64_t> start(0, int64_t{30} * 24 * 3600 * 1000);
  std::uniform_int_distribution<int64_t> pause(1, 120 * 1000);
  int64_t ms = int64_t{1714521600000} + start(rng);  // 2024-05-01
  std::string out;
  while (out.size() < target) {
    std::string request = sentence(rng, 20);
    if (rare(rng) == 0) request += std::string(" ") + kRareWord;
    ordered_json user{{"source", "USER_EXPLICIT"}, {"type", "USER_INPUT"},
                      {"content", "<USER_REQUEST>" + request + "</USER_REQUEST>"}, {"created_at", iso_time(ms)}};
    ms += pause(rng);
    ordered_json answer{{"source", "MODEL"}, {"type", "PLANNER_RESPONSE"}, {"content", sentence(rng, 80)},
                        {"model", "gemini-3-pro"}, {"input_tokens", 1200}, {"output_tokens", 300},
                        {"tool_calls", ordered_json::array({{{"name", "run_command"},
                                                             {"args", {{"CommandLine", "make " + sentence(rng, 3)}}}}})},
                        {"created_at", iso_time(ms)}};
    ms += pause(rng);
    ordered_json output{{"source", "TOOL"}, {"type", "TOOL_RESULT"}, {"content", sentence(rng, 150)},
                        {"created_at", iso_time(ms)}};
    ms += pause(rng);
    out += user.dump() + "\n" + answer.dump() + "\n" + output.dump() + "\n";
  }
  return out;
}

void set_env(const char* name, const fs::path& value) { setenv(name, value.c_str(), 1); }

double rg_seconds_once(const std::string& needle, const std::vector<std::string>& files) {
  quelt_lib::core::ProcessSpec spec;
  spec.argv = {"rg", "--fixed-strings", "--ignore-case", "--count-matches", "--no-messages", "--", needle};
  spec.argv.insert(spec.argv.end(), files.begin(), files.end());
  spec.stdout_limit = 1 << 20;
  const auto start = Clock::now();
  auto r = quelt_lib::core::run_process(spec);
  if (!r) {
    std::fprintf(stderr, "rg: %s\n", r.error().c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

// A vault row as vault_fts holds it, for the bare baseline.
struct FtsRow {
  std::string project, session_id;
  int64_t ts_ms;
  std::string role, text;
};

std::vector<FtsRow> read_fts_rows(quelt_lib::core::sqlite::Db& db) {
  std::vector<FtsRow> rows;
  auto stmt = db.prepare("SELECT project, session_id, ts_ms, role, text FROM vault_fts");
  while (stmt) {
    auto step = stmt->step();
    if (!step || *step != quelt_lib::core::sqlite::Step::Row) break;
    rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_int(2), stmt->column_text(3),
                    stmt->column_text(4)});
  }
  return rows;
}

// Seconds to put the rows into a fresh bare FTS5 table of the vault's columns and tokenizer, with
// the vault's journal settings, in one transaction.
double bare_fts_seconds(const fs::path& path, const std::vector<FtsRow>& rows) {
  const auto start = Clock::now();
  auto db = quelt_lib::core::sqlite::Db::open(path);
  if (!db || !db->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL") ||
      !db->exec(std::string("CREATE VIRTUAL TABLE bare_fts USING fts5(") + quelt_lib::vault::kVaultFtsSpec +
                "); BEGIN")) {
    std::fprintf(stderr, "cannot create the bare FTS5 table\n");
    std::exit(1);
  }
  auto insert = db->prepare("INSERT INTO bare_fts VALUES (?1, ?2, ?3, ?4, ?5)");
  for (const FtsRow& row : rows) {
    insert->bind(1, row.project).bind(2, row.session_id).bind(3, row.ts_ms).bind(4, row.role).bind(5, row.text);
    if (!insert->run() || !insert->reset()) {
      std::fprintf(stderr, "bare FTS5 insert: %s\n", db->last_error().c_str());
      std::exit(1);
    }
  }
  if (!db->exec("COMMIT")) std::exit(1);
  return seconds_since(start);
}

template <typename Search>
double search_seconds(int runs, Search search, std::vector<quelt_lib::vault::VaultHit>& hits) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    hits = search();
    times.push_back(seconds_since(start));
  }
  return quelt_bench::median_of(times);
}

// Generates the summaries database and the transcripts; the transcript files by project.
bool generate(const fs::path& cli, size_t files, size_t per_file, uint64_t& bytes) {
  std::mt19937 rng(42);
  auto db = quelt_lib::core::sqlite::Db::open(cli / "conversation_summaries.db");
  if (!db || !db->exec("CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT, preview TEXT, "
                       "last_modified_time TEXT, workspace_uris TEXT, app_data_dir TEXT, nesting_depth INTEGER, "
                       "parent_conversation_id TEXT); BEGIN")) {
    return false;
  }
  for (size_t i = 0; i < files; ++i) {
    const std::string id = "conv-" + std::to_string(i);
    const char* project = kProjects[i % std::size(kProjects)];
    auto insert = db->prepare(
        "INSERT INTO conversation_summaries VALUES (?1, ?2, '', '2024-06-01T10:00:00Z', ?3, '', 0, NULL)");
    insert->bind(1, id).bind(2, "title " + std::to_string(i)).bind(3, std::string("[\"file://") + project + "\"]");
    (void)insert->run();
    const fs::path path = cli / "brain" / id / ".system_generated/logs/transcript.jsonl";
    fs::create_directories(path.parent_path());
    const std::string text = transcript(rng, per_file);
    std::ofstream(path, std::ios::binary) << text;
    bytes += text.size();
  }
  return db->exec("COMMIT").ok();
}

}  // namespace

int main(int argc, char** argv) {
  const char* mb_env = argc > 1 ? argv[1] : std::getenv("QUELT_BENCH_VAULT_MB");
  const size_t total_mb = mb_env ? std::strtoul(mb_env, nullptr, 10) : 200;
  const char* rounds_env = std::getenv("QUELT_BENCH_VAULT_INDEX_ROUNDS");
  const int index_rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 3);
  const size_t per_file = 2 << 20;  // 2 MiB conversations
  const size_t files = std::max<size_t>(1, total_mb * (1 << 20) / per_file);

  const char* keep = std::getenv("QUELT_BENCH_VAULT_DIR");
  fs::path root;
  if (keep) {
    root = keep;
    fs::create_directories(root);
  } else {
    std::string pattern = (fs::temp_directory_path() / "quelt-bench-vault-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    root = pattern;
  }
  set_env("HOME", root / "home");
  set_env("XDG_DATA_HOME", root / "data");
  const fs::path cli = root / "home/.gemini/antigravity-cli";
  const bool reuse = keep && fs::exists(cli / "conversation_summaries.db");

  uint64_t bytes = 0;
  if (!reuse) {
    fs::create_directories(cli);
    if (!generate(cli, files, per_file, bytes)) {
      std::fprintf(stderr, "cannot create the summaries database\n");
      return 1;
    }
  }
  std::vector<std::string> all_files;
  std::vector<std::string> first_project_files;
  for (size_t i = 0;; ++i) {
    const fs::path path = cli / "brain" / ("conv-" + std::to_string(i)) / ".system_generated/logs/transcript.jsonl";
    if (!fs::exists(path)) break;
    if (reuse) bytes += fs::file_size(path);
    all_files.push_back(path.string());
    if (i % std::size(kProjects) == 0) first_project_files.push_back(path.string());
  }
  const double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("transcripts: %zu files, %.1f MB, %zu projects\n", all_files.size(), mb, std::size(kProjects));

  const std::vector<std::string> projects(std::begin(kProjects), std::end(kProjects));
  auto start = Clock::now();
  auto vault = quelt_lib::vault::open_vault_db();
  if (!vault->db) {
    std::fprintf(stderr, "cannot open the vault\n");
    return 1;
  }
  std::printf("open: %.3f s\n", seconds_since(start));
  start = Clock::now();
  quelt_lib::vault::vault_index_pass(*vault, projects, false, UINT64_MAX / 2);
  const double index_s = seconds_since(start);
  auto [file_rows, fts_rows] = quelt_lib::vault::vault_stats(*vault);
  if (!reuse) {
    std::printf("index: %.2f s, %.1f MB/s (%lld files, %lld rows)\n", index_s, mb / index_s,
                static_cast<long long>(file_rows), static_cast<long long>(fts_rows));
  } else {
    std::printf("reused vault: %lld files, %lld rows\n", static_cast<long long>(file_rows),
                static_cast<long long>(fts_rows));
  }
  start = Clock::now();
  quelt_lib::vault::vault_index_pass(*vault, projects, false, UINT64_MAX / 2);
  std::printf("unchanged pass: %.3f s\n", seconds_since(start));

  // Fresh vaults and fresh bare tables in turns; throughput is bytes over seconds, so the ratio
  // of the pair is the bare table's time over ours.
  {
    const std::vector<FtsRow> rows = read_fts_rows(*vault->db);
    const fs::path scratch = root / "index-rounds";
    int round = 0;
    auto fresh = [&] {
      fs::remove_all(scratch);
      fs::create_directories(scratch);
      return scratch / ("db-" + std::to_string(round++));
    };
    const quelt_bench::Pairs pairs = quelt_bench::run_pairs(
        index_rounds,
        [&] {
          auto fresh_vault = quelt_lib::vault::open_vault_at(fresh());
          if (!fresh_vault || !fresh_vault->db) std::exit(1);
          const auto t0 = Clock::now();
          quelt_lib::vault::vault_index_pass(*fresh_vault, projects, false, UINT64_MAX / 2);
          return mb / seconds_since(t0);
        },
        [&] { return mb / bare_fts_seconds(fresh(), rows); }, false);
    fs::remove_all(scratch);
    std::printf("indexing in turns, %d rounds: vault median %.1f MB/s, bare FTS5 (%zu rows) median %.1f MB/s\n",
                index_rounds, quelt_bench::median_of(pairs.ours), rows.size(),
                quelt_bench::median_of(pairs.baseline));
    quelt_bench::print_ratio("vault_index_vs_bare_fts5", pairs, 0.8, quelt_bench::Better::Higher);
  }

  // What a vault written before the order indexes pays once, on the indexing thread.
  if (!vault->db->exec("DROP INDEX vault_rows_by_time; DROP INDEX vault_rows_by_project_time")) {
    std::fprintf(stderr, "cannot drop the order indexes\n");
    return 1;
  }
  start = Clock::now();
  quelt_lib::vault::add_order_indexes(*vault->db);
  std::printf("adding the order indexes to this vault: %.2f s\n", seconds_since(start));

  bool all_same = true;
  for (bool one_project : {false, true}) {
    const std::optional<std::string> project =
        one_project ? std::optional<std::string>(kProjects[0]) : std::nullopt;
    std::printf("%s:\n", one_project ? "within one project" : "all projects");
    for (const Query& query : kQueries) {
      std::vector<quelt_lib::vault::VaultHit> fast;
      std::vector<quelt_lib::vault::VaultHit> reference;
      const double fast_s = search_seconds(
          kQueryRuns,
          [&] { return quelt_lib::vault::search_vault_fts(*vault, project, query.text, quelt_lib::vault::kVaultSearchLimit); },
          fast);
      const double statement_s = search_seconds(
          kStatementRuns,
          [&] {
            return quelt_lib::vault::search_vault_fts_by_statement(*vault, project, query.text,
                                                                   quelt_lib::vault::kVaultSearchLimit);
          },
          reference);
      const bool same = quelt_lib::vault::vault_hits_json(fast) == quelt_lib::vault::vault_hits_json(reference);
      all_same = all_same && same;
      const std::vector<std::string>& files = one_project ? first_project_files : all_files;
      const quelt_bench::Pairs pairs = quelt_bench::run_pairs(
          kQueryRuns,
          [&] {
            const auto t0 = Clock::now();
            (void)quelt_lib::vault::search_vault_fts(*vault, project, query.text, quelt_lib::vault::kVaultSearchLimit);
            return seconds_since(t0);
          },
          [&] { return rg_seconds_once(query.text, files); });
      const double rg_s = quelt_bench::median_of(pairs.baseline);
      std::printf("  %-6s \"%s\" (%zu chars): vault %.1f ms (%zu hits%s), one statement %.1f ms, rg %.1f ms, "
                  "vault/rg %.2f, statement/vault %.1f\n",
                  query.kind, query.text, quelt_lib::core::text::char_count(query.text), fast_s * 1000, fast.size(),
                  same ? ", same as the statement" : ", DIFFERENT from the statement", statement_s * 1000, rg_s * 1000,
                  rg_s > 0 ? fast_s / rg_s : 0.0, fast_s > 0 ? statement_s / fast_s : 0.0);
      const std::string scope = one_project ? "_one_project" : "_all";
      if (query.text == std::string("vec")) {
        quelt_bench::print_ratio(("vault_common3_vs_rg" + scope).c_str(), pairs, 1.0, quelt_bench::Better::Lower);
        // Not a ratio: the query's own time in ms, its median the p50 held to 40 ms.
        std::vector<double> ms;
        for (double s : pairs.ours) ms.push_back(s * 1000);
        quelt_bench::print_ratio(("vault_common3_p50_ms" + scope).c_str(), ms, 40.0, quelt_bench::Better::Lower);
      } else if (query.text == std::string("fq")) {
        quelt_bench::print_ratio(("vault_rare2_vs_rg" + scope).c_str(), pairs, 2.0, quelt_bench::Better::Lower);
      }
    }
  }
  if (!all_same) std::printf("FAILED: a query's hits or order differ from the ranking statement\n");

  if (!keep) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return all_same ? 0 : 1;
}
