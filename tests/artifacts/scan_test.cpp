/*
 * Tests the listing of a conversation's files, the reading of their sidecars and the reading of a
 * single file by path. The fixture gives one project and one conversation whose folder the tests
 * fill by hand; list and read then go through the application state, while the rules for kinds,
 * sidecars and size bounds are called directly. Much of it concerns files that are not what their
 * name suggests, such as links, FIFOs, oversized files and a file swapped during the read.
 */
#include "artifacts/scan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "artifacts/brain.hpp"
#include "artifacts/brain_fixture.hpp"
#include "artifacts/store.hpp"

namespace quelt_lib::artifacts {
namespace {

namespace fs = std::filesystem;
using quelt_test::AgyHome;
using quelt_test::BrainHome;

// The conversation s1 lives in the CLI root and starts with an empty folder, so each test sees
// just the files it writes.
class ScanTest : public ::testing::Test {
 protected:
  ScanTest() {
    project_ = home_.add_project("p");
    dir_ = home_.add_conversation(project_, "s1");
  }
  // Turns the listing into JSON text, so that field names, field order and item order are compared
  // in one go.
  std::string list(const std::string& id) {
    auto r = artifacts_list(*home_.state(), id);
    if (!r) return "error: " + r.error();
    return core::json::array_of(*r, [](const ArtifactItem& i) { return to_json(i); }).dump();
  }
  // Gives the content after "ok:" or the bare error, so a file whose text looked like an error
  // could not be mistaken for one.
  std::string read(const std::string& path, const std::string& id = "s1") {
    auto r = artifacts_read(*home_.state(), path, id);
    return r ? "ok:" + r->content : r.error();
  }
  BrainHome home_;
  std::string project_;
  fs::path dir_;
};

TEST_F(ScanTest, ListsSessionFilesBeforeScratchWithTheirSidecars) {
  BrainHome::write(dir_ / "scratch" / "tmp.txt", "t");
  BrainHome::write(dir_ / "plan.md", "# p");
  BrainHome::write(dir_ / "plan.md.metadata.json", R"({"summary":"Plan","requestFeedback":true,"extra":1})");
  AgyHome::set_mtime_ms(dir_ / "plan.md", 1000);
  // The scratch file is much newer, 9000 against 1000, and still comes second: session files go
  // before scratch whatever their times.
  AgyHome::set_mtime_ms(dir_ / "scratch" / "tmp.txt", 9000);
  const std::string d = dir_.string();
  // Without a value in a sidecar, userFacing is true for the session file and false for the
  // scratch file. The unknown key "extra" is ignored and does not spoil the sidecar.
  EXPECT_EQ(list("s1"),
            R"([{"name":"plan.md","relPath":"plan.md","path":")" + d +
                R"(/plan.md","kind":"markdown","summary":"Plan","updatedAt":1000,"size":3,"isScratch":false,)"
                R"("requestFeedback":true,"userFacing":true},)"
                R"({"name":"tmp.txt","relPath":"scratch/tmp.txt","path":")" + d +
                R"(/scratch/tmp.txt","kind":"text","summary":"","updatedAt":9000,"size":1,"isScratch":true,)"
                R"("requestFeedback":false,"userFacing":false}])");
}

TEST_F(ScanTest, LeavesOutWhatIsNoArtifactAndOrdersTies) {
  BrainHome::write(dir_ / ".hidden", "h");
  BrainHome::write(dir_ / "b.md", "b");
  BrainHome::write(dir_ / "a.md", "a");
  BrainHome::write(dir_ / "other" / "x.md", "x");
  // Scratch is entered one level deep, so a second scratch inside it adds nothing.
  BrainHome::write(dir_ / "scratch" / "scratch" / "deep.md", "d");
  BrainHome::write(dir_ / ".system_generated" / "logs" / "transcript.jsonl", "{}");
  fs::create_symlink(dir_ / "a.md", dir_ / "link.md");
  // With equal times the name decides the order. b.md was written first, so the order of creation
  // cannot give the expected result.
  AgyHome::set_mtime_ms(dir_ / "a.md", 5000);
  AgyHome::set_mtime_ms(dir_ / "b.md", 5000);
  auto items = scan_artifact_folder(dir_, false, true);
  sort_artifact_items(items);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, "a.md");
  EXPECT_EQ(items[1].name, "b.md");
  // A link named scratch is not entered.
  fs::remove_all(dir_ / "scratch");
  BrainHome::write(home_.root() / "out" / "z.md", "z");
  fs::create_symlink(home_.root() / "out", dir_ / "scratch");
  // The count stays at 2 because z.md behind the link is not listed.
  EXPECT_EQ(scan_artifact_folder(dir_, false, true).size(), 2u);
}

