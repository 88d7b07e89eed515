// Registration: how a folder given by the user becomes a project path, its memory root, the
// refusals, and what registration starts.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "projects_fixture.hpp"

namespace quelt_lib::projects_test {
namespace {

// Registers real folders and git repositories under a temporary HOME and checks what remains in
// memory, in config.json, in the index job queue and in the project folder. Input text is first
// normalised, then refused unless it is an absolute, existing folder that no pending clean-up
// blocks; after that the project and its memory root are saved, and the index entry and scan
// follow only a successful save. Several tests delete config.json beforehand, so that its absence
// afterwards proves nothing was saved. Where a starting configuration matters, set_config puts the
// same one in memory and on disk.
TEST_F(ProjectsTest, NormalizeProjectPathStripsResolvesAndKeepsWhatDoesNotResolve) {
  const fs::path dir = folder("alpha");
  fs::create_directory(dir / "sub");
  const fs::path link = home_.root() / "link-to-alpha";
  fs::create_directory_symlink(dir, link);
  const std::string missing = (home_.root() / "nowhere").string();
  struct Case {
    std::string input;
    std::string expected;
  };
  // Blanks and repeated quotes are stripped, and a path that exists is resolved through links and
  // dots. One that does not exist keeps its text, trailing slash included. The byte FF is not
  // valid UTF-8 and becomes the replacement character, EF BF BD.
  const Case cases[] = {
      {"  \"" + dir.string() + "\"  ", dir.string()},
      {"\"\"" + dir.string() + "\"\"", dir.string()},
      {"\t" + link.string() + "\n", dir.string()},
      {dir.string() + "/sub/../.", dir.string()},
      {" \"" + missing + "/\" ", missing + "/"},
      {missing + "/\xff", missing + "/\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_project_path(c.input), c.expected) << c.input;
}

TEST_F(ProjectsTest, AddProjectRegistersTheCanonicalFolderAndSavesIt) {
  const fs::path dir = folder("beta");
  Answer a = invoke("add_project", {{"path", "  \"" + dir.string() + "\" "}});
  ASSERT_TRUE(a.ok) << a.payload;
  // Only path and name are expected: a new entry writes neither its unset optional field nor a
  // false delivery flag.
  const ordered_json expected_projects = ordered_json::parse(R"([{"path":")" + dir.string() + R"(","name":"beta"}])");
  EXPECT_EQ(a.json()["projects"], expected_projects);
  // Outside any repository the folder is its own memory root.
  EXPECT_EQ(a.json()["memoryRoots"], (ordered_json{{dir.string(), dir.string()}}));
  const ordered_json saved = read_json(config_path());
  EXPECT_EQ(saved["projects"], expected_projects);
  EXPECT_EQ(saved["memoryRoots"], a.json()["memoryRoots"]);
}

TEST_F(ProjectsTest, AFolderRegisteredAgainThroughALinkChangesNothing) {
  const fs::path dir = folder("gamma");
  const fs::path link = home_.root() / "gamma-link";
  fs::create_directory_symlink(dir, link);
  // The first registration goes in through the link, yet the project is stored under the link's
  // target; that is why the target, the link and the quoted form below all find it again.
  core::Result<RegisteredProject> first = register_project(app, link.string());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->path, dir.string());
  EXPECT_TRUE(first->isNew);

  // A stored name that the folder would no longer give, and no file: a save would show.
  {
    std::lock_guard<std::mutex> lock(state->config.mu);
    state->config.value.projects[0].name = "renamed by hand";
  }
  fs::remove(config_path());
  for (const std::string& again : {dir.string(), link.string(), "\"" + dir.string() + "\""}) {
    core::Result<RegisteredProject> second = register_project(app, again);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->path, dir.string());
    // The name in the answer is worked out from the folder, while the stored entry keeps the
    // changed name, as the last line checks.
    EXPECT_EQ(second->name, "gamma");
    EXPECT_FALSE(second->isNew);
  }
  EXPECT_FALSE(fs::exists(config_path()));
  ASSERT_EQ(config().projects.size(), 1u);
  EXPECT_EQ(config().projects[0].name, "renamed by hand");
}

TEST_F(ProjectsTest, WhatIsNotAnExistingFolderIsRefusedWithItsNormalisedText) {
  const fs::path dir = folder("delta");
  write_file(dir / "notes.txt", "x");
  const std::string missing = (dir / "missing").string();
  struct Case {
    std::string input;
    std::string message;
  };
  // A regular file is refused just like a missing path. The message carries the text after
  // normalisation, so the quotes are gone and blank input leaves nothing after the colon.
  const Case cases[] = {
      {(dir / "notes.txt").string(), "目录不存在: " + (dir / "notes.txt").string()},
      {" \"" + missing + "\" ", "目录不存在: " + missing},
      {"   ", "目录不存在: "},
  };
  for (const Case& c : cases) {
    Answer a = invoke("add_project", {{"path", c.input}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, c.message);
  }
  EXPECT_TRUE(config().projects.empty());
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(ProjectsTest, ARelativeFolderOrOneWithANulByteIsRefusedBeforeAnythingIsTouched) {
  const fs::path dir = folder("epsilon");
  fs::create_directory(dir / "sub");
  // A relative path would name a folder below the working folder, which does exist here.
  const fs::path saved_cwd = fs::current_path();
  // From here "sub" names an existing folder, so the refusal can only be due to the path being
  // relative.
  fs::current_path(dir);
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"sub", "只接受绝对路径: sub"},
      {R"( "./sub" )", "只接受绝对路径: ./sub"},
      {"..", "只接受绝对路径: .."},
      {(dir / "sub").string() + std::string("\0/x", 3), "参数 path 含有空字符(NUL),已拒绝"},
  };
  for (const Case& c : cases) {
    Answer a = invoke("add_project", {{"path", c.input}});
    EXPECT_FALSE(a.ok) << c.input;
    EXPECT_EQ(a.payload, c.message) << c.input;
  }
  // The working folder belongs to the whole process and now lies inside the temporary HOME, so it
  // is put back. The loop uses EXPECT, not ASSERT, so a failed case still gets here.
  fs::current_path(saved_cwd);
  EXPECT_TRUE(config().projects.empty());
  EXPECT_FALSE(fs::exists(config_path()));
}

// The last component of "/" is empty, so the name has to fall back to the path itself.
TEST_F(ProjectsTest, TheRootFolderIsItsOwnName) {
  core::Result<RegisteredProject> r = register_project(app, "/");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->path, "/");
  EXPECT_EQ(r->name, "/");
  EXPECT_EQ(config().projects.at(0).name, "/");
}

TEST_F(ProjectsTest, WorktreesAndSubfoldersShareTheMainWorkTreeAsMemoryRoot) {
  const fs::path main = repo("app");
  // The worktree lies beside the repository, as app-feature next to app. A comparison of path
  // prefixes could not link the two; the shared root has to come from git.
  const fs::path linked = worktree(main, "feature");
  fs::create_directories(main / "src" / "lib");
  const fs::path plain = folder("plain");
  struct Case {
    fs::path folder;
    std::string root;
  };
  const Case cases[] = {
      {main, main.string()},
      {linked, main.string()},
      {main / "src" / "lib", main.string()},
      {plain, plain.string()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(project_memory_root(c.folder.string()), std::optional<std::string>(c.root)) << c.folder;
    ASSERT_TRUE(register_project(app, c.folder.string()).ok());
    EXPECT_EQ(config().memoryRoots.at(fs::canonical(c.folder).string()), c.root) << c.folder;
  }
  // A missing folder gives no root at all, rather than counting as its own root as the plain
  // folder does.
  EXPECT_EQ(project_memory_root((plain / "missing").string()), std::nullopt);
}

TEST_F(ProjectsTest, APendingCleanUpRefusesTheFolderAndEveryFolderWithItsMemoryRoot) {
  const fs::path main = repo("shop");
  const fs::path linked = worktree(main, "fix");
  const fs::path other = folder("other");
  const fs::path removed_plain = folder("removed-plain");
  struct Case {
    std::map<std::string, std::optional<std::string>> pending;
    fs::path registering;
    bool refused;
  };
  // Each pending entry maps a removed path to the memory root still to be cleaned, or to null. A
  // folder is refused when its own path is a key or its memory root equals a value: linked is
  // refused in the first row because its root is main, whereas a null value blocks nothing but the
  // key.
  const Case cases[] = {
      // The main work tree's removal still waits: its linked worktree shares the memory root.
      {{{main.string(), main.string()}}, linked, true},
      {{{main.string(), main.string()}}, main, true},
      {{{main.string(), main.string()}}, other, false},
      // A removal whose memory stays (shared, null key) only blocks its own path.
      {{{linked.string(), std::nullopt}}, linked, true},
      {{{linked.string(), std::nullopt}}, main, false},
      {{{removed_plain.string(), removed_plain.string()}}, removed_plain, true},
  };
  for (const Case& c : cases) {
    // Starting from an empty configuration drops the projects registered by earlier rows, which
    // could otherwise be answered as already registered and would spoil the check for an empty
    // list.
    Config start;
    start.pendingCleanup = c.pending;
    set_config(start);
    core::Result<RegisteredProject> r = register_project(app, c.registering.string());
    if (c.refused) {
      ASSERT_FALSE(r.ok()) << c.registering;
      EXPECT_EQ(r.error(), "上次移除的本地数据尚未清理完毕，请重启客户端后重试");
      EXPECT_TRUE(config().projects.empty());
    } else {
      EXPECT_TRUE(r.ok()) << c.registering << ": " << r.error();
    }
  }
}

TEST_F(ProjectsTest, IndexingOnWritesTheIndexEntryAndQueuesAScan) {
  const fs::path on = folder("indexed");
  const fs::path off = folder("unindexed");
  // The file already holds another server, so the test can tell adding an entry from overwriting
  // the file.
  write_file(mcp_file(on), R"({"zeta":1,"mcpServers":{"other":{"command":"x"}}})");

  Config start;
  start.settings.indexEnabled = true;
  set_config(start);
  ASSERT_TRUE(register_project(app, on.string()).ok());
  // "scan" and not "full scan": registration queues an unforced scan. Reading the jobs also
  // empties the queue, so the later check sees only what the second registration sent.
  EXPECT_EQ(jobs(), std::vector<std::string>{"scan " + on.string()});
  const ordered_json servers = read_json(mcp_file(on))["mcpServers"];
  EXPECT_EQ(servers["other"], (ordered_json{{"command", "x"}}));
  // Three plain strings in braces make a JSON array here, unlike the single pair above, which
  // makes an object.
  EXPECT_EQ(servers["quelt-index"]["args"], (ordered_json{"--mcp-index", "--project", on.string()}));
  EXPECT_TRUE(servers["quelt-index"]["command"].is_string());

  // Continues from the current configuration, so the first project stays registered and only the
  // switch changes.
  start = config();
  start.settings.indexEnabled = false;
  set_config(start);
  ASSERT_TRUE(register_project(app, off.string()).ok());
  EXPECT_TRUE(jobs().empty());
  EXPECT_FALSE(fs::exists(off / ".agents"));
}

TEST_F(ProjectsTest, AFailedSaveRegistersNothingAndStartsNothing) {
  const fs::path dir = folder("unsaved");
  Config start;
  start.settings.indexEnabled = true;
  set_config(start);
  // Must come after set_config, which itself saves and would fail once a folder stands in the
  // file's place.
  break_config_file();
  core::Result<RegisteredProject> r = register_project(app, dir.string());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("原子写失败"), std::string::npos) << r.error();
  // Memory must not run ahead of the disk: after a failed save the project is absent from both,
  // and with indexing on there is still neither a job nor an index entry.
  EXPECT_TRUE(config().projects.empty());
  EXPECT_TRUE(config().memoryRoots.empty());
  EXPECT_TRUE(jobs().empty());
  EXPECT_FALSE(fs::exists(dir / ".agents"));
}

TEST_F(ProjectsTest, BackfillAddsMissingMemoryRootsAndSavesOnlyWhenItAddedOne) {
  const fs::path main = repo("old");
  const fs::path linked = worktree(main, "side");
  const fs::path gone = home_.root() / "work" / "gone";
  Config start;
  start.projects = {entry(main.string(), "old"), entry(linked.string(), "old-side"), entry(gone.string(), "gone")};
  // The recorded root differs from what git would give, so a recomputed entry would show up.
  start.memoryRoots = {{main.string(), "/recorded/elsewhere"}};
  set_config(start);

  backfill_memory_roots(app);
  const std::map<std::string, std::string> expected = {
      {main.string(), "/recorded/elsewhere"},  // an entry that exists is never recomputed
      {linked.string(), main.string()},
  };
  EXPECT_EQ(config().memoryRoots, expected);
  EXPECT_EQ((read_json(config_path())["memoryRoots"].get<std::map<std::string, std::string>>()), expected);

  // Only the folder that cannot be resolved is left: nothing to add, nothing written.
  fs::remove(config_path());
  backfill_memory_roots(app);
  EXPECT_FALSE(fs::exists(config_path()));
  EXPECT_EQ(config().memoryRoots, expected);
}

}  // namespace
}  // namespace quelt_lib::projects_test
