// git's output as text, for the version proof and the delivery steps that read git.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quelt_lib::engineering::delivery {

// git in `folder` through run_git, its standard output as UTF-8 text, not trimmed; output that is
// not UTF-8 fails with the decoder's text (the byte index of the bad sequence).
core::Result<std::string> git_text(const std::filesystem::path& folder, const std::vector<std::string>& args);

}  // namespace quelt_lib::engineering::delivery
