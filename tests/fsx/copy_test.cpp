/*
 * Checks how a copy or move picks its destination name, what it refuses, and what stays on disk
 * when it stops partway. The tests call unique_destination, copy_path and move_path on real files
 * in folders from Sandbox::fresh, then compare the returned path or error text and look at the
 * disk again. A copy or move result holds either the final path or an error, so it is tested
 * before it is dereferenced. The trash tests share the Trash folder under the sandbox's data_home,
 * which BrokenTrash swaps out for one scope.
 */
#include "fsx/copy.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fsx/paths.hpp"
#include "gitdiff/test_sandbox.hpp"

namespace quelt_lib::fsx {
namespace {

namespace fs = std::filesystem;
using quelt_test::read_file;
using quelt_test::Sandbox;
using quelt_test::write_file;

fs::path trash_files() { return Sandbox::get().data_home() / "Trash/files"; }

// The desktop Trash made unusable for one scope: a plain file where its folder belongs.
class BrokenTrash {
 public:
  BrokenTrash() {
    fs::path trash = Sandbox::get().data_home() / "Trash";
    // The folder may not exist yet, in which case there is nothing to save or to put back.
    if (fs::exists(trash)) fs::rename(trash, saved_);
    // Needs the path freed by the rename above. No folder can be created beneath a plain file, so
    // trashing fails while this stands.
    write_file(trash, "not a folder");
  }
  ~BrokenTrash() {
    fs::path trash = Sandbox::get().data_home() / "Trash";
    // The plain file has to go first, because a folder cannot be renamed onto a file.
    fs::remove(trash);
    if (fs::exists(saved_)) fs::rename(saved_, trash);
  }

 private:
  // Sits beside Trash, so a plain rename moves the folder there and back. The name is fixed, so
  // only one instance may live at a time.
  fs::path saved_ = Sandbox::get().data_home() / "Trash.saved";
};

TEST(UniqueDestination, NumbersBeforeTheLastExtension) {
  fs::path dir = Sandbox::get().fresh("unique");
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string want;
  };
  // The number goes before the last dot, so archive.tar.gz splits into archive.tar and .gz. A
  // leading dot starts no extension, which puts the number of .bashrc at the end.
  for (const Case& c : std::vector<Case>{
           {"free.txt", {}, "free.txt"},
           {"a.txt", {"a.txt"}, "a (2).txt"},
           {"a.txt", {"a.txt", "a (2).txt"}, "a (3).txt"},
           {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (2).gz"},
           {".bashrc", {".bashrc"}, ".bashrc (2)"},
           {"folder", {"folder"}, "folder (2)"},
       }) {
    fs::path d = Sandbox::get().fresh("unique-case");
    // Taken names are plain empty files, even for "folder": that the name exists is what counts,
    // not its kind.
    for (const std::string& t : c.taken) write_file(d / t, "");
    EXPECT_EQ(unique_destination(d.string(), c.name), (d / c.want).string()) << c.name;
  }
  // A dangling link is taken too: nothing is ever created through it.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // The link's target does not exist, so a check that follows links would call this name free.
  EXPECT_EQ(unique_destination(dir.string(), "dangling"), (dir / "dangling (2)").string());
}

TEST(UniqueDestination, FallsBackToTimeWhenAllNumbersAreTaken) {
  fs::path dir = Sandbox::get().fresh("unique-full");
  write_file(dir / "x.log", "");
  // With x.log itself this makes 999 taken names, the last being "x (999).log".
  for (int n = 2; n <= 999; ++n) write_file(dir / ("x (" + std::to_string(n) + ").log"), "");
  std::string got = unique_destination(dir.string(), "x.log");
  std::string prefix = (dir / "x-").string();
  ASSERT_EQ(got.rfind(prefix, 0), 0u) << got;
  // Cuts out what lies between the prefix and the 4 characters of ".log": "x-123.log" leaves
  // "123".
  std::string ms = got.substr(prefix.size(), got.size() - prefix.size() - 4);
  EXPECT_EQ(got.substr(got.size() - 4), ".log");
  EXPECT_FALSE(ms.empty());
  EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << got;
}

TEST(CopyPath, FileIntoItsOwnFolderGetsNumberedNamesAndKeepsMode) {
  fs::path dir = Sandbox::get().fresh("copy-file");
  write_file(dir / "a.txt", "content");
  ::chmod((dir / "a.txt").c_str(), 0640);
  // The destination is the source's own folder, so the source itself takes the name and the copy
  // gets number 2.
  auto first = copy_path((dir / "a.txt").string(), dir.string());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (dir / "a (2).txt").string());
  auto second = copy_path((dir / "a.txt").string(), dir.string());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (dir / "a (3).txt").string());
  EXPECT_EQ(read_file(dir / "a (3).txt"), "content");
  struct stat st;
  ASSERT_EQ(::stat((dir / "a (2).txt").c_str(), &st), 0);
  // The mask drops the file type bits. 0640 differs from the 0644 that a new file usually gets
  // under umask 022, so a match points to a copied mode.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(CopyPath, FolderTreeLeavesOutLinksAndSpecialFiles) {
  fs::path dir = Sandbox::get().fresh("copy-tree");
  fs::path src = dir / "src";
  write_file(src / "a.txt", "a");
  write_file(src / "sub/deeper/b.txt", "b");
  fs::create_directories(src / "empty");
  fs::create_symlink(src / "a.txt", src / "link");
  // Opening a FIFO for reading blocks until a writer comes, so a copy that tried to read this one
  // would hang.
  ASSERT_EQ(::mkfifo((src / "sub/pipe").c_str(), 0644), 0);
  fs::create_directories(dir / "dest");
  auto copied = copy_path(src.string(), (dir / "dest").string());
  ASSERT_TRUE(copied) << copied.error();
  fs::path out = dir / "dest/src";
  EXPECT_EQ(*copied, out.string());
  EXPECT_EQ(read_file(out / "a.txt"), "a");
  EXPECT_EQ(read_file(out / "sub/deeper/b.txt"), "b");
  EXPECT_TRUE(fs::is_directory(out / "empty"));
  // symlink_status looks at the entry itself, so a copied link would be caught even if it dangled.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "sub/pipe")));
}

