/*
 * Gives a submitted job its own detached thread while a slot is free and queues it otherwise. A
 * thread that finishes a job keeps its slot and drains the queue before it ends. Threads hold the
 * shared state by shared_ptr, so they can outlive the runner.
 */
#include "mobile/job_runner.hpp"

#include "core/thread.hpp"

namespace quelt_lib::mobile {

JobRunner::JobRunner(JobLimits limits, JobSpawner spawn) : limits_(limits), spawn_(std::move(spawn)) {
  if (!spawn_) spawn_ = [](std::string name, std::function<void()> body) {
    return core::spawn_named_detached(std::move(name), std::move(body));
  };
}

core::Status JobRunner::submit(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return core::fail(kJobsClosed);
    // With the default limits, four unfinished jobs fill the slots, sixteen more wait, and the
    // next is refused.
    if (shared_->running >= limits_.running) {
      if (shared_->waiting.size() >= limits_.waiting) return core::fail(kJobsBusy);
      shared_->waiting.push_back(std::move(job));
      return {};
    }
    ++shared_->running;
  }
  auto holder = std::make_shared<std::function<void()>>(std::move(job));
  core::Status started = spawn_("mobile-job", [shared = shared_, holder] { work(shared, std::move(*holder)); });
  if (started) return {};
  {
    std::lock_guard lock(shared_->mu);
    --shared_->running;
  }
  return core::fail(std::string(kJobNotStarted) + "（" + started.error() + "）");
}

void JobRunner::close() {
  // Declared before the lock so it is destroyed after the unlock: the dropped jobs' captures are
  // released outside the mutex.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(shared_->mu);
  shared_->closed = true;
  dropped.swap(shared_->waiting);
}

// Runs its first job, then takes waiting ones until none is left; the count drops under the same
// lock that queues, so a job queued meanwhile always finds a worker.
void JobRunner::work(const std::shared_ptr<Shared>& shared, std::function<void()> first) {
  for (std::function<void()> job = std::move(first);;) {
    job();
    // Releases the finished job's captures before the mutex is taken.
    job = nullptr;
    std::lock_guard lock(shared->mu);
    if (shared->waiting.empty()) {
      --shared->running;
      return;
    }
    job = std::move(shared->waiting.front());
    shared->waiting.pop_front();
  }
}

}  // namespace quelt_lib::mobile
