/*
 * Checks three layers of finding files: a search by name, the matching of single ignore rules, and
 * the listing of a whole project, which applies such rules while it walks. The listing returns
 * paths relative to the folder asked for, in byte order, and takes an optional thread count. The
 * tests with several threads use the one-thread result as their reference, so that result is also
 * checked path by path. Trees are built in the sandbox, and anything placed in its shared config
 * folder must be removed again.
 */
#include "fsx/search.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "core/ignore.hpp"
#include "gitdiff/test_sandbox.hpp"

namespace quelt_lib::fsx {
namespace {

namespace fs = std::filesystem;
using core::IgnoreRules;
using quelt_test::Sandbox;
using quelt_test::ScopedEnv;
using quelt_test::write_file;

std::vector<std::string> names(const std::vector<FsEntry>& entries) {
  std::vector<std::string> out;
  for (const FsEntry& e : entries) out.push_back(e.name);
  return out;
}

TEST(SearchFileNames, MatchesLowerCasedNamesAndSkipsBuildFolders) {
  fs::path dir = Sandbox::get().fresh("search");
  write_file(dir / "readme.md", "");
  write_file(dir / "docs/Readme.txt", "");
  write_file(dir / "Node_Modules/readme.md", "");
  write_file(dir / "target/readme.md", "");
  write_file(dir / ".Git/readme.md", "");
  write_file(dir / "src/ReadMe/x.txt", "");
  write_file(dir / "other.txt", "");
  fs::create_symlink(dir / "readme.md", dir / "readme-link.md");
  // The query is trimmed and lower-cased to "read". Node_Modules and .Git are skipped despite
  // their capitals, target is skipped too, and the symlink is left out although its name matches.
  auto found = search_file_names(dir.string(), "  READ ");
  ASSERT_TRUE(found) << found.error();
  // The folder comes first, then the files without regard to case: readme.md sorts before
  // Readme.txt, where plain byte order would put the capital R first.
  EXPECT_EQ(names(*found), (std::vector<std::string>{"ReadMe", "readme.md", "Readme.txt"}));
  for (const FsEntry& e : *found) {
    EXPECT_EQ(e.size, 0u);
    // The files on disk do have a modification time, so 0 shows that the search leaves this field
    // unfilled.
    EXPECT_EQ(e.mtimeMs, 0u);
  }
  EXPECT_EQ((*found)[0].path, (dir / "src/ReadMe").string());
  EXPECT_TRUE((*found)[0].isDir);
}

TEST(SearchFileNames, BlankQueryAndMissingRoot) {
  // The root does not exist here either, yet the call succeeds with no results: a blank query is
  // answered before the root is looked at.
  auto blank = search_file_names("/no/such/root", " \t ");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  auto missing = search_file_names("/no/such/root", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "目录不存在: /no/such/root");
}

TEST(SearchFileNames, AtMostAHundredResultsFoldersFirst) {
  fs::path dir = Sandbox::get().fresh("search-many");
  for (int i = 0; i < 140; ++i) write_file(dir / ("hit-" + std::to_string(i) + ".txt"), "");
  // With the 140 files this makes 150 matches, so the cap has to drop some.
  for (int i = 0; i < 10; ++i) fs::create_directories(dir / ("hit-dir-" + std::to_string(i)));
  auto found = search_file_names(dir.string(), "hit");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), kSearchMaxResults);
  bool files_started = false;
  // Once a file has been seen, a folder after it fails the check.
  for (const FsEntry& e : *found) {
    if (!e.isDir) files_started = true;
    EXPECT_FALSE(files_started && e.isDir) << "folders come first";
  }
}

TEST(SearchFileNames, TenLevelsDeep) {
  fs::path dir = Sandbox::get().fresh("search-depth");
  fs::path at10 = dir;
  // Builds d1 to d9, so needle-10.txt lies on level 10, counting the root's own entries as level
  // 1. needle-11.txt is one folder deeper and must not be found.
  for (int i = 1; i < 10; ++i) at10 /= "d" + std::to_string(i);
  write_file(at10 / "needle-10.txt", "");
  write_file(at10 / "d10/needle-11.txt", "");
  auto found = search_file_names(dir.string(), "needle");
  ASSERT_TRUE(found);
  EXPECT_EQ(names(*found), (std::vector<std::string>{"needle-10.txt"}));
}

