/*
 * Tests the search, open, favourite and action calls over an indexed store, and the commands that
 * wrap them. The fixture indexes a few files once, and most tests then change the disk or the
 * summaries behind the index to see how each call treats a row that no longer matches. A row is
 * addressed by its id together with a target of project, session, source and relative path, and
 * both have to agree with the current state. Search results are compared as one line of relative
 * paths, so order and missing marks are checked together.
 */
#include "artifacts/centre.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "artifacts/brain_fixture.hpp"
#include "artifacts/commands.hpp"
#include "artifacts/store.hpp"
#include "ipc/command_table.hpp"
#include "state/state_registry.hpp"
#include "support/command_body.hpp"

namespace quelt_lib::artifacts {
namespace {

namespace fs = std::filesystem;
using quelt_test::AgyHome;
using quelt_test::BrainHome;

// Two projects with one conversation each. The modification times are chosen for the order tests:
// scratch/tmp.md is newest at 4000, plan.md and pic.png tie at 3000, and notes.txt is oldest at
// 2000.
class CentreTest : public ::testing::Test {
 protected:
  CentreTest() {
    a_ = home_.add_project("a");
    b_ = home_.add_project("b");
    s1_ = home_.add_conversation(a_, "s1");
    s2_ = home_.add_conversation(b_, "s2");
    write(s1_ / "plan.md", "The Plan body", 3000);
    write(s1_ / "notes.txt", "Ünïcode notes", 2000);
    write(s1_ / "scratch" / "tmp.md", "scratch", 4000);
    write(s2_ / "pic.png", "png", 3000);
    // The refresh includes scratch, so tmp.md has a row too and searches can show or hide it by
    // filter alone.
    EXPECT_TRUE(*artifact_refresh(*home_.state(), true));
  }
  // The time is set after the content, since writing the file would replace it with the current
  // time.
  static void write(const fs::path& path, const std::string& text, int64_t ms) {
    BrainHome::write(path, text);
    AgyHome::set_mtime_ms(path, ms);
  }
  // Joins the relative paths with spaces in result order and marks rows whose file is gone, as in
  // "pic.png plan.md(missing) notes.txt".
  std::string search(SearchFilter filter) {
    auto rows = artifact_search(*home_.state(), filter);
    if (!rows) return "error: " + rows.error();
    std::string out;
    for (const auto& row : *rows) out += (out.empty() ? "" : " ") + row.rel + (row.missing ? "(missing)" : "");
    return out;
  }
  // Finds a row by relative path through a search that includes scratch, and returns what a caller
  // would send back: the id and the target built from that row. An unknown path records a failure
  // and returns id 0 with an empty target.
  std::pair<int64_t, Target> target_of(const std::string& rel) {
    auto rows = artifact_search(*home_.state(), {"", "", "", true, false});
    for (const auto& row : *rows) {
      if (row.rel == rel) return {row.id, Target{row.project, row.session, row.source, row.rel}};
    }
    ADD_FAILURE() << rel;
    return {};
  }

