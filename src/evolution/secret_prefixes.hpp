// The public prefixes of vendors' tokens and the OpenSSH key-block marker, lower-cased as the texts
// they are looked for in: one list for every check that keeps secrets out of what is stored or
// shown (review reasons, lesson conclusions, evaluated assets).
#pragma once

#include <string_view>

namespace quelt_lib::evolution {

inline constexpr std::string_view kOpenAiSecretKeyPrefix = "sk-";
inline constexpr std::string_view kGithubClassicTokenPrefix = "ghp_";
inline constexpr std::string_view kGithubFineGrainedTokenPrefix = "github_pat_";
inline constexpr std::string_view kAwsAccessKeyIdPrefix = "akia";
// Without its dashes.
inline constexpr std::string_view kOpenSshKeyMarker = "begin openssh";

}  // namespace quelt_lib::evolution
