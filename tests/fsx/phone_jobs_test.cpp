/*
 * Runs each file job with a callback that collects its JSON replies, then checks the reply and,
 * where it matters, what is left on disk. A shared helper turns the callback into a return value
 * and fails unless exactly one reply came. Successful and failed operations share one reply shape,
 * while reading and searching have their own. The tests work in named sandbox folders but share
 * one data home, so the test that blocks the trash has to put it back.
 */
#include "fsx/phone_jobs.hpp"

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "fsx/paths.hpp"
#include "gitdiff/test_sandbox.hpp"

namespace quelt_lib::fsx {
namespace {

namespace fs = std::filesystem;
using quelt_test::Sandbox;
using quelt_test::write_file;

// Runs a job and returns the one reply it sent.
template <class Job>
ordered_json reply_of(Job job) {
  // The callback refers to this local list, so a job has to send its reply before it returns.
  std::vector<ordered_json> replies;
  job([&](ordered_json j) { replies.push_back(std::move(j)); });
  EXPECT_EQ(replies.size(), 1u) << "a job answers exactly once";
  // EXPECT does not end the function, so a job that never answered yields a null value here
  // instead of front() on an empty vector.
  return replies.empty() ? ordered_json() : replies.front();
}

// Joins the keys in the order they are stored, each followed by a comma, so one string comparison
// checks both which keys exist and their order. An object with op and path gives "op,path,".
std::string keys(const ordered_json& j) {
  std::string out;
  for (auto it = j.begin(); it != j.end(); ++it) out += it.key() + ",";
  return out;
}

TEST(PhoneJobs, RepliesCarryTheirOperationAndKeysInByteOrder) {
  fs::path dir = Sandbox::get().fresh("jobs");
  write_file(dir / "a.txt", "a");
  fs::create_directories(dir / "dest");
  // The destination is a folder, and the reply names the file created in it, dest/a.txt. Comparing
  // the whole text also pins the key order, since ordered_json writes keys in the order they were
  // inserted.
  ordered_json ok = reply_of([&](auto send) { fs_copy_job((dir / "a.txt").string(), (dir / "dest").string(), send); });
  EXPECT_EQ(core::json::to_compact(ok),
            R"({"op":"copy","path":")" + (dir / "dest/a.txt").string() + R"(","type":"fsOk"})");

  ordered_json root = reply_of([&](auto send) { fs_delete_job("/", send); });
  EXPECT_EQ(core::json::to_compact(root),
            std::string(R"({"message":")") + kRootRefused + R"(","op":"delete","type":"fsError"})");

  ordered_json deleted = reply_of([&](auto send) { fs_delete_job((dir / "a.txt").string(), send); });
  EXPECT_EQ(deleted["type"], "fsOk");
  EXPECT_EQ(deleted["path"], (dir / "a.txt").string());
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
}

TEST(PhoneJobs, PathsWithANulByteOrRelativeOnesAreRefusedBeforeAnythingIsTouched) {
  fs::path dir = Sandbox::get().fresh("jobs-refused");
  write_file(dir / "dir/child", "child");
  write_file(dir / "a.zip", "not read");
  const std::string d = dir.string();
  // The length is needed: built from the literal alone, the string would end at the NUL and be
  // empty.
  const std::string nul("\0", 1);
  const std::vector<std::string> before = quelt_test::tree_of(dir);
  const std::string refused_nul = core::kPathHoldsNul;
  struct Case {
    std::function<void(const ReplyFn&)> job;
    std::string message;
  };
  // The bad path appears as source, as destination and inside the zip list, since each position
  // has to be checked. For a relative path the message repeats the offending argument: the move
  // row has a good source and names "dir", its destination.
  const Case cases[] = {
      {[&](const ReplyFn& send) { fs_delete_job(d + "/dir" + nul + "/child", send); }, refused_nul},
      {[&](const ReplyFn& send) { fs_delete_job("dir/child", send); }, "只接受绝对路径: dir/child"},
      {[&](const ReplyFn& send) { fs_copy_job(d + "/dir/child", d + nul + "/x", send); }, refused_nul},
      {[&](const ReplyFn& send) { fs_move_job(d + "/dir/child", "dir", send); }, "只接受绝对路径: dir"},
      {[&](const ReplyFn& send) { fs_zip_job({d + "/dir" + nul}, d + "/out.zip", send); }, refused_nul},
      {[&](const ReplyFn& send) { fs_zip_job({d + "/dir"}, "out.zip", send); }, "只接受绝对路径: out.zip"},
      {[&](const ReplyFn& send) { fs_unzip_job(d + "/a.zip", d + "/dir" + nul + "x", send); }, refused_nul},
  };
  for (const Case& c : cases) {
    ordered_json r = reply_of(c.job);
    EXPECT_EQ(r["type"], "fsError") << r.dump();
    EXPECT_EQ(r["message"], c.message) << r.dump();
  }
  // A C file call would stop at the NUL and see dir/child, which exists, so only a check on the
  // full string gives this error.
  ordered_json read = reply_of([&](auto send) { fs_read_job(d + "/dir/child" + nul, send); });
  EXPECT_EQ(read["type"], "fileError");
  EXPECT_EQ(read["message"], refused_nul);
  // A refused search keeps its usual shape, with an empty list plus an error text, rather than
  // becoming an fsError.
  ordered_json search = reply_of([&](auto send) { fs_search_job(".", "child", send); });
  EXPECT_EQ(search["entries"], ordered_json::array());
  EXPECT_EQ(search["error"], "只接受绝对路径: .");
  EXPECT_EQ(quelt_test::tree_of(dir), before);
}

TEST(PhoneJobs, MoveWhoseSourceCannotBeTrashed) {
  fs::path dir = Sandbox::get().fresh("jobs-move");
  write_file(dir / "holder/item.txt", "i");
  fs::path trash = Sandbox::get().data_home() / "Trash";
  fs::path saved = Sandbox::get().data_home() / "Trash.jobs";
  if (fs::exists(trash)) fs::rename(trash, saved);
  // A plain file where the Trash folder belongs makes trashing fail, because no folders can be
  // created beneath it. Any trash from earlier tests was renamed aside first.
  write_file(trash, "blocked");
  ordered_json r = reply_of([&](auto send) { fs_move_job((dir / "holder/item.txt").string(), (dir / "holder").string(), send); });
  // Put back before the checks, so the shared data home is restored whatever they find.
  fs::remove(trash);
  if (fs::exists(saved)) fs::rename(saved, trash);
  EXPECT_EQ(r["type"], "fsError");
  EXPECT_EQ(r["op"], "move");
  // rfind with position 0 tests for a prefix. It says the copy was made but deleting the source
  // failed; the reason that follows is left open.
  EXPECT_EQ(r["message"].get<std::string>().rfind("已复制到目标，但源删除失败: ", 0), 0u) << r.dump();
}

TEST(PhoneJobs, SearchAnswersWithRootAndUntrimmedQuery) {
  fs::path dir = Sandbox::get().fresh("jobs-search");
  write_file(dir / "Found.txt", "");
  // The spaces and the lower case do not prevent the match with Found.txt, yet the reply returns
  // the query exactly as sent.
  ordered_json hit = reply_of([&](auto send) { fs_search_job(dir.string(), " found ", send); });
  EXPECT_EQ(keys(hit), "entries,query,root,type,");
  EXPECT_EQ(hit["query"], " found ");
  ASSERT_EQ(hit["entries"].size(), 1u);
  EXPECT_EQ(keys(hit["entries"][0]), "isDir,mtimeMs,name,path,size,");

  ordered_json missing = reply_of([&](auto send) { fs_search_job("/no/such", "x", send); });
  EXPECT_EQ(core::json::to_compact(missing),
            R"({"entries":[],"error":"目录不存在: /no/such","query":"x","root":"/no/such","type":"searchResults"})");
}

TEST(PhoneJobs, ReadAnswersWithThePreviewOrTheError) {
  fs::path dir = Sandbox::get().fresh("jobs-read");
  fs::path video = dir / "clip.mp4";
  write_file(video, "");
  // Extends the empty file to 30,000,000 bytes without writing any data, which is enough to get
  // the "toolarge" answer. The size is still reported, while content and mime stay empty.
  ASSERT_EQ(::truncate(video.c_str(), 30 * 1000 * 1000), 0);
  ordered_json big = reply_of([&](auto send) { fs_read_job(video.string(), send); });
  EXPECT_EQ(keys(big), "content,kind,mime,mtimeMs,path,size,type,");
  EXPECT_EQ(big["type"], "fileContent");
  EXPECT_EQ(big["kind"], "toolarge");
  EXPECT_EQ(big["content"], "");
  EXPECT_EQ(big["mime"], "");
  EXPECT_EQ(big["size"], 30000000u);
  EXPECT_GT(big["mtimeMs"].get<uint64_t>(), 0u);

  ordered_json missing = reply_of([&](auto send) { fs_read_job((dir / "gone.txt").string(), send); });
  // The js delimiter is needed because the message has a closing parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(core::json::to_compact(missing), R"js({"message":"No such file or directory (os error 2)","path":")js" +
                                                 (dir / "gone.txt").string() + R"js(","type":"fileError"})js");
}

TEST(PhoneJobs, ZipAndUnzipReportTheirPaths) {
  fs::path dir = Sandbox::get().fresh("jobs-zip");
  write_file(dir / "docs/a.md", "a");
  // The folder itself is packed, not just its contents, so unpacking into out gives out/docs/a.md.
  ordered_json zipped = reply_of([&](auto send) { fs_zip_job({(dir / "docs").string()}, (dir / "docs.zip").string(), send); });
  EXPECT_EQ(zipped["op"], "zip");
  EXPECT_EQ(zipped["path"], (dir / "docs.zip").string());
  fs::create_directories(dir / "out");
  ordered_json unzipped = reply_of([&](auto send) { fs_unzip_job((dir / "docs.zip").string(), (dir / "out").string(), send); });
  EXPECT_EQ(unzipped["op"], "unzip");
  EXPECT_EQ(unzipped["path"], (dir / "out").string());
  EXPECT_EQ(quelt_test::read_file(dir / "out/docs/a.md"), "a");
}

}  // namespace
}  // namespace quelt_lib::fsx
