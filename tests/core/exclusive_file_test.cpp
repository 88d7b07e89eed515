// A file that must be new.
#include "core/exclusive_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace qc = quelt_lib::core;

// lstat reports on the name itself, never on what a link points to.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ExclusiveFile, IsCreatedWriteOnlyWithItsModeAndCloseOnExec) {
  quelt_test::TempDir dir;
  // An empty umask shows the mode that was really asked for: under 022, a request for 0666 would
  // also end as 0644.
  const mode_t old = ::umask(0);
  qc::UniqueFd mine = qc::create_exclusive_file(dir / "mine");
  qc::UniqueFd shared = qc::create_exclusive_file(dir / "shared", 0644);
  ::umask(old);
  ASSERT_TRUE(mine.open() && shared.open());
  EXPECT_EQ(mode_of(dir / "mine"), 0600u);
  EXPECT_EQ(mode_of(dir / "shared"), 0644u);
  EXPECT_EQ(::fcntl(mine.get(), F_GETFL) & O_ACCMODE, O_WRONLY);
  EXPECT_EQ(::fcntl(mine.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// Nothing already under the name is opened: a file, a link to one, or a link to nowhere.
TEST(ExclusiveFile, ATakenNameFailsWithEexistAndIsLeftAsItWas) {
  quelt_test::TempDir dir;
  std::ofstream(dir / "file") << "old";
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const char* name : {"file", "link", "dangling"}) {
    // Cleared so that an EEXIST left by the previous name cannot pass for this one's.
    errno = 0;
    EXPECT_FALSE(qc::create_exclusive_file(dir / name).open()) << name;
    EXPECT_EQ(errno, EEXIST) << name;
  }
  // Still the three bytes of "old", so the file was not truncated; a create that followed the
  // dangling link would have made "nowhere".
  EXPECT_EQ(fs::file_size(dir / "file"), 3u);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(ExclusiveFile, IsCreatedInAFolderOpenAsADescriptor) {
  quelt_test::TempDir dir;
  qc::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.open());
  // A bare name that turns up in the folder proves it was resolved against the descriptor, not the
  // working folder.
  EXPECT_TRUE(qc::create_exclusive_file_at(folder.get(), "new").open());
  EXPECT_TRUE(fs::is_regular_file(dir / "new"));
  errno = 0;
  EXPECT_FALSE(qc::create_exclusive_file_at(folder.get(), "new").open());
  EXPECT_EQ(errno, EEXIST);
}

}  // namespace
