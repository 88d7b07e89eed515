// The one start of every delivery run and its finaliser. The start registers the task as running,
// marks it queued, tells the front end and spawns the run on a thread of its own; the finaliser on
// that thread writes the final stage, files the review card, unregisters the task and tells the
// user (or dispatches the task's group).
#pragma once

#include "core/result.hpp"
#include "engineering/delivery/records.hpp"

namespace quelt_lib::engineering::delivery {

inline constexpr const char* kScheduledRegistrationLost = "调度审批登记已失效";

// `preRegistered`: the caller already put the task id into the running table (the review inbox's
// revision start); scheduled tasks are always expected there. Uses the application registry's
// Delivery and AppState. Answers the task as stored after the start.
core::Result<Task> start_background_delivery(Record record, bool preRegistered);

}  // namespace quelt_lib::engineering::delivery
