// evolution_overview as the page asks for it at every open, beside the bare work it stands on in
// one run: a project with 500 recorded assets and 1,000 episodes, and stand-in probes on the search
// path (python3 that does not answer, python that does, the gepa import and promptfoo). The
// baseline hashes the files with sha256sum, runs the same statements in the sqlite3 shell and
// starts the same four probe processes.
//   bench_evolution_overview [rounds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "evolution/asset_store.hpp"
#include "evolution/overview.hpp"
#include "evolution/review_store.hpp"
#include "rounds.hpp"

namespace {

namespace fs = std::filesystem;
namespace evo = quelt_lib::evolution;
using Clock = std::chrono::steady_clock;

// Split by i % 3 into 167 rules, 167 skills and 166 workflows.
constexpr int kAssets = 500;
// More than the 300 rows that one of the review statements reads, while the other reads all 1,000.
constexpr int kEpisodes = 1000;
// A ratio of times where lower is better: 120 ms against a bare 100 ms just meets it.
constexpr double kGoal = 1.2;

// Being noreturn, it lets callers use a result right after the check that would have ended the
// bench.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The stream is a temporary, closed at the end of its statement. The scripts are therefore
// complete and no longer open for writing when they are run, which Linux would otherwise refuse.
void write_file(const fs::path& path, const std::string& content, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

// Doubles each single quote, as SQL literals need: it's becomes 'it''s'.
std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

void run_or_die(const std::vector<std::string>& argv, std::optional<std::string> input = std::nullopt) {
  quelt_lib::core::ProcessSpec spec;
  spec.argv = argv;
  spec.stdin_data = std::move(input);
  auto r = quelt_lib::core::run_process(spec);
  if (!r) die(argv[0] + ": " + r.error());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  char tmpl[] = "/tmp/quelt-bench-evolution-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
  // Data and runtime directories are pointed here before any store is opened, so the databases
  // start out empty.
  const fs::path root = fs::canonical(tmpl);
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  const fs::path bin = root / "bin";
  write_file(bin / "python3", "#!/bin/sh\nexit 1\n", true);
  // Prints a version only for --version but exits with 0 for any arguments, so the import of gepa
  // succeeds as well.
  write_file(bin / "python", "#!/bin/sh\n[ \"$1\" = --version ] && echo 'Python 3.11.2'\nexit 0\n", true);
  write_file(bin / "promptfoo", "#!/bin/sh\nexit 0\n", true);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);

  const fs::path project = root / "proj";
  std::vector<std::string> rels;
  const std::string body(1500, 'x');
  for (int i = 0; i < kAssets; ++i) {
    // Gives .quelt/rules/a0.md, .claude/skills/s1/SKILL.md and .agents/workflows/a2.md for the
    // first three.
    const char* folder = i % 3 == 0 ? ".quelt/rules/" : i % 3 == 1 ? ".claude/skills/s" : ".agents/workflows/";
    std::string rel = std::string(folder) + (i % 3 == 1 ? std::to_string(i) + "/SKILL.md" : "a" + std::to_string(i) + ".md");
    write_file(project / rel, "# 资产 " + std::to_string(i) + "\n" + body + "\n");
    rels.push_back(std::move(rel));
  }
  quelt_lib::Config config = quelt_lib::default_config();
  config.projects.push_back({project.string(), "proj", std::nullopt, false});
  quelt_lib::AppState state(std::move(config));
  // The inserted episodes and the baseline's statements use this same key, so both sides read the
  // same rows.
  const std::string key = evo::review_project_key(state, project.string()).value();

  {
    auto review = evo::open_review_store();
    // One transaction for all the inserts; without it SQLite would commit each row on its own.
    if (!review || !review->exec("BEGIN")) die("review store");
    // ?2 is used twice, so an episode's id is also its task id.
    auto episode = review->prepare(
        "INSERT INTO episodes(project_key,id,source,task_id,stage,feedback,human_verdict,reason,created_at) "
        "VALUES (?1,?2,'delivery',?2,?3,'',?4,?5,?6)");
    for (int i = 0; i < kEpisodes; ++i) {
      episode->bind(1, key).bind(2, "e" + std::to_string(i)).bind(3, i % 7 == 0 ? "failed" : "ready");
      // The null is bound explicitly because the statement is reused and SQLite's reset keeps old
      // bindings: episode 1 would otherwise carry the reason of episode 0.
      if (i % 3 == 0) episode->bind(4, "rejected").bind(5, "漏掉了边界检查");
      else episode->bind(4, "approved").bind_null(5);
      // The times rise by one per row, so the newest 300 are exactly episodes 700 to 999.
      episode->bind(6, int64_t{1000000 + i});
      if (!episode->run() || !episode->reset()) die("episodes");
    }
    if (!review->exec("COMMIT")) die("commit");
  }
  // Every asset recorded once; the latest change an applied proposal, so the alert reads the
  // whole timeline as it does after an apply.
  {
    // Run once outside the timing, so the rounds do not pay for the first recording of the assets.
    auto first = evo::evolution_metrics(state, project.string());
    if (!first) die(first.error());
    auto db = evo::open_evolution_store().value();
    // Written after the first recording, so that it is the newest version. rels[0] is a rule
    // because 0 % 3 is 0, which fits the kind given here.
    auto v = evo::write_asset_version(project, db, key, "rule", rels[0], "# 资产 0\n新规则\n", "apply", "rsi_apply");
    if (!v) die(v.error());
  }
  std::printf("%d assets and %d episodes under %s\n", kAssets, kEpisodes, root.c_str());

  // The bare work: the files hashed, the overview's statements, the four probes.
  std::string statements;
  // One lookup per asset, 500 statements in all, sent to a single sqlite3 process.
  for (const std::string& rel : rels) {
    statements += "SELECT version_id, sha256 FROM asset_versions WHERE project_key = " + sql_text(key) +
                  " AND rel_path = " + sql_text(rel) + " ORDER BY created_at DESC, rowid DESC LIMIT 1;\n";
  }
  statements += "SELECT id, trigger_kind, cluster_key, evidence_count, evidence_ids, target_asset, asset_kind, title, "
                "root_cause, diff_preview, status, applied_version_id, created_at FROM rsi_proposals WHERE project_key = " +
                sql_text(key) + " ORDER BY created_at DESC, rowid DESC LIMIT 100;\n";
  statements += "SELECT version_id, asset_kind, rel_path, parent_version, sha256, note, source, created_at FROM "
                "asset_versions WHERE project_key = " + sql_text(key) + " ORDER BY created_at DESC, rowid DESC LIMIT 100;\n";
  statements += "SELECT version_id, rel_path, parent_version, source, created_at FROM asset_versions WHERE project_key = " +
                sql_text(key) + " ORDER BY created_at DESC, rowid DESC LIMIT 1;\n";
  // Kept apart from the other statements because the episodes live in the review store, a
  // different database file.
  const std::string reviewStatements =
      "SELECT id, stage, feedback, human_verdict, reason FROM episodes WHERE project_key = " + sql_text(key) +
      " ORDER BY created_at DESC LIMIT 300;\nSELECT stage, human_verdict, created_at FROM episodes WHERE project_key = " +
      sql_text(key) + " ORDER BY created_at ASC, rowid ASC;\n";
  // All 500 paths go to one sha256sum, so the baseline pays for a single process start.
  std::vector<std::string> hashArgs = {"sha256sum"};
  for (const std::string& rel : rels) hashArgs.push_back((project / rel).string());

  // The time includes turning the reply into JSON text, though the text itself is dropped.
  auto ours = [&] {
    const auto start = Clock::now();
    auto reply = evo::evolution_metrics(state, project.string());
    if (!reply) die(reply.error());
    if ((*reply)["degradationAlert"].is_null() && (*reply)["versions"].size() != 100) die("overview");
    (void)reply->dump();
    return seconds_since(start);
  };
  // The steps run one after another, so the bare time is the sum of seven process runs: one
  // hashing, two sqlite3 and four probes.
  auto bare = [&] {
    const auto start = Clock::now();
    run_or_die(hashArgs);
    run_or_die({"sqlite3", evo::evolution_store_path().string()}, statements);
    run_or_die({"sqlite3", evo::review_store_path().string()}, reviewStatements);
    run_or_die({"python3", "--version"});
    run_or_die({"python", "--version"});
    run_or_die({"python", "-c", "import gepa"});
    run_or_die({"promptfoo", "--version"});
    return seconds_since(start);
  };
  // Both lambdas return seconds, which the printing below multiplies by 1000: 0.025 shows as 25.0
  // ms.
  quelt_bench::Pairs pairs = quelt_bench::run_pairs(rounds, ours, bare);
  std::printf("  ours %.1f ms, bare %.1f ms (medians)\n", quelt_bench::median_of(pairs.ours) * 1000,
              quelt_bench::median_of(pairs.baseline) * 1000);
  quelt_bench::print_ratio("evolution_overview_500_assets_vs_bare", pairs, kGoal, quelt_bench::Better::Lower);
  std::error_code ec;
  // With an error_code a failed cleanup does not throw, so the bench still ends with 0.
  fs::remove_all(root, ec);
  return 0;
}
