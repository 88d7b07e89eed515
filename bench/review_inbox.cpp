// The review inbox's two lists as the page asks for them, each beside the same statements stepped
// through the SQLite C API with the same JSON columns parsed by nlohmann, in one run: the page
// opens on these calls and they have no limit, so only the mapping should be ours.
//   review_list over 10,000 cards; inbox_tasks over 3,000 tasks and 300 groups of two nodes.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "engineering/delivery/admission.hpp"
#include "engineering/delivery/records.hpp"
#include "engineering/delivery/store.hpp"
#include "evolution/review_store.hpp"
#include "review/inbox.hpp"
#include "review/inbox_tasks.hpp"
#include "rounds.hpp"

namespace {

namespace fs = std::filesystem;
namespace d = quelt_lib::engineering::delivery;
namespace evo = quelt_lib::evolution;
namespace rv = quelt_lib::review;
using Clock = std::chrono::steady_clock;

// These sizes are also the expected answers: a listing that gives any count other than kCards, or
// kTasks + kGroups = 3,300 entries, ends the bench. The two nodes of each group add 600 more task
// rows, which are stored but must not be listed on their own.
constexpr int kCards = 10000;
constexpr int kTasks = 3000;
constexpr int kGroups = 300;
constexpr int kRounds = 15;
// Upper bound for the median of ours divided by baseline. Missing it prints "NOT met" but leaves
// the exit code at 0.
constexpr double kGoal = 1.3;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Builds one record of realistic size, with multi-byte text and filled lists. The id goes into the
// goal and the worktree path, so no two records serialize to the same JSON.
d::Record sample(const std::string& id, const std::string& project, const std::string& stage) {
  d::Request request;
  request.goal = "修复登录页在网络中断后的重试逻辑，保留用户已输入的内容，并补充对应的单元测试。" + id;
  request.scope = {"src/login/", "src/net/retry.ts", "tests/login/"};
  request.commands = {{"npm", "test"}, {"npm", "run", "lint"}, {"tsc", "--noEmit"}};
  request.acceptance = {"断网后重新联网时自动重试", "已输入的内容不丢失", "新增测试覆盖两种失败路径"};
  d::Record r = d::new_delivery_record(id, project, project, "5f1c0e2b9d7a4c3e8b6f0a1d2c3b4a5968776655", request,
                                       false);
  r.task.stage = stage;
  r.task.detail = "已通过验收与独立审核，结果保留在 Worktree 中";
  r.task.worktree = project + "/.quelt-worktrees/quelt-delivery-" + id;
  r.task.verification = "3 条验收命令全部通过";
  r.task.review = "独立审核通过，未发现阻断问题";
  r.task.implementation = "调整了重试计时器，输入内容改存于组件状态，新增 4 个测试用例。";
  r.task.durationMs = 184000;
  return r;
}

// Fills both stores for one project. `key` must be the review key of `project`: our listing is
// asked by path and the baseline by key, and both have to find the same cards.
void fill(const std::string& project, const std::string& key) {
  // The rows as record_review_episode writes them, in one transaction so that filling is quick.
  auto review = evo::open_review_store();
  if (!review || !review->exec("BEGIN")) die("review store");
  auto episode = review->prepare(
      "INSERT INTO episodes(project_key,id,source,task_id,session_id,stage,feedback) VALUES (?,?,'delivery',?,NULL,'ready','')");
  auto stored = review->prepare("INSERT INTO review_cards(project_key,id,title,summary,evidence) VALUES (?,?,?,?,?)");
  if (!episode || !stored) die("review statements");
  for (int i = 0; i < kCards; ++i) {
    // Starting at 1000000 keeps each id the same length, rev-1000000 to rev-1009999, so text order
    // is also number order.
    const std::string id = "rev-" + std::to_string(1000000 + i);
    // Cards 0 to 2999 name delivery tasks that are stored further down; later cards name tasks
    // with no row there.
    const std::string task = "t" + std::to_string(i);
    // A braced list of plain strings becomes a JSON array, here of seven entries. It must not be
    // empty, since the baseline counts a card only when its evidence has entries.
    const nlohmann::json evidence = {"任务 " + task, "阶段 ready", "自动返修 1 次", "本轮变更 3 个文件，已检查授权范围",
                                     "验收命令 1 · 退出码 0", "独立评审 · 阻断 0 项，建议 2 项", "验收已通过，独立评审无阻断项"};
    episode->bind(1, key).bind(2, id).bind(3, task);
    stored->bind(1, key).bind(2, id).bind(3, "自动交付 · 修复登录页在网络中断后的重试逻辑 " + std::to_string(i));
    stored->bind(4, "已通过验收和独立审核，待查看产物").bind(5, evidence.dump());
    // SQLite refuses new bindings on a statement that has been stepped but not reset, so both are
    // reset before the next pass.
    if (!episode->run() || !stored->run() || !episode->reset() || !stored->reset()) die("review fill");
  }
  // Gives every third episode a human verdict (rowids 3, 6, 9 and so on), so the list mixes judged
  // and unjudged cards. It runs before the COMMIT and so belongs to the same transaction.
  if (!review->exec("UPDATE episodes SET human_verdict='approved', reason='看过了' WHERE rowid % 3 = 0") ||
      !review->exec("COMMIT")) {
    die("review fill");
  }

  auto db = d::open_app_delivery_store();
  if (!db || !db->exec("BEGIN")) die("delivery store");
  auto insert = db->prepare(d::kInsertTaskIfNewSql);
  // Stores one record through the shared insert statement and resets it for the next call. The
  // request key decides whether the baseline query lists the row: keys starting with "group:" are
  // left out.
  auto put = [&](const d::Record& r, const std::string& requestKey) {
    insert->bind(1, r.task.id).bind(2, r.task.projectPath).bind(3, requestKey);
    insert->bind(4, d::serialize_delivery_record(r).value());
    if (auto s = insert->run(); !s) die(s.error());
    (void)insert->reset();
  };
  // i % 4 is 0 for tasks 0, 4, 8 and so on, which gives 750 coding and 2,250 ready tasks. Keys
  // such as "k7" lack the group prefix, so these rows are listed singly.
  for (int i = 0; i < kTasks; ++i) put(sample("t" + std::to_string(i), project, i % 4 ? "ready" : "coding"), "k" + std::to_string(i));
  for (int g = 0; g < kGroups; ++g) {
    const std::string id = "g" + std::to_string(g);
    if (!db->exec("INSERT INTO delivery_groups(id,project,source,goal,base,mode) VALUES('" + id + "','" + project +
                  "','" + project + "','并行任务组 " + id + "','b','running')")) {
      die("group");
    }
    // Node 0 is coding and node 1 is ready, so each group is still in progress. A key such as
    // "group:g7:1" keeps the node out of the single tasks, and the delivery_nodes row ties it to
    // its group.
    for (int n = 0; n < 2; ++n) {
      d::Record node = sample(id + "-" + std::to_string(n), project, n ? "ready" : "coding");
      node.group_id = id;
      put(node, "group:" + id + ":" + std::to_string(n));
      if (!db->exec("INSERT INTO delivery_nodes(parent,position,attempt,task) VALUES('" + id + "'," +
                    std::to_string(n) + ",0,'" + node.task.id + "')")) {
        die("node");
      }
    }
  }
  // The baselines read through connections of their own, which see only committed rows.
  if (!db->exec("COMMIT")) die("commit");
}

// The same statements through the C API, every JSON column parsed by nlohmann.
size_t baseline_cards(const fs::path& file, const std::string& key) {
  sqlite3* db = nullptr;
  // Opening and closing the connection happens inside the caller's timed span, so the baseline
  // pays for it in each round.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open");
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, rv::kCardsQuerySql, -1, &stmt, nullptr);
  // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so `key` has to outlive the
  // statement, which is finalized before returning.
  sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  size_t n = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // The column's text is valid only until the next step; parsing copies what it needs into
    // `evidence` first.
    nlohmann::json evidence = nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 4)));
    n += evidence.size() > 0;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

