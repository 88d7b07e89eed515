/*
 * Runs zip_path and unzip_archive on real files, with a fresh sandbox folder for each test, and
 * checks the outcome through the unzip tool and direct reads of the tree. Archives that need odd
 * names, huge contents or damage are built with libzip in write_raw_zip and write_bomb, and some
 * are then patched byte by byte on disk. Several of the failing runs also compare the destination
 * with what it held before, since a refused archive must leave nothing behind.
 */
#include "fsx/zip.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "fsx/paths.hpp"
#include "gitdiff/test_sandbox.hpp"

namespace quelt_lib::fsx {
namespace {

namespace fs = std::filesystem;
using quelt_test::read_file;
using quelt_test::run;
using quelt_test::Sandbox;
using quelt_test::tree_of;
using quelt_test::write_file;

// Drops empty lines, so "a\n\nb\n" gives two items and a trailing line break adds none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// unzip -Z1 prints bare names, one per line in archive order, so callers can check the order as
// well as the set.
std::vector<std::string> entry_names(const fs::path& archive) {
  return lines_of(run({"unzip", "-Z1", archive.string()}).out);
}

// unzip -t unpacks every entry in memory and compares its checksum, which makes this a check by a
// second implementation. Both the exit code and the summary text must agree.
void expect_valid(const fs::path& archive) {
  auto t = run({"unzip", "-t", archive.string()});
  EXPECT_EQ(t.code, 0) << t.out << t.err;
  EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;
}

// An archive written with the zip library directly, for entries our writer never makes.
void write_raw_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  // ZIP_TRUNCATE drops whatever an existing file at this path held, so the archive has just the
  // entries added below.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, data] : entries) {
    // The final 1 passed to zip_source_buffer hands this buffer to libzip, which releases it with
    // free(), so it must come from malloc. libzip reads it only in zip_close, so a pointer into a
    // temporary would not do. The extra byte keeps the request above zero for empty data.
    char* copy = static_cast<char*>(malloc(data.size() + 1));
    memcpy(copy, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(za, copy, data.size(), 1);
    // Without ZIP_FL_OVERWRITE a name already in the archive is an error, so the names in
    // `entries` must differ.
    ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  // The file is written here; the calls above only queue the entries.
  ASSERT_EQ(zip_close(za), 0);
}

TEST(ZipPath, FolderEntriesModesTimesAndRoundTrip) {
  fs::path dir = Sandbox::get().fresh("zip");
  write_file(dir / "dir/a.txt", std::string(5000, 'a'));
  write_file(dir / "dir/sub/b.txt", "b");
  write_file(dir / "top.txt", "top");
  auto zipped = zip_path({(dir / "dir").string(), (dir / "top.txt").string()}, (dir / "out.zip").string());
  ASSERT_TRUE(zipped) << zipped.error();
  EXPECT_EQ(*zipped, (dir / "out.zip").string());
  expect_valid(dir / "out.zip");

  std::vector<std::string> names = entry_names(dir / "out.zip");
  // Two folders and three files. Names start at the last part of each source path, so the sandbox
  // folder does not show up in them.
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names.front(), "dir/");
  EXPECT_EQ(names.back(), "top.txt");
  // Only the two ends are pinned by position, as sources are packed in the order given. The order
  // inside "dir" is left open, so the full set is compared sorted.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"dir/", "dir/a.txt", "dir/sub/", "dir/sub/b.txt", "top.txt"}));

  std::string info = run({"unzip", "-Z", (dir / "out.zip").string()}).out;
  for (const std::string& line : lines_of(info)) {
    // Only entry lines carry the "unx" host column; the listing's heading and totals are passed
    // over.
    if (line.find("unx") == std::string::npos) continue;
    // The name is the last column and folder names end in a slash, so the last character tells the
    // two kinds apart.
    bool folder = line.back() == '/';
    // rfind with position 0 can match only at the start, so this asks whether the line begins with
    // the mode.
    EXPECT_EQ(line.rfind(folder ? "drwxr-xr-x" : "-rw-r--r--", 0), 0u) << line;
    // Folders are stored and files deflated, even the one-byte b.txt that gains nothing from it.
    EXPECT_NE(line.find(folder ? " stor " : " defN "), std::string::npos) << line;
    // The earliest moment a zip's DOS time field can hold. The sources were written just now, so
    // this shows that their own times are not taken over.
    EXPECT_NE(line.find("80-Jan-01 00:00"), std::string::npos) << line;
  }

