/*
 * Takes page calls off the submitting thread and runs them in order on a thread of its own,
 * settling each with one JSON text. submit queues a call, loop takes the oldest, and run decodes
 * its arguments, checks the window and passes it to the dispatch function. A CallSlot shared by
 * run, the resolver and a dialog's thread lets only the first answer through and supplies an error
 * when none came. The file dialog call is served here instead of being dispatched. The destructor
 * runs what is still queued.
 */
#include "ipc/ipc_host.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"

namespace quelt_lib::platform {

namespace {

namespace json = core::json;

constexpr const char* kThreadName = "quelt-ipc";
constexpr const char* kDialogThreadName = "quelt-ipc-dialog";

// Shared by the resolver and the dispatch path: whichever settles first wins, and a call that
// every holder dropped unanswered is settled with an error instead of leaving the page waiting.
class CallSlot {
 public:
  CallSlot(std::string name, Settle settle) : name_(std::move(name)), settle_(std::move(settle)) {}
  // Runs when the last holder lets go, for example when a task drops the resolver without calling
  // it. The exchange shows whether settle came first, so the page gets no second answer.
  ~CallSlot() {
    if (!done_.exchange(true)) {
      settle_(settlement_text(
          InvokeAnswer{false, "Command " + name_ + " ended without an answer"}));
    }
  }
  // When several threads settle at once, exchange returns false to just one of them; the other
  // answers are dropped.
  void settle(InvokeAnswer answer) {
    if (!done_.exchange(true)) settle_(settlement_text(std::move(answer)));
  }

 private:
  std::string name_;
  Settle settle_;
  std::atomic<bool> done_{false};
};

std::string dialog_arg_error(std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(kDialogOpenCall) +
         "`: " + std::string(why);
}

struct DialogRequest {
  bool directory = false;
  PickOptions options;
};

// Absent and null members both mean "not given", as the page drops undefined ones.
core::Result<DialogRequest> read_dialog_request(const std::variant<json::Value, std::string>& args) {
  const json::Value* object = std::get_if<json::Value>(&args);
  // Raw byte arguments make get_if return null, so they fail here just as a JSON array does.
  if (object == nullptr || !object->is_object()) {
    return core::fail(dialog_arg_error("options", "expected an object"));
  }
  DialogRequest request;
  struct Field {
    const char* key;
    std::function<void(const json::Value&)> read;
  };
  const Field fields[] = {
      {"directory", [&](const json::Value& v) { request.directory = json::read_bool(v); }},
      {"title", [&](const json::Value& v) { request.options.title = json::read_string(v); }},
      {"defaultPath",
       [&](const json::Value& v) { request.options.start_folder = json::read_string(v); }},
  };
  for (const Field& field : fields) {
    const json::Value* value = object->find(field.key);
    if (value == nullptr || value->is_null()) continue;
    try {
      field.read(*value);
    } catch (const json::ReadError& e) {
      return core::fail(dialog_arg_error(field.key, e.what()));
    }
  }
  return request;
}

// The dialog waits for the user, so it gets a thread of its own: the command queue keeps moving
// while it is open.
void open_dialog(Dialogs& dialogs, const std::variant<json::Value, std::string>& args,
                 std::shared_ptr<CallSlot> slot) {
  core::Result<DialogRequest> request = read_dialog_request(args);
  if (!request) {
    slot->settle(InvokeAnswer{false, request.error()});
    return;
  }
  // The lambda keeps the slot alive but holds dialogs by reference, and nothing joins its detached
  // thread, so the Dialogs object has to outlive every open dialog.
  auto ask = [&dialogs, request = std::move(*request), slot] {
    std::optional<std::string> chosen = request.directory ? dialogs.pick_folder(request.options)
                                                          : dialogs.pick_file(request.options);
    slot->settle(InvokeAnswer{true, chosen ? json::to_compact(json::ordered_json(*chosen))
                                           : std::string("null")});
  };
  if (core::Status started = core::spawn_named_detached(kDialogThreadName, ask); !started) {
    slot->settle(InvokeAnswer{false, started.error()});
  }
}

}  // namespace

std::string settlement_text(InvokeAnswer answer) {
  if (answer.ok) {
    // The payload is the dispatcher's compact JSON; an empty one is a body without a result.
    constexpr std::string_view kHead = R"({"ok":true,"value":)";
    std::string value = answer.payload.empty() ? std::string("null") : std::move(answer.payload);
    const size_t size = kHead.size() + value.size() + 1;
    // The payload 3 needs 19 + 1 + 1 = 21 bytes. If the string already has that room, the text is
    // built in place; otherwise it goes into a new string reserved at its full size.
    if (value.capacity() >= size) {
      value.insert(0, kHead);
      value += '}';
      return value;
    }
    std::string out;
    out.reserve(size);
    out += kHead;
    out += value;
    out += '}';
    return out;
  }
  // The error is plain text, not JSON like the payload above, so it goes through the JSON writer,
  // which escapes quotes and line breaks.
  json::ordered_json out;
  out["ok"] = false;
  out["error"] = answer.payload;
  return json::to_compact(out);
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

CommandThread::CommandThread(Dispatch dispatch, Dialogs* dialogs)
    : dispatch_(std::move(dispatch)), dialogs_(dialogs) {
  // Started in the body and not in the initialiser list, so that every member loop uses exists by
  // then. If the start fails, calls just queue up until the destructor runs them.
  core::Result<std::thread> started = core::spawn_named(kThreadName, [this] { loop(); });
  if (started) {
    thread_ = std::move(*started);
  } else {
    core::log_line("启动命令线程失败: %s", started.error().c_str());
  }
}

CommandThread::~CommandThread() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so that loop cannot miss the wake-up between testing its condition and
    // going to sleep.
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
      // An empty queue here means that stopping_ is set. While calls remain they are still run, so
      // a stop drains the queue first.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so that submit is not held up by a long command.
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
  // The dialog call below never reaches dispatch_, so the window has to be checked here, ahead of
  // both paths.
  if (!window_may_call(job.call.window_label, job.call.name)) {
    slot->settle(InvokeAnswer{false, kCallRefused + job.call.name});
    return;
  }
  if (dialogs_ != nullptr && job.call.name == kDialogOpenCall) {
    open_dialog(*dialogs_, invoke.args, slot);
    return;
  }
  // The resolver shares the slot, so a body may answer long after run has returned.
  invoke.resolve = [slot](InvokeAnswer answer) { slot->settle(std::move(answer)); };
  try {
    if (!dispatch_(std::move(invoke))) {
      // The name comes from job because invoke has been moved away by now.
      slot->settle(InvokeAnswer{false, command_not_found(job.call.name)});
    }
  } catch (const std::exception& e) {
    slot->settle(InvokeAnswer{false, e.what()});
  }
}

}  // namespace quelt_lib::platform
