// What an agent is told for a hook event that nothing else decides: Stop is stopped, PreToolUse
// allowed, any other event gets {}. The hook server answers so, and the hook relay answers the same
// when the application is away. Header-only, so the relay stays on the C and C++ runtimes.
#pragma once

#include <string_view>

namespace quelt_lib::relay {

inline constexpr std::string_view kEmptyHookAnswer = "{}";

inline std::string_view default_hook_answer(std::string_view event) {
  if (event == "Stop") return R"({"decision":"stop"})";
  if (event == "PreToolUse") return R"({"decision":"allow"})";
  return kEmptyHookAnswer;
}

}  // namespace quelt_lib::relay
