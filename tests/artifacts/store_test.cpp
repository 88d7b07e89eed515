/*
 * Tests how a refresh copies the artifact files of known conversations into the database: rows for
 * files, snapshots of their text, and what stays when files change or go. Each test writes files
 * with chosen modification times, runs a refresh and then queries the database over its own
 * connection. Two properties run through the tests: a refresh over an unchanged tree leaves the
 * database file untouched, and rows and snapshots outlast the files they came from. Hooks called
 * during a refresh let the tests cancel it or start another one at a known point.
 */
#include "artifacts/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "artifacts/brain_fixture.hpp"
#include "core/fs.hpp"

namespace quelt_lib::artifacts {
namespace {

namespace fs = std::filesystem;
using quelt_test::AgyHome;
using quelt_test::BrainHome;

// One project with one conversation s1 in the CLI root; the tests give file names relative to its
// brain folder.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    project_ = home_.add_project("p");
    dir_ = home_.add_conversation(project_, "s1");
  }
  // Answers true for a refresh that ran to its end and false for one that was cancelled or
  // superseded. An error also gives false but is recorded as a test failure, so the two cannot be
  // confused.
  bool refresh(bool scratch = false, const RefreshHooks& hooks = {}) {
    auto r = artifact_refresh(*home_.state(), scratch, hooks);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r && *r;
  }
  // One text column of one query over the store, rows joined with "|".
  std::string query(const std::string& sql) {
    auto db = open_artifacts_db();
    EXPECT_TRUE(db);
    auto stmt = db->prepare(sql);
    EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error());
    std::string out;
    while (true) {
      auto step = stmt->step();
      if (!step || *step == core::sqlite::Step::Done) break;
      if (!out.empty()) out += "|";
      out += stmt->column_is_null(0) ? "NULL" : stmt->column_text(0);
    }
    return out;
  }
  // Lists the stored snapshots of one file from oldest to newest, as in "v1|v2".
  std::string versions(const std::string& rel) {
    return query("SELECT v.body FROM versions v JOIN files f ON f.id=v.file WHERE f.rel='" + rel + "' ORDER BY v.id");
  }
  // Sets the time after the text, so the refresh sees the chosen time and not that of the write.
  void write(const std::string& rel, const std::string& text, int64_t mtimeMs) {
    BrainHome::write(dir_ / rel, text);
    AgyHome::set_mtime_ms(dir_ / rel, mtimeMs);
  }
  // The raw database file, for comparing it byte by byte before and after a refresh.
  std::string db_bytes() { return core::read_file(core::app_data_dir() / "artifacts.db").value(); }

  BrainHome home_;
  std::string project_;
  fs::path dir_;
};

TEST_F(StoreTest, FirstRefreshIndexesAndAnUnchangedOneWritesNothing) {
  write("plan.md", std::string(1024, 'p'), 1000);
  EXPECT_TRUE(refresh());
  EXPECT_EQ(query("SELECT project||' '||session||' '||source||' '||rel||' '||kind||' '||updated||' '||size FROM files"),
            project_ + " s1 antigravity-cli plan.md markdown 1000 1024");
  EXPECT_EQ(versions("plan.md"), std::string(1024, 'p'));
  const std::string before = db_bytes();
  // The second refresh still answers true: finding nothing to do counts as complete.
  EXPECT_TRUE(refresh());
  EXPECT_EQ(db_bytes(), before);
}

// The header's file change counter (bytes 24..27) and the file's modification time.
struct DbStamp {
  // The four raw bytes are compared for equality and not decoded, so their byte order does not
  // matter.
  std::string counter;
  int64_t mtimeNs = 0;
  bool operator==(const DbStamp&) const = default;
};