size_t baseline_tasks(const fs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open");
  size_t n = 0;
  sqlite3_stmt* stmt = nullptr;
  // ?1 is left unbound and therefore NULL, which makes the first condition true for each row:
  // tasks of all projects, as inbox_tasks is asked without a project.
  sqlite3_prepare_v2(db,
                     "SELECT data FROM tasks WHERE (?1 IS NULL OR project=?1) AND request_key NOT LIKE 'group:%' "
                     "ORDER BY rowid DESC",
                     -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    nlohmann::json data = nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    n += data.contains("task");
  }
  sqlite3_finalize(stmt);
  // The handle is reused once the first statement is finalized. Group rows are only counted, by a
  // non-empty column 4, and no JSON is parsed for them.
  sqlite3_prepare_v2(db, rv::kInboxGroupsSql, -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) n += sqlite3_column_bytes(stmt, 4) > 0;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/quelt-bench-review-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
  const fs::path root(tmpl);
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  const fs::path project = root / "proj";
  fs::create_directories(project);
  quelt_lib::Config config = quelt_lib::default_config();
  // The project has to be in the configuration before it is moved into the state, which is then
  // asked for the project's key.
  config.projects.push_back({project.string(), "proj", std::nullopt, false});
  quelt_lib::AppState state(std::move(config));
  const std::string key = evo::review_project_key(state, project.string()).value();
  fill(project.string(), key);
  std::printf("%d cards, %d tasks and %d groups under %s\n", kCards, kTasks, kGroups, root.c_str());

  size_t cards = 0, tasks = 0;
  // Times the listing together with building the JSON reply, as the page would receive it. The
  // elapsed time is taken before `list` and `reply` are destroyed, so freeing them is not counted.
  auto ours_cards = [&] {
    const auto start = Clock::now();
    auto list = rv::review_list(state, project.string());
    if (!list) die(list.error());
    nlohmann::ordered_json reply = nlohmann::ordered_json::array();
    for (const auto& card : *list) reply.push_back(rv::review_card_json(card));
    cards = reply.size();
    return seconds_since(start);
  };
  auto base_cards = [&] {
    const auto start = Clock::now();
    if (baseline_cards(evo::review_store_path(), key) != kCards) die("baseline cards");
    return seconds_since(start);
  };
  quelt_bench::Pairs cardPairs = quelt_bench::run_pairs(kRounds, ours_cards, base_cards);
  // `cards` is overwritten by each run, so this checks the last one. The baseline checks its count
  // in every run.
  if (cards != kCards) die("listed " + std::to_string(cards) + " cards");
  quelt_bench::print_ratio("review_list_10k_vs_c_api", cardPairs, kGoal, quelt_bench::Better::Lower);

  auto ours_tasks = [&] {
    const auto start = Clock::now();
    auto list = rv::inbox_tasks(state);
    if (!list) die(list.error());
    nlohmann::ordered_json reply = nlohmann::ordered_json::array();
    for (const auto& task : *list) reply.push_back(d::delivery_task_json(task));
    tasks = reply.size();
    return seconds_since(start);
  };
  auto base_tasks = [&] {
    const auto start = Clock::now();
    // 3,000 single tasks plus 300 groups. Counting the 600 nodes as well would give 3,900 and stop
    // the bench.
    if (baseline_tasks(quelt_lib::core::app_data_dir() / d::kDeliveryStoreFile) != kTasks + kGroups) {
      die("baseline tasks");
    }
    return seconds_since(start);
  };
  quelt_bench::Pairs taskPairs = quelt_bench::run_pairs(kRounds, ours_tasks, base_tasks);
  if (tasks != kTasks + kGroups) die("listed " + std::to_string(tasks) + " entries");
  quelt_bench::print_ratio("inbox_tasks_3k_vs_c_api", taskPairs, kGoal, quelt_bench::Better::Lower);
  // With an error code, remove_all reports a failed cleanup without throwing, so the finished
  // figures still end in exit code 0.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
