// The scheduler's commands, tasks on the shared runtime.
#include "ipc/command_table.hpp"
#include "scheduler/records.hpp"
#include "scheduler/schedule.hpp"
#include "scheduler/store.hpp"

namespace quelt_lib::scheduler {

namespace {

// The next run time of a schedule being edited: a number of ms, null when a once time has
// passed, or the refusal. It opens no store and sends no event.
CommandResult scheduler_preview_command(CommandCall& call) {
  const Schedule schedule = call.arg_with("schedule", read_schedule);
  core::Result<std::optional<int64_t>> next = next_run_at(schedule, now_ms());
  QUELT_RETURN_IF_ERROR(next);
  return *next ? core::json::ordered_json(**next) : null_answer();
}

}  // namespace

void install_scheduler_commands() { install_command_body("scheduler_preview", scheduler_preview_command); }

}  // namespace quelt_lib::scheduler