  BrainHome home_;
  std::string a_, b_;
  fs::path s1_, s2_;
};

TEST_F(CentreTest, SearchFiltersAndOrder) {
  EXPECT_EQ(search({}), "pic.png plan.md notes.txt");  // equal times: the later id first
  // The query is trimmed and ignores the case of plain letters. The next searches show that it
  // also looks into bodies and session ids.
  EXPECT_EQ(search({"  PLAN ", "", "", false, false}), "plan.md");
  EXPECT_EQ(search({"body", "", "", false, false}), "plan.md");
  EXPECT_EQ(search({"s2", "", "", false, false}), "pic.png");
  // Case is not ignored for letters outside ASCII: the small ü does not find "Ünïcode", while the
  // exact spelling on the next line does.
  EXPECT_EQ(search({"ünï", "", "", false, false}), "");
  EXPECT_EQ(search({"Ünï", "", "", false, false}), "notes.txt");
  EXPECT_EQ(search({"", a_, "", false, false}), "plan.md notes.txt");
  EXPECT_EQ(search({"", "", "image", false, false}), "pic.png");
  EXPECT_EQ(search({"", "", "", true, false}), "scratch/tmp.md pic.png plan.md notes.txt");
  auto [id, target] = target_of("notes.txt");
  ASSERT_TRUE(artifact_favorite(*home_.state(), id, target, true));
  EXPECT_EQ(search({"", "", "", false, true}), "notes.txt");
}

TEST_F(CentreTest, MissingFilesKeepTheirSnapshots) {
  auto [id, target] = target_of("plan.md");
  fs::remove(s1_ / "plan.md");
  EXPECT_EQ(search({}), "pic.png plan.md(missing) notes.txt");
  auto opened = artifact_open(*home_.state(), id, target);
  ASSERT_TRUE(opened) << opened.error();
  // The first 40 characters end right at the opening bracket of the versions, so the check does
  // not depend on the fields of a snapshot.
  EXPECT_EQ(to_json(*opened).dump().substr(0, 40), R"({"preview":null,"path":null,"versions":[)");
  ASSERT_EQ(opened->versions.size(), 1u);
  EXPECT_EQ(opened->versions[0].body, "The Plan body");
  // A favourite can still be set when the file is gone, because it belongs to the row.
  ASSERT_TRUE(artifact_favorite(*home_.state(), id, target, true));

  // A callback that fails if it is used. In the loop below its "unused" error would take the place
  // of kFileDeleted, so the match shows that the file is checked first.
  const auto never = [](const std::string&) { return core::Status(core::fail("unused")); };
  // Jump succeeds with no file on disk and no shown path.
  EXPECT_TRUE(artifact_action(*home_.state(), id, target, ArtifactAction::Jump, std::nullopt, never));
  for (ArtifactAction action : {ArtifactAction::Reveal, ArtifactAction::Copy, ArtifactAction::Reference}) {
    auto done = artifact_action(*home_.state(), id, target, action, "/x", never);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), kFileDeleted);
  }
  // A folder in the file's place is no deleted file.
  fs::create_directories(s1_ / "plan.md");
  EXPECT_EQ(artifact_open(*home_.state(), id, target).error(), kArtifactUnsafe);
}

// The search tells a present file from one that went or was swapped for something else.
TEST_F(CentreTest, SearchSeesWhatTookAFilesPlace) {
  // No refresh runs between the cases, so every difference comes from looking at the disk during
  // the search. A deleted file keeps its row with a mark, while a link or a folder in its place
  // hides the row.
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* found;
  } cases[] = {
      {"as indexed", [] {}, "scratch/tmp.md pic.png plan.md notes.txt"},
      {"deleted", [&] { fs::remove(s1_ / "plan.md"); }, "scratch/tmp.md pic.png plan.md(missing) notes.txt"},
      {"a link", [&] {
         // The link points to a good file in the same folder, so it is refused for being a link
         // and not for where it leads.
         fs::remove(s1_ / "plan.md");
         fs::create_symlink(s1_ / "notes.txt", s1_ / "plan.md");
       }, "scratch/tmp.md pic.png notes.txt"},
      {"a folder", [&] {
         fs::remove(s1_ / "plan.md");
         fs::create_directories(s1_ / "plan.md");
       }, "scratch/tmp.md pic.png notes.txt"},
      {"scratch a link", [&] {
         fs::rename(s1_ / "scratch", home_.root() / "elsewhere");
         fs::create_symlink(home_.root() / "elsewhere", s1_ / "scratch");
       }, "pic.png plan.md notes.txt"},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(search({"", "", "", true, false}), c.found) << c.what;
    // Back to the indexed files.
    fs::remove_all(s1_ / "plan.md");
    // Just the last case leaves a link here. It has to go first, because a folder cannot be
    // renamed onto a link.
    if (fs::is_symlink(s1_ / "scratch")) {
      fs::remove(s1_ / "scratch");
      fs::rename(home_.root() / "elsewhere", s1_ / "scratch");
    }
    // Restoring the old time as well as the text keeps plan.md at its place in the expected order.
    write(s1_ / "plan.md", "The Plan body", 3000);
  }
}

TEST_F(CentreTest, OpenAndActionsOnAPresentFile) {
  auto [id, target] = target_of("plan.md");
  const std::string canonical = fs::canonical(s1_ / "plan.md").string();
  auto opened = artifact_open(*home_.state(), id, target);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened->path, canonical);
  EXPECT_EQ(opened->preview->content, "The Plan body");

  std::vector<std::string> copied;
  // Stands in for the clipboard and records each text it gets. After a Reference and a Copy it
  // holds one entry, so Reference returns the path without writing to it.
  const auto board = [&](const std::string& text) {
    copied.push_back(text);
    return core::Status{};
  };
  auto reference = artifact_action(*home_.state(), id, target, ArtifactAction::Reference, canonical, board);
  ASSERT_TRUE(reference);
  // The first star takes the successful result and the second the optional path inside it.
  EXPECT_EQ(**reference, canonical);
  ASSERT_TRUE(artifact_action(*home_.state(), id, target, ArtifactAction::Copy, canonical, board));
  EXPECT_EQ(copied, std::vector<std::string>{canonical});
  // Copy needs the path the user was shown to equal the file's current canonical path. Neither an
  // absent path nor a different one is accepted.
  for (const std::optional<std::string>& shown : {std::optional<std::string>(), std::optional<std::string>("/other")}) {
    auto refused = artifact_action(*home_.state(), id, target, ArtifactAction::Copy, shown, board);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kPathChanged);
  }
  // An image has never had a body, so it has no snapshots.
  auto [pic, picTarget] = target_of("pic.png");
  EXPECT_TRUE(artifact_open(*home_.state(), pic, picTarget)->versions.empty());
}