// The last extension decides, in either case, and what is not recognised is text. A name that is
// just ".md" has no extension, and a dot in a folder name does not count, so "dir.png/readme" is
// text.
TEST(ArtifactKind, ByExtension) {
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {{"photo.PNG", "image"}, {"icon.ico", "image"},   {"notes.Markdown", "markdown"},
               {"a.md", "markdown"},   {"archive.tar.gz", "text"}, {"Makefile", "text"},
               {"name.", "text"},      {".md", "text"},         {"dir.png/readme", "text"}};
  for (const Case& c : cases) EXPECT_EQ(artifact_kind_of(c.name), c.kind) << c.name;
}

// A sidecar is an object or an array of exactly three values in a fixed order. One wrong type, a
// repeated key or text after the end rejects the whole sidecar instead of just the field, while
// null counts as not given.
TEST(ArtifactSidecar, StrictForms) {
  struct Case {
    std::string text;
    bool usable;
    std::string summary;
  } cases[] = {
      {R"({"summary":"S"})", true, "S"},
      {R"({"summary":null,"userFacing":false})", true, ""},
      {R"(["S",true,false])", true, "S"},
      {R"(  {"summary":"S"}  )", true, "S"},
      {R"(["S",true])", false, ""},
      {R"({"summary":"S"} x)", false, ""},
      {R"({"summary":"S","summary":"T"})", false, ""},
      {R"({"summary":1})", false, ""},
      {R"({"userFacing":"yes"})", false, ""},
      {R"("S")", false, ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_artifact_metadata(c.text);
    EXPECT_EQ(parsed.has_value(), c.usable) << c.text;
    // The summary is compared for usable sidecars; the empty one in the refused cases is a filler.
    if (parsed) {
      EXPECT_EQ(parsed->summary.value_or(""), c.summary) << c.text;
    }
  }
}

TEST_F(ScanTest, SidecarsThatAreIgnored) {
  BrainHome::write(dir_ / "a.md", "a");
  // The JSON around the summary takes 14 bytes, 12 before the text and 2 after, so the file is
  // exactly 65537 bytes, one more than 64 KiB. The assertion below guards this sum against a
  // change of the literal.
  BrainHome::write(dir_ / "a.md.metadata.json", R"({"summary":")" + std::string(65537 - 14, 'x') + R"("})");
  ASSERT_EQ(fs::file_size(dir_ / "a.md.metadata.json"), 65537u);
  BrainHome::write(dir_ / "b.md", "b");
  BrainHome::write(dir_ / "real.json", R"({"summary":"B"})");
  // The link leads to a valid sidecar in the same folder, so the content is no reason to ignore
  // it.
  fs::create_symlink(dir_ / "real.json", dir_ / "b.md.metadata.json");
  BrainHome::write(dir_ / "c.md", "c");
  BrainHome::write(dir_ / "c.md.metadata.json", R"({"userFacing":false})");
  EXPECT_FALSE(read_artifact_metadata(dir_ / "a.md").summary);
  EXPECT_FALSE(read_artifact_metadata(dir_ / "b.md").summary);
  EXPECT_EQ(read_artifact_metadata(dir_ / "c.md").userFacing, false);
}

// The sidecar and the body are read with the bound even after their status looked fine: a file
// that grew in between is not read whole, and a FIFO put in its place does not block the read.
TEST(BoundedReads, GrownFilesAndFifos) {
  quelt_test::TempDir tmp;
  const fs::path big = BrainHome::write(tmp / "big.json", R"({"summary":")" + std::string(70000, 'x') + R"("})");
  EXPECT_FALSE(read_sidecar_bytes(big));
  // The body limit is inclusive: kBodyLimit bytes are captured and one more is refused.
  BrainHome::write(tmp / "big.txt", std::string(kBodyLimit + 1, 'x'));
  EXPECT_FALSE(capture_artifact_body(tmp / "big.txt"));
  BrainHome::write(tmp / "ok.txt", std::string(kBodyLimit, 'x'));
  EXPECT_TRUE(capture_artifact_body(tmp / "ok.txt"));

  const fs::path fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing, so a reader that does not refuse the FIFO waits here for its end.
  int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  // The plus sign turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one list.
  for (auto read : {+[](const fs::path& p) { return read_sidecar_bytes(p).has_value(); },
                    +[](const fs::path& p) { return capture_artifact_body(p).has_value(); }}) {
    // The read gets its own thread, so that a blocked one shows up as a timeout instead of hanging
    // the test.
    std::future<bool> done = std::async(std::launch::async, read, fifo);
    if (done.wait_for(std::chrono::seconds(3)) == std::future_status::timeout) {
      ::close(writer);
      // Closing the last writer gives a blocked reader its end of file, so the get below can
      // return. The value -1 records that the descriptor is already closed.
      writer = -1;
      ADD_FAILURE() << "the read blocked on a FIFO";
    }
    EXPECT_FALSE(done.get());
    // With no writer left, the second reader could block while opening the FIFO, and nothing would
    // wake it.
    if (writer < 0) break;
  }
  if (writer >= 0) ::close(writer);
}

TEST_F(ScanTest, ListErrorsAndEmptyFolders) {
  // The folder exists but no summary names it, which is an error. The reverse, a known
  // conversation whose folder is gone, is an empty list.
  fs::create_directories(home_.agy().cli() / "brain" / "stranger");
  EXPECT_EQ(list("stranger"), std::string("error: ") + kSessionUnknown);
  fs::remove_all(dir_);
  EXPECT_EQ(list("s1"), "[]");
}

TEST_F(ScanTest, ReadsOnlyFilesOfTheConversation) {
  BrainHome::write(dir_ / "scratch" / "n.md", "scratch note");
  BrainHome::write(dir_ / "scratch" / "deep" / "n.md", "deep");
  BrainHome::write(dir_ / "plan.md.metadata.json", "{}");
  // The app root holds a folder with the same id, but s1 is registered in the CLI root, so a path
  // in the other root is not part of it.
  BrainHome::write(home_.agy().app() / "brain" / "s1" / "x.md", "other root");
  EXPECT_EQ(read((dir_ / "scratch" / "n.md").string()), "ok:scratch note");
  EXPECT_EQ(read((dir_ / "scratch" / "deep" / "n.md").string()), kArtifactUnsafe);
  EXPECT_EQ(read(dir_.string()), kArtifactUnsafe);
  EXPECT_EQ(read((dir_ / "plan.md.metadata.json").string()), kArtifactUnsafe);
  EXPECT_EQ(read((home_.agy().app() / "brain" / "s1" / "x.md").string()), kFileNotOfSession);
  fs::create_directories(home_.agy().cli() / "brain" / "new");
  BrainHome::write(home_.agy().cli() / "brain" / "new" / "a.md", "a");
  EXPECT_EQ(read((home_.agy().cli() / "brain" / "new" / "a.md").string(), "new"), kSessionUnknown);
}

// The guard looks at a name and the read used to open it again: a file flipping to a link in
// between showed the link's target. Every read now either shows the inside file or fails.
TEST_F(ScanTest, AFileFlippingToALinkNeverShowsTheOutsideFile) {
  const fs::path outside = home_.root() / "outside.md";
  BrainHome::write(outside, "OUTSIDE");
  BrainHome::write(dir_ / "flip.md", "inside");
  std::atomic<bool> stop{false};
  // Swaps flip.md between a link and a real file as fast as it can. Each new form is built under a
  // hidden name and renamed over flip.md, so the name exists at every moment and a reader meets
  // one form or the other.
  std::thread flipper([&] {
    while (!stop.load()) {
      // File system errors go into ec, because an exception leaving the thread's function would
      // end the whole program.
      std::error_code ec;
      fs::remove(dir_ / ".link", ec);
      fs::create_symlink(outside, dir_ / ".link", ec);
      fs::rename(dir_ / ".link", dir_ / "flip.md", ec);
      BrainHome::write(dir_ / ".file", "inside");
      fs::rename(dir_ / ".file", dir_ / "flip.md", ec);
    }
  });
  int inside = 0, outsideSeen = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string got = read((dir_ / "flip.md").string());
    // A refused read counts for neither number, as failing is a correct answer while the link is
    // in place.
    if (got == "ok:inside") ++inside;
    if (got.find("OUTSIDE") != std::string::npos) ++outsideSeen;
  }
  stop = true;
  // The thread is joined before the checks; it must have ended before the folders it writes to are
  // removed.
  flipper.join();
  EXPECT_EQ(outsideSeen, 0);
  // Without this the test would also pass if every read failed.
  EXPECT_GT(inside, 0);
}

// A second name of an outside file shows that file; a file with more than one name is refused.
TEST_F(ScanTest, AHardLinkIsRefused) {
  BrainHome::write(home_.root() / "outside.md", "OUTSIDE");
  fs::create_hard_link(home_.root() / "outside.md", dir_ / "hard.md");
  EXPECT_EQ(read((dir_ / "hard.md").string()), kArtifactUnsafe);
  // An ordinary file in the same folder still reads, so the refusal above comes from the second
  // name.
  BrainHome::write(dir_ / "own.md", "own");
  EXPECT_EQ(read((dir_ / "own.md").string()), "ok:own");
}

}  // namespace
}  // namespace quelt_lib::artifacts
