// Opening and reading a file whose path may have been swapped: links, FIFOs and folders refused,
// at most one byte past the limit read.
#include "core/regular_file.hpp"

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
using qc::FileCheck;

// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// caller goes on. Binary mode keeps them unchanged.
void spit(const fs::path& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }

// Builds a fresh folder for each test with one entry of each kind the checks tell apart; a failed
// mkfifo stops the setup there.
class RegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    spit(dir_ / "ten", "0123456789");
    spit(dir_ / "empty", "");
    fs::create_symlink(dir_ / "ten", dir_ / "link");
    // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang
    // the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder");
    spit(dir_ / "linked", "two names");
    // The second name raises the link count of the file to 2, so "linked" itself counts as
    // hard-linked, whichever name is opened.
    fs::create_hard_link(dir_ / "linked", dir_ / "other-name");
  }
  fs::path at(const char* name) const { return dir_ / name; }

  quelt_test::TempDir dir_;
};

// With ten bytes in the file, a limit of 10 is Ok and a limit of 9 gives TooLarge together with
// the first nine bytes. The size may equal the limit, and an empty file therefore passes even a
// limit of 0.
TEST_F(RegularFile, ReadsWithinTheLimitAndTellsTooLarge) {
  struct Case {
    const char* name;
    size_t limit;
    qc::RegularFileOptions options;
    FileCheck check;
    // An errno value, nonzero just in the OsError rows; refusals by type, size or link count leave
    // it 0.
    int error;
    std::string bytes;
  } cases[] = {
      {"ten", 100, {}, FileCheck::Ok, 0, "0123456789"},
      {"ten", 10, {}, FileCheck::Ok, 0, "0123456789"},
      {"ten", 9, {}, FileCheck::TooLarge, 0, "012345678"},
      {"ten", 0, {}, FileCheck::TooLarge, 0, ""},
      {"empty", 0, {}, FileCheck::Ok, 0, ""},
      {"link", 100, {}, FileCheck::OsError, ELOOP, ""},
      {"link", 100, {.follow_links = true}, FileCheck::Ok, 0, "0123456789"},
      {"fifo", 100, {}, FileCheck::NotRegular, 0, ""},  // refused, not waited on
      {"folder", 100, {}, FileCheck::NotRegular, 0, ""},
      {"missing", 100, {}, FileCheck::OsError, ENOENT, ""},
      {"linked", 100, {}, FileCheck::Ok, 0, "two names"},
      {"linked", 100, {.refuse_hard_links = true}, FileCheck::HardLinked, 0, ""},
  };
  for (const Case& c : cases) {
    qc::BoundedRead r = qc::read_regular_file(at(c.name), c.limit, c.options);
    EXPECT_EQ(r.check, c.check) << c.name << " " << c.limit;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.bytes, c.bytes) << c.name << " " << c.limit;
  }
}

TEST_F(RegularFile, OpensBlockingWithWhatFstatSaw) {
  qc::OpenedFile opened = qc::open_regular_file(at("ten"));
  ASSERT_EQ(opened.check, FileCheck::Ok);
  // Later reads by the caller must block as usual, so the flag may not remain on the descriptor
  // that is handed out. Status flags and descriptor flags are separate sets, hence F_GETFL here
  // and F_GETFD for close-on-exec.
  EXPECT_EQ(::fcntl(opened.fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::fcntl(opened.fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(opened.st.st_size, 10);

  qc::OpenedFile fifo = qc::open_regular_file(at("fifo"));
  EXPECT_EQ(fifo.check, FileCheck::NotRegular);
  // A refused file leaves no descriptor open, yet st is filled in, so the caller can still tell
  // what kind of file it was.
  EXPECT_FALSE(fifo.fd.open());
  EXPECT_TRUE(S_ISFIFO(fifo.st.st_mode));
}

TEST_F(RegularFile, ADescriptorAlreadyOpenIsCheckedAndReadFromItsOffset) {
  qc::UniqueFd fd(::open(at("linked").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.open());
  EXPECT_EQ(qc::read_regular_fd(fd.get(), 100, {.refuse_hard_links = true}).check, FileCheck::HardLinked);
  // Skips "two " so that "names" is left: the read starts at the current offset and does not
  // rewind.
  ASSERT_EQ(::lseek(fd.get(), 4, SEEK_SET), 4);
  qc::BoundedRead r = qc::read_regular_fd(fd.get(), 100);
  EXPECT_EQ(r.check, FileCheck::Ok);
  EXPECT_EQ(r.bytes, "names");

  // Opening a folder read-only succeeds, so the refusal has to come from the check of the file
  // type.
  qc::UniqueFd folder(::open(at("folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(qc::read_regular_fd(folder.get(), 100).check, FileCheck::NotRegular);
  EXPECT_EQ(qc::read_regular_fd(-1, 100).error, EBADF);
}

}  // namespace
