// Scrollback files: names, the size cut, saving, loading, deleting and ageing out.
#include "scrollback/scrollback.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace sb = quelt_lib::scrollback;
namespace fs = std::filesystem;

class Scrollback : public ::testing::Test {
 public:
  TempHome home;
};

// The expected name is written out because files are found again by it alone: with another hash,
// text saved earlier would no longer be loaded.
TEST_F(Scrollback, FileNameIsTheFnvHashOfProjectAndSession) {
  EXPECT_EQ(sb::scrollback_path("/p", "s"), quelt_lib::core::app_data_dir() / "scrollback" / "a34b789c6069e9c3.ansi");
  // The texts are taken untrimmed.
  EXPECT_NE(sb::scrollback_path("/p", " s"), sb::scrollback_path("/p", "s"));
  // Sixteen hex digits and the five characters of ".ansi", even when both texts are empty.
  EXPECT_EQ(sb::scrollback_path("", "").filename().string().size(), 16u + 5u);
}

// The end of the text is kept, at most max bytes of it. The start then moves forward past a partly
// cut character and, if what is left has a line break, past the first one.
TEST_F(Scrollback, KeepCutsAtTheFrontToWholeCharactersAndLines) {
  const size_t max = sb::SCROLLBACK_MAX_BYTES;
  struct Case {
    std::string name, data, kept;
  };
  const std::string exact(max, 'a');
  // 1 + 10 + 1 + (max - 11) is max + 1 bytes. The cut drops the x, then the ten a's go with their
  // line break, which leaves the b's.
  std::string withBreak = "x" + std::string(10, 'a') + "\n" + std::string(max - 11, 'b');
  // 3 + (max - 2) is max + 1 bytes. Dropping one byte leaves the last two of the character, and
  // these go as well.
  std::string split = "\xE4\xB8\xAD" + std::string(max - 2, 'c');  // the cut falls inside 中
  std::string splitThenBreak = "\xE4\xB8\xAD" + std::string(5, 'c') + "\n" + std::string(max - 8, 'd');
  const Case cases[] = {
      {"exactly the limit", exact, exact},
      {"one byte more: after the first line break from the second byte", withBreak, std::string(max - 11, 'b')},
      {"one byte more, no line break: all but the first byte", "z" + exact, exact},
      {"inside a character: the next character starts it", split, std::string(max - 2, 'c')},
      {"then past the first line break", splitThenBreak, std::string(max - 8, 'd')},
  };
  for (const Case& c : cases) EXPECT_EQ(sb::scrollback_keep(c.data), c.kept) << c.name;
}

TEST_F(Scrollback, SaveLoadAndDelete) {
  EXPECT_EQ(sb::scrollback_load("/p", "s"), std::nullopt);
  ASSERT_TRUE(sb::scrollback_save("/p", "s", "\x1b[31mred\x1b[0m\r\n").ok());
  EXPECT_EQ(sb::scrollback_load("/p", "s"), "\x1b[31mred\x1b[0m\r\n");
  // Empty data leaves the file as it is; a blank session id stores, loads and deletes nothing.
  ASSERT_TRUE(sb::scrollback_save("/p", "s", "").ok());
  EXPECT_EQ(sb::scrollback_load("/p", "s"), "\x1b[31mred\x1b[0m\r\n");
  ASSERT_TRUE(sb::scrollback_save("/p", "  ", "x").ok());
  EXPECT_FALSE(fs::exists(sb::scrollback_path("/p", "  ")));
  EXPECT_EQ(sb::scrollback_load("/p", "  "), std::nullopt);
  sb::scrollback_delete("/p", "s");
  EXPECT_EQ(sb::scrollback_load("/p", "s"), std::nullopt);
  sb::scrollback_delete("/p", "s");  // already gone: no error

  // Written directly, past scrollback_save, to put bytes in place that are not UTF-8. Loading
  // treats such a file like one that is missing.
  ASSERT_TRUE(quelt_lib::core::atomic_write(sb::scrollback_path("/p", "bad"), "\xff\xfe").ok());
  EXPECT_EQ(sb::scrollback_load("/p", "bad"), std::nullopt);
  // There is no line break in it, so the cut keeps exactly the limit and nothing less.
  const std::string big(sb::SCROLLBACK_MAX_BYTES + 100, 'q');
  ASSERT_TRUE(sb::scrollback_save("/p", "big", big).ok());
  EXPECT_EQ(sb::scrollback_load("/p", "big")->size(), sb::SCROLLBACK_MAX_BYTES);
}