TEST(IgnoreRules, GitignoreSyntaxTable) {
  struct Case {
    std::string rules;
    std::string path;
    bool is_dir;
    // Keep means a "!" rule had the last word, NoMatch that no rule applied. They must stay
    // distinct, because a Keep can override an Ignore from another rule file.
    IgnoreRules::Verdict want;
  };
  using V = IgnoreRules::Verdict;
  // The last matching line wins: "*.log" then "!keep.log" keeps the file, and the reverse order
  // ignores it. A slash at the start or in the middle ties a rule to the top, so "doc/frotz"
  // misses a/doc/frotz, while a slash only at the end limits it to folders at any depth. A single
  // star never crosses a slash. Trailing spaces are dropped unless escaped.
  for (const Case& c : std::vector<Case>{
           {"*.log", "a.log", false, V::Ignore},
           {"*.log", "deep/er/a.log", false, V::Ignore},
           {"*.log", "a.log.txt", false, V::NoMatch},
           {"*.log\n!keep.log", "keep.log", false, V::Keep},
           {"!keep.log\n*.log", "keep.log", false, V::Ignore},
           {"build/", "build", true, V::Ignore},
           {"build/", "build", false, V::NoMatch},
           {"build/", "src/build", true, V::Ignore},
           {"/build", "build", false, V::Ignore},
           {"/build", "src/build", false, V::NoMatch},
           {"doc/frotz", "doc/frotz", true, V::Ignore},
           {"doc/frotz", "a/doc/frotz", true, V::NoMatch},
           {"frotz/", "a/frotz", true, V::Ignore},
           {"**/foo", "foo", false, V::Ignore},
           {"**/foo", "x/y/foo", false, V::Ignore},
           {"**/foo/bar", "x/foo/bar", false, V::Ignore},
           {"abc/**", "abc/x/y", false, V::Ignore},
           {"abc/**", "abc", true, V::NoMatch},
           {"a/**/b", "a/b", false, V::Ignore},
           {"a/**/b", "a/x/y/b", false, V::Ignore},
           {"a/**/b", "a/xb", false, V::NoMatch},
           {"a/*.txt", "a/x.txt", false, V::Ignore},
           {"a/*.txt", "a/b/x.txt", false, V::NoMatch},
           {"?.c", "x.c", false, V::Ignore},
           {"?.c", "xy.c", false, V::NoMatch},
           {"[ab].c", "b.c", false, V::Ignore},
           {"[!ab].c", "b.c", false, V::NoMatch},
           {"[!ab].c", "c.c", false, V::Ignore},
           {"[a-c]x", "bx", false, V::Ignore},
           {"[a-c]x", "dx", false, V::NoMatch},
           {"# comment", "# comment", false, V::NoMatch},
           {"\\#hash", "#hash", false, V::Ignore},
           {"\\!bang", "!bang", false, V::Ignore},
           {"trailing   ", "trailing", false, V::Ignore},
           {"space\\ ", "space ", false, V::Ignore},
           {"\n\n   \n", "x", false, V::NoMatch},
           {"*.o\r\n", "x.o", false, V::Ignore},
           {"foo*bar", "foo/bar", false, V::NoMatch},
           {"node_modules", "node_modules", true, V::Ignore},
       }) {
    EXPECT_EQ(IgnoreRules::parse(c.rules).match(c.path, c.is_dir), c.want)
        << "rules " << c.rules << " path " << c.path << (c.is_dir ? "/" : "");
  }
}

class ListAllFiles : public ::testing::Test {
 protected:
  // On failure this records the error and returns an empty list, so the caller's comparison still
  // runs without touching a missing value.
  std::vector<std::string> list(const fs::path& dir) {
    auto r = list_all_files(dir.string());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<std::string>{};
  }
};

TEST_F(ListAllFiles, GitRepositoryHonoursItsIgnoreFiles) {
  fs::path repo = quelt_test::make_repo("laf-git");
  // The leading slash ties only-top.txt to the repository root, so the file of that name in sub
  // stays listed.
  write_file(repo / ".gitignore", "*.log\nbuild/\n/only-top.txt\n");
  write_file(repo / "a.log", "");
  write_file(repo / "build/out.js", "");
  write_file(repo / "only-top.txt", "");
  write_file(repo / "sub/only-top.txt", "");
  // A nested file adds to the rules above it and can reverse them: important.log comes back
  // although the root ignores *.log.
  write_file(repo / "sub/.gitignore", "!important.log\nlocal.txt\n");
  write_file(repo / "sub/important.log", "");
  write_file(repo / "sub/local.txt", "");
  write_file(repo / "sub/B.txt", "");
  write_file(repo / "sub/a.txt", "");
  // No rule names this folder; it is left out because its name starts with a dot.
  write_file(repo / ".hidden/file.txt", "");
  write_file(repo / "excluded.tmp", "");
  write_file(repo / ".git/info/exclude", "*.tmp\n");
  // The link is listed as an entry of its own and not followed, or files of /etc would appear
  // below it.
  fs::create_symlink("/etc", repo / "etc-link");
  EXPECT_EQ(list(repo), (std::vector<std::string>{"README.md", "etc-link", "sub/B.txt", "sub/a.txt",
                                                 "sub/important.log", "sub/only-top.txt"}));
}

