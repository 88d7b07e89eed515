#include "ipc/dispatcher.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "ipc/task_pool.hpp"
#include "state/state_registry.hpp"

namespace quelt_lib {

namespace {

// The answer when a body ends by throwing something that carries no message.
constexpr const char* kBodyFailed = "命令执行异常";

// Reads the parameters, runs the body and turns its outcome into the one answer. Nothing that the
// body throws gets past this, so no call is left unanswered.
InvokeAnswer answer_of(const CommandEntry& entry, CommandCall::Args args) {
  try {
    CommandCall call(entry.name, std::move(args), app_registry());
    CommandResult result = current_body(entry)(call);
    if (!result) return InvokeAnswer{false, result.error()};
    return InvokeAnswer{true, core::json::to_compact(*result)};
  } catch (const std::exception& e) {
    // ParamError included: its text is the command layer's message for the parameter.
    return InvokeAnswer{false, e.what()};
  } catch (...) {
    return InvokeAnswer{false, kBodyFailed};
  }
}

void answer(const CommandEntry& entry, Invoke& invoke) {
  Resolver resolve = std::move(invoke.resolve);
  InvokeAnswer a = answer_of(entry, std::move(invoke.args));
  if (resolve) resolve(std::move(a));
}

}  // namespace

void run_command(const CommandEntry& entry, Invoke invoke) {
  if (entry.kind == CommandKind::Sync) {
    answer(entry, invoke);
    return;
  }
  // The entry lives in a static table (or, in tests, outlives its calls), so the task may keep a
  // pointer to it. std::function needs a copyable task, hence the shared invoke.
  auto owned = std::make_shared<Invoke>(std::move(invoke));
  spawn_task([&entry, owned] { answer(entry, *owned); });
}

bool dispatch_command(Invoke invoke) {
  const CommandEntry* entry = find_command(invoke.name);
  if (entry == nullptr) return false;
  run_command(*entry, std::move(invoke));
  return true;
}

}  // namespace quelt_lib