// Terminal text is the user's alone, whatever the umask.
TEST_F(Scrollback, SavedFilesAreOwnerOnly) {
  const mode_t old = umask(022);
  ASSERT_TRUE(sb::scrollback_save("/p", "s", "secret\n").ok());
  // The second save meets an existing file, which must end up with the same mode as a new one.
  ASSERT_TRUE(sb::scrollback_save("/p", "s", "again\n").ok());
  umask(old);
  struct stat st{};
  ASSERT_EQ(stat(sb::scrollback_path("/p", "s").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits. An ordinary file made
  // with mode 0666 under this umask would be 0644.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Scrollback, SaveReportsAFolderThatCannotBeMade) {
  fs::create_directories(quelt_lib::core::app_data_dir());
  // A plain file now stands where the folder belongs, so the folder cannot be made and the save
  // has to return an error.
  ASSERT_TRUE(quelt_lib::core::atomic_write(sb::scrollback_dir(), "a file").ok());
  auto saved = sb::scrollback_save("/p", "s", "x");
  ASSERT_FALSE(saved.ok());
  EXPECT_FALSE(saved.error().empty());
}

TEST_F(Scrollback, GcRemovesAnsiFilesOlderThanThirtyDays) {
  const uint64_t now = 4'000'000'000'000ull;
  sb::scrollback_gc(now);
  EXPECT_FALSE(fs::exists(sb::scrollback_dir())) << "gc creates nothing";
  struct Case {
    std::string name;
    uint64_t ageMs;
    bool removed;
  };
  // A file goes when it is more than the limit old, so one of exactly that age stays. The ending
  // must be lower-case ".ansi" with a name before it; a further dot in the name does not matter.
  const Case cases[] = {
      {"old.ansi", sb::SCROLLBACK_MAX_AGE_MS + 1, true},
      {"edge.ansi", sb::SCROLLBACK_MAX_AGE_MS, false},
      {"young.ansi", 1000, false},
      {"future.ansi", 0, false},
      {"OLD.ANSI", sb::SCROLLBACK_MAX_AGE_MS + 1, false},
      {".ansi", sb::SCROLLBACK_MAX_AGE_MS + 1, false},
      {"old.txt", sb::SCROLLBACK_MAX_AGE_MS + 1, false},
      {"a.b.ansi", sb::SCROLLBACK_MAX_AGE_MS + 1, true},
  };
  fs::create_directories(sb::scrollback_dir());
  for (const Case& c : cases) {
    const fs::path p = sb::scrollback_dir() / c.name;
    ASSERT_TRUE(quelt_lib::core::atomic_write(p, "x").ok());
    // The future file is 5 s ahead of now. An unsigned now - mtime would wrap round to a huge age
    // for it, so gc must not take it for old.
    const uint64_t mtime = c.name == "future.ansi" ? now + 5000 : now - c.ageMs;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtime / 1000);
    // The rest below a second is kept as nanoseconds, since old.ansi and edge.ansi are just one
    // millisecond apart.
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(mtime % 1000) * 1000000;
    // Set after the write, which gives the file the current time.
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  sb::scrollback_gc(now);
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(sb::scrollback_dir() / c.name), c.removed) << c.name;
}

}  // namespace
}  // namespace quelt_test
