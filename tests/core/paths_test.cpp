// Containment and path keys, the checks that guard paths arriving from outside.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/fs.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using quelt_lib::core::lexically_within;
using quelt_lib::core::path_is_within;
using quelt_lib::core::path_key;
using quelt_lib::core::resolved_path_key;

// One pair of paths with the answer expected from each of the two checks. They part ways where a
// link or a ".." is involved.
struct WithinCase {
  const char* path;
  const char* root;
  bool resolved;   // path_is_within
  bool lexical;    // lexically_within
};

// Paths are relative to a sandbox holding a/b, ab, alias -> a/b and out -> ab.
TEST(PathIsWithin, ResolvesLinksAndDotsThenComparesWholeComponents) {
  quelt_test::TempDir dir;
  fs::create_directories(dir / "a/b");
  fs::create_directories(dir / "ab");
  fs::create_directory_symlink(dir / "a/b", dir / "alias");
  fs::create_directory_symlink(dir / "ab", dir / "a/out");
  // The lexical check does not fold "..": a/../ab starts with the component a, so it counts as
  // within a, although it resolves to ab outside it. In the last row alias/.. resolves to a, the
  // parent of a/b, while by its text alias and a differ.
  const WithinCase cases[] = {
      {"a/b", "a", true, true},
      {"a", "a", true, true},
      {"a/", "a", true, true},
      {"a//b/./", "a", true, true},
      {"ab", "a", false, false},             // a sibling sharing the prefix
      {"a", "a/b", false, false},
      {"alias", "a", true, false},           // a link into the folder is inside it
      {"a/out", "a", false, true},           // a link out of it is not
      {"a/out/new", "a", false, true},
      {"a/b/../b/new", "a", true, true},     // missing tail compared lexically
      {"a/../ab", "a", false, true},
      {"a/b/../../ab", "a", false, true},
      {"a/b", "alias/..", true, false},       // ".." after a link is its target's parent
  };
  for (const WithinCase& c : cases) {
    EXPECT_EQ(path_is_within(dir / c.path, dir / c.root), c.resolved) << c.path << " in " << c.root;
    EXPECT_EQ(lexically_within(dir / c.path, dir / c.root), c.lexical) << c.path << " in " << c.root;
  }
}

// Works on the text alone, so none of these paths has to exist.
TEST(LexicallyWithin, AbsoluteAndRelativeNeverContainEachOther) {
  EXPECT_TRUE(lexically_within("/", "/"));
  EXPECT_TRUE(lexically_within("/x", "/"));
  EXPECT_FALSE(lexically_within("x", "/"));
  EXPECT_FALSE(lexically_within("/x", "x"));
  EXPECT_TRUE(lexically_within("./x/y", "./x"));
}

// In the first row the outer blanks go, then the quotes, then the backslashes become slashes and
// the last one is dropped. A lone root keeps its slash, and "." and ".." and letter case stay as
// given.
TEST(PathKey, DropsQuotesPrefixesSeparatorsButResolvesNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(  "C:\work\proj\"  )", "C:/work/proj"},
      {R"(\\?\C:\x)", "C:/x"},
      {"//?/C:/x", "C:/x"},
      {"//", "/"},
      {"/", "/"},
      {"a/", "a"},
      {"/Users/A/./b", "/Users/A/./b"},
      {"/a/../b", "/a/../b"},
      {"/Case/Kept", "/Case/Kept"},
      {"\"\"/p\"\"", "/p"},
      {"   ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(path_key(in), out) << in;
}

TEST(ResolvedPathKey, SameFolderInDifferentFormsHasOneKey) {
  quelt_test::TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  // The key is the canonical path as text, so the forms below must all lead to the same folder on
  // disk.
  const std::string key = resolved_path_key(dir / "real");
  EXPECT_EQ(key, fs::canonical(dir / "real").native());
  for (const char* form : {"real/", "alias", "alias/", "real/sub/..", "./real"}) {
    EXPECT_EQ(resolved_path_key(dir / form), key) << form;
  }
  EXPECT_NE(resolved_path_key(dir / "real/sub"), key);
  // A path that does not exist still gets a key: backslashes turn into slashes and trailing ones
  // are dropped.
  EXPECT_EQ(resolved_path_key("/no/such\\thing//"), "/no/such/thing");
  // The byte 0xFF is never valid in UTF-8 and is replaced by U+FFFD, so the key is valid text.
  EXPECT_EQ(resolved_path_key("/no/such/\xff"), "/no/such/\xEF\xBF\xBD");
}

// The kernel's name of the file where it can give one, realpath's answer and error elsewhere.
TEST(CanonicalPath, AgreesWithRealpath) {
  quelt_test::TempDir dir;
  fs::create_directories(dir / "a/b");
  { std::ofstream(dir / "a/b/f.txt") << "x"; }
  // The link lf points through la, so resolving it takes two links, one of them in the middle of a
  // path.
  fs::create_directory_symlink(dir / "a", dir / "la");
  fs::create_symlink(dir / "la/b/f.txt", dir / "lf");
  fs::create_symlink(dir / "missing", dir / "dangling");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  // The list does not say which entries fail; fs::canonical decides that for each. The fifo has no
  // writer, so a plain blocking open for reading would hang here.
  for (const char* rel : {"a/b/f.txt", "la/b/../b/f.txt", "lf", "la/", "fifo", ".", "a/b/f.txt/", "missing", "dangling"}) {
    auto got = quelt_lib::core::canonical_path(dir / rel);
    std::error_code ec;
    const fs::path want = fs::canonical(dir / rel, ec);
    if (ec) {
      ASSERT_FALSE(got) << rel;
      // The failure must carry the same OS error as realpath, not just be some failure.
      EXPECT_EQ(got.error(), quelt_lib::core::os_error_text(ec.value())) << rel;
    } else {
      ASSERT_TRUE(got) << rel << ": " << got.error();
      EXPECT_EQ(*got, want) << rel;
    }
  }
}

}  // namespace
