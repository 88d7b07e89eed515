/*
 * Feeds hand-written diff text to the parser and the size limiter, has diff_worktree read real
 * repositories that make_repo builds in the sandbox folder, and compares the JSON made from such
 * results. A GitDiff holds files, a file holds hunks and a hunk holds numbered lines, and the
 * tests walk down that chain. In the repository tests the order of steps matters: what is
 * committed first becomes the old side, and what is then changed on disk or staged is what the
 * diff must report.
 */
#include "gitdiff/diff.hpp"

#include <gtest/gtest.h>

#include "gitdiff/test_sandbox.hpp"

namespace quelt_lib::gitdiff {
namespace {

namespace fs = std::filesystem;
using quelt_test::git;
using quelt_test::make_repo;
using quelt_test::Sandbox;
using quelt_test::write_file;

// The returned pointer aims into d.files, so it is good only while that GitDiff lives and its list
// is not changed. Null means the path is not in the result, which some tests expect.
const DiffFile* find(const GitDiff& d, const std::string& path) {
  for (const DiffFile& f : d.files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

std::vector<std::string> paths(const GitDiff& d) {
  std::vector<std::string> out;
  for (const DiffFile& f : d.files) out.push_back(f.path);
  return out;
}

// The header starts the old side at 10 and the new side at 12. A context line advances both
// counters, a deletion only the old one and an addition only the new one, so the last line ends up
// as 12 and 15. Inside a hunk only the first character decides the kind: "--- old dashes" is a
// deletion of "-- old dashes", not a file header. The "No newline" marker yields no line and moves
// neither counter.
TEST(ParseUnifiedDiff, NumbersLinesFromTheHunkHeader) {
  std::string text =
      "diff --git a/x.m b/x.m\n"
      "index 1..2 100644\n"
      "--- a/x.m\n"
      "+++ b/x.m\n"
      "@@ -10,3 +12,4 @@ - (void)run\n"
      " keep\r\n"
      "--- old dashes\n"
      "+++ b/not a header\n"
      "+added\n"
      "\\ No newline at end of file\n"
      " tail\n";
  std::vector<DiffFile> files = parse_unified_diff(text);
  ASSERT_EQ(files.size(), 1u);
  const DiffFile& f = files[0];
  EXPECT_EQ(f.path, "x.m");
  // The "+++ b/not a header" line is one of the two additions; reading it as a header would give 1
  // here and also change the path.
  EXPECT_EQ(f.added, 2u);
  EXPECT_EQ(f.deleted, 1u);
  ASSERT_EQ(f.hunks.size(), 1u);
  EXPECT_EQ(f.hunks[0].header, "@@ -10,3 +12,4 @@ - (void)run");
  // An empty line number stands for the side on which the line does not exist.
  struct Want {
    std::string kind;
    std::string content;
    std::optional<uint32_t> old_line;
    std::optional<uint32_t> new_line;
  };
  std::vector<Want> want = {
      {"context", "keep", 10, 12},
      {"del", "-- old dashes", 11, std::nullopt},
      {"add", "++ b/not a header", std::nullopt, 13},
      {"add", "added", std::nullopt, 14},
      {"context", "tail", 12, 15},
  };
  ASSERT_EQ(f.hunks[0].lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const DiffLine& l = f.hunks[0].lines[i];
    EXPECT_EQ(l.kind, want[i].kind) << i;
    EXPECT_EQ(l.content, want[i].content) << i;
    EXPECT_EQ(l.oldLine, want[i].old_line) << i;
    EXPECT_EQ(l.newLine, want[i].new_line) << i;
  }
}

// Four files follow each other without a separator, so each "diff --git" line has to close the
// file before it. Not every file has "---" and "+++" lines or hunks: the binary one and the pure
// rename have neither, and the deleted one names /dev/null as its new side.
TEST(ParseUnifiedDiff, FileHeaders) {
  std::string text =
      "diff --git a/gone.txt b/gone.txt\n"
      "deleted file mode 100644\n"
      "--- a/gone.txt\n"
      "+++ /dev/null\n"
      "@@ -1 +0,0 @@\n"
      "-bye\n"
      "diff --git a/new.bin b/new.bin\n"
      "new file mode 100644\n"
      "Binary files /dev/null and b/new.bin differ\n"
      "diff --git a/old name.txt b/new name.txt\n"
      "similarity index 100%\n"
      "rename from old name.txt\n"
      "rename to new name.txt\n"
      "diff --git \"a/caf\\303\\251.txt\" \"b/caf\\303\\251.txt\"\n"
      "--- \"a/caf\\303\\251.txt\"\n"
      "+++ \"b/caf\\303\\251.txt\"\n"
      "@@ -x +y @@\n"
      "+q\n";
  std::vector<DiffFile> files = parse_unified_diff(text);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_TRUE(files[0].isDeleted);
  EXPECT_FALSE(files[0].isNew);
  EXPECT_EQ(files[0].deleted, 1u);
  EXPECT_TRUE(files[1].isNew);
  EXPECT_TRUE(files[1].isBinary);
  EXPECT_TRUE(files[1].hunks.empty());
  // With 100% similarity git prints no hunk, so this entry exists only through its header lines.
  // Both names contain a space, which means that splitting the "diff --git" line at spaces would
  // not find them.
  EXPECT_EQ(files[2].path, "new name.txt");
  EXPECT_EQ(files[2].oldPath, std::optional<std::string>("old name.txt"));
  // The doubled backslashes put git's octal escapes into the text as plain characters, and they
  // are expected back undecoded, quotes included.
  EXPECT_EQ(files[3].path, "\"a/caf\\303\\251.txt\" \"b/caf\\303\\251.txt\"") << "quoted paths are kept as printed";
  ASSERT_EQ(files[3].hunks.size(), 1u);
  // Neither "-x" nor "+y" holds a number, yet the hunk and its added line are kept.
  EXPECT_EQ(files[3].hunks[0].lines[0].newLine, std::optional<uint32_t>(0)) << "unreadable starts count from 0";
}

// The two hunks hold 1200 lines of 500 bytes, 600000 in all, and share one budget: the sum of what
// is left in both is compared with the limit. Cutting removes lines only; the added count still
// describes the whole change, and a hunk stays in the list whatever it loses.
TEST(ApplyLineLimit, KeepsCountsAndCutsLines) {
  DiffFile f;
  f.added = 1200;
  std::string line(499, 'x');  // 500 bytes with its line end
  for (int h = 0; h < 2; ++h) {
    DiffHunk hunk{"@@ -1 +1 @@", {}};
    for (int i = 0; i < 600; ++i) hunk.lines.push_back(DiffLine{"add", line, std::nullopt, uint32_t(i + 1)});
    f.hunks.push_back(hunk);
  }
  apply_line_limit(f);
  EXPECT_TRUE(f.truncated);
  EXPECT_EQ(f.added, 1200u);
  ASSERT_EQ(f.hunks.size(), 2u);
  size_t kept = f.hunks[0].lines.size() + f.hunks[1].lines.size();
  // Integer division rounds the limit down to whole lines, so the check does not depend on the
  // limit being a multiple of 500. A limit of 1250, for example, would leave 2 lines and 1000
  // bytes.
  EXPECT_EQ(kept * 500, kMaxFileLineBytes / 500 * 500);
  EXPECT_LE(kept * 500, kMaxFileLineBytes);

  // A file below the limit must come through unchanged and without the truncated mark.
  DiffFile small;
  small.hunks.push_back(DiffHunk{"@@", {DiffLine{"add", "x", std::nullopt, 1}}});
  apply_line_limit(small);
  EXPECT_FALSE(small.truncated);
  EXPECT_EQ(small.hunks[0].lines.size(), 1u);
}

// Both folders give isGitRepo false, but they differ in the error: a plain folder passes on git's
// message, while the inside of .git, where a repository exists but no work tree, gives an empty
// result without an error.
TEST(DiffWorktree, OutsideAndInsideTheGitFolder) {
  fs::path plain = Sandbox::get().fresh("diff-plain");
  GitDiff outside = diff_worktree(plain.string());
  EXPECT_FALSE(outside.isGitRepo);
  EXPECT_NE(outside.error.find("not a git repository"), std::string::npos) << outside.error;

  fs::path repo = make_repo("diff-dotgit");
  GitDiff in_git = diff_worktree((repo / ".git").string());
  EXPECT_FALSE(in_git.isGitRepo);
  EXPECT_EQ(in_git.error, "");
  EXPECT_TRUE(in_git.files.empty());
}

// The edits are chosen so that added plus deleted lines give different sums: new/untracked.txt 5,
// a.txt 2+1=3, b.txt 1+1=2, gone.txt 1. The rename, the binary file, the empty file and the link
// all have 0, which leaves their order to the tie rule.
TEST(DiffWorktree, ChangesRenamesAndUntrackedFilesInOrderOfSize) {
  fs::path repo = make_repo("diff-main", {{"a.txt", "1\n2\n3\n"}, {"b.txt", "b\n"}, {"old.txt", "same\n"},
                                          {"gone.txt", "g\n"}});
  write_file(repo / "a.txt", "1\nTWO\n3\nfour\n");
  write_file(repo / "b.txt", "B\n");
  // git mv also stages the move. Renaming on disk alone would leave renamed.txt untracked, and a
  // diff could not pair it with old.txt.
  git(repo, {"mv", "old.txt", "renamed.txt"});
  fs::remove(repo / "gone.txt");
  write_file(repo / "new/untracked.txt", "u1\r\nu2\nu3\nu4\nu5\n");
  // The length is passed because the data begins with a NUL; without it the string would end there
  // and the file would be empty.
  write_file(repo / "bin.dat", std::string("\0abc", 4));
  write_file(repo / "empty.txt", "");
  fs::create_symlink("/etc/passwd", repo / "passwd-link");

  GitDiff d = diff_worktree((repo / "new").string());
  ASSERT_TRUE(d.isGitRepo);
  EXPECT_FALSE(d.noHead);
  EXPECT_EQ(d.error, "");
  const DiffFile* a = find(d, "a.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->added, 2u);
  EXPECT_EQ(a->deleted, 1u);
  const DiffFile* renamed = find(d, "renamed.txt");
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->oldPath, std::optional<std::string>("old.txt"));
  ASSERT_NE(find(d, "gone.txt"), nullptr);
  EXPECT_TRUE(find(d, "gone.txt")->isDeleted);

  // Read from the top level although the diff was asked for a subfolder.
  const DiffFile* u = find(d, "new/untracked.txt");
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(u->isNew);
  EXPECT_EQ(u->added, 5u);
  ASSERT_EQ(u->hunks.size(), 1u);
  // git prints no hunk for an untracked file, so this header is built by the library and carries
  // the line count, 5.
  EXPECT_EQ(u->hunks[0].header, "@@ 未跟踪文件 · 全 5 行 @@");
  // The file has "u1\r\n" on disk; the carriage return is dropped just as it is for parsed hunks.
  EXPECT_EQ(u->hunks[0].lines[0].content, "u1");
  EXPECT_EQ(u->hunks[0].lines[4].newLine, std::optional<uint32_t>(5));
  EXPECT_TRUE(find(d, "bin.dat")->isBinary);
  EXPECT_TRUE(find(d, "bin.dat")->hunks.empty());
  EXPECT_EQ(find(d, "empty.txt")->added, 0u);
  const DiffFile* link = find(d, "passwd-link");
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->hunks.empty()) << "an untracked link is not followed";

  // Largest change first; equal sums keep diff order, untracked after changed ones.
  EXPECT_EQ(d.files.front().path, "new/untracked.txt");
  std::vector<std::string> order = paths(d);
  // A name that is not in the list gets the position order.size(), so a missing file on the left
  // side of a comparison fails it.
  auto pos = [&](const std::string& p) { return std::find(order.begin(), order.end(), p) - order.begin(); };
  EXPECT_LT(pos("a.txt"), pos("b.txt"));
  EXPECT_LT(pos("b.txt"), pos("gone.txt")) << "b.txt (2) before gone.txt (1)";
  EXPECT_LT(pos("renamed.txt"), pos("bin.dat")) << "sum 0: diff order, then untracked";
}

TEST(DiffWorktree, NoCommitsShowsStagedFiles) {
  // An empty file list makes make_repo stop after git init, so HEAD points to a branch without a
  // commit.
  fs::path repo = make_repo("diff-nohead", {});
  write_file(repo / "staged.txt", "s\n");
  git(repo, {"add", "staged.txt"});
  write_file(repo / "loose.txt", "l\nl\n");
  GitDiff d = diff_worktree(repo.string());
  EXPECT_TRUE(d.isGitRepo);
  EXPECT_TRUE(d.noHead);
  // loose.txt has two added lines and staged.txt one, so the untracked file comes first here: size
  // counts before the order in which files were found.
  EXPECT_EQ(paths(d), (std::vector<std::string>{"loose.txt", "staged.txt"}));
  EXPECT_TRUE(find(d, "staged.txt")->isNew);
}

// Covers two limits for untracked files: how many bytes are read and how far a NUL byte is
// searched for. A NUL at index 8191 is the 8192nd byte and marks the file as binary; one at index
// 8192 lies just outside the searched part, and the file counts as text.
TEST(DiffWorktree, UntrackedLimits) {
  fs::path repo = make_repo("diff-untracked");
  // Each appended line has 37 bytes, so the loop stops after 8109 lines with 300033 bytes, which
  // has to stay above kMaxUntrackedBytes for the cut to happen.
  std::string text;
  while (text.size() < 300000) text += "0123456789abcdefghijklmnopqrstuvwxyz\n";
  write_file(repo / "long.txt", text);
  std::string nul_8191(8191, 'a');
  nul_8191 += '\0';
  write_file(repo / "nul-8191.txt", nul_8191);
  std::string nul_8192(8192, 'a');
  nul_8192 += '\0';
  write_file(repo / "nul-8192.txt", nul_8192);
  GitDiff d = diff_worktree(repo.string());
  const DiffFile* l = find(d, "long.txt");
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->truncated);
  size_t bytes = 0;
  for (const DiffLine& line : l->hunks[0].lines) bytes += line.content.size() + 1;
  // The sum counts one line end for every line, also for the last one, which was cut before its
  // own. That explains the extra 1, and it holds as long as the limit is not a multiple of the
  // 37-byte line length.
  EXPECT_EQ(bytes, kMaxUntrackedBytes + 1) << "the cut line has no line end";
  EXPECT_TRUE(find(d, "nul-8191.txt")->isBinary);
  EXPECT_FALSE(find(d, "nul-8192.txt")->isBinary);
}

// Tracked changes fill the list first and untracked files get only the places left. With 350
// changes there are none; with 299 there is exactly one. Numbering from 1000 keeps all names the
// same length, so git's name order is also the numeric order.
TEST(DiffWorktree, FileCapAppliesBeforeUntrackedFiles) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 350; ++i) files.push_back({"f" + std::to_string(1000 + i) + ".txt", "x\n"});
  fs::path repo = make_repo("diff-cap", files);
  for (int i = 0; i < 350; ++i) write_file(repo / ("f" + std::to_string(1000 + i) + ".txt"), "y\n");
  write_file(repo / "untracked.txt", "u\n");
  GitDiff full = diff_worktree(repo.string());
  ASSERT_EQ(full.files.size(), kMaxDiffFiles);
  EXPECT_EQ(find(full, "untracked.txt"), nullptr);
  EXPECT_EQ(full.files.front().path, "f1000.txt");
  // Each changed file has the same sum of 2, so sorting keeps the diff order and the cap leaves
  // the first 300 names, f1000 to f1299.
  EXPECT_EQ(full.files.back().path, "f1299.txt");