DbStamp db_stamp() {
  const fs::path db = core::app_data_dir() / "artifacts.db";
  struct stat st{};
  EXPECT_EQ(::stat(db.c_str(), &st), 0);
  // Seconds and nanoseconds are joined into one number, so two writes within the same second still
  // differ.
  return {core::read_file(db).value().substr(24, 4), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

TEST_F(StoreTest, AnUnchangedTreeWritesNothingAndEveryChangeIsSeen) {
  // Forty files here and one in scratch make the 41 rows expected below.
  for (int i = 0; i < 40; ++i) write("f" + std::to_string(i) + ".md", "x" + std::to_string(i), 1000);
  write("scratch/s.md", "s", 1000);
  BrainHome::write(dir_ / "f1.md.metadata.json", R"({"summary":"One"})");
  EXPECT_TRUE(refresh(true));
  ASSERT_EQ(query("SELECT count(*) FROM files"), "41");

  // An old modification time, so that any write at all would move it.
  const fs::path db = core::app_data_dir() / "artifacts.db";
  // The two entries are the access and the modification time, both 1000 seconds after the epoch.
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), old, 0), 0);
  const DbStamp before = db_stamp();
  // The hook reports how many files each batch covered. Their sum is 41 although nothing is
  // written, so an unchanged file is still looked at.
  size_t stepped = 0;
  EXPECT_TRUE(refresh(true, {[&](size_t n) { stepped += n; }}));
  EXPECT_EQ(stepped, 41u);
  EXPECT_EQ(db_stamp(), before);

  struct Case {
    const char* what;
    std::function<void()> change;
    const char* sql;
    const char* after;
  } cases[] = {
      {"changed text", [&] { write("f2.md", "changed", 2000); }, "SELECT updated||' '||size FROM files WHERE rel='f2.md'",
       "2000 7"},
      {"touched only", [&] { AgyHome::set_mtime_ms(dir_ / "f3.md", 3000); },
       "SELECT updated FROM files WHERE rel='f3.md'", "3000"},
      {"new sidecar", [&] { BrainHome::write(dir_ / "f4.md.metadata.json", R"({"summary":"Four"})"); },
       "SELECT summary FROM files WHERE rel='f4.md'", "Four"},
      {"sidecar of the same size", [&] { BrainHome::write(dir_ / "f1.md.metadata.json", R"({"summary":"Uno"})"); },
       "SELECT summary FROM files WHERE rel='f1.md'", "Uno"},
      {"added file", [&] { write("new.md", "new", 1000); }, "SELECT count(*) FROM files WHERE rel='new.md'", "1"},
      {"added in scratch", [&] { write("scratch/t.md", "t", 1000); },
       "SELECT count(*) FROM files WHERE rel='scratch/t.md'", "1"},
      {"removed file: its row stays", [&] { fs::remove(dir_ / "f5.md"); }, "SELECT count(*) FROM files WHERE rel='f5.md'",
       "1"},
  };
  // The cases build on one another in the same tree. Each one changes a single thing and names the
  // query that must show it after one refresh.
  for (const Case& c : cases) {
    c.change();
    EXPECT_TRUE(refresh(true)) << c.what;
    EXPECT_EQ(query(c.sql), c.after) << c.what;
    EXPECT_NE(db_stamp(), before) << c.what;
  }
  // The first text of f2.md, "x2", is still there beside the new one.
  EXPECT_EQ(versions("f2.md"), "x2|changed");
}

// A sidecar read once its times have settled is read again after any rewrite, even one that keeps
// its size and modification time.
TEST_F(StoreTest, ASettledSidecarIsReadAgainAfterARewrite) {
  write("plan.md", "p", 1000);
  const fs::path sidecar = dir_ / "plan.md.metadata.json";
  BrainHome::write(sidecar, R"({"summary":"AAAA"})");
  AgyHome::set_mtime_ms(sidecar, 5000);
  // Waits until the sidecar's times are no longer recent, so that the refreshes below meet it as
  // settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  EXPECT_TRUE(refresh());
  // The second refresh meets a sidecar that has already been read and stored, the state the
  // rewrite below has to break through.
  EXPECT_TRUE(refresh());
  EXPECT_EQ(query("SELECT summary FROM files"), "AAAA");
  // The new summary has the same four letters in length and the time is put back to 5000, so
  // neither size nor modification time can show the rewrite.
  BrainHome::write(sidecar, R"({"summary":"BBBB"})");
  AgyHome::set_mtime_ms(sidecar, 5000);
  EXPECT_TRUE(refresh());
  EXPECT_EQ(query("SELECT summary FROM files"), "BBBB");
}

