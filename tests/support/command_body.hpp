// Calls a command's installed body the way the dispatcher does, over a registry of the test's own.
// Header-only: it needs the command layer, which the support library does not link.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "ipc/command_table.hpp"
#include "state/state_registry.hpp"

namespace quelt_test {

// The body's result; a parameter that cannot be read fails with its message.
inline quelt_lib::CommandResult call_body(const std::string& name, const std::string& argsJson,
                                          quelt_lib::StateRegistry& registry) {
  auto parsed = quelt_lib::core::json::parse(argsJson, {.keep_duplicates = false, .track_positions = false});
  EXPECT_TRUE(parsed) << argsJson;
  if (!parsed) return quelt_lib::core::fail(parsed.error());
  const quelt_lib::CommandEntry* entry = quelt_lib::find_command(name);
  EXPECT_NE(entry, nullptr) << name;
  if (entry == nullptr) return quelt_lib::core::fail("no command " + name);
  quelt_lib::CommandCall call(name, *parsed, registry);
  try {
    return quelt_lib::current_body(*entry)(call);
  } catch (const quelt_lib::ParamError& e) {
    return quelt_lib::core::fail(e.what());
  }
}

// The answer as the front end would see it: compact JSON, or "error: <message>".
inline std::string answer_text(const quelt_lib::CommandResult& result) {
  return result ? result->dump() : "error: " + result.error();
}

}  // namespace quelt_test
