// Calls a command's installed body the way the dispatcher does, over a registry of the test's own.
// Header-only: it needs the command layer, which the support library does not link.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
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

// One call through the dispatcher, which also runs what a body hands over to finish later; an answer
// that does not come within a minute fails the test.
inline quelt_lib::InvokeAnswer dispatch_and_wait(const std::string& name,
                                                 const quelt_lib::core::json::ordered_json& args) {
  auto answered = std::make_shared<std::promise<quelt_lib::InvokeAnswer>>();
  std::future<quelt_lib::InvokeAnswer> answer = answered->get_future();
  quelt_lib::Invoke invoke;
  invoke.name = name;
  invoke.args = *quelt_lib::core::json::parse(quelt_lib::core::json::to_compact(args),
                                              {.keep_duplicates = false, .track_positions = false});
  invoke.resolve = [answered](quelt_lib::InvokeAnswer a) { answered->set_value(std::move(a)); };
  EXPECT_TRUE(quelt_lib::dispatch_command(std::move(invoke))) << name;
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << name << " was not answered";
    return {};
  }
  return answer.get();
}

}  // namespace quelt_test
