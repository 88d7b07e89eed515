/*
 * Checks listing, creating, renaming, saving and previewing files, along with the path rules and
 * the JSON key order. Most tests build a small tree in a folder from Sandbox::fresh, call the
 * function under test, and compare both its result or exact error text and what is then on disk.
 * The save tests hold fs_write_text_checked to one rule: a save that fails or is killed leaves the
 * old or the new content whole. file_mtime_ms links the groups, since its value is the known time
 * handed to a save, the value a save returns and the time a preview reports.
 */
#include "fsx/entries.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "fsx/paths.hpp"
#include "gitdiff/test_sandbox.hpp"

namespace quelt_lib::fsx {
namespace {

namespace fs = std::filesystem;
using quelt_test::Sandbox;
using quelt_test::tree_of;
using quelt_test::write_file;

// Keeps the order, so a listing's sort can be compared with a plain list of strings.
std::vector<std::string> names(const std::vector<FsEntry>& entries) {
  std::vector<std::string> out;
  for (const FsEntry& e : entries) out.push_back(e.name);
  return out;
}

// Sets access and modification time alike, and on a link stamps the link itself. A failed ASSERT
// returns from this helper only, so the calling test goes on.
void set_mtime(const fs::path& p, time_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(ListDirEntries, FoldersFirstThenLowerCasedNamesWithLinksAmongFiles) {
  fs::path dir = Sandbox::get().fresh("list");
  write_file(dir / "B.txt", "bb");
  write_file(dir / "a.txt", "a");
  fs::create_directory(dir / "z");
  fs::create_directory(dir / "Y");
  fs::create_directory_symlink(dir / "z", dir / "link");
  write_file(dir / ".hidden", "");
  auto listed = list_dir_entries(dir.string());
  ASSERT_TRUE(listed) << listed.error();
  // In byte order B.txt would precede a.txt; lower-cased, a comes before b. The dot of .hidden
  // sorts before any letter.
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"Y", "z", ".hidden", "a.txt", "B.txt", "link"}));
  const FsEntry& b = (*listed)[4];
  EXPECT_EQ(b.path, (dir / "B.txt").string());
  EXPECT_FALSE(b.isDir);
  EXPECT_EQ(b.size, 2u);
  EXPECT_GT(b.mtimeMs, 0u);
  EXPECT_TRUE((*listed)[0].isDir);
  // Folders report 0 instead of the size the filesystem gives the directory itself.
  EXPECT_EQ((*listed)[0].size, 0u);
  const FsEntry& link = (*listed)[5];
  EXPECT_FALSE(link.isDir) << "a link to a folder is not a folder";
  // A link's own size is the length of the target path it stores, which shows that the listing did
  // not follow it.
  EXPECT_EQ(link.size, static_cast<uint64_t>(fs::read_symlink(dir / "link").string().size()));
}

