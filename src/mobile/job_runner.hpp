// A phone connection's slow requests (file jobs, searches, diffs, the model list …): at most a few
// run at once on named threads, a bounded number wait, and the rest are refused, so a phone that
// fires requests cannot start threads without end, and a thread that cannot start is an answer.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.hpp"

namespace quelt_lib::mobile {

struct JobLimits {
  size_t running = 4;
  size_t waiting = 16;
};

// Starts a detached thread named `name` (core::spawn_named_detached; tests put a failing one).
using JobSpawner = std::function<core::Status(std::string name, std::function<void()> body)>;

class JobRunner {
 public:
  explicit JobRunner(JobLimits limits = {}, JobSpawner spawn = {});
  // Queues the job (or starts a thread for it); fails with the phone's refusal text when too many
  // wait, when no thread could start, or after close().
  core::Status submit(std::function<void()> job);
  // The connection has ended: what waits is dropped, running jobs finish on their own.
  void close();

 private:
  struct Shared {
    std::mutex mu;
    std::deque<std::function<void()>> waiting;
    size_t running = 0;
    bool closed = false;
  };
  static void work(const std::shared_ptr<Shared>& shared, std::function<void()> first);

  JobLimits limits_;
  JobSpawner spawn_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

inline constexpr const char* kJobsBusy = "手机端的后台请求过多，请稍后重试";
inline constexpr const char* kJobNotStarted = "无法启动后台任务";
inline constexpr const char* kJobsClosed = "连接已结束";

}  // namespace quelt_lib::mobile
