// Paths from outside resolved inside a project folder, component by component.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/project_path.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
using quelt_lib::core::resolve_project_path;

struct Case {
  const char* name;
  std::string path;       // "@" stands for the root
  std::string expected;   // "=<relative result>" or the refusal
};

TEST(ResolveProjectPath, TableOfPaths) {
  TempDir dir;
  // The base is canonicalized first because results are compared with root as strings; a temp
  // folder that is itself reached through a link would otherwise make correct results look wrong.
  const fs::path root = fs::canonical(dir.path()) / "proj";
  fs::create_directories(root / "src" / "deep");
  std::ofstream(root / "src" / "main.cpp") << "x";
  std::ofstream(root / "notes.txt") << "x";
  // The link's target exists and lies beside the root, so the "link/x" row is refused for passing
  // through a link, not because the folder is missing.
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", root / "link");
  fs::create_symlink(root / "notes.txt", root / "alias.txt");

  const std::string r = root.string();
  // The sibling row becomes ".../projx/a", which begins with the same characters as the root but
  // differs in a whole component, so a plain string-prefix test would wrongly accept it. The NUL
  // rows give explicit lengths (12 + 1 + 8 = 21 and 9 + 1 + 4 = 14), since a string built from the
  // bare literal would end at the NUL and test an acceptable path.
  const Case cases[] = {
      {"relative file", "src/main.cpp", "=src/main.cpp"},
      {"repeated separators and an inner dot", "src//./main.cpp", "=src/main.cpp"},
      {"absolute under the root", r + "/src/deep", "=src/deep"},
      {"names still to be created", "src/new/dir/file.ts", "=src/new/dir/file.ts"},
      {"folder named with a slash", "src/", "=src"},
      {".github is a plain name", ".github/workflows/ci.yml", "=.github/workflows/ci.yml"},
      {"absolute outside the root", dir.path().string() + "/outside/x", "路径在工作目录外"},
      {"absolute sibling sharing a prefix", r + "x/a", "路径在工作目录外"},
      {"the root itself", r, "请指定工作目录中的文件或子目录"},
      {"empty", "", "请指定工作目录中的文件或子目录"},
      {"climbs out", "src/../../outside", "路径包含跳转或无效前缀"},
      {"climbs inside", "src/../notes.txt", "路径包含跳转或无效前缀"},
      {"leading dot", "./src/main.cpp", "路径包含跳转或无效前缀"},
      {".git", ".git/config", "路径指向 Git 元数据"},
      {".GIT", "src/.GIT/hooks/pre-commit", "路径指向 Git 元数据"},
      {".Git not yet existing", "new/.Git", "路径指向 Git 元数据"},
      {"through a linked folder", "link/x", "路径经过链接或无效目录"},
      {"a link as the target", "alias.txt", "路径经过链接或无效目录"},
      {"a file in the middle", "notes.txt/inner", "路径经过链接或无效目录"},
      {"NUL byte", std::string("src/main.cpp\0/../../x", 21), "路径包含跳转或无效前缀"},
      {"NUL byte cutting a name", std::string("notes.txt\0.bak", 14), "路径包含跳转或无效前缀"},
  };
  for (const Case& c : cases) {
    auto got = resolve_project_path(root, c.path);
    // A leading "=" marks a path that must resolve, and substr(1) drops the mark. The refusal
    // texts do not start with it, so one column serves both outcomes.
    if (c.expected.starts_with("=")) {
      // A fatal check, because the next line reads the value, which a refused path does not have.
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      // Compared as strings because path equality works by component and would overlook a doubled
      // separator left in the result.
      EXPECT_EQ(got->string(), (root / c.expected.substr(1)).lexically_normal().string()) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name << " resolved to " << got->string();
      EXPECT_EQ(got.error(), c.expected) << c.name;
    }
  }
}

// Below the root a link is refused, but the root itself may be one: "via" plus "src/new.txt" must
// come back as the canonical real/src with the not yet existing new.txt appended.
TEST(ResolveProjectPath, ResultIsCanonicalUpToTheLastExistingComponent) {
  TempDir dir;
  fs::create_directories(dir.path() / "real" / "src");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "via");
  // The root as the caller passed it may itself be reached through a link.
  auto got = resolve_project_path(dir.path() / "via", "src/new.txt");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, fs::canonical(dir.path() / "real" / "src") / "new.txt");

  // A root that does not exist is an error with some message, even though names below the root may
  // be missing.
  auto missingRoot = resolve_project_path(dir.path() / "absent", "a.txt");
  ASSERT_FALSE(missingRoot.ok());
  EXPECT_FALSE(missingRoot.error().empty());
}

}  // namespace
}  // namespace quelt_test