TEST(ListDirEntries, EmptyFolderFileAndMissingPath) {
  fs::path dir = Sandbox::get().fresh("list-errors");
  auto empty = list_dir_entries(dir.string());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  write_file(dir / "f", "x");
  auto file = list_dir_entries((dir / "f").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Not a directory (os error 20)");
  auto missing = list_dir_entries((dir / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(DirectoryOrder, PrefixFirstUnicodeLowerCaseAndStable) {
  // "ab" and "AB" are equal once lower-cased, so a stable sort must keep their input order. The
  // path "1" merely marks the second one.
  std::vector<FsEntry> entries = {
      {"éb", "", false, 0, 0}, {"abc", "", false, 0, 0}, {"Éa", "", false, 0, 0},
      {"ab", "", false, 0, 0}, {"AB", "1", false, 0, 0}, {"dir", "", true, 0, 0},
  };
  sort_directory_order(entries);
  EXPECT_EQ(names(entries), (std::vector<std::string>{"dir", "ab", "AB", "abc", "Éa", "éb"}));
}

TEST(FsCreateEntry, CreatesFoldersAndFilesWithMissingParents) {
  fs::path dir = Sandbox::get().fresh("create");
  ASSERT_TRUE(fs_create_entry((dir / "x/y/new.txt").string(), false));
  EXPECT_TRUE(fs::is_regular_file(dir / "x/y/new.txt"));
  EXPECT_EQ(fs::file_size(dir / "x/y/new.txt"), 0u);
  ASSERT_TRUE(fs_create_entry((dir / "p/q").string(), true));
  EXPECT_TRUE(fs::is_directory(dir / "p/q"));
  // Crosses both existing kinds with both requested kinds: a file blocks a folder of the same name
  // and the other way round.
  for (const auto& [path, is_dir] : std::vector<std::pair<fs::path, bool>>{
           {dir / "x/y/new.txt", false}, {dir / "x/y/new.txt", true}, {dir / "p", false}, {dir / "p", true}}) {
    auto again = fs_create_entry(path.string(), is_dir);
    ASSERT_FALSE(again) << path;
    EXPECT_EQ(again.error(), "同名文件或文件夹已存在");
  }
  fs::create_symlink(dir / "link-target", dir / "dangling");
  auto through_link = fs_create_entry((dir / "dangling").string(), false);
  ASSERT_FALSE(through_link);
  // This is the system's own EEXIST text, not the message for a taken name used above. The link's
  // target is missing, so a check that follows links finds nothing there.
  EXPECT_EQ(through_link.error(), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(dir / "link-target")) << "nothing is created through a dangling link";
  write_file(dir / "plain", "");
  auto under_file = fs_create_entry((dir / "plain/child").string(), false);
  ASSERT_FALSE(under_file);
  // Pins only that a system error is reported, not which one, for a parent that is a plain file.
  EXPECT_NE(under_file.error().find("(os error"), std::string::npos);
}

TEST(FsRenameEntry, ChecksNamesAndTargets) {
  fs::path dir = Sandbox::get().fresh("rename");
  write_file(dir / "a.txt", "a");
  write_file(dir / "taken.txt", "t");
  struct Case {
    std::string path;
    std::string new_name;
    std::string error;
  };
  const std::string a = (dir / "a.txt").string();
  // A colon is legal in a Linux file name but refused here, and a name of blanks counts as empty.
  // Renaming a file to its present name is reported as taken. The last case has a free new name,
  // so its error comes from the missing source.
  for (const Case& c : std::vector<Case>{
           {a, "x/y", "名称不合法"},
           {a, "x:y", "名称不合法"},
           {a, "x\\y", "名称不合法"},
           {a, "   ", "名称不合法"},
           {a, "", "名称不合法"},
           {a, "taken.txt", "目标名称已存在"},
           {a, "a.txt", "目标名称已存在"},
           {"/", "x", kRootRefused},
           {"bare.txt", "x", kRootRefused},
           {(dir / "missing").string(), "free", "No such file or directory (os error 2)"},
       }) {
    auto r = fs_rename_entry(c.path, c.new_name);
    ASSERT_FALSE(r) << c.path << " -> " << c.new_name;
    EXPECT_EQ(r.error(), c.error) << c.path << " -> " << c.new_name;
  }
  // Surrounding spaces and tabs are trimmed before the name is used, so the file becomes "b.txt".
  // This also needs a.txt to have survived the refused cases.
  auto renamed = fs_rename_entry(a, "  b.txt \t");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(*renamed, (dir / "b.txt").string());
  EXPECT_EQ(quelt_test::read_file(dir / "b.txt"), "a");
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
}

TEST(FsWriteTextChecked, ModificationTimeGuard) {
  fs::path dir = Sandbox::get().fresh("write");
  fs::path f = dir / "f.txt";
  write_file(f, "old");
  set_mtime(f, 1700000000, 5000000);
  uint64_t known = file_mtime_ms(f.string());
  // 5,000,000 ns are 5 ms, so the time is 1700000000 * 1000 + 5.
  EXPECT_EQ(known, 1700000000005u);

  // The caller's time is one second behind the file's, meaning the file changed since it was read.
  // The save must stop before it touches the content.
  auto stale = fs_write_text_checked(f.string(), "new", known - 1000);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "conflict");
  EXPECT_EQ(quelt_test::read_file(f), "old");

  auto matching = fs_write_text_checked(f.string(), "matching", known);
  ASSERT_TRUE(matching) << matching.error();
  // The returned time is that of the file just written, so a caller can pass it as the known time
  // of its next save.
  EXPECT_EQ(*matching, file_mtime_ms(f.string()));
  EXPECT_EQ(quelt_test::read_file(f), "matching");

  // A known time of 0 turns the guard off, and the file is overwritten whatever its time is.
  auto unchecked = fs_write_text_checked(f.string(), "日本", 0);
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(quelt_test::read_file(f), "日本");

  // A missing file has no newer content to protect, so a nonzero known time causes no conflict and
  // the file is created.
  auto created = fs_write_text_checked((dir / "new.txt").string(), "n", 12345);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(quelt_test::read_file(dir / "new.txt"), "n");

  // Unlike fs_create_entry, a save does not create missing parent folders.
  auto no_parent = fs_write_text_checked((dir / "no/such/file.txt").string(), "n", 0);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error(), "No such file or directory (os error 2)");
}

TEST(FsWriteTextChecked, FifoWithoutReaderFailsInsteadOfHanging) {
  fs::path dir = Sandbox::get().fresh("write-fifo");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  // A plain open for writing would block here until some process opened the pipe for reading.
  auto r = fs_write_text_checked((dir / "pipe").string(), "x", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "目标是命名管道(FIFO),无法保存");
}

// Reads the entry itself, not a link's target. It uses EXPECT because ASSERT cannot be used in a
// function that returns a value.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Writes beyond `bytes` fail with EFBIG while it lives, as a full disk would fail them.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Must come before the limit is lowered: by default SIGXFSZ ends the process, and only when it
    // is ignored does the write return EFBIG.
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    // Lowers just the soft limit. With the hard limit unchanged, even an unprivileged process may
    // raise the soft one again in the destructor.
    struct rlimit lower = {bytes, old_.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
  }
  // Undoes the steps in reverse, so the low limit is never in force without the signal being
  // ignored.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }

 private:
  // The limit applies to the whole process, not to one file, so the object should live no longer
  // than the call under test.
  struct rlimit old_{};
  sighandler_t old_signal_;
};

TEST(FsWriteTextChecked, FailedSaveKeepsTheOldContent) {
  fs::path dir = Sandbox::get().fresh("write-full");
  fs::path f = dir / "big.txt";
  const std::string old_content(300 * 1024, 'o');
  write_file(f, old_content);
  // Declared outside the block so that it outlives the limit. The placeholder failure is
  // overwritten by the save.
  core::Result<uint64_t> r = core::fail("not run");
  {
    // The 300 KiB save hits this limit after 100 KiB. The block ends before the checks, so they
    // run under the normal limit.
    FileSizeLimit full(100 * 1024);
    r = fs_write_text_checked(f.string(), std::string(300 * 1024, 'n'), 0);
  }
  ASSERT_FALSE(r);
  // The error names the temp file step, so the target had not been replaced when the write failed.
  EXPECT_EQ(r.error(), "写临时文件失败: " + core::os_error_text(EFBIG));
  EXPECT_EQ(quelt_test::read_file(f), old_content);
  EXPECT_EQ(tree_of(dir), std::vector<std::string>{"big.txt"}) << "no temp file is left";
}

TEST(FsWriteTextChecked, KilledSaveLeavesOldOrNewContentNeverAMixture) {
  fs::path dir = Sandbox::get().fresh("write-killed");
  fs::path f = dir / "big.txt";
  const std::string old_content(1 << 20, 'o');
  // 96 MiB keeps the save busy long enough to be caught midway, and the size differs clearly from
  // the old 1 MiB.
  const std::string new_content(96 << 20, 'n');
  write_file(f, old_content);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips exit handlers and the flushing of buffers
  // inherited from the test process.
  if (child == 0) {
    (void)fs_write_text_checked(f.string(), new_content, 0);
    ::_exit(0);
  }
  // Killed as soon as the save has written something anywhere in the folder.
  bool started = false;
  // Polls up to 20000 times with 500 microseconds between, so it gives up after roughly 10
  // seconds.
  for (int i = 0; i < 20000 && !started; ++i) {
    for (const auto& e : fs::directory_iterator(dir)) {
      std::error_code ec;
      // The error_code form does not throw when a temp file disappears between being listed and
      // being measured.
      uintmax_t size = fs::file_size(e.path(), ec);
      // Another file with content means a temp file is being filled. A changed size of the target
      // itself covers writing in place as well as a save that is already done.
      if (!ec && (e.path() != f ? size > 0 : size != old_content.size())) started = true;
    }
    if (!started) ::usleep(500);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  // Reaps the child before started is checked, so that a failed check leaves no process behind.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(started);
  const std::string left = quelt_test::read_file(f);
  // The new content is valid too, because the save may have finished before the signal arrived.
  EXPECT_TRUE(left == old_content || left == new_content) << "a torn file of " << left.size() << " bytes";
}

TEST(FsWriteTextChecked, LinkStaysALinkAndModeAndOwnerAreKept) {
  fs::path dir = Sandbox::get().fresh("write-link");
  fs::path real = dir / "elsewhere/real.txt";
  write_file(real, "old");
  ASSERT_EQ(::chmod(real.c_str(), 0751), 0);
  // Only a privileged run can hand the file to someone else and see it kept.
  const bool privileged = ::geteuid() == 0;
  if (privileged) {
    ASSERT_EQ(::chown(real.c_str(), 4321, 4322), 0);
  }
  fs::create_directory(dir / "project");
  // Relative targets resolve from the folder holding the link, so link.txt leads to hop.txt and on
  // to elsewhere/real.txt. Two hops show that the whole chain is followed.
  fs::create_symlink("../elsewhere/real.txt", dir / "project/hop.txt");
  fs::create_symlink("hop.txt", dir / "project/link.txt");
  fs::create_symlink("../elsewhere/made.txt", dir / "project/dangling.txt");

  auto through = fs_write_text_checked((dir / "project/link.txt").string(), "new", 0);
  ASSERT_TRUE(through) << through.error();
  // Renaming a temp file onto the given path would turn the link into a plain file, so the save
  // has to replace the final target instead.
  EXPECT_TRUE(fs::is_symlink(dir / "project/link.txt"));
  EXPECT_TRUE(fs::is_symlink(dir / "project/hop.txt"));
  EXPECT_EQ(quelt_test::read_file(real), "new");
  EXPECT_EQ(mode_of(real), 0751u);
  if (privileged) {
    struct stat st{};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  EXPECT_EQ(*through, file_mtime_ms(real.string()));

  // A save creates the missing target of a dangling link, whereas fs_create_entry refuses such a
  // link.
  auto dangling = fs_write_text_checked((dir / "project/dangling.txt").string(), "made", 0);
  ASSERT_TRUE(dangling) << dangling.error();
  EXPECT_TRUE(fs::is_symlink(dir / "project/dangling.txt"));
  EXPECT_EQ(quelt_test::read_file(dir / "elsewhere/made.txt"), "made");
  // Neither the folder of the links nor that of the targets may keep a temp file.
  EXPECT_EQ(tree_of(dir / "project"), (std::vector<std::string>{"dangling.txt", "hop.txt", "link.txt"}));
  EXPECT_EQ(tree_of(dir / "elsewhere"), (std::vector<std::string>{"made.txt", "real.txt"}));

  // A file name that only just fits still gets a temp file beside it.
  const fs::path longest = dir / std::string(255, 'l');
  write_file(longest, "old");
  ASSERT_EQ(::chmod(longest.c_str(), 0600), 0);
  auto long_name = fs_write_text_checked(longest.string(), "new", 0);
  ASSERT_TRUE(long_name) << long_name.error();
  EXPECT_EQ(quelt_test::read_file(longest), "new");
  EXPECT_EQ(mode_of(longest), 0600u);
}

TEST(FsWriteTextChecked, RefusesWhatIsNotARegularFile) {
  fs::path dir = Sandbox::get().fresh("write-special");
  fs::create_directories(dir / "folder/inside");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  fs::create_symlink(dir / "folder", dir / "to-folder");
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "folder", "目标是文件夹,无法保存"},
      {dir / "to-folder", "目标是文件夹,无法保存"},
      {dir / "pipe", "目标是命名管道(FIFO),无法保存"},
      {"/dev/null", "目标是设备文件,无法保存"},
  };
  // The target is judged after following links, so the link to a folder gets the folder's message.
  for (const auto& [path, message] : cases) {
    auto r = fs_write_text_checked(path.string(), "x", 0);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), message) << path;
  }
  // Checks the kinds again, because a save that renames a temp file over its target could put a
  // plain file where the pipe was or, in a privileged run, in place of /dev/null.
  EXPECT_TRUE(fs::is_directory(dir / "folder/inside"));
  EXPECT_TRUE(fs::is_symlink(dir / "to-folder"));
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
  EXPECT_EQ(tree_of(dir), (std::vector<std::string>{"folder", "folder/inside", "pipe", "to-folder"}));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(FileMtimeMs, UnknownAndPre1970AreZero) {
  fs::path dir = Sandbox::get().fresh("mtime");
  EXPECT_EQ(file_mtime_ms((dir / "missing").string()), 0u);
  write_file(dir / "old", "");
  set_mtime(dir / "old", -86400, 0);
  // One day before 1970 would be negative, which the unsigned result cannot hold, so it becomes 0
  // like a missing file. Passed to a save, 0 means no guard.
  EXPECT_EQ(file_mtime_ms((dir / "old").string()), 0u);
  write_file(dir / "target", "");
  set_mtime(dir / "target", 1000, 999999999);
  fs::create_symlink(dir / "target", dir / "link");
  // Milliseconds are cut off, not rounded: 1000 s and 999,999,999 ns give 1000 * 1000 + 999.
  EXPECT_EQ(file_mtime_ms((dir / "link").string()), 1000999u) << "links are followed";
}