TEST_F(ListAllFiles, GitignoreOnlyInsideAWorkTreeButIgnoreFilesEverywhere) {
  fs::path dir = Sandbox::get().fresh("laf-plain");
  // This folder is not in a repository, so the rule has no effect and a.log is listed, while the
  // .ignore rule still hides a.bak.
  write_file(dir / ".gitignore", "*.log\n");
  write_file(dir / ".ignore", "*.bak\n");
  write_file(dir / "a.log", "");
  write_file(dir / "a.bak", "");
  write_file(dir / "a.txt", "");
  EXPECT_EQ(list(dir), (std::vector<std::string>{"a.log", "a.txt"}));
}

TEST_F(ListAllFiles, IgnoreFileOutranksGitignore) {
  fs::path repo = quelt_test::make_repo("laf-rank");
  write_file(repo / ".gitignore", "*.log\n");
  // Only keep.log is taken back. drop.log matches nothing here, so the root's *.log still decides
  // it.
  write_file(repo / "deep/.ignore", "!keep.log\n");
  write_file(repo / "deep/keep.log", "");
  write_file(repo / "deep/drop.log", "");
  EXPECT_EQ(list(repo), (std::vector<std::string>{"README.md", "deep/keep.log"}));
}

TEST_F(ListAllFiles, RulesOfFoldersAboveTheProject) {
  fs::path repo = quelt_test::make_repo("laf-above");
  // The second rule has a slash in the middle and is relative to the repository root. A listing
  // that starts in project must still test project/gen, not just gen.
  write_file(repo / ".gitignore", "secret.txt\nproject/gen/\n");
  write_file(repo / "project/secret.txt", "");
  write_file(repo / "project/gen/x.js", "");
  write_file(repo / "project/keep.txt", "");
  EXPECT_EQ(list(repo / "project"), (std::vector<std::string>{"keep.txt"}));

  // Outside a repository the .ignore file of a parent folder applies as well.
  fs::path plain = Sandbox::get().fresh("laf-above-plain");
  write_file(plain / ".ignore", "*.cache\n");
  write_file(plain / "inner/a.cache", "");
  write_file(plain / "inner/a.txt", "");
  EXPECT_EQ(list(plain / "inner"), (std::vector<std::string>{"a.txt"}));
}

TEST_F(ListAllFiles, GlobalExcludesFile) {
  fs::path repo = quelt_test::make_repo("laf-global");
  write_file(repo / "a.swp", "");
  write_file(repo / "a.orig", "");
  fs::path config = Sandbox::get().root() / "config/git/ignore";
  write_file(config, "*.swp\n");
  EXPECT_EQ(list(repo), (std::vector<std::string>{"README.md", "a.orig"})) << "git's default place";

  fs::path custom = repo.parent_path() / "my-excludes";
  write_file(custom, "*.orig\n");
  fs::path gitconfig = repo.parent_path() / "gitconfig";
  // GIT_CONFIG_GLOBAL replaces the global file instead of adding to it, so the sandbox's settings
  // are copied in ahead of the new section.
  write_file(gitconfig, quelt_test::read_file(Sandbox::get().root() / "gitconfig") +
                            "[core]\n\texcludesFile = " + custom.string() + "\n");
  ScopedEnv env("GIT_CONFIG_GLOBAL", gitconfig.c_str());
  // The default file still holds *.swp, yet a.swp is listed again: a configured excludesFile takes
  // the place of the default one.
  EXPECT_EQ(list(repo), (std::vector<std::string>{"README.md", "a.swp"})) << "core.excludesFile";
  // The sandbox is shared, so a file left here would hide *.swp from later listings too.
  fs::remove(config);
}

