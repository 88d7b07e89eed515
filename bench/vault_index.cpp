// The transcript vault over generated agy transcripts (200 MB unless QUELT_BENCH_VAULT_MB says
// otherwise): indexing throughput in MB of transcript per second, and the latency of 3-character
// queries (trigram phrase; one that nearly every row matches, one that few do) and of a
// 2-character query (substring scan), each beside `rg` searching the same files for the same text
// in the same run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "vault/vault_index.hpp"
#include "vault/vault_search.hpp"
#include "vault/vault_state.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quelt_lib::core::json::ordered_json;

constexpr const char* kProject = "/bench/project";
constexpr int kQueryRuns = 5;

const char* const kWords[] = {
    "the",     "build",   "failed",   "because", "vector",   "index",  "parser",  "cache",   "thread", "mutex",
    "commit",  "branch",  "review",   "test",    "assert",   "value",  "string",  "buffer",  "socket", "timeout",
    "config",  "project", "session",  "token",   "request",  "answer", "module",  "header",  "symbol", "linker",
    "编译",    "失败",    "测试",     "通过",    "修复",     "函数",   "变量",    "接口",    "文件",   "目录",
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

// A word in about one user request of a thousand: a query that few rows match.
constexpr const char* kRareWord = "fqz";

// One conversation's transcript: user requests, answers with tool calls, tool output.
std::string transcript(std::mt19937& rng, size_t target) {
  std::uniform_int_distribution<int> rare(0, 999);
  std::string out;
  while (out.size() < target) {
    std::string request = sentence(rng, 20);
    if (rare(rng) == 0) request += std::string(" ") + kRareWord;
    ordered_json user{{"source", "USER_EXPLICIT"}, {"type", "USER_INPUT"},
                      {"content", "<USER_REQUEST>" + request + "</USER_REQUEST>"},
                      {"created_at", "2024-05-01T10:00:00Z"}};
    ordered_json answer{{"source", "MODEL"}, {"type", "PLANNER_RESPONSE"}, {"content", sentence(rng, 80)},
                        {"model", "gemini-3-pro"}, {"input_tokens", 1200}, {"output_tokens", 300},
                        {"tool_calls", ordered_json::array({{{"name", "run_command"},
                                                             {"args", {{"CommandLine", "make " + sentence(rng, 3)}}}}})},
                        {"created_at", "2024-05-01T10:00:01.250Z"}};
    ordered_json output{{"source", "TOOL"}, {"type", "TOOL_RESULT"}, {"content", sentence(rng, 150)}};
    out += user.dump() + "\n" + answer.dump() + "\n" + output.dump() + "\n";
  }
  return out;
}

void set_env(const char* name, const fs::path& value) { setenv(name, value.c_str(), 1); }

double rg_seconds(const std::string& needle, const fs::path& dir) {
  quelt_lib::core::ProcessSpec spec;
  spec.argv = {"rg", "--fixed-strings", "--ignore-case", "--count-matches", "--no-messages", needle, dir.string()};
  spec.stdout_limit = 1 << 20;
  std::vector<double> runs;
  for (int i = 0; i < kQueryRuns; ++i) {
    const auto start = Clock::now();
    auto r = quelt_lib::core::run_process(spec);
    if (!r) {
      std::fprintf(stderr, "rg: %s\n", r.error().c_str());
      return -1;
    }
    runs.push_back(seconds_since(start));
  }
  return median(runs);
}

}  // namespace

int main() {
  const char* mb_env = std::getenv("QUELT_BENCH_VAULT_MB");
  const size_t total_mb = mb_env ? std::strtoul(mb_env, nullptr, 10) : 200;
  const size_t per_file = 2 << 20;  // 2 MiB conversations
  const size_t files = std::max<size_t>(1, total_mb * (1 << 20) / per_file);

  std::string pattern = (fs::temp_directory_path() / "quelt-bench-vault-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  set_env("HOME", root / "home");
  set_env("XDG_DATA_HOME", root / "data");
  const fs::path cli = root / "home/.gemini/antigravity-cli";
  fs::create_directories(cli);

  // The summaries database and the transcripts.
  std::mt19937 rng(42);
  uint64_t bytes = 0;
  {
    auto db = quelt_lib::core::sqlite::Db::open(cli / "conversation_summaries.db");
    if (!db || !db->exec("CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT, preview TEXT, "
                         "last_modified_time TEXT, workspace_uris TEXT, app_data_dir TEXT, nesting_depth INTEGER, "
                         "parent_conversation_id TEXT); BEGIN")) {
      std::fprintf(stderr, "cannot create the summaries database\n");
      return 1;
    }
    for (size_t i = 0; i < files; ++i) {
      const std::string id = "conv-" + std::to_string(i);
      auto insert = db->prepare(
          "INSERT INTO conversation_summaries VALUES (?1, ?2, '', '2024-05-01T10:00:00Z', ?3, '', 0, NULL)");
      insert->bind(1, id).bind(2, "title " + std::to_string(i)).bind(3, std::string("[\"file://") + kProject + "\"]");
      (void)insert->run();
      const fs::path path = cli / "brain" / id / ".system_generated/logs/transcript.jsonl";
      fs::create_directories(path.parent_path());
      const std::string text = transcript(rng, per_file);
      std::ofstream(path, std::ios::binary) << text;
      bytes += text.size();
    }
    (void)db->exec("COMMIT");
  }
  const double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("transcripts: %zu files, %.1f MB\n", files, mb);

  auto vault = quelt_lib::vault::open_vault_db();
  if (!vault->db) {
    std::fprintf(stderr, "cannot open the vault\n");
    return 1;
  }
  auto start = Clock::now();
  quelt_lib::vault::vault_index_pass(*vault, {kProject}, false, UINT64_MAX / 2);
  const double index_s = seconds_since(start);
  auto [file_rows, fts_rows] = quelt_lib::vault::vault_stats(*vault);
  std::printf("index: %.2f s, %.1f MB/s (%lld files, %lld rows)\n", index_s, mb / index_s,
              static_cast<long long>(file_rows), static_cast<long long>(fts_rows));

  start = Clock::now();
  quelt_lib::vault::vault_index_pass(*vault, {kProject}, false, UINT64_MAX / 2);
  std::printf("unchanged pass: %.3f s\n", seconds_since(start));

  const fs::path brain = cli / "brain";
  for (const char* query : {"vec", kRareWord, "编译"}) {
    std::vector<double> runs;
    size_t hits = 0;
    for (int i = 0; i < kQueryRuns; ++i) {
      const auto q0 = Clock::now();
      hits = quelt_lib::vault::search_vault_fts(*vault, std::nullopt, query, quelt_lib::vault::kVaultSearchLimit).size();
      runs.push_back(seconds_since(q0));
    }
    const double vault_s = median(runs);
    const double rg_s = rg_seconds(query, brain);
    std::printf("query \"%s\" (%zu chars): vault %.1f ms (%zu hits), rg %.1f ms, vault/rg %.2f\n", query,
                quelt_lib::core::text::char_count(query), vault_s * 1000, hits, rg_s * 1000,
                rg_s > 0 ? vault_s / rg_s : 0.0);
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
