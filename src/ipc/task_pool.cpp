#include "ipc/task_pool.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/thread.hpp"

namespace quelt_lib {

namespace {

constexpr size_t kMinWorkers = 4;

// The pool owns no threads of its own: our named threads attach to it, so that they carry names
// like every other thread of the process.
struct Runtime {
  boost::asio::thread_pool pool{0};
  std::vector<std::thread> workers;
};

std::mutex g_mu;
Runtime* g_runtime = nullptr;  // deliberately leaked at exit: workers may still be busy then

Runtime* start_runtime() {
  auto runtime = std::make_unique<Runtime>();
  const size_t count = std::max<size_t>(kMinWorkers, std::thread::hardware_concurrency());
  for (size_t i = 0; i < count; ++i) {
    boost::asio::thread_pool* pool = &runtime->pool;
    core::Result<std::thread> worker =
        core::spawn_named("quelt-async-" + std::to_string(i), [pool] { pool->attach(); });
    if (worker) runtime->workers.push_back(std::move(*worker));
  }
  return runtime.release();
}

void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    core::log_line("异步任务异常结束: %s", e.what());
  } catch (...) {
    core::log_line("异步任务异常结束");
  }
}

}  // namespace

void spawn_task(std::function<void()> task) {
  {
    // Posting under the lock: shutdown_task_pool cannot take the pool away between the two steps.
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_runtime == nullptr) g_runtime = start_runtime();
    if (!g_runtime->workers.empty()) {
      boost::asio::post(g_runtime->pool, [task = std::move(task)] { run_guarded(task); });
      return;
    }
  }
  // Without a single worker a queued task would never run; running it here is slow but answers.
  run_guarded(task);
}

void shutdown_task_pool() {
  Runtime* runtime = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    runtime = g_runtime;
    g_runtime = nullptr;
  }
  if (runtime == nullptr) return;
  // wait() releases the pool's own hold on its scheduler, which then stops once the queue is
  // empty; each attached worker returns from attach() at that point.
  runtime->pool.wait();
  for (std::thread& worker : runtime->workers) worker.join();
  delete runtime;
}

}  // namespace quelt_lib
