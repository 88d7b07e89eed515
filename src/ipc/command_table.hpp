// The fixed table of the IPC commands that the front end can call: each name with its owning
// subsystem and its kind. Commands are neither added nor removed at run time; their bodies are
// installed by the modules that own them, and a command without one answers kNotImplemented.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ipc/command_call.hpp"

namespace quelt_lib {

// Synchronous: run on the calling thread, in the order of the calls, and answered before dispatch
// returns, unless the body hands a last step that may wait to CommandCall::answer_later.
// Asynchronous: run as a task on the shared runtime and answered when it ends.
enum class CommandKind { Sync, Async };

// A body reads its parameters from the call, in declaration order, then does its work.
using CommandBody = CommandResult (*)(CommandCall& call);

struct CommandEntry {
  std::string_view name;  // snake_case, 8 to 35 bytes
  uint8_t subsystem;      // 1 to 19
  CommandKind kind;
  CommandBody body = nullptr;  // only for entries outside the table (page calls, tests); the table's have none
};

// Every command, grouped by subsystem.
std::span<const CommandEntry> command_table();

// The command with exactly this name (every byte counts), or nullptr. Allocates nothing.
const CommandEntry* find_command(std::string_view name);

// Gives the command its owner's body; one call per command in the owning module's install
// function, which the start runs before the first call can arrive. A null body takes it back (for
// tests). A name outside the table throws std::logic_error naming it, so that a misspelt name
// cannot leave its command answering kNotImplemented unnoticed.
void install_command_body(std::string_view name, CommandBody body);

// A call the page makes beside the table, which stays the published list of commands: the entry
// (static, with its own body) is registered by its module's install function before the first
// call arrives, and dispatch_command finds it when the table has no such name. Installing a name
// again replaces its entry; a name of the table throws std::logic_error, as does a full list.
void install_page_call(const CommandEntry& entry);
// Takes the call back (for tests).
void remove_page_call(std::string_view name);
// The page call of exactly this name, or nullptr.
const CommandEntry* find_page_call(std::string_view name);

// The body that a call of the entry runs now: the installed one (for an entry outside the table,
// its own), else one that answers kNotImplemented without reading any argument.
CommandBody current_body(const CommandEntry& entry);

}  // namespace quelt_lib
