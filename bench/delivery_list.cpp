// The delivery task list over 2,000 stored tasks against the sqlite3 shell reading the same `data`
// column of the same statement and discarding it, in one run: the list is read again on every
// `delivery-changed`, so its cost beside merely reading the rows is the figure.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "engineering/delivery/store.hpp"
#include "rounds.hpp"

namespace {

namespace fs = std::filesystem;
namespace d = quelt_lib::engineering::delivery;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 2000;
constexpr int kRounds = 15;
constexpr double kGoal = 1.5;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A finished task of the usual size: a goal of a few lines, a handful of paths, commands and
// acceptance items, Chinese texts throughout.
d::Record sample(int i) {
  d::Record r;
  r.task.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
  r.task.projectPath = "/home/user/projects/p" + std::to_string(i % 4);
  r.request.goal = "修复登录页在网络中断后的重试逻辑，保留用户已输入的内容，并补充对应的单元测试。第 " + std::to_string(i) + " 项";
  r.task.goal = r.request.goal;
  r.task.stage = i % 3 == 0 ? d::stage::kReady : d::stage::kCompleted;
  r.task.detail = "已通过验收与独立审核，结果保留在 Worktree 中";
  r.task.worktree = "/home/user/projects/.quelt-worktrees/p/quelt-delivery-" + r.task.id;
  r.task.verification = "3 条验收命令全部通过";
  r.task.review = "独立审核通过，未发现阻断问题";
  r.task.implementation = "调整了重试计时器，输入内容改存于组件状态，新增 4 个测试用例。";
  r.task.base = "5f1c0e2b9d7a4c3e8b6f0a1d2c3b4a5968776655";
  r.task.codingEngine = "agy";
  r.task.reviewEngine = "codex";
  r.task.repairs = 1;
  r.task.durationMs = 184000 + i;
  r.request.scope = {"src/login/", "src/net/retry.ts", "tests/login/"};
  r.request.commands = {{"npm", "test"}, {"npm", "run", "lint"}, {"tsc", "--noEmit"}};
  r.request.acceptance = {"断网后重新联网时自动重试", "已输入的内容不丢失", "新增测试覆盖两种失败路径"};
  r.request.reviewEngine = "codex";
  r.source = r.task.projectPath;
  r.base = *r.task.base;
  r.repairs = 1;
  r.review_key = "rev-00000000-0000-4000-8000-000000000000";
  return r;
}

void fill(const fs::path& folder) {
  auto db = d::open_delivery_store(folder);
  if (!db) die(db.error());
  if (!db->exec("BEGIN")) die("begin");
  auto stmt = db->prepare(d::kInsertTaskIfNewSql);
  if (!stmt) die(stmt.error());
  for (int i = 0; i < kTasks; ++i) {
    const d::Record r = sample(i);
    stmt->bind(1, r.task.id).bind(2, r.task.projectPath).bind(3, "scheduler:" + r.task.id);
    stmt->bind(4, d::serialize_delivery_record(r).value());
    if (auto s = stmt->run(); !s) die(s.error());
    if (auto s = stmt->reset(); !s) die(s.error());
  }
  if (!db->exec("COMMIT")) die("commit");
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  char tmpl[] = "/tmp/quelt-bench-delivery-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
  const fs::path root(tmpl);
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  const fs::path folder = quelt_lib::core::app_data_dir();
  fill(folder);
  std::printf("%d tasks in %s\n", kTasks, (folder / d::kDeliveryStoreFile).c_str());

  size_t listed = 0;
  auto ours = [&] {
    const auto start = Clock::now();
    auto tasks = d::list_delivery_tasks(std::nullopt);
    if (!tasks) die(tasks.error());
    listed = tasks->size();
    return seconds_since(start);
  };
  // Same statement and bound value, the column written to the shell's output and thrown away.
  auto baseline = [&] {
    quelt_lib::core::ProcessSpec spec;
    spec.argv = {"sqlite3", "-bail", "-cmd", ".parameter set ?1 NULL", (folder / d::kDeliveryStoreFile).string(),
                 "SELECT data FROM tasks WHERE (?1 IS NULL OR project=?1) AND request_key NOT LIKE 'group:%' "
                 "ORDER BY rowid DESC"};
    spec.stdout_limit = 0;  // read from the pipe and dropped
    const auto start = Clock::now();
    auto run = quelt_lib::core::run_process(spec);
    if (!run || !run->status.success()) die("sqlite3 failed: " + (run ? run->stderr_bytes : run.error()));
    return seconds_since(start);
  };
  quelt_bench::Pairs pairs = quelt_bench::run_pairs(kRounds, ours, baseline);
  if (listed != kTasks) die("listed " + std::to_string(listed) + " tasks");
  std::printf("  list median %.2f ms, sqlite3 shell median %.2f ms\n", 1000 * quelt_bench::median_of(pairs.ours),
              1000 * quelt_bench::median_of(pairs.baseline));
  quelt_bench::print_ratio("delivery_list_vs_sqlite3_shell", pairs, kGoal, quelt_bench::Better::Lower);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
