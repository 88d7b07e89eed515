#include "ipc/dispatcher.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/thread.hpp"
#include "ipc/task_pool.hpp"
#include "state/state_registry.hpp"

namespace quelt_lib {

namespace {

// The answer when a body ends by throwing something that carries no message.
constexpr const char* kBodyFailed = "命令执行异常";

// Runs a body (or the rest it handed over) and turns its outcome into the one answer. Nothing
// that it throws gets past this, so no call is left unanswered.
InvokeAnswer answer_of(const std::function<CommandResult()>& body) {
  try {
    CommandResult result = body();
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
  std::function<CommandResult()> later;
  std::string laterThread;
  std::optional<std::string> compact;
  InvokeAnswer a = answer_of([&]() -> CommandResult {
    CommandCall call(entry.name, std::move(invoke.args), app_registry());
    CommandResult result = current_body(entry)(call);
    later = call.take_later();
    laterThread = call.take_later_thread();
    compact = call.take_compact();
    return result;
  });
  if (compact && a.ok && !later) a.payload = std::move(*compact);
  if (later && a.ok && !laterThread.empty()) {
    auto shared = std::make_shared<Resolver>(std::move(resolve));
    core::Status started = core::spawn_named_detached(std::move(laterThread), [later, shared] {
      InvokeAnswer rest = answer_of(later);
      if (*shared) (*shared)(std::move(rest));
    });
    if (!started && *shared) (*shared)(InvokeAnswer{false, started.error()});
    return;
  }
  if (later && a.ok) {
    spawn_task([later = std::move(later), resolve = std::move(resolve)] {
      InvokeAnswer rest = answer_of(later);
      if (resolve) resolve(std::move(rest));
    });
    return;
  }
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

bool window_may_call(std::string_view window_label, std::string_view name) {
  if (window_label == kMainWindowLabel) return true;
  if (window_label != kPreviewBarLabel) return false;
  for (std::string_view allowed : {"preview_navigate", "preview_history", "preview_set_picker", "preview_get_state"}) {
    if (name == allowed) return true;
  }
  return false;
}

bool dispatch_command(Invoke invoke) {
  if (!window_may_call(invoke.window_label, invoke.name)) {
    if (invoke.resolve) invoke.resolve(InvokeAnswer{false, kCallRefused + invoke.name});
    return true;
  }
  const CommandEntry* entry = find_command(invoke.name);
  if (entry == nullptr) entry = find_page_call(invoke.name);
  if (entry == nullptr) return false;
  run_command(*entry, std::move(invoke));
  return true;
}

}  // namespace quelt_lib
