// The one start of every delivery run and its finaliser. The start registers the task as running,
// marks it queued, tells the front end and spawns the run on a thread of its own; the finaliser on
// that thread writes the final stage, files the review card, unregisters the task and tells the
// user (or dispatches the task's group).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "core/result.hpp"
#include "engineering/delivery/records.hpp"
#include "engineering/delivery/runner.hpp"

namespace quelt_lib {
struct AppState;
class StateRegistry;
namespace engineering {
struct Engineering;
}
}  // namespace quelt_lib

namespace quelt_lib::engineering::delivery {

struct Delivery;

// What starting a delivery needs of the application, handed down by whoever holds it (a command
// body, the scheduler, the roof) rather than looked up again on the way.
struct DeliveryStart {
  std::shared_ptr<Delivery> delivery;  // null: the start is refused with kDeliveryStateMissing
  std::shared_ptr<AppState> app;       // null: the run goes without the app's agy settings
  std::shared_ptr<Engineering> engineering;  // null: no proposing session counts as live
};

// What `registry` holds of it, for the command bodies and the roof, which hold the registry; a
// part it lacks stays null.
DeliveryStart delivery_start_of(StateRegistry& registry);

inline constexpr const char* kScheduledRegistrationLost = "调度审批登记已失效";
inline constexpr const char* kQueuedDetail = "等待后台执行";
inline constexpr const char* kDeliveryRunThread = "quelt-delivery-run";
inline constexpr const char* kDeliveryStateMissing = "自动交付状态未就绪";
inline constexpr const char* kRunThreadFailed = "无法启动后台任务：";
inline constexpr size_t kLastErrorChars = 500;

// The final write after a failed run waits out a busy database this many more times, the pause
// doubling from the first; what still fails is left to the start-up recovery.
inline constexpr int kFinalWriteRetries = 4;
inline constexpr std::chrono::milliseconds kFinalWriteFirstPause{250};

// `preRegistered`: the caller already put the task id into the running table (the review inbox's
// revision start); scheduled tasks are always expected there. Answers the task as stored after
// the start.
core::Result<Task> start_background_delivery(const DeliveryStart& start, Record record, bool preRegistered);

// What a started run executes before its finaliser; run_delivery_task unless a test replaced it.
using DeliveryRunner = std::function<core::Status(Record&, const RunContext&)>;
// An empty function puts run_delivery_task back. Only for tests; runs already started keep theirs.
void set_delivery_runner(DeliveryRunner runner);

}  // namespace quelt_lib::engineering::delivery
