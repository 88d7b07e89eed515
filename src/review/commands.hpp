// The review inbox's commands: review_list, review_decide, review_feedback, review_summarize,
// inbox_tasks, review_revision_plan and review_revision_start.
#pragma once

namespace quelt_lib::review {

void install_review_commands();

}  // namespace quelt_lib::review
