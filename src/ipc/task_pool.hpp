// The command task pool: worker threads for the asynchronous commands, so that a slow body never
// holds up the thread that delivers the front end's calls.
#pragma once

#include <functional>

namespace quelt_lib {

// Queues the task on the pool, which is started on first use with one worker per hardware thread
// (at least 4). Tasks run in no promised order, several at a time. An exception that leaves a task
// is written to standard error and does not stop its worker.
void spawn_task(std::function<void()> task);

// Lets every queued task finish, then stops and joins the workers. A later spawn starts a new pool.
void shutdown_task_pool();

}  // namespace quelt_lib