TEST(CopyAndMove, RefusedCases) {
  fs::path dir = Sandbox::get().fresh("copy-refused");
  fs::path folder = dir / "folder";
  write_file(folder / "inner/x.txt", "x");
  // This path does not begin with the folder's path yet leads inside it, so the check must resolve
  // links rather than compare text.
  fs::create_directory_symlink(folder / "inner", dir / "alias");
  fs::create_symlink(dir / "folder/inner/x.txt", dir / "file-link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  struct Case {
    std::string src;
    std::string dest;
    std::string copy_error;
    std::string move_error;
  };
  const std::string f = folder.string();
  for (const Case& c : std::vector<Case>{
           {f, f, "不能复制到自身内部", "不能移动到自身内部"},
           {f, (folder / "inner").string(), "不能复制到自身内部", "不能移动到自身内部"},
           {f, (dir / "alias").string(), "不能复制到自身内部", "不能移动到自身内部"},
           {"/", dir.string(), kRootRefused, kRootRefused},
           {"bare-name", dir.string(), kRootRefused, kRootRefused},
           {(dir / "missing").string(), dir.string(), "源不存在: " + (dir / "missing").string(),
            "源不存在: " + (dir / "missing").string()},
           {f, (dir / "nowhere").string(), "目标目录不存在: " + (dir / "nowhere").string(),
            "目标目录不存在: " + (dir / "nowhere").string()},
       }) {
    // The same source goes to the copy and then to the move, so a refusal must leave it untouched.
    auto copied = copy_path(c.src, c.dest);
    ASSERT_FALSE(copied) << c.src << " -> " << c.dest;
    EXPECT_EQ(copied.error(), c.copy_error);
    auto moved = move_path(c.src, c.dest);
    ASSERT_FALSE(moved) << c.src << " -> " << c.dest;
    EXPECT_EQ(moved.error(), c.move_error);
  }
  // A link given as the source itself is an error, whereas one met inside a folder tree is skipped
  // and the copy succeeds.
  auto link = copy_path((dir / "file-link").string(), (folder / "inner").string());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "不支持复制符号链接");
  auto fifo = copy_path((dir / "pipe").string(), folder.string());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "不支持复制特殊文件");
  EXPECT_TRUE(fs::exists(folder / "inner/x.txt"));
}

