// The panel's task commands: auto_delivery_start, auto_delivery_list, auto_delivery_cancel and
// auto_delivery_resume.
#pragma once

namespace quelt_lib::engineering::delivery {

void install_task_commands();

}  // namespace quelt_lib::engineering::delivery
