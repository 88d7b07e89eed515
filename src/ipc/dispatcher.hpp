// The two wrappers between an invoke and a command body. dispatch_command (app/invoke.hpp) uses
// them for the table's entries; tests hand them entries of their own.
#pragma once

#include <string_view>

#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"

namespace quelt_lib {

// Answers the invoke exactly once with the entry's current body: a synchronous entry before this
// returns (or, when its body handed over a rest, from a task once the rest ends), an asynchronous
// one from a task on the shared runtime, whenever the body ends.
void run_command(const CommandEntry& entry, Invoke invoke);

// A call the page makes beside the table, which stays the published list of commands: the entry
// (static, with its own body) is registered by its module's install function before the first
// call arrives, and dispatch_command finds it when the table has no such name. Installing a name
// again replaces its entry; a name of the table throws std::logic_error, as does a full list.
void install_page_call(const CommandEntry& entry);
// Takes the call back (for tests).
void remove_page_call(std::string_view name);

}  // namespace quelt_lib
