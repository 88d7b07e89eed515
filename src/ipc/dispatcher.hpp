// The two wrappers between an invoke and a command body. dispatch_command (app/invoke.hpp) uses
// them for the table's entries; tests hand them entries of their own.
#pragma once

#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"

namespace quelt_lib {

// Answers the invoke exactly once with the entry's current body: a synchronous entry before this
// returns (or, when its body handed over a rest, from a task once the rest ends), an asynchronous
// one from a task on the shared runtime, whenever the body ends.
void run_command(const CommandEntry& entry, Invoke invoke);

}  // namespace quelt_lib
