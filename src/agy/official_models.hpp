// The models that the signed-in account may use, as `agy models` lists them; the last non-empty
// list is kept for five minutes per agy path, because the CLI call is slow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::account_switch {

struct OfficialModel {
  std::string id;
  std::string displayName;
  std::string group = "native";
};

// The lines of `agy models` that name a model (progress lines, gateway models and malformed ids
// skipped), in the CLI's order.
std::vector<OfficialModel> parse_official_models(std::string_view output);

// From the cache when it holds a non-empty list for this path younger than 300 s, else by running
// `agy models`; the runner's error text when it fails. A caller that misses while a run for the same
// path is under way waits for that run's answer instead of starting another.
core::Result<std::vector<OfficialModel>> list_official_models(std::string_view agyPath);

}  // namespace quelt_lib::account_switch