// truncate extends the file past head with zero bytes, usually without using disk space for them.
// The padding makes such a file look binary unless its kind is decided by extension.
void make_sized(const fs::path& p, off_t size, const std::string& head = "") {
  write_file(p, head);
  ASSERT_EQ(::truncate(p.c_str(), size), 0);
}

TEST(ReadFilePreview, KindsAndLimits) {
  fs::path dir = Sandbox::get().fresh("preview");
  make_sized(dir / "huge.png", 21 * 1000 * 1000);
  make_sized(dir / "edge.png", kImagePreviewLimit, "\x89PNG");
  make_sized(dir / "big.txt", 3 * 1000 * 1000, "text");
  // Exactly at the limit is still not too large, so the file is read and its zero padding makes it
  // binary.
  make_sized(dir / "edge.txt", kTextPreviewLimit, "text");
  // The zero is the 8192nd byte here and the 8193rd in the next file. Only the first 8192 bytes
  // are searched for one, so the second file counts as text.
  std::string zero_8191(8191, 'a');
  zero_8191 += '\0';
  write_file(dir / "zero-8191.txt", zero_8191);
  std::string zero_8192(8192, 'a');
  zero_8192 += '\0';
  write_file(dir / "zero-8192.txt", zero_8192);
  write_file(dir / "README.MD", "# hi");
  write_file(dir / "notes.markdown", "m");
  write_file(dir / ".md", "dot file");
  // The literal is split because "\xffb" would be read as one hex escape. The byte 0xFF never
  // occurs in valid UTF-8.
  write_file(dir / "bad.txt", "a\xff" "b");
  write_file(dir / "pic.JPG", "jpeg bytes");
  write_file(dir / "icon.svg", "<svg/>");
  write_file(dir / "name.", "trailing dot");

  struct Case {
    std::string file;
    std::string kind;
    std::string mime;
  };
  for (const Case& c : std::vector<Case>{
           {"huge.png", "toolarge", ""},
           {"edge.png", "image", "image/png"},
           {"big.txt", "toolarge", ""},
           {"edge.txt", "binary", ""},
           {"zero-8191.txt", "binary", ""},
           {"zero-8192.txt", "text", ""},
           {"README.MD", "markdown", ""},
           {"notes.markdown", "markdown", ""},
           {".md", "text", ""},
           {"bad.txt", "text", ""},
           {"pic.JPG", "image", "image/jpeg"},
           {"icon.svg", "image", "image/svg+xml"},
           {"name.", "text", ""},
       }) {
    auto p = read_file_preview((dir / c.file).string());
    ASSERT_TRUE(p) << c.file << ": " << p.error();
    EXPECT_EQ(p->kind, c.kind) << c.file;
    EXPECT_EQ(p->mime, c.mime) << c.file;
    EXPECT_EQ(p->size, fs::file_size(dir / c.file)) << c.file;
    EXPECT_EQ(p->mtimeMs, file_mtime_ms((dir / c.file).string())) << c.file;
    // The size and time are still filled in for these kinds, but no content is returned.
    if (c.kind == "toolarge" || c.kind == "binary") {
      EXPECT_EQ(p->content, "") << c.file;
    }
  }
  // The invalid byte is replaced by U+FFFD, which is EF BF BD in UTF-8, and the letters around it
  // stay.
  EXPECT_EQ(read_file_preview((dir / "bad.txt").string())->content, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(read_file_preview((dir / "pic.JPG").string())->content, core::base64_encode("jpeg bytes"));
  // Base64 turns each started group of 3 bytes into 4 characters. With integer division, 4 bytes
  // give (4 + 2) / 3 * 4 = 8.
  EXPECT_EQ(read_file_preview((dir / "edge.png").string())->content.size(), (kImagePreviewLimit + 2) / 3 * 4);
}

TEST(ReadFilePreview, OnlyRegularFiles) {
  fs::path dir = Sandbox::get().fresh("preview-special");
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0644), 0);
  auto fifo = read_file_preview((dir / "pipe.txt").string());
  EXPECT_FALSE(fifo) << "a FIFO must be refused, not read until a writer comes";
  auto folder = read_file_preview(dir.string());
  EXPECT_FALSE(folder);
  auto missing = read_file_preview((dir / "missing.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(RelativePath, ComponentWise) {
  struct Case {
    std::string base;
    std::string path;
    std::string want;
  };
  // Whole components are compared, so /a/bc is not inside /a/b although the text matches. A path
  // outside the base comes back unchanged, and the base itself gives an empty string.
  for (const Case& c : std::vector<Case>{
           {"/a/b", "/a/b/c/d.txt", "c/d.txt"},
           {"/a/b/", "/a/b/c", "c"},
           {"/a/b", "/a/b", ""},
           {"/a/b", "/a/bc/d", "/a/bc/d"},
           {"/a/b", "/a", "/a"},
           {"/a/b", "relative/x", "relative/x"},
           {"/", "/etc/hosts", "etc/hosts"},
       }) {
    EXPECT_EQ(relative_path(c.base, c.path), c.want) << c.base << " | " << c.path;
  }
}

TEST(JsonForms, KeyOrders) {
  FsEntry e{"n", "/p/n", true, 0, 7};
  EXPECT_EQ(core::json::to_compact(to_json(e)),
            R"({"name":"n","path":"/p/n","isDir":true,"size":0,"mtimeMs":7})");
  // The phone's replies sort every key.
  EXPECT_EQ(core::json::to_compact(core::json::sorted_keys(to_json(std::vector<FsEntry>{e}))),
            R"([{"isDir":true,"mtimeMs":7,"name":"n","path":"/p/n","size":0}])");
  // The fields run kind, content, mime, mtimeMs, size, so 3 is the time and 1 the size, the
  // reverse of the order in FsEntry.
  FilePreview p{"text", "c", "", 3, 1};
  EXPECT_EQ(core::json::to_compact(to_json(p)), R"({"kind":"text","content":"c","mime":"","mtimeMs":3,"size":1})");
}

TEST(PathRules, ParentNameAndRootGuard) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
    std::optional<std::string> name;
    bool refused;
  };
  // An empty parent differs from none, yet both are refused: "a.txt" has the parent "", while
  // "./x" has "." and passes. Doubled and trailing slashes and a final dot are ignored, and ".."
  // has a parent but no name.
  for (const Case& c : std::vector<Case>{
           {"/", std::nullopt, std::nullopt, true},
           {"", std::nullopt, std::nullopt, true},
           {"a.txt", "", "a.txt", true},
           {"/a", "/", "a", false},
           {"/a/b/", "/a", "b", false},
           {"/a//b", "/a", "b", false},
           {"/a/..", "/a", std::nullopt, false},
           {"/a/b/.", "/a", "b", false},
           {"./x", ".", "x", false},
       }) {
    EXPECT_EQ(parent_of(c.path), c.parent) << c.path;
    EXPECT_EQ(file_name_of(c.path), c.name) << c.path;
    EXPECT_EQ(root_guard_refuses(c.path), c.refused) << c.path;
  }
}

}  // namespace
}  // namespace quelt_lib::fsx
