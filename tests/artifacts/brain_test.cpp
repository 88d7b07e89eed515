/*
 * Checks which session ids, file names and paths count as belonging to a conversation, and how
 * conversations are matched to registered projects. The name rules run on plain strings, the path
 * guard runs on real files and symbolic links under a temporary home, and the session index is
 * built from summaries in the two roots. The index is a value taken at one moment, so a test that
 * changes a setting builds it again before looking at it.
 */
#include "artifacts/brain.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "artifacts/brain_fixture.hpp"

namespace quelt_lib::artifacts {
namespace {

namespace fs = std::filesystem;
using quelt_test::BrainHome;

TEST(ArtifactRules, SessionIdsAndFileNames) {
  struct IdCase {
    // The length limit is inclusive: 128 characters pass and 129 fail. Spaces are not trimmed, so
    // "abc " is refused rather than read as "abc".
    std::string id;
    bool valid;
  } ids[] = {{"abc-DEF_123", true}, {std::string(128, 'a'), true}, {std::string(129, 'a'), false},
             {"", false},           {"abc ", false},                 {" abc", false},
             {"a.b", false},        {"a/b", false},                  {"é", false}};
  for (const IdCase& c : ids) EXPECT_EQ(is_valid_session_id(c.id), c.valid) << c.id;

  struct NameCase {
    // The sidecar suffix is matched with its case, so plan.md.METADATA.json counts as an ordinary
    // artifact name. The last name is built with an explicit length of 3, because a plain literal
    // would end at the NUL and test just "a".
    std::string name;
    bool valid;
  } names[] = {{"plan.md", true},          {"a", true},         {"", false},
               {".hidden.md", false},     {"plan.md.metadata.json", false},
               {"plan.md.METADATA.json", true},
               {"a:b.md", false},         {"a/b", false},      {"a\\b", false},
               {std::string("a\0b", 3), false}};
  for (const NameCase& c : names) EXPECT_EQ(is_artifact_file_name(c.name), c.valid) << c.name;
}

// Each test starts with a session folder s1 that has one good file at the top, one in scratch, and
// three that the guard must refuse: one nested too deep, one hidden and one sidecar.
class GuardTest : public ::testing::Test {
 protected:
  GuardTest() {
    dir_ = home_.agy().cli() / "brain" / "s1";
    BrainHome::write(dir_ / "plan.md", "# plan");
    BrainHome::write(dir_ / "scratch" / "notes.md", "n");
    BrainHome::write(dir_ / "scratch" / "sub" / "notes.md", "n");
    BrainHome::write(dir_ / ".hidden.md", "h");
    BrainHome::write(dir_ / "plan.md.metadata.json", "{}");
  }
  // Folds both outcomes into one string, so a single comparison shows either the accepted path or
  // the error.
  std::string guard(const fs::path& dir, const std::string& rel) {
    auto r = artifact_path_guard(dir, rel);
    return r ? "ok:" + r->string() : r.error();
  }
  BrainHome home_;
  fs::path dir_;
};

TEST_F(GuardTest, NamesAndFolders) {
  EXPECT_EQ(guard(dir_, "plan.md"), "ok:" + fs::canonical(dir_ / "plan.md").string());
  EXPECT_EQ(guard(dir_, "scratch/notes.md"), "ok:" + fs::canonical(dir_ / "scratch/notes.md").string());
  // Several of these exist on disk, so being present is not enough. "../s1/plan.md" even leads
  // back to the good file and is still refused for its form.
  for (const char* rel : {"scratch/sub/notes.md", ".hidden.md", "plan.md.metadata.json", "a:b.md", "scratch",
                          "scratch/", "missing.md", "../s1/plan.md", "Scratch/notes.md"}) {
    EXPECT_EQ(guard(dir_, rel), kArtifactUnsafe) << rel;
  }
}

TEST_F(GuardTest, SymbolicLinksAtEachLevel) {
  // The file itself, even pointing inside the folder.
  fs::create_symlink(dir_ / "plan.md", dir_ / "alias.md");
  EXPECT_EQ(guard(dir_, "alias.md"), kArtifactUnsafe);
  // The scratch folder.
  const fs::path other = home_.root() / "elsewhere";
  BrainHome::write(other / "notes.md", "x");
  fs::create_symlink(other, dir_ / "scratch2");
  // The link is made under another name and then renamed into place. A rename moves the link
  // itself, so scratch becomes a link while the real folder stays aside.
  fs::rename(dir_ / "scratch", dir_ / "scratch-real");
  fs::rename(dir_ / "scratch2", dir_ / "scratch");
  EXPECT_EQ(guard(dir_, "scratch/notes.md"), kArtifactUnsafe);
  // The session folder.
  fs::create_symlink(dir_, home_.agy().cli() / "brain" / "s2");
  EXPECT_EQ(guard(home_.agy().cli() / "brain" / "s2", "plan.md"), kArtifactUnsafe);
  // The brain root above it.
  fs::create_symlink(home_.agy().cli() / "brain", home_.root() / "brain-link");
  EXPECT_EQ(guard(home_.root() / "brain-link" / "s1", "plan.md"), kArtifactUnsafe);
  // A link in the home folder path above all that changes nothing: only the last two levels count.
  fs::create_symlink(home_.root(), home_.root().parent_path() / (home_.root().filename().string() + "-alias"));
  // The alias sits beside the temporary root, not in it, so the root's own cleanup would not reach
  // it. The remove at the end deletes the link and leaves its target alone.
  const fs::path aliased = home_.root().parent_path() / (home_.root().filename().string() + "-alias");
  EXPECT_EQ(guard(aliased / dir_.lexically_relative(home_.root()), "plan.md"),
            "ok:" + fs::canonical(dir_ / "plan.md").string());
  fs::remove(aliased);
}

TEST(RealDirInRealParent, RootsAndLinks) {
  quelt_test::TempDir tmp;
  fs::create_directories(tmp / "a" / "b");
  fs::create_symlink(tmp / "a", tmp / "link");
  EXPECT_TRUE(is_real_dir_in_real_parent(tmp / "a" / "b"));
  EXPECT_TRUE(is_real_dir_in_real_parent((tmp / "a" / "b").string() + "/"));
  EXPECT_FALSE(is_real_dir_in_real_parent(tmp / "link"));
  // Here b is a real folder but its parent is reached through a link, which is enough to refuse
  // it.
  EXPECT_FALSE(is_real_dir_in_real_parent(tmp / "link" / "b"));
  EXPECT_FALSE(is_real_dir_in_real_parent("/"));
  EXPECT_FALSE(is_real_dir_in_real_parent(tmp / "missing"));
}

// An id is kept when exactly one project and one root claim it. The same conversations are indexed
// twice, without and then with the app root, to show how the second root changes the outcome.
TEST(SessionIndex, ProjectsRootsAndAmbiguousIds) {
  BrainHome home;
  const std::string a = home.add_project("a");
  const std::string b = home.add_project("b");
  home.add_conversation(a, "only-a");
  home.add_conversation(a, "twice");
  home.add_conversation(b, "twice");
  home.add_conversation(a, "both-roots");
  home.add_conversation(a, "both-roots", true);
  home.add_conversation(a, "app-only", true);
  home.add_conversation(a, "bad.id");
  // A conversation opened on two folders counts for neither.
  home.agy().add_summary(home.agy().cli(), {"multi", "t", "", "", quelt_lib::core::json::ordered_json::array(
                                                {"file://" + a, "file://" + b}).dump(), "", 0, ""});

  SessionIndex index = build_session_index(*home.state());
  // Without the merge setting the app root is not read, so both-roots is claimed once.
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("only-a").projectPath, a);
  EXPECT_EQ(index.at("only-a").brainDir, home.agy().cli() / "brain" / "only-a");
  EXPECT_TRUE(index.count("both-roots"));

  // With the app root read, both-roots has two brain folders and drops out, while app-only appears
  // for the first time.
  home.set_merge(true);
  index = build_session_index(*home.state());
  EXPECT_FALSE(index.count("twice"));
  EXPECT_FALSE(index.count("both-roots"));
  EXPECT_FALSE(index.count("bad.id"));
  EXPECT_FALSE(index.count("multi"));
  ASSERT_TRUE(index.count("app-only"));
  EXPECT_EQ(index.at("app-only").brainDir, home.agy().app() / "brain" / "app-only");
  // An ambiguous id gives the same error as an unknown one.
  auto missing = session_brain_dir(index, "twice");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kSessionUnknown);
  EXPECT_FALSE(session_brain_dir(index, "only-a "));
  EXPECT_TRUE(session_brain_dir(index, "only-a"));
}

TEST(SessionIndex, SkipsProjectsWhoseFolderWent) {
  BrainHome home;
  const std::string a = home.add_project("a");
  home.add_conversation(a, "s1");
  // The project stays registered and the brain folder of s1 stays on disk; the missing project
  // folder alone empties the index.
  fs::remove_all(a);
  EXPECT_TRUE(build_session_index(*home.state()).empty());
}

}  // namespace
}  // namespace quelt_lib::artifacts
