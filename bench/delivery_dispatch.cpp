// A group dispatch pass over 2,000 finished groups of eight nodes against the sqlite3 shell running
// the same count and picking query on the same file, in one run. The pass runs after every node
// ends and inside the lock every group start and control action waits on, so beside the cost of
// the bare queries its time must also stay far below the 3000 ms busy timeout of a runner's write.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "engineering/delivery/admission.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/groups/dispatch.hpp"
#include "engineering/delivery/groups/start.hpp"
#include "engineering/delivery/groups/store.hpp"
#include "engineering/delivery/store.hpp"
#include "rounds.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"

namespace {

namespace fs = std::filesystem;
namespace d = quelt_lib::engineering::delivery;
namespace g = quelt_lib::engineering::delivery::groups;
using Clock = std::chrono::steady_clock;

constexpr int kGroups = 2000;
constexpr int kNodes = 8;  // seven request nodes and the integration node
constexpr int kRounds = 15;
constexpr double kGoal = 1.5;
constexpr double kBusyTimeoutShareGoal = 0.1;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string id_of(const char* kind, int i) {
  char text[64];
  std::snprintf(text, sizeof text, "00000000-0000-4%03d-8000-%012d", kind[0] % 1000, i);
  return text;
}

// Each node a finished attempt of the usual size; every second node depends on the one before it.
void fill(const fs::path& folder) {
  auto db = d::open_delivery_store(folder);
  if (!db) die(db.error());
  if (!db->exec("BEGIN")) die("begin");
  auto group = db->prepare(
      "INSERT INTO delivery_groups(id,project,source,goal,base,mode) VALUES(?,?,?,?,?,'running')");
  if (!group) die(group.error());
  const std::string base = "5f1c0e2b9d7a4c3e8b6f0a1d2c3b4a5968776655";
  for (int i = 0; i < kGroups; ++i) {
    const std::string gid = id_of("g", i);
    const std::string project = "/home/user/projects/p" + std::to_string(i % 4);
    group->bind(1, gid).bind(2, project).bind(3, project).bind(4, "拆分登录与同步的改动，第 " + std::to_string(i) + " 组");
    group->bind(5, base);
    if (auto s = group->run(); !s) die(s.error());
    if (auto s = group->reset(); !s) die(s.error());
    for (int p = 0; p < kNodes; ++p) {
      const bool integration = p == kNodes - 1;
      d::Request q;
      q.goal = integration ? g::kIntegrationGoal : "修复登录页在网络中断后的重试逻辑，第 " + std::to_string(p + 1) + " 部分";
      q.scope = {"src/part" + std::to_string(p) + "/", "tests/part" + std::to_string(p) + "/"};
      q.commands = {{"npm", "test"}, {"tsc", "--noEmit"}};
      q.acceptance = {"断网后重新联网时自动重试", "新增测试覆盖失败路径"};
      d::Record r = d::new_delivery_record(id_of("t", i * kNodes + p), project, project, base, q, false);
      r.dag = d::Step{};
      if (integration) {
        r.dag->dependencies = g::all_node_positions(kNodes - 1);
        r.dag->integration = true;
      } else if (p % 2 == 1) {
        r.dag->dependencies = {static_cast<uint64_t>(p - 1)};
      }
      if (auto s = g::insert_group_node(*db, gid, p, 1, r); !s) die(s.error());
      if (auto s = g::save_delivery_task(*db, r, integration ? d::stage::kIntegrated : d::stage::kReady,
                                         "已通过验收与独立审核");
          !s) {
        die(s.error());
      }
    }
  }
  if (!db->exec("COMMIT")) die("commit");
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  char tmpl[] = "/tmp/quelt-bench-dispatch-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
  const fs::path root(tmpl);
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  const fs::path folder = quelt_lib::core::app_data_dir();
  fill(folder);
  std::printf("%d groups of %d nodes in %s\n", kGroups, kNodes, (folder / d::kDeliveryStoreFile).c_str());

  auto registry = std::make_shared<quelt_lib::StateRegistry>();
  registry->manage(std::make_shared<quelt_lib::AppState>(quelt_lib::default_config()));
  registry->manage(std::make_shared<d::Delivery>());
  auto saved = quelt_lib::replace_app_registry(registry);

  auto ours = [&] {
    const auto start = Clock::now();
    if (auto s = d::dispatch_group_nodes(); !s) die(s.error());
    return seconds_since(start);
  };
  // The pass's own transaction and two statements; the picked row written out and thrown away.
  auto baseline = [&] {
    quelt_lib::core::ProcessSpec spec;
    spec.argv = {"sqlite3", "-bail", (folder / d::kDeliveryStoreFile).string(),
                 std::string("BEGIN IMMEDIATE;\n") + d::kCountActiveGroupNodesSql + ";\n" + d::kPickGroupNodeSql +
                     ";\nROLLBACK;"};
    spec.stdout_limit = 0;
    const auto start = Clock::now();
    auto run = quelt_lib::core::run_process(spec);
    if (!run || !run->status.success()) die("sqlite3 failed: " + (run ? run->stderr_bytes : run.error()));
    return seconds_since(start);
  };
  quelt_bench::Pairs pairs = quelt_bench::run_pairs(kRounds, ours, baseline);
  const double median = quelt_bench::median_of(pairs.ours);
  std::printf("  dispatch pass median %.2f ms, sqlite3 shell median %.2f ms\n", 1000 * median,
              1000 * quelt_bench::median_of(pairs.baseline));
  quelt_bench::print_ratio("delivery_dispatch_vs_sqlite3_shell", pairs, kGoal, quelt_bench::Better::Lower);
  std::vector<double> share;
  for (double s : pairs.ours) share.push_back(s * 1000 / d::kDeliveryBusyTimeoutMs);
  quelt_bench::print_ratio("delivery_dispatch_vs_busy_timeout", share, kBusyTimeoutShareGoal, quelt_bench::Better::Lower);
  quelt_lib::replace_app_registry(saved);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
