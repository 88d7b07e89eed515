/*
 * Screens the argument lists of acceptance commands against shared limits, stopping at the first
 * breach; having no commands at all counts as valid here, and sizes are bytes.
 */
#include "engineering/common/acceptance_argv.hpp"

#include "core/text.hpp"

namespace quelt_lib::engineering {

bool acceptance_argv_invalid(const std::vector<std::vector<std::string>>& commands) {
  for (const std::vector<std::string>& argv : commands) {
    if (argv.empty() || argv.size() > kMaxArguments || core::text::is_blank(argv.front())) return true;
    for (const std::string& arg : argv) {
      if (arg.size() > kMaxArgumentBytes || arg.find('\0') != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace quelt_lib::engineering
