// The private folder of one run.
#include "core/run_dir.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace qc = quelt_lib::core;

TEST(RunTempDir, TwoRunsGetTwoPrivateFoldersThatGoWithTheRun) {
  TempHome home;
  fs::path first;
  {
    // Both handles are alive at once, so the two runs cannot share a folder even with the same
    // tag.
    auto a = qc::create_run_temp_dir("agy");
    auto b = qc::create_run_temp_dir("agy");
    ASSERT_TRUE(a.ok() && b.ok());
    first = a->path();
    EXPECT_NE(a->path(), b->path());
    EXPECT_EQ(first.filename().string().rfind("quelt-agy-", 0), 0u);
    EXPECT_EQ(first.filename().string().size(), std::string("quelt-agy-").size() + 36);
    struct stat st;
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: access for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ofstream(first / "log") << "x";
    // Nested content means the cleanup at the end of the block has to remove a whole tree, not
    // just an empty folder.
    fs::create_directories(first / "deep" / "er");
  }
  EXPECT_FALSE(fs::exists(first));
}

}  // namespace
}  // namespace quelt_test
