/*
 * Runs git and checks its output as strict UTF-8 in one step; a failed run is returned unchanged,
 * before any decoding.
 */
#include "engineering/common/git_text.hpp"

#include <utility>

#include "gitdiff/git.hpp"

namespace quelt_lib::engineering::delivery {

core::Result<std::string> git_text(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  core::Result<std::string> out = gitdiff::run_git(folder, args);
  if (!out) return out;
  return gitdiff::decode_utf8_strict(std::move(*out));
}

}  // namespace quelt_lib::engineering::delivery