  // Restores the tracked files only; untracked.txt stays and competes with untracked2.txt for the
  // last place. It wins because "." sorts before "2".
  git(repo, {"checkout", "--", "."});
  for (int i = 0; i < 299; ++i) write_file(repo / ("f" + std::to_string(1000 + i) + ".txt"), "y\n");
  write_file(repo / "untracked2.txt", "u\n");
  GitDiff room = diff_worktree(repo.string());
  ASSERT_EQ(room.files.size(), kMaxDiffFiles);
  EXPECT_NE(find(room, "untracked.txt"), nullptr) << "one untracked file fits";
  EXPECT_EQ(find(room, "untracked2.txt"), nullptr);
}

// The committed content of a.txt is deleted from the object store, so git still knows the
// repository and sees the change but cannot produce the old side. The result has to carry an
// error, since an empty file list would look like a clean tree.
TEST(DiffWorktree, FailingDiffIsAnErrorNotAnEmptyResult) {
  fs::path repo = make_repo("diff-broken", {{"a.txt", "original content\n"}});
  write_file(repo / "a.txt", "changed\n");
  std::string blob = git(repo, {"rev-parse", "HEAD:a.txt"});
  // rev-parse ends its output with a line feed, which must not become part of the file name below.
  blob.pop_back();
  // git stores a loose object in a folder named by the first two digits of its id, in a file named
  // by the rest.
  fs::remove(repo / ".git/objects" / blob.substr(0, 2) / blob.substr(2));
  GitDiff d = diff_worktree(repo.string());
  EXPECT_TRUE(d.isGitRepo);
  EXPECT_FALSE(d.error.empty());
}