TEST(MovePath, RenamesIntoAFreeName) {
  fs::path dir = Sandbox::get().fresh("move");
  write_file(dir / "a/doc.txt", "d");
  fs::create_directories(dir / "b");
  auto moved = move_path((dir / "a/doc.txt").string(), (dir / "b").string());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (dir / "b/doc.txt").string());
  EXPECT_FALSE(fs::exists(dir / "a/doc.txt"));
  EXPECT_EQ(read_file(dir / "b/doc.txt"), "d");

  // A link moves as itself, not as what it names.
  fs::create_symlink("doc.txt", dir / "b/link");
  auto link = move_path((dir / "b/link").string(), (dir / "a").string());
  ASSERT_TRUE(link) << link.error();
  // The relative target now means a/doc.txt, which was moved away above, so the link dangles.
  // is_symlink does not follow it and still holds.
  EXPECT_TRUE(fs::is_symlink(dir / "a/link"));
}

TEST(MovePath, TakenNameCopiesThenTrashesTheSource) {
  fs::path dir = Sandbox::get().fresh("move-taken");
  write_file(dir / "holder/proj/file.txt", "f");
  // Moving into the current parent finds the name taken by the source itself, so the result is
  // "proj (2)" and the original goes to the trash.
  auto moved = move_path((dir / "holder/proj").string(), (dir / "holder").string());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (dir / "holder/proj (2)").string());
  EXPECT_EQ(read_file(dir / "holder/proj (2)/file.txt"), "f");
  EXPECT_FALSE(fs::exists(dir / "holder/proj"));
  bool in_trash = false;
  for (const auto& e : fs::directory_iterator(trash_files())) {
    // Searches by content, since the trash may rename an item and may hold others. For an item
    // that is a plain file, exists is false and nothing is read.
    in_trash |= fs::exists(e.path() / "file.txt") && read_file(e.path() / "file.txt") == "f";
  }
  EXPECT_TRUE(in_trash);
}

TEST(MovePath, FailedTrashKeepsBothCopies) {
  fs::path dir = Sandbox::get().fresh("move-trash-fails");
  write_file(dir / "holder/item.txt", "i");
  // Created after the setup. Its destructor restores the trash even when a failed ASSERT leaves
  // the test early.
  BrokenTrash broken;
  auto moved = move_path((dir / "holder/item.txt").string(), (dir / "holder").string());
  ASSERT_FALSE(moved);
  // rfind from position 0 tests the start alone, because the rest is the trash operation's own
  // text.
  EXPECT_EQ(moved.error().rfind("已复制到目标，但源删除失败: Error during a `trash` operation: ", 0), 0u)
      << moved.error();
  EXPECT_EQ(read_file(dir / "holder/item.txt"), "i");
  EXPECT_EQ(read_file(dir / "holder/item (2).txt"), "i");
}

TEST(MovePath, CopyThatLeftEntriesOutKeepsTheSource) {
  fs::path dir = Sandbox::get().fresh("move-skips");
  write_file(dir / "holder/proj/a.txt", "a");
  fs::create_symlink("a.txt", dir / "holder/proj/link");
  // The copy skips the link, so trashing the source would lose it. The move therefore reports
  // failure, names the finished copy and leaves the source in place.
  auto moved = move_path((dir / "holder/proj").string(), (dir / "holder").string());
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().find("源已保留"), std::string::npos) << moved.error();
  EXPECT_NE(moved.error().find((dir / "holder/proj (2)").string()), std::string::npos) << moved.error();
  EXPECT_TRUE(fs::is_symlink(dir / "holder/proj/link")) << "the link would be lost with the source";
  EXPECT_EQ(read_file(dir / "holder/proj (2)/a.txt"), "a");
}

}  // namespace
}  // namespace quelt_lib::fsx
