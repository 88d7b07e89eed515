// Runs the built quelt binary as the agent CLIs do: chosen arguments, stdin, and an environment
// of our own (a scratch HOME and data folder, nothing inherited but the sanitizer options).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace quelt_test {

struct QueltResult {
  quelt_lib::core::ExitStatus status;
  std::string out;
  std::string err;
};

// `args` come after the program path; `env` is added to the scratch environment.
QueltResult run_quelt(const std::vector<std::string>& args, const std::string& input = "",
                      const std::map<std::string, std::string>& env = {},
                      const std::optional<std::filesystem::path>& cwd = std::nullopt);

// The scratch HOME given to every run; created once per test process, removed at exit.
const std::filesystem::path& scratch_home();

}  // namespace quelt_test