TEST_F(CentreTest, OpenRefusesAHardLinkInTheFilesPlace) {
  auto [id, target] = target_of("plan.md");
  BrainHome::write(home_.root() / "outside.md", "OUTSIDE");
  fs::remove(s1_ / "plan.md");
  // The new plan.md is a regular file and no symbolic link, so its type gives nothing away; what
  // differs is that it has a second name.
  fs::create_hard_link(home_.root() / "outside.md", s1_ / "plan.md");
  auto opened = artifact_open(*home_.state(), id, target);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kArtifactUnsafe);
}

TEST_F(CentreTest, StaleTargets) {
  auto [id, target] = target_of("plan.md");
  Target wrong = target;
  // The id still belongs to plan.md, so the pair names two different rows and is refused.
  wrong.rel = "notes.txt";
  EXPECT_EQ(artifact_open(*home_.state(), id, wrong).error(), kTargetMoved);
  // The conversation moves to project b: the next refresh indexes it there, the old row stays
  // but is out of the search and its old target is refused.
  home_.agy().exec_summaries(home_.agy().cli(), "UPDATE conversation_summaries SET workspace_uris='" +
                                                    quelt_test::uris_for(b_) + "' WHERE conversation_id='s1'");
  EXPECT_TRUE(*artifact_refresh(*home_.state(), false));
  EXPECT_EQ(artifact_open(*home_.state(), id, target).error(), kOwnerChanged);
  EXPECT_EQ(search({"", a_, "", false, false}), "");
  // The moved files got new rows. plan.md and pic.png still tie at 3000, but plan.md now has the
  // later id and comes first, the reverse of the order in the first search test.
  EXPECT_EQ(search({"", b_, "", false, false}), "plan.md pic.png notes.txt");
  // Claimed by nobody: gone from the search altogether.
  home_.unregister_projects();
  // No refresh is needed here: the search checks the registered projects itself. The old target
  // now fails with kSessionLeft instead of kOwnerChanged, since no project claims the
  // conversation.
  EXPECT_EQ(search({}), "");
  EXPECT_EQ(artifact_open(*home_.state(), id, target).error(), kSessionLeft);
}

TEST_F(CentreTest, CommandsReadTheirArguments) {
  // The commands are installed and the state is handed to the registry before the first call,
  // because the calls below find both by lookup.
  install_artifact_commands();
  StateRegistry registry;
  registry.manage(home_.state());
  auto [id, target] = target_of("plan.md");
  const std::string t = R"({"project":")" + target.project + R"(","session":"s1","source":"antigravity-cli","rel":"plan.md"})";
  EXPECT_EQ(quelt_test::answer_text(quelt_test::call_body(
                "artifact_action", R"({"id":)" + std::to_string(id) + R"(,"target":)" + t + R"(,"action":"open"})", registry)),
            "error: invalid args `action` for command `artifact_action`: unknown variant `open`, expected one of "
            "`reveal`, `copy`, `reference`, `jump`");
  EXPECT_EQ(quelt_test::answer_text(quelt_test::call_body(
                "artifact_action", R"({"id":)" + std::to_string(id) + R"(,"target":)" + t + R"(,"action":"jump"})", registry)),
            "null");
  // The target is refused while the arguments are read, so it does not matter whether row 1
  // exists.
  EXPECT_EQ(quelt_test::answer_text(quelt_test::call_body("artifact_favorite",
                                                           R"({"id":1,"target":{"project":"x"},"favorite":true})", registry)),
            "error: invalid args `target` for command `artifact_favorite`: missing field `session`");
  EXPECT_EQ(quelt_test::answer_text(quelt_test::call_body("artifact_cancel", "{}", registry)), "null");
  // The cancel just before does not carry over: a refresh started after it runs to the end and
  // answers true.
  EXPECT_EQ(quelt_test::answer_text(quelt_test::call_body("artifact_refresh", R"({"scratch":false})", registry)), "true");
}

}  // namespace
}  // namespace quelt_lib::artifacts