TEST_F(StoreTest, SummaryChangesSnapshotsAndTouches) {
  write("plan.md", "v1", 1000);
  EXPECT_TRUE(refresh());
  BrainHome::write(dir_ / "plan.md.metadata.json", R"({"summary":"New"})");
  EXPECT_TRUE(refresh());
  EXPECT_EQ(query("SELECT summary FROM files"), "New");
  // A new summary changes the row but adds no snapshot, because the text is the same.
  EXPECT_EQ(versions("plan.md"), "v1");
  for (int i = 2; i <= 6; ++i) {
    write("plan.md", "v" + std::to_string(i), 1000 + i);
    EXPECT_TRUE(refresh());
  }
  // Five snapshots are kept per file: the sixth text pushes out v1.
  EXPECT_EQ(versions("plan.md"), "v2|v3|v4|v5|v6");
  // Touched without a new text: the row follows, no snapshot is added.
  AgyHome::set_mtime_ms(dir_ / "plan.md", 99000);
  EXPECT_TRUE(refresh());
  EXPECT_EQ(query("SELECT updated FROM files"), "99000");
  EXPECT_EQ(versions("plan.md"), "v2|v3|v4|v5|v6");
}

TEST_F(StoreTest, BodiesThatAreNotCaptured) {
  write("a.txt", "first", 1000);
  write("img.png", "not really a png", 1000);
  EXPECT_TRUE(refresh());
  // The picture's bytes are plain text here, so its kind, taken from the name, is what keeps the
  // body out.
  EXPECT_EQ(query("SELECT body FROM files WHERE rel='img.png'"), "NULL");
  EXPECT_EQ(versions("img.png"), "");
  // Three texts that cannot be stored as a body: one byte over the limit, one with a NUL inside,
  // and one that is not valid UTF-8.
  struct Case {
    std::string text;
  } cases[] = {{std::string(kBodyLimit + 1, 'x')}, {std::string("a\0b", 3)}, {"\xff\xfe"}};
  int64_t t = 2000;
  for (const Case& c : cases) {
    // Each write gets a later time, 2001 to 2003, so every case counts as a change.
    write("a.txt", c.text, ++t);
    EXPECT_TRUE(refresh());
    EXPECT_EQ(query("SELECT body FROM files WHERE rel='a.txt'"), "NULL");
    // The row's body is emptied, but the snapshot of the last good text remains and no new one is
    // added.
    EXPECT_EQ(versions("a.txt"), "first");
  }
}

TEST_F(StoreTest, ScratchOnlyWhenAskedAndRowsOutlastTheirFiles) {
  write("scratch/s.md", "s", 1000);
  write("keep.md", "k", 1000);
  fs::create_symlink(dir_ / "keep.md", dir_ / "link.md");
  EXPECT_TRUE(refresh(false));
  EXPECT_EQ(query("SELECT rel FROM files ORDER BY rel"), "keep.md");
  EXPECT_TRUE(refresh(true));
  EXPECT_EQ(query("SELECT rel FROM files ORDER BY rel"), "keep.md|scratch/s.md");
  write("scratch/s.md", "changed", 2000);
  EXPECT_TRUE(refresh(false));
  // The scratch file did change on disk, but a refresh without scratch leaves its stored text as
  // it was.
  EXPECT_EQ(versions("scratch/s.md"), "s");
  // The mark is set directly in the database, to see whether the row survives the deletion below.
  ASSERT_TRUE(open_artifacts_db()->exec("UPDATE files SET favorite=1 WHERE rel='keep.md'"));
  fs::remove(dir_ / "keep.md");
  EXPECT_TRUE(refresh(true));
  write("keep.md", "again", 3000);
  EXPECT_TRUE(refresh(true));
  // When the file comes back under its name it finds its old row, so the favourite and the earlier
  // snapshot are still attached.
  EXPECT_EQ(query("SELECT favorite FROM files WHERE rel='keep.md'"), "1");
  EXPECT_EQ(versions("keep.md"), "k|again");
}

