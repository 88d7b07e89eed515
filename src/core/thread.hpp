// Named threads: the OS name is cut to 15 bytes, so the full name is kept in our own registry.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace quelt_lib::core {

// Starts a thread named `name`; fails with the OS error text when the thread cannot start.
Result<std::thread> spawn_named(std::string name, std::function<void()> body);
// Same, detached.
Status spawn_named_detached(std::string name, std::function<void()> body);

std::string current_thread_name();           // full name from the registry, "" if unnamed
std::vector<std::string> running_thread_names();  // started through here and not yet ended, in start order

}  // namespace quelt_lib::core
