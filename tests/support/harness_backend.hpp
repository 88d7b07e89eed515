// The desktop's backend as a process of its own (tests/harness on the headless platform) over a
// home folder that outlives it: its commands through POST /invoke, a kill, or a quit as the
// window's would be.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace quelt_test {

class HarnessBackend {
 public:
  // `program` is the built quelt_ui_harness; `env` is added to the test's own environment.
  HarnessBackend(const std::string& program, const std::filesystem::path& home,
                 const std::vector<quelt_lib::core::EnvChange>& env);
  ~HarnessBackend();
  HarnessBackend(const HarnessBackend&) = delete;
  HarnessBackend& operator=(const HarnessBackend&) = delete;

  // The call's value; an error answer fails the test and gives null.
  quelt_lib::core::json::ordered_json invoke(const std::string& cmd, const quelt_lib::core::json::ordered_json& args);
  quelt_lib::core::Result<quelt_lib::core::json::ordered_json> try_invoke(
      const std::string& cmd, const quelt_lib::core::json::ordered_json& args);

  void kill();
  // Standard input closed: the backend quits as the window would.
  void close();

 private:
  std::string read_line(std::chrono::milliseconds limit);

  std::optional<quelt_lib::core::Child> child_;
  int stdin_ = -1;
  int stdout_ = -1;
  uint16_t port_ = 0;
  std::string token_;
};

}  // namespace quelt_test
