// Collects the answers of invokes so that tests can wait for them and see how often each came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/invoke.hpp"
#include "core/json.hpp"

namespace quelt_test {

struct Answered {
  std::string label;  // what the test called it, usually the command name
  quelt_lib::InvokeAnswer answer;
};

class Answers {
 public:
  // An invoke whose resolver records here under `label`.
  quelt_lib::Invoke invoke(std::string name, std::string_view args_json, std::string label = "");
  quelt_lib::Invoke invoke_bytes(std::string name, std::string bytes);

  // Waits until `count` answers have come in all; false when they did not come (a hung call).
  bool wait_for(size_t count);
  std::vector<Answered> all() const;
  // Answers recorded under the label.
  std::vector<quelt_lib::InvokeAnswer> of(std::string_view label) const;

 private:
  quelt_lib::Resolver resolver(std::string label);

  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<Answered> answers;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The arguments as the window layer parses them: a repeated key keeps its last value, no positions.
quelt_lib::core::json::Value parse_args(std::string_view json);

}  // namespace quelt_test