  fs::path out = dir / "unpacked";
  // The destination has to exist: unzip_archive refuses a missing one, as the Failures test shows.
  fs::create_directories(out);
  auto unzipped = unzip_archive((dir / "out.zip").string(), out.string());
  ASSERT_TRUE(unzipped) << unzipped.error();
  EXPECT_EQ(*unzipped, out.string());
  EXPECT_EQ(read_file(out / "dir/a.txt"), std::string(5000, 'a'));
  EXPECT_EQ(read_file(out / "dir/sub/b.txt"), "b");
  EXPECT_EQ(read_file(out / "top.txt"), "top");
}

TEST(ZipPath, NeverReplacesAnArchiveAndSkipsItsOwnFile) {
  fs::path dir = Sandbox::get().fresh("zip-names");
  write_file(dir / "docs/readme.md", "r");
  write_file(dir / "docs.zip", "old archive");
  auto zipped = zip_path({(dir / "docs").string()}, (dir / "docs.zip").string());
  ASSERT_TRUE(zipped) << zipped.error();
  // The result names the file really written, which differs from the requested path when that is
  // taken. Callers must go on with the returned one.
  EXPECT_EQ(*zipped, (dir / "docs (2).zip").string());
  EXPECT_EQ(read_file(dir / "docs.zip"), "old archive");

  // The archive lands inside the folder being packed: it must not pack itself.
  auto self = zip_path({(dir / "docs").string()}, (dir / "docs/self.zip").string());
  ASSERT_TRUE(self) << self.error();
  expect_valid(dir / "docs/self.zip");
  EXPECT_EQ(entry_names(dir / "docs/self.zip"), (std::vector<std::string>{"docs/", "docs/readme.md"}));
}

TEST(ZipPath, LeavesOutLinksAndSpecialFiles) {
  fs::path dir = Sandbox::get().fresh("zip-special");
  write_file(dir / "src/real.txt", "r");
  fs::create_symlink("real.txt", dir / "src/link");
  // Opening a FIFO for reading blocks until a writer appears, so packing this one as a file would
  // hang the test.
  ASSERT_EQ(::mkfifo((dir / "src/pipe").c_str(), 0644), 0);
  // This link is itself a source and leads to a regular file, so it is left out for being a link.
  // Leaving it out is no error.
  fs::create_symlink(dir / "src/real.txt", dir / "top-link");
  auto zipped = zip_path({(dir / "src").string(), (dir / "top-link").string()}, (dir / "a.zip").string());
  ASSERT_TRUE(zipped) << zipped.error();
  expect_valid(dir / "a.zip");
  EXPECT_EQ(entry_names(dir / "a.zip"), (std::vector<std::string>{"src/", "src/real.txt"}));
}

TEST(ZipPath, EmptySourceListWritesAnEmptyArchive) {
  fs::path dir = Sandbox::get().fresh("zip-empty");
  auto zipped = zip_path({}, (dir / "empty.zip").string());
  ASSERT_TRUE(zipped) << zipped.error();
  std::string bytes = read_file(dir / "empty.zip");
  // 22 bytes is the end-of-central-directory record with no comment, which is all that a zip
  // without entries consists of.
  ASSERT_EQ(bytes.size(), 22u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x05\x06", 4));
  fs::create_directories(dir / "out");
  EXPECT_TRUE(unzip_archive((dir / "empty.zip").string(), (dir / "out").string()));
}

TEST(ZipPath, Checks) {
  fs::path dir = Sandbox::get().fresh("zip-checks");
  write_file(dir / "f.txt", "f");
  const std::string f = (dir / "f.txt").string();
  struct Case {
    std::vector<std::string> paths;
    std::string dest;
    std::string error;
  };
  // Each row breaks one rule. A missing source fails the call even after a good one, a bare
  // "x.zip" has an empty parent and so nothing follows the colon in its message, and a destination
  // ending in ".." names a folder instead of a file.
  for (const Case& c : std::vector<Case>{
           {{"bare.txt"}, (dir / "x.zip").string(), kRootRefused},
           {{"/"}, (dir / "x.zip").string(), kRootRefused},
           {{f, (dir / "gone").string()}, (dir / "x.zip").string(), "源不存在: " + (dir / "gone").string()},
           {{f}, "/", "目标路径无父目录"},
           {{f}, "x.zip", "目标目录不存在: "},
           {{f}, (dir / "no/x.zip").string(), "目标目录不存在: " + (dir / "no").string()},
           {{f}, (dir / "..").string(), "目标不是文件路径"},
       }) {
    auto r = zip_path(c.paths, c.dest);
    ASSERT_FALSE(r) << c.dest;
    EXPECT_EQ(r.error(), c.error) << c.dest;
  }
  // A refused call must not leave a partial archive at the destination.
  EXPECT_FALSE(fs::exists(dir / "x.zip"));
}

TEST(UnzipArchive, SkipsEntriesThatLeaveTheDestination) {
  fs::path dir = Sandbox::get().fresh("unzip-escape");
  fs::path outside = dir / "outside";
  fs::create_directories(outside);
  fs::path dest = dir / "dest";
  fs::create_directories(dest);
  // The link is in place before unpacking, so "link/through.txt" looks harmless as text and leads
  // outside only on disk.
  fs::create_directory_symlink(outside, dest / "link");
  write_file(dest / "keep.txt", "old");
  // "ok/../fine.txt" also contains "..", but it resolves to "fine.txt" inside the destination and
  // must be unpacked. The entry "link" tries to replace the link itself.
  write_raw_zip(dir / "evil.zip", {{"../escape.txt", "x"},
                                   {"/abs.txt", "x"},
                                   {"ok/../fine.txt", "fine"},
                                   {"link/through.txt", "x"},
                                   {"link", "x"},
                                   {"keep.txt", "new"},
                                   {"nested/deep/file.txt", "deep"}});
  auto r = unzip_archive((dir / "evil.zip").string(), dest.string());
  // Skipped entries do not fail the call; the remaining ones are still unpacked.
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(dir / "escape.txt"));
  EXPECT_FALSE(fs::exists("/abs.txt"));
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing may be written through a link in the destination";
  EXPECT_TRUE(fs::is_symlink(dest / "link"));
  EXPECT_EQ(read_file(dest / "fine.txt"), "fine");
  EXPECT_EQ(read_file(dest / "keep.txt"), "new");
  EXPECT_EQ(read_file(dest / "nested/deep/file.txt"), "deep");
}

// A file of the destination replaced by a link to an outside file before the archive is unpacked:
// the entry of that name is not written through the link, and the link stays.
TEST(UnzipArchive, AFileReplacedByALinkIsNotWrittenThrough) {
  fs::path dir = Sandbox::get().fresh("unzip-swap");
  write_file(dir / "outside/secret.txt", "secret");
  fs::path dest = dir / "dest";
  write_file(dest / "sub/target.txt", "old");
  write_file(dest / "plain.txt", "old");
  write_raw_zip(dir / "swap.zip", {{"sub/target.txt", "new"}, {"plain.txt", "new"}});
  fs::remove(dest / "sub/target.txt");
  fs::create_symlink(dir / "outside/secret.txt", dest / "sub/target.txt");
  ASSERT_TRUE(unzip_archive((dir / "swap.zip").string(), dest.string()));
  EXPECT_EQ(read_file(dir / "outside/secret.txt"), "secret");
  EXPECT_TRUE(fs::is_symlink(dest / "sub/target.txt"));
  EXPECT_EQ(read_file(dest / "plain.txt"), "new");
}

TEST(UnzipArchive, StoredLinkBecomesAFileHoldingItsText) {
  fs::path dir = Sandbox::get().fresh("unzip-link");
  write_file(dir / "src/target.txt", "t");
  fs::create_symlink("target.txt", dir / "src/ln");
  // With -y zip stores the link itself instead of the file it leads to. Running in `dir` makes the
  // names start with "src/".
  auto z = run({"zip", "-q", "-y", "-r", (dir / "links.zip").string(), "src"}, dir);
  ASSERT_EQ(z.code, 0) << z.err;
  fs::create_directories(dir / "out");
  ASSERT_TRUE(unzip_archive((dir / "links.zip").string(), (dir / "out").string()));
  EXPECT_FALSE(fs::is_symlink(dir / "out/src/ln"));
  // A link entry's data is its target path, so the ten characters "target.txt" become the file's
  // content.
  EXPECT_EQ(read_file(dir / "out/src/ln"), "target.txt");
}

TEST(UnzipArchive, Failures) {
  fs::path dir = Sandbox::get().fresh("unzip-fail");
  fs::create_directories(dir / "dest");
  auto missing = unzip_archive((dir / "none.zip").string(), (dir / "dest").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "zip 不存在: " + (dir / "none.zip").string());
  // A folder given as the archive gets the same message as a missing one.
  auto folder = unzip_archive((dir / "dest").string(), (dir / "dest").string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "zip 不存在: " + (dir / "dest").string());

  write_raw_zip(dir / "good.zip", {{"a.txt", std::string(1000, 'a')}});
  auto no_dest = unzip_archive((dir / "good.zip").string(), (dir / "nowhere").string());
  ASSERT_FALSE(no_dest);
  EXPECT_EQ(no_dest.error(), "目标目录不存在: " + (dir / "nowhere").string());

  write_file(dir / "junk.zip", "this is not an archive at all");
  auto junk = unzip_archive((dir / "junk.zip").string(), (dir / "dest").string());
  ASSERT_FALSE(junk);
  EXPECT_FALSE(junk.error().empty());

  // A flipped byte in the stored data: the checksum must catch it.
  write_raw_zip(dir / "crc.zip", {{"s.txt", std::string(64, 's')}});
  std::string bytes = read_file(dir / "crc.zip");
  // The name stands in both the local header and the central directory; find returns the first,
  // which is the local one. Adding its 5 characters leads to the entry's data.
  size_t at = bytes.find("s.txt");
  ASSERT_NE(at, std::string::npos);
  // Local header (30 bytes + name) precedes the compressed data.
  size_t data = at + 5;
  bytes[data + 2] = static_cast<char>(bytes[data + 2] ^ 0x55);
  write_file(dir / "crc.zip", bytes);
  auto crc = unzip_archive((dir / "crc.zip").string(), (dir / "dest").string());
  ASSERT_FALSE(crc);
  EXPECT_FALSE(crc.error().empty());
}

}  // namespace
}  // namespace quelt_lib::fsx