// Two key orders are fixed for the same data. to_json keeps one set order, starting with
// isGitRepo, while the phone message sorts keys alphabetically at each level, so "error" precedes
// "files" and "added" precedes "deleted".
TEST(GitDiffJson, KeyOrdersForTheDesktopAndThePhone) {
  GitDiff d;
  d.isGitRepo = true;
  DiffFile f;
  f.path = "p";
  f.added = 1;
  f.hunks.push_back(DiffHunk{"@@ -0,0 +1 @@", {DiffLine{"add", "x", std::nullopt, 1}}});
  d.files.push_back(f);
  EXPECT_EQ(core::json::to_compact(to_json(d)),
            R"({"isGitRepo":true,"noHead":false,"files":[{"path":"p","oldPath":null,"added":1,"deleted":0,)"
            R"("isNew":false,"isDeleted":false,"isBinary":false,"truncated":false,"hunks":[{"header":"@@ -0,0 +1 @@",)"
            R"("lines":[{"kind":"add","content":"x","oldLine":null,"newLine":1}]}]}],"error":""})");
  std::string phone = git_diff_phone_message("/p", "r1", "t1", d);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(phone.rfind(R"({"projectPath":"/p","reqId":"r1","result":{"error":"","files":[{"added":1,"deleted":0,"hunks":)", 0), 0u)
      << phone;
  EXPECT_NE(phone.find(R"("tabId":"t1","type":"gitDiff"})"), std::string::npos) << phone;

  std::vector<std::string> posted;
  fs::path repo = make_repo("diff-job");
  // The result is read right after the call, so the job must post before it returns, and exactly
  // once even when nothing has changed.
  run_phone_diff_job(repo.string(), "r", "t", [&](std::string m) { posted.push_back(std::move(m)); });
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_NE(posted[0].find(R"("isGitRepo":true)"), std::string::npos);
}

}  // namespace
}  // namespace quelt_lib::gitdiff
