// Where agy keeps its files, all below the home folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "agy/paths.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

TEST(AgyPaths, LayoutUnderTheHomeFolder) {
  // The home folder comes from HOME, so a fixed value makes the absolute results predictable.
  quelt_test::ScopedEnv home("HOME", "/h");
  namespace agy = quelt_lib::core::agy_paths;
  // gemini_dir_in with an empty base gives a relative path, and so does transcript_rel, which has
  // to be joined to a data root. native() compares the exact text, so an extra separator would
  // fail.
  const std::pair<fs::path, const char*> cases[] = {
      {agy::gemini_home_dir(), "/h/.gemini"},
      {agy::gemini_dir_in(""), ".gemini"},
      {agy::cli_data_root(), "/h/.gemini/antigravity-cli"},
      {agy::app_data_root(), "/h/.gemini/antigravity"},
      {agy::hooks_json(), "/h/.gemini/config/hooks.json"},
      {agy::mcp_config_json(agy::gemini_dir_in("")), ".gemini/config/mcp_config.json"},
      {agy::conversation_summaries_db("/r"), "/r/conversation_summaries.db"},
      {fs::path("/r") / agy::transcript_rel("c1"), "/r/brain/c1/.system_generated/logs/transcript.jsonl"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got.native(), want);
}

}  // namespace