namespace quelt_lib::fsx {
namespace {

// A small archive that unpacks to `files` × `each` zero bytes: deflate squeezes it ~1000:1.
void write_bomb(const fs::path& path, int files, size_t each) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (int i = 0; i < files; ++i) {
    // calloc supplies the zeros and libzip takes the buffer over, so all `files` × `each` bytes
    // stay in memory until zip_close.
    void* zeros = calloc(each, 1);
    zip_source_t* src = zip_source_buffer(za, zeros, each, 1);
    zip_int64_t index = zip_file_add(za, ("bomb/part" + std::to_string(i)).c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    ASSERT_EQ(zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9), 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// Rewrites the size that the central directory declares for every entry.
void declare_size(const fs::path& path, uint32_t size) {
  std::string bytes = read_file(path);
  // Looks for the signature of each central directory record, where the unpacked size sits at
  // offset 24 as four little-endian bytes: 1000 becomes e8 03 00 00. The local headers keep the
  // true size.
  for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
    for (int i = 0; i < 4; ++i) bytes[at + 24 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
  write_file(path, bytes);
}

TEST(UnzipArchive, StopsBeforeAnArchiveUnpacksBeyondItsLimits) {
  fs::path dir = Sandbox::get().fresh("unzip-bomb");
  write_bomb(dir / "bomb.zip", 4, 8 << 20);  // 32 MiB from a few dozen kB
  // Makes sure that the archive really is small, or the ratio case below would prove nothing.
  ASSERT_LT(fs::file_size(dir / "bomb.zip"), 200u * 1024);
  write_file(dir / "dest/keep.txt", "old");

  // Only the total is lowered. The ratio limit keeps the default that this archive breaks in the
  // first case, so the expected message also shows that the total is reported first.
  UnzipLimits small_total;
  small_total.max_total = 16 << 20;
  // The other two limits are out of reach here, and keeping UINT64_MAX bytes free leaves 0
  // available on a disk of whatever size.
  UnzipLimits no_room;
  no_room.max_total = UINT64_MAX;
  no_room.max_ratio = UINT64_MAX;
  no_room.keep_free = UINT64_MAX;
  struct Case {
    const char* what;
    UnzipLimits limits;
    std::string message;
  };
  const Case cases[] = {
      {"ratio", UnzipLimits{}, "疑似压缩炸弹,已停止解压"},
      {"total", small_total, "解压后共 32.0 MiB,超过上限 16.0 MiB,已停止解压"},
      {"free space", no_room, "目标磁盘空间不足: 解压需要 32.0 MiB,可用 0 字节,已停止解压"},
  };
  for (const Case& c : cases) {
    auto r = unzip_archive((dir / "bomb.zip").string(), (dir / "dest").string(), c.limits);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find(c.message), std::string::npos) << c.what << ": " << r.error();
    EXPECT_EQ(tree_of(dir / "dest"), std::vector<std::string>{"keep.txt"}) << c.what;
  }

  // Only the ratio is raised: 32 MiB from some 32 kB is about 1000:1, far below 100000. The same
  // archive now unpacks whole.
  UnzipLimits roomy;
  roomy.max_ratio = 100000;
  auto fits = unzip_archive((dir / "bomb.zip").string(), (dir / "dest").string(), roomy);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fs::file_size(dir / "dest/bomb/part3"), 8u << 20);
}

TEST(UnzipArchive, DataBeyondTheDeclaredSizesIsTakenBack) {
  fs::path dir = Sandbox::get().fresh("unzip-lying");
  write_bomb(dir / "lying.zip", 2, 4 << 20);
  // The two entries now claim 2000 bytes together while holding 8 MiB, so a check of the declared
  // sizes sees nothing large and the excess shows only as data is unpacked.
  declare_size(dir / "lying.zip", 1000);
  write_file(dir / "dest/keep.txt", "old");
  // Shares its name with the first entry, so its old content shows whether a failed run puts back
  // or never touches existing files.
  write_file(dir / "dest/bomb/part0", "was here");
  auto r = unzip_archive((dir / "lying.zip").string(), (dir / "dest").string());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(tree_of(dir / "dest"), (std::vector<std::string>{"bomb", "bomb/part0", "keep.txt"}))
      << "no file or temp file of the archive is left";
  EXPECT_EQ(read_file(dir / "dest/bomb/part0"), "was here");
}

TEST(UnzipArchive, ADamagedEntryLeavesTheDestinationAsItWas) {
  fs::path dir = Sandbox::get().fresh("unzip-damaged");
  // The entry to be damaged comes last, after one that needs a new folder and one that replaces a
  // file. Both are sound, yet neither may remain once the last one fails.
  write_raw_zip(dir / "two.zip", {{"new/first.txt", "first"}, {"keep.txt", "new"}, {"z.txt", std::string(64, 's')}});
  std::string bytes = read_file(dir / "two.zip");
  size_t at = bytes.find("z.txt");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 5 + 2] = static_cast<char>(bytes[at + 5 + 2] ^ 0x55);
  write_file(dir / "two.zip", bytes);
  write_file(dir / "dest/keep.txt", "old");
  auto r = unzip_archive((dir / "two.zip").string(), (dir / "dest").string());
  ASSERT_FALSE(r);
  // The folder "new" must be gone too, not just the file in it.
  EXPECT_EQ(tree_of(dir / "dest"), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(read_file(dir / "dest/keep.txt"), "old");
}

}  // namespace
}  // namespace quelt_lib::fsx