TEST_F(ListAllFiles, MissingRootAndTheFileLimit) {
  auto missing = list_all_files("/no/such/project");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "目录不存在: /no/such/project");

  fs::path dir = Sandbox::get().fresh("laf-limit");
  // 60 folders of 1,000 files make 60,000, which is 10,000 over the limit.
  for (int d = 0; d < 60; ++d) {
    fs::path sub = dir / ("d" + std::to_string(d));
    fs::create_directories(sub);
    for (int f = 0; f < 1000; ++f) {
      int fd = ::open((sub / std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  std::vector<std::string> all = list(dir);
  EXPECT_EQ(all.size(), kListAllFilesMax);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

// Each folder's rules must reach the folders below it whichever thread reads them.
TEST_F(ListAllFiles, ParallelWalkListsWhatTheSequentialWalkLists) {
  fs::path repo = quelt_test::make_repo("laf-parallel");
  write_file(repo / ".gitignore", "*.log\nskipped/\n/top-only.txt\n");
  write_file(repo / ".git/info/exclude", "*.tmp\n");
  // 12 packages of 6 modules with 12 files each give 864 files, under rule sets that change from
  // folder to folder. Rules handed to the wrong folder would therefore change the list.
  for (int a = 0; a < 12; ++a) {
    fs::path pkg = repo / ("pkg" + std::to_string(a));
    write_file(pkg / ".gitignore", "!keep.log\nlocal/\n");
    // Even packages hide *.bak. Odd ones bring back x.tmp, which .git/info/exclude hides
    // everywhere else.
    write_file(pkg / ".ignore", a % 2 == 0 ? "*.bak\n" : "!x.tmp\n");
    for (int b = 0; b < 6; ++b) {
      fs::path mod = pkg / ("mod" + std::to_string(b));
      // Modules 0 and 3 take back drop.log and hide the text files directly in inner except
      // kept.txt. The others hide every .txt file.
      write_file(mod / ".gitignore", b % 3 == 0 ? "!drop.log\ninner/*.txt\n!inner/kept.txt\n" : "*.txt\n");
      for (const char* f : {"a.txt", "keep.log", "drop.log", "x.bak", "x.tmp", "top-only.txt", "inner/kept.txt",
                            "inner/gone.txt", "inner/deep/d.txt", "local/l.txt", "skipped/s.txt", ".hidden/h.txt"}) {
        write_file(mod / f, "");
      }
    }
  }
  write_file(repo / "top-only.txt", "");
  std::vector<std::string> sequential = *list_all_files(repo.string(), 1);
  for (int threads : {2, 4, 8}) {
    EXPECT_EQ(*list_all_files(repo.string(), threads), sequential) << threads << " threads";
  }
  // The binary search relies on the list being sorted.
  auto listed = [&](const std::string& p) { return std::binary_search(sequential.begin(), sequential.end(), p); };
  EXPECT_TRUE(listed("pkg0/mod0/a.txt"));
  // Three files decide this one: the root ignores *.log, the package takes back only keep.log, and
  // the module takes back drop.log.
  EXPECT_TRUE(listed("pkg0/mod0/drop.log"));
  // mod1 has no rule for logs, so the package's "!keep.log" still holds one level down.
  EXPECT_TRUE(listed("pkg0/mod1/keep.log"));
  EXPECT_TRUE(listed("pkg0/mod0/inner/kept.txt"));
  EXPECT_TRUE(listed("pkg0/mod0/top-only.txt"));
  // The package's .ignore outranks .git/info/exclude; pkg0 has no such line, so its x.tmp stays
  // hidden.
  EXPECT_TRUE(listed("pkg1/mod0/x.tmp"));
  EXPECT_FALSE(listed("pkg0/mod1/a.txt"));
  EXPECT_FALSE(listed("pkg0/mod1/drop.log"));
  EXPECT_FALSE(listed("pkg0/mod0/inner/gone.txt"));
  EXPECT_FALSE(listed("pkg0/mod0/x.bak"));
  EXPECT_FALSE(listed("pkg0/mod0/x.tmp"));
  EXPECT_FALSE(listed("pkg0/mod0/local/l.txt"));
  EXPECT_FALSE(listed("pkg0/mod0/skipped/s.txt"));
  EXPECT_FALSE(listed("pkg0/mod0/.hidden/h.txt"));
  EXPECT_FALSE(listed("top-only.txt"));
}

// Past the limit the list is the sequential walk's first 50,000, not whichever a thread met first.
TEST_F(ListAllFiles, ParallelWalkKeepsTheSequentialCutAtTheLimit) {
  fs::path dir = Sandbox::get().fresh("laf-parallel-limit");
  // 26 folders with 2 subfolders of 1,000 files each make 52,000, so 2,000 have to be cut.
  for (int d = 0; d < 26; ++d) {
    fs::path sub = dir / ("d" + std::to_string(d));
    for (int s = 0; s < 2; ++s) {
      fs::path leaf = sub / ("s" + std::to_string(s));
      fs::create_directories(leaf);
      for (int f = 0; f < 1000; ++f) {
        int fd = ::open((leaf / std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
      }
    }
  }
  std::vector<std::string> sequential = *list_all_files(dir.string(), 1);
  // Makes sure the cut really happened; without it, equal lists would say nothing about which
  // files are kept.
  ASSERT_EQ(sequential.size(), kListAllFilesMax);
  EXPECT_EQ(*list_all_files(dir.string(), 8), sequential);
}

}  // namespace
}  // namespace quelt_lib::fsx