// A hard link's text is another file's: it is not copied into the store.
TEST_F(StoreTest, AHardLinkIsNotIndexed) {
  BrainHome::write(home_.root() / "outside.md", "OUTSIDE");
  // The link sits in the conversation's folder with a valid artifact name, so a check of the path
  // alone would let it in.
  fs::create_hard_link(home_.root() / "outside.md", dir_ / "hard.md");
  write("own.md", "own", 1000);
  EXPECT_TRUE(refresh());
  EXPECT_EQ(query("SELECT rel FROM files ORDER BY rel"), "own.md");
  EXPECT_EQ(query("SELECT body FROM versions"), "own");
}

// A refresh commits in batches of 32 and calls the hook for each, so a stop between batches keeps
// what was stored before it. Stopping makes the answer false but undoes nothing.
TEST_F(StoreTest, CancelAndSupersedeKeepCommittedBatches) {
  for (int i = 0; i < 80; ++i) write("f" + std::to_string(i) + ".md", "x", 1000);
  size_t batches = 0;
  EXPECT_FALSE(refresh(false, {[&](size_t n) {
    EXPECT_EQ(n, 32u);
    if (++batches == 1) artifact_cancel();
  }}));
  // The cancel came in the first of the batches, so 32 of the 80 files are stored.
  EXPECT_EQ(query("SELECT count(*) FROM files"), "32");

  // A refresh started while one runs wins; the first one stops at its next check.
  bool inner = false;
  // The hook starts a second refresh from within the first. The inner one passes no hooks and so
  // cannot nest further; it stores all 80 files, and the outer one then finds itself replaced and
  // answers false.
  EXPECT_FALSE(refresh(false, {[&](size_t) {
    if (!inner) {
      inner = true;
      EXPECT_TRUE(refresh());
    }
  }}));
  EXPECT_EQ(query("SELECT count(*) FROM files"), "80");

  // A cancel after the last file still makes the answer false, with everything stored.
  write("late.md", "l", 1000);
  size_t seen = 0;
  EXPECT_FALSE(refresh(false, {[&](size_t n) {
    seen += n;
    // The count reaches 81 with the last batch, 32 + 32 + 17, so the cancel arrives when no file
    // is left to do.
    if (seen == 81) artifact_cancel();
  }}));
  EXPECT_EQ(query("SELECT count(*) FROM files"), "81");
}

TEST(ArtifactSource, TwoLevelsUp) {
  // The source is the name of the folder two levels above the session folder, here the parent of
  // brain. A slash at the end does not shift the count.
  EXPECT_EQ(artifact_source_of("/h/.gemini/antigravity/brain/s1"), "antigravity");
  EXPECT_EQ(artifact_source_of("/h/.gemini/antigravity-cli/brain/s1/"), "antigravity-cli");
  // Two levels up is the file system root, which has no name, so the source is empty.
  EXPECT_EQ(artifact_source_of("/brain/s1"), "");
  EXPECT_EQ(artifact_source_of("s1"), "");
  // A change of one in either the second or the third value alone must give a different stamp.
  EXPECT_NE(artifact_stamp(1, 5, 10), artifact_stamp(1, 6, 10));
  EXPECT_NE(artifact_stamp(1, 5, 10), artifact_stamp(1, 5, 11));
}

}  // namespace
}  // namespace quelt_lib::artifacts
