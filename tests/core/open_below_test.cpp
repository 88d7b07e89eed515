// Opening below a root without following a link in any component, and what is refused before
// anything is opened.
#include "core/open_below.hpp"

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

TEST(OpenBelow, FilesAndFoldersOpenAndLinksOrJumpsAnywhereBelowTheRootFail) {
  quelt_test::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "a/b");
  fs::create_directories(dir.path() / "outside");
  std::ofstream(root / "a/b/f.txt") << "inside";
  std::ofstream(dir.path() / "outside/f.txt") << "outside";
  fs::create_symlink(dir.path() / "outside", root / "a/dirlink");
  fs::create_symlink(dir.path() / "outside/f.txt", root / "a/filelink");
  fs::create_symlink(root, dir.path() / "rootlink");
  ::mkfifo((root / "fifo").c_str(), 0600);

  struct Case {
    std::string relative;
    bool directory;
    int error;  // 0: opens; a link taken as a folder fails O_DIRECTORY first
  } cases[] = {
      {"a/b/f.txt", false, 0},     {"a//b/f.txt", false, 0},     {"a/b", true, 0},
      {"fifo", false, 0},          {"a/dirlink/f.txt", false, ENOTDIR}, {"a/filelink", false, ELOOP},
      {"a/dirlink", true, ENOTDIR},  {"a/b/f.txt", true, ENOTDIR}, {"a/missing", false, ENOENT},
      {"a/../a/b/f.txt", false, EINVAL}, {"./a/b/f.txt", false, EINVAL}, {"/a/b/f.txt", false, EINVAL},
      {"", false, EINVAL},         {std::string("a/b\0x", 5), false, EINVAL},
  };
  for (const Case& c : cases) {
    qc::OpenedBelow opened = qc::open_below(root, c.relative, {.directory = c.directory});
    EXPECT_EQ(opened.fd.open(), c.error == 0) << c.relative;
    EXPECT_EQ(opened.error, c.error) << c.relative;
  }
  // The root itself may be reached through a link: it is ours.
  qc::OpenedBelow through_root = qc::open_below(dir.path() / "rootlink", "a/b/f.txt");
  ASSERT_TRUE(through_root.fd.open());
  char buffer[16] = {};
  EXPECT_EQ(::read(through_root.fd.get(), buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer), "inside");
}

}  // namespace
