/*
 * Runs the page's calls one at a time on a named thread, in the order they were submitted, and
 * answers each with one JSON text. submit() only queues; loop() takes a job out under the lock and
 * run() handles it without the lock, so new calls can be queued while a command runs. The
 * dispatcher gets a resolver that it may keep after run() returns, and the call stays open until
 * the resolver is used or its last copy is dropped. The destructor works through the queue before
 * it returns.
 */
#include "platform/ipc_host.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/thread.hpp"

namespace quelt_lib::platform {

namespace {

namespace json = core::json;

constexpr const char* kThreadName = "quelt-ipc";

// Shared by the resolver and the dispatch path: whichever settles first wins, and a call that
// every holder dropped unanswered is settled with an error instead of leaving the page waiting.
class CallSlot {
 public:
  CallSlot(std::string name, Settle settle) : name_(std::move(name)), settle_(std::move(settle)) {}
  ~CallSlot() {
    // Reached when the last holder lets go. exchange returns the old value, so a call that was
    // answered is not settled again.
    if (!done_.exchange(true)) {
      settle_(settlement_text(
          InvokeAnswer{false, "Command " + name_ + " ended without an answer"}));
    }
  }
  void settle(const InvokeAnswer& answer) {
    // When two threads answer together, exchange gives false to just one of them; the other answer
    // is dropped.
    if (!done_.exchange(true)) settle_(settlement_text(answer));
  }

 private:
  std::string name_;
  Settle settle_;
  std::atomic<bool> done_{false};
};

}  // namespace

std::string settlement_text(const InvokeAnswer& answer) {
  if (answer.ok) {
    // The payload is the dispatcher's compact JSON; an empty one is a body without a result.
    return std::string(R"({"ok":true,"value":)") +
           (answer.payload.empty() ? std::string("null") : answer.payload) + "}";
  }
  // An error is free text and must be escaped by the JSON writer: a quote in it would otherwise
  // end the string early. The payload above is already JSON and is pasted in as it stands.
  json::ordered_json out;
  out["ok"] = false;
  out["error"] = answer.payload;
  return json::to_compact(out);
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

CommandThread::CommandThread(Dispatch dispatch) : dispatch_(std::move(dispatch)) {
  core::Result<std::thread> started = core::spawn_named(kThreadName, [this] { loop(); });
  if (started) {
    thread_ = std::move(*started);
  } else {
    std::fprintf(stderr, "启动命令线程失败: %s\n", started.error().c_str());
  }
}

CommandThread::~CommandThread() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Without a thread nothing ran the queue; the slots still settle every call.
  std::deque<Job> left;
  {
    std::lock_guard lock(mu_);
    left.swap(queue_);
  }
  for (Job& job : left) run(std::move(job));
}

void CommandThread::submit(PageCall call, Settle settle) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(Job{std::move(call), std::move(settle)});
  }
  cv_.notify_one();
}

void CommandThread::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // A stop counts only once the queue is empty: with three jobs waiting when stopping_ is set,
      // all three run before the thread ends.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    run(std::move(job));
  }
}

void CommandThread::run(Job job) {
  auto slot = std::make_shared<CallSlot>(job.call.name, std::move(job.settle));
  Invoke invoke;
  invoke.name = job.call.name;
  invoke.window_label = job.call.window_label;
  if (job.call.args_are_bytes) {
    core::Result<std::string> bytes = core::base64_decode(job.call.args);
    if (!bytes) {
      slot->settle(InvokeAnswer{false, "invalid args for command " + job.call.name + ": " +
                                           bytes.error()});
      return;
    }
    invoke.args = std::move(*bytes);
  } else {
    json::ParseOptions options;
    options.keep_duplicates = false;
    options.track_positions = false;
    core::Result<json::Value> args = json::parse(job.call.args, options);
    if (!args) {
      slot->settle(InvokeAnswer{false, "invalid args for command " + job.call.name + ": " +
                                           args.error()});
      return;
    }
    invoke.args = std::move(*args);
  }
  invoke.resolve = [slot](InvokeAnswer answer) { slot->settle(answer); };
  try {
    // False means that no command has this name. If the resolver was already used, the slot
    // ignores this text, and likewise that of an exception thrown after an answer.
    if (!dispatch_(std::move(invoke))) {
      slot->settle(InvokeAnswer{false, command_not_found(job.call.name)});
    }
  } catch (const std::exception& e) {
    slot->settle(InvokeAnswer{false, e.what()});
  }
}

}  // namespace quelt_lib::platform
