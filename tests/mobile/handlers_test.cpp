// The phone's requests as the session hands them over: the route of every kind and the file switch,
// reading for edit and saving, the folder watch, pictures, git diff, downloads, the terminal
// viewers of two connections, projects, the desktop's requests, tunnels, window control, and the
// bounded runner of the slow requests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/thread.hpp"
#include "fsx/entries.hpp"
#include "mobile/frames.hpp"
#include "mobile/handlers.hpp"
#include "mobile/job_runner.hpp"
#include "mobile/phone_files.hpp"
#include "mobile/session.hpp"
#include "phone_link.hpp"
#include "state/app_state.hpp"
#include "support/temp_home.hpp"
#include "support/ui_capture.hpp"
#include "terminals/phone.hpp"
#include "tunnel/tunnel_state.hpp"
#include "tunnel/tunnel_status.hpp"

using namespace quelt_lib::mobile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so it is flushed and closed at the end of the statement and the
// caller can read the file, or its modification time, straight away. An existing file is
// truncated; binary mode keeps the bytes as given.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}
// A file that cannot be opened reads as an empty string, the same as an empty file, so a test that
// cares about presence checks fs::exists as well.
std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using J = nlohmann::json;
// Text that is not JSON makes the parser throw, and gtest reports the exception as a failure of
// the running test. A frame can therefore be indexed at once without a check here.
J parsed(const std::string& frame) { return J::parse(frame); }

// Drives phone sessions without a socket. A request goes in as text through send, and results are
// read from three places: the session's outbound queue (taken, await), the frames recorded by the
// direct callback, and the events captured for the desktop's interface. Sessions made by phone()
// share one AppState and one MobileState, so a test can watch two connections act on the same tab
// or project.
class PhoneRequests : public ::testing::Test {
 protected:
  void SetUp() override { install_phone_handlers(); }
  void TearDown() override {
    // The session tests of this binary expect a bare table.
    for (size_t k = 0; k < kMsgKinds; ++k) {
      // The cast relies on the kinds being numbered from 0 to kMsgKinds - 1 without gaps, which
      // the PhoneRoute test asserts. The handler table outlives a single test, so what SetUp
      // installs is cleared here for every kind but List.
      const auto kind = static_cast<MsgKind>(k);
      if (kind != MsgKind::List) set_phone_handler(kind, {});
    }
    // An empty function takes out the project registry that the addProject test installs, so no
    // later test can call into that test's AppState.
    install_add_project({});
  }

  // Each session gets its own connection id but a copy of the same handles. The id is what keeps
  // viewer counts, registered clients and serialize events of two phones apart.
  std::unique_ptr<PhoneSession> phone() {
    auto s = std::make_unique<PhoneSession>();
    s->connId = next_connection_id();
    s->handles = handles;
    // Captures the id by value and puts it in front of the frame, giving "3 {...}" for connection
    // 3, so that the single list shows which phone a frame was meant for. The mutex guards the
    // list against a call from another thread.
    s->direct = [this, id = s->connId](std::string frame) {
      std::lock_guard lock(directMu);
      direct.push_back(std::to_string(id) + " " + frame);
      return true;
    };
    return s;
  }
  // Takes the path of a real request: parse the text, then dispatch by kind. ASSERT_TRUE in a void
  // function leaves this function alone, so after an unparsable text the test records a failure
  // and carries on without having dispatched anything.
  void send(PhoneSession& s, const std::string& text) {
    auto m = deserialize_client_msg(text);
    ASSERT_TRUE(m) << text;
    dispatch_phone_message(s, *m);
  }
  void send(const std::string& text) { send(*session, text); }
  // take_all empties the queue, so each call gives the frames queued since the last one. Requests
  // handled on the loop have answered by the time send returns and can be read here at once; those
  // that go to a worker need await.
  static std::vector<std::string> taken(PhoneSession& s) {
    std::vector<std::string> out;
    for (OutboundMessage& m : s.outbound->take_all()) out.push_back(std::move(m.data));
    return out;
  }
  std::vector<std::string> taken() { return taken(*session); }
  // Waits for `n` frames from workers.
  std::vector<std::string> await(size_t n, std::chrono::milliseconds limit = 20s) {
    std::vector<std::string> got;
    // The result can hold more than n frames, since each round takes everything queued, or fewer
    // once the limit has passed. Callers check the size before they index into it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      for (std::string& f : taken()) got.push_back(std::move(f));
      if (got.size() < n) std::this_thread::sleep_for(5ms);
    }
    return got;
  }
  // Changes the setting under the config mutex because workers and handlers read the same
  // configuration. The next request sees the new value; nothing has to be reinstalled.
  void fs_switch(bool on) {
    std::lock_guard lock(app->config.mu);
    app->config.value.settings.mobileFsEnabled = on;
  }
  // The number of phones looking at a tab and the number of output channels open for it are kept
  // separately, and the tests compare both: a channel can be gone while the count it belonged to
  // still has to be released.
  uint32_t viewers(const std::string& tab) { return quelt_test::phone_viewers(*app, tab); }
  size_t subscribers(const std::string& tab) { return quelt_test::phone_subscribers(*app, tab); }
  // Swaps the list for an empty one, so each call reports what the desktop was told since the
  // previous call. An entry is the event name, a space and the JSON payload, as in "mobile-inbound
  // {...}".
  std::vector<std::string> events() {
    std::lock_guard lock(ui.mu);
    return std::exchange(ui.events, {});
  }

  quelt_test::TempHome home;
  quelt_test::TempDir dir;
  UiCapture ui;
  std::shared_ptr<quelt_lib::AppState> app = std::make_shared<quelt_lib::AppState>(quelt_lib::Config{});
  GatewayHandles handles{std::make_shared<MobileState>(), app, nullptr, std::make_shared<quelt_lib::tunnel::TunnelState>()};
  // phone() runs here, during construction, and copies handles, which in turn holds app; both must
  // therefore stay declared above this member. directMu and direct may follow because the callback
  // touches them when it is called, not when it is made.
  std::unique_ptr<PhoneSession> session = phone();
  std::mutex directMu;
  std::vector<std::string> direct;
};

}  // namespace

// Pins down for each message kind whether it runs in the session, on the loop, on a worker or at
// the desktop, and which operation name the file switch refuses it under.
TEST(PhoneRoute, EveryKindRunsWhereItShouldAndTheFileSwitchGuardsItsRows) {
  using R = Runs;
  struct Row {
    MsgKind kind;
    Runs runs;
    const char* fsOp;
  };
  // FsWatch has no operation here although the next test expects it to be refused as "watch", so
  // that refusal does not come from the route. GitDiff is listed under Loop because its folder
  // check runs there; the diff itself goes to the connection's job runner.
  const Row rows[] = {
      {MsgKind::Hello, R::Session, nullptr},         {MsgKind::List, R::Session, nullptr},
      {MsgKind::ListSessions, R::Loop, nullptr},     {MsgKind::ListModels, R::Worker, nullptr},
      {MsgKind::ListQuota, R::Worker, nullptr},      {MsgKind::ListDir, R::Loop, nullptr},
      {MsgKind::ListRoots, R::Loop, nullptr},        {MsgKind::SearchFiles, R::Worker, nullptr},
      {MsgKind::AddProject, R::Loop, nullptr},       {MsgKind::FsCreate, R::Loop, "create"},
      {MsgKind::FsRename, R::Loop, "rename"},        {MsgKind::FsDelete, R::Worker, "delete"},
      {MsgKind::FsCopy, R::Worker, "copy"},          {MsgKind::FsMove, R::Worker, "move"},
      {MsgKind::FsZip, R::Worker, "zip"},            {MsgKind::FsUnzip, R::Worker, "unzip"},
      {MsgKind::FsReadText, R::Loop, "readText"},    {MsgKind::FsWriteText, R::Loop, "write"},
      {MsgKind::FsWatch, R::Loop, nullptr},          {MsgKind::FsUnwatch, R::Loop, nullptr},
      {MsgKind::History, R::Loop, nullptr},          {MsgKind::OptimizePrompt, R::Worker, nullptr},
      {MsgKind::ReadFile, R::Worker, nullptr},       {MsgKind::FsDownload, R::Worker, nullptr},
      {MsgKind::Attach, R::Loop, nullptr},           {MsgKind::Detach, R::Loop, nullptr},
      {MsgKind::Serialize, R::Loop, nullptr},        {MsgKind::Input, R::Loop, nullptr},
      {MsgKind::Image, R::Loop, nullptr},            {MsgKind::Resize, R::Loop, nullptr},
      {MsgKind::New, R::Desktop, nullptr},           {MsgKind::Resume, R::Desktop, nullptr},
      {MsgKind::Close, R::Desktop, nullptr},         {MsgKind::Answer, R::Desktop, nullptr},
      {MsgKind::QueueAdd, R::Desktop, nullptr},      {MsgKind::QueueRemove, R::Desktop, nullptr},
      {MsgKind::QueueClear, R::Desktop, nullptr},    {MsgKind::QueueSendNow, R::Desktop, nullptr},
      {MsgKind::GitDiff, R::Loop, nullptr},          {MsgKind::TunnelList, R::Loop, nullptr},
      {MsgKind::TunnelAdd, R::Loop, nullptr},        {MsgKind::TunnelUpdate, R::Loop, nullptr},
      {MsgKind::TunnelRemove, R::Loop, nullptr},     {MsgKind::TunnelToggle, R::Loop, nullptr},
      {MsgKind::TunnelSetMaster, R::Loop, nullptr},  {MsgKind::RemoteList, R::Loop, nullptr},
      {MsgKind::RemoteStart, R::Loop, nullptr},      {MsgKind::RemoteStop, R::Loop, nullptr},
      {MsgKind::RemoteNeedKey, R::Loop, nullptr},    {MsgKind::RemoteInput, R::Loop, nullptr},
      {MsgKind::RemoteKey, R::Loop, nullptr},        {MsgKind::RemoteAck, R::Loop, nullptr},
      {MsgKind::Ping, R::Session, nullptr},
  };
  // A kind added to the protocol fails here until it has a row. Together with the index check in
  // the loop this also proves that the rows are complete and free of duplicates.
  ASSERT_EQ(std::size(rows), kMsgKinds);
  for (size_t i = 0; i < kMsgKinds; ++i) {
    const Row& row = rows[i];
    ASSERT_EQ(static_cast<size_t>(row.kind), i) << "rows in the protocol's order";
    const Route got = phone_route(row.kind);
    EXPECT_EQ(got.runs, row.runs) << msg_spec(row.kind).type;
    // A null name in the table becomes an empty optional, so a row without an operation is
    // compared too: a kind that gained one by mistake would fail.
    EXPECT_EQ(got.fsOp, row.fsOp ? std::optional<std::string>(row.fsOp) : std::nullopt) << msg_spec(row.kind).type;
  }
}

// Goes through the file operations with the switch in its initial off state, then shows that
// listing and reading still work, and finally turns the switch on and repeats two of the refused
// requests.
TEST_F(PhoneRequests, WithTheSwitchOffTheFileChangesAreRefusedAndBrowsingStillWorks) {
  write_file(dir / "a.txt", "a");
  const std::string p = (dir / "a.txt").string();
  const std::pair<std::string, std::string> refused[] = {
      {R"({"type":"fsCreate","path":")" + p + R"(x","isDir":false})", "create"},
      {R"({"type":"fsRename","path":")" + p + R"(","newName":"b"})", "rename"},
      {R"({"type":"fsDelete","path":")" + p + R"("})", "delete"},
      {R"({"type":"fsCopy","src":")" + p + R"(","destDir":"/tmp"})", "copy"},
      {R"({"type":"fsMove","src":")" + p + R"(","destDir":"/tmp"})", "move"},
      {R"({"type":"fsZip","paths":[")" + p + R"("],"dest":")" + p + R"(.zip"})", "zip"},
      {R"({"type":"fsUnzip","path":")" + p + R"(","destDir":"/tmp"})", "unzip"},
      {R"({"type":"fsReadText","path":")" + p + R"("})", "readText"},
      {R"({"type":"fsWriteText","path":")" + p + R"(","content":"x"})", "write"},
      {R"({"type":"fsWatch","path":")" + dir.path().string() + R"("})", "watch"},
  };
  // Reading with taken instead of await is deliberate: even kinds that run on a worker, such as
  // delete or zip, must be refused before a job is made. Exactly one frame is expected, carrying
  // the operation's own name.
  for (const auto& [request, op] : refused) {
    send(request);
    EXPECT_EQ(taken(), std::vector<std::string>{fs_error_frame(op, kFsSwitchOff)}) << request;
  }
  // The refusal frame alone would not prove that nothing happened. The file must still exist after
  // the refused delete, move and rename, keep its content after the refused write, and have no new
  // neighbour after the refused create.
  EXPECT_TRUE(fs::exists(dir / "a.txt"));
  EXPECT_EQ(read_whole(dir / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(p + "x"));

  send(R"({"type":"listDir","path":")" + dir.path().string() + R"("})");
  auto listed = taken();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(parsed(listed[0])["type"].get<std::string>(), "dirList");
  EXPECT_EQ(parsed(listed[0])["entries"][0]["name"].get<std::string>(), "a.txt");
  send(R"({"type":"listDir","path":")" + (dir / "none").string() + R"("})");
  listed = taken();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(parsed(listed[0])["type"].get<std::string>(), "dirError");
  // rfind with position 0 can match at the start alone, so this means "begins with". The rest of
  // the message is the system's reason and is left open.
  EXPECT_EQ(parsed(listed[0])["message"].get<std::string>().rfind("读取目录失败: ", 0), 0u);
  send(R"({"type":"listRoots"})");
  listed = taken();
  ASSERT_EQ(listed.size(), 1u);
  const J roots = parsed(listed[0])["entries"];
  EXPECT_EQ(roots[0]["path"].get<std::string>(), "/");
  EXPECT_EQ(roots[1]["name"].get<std::string>(), "主目录");
  EXPECT_EQ(roots[1]["path"].get<std::string>(), home.home().string());
  // Unwatching with no watch running gives no reply. A frame from it would be queued ahead of the
  // file content and would fail the checks on the next answer.
  send(R"({"type":"fsUnwatch"})");
  send(R"({"type":"readFile","path":")" + p + R"("})");
  listed = await(1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(parsed(listed[0])["type"].get<std::string>(), "fileContent");

  fs_switch(true);
  send(R"({"type":"fsCreate","path":")" + p + R"(x","isDir":false})");
  EXPECT_EQ(taken(), std::vector<std::string>{R"({"op":"create","path":")" + p + R"(x","type":"fsOk"})"});
  send(R"({"type":"fsDelete","path":")" + p + R"(x"})");
  listed = await(1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(parsed(listed[0])["type"].get<std::string>(), "fsOk");
}

// Checks both sides of the size limit and of the binary probe, the replacement of bad UTF-8, and
// that anything but a regular file is turned away without blocking.
TEST_F(PhoneRequests, ReadingForEditStopsAtTheCapAndTakesOnlyRegularFiles) {
  // Builds a text whose one NUL sits at index `at`, with nine more characters behind it, so the
  // NUL is not the last byte and the file is longer than the probed part even in the boundary
  // case.
  auto with_nul_at = [](size_t at) {
    std::string s(at + 10, 'x');
    s[at] = '\0';
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> error;  // none: opens
  };
  // A file of exactly kEditLimit bytes opens and one byte more is refused. The probe covers
  // indexes 0 to kEditProbeBytes - 1: a NUL on the last of these makes the file binary, while a
  // NUL one byte later goes unnoticed and the content comes back with it.
  const Case cases[] = {
      {"cap", std::string(kEditLimit, 'a'), std::nullopt},
      {"cap+1", std::string(kEditLimit + 1, 'a'), kEditTooLarge},
      {"nul-last-probed", with_nul_at(kEditProbeBytes - 1), kEditBinary},
      {"nul-past-probe", with_nul_at(kEditProbeBytes), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    write_file(dir / c.name, c.bytes);
    auto got = mobile_read_text((dir / c.name).string());
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(got->content, c.bytes) << c.name;
      EXPECT_EQ(got->mtimeMs, quelt_lib::fsx::file_mtime_ms((dir / c.name).string())) << c.name;
    }
  }
  // The literal is split because a hex escape takes as many hex digits as follow it, and "b" is
  // one. The lone 0xFF comes back as the three bytes EF BF BD, the UTF-8 form of the replacement
  // character.
  write_file(dir / "bad-utf8", "a\xff" "b");
  auto bad = mobile_read_text((dir / "bad-utf8").string());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->content, "a\xEF\xBF\xBD" "b");

  // Nothing here may wait on a writer or follow a link.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until somebody writes. No writer exists here, so a
  // reader that waited would hang the test instead of failing it.
  auto fifo = mobile_read_text((dir / "fifo").string());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), kNotRegular);
  // The link points to the file left by the "cap" row above, which opens when named directly. That
  // makes the link itself the reason for the refusal, so the row's name must stay in step with
  // this line.
  fs::create_symlink(dir / "cap", dir / "link");
  EXPECT_FALSE(mobile_read_text((dir / "link").string()));
  EXPECT_FALSE(mobile_read_text(dir.path().string()));
  auto dev = mobile_read_text("/dev/zero");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error(), kNotRegular);
  EXPECT_FALSE(mobile_read_text((dir / "missing").string()));

  fs_switch(true);
  send(R"({"type":"fsReadText","path":")" + (dir / "bad-utf8").string() + R"("})");
  EXPECT_EQ(taken(), std::vector<std::string>{fs_text_frame((dir / "bad-utf8").string(), "a\xEF\xBF\xBD" "b", bad->mtimeMs)});
  send(R"({"type":"fsReadText","path":")" + (dir / "fifo").string() + R"("})");
  EXPECT_EQ(taken(), std::vector<std::string>{fs_error_frame("readText", kNotRegular)});
}

// A save carries the modification time the phone saw when it read the file. A different time on
// disk gives a conflict and leaves the content alone; an expected time of 0 skips the comparison.
TEST_F(PhoneRequests, SavesWriteUnlessTheFileChangedSinceItWasRead) {
  fs_switch(true);
  const fs::path f = dir / "note.txt";
  write_file(f, "old");
  const uint64_t mtime = quelt_lib::fsx::file_mtime_ms(f.string());
  // Returns the single reply, or a text such as "frames: 0" when the count is wrong. That text
  // equals no frame and is not JSON, so both ways of checking the result fail on it.
  auto save = [&](const std::string& content, uint64_t expected) {
    send(R"({"type":"fsWriteText","path":")" + f.string() + R"(","content":")" + content +
         R"(","expectedMtimeMs":)" + std::to_string(expected) + "}");
    auto got = taken();
    return got.size() == 1 ? got[0] : std::string("frames: ") + std::to_string(got.size());
  };
  EXPECT_EQ(save("stale", mtime + 5000), fs_conflict_frame(f.string()));
  EXPECT_EQ(read_whole(f), "old");
  const std::string matched = save("matched", mtime);
  EXPECT_EQ(parsed(matched)["type"].get<std::string>(), "fsSaved");
  EXPECT_EQ(read_whole(f), "matched");
  EXPECT_EQ(parsed(matched)["mtimeMs"].get<uint64_t>(), quelt_lib::fsx::file_mtime_ms(f.string()));
  // 1 is simply a time the file does not have, so the save is refused; the same content with 0
  // then goes through. After the file is removed, even an outdated time is no conflict, and the
  // save creates it anew.
  EXPECT_EQ(parsed(save("forced", 1))["type"].get<std::string>(), "fsConflict");
  EXPECT_EQ(parsed(save("forced", 0))["type"].get<std::string>(), "fsSaved");
  EXPECT_EQ(read_whole(f), "forced");
  fs::remove(f);
  EXPECT_EQ(parsed(save("again", mtime))["type"].get<std::string>(), "fsSaved");
  EXPECT_EQ(read_whole(f), "again");
}

// Feeds the notice made-up times, so two seconds pass without sleeping and the result does not
// depend on the machine's speed.
TEST(QuietNoticeTest, ABurstGivesOneNoticeHalfASecondAfterItsLastChange) {
  QuietNotice notice;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  std::vector<int> fired;  // ms of each notice
  for (int ms = 0; ms <= 2000; ms += 10) {
    // Changes arrive at 0, 30, 60 and so on up to 270 ms. Each one restarts the quiet period, so
    // the notice is due at 270 + 500 = 770 ms. Polling on to 2000 ms shows that it is given once.
    const bool arrived = ms <= 270 && ms % 30 == 0;  // ten changes within 300 ms
    if (notice.pass(arrived, t0 + std::chrono::milliseconds(ms))) fired.push_back(ms);
  }
  // The last change is at 270 ms.
  EXPECT_EQ(fired, std::vector<int>{770});
  // With nothing pending, time alone gives no notice. A later change arms it again, and the notice
  // is due when exactly 500 ms have passed, not some time after.
  EXPECT_FALSE(notice.pass(false, t0 + 3s));
  EXPECT_FALSE(notice.pass(true, t0 + 4s));
  EXPECT_TRUE(notice.pass(false, t0 + 4s + 500ms));
}

// Follows one watch through a refused start, a real change in the folder and a second request made
// with the switch off, which reports an error and also ends the watch that was running.
TEST_F(PhoneRequests, AWatchTellsOfChangesAndARefusedOneStillEndsTheOld) {
  fs_switch(true);
  send(R"({"type":"fsWatch","path":")" + (dir / "missing").string() + R"("})");
  auto got = taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(parsed(got[0])["op"].get<std::string>(), "watch");
  EXPECT_FALSE(session->watch);

  send(R"({"type":"fsWatch","path":")" + dir.path().string() + R"("})");
  EXPECT_TRUE(taken().empty());
  ASSERT_TRUE(session->watch);
  auto start = std::chrono::steady_clock::now();
  write_file(dir / "new.txt", "x");
  std::vector<std::string> changed;
  for (int i = 0; i < 400 && changed.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    // The sleep lets the real change arrive, while the time handed over is counted at 10 ms a
    // round. The 400 rounds thus cover four seconds, well past the half second of quiet that the
    // notice needs, and bound the wait if none comes.
    poll_phone_watch(*session, start + std::chrono::milliseconds(10 * i));
    changed = taken();
  }
  EXPECT_EQ(changed, std::vector<std::string>{fs_changed_frame(dir.path().string())});

  fs_switch(false);
  send(R"({"type":"fsWatch","path":")" + dir.path().string() + R"("})");
  EXPECT_EQ(taken(), std::vector<std::string>{fs_error_frame("watch", kFsSwitchOff)});
  EXPECT_FALSE(session->watch);
}

// The extension comes from the leading bytes, and repeated saves into one folder must each get a
// path of their own.
TEST_F(PhoneRequests, PicturesAreNamedByTheirBytesAndNeverOverwriteEachOther) {
  // A beginning that is too short or unknown falls back to png. "\xFF\xD8" lacks the third byte
  // that would make it jpg, and "B" alone is not yet "BM".
  const std::pair<std::string, std::string> kinds[] = {
      {"\x89PNG\r\n", "png"}, {"\xFF\xD8\xFF\xE0", "jpg"}, {"GIF89a", "gif"}, {"RIFF....WEBP", "webp"},
      {"BMxx", "bmp"},        {"II*\0", "png"},           {"B", "png"},        {"", "png"},
      {"\xFF\xD8", "png"},    {"\x89PN", "png"},
  };
  for (const auto& [bytes, ext] : kinds) EXPECT_STREQ(mobile_image_extension(bytes), ext.c_str()) << bytes;

  auto folder = quelt_lib::core::private_temp_dir();
  ASSERT_TRUE(folder);
  std::set<std::string> paths;
  // Twenty saves in quick succession differ only in the number at their end. Reading each file
  // back and collecting the paths in a set shows that none shares or replaces another's file.
  for (int i = 0; i < 20; ++i) {
    auto saved = save_mobile_image("\xFF\xD8\xFF picture " + std::to_string(i));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(fs::path(*saved).parent_path(), *folder);
    EXPECT_EQ(fs::path(*saved).extension(), ".jpg");
    EXPECT_EQ(read_whole(*saved), "\xFF\xD8\xFF picture " + std::to_string(i));
    paths.insert(*saved);
  }
  EXPECT_EQ(paths.size(), 20u);

  const std::string png = "\x89PNG data";
  // The phone calls the picture x.jpg, but its bytes are those of a PNG, and the saved file must
  // end in .png: the name sent along does not decide the type.
  send(R"({"type":"image","tabId":"t","name":"x.jpg","data":")" + quelt_lib::core::base64_encode(png) + R"("})");
  auto frames = taken();
  ASSERT_EQ(frames.size(), 1u);
  const J ok = parsed(frames[0]);
  EXPECT_EQ(ok["type"].get<std::string>(), "imageOk");
  EXPECT_EQ(fs::path(ok["path"].get<std::string>()).extension(), ".png");
  EXPECT_EQ(read_whole(ok["path"].get<std::string>()), png);
  // Data that does not decode is dropped without a reply, unlike a refused file operation, which
  // answers with an error frame.
  send(R"({"type":"image","tabId":"t","data":"not base64!"})");
  EXPECT_TRUE(taken().empty());
  // The pictures lie in the private temporary folder rather than in this test's own directory, so
  // they are removed one by one.
  for (const std::string& p : paths) fs::remove(p);
  fs::remove(ok["path"].get<std::string>());
}

// First calls the folder check directly with prepared tabs and projects, then sends one refused
// request through the session to see the shape of the answer.
TEST_F(PhoneRequests, GitDiffReviewsOnlyATabsFolderOrARegisteredProject) {
  fs::create_directories(dir / "proj" / "sub");
  fs::create_symlink(dir / "proj", dir / "alias");
  // Resolved first, because the check returns and compares resolved paths, and the temporary
  // directory may itself be reached through a link.
  const std::string proj = fs::canonical(dir / "proj").string();
  const std::vector<MobileSessionMeta> tabs = {
      {"wt", "s", proj, "t", "idle", "", "/work/tree", "b"},
      {"plain", "s", proj, "t", "idle", "", "", ""},
      {"none", "s", "", "t", "idle", "", "", ""},
  };
  // The first registered project does not exist on disk. It must be passed over without ending the
  // search for the second.
  const std::vector<std::string> projects = {(dir / "gone").string(), proj};
  struct Case {
    std::string tabId, projectPath;
    std::string want;  // the folder, or the refusal
  };
  // A tab id decides alone: "wt" gives its worktree although the request names /elsewhere, and
  // "closed" is refused although proj is registered. Without a tab the path is resolved first, so
  // the alias and the ".." form both become proj, and the result must then equal a registered
  // project; a folder inside one is not enough.
  const Case cases[] = {
      {"wt", "/elsewhere", "/work/tree"},
      {"plain", "", proj},
      {"none", proj, kDiffNoFolder},
      {"closed", proj, kDiffTabGone},
      {"", "", kDiffNoProject},
      {"", (dir / "nowhere").string(), kDiffUnreachable},
      {"", (dir / "alias").string(), proj},
      {"", (dir / "proj" / ".." / "proj").string(), proj},
      {"", (dir / "proj" / "sub").string(), kDiffNotRegistered},
  };
  for (const Case& c : cases) {
    auto got = mobile_git_diff(c.tabId, c.projectPath, tabs, projects);
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.tabId << " " << c.projectPath;
  }

  send(R"({"type":"gitDiff","projectPath":")" + (dir / "proj" / "sub").string() + R"(","reqId":"r0"})");
  auto refused = taken();
  ASSERT_EQ(refused.size(), 1u);
  const J r = parsed(refused[0]);
  // A refusal still has the form of a diff answer, with an empty path and an empty file list, so
  // the phone finds the reason in result.error. The folder it asked about is not repeated.
  EXPECT_EQ(r["projectPath"].get<std::string>(), "");
  EXPECT_EQ(r["result"]["error"].get<std::string>(), kDiffNotRegistered);
  EXPECT_FALSE(r["result"]["isGitRepo"].get<bool>());
  EXPECT_EQ(r["result"]["files"].size(), 0u);
}

TEST_F(PhoneRequests, ADiffFinishedAfterAPeerResetReachesNobody) {
  fs::create_directories(dir / "proj");
  {
    std::lock_guard lock(app->config.mu);
    app->config.value.projects.push_back({fs::canonical(dir / "proj").string(), "proj", std::nullopt, false});
  }
  const std::string request = R"({"type":"gitDiff","projectPath":")" + (dir / "proj").string() + R"(","reqId":"r1"})";
  {
    // The worker computes, then waits for the lock the reset holds while it raises the epoch.
    std::unique_lock lock(session->gitDiff->mu);
    // Sent while this thread holds the epoch's mutex, so the handler itself must not lock it, or
    // the test would deadlock. The pause then gives the worker time to reach the lock.
    send(request);
    std::this_thread::sleep_for(300ms);
    // The guarded value is the epoch. The worker started under the old number, finds a new one
    // when it gets the lock, and drops its result. The same request sent afterwards starts under
    // the new number and is answered.
    ++session->gitDiff->value;
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(taken().empty());
  send(request);
  auto got = await(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(parsed(got[0])["reqId"].get<std::string>(), "r1");
  EXPECT_EQ(parsed(got[0])["projectPath"].get<std::string>(), fs::canonical(dir / "proj").string());
}

// Checks the order of frames for an empty file, a file of several chunks, and sources that fail
// before or after the start frame.
TEST_F(PhoneRequests, DownloadFramesFromStartToEndOrTheFirstError) {
  // Runs the job on the test's own thread and drains the queue afterwards. This works while the
  // frames fit into the job's allowance; with a much larger file the job would wait for a reader
  // that comes too late, and the test would hang.
  auto frames_of = [&](const fs::path& p) {
    auto sender = std::make_shared<Outbound>();
    mobile_download_job(p.string(), "q", sender);
    std::vector<J> out;
    for (OutboundMessage& m : sender->take_all()) out.push_back(parsed(m.data));
    return out;
  };
  auto types = [](const std::vector<J>& frames) {
    std::string s;
    for (const J& f : frames) s += f["type"].get<std::string>() + " ";
    return s;
  };
  write_file(dir / "empty", "");
  auto empty = frames_of(dir / "empty");
  EXPECT_EQ(types(empty), "dlStart dlEnd ");
  EXPECT_EQ(empty[0]["size"].get<uint64_t>(), 0u);

  // Two full chunks and one byte give chunks of kDownloadChunk, kDownloadChunk and 1. The
  // differing last byte makes the joined result show a lost or misplaced tail.
  std::string big(2 * kDownloadChunk + 1, 'x');
  big.back() = 'z';
  write_file(dir / "big", big);
  auto chunks = frames_of(dir / "big");
  ASSERT_EQ(types(chunks), "dlStart dlChunk dlChunk dlChunk dlEnd ");
  EXPECT_EQ(chunks[0]["size"].get<uint64_t>(), big.size());
  std::string joined;
  for (size_t i = 1; i <= 3; ++i) {
    auto bytes = quelt_lib::core::base64_decode(chunks[i]["data"].get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), i < 3 ? kDownloadChunk : 1u);
    joined += *bytes;
  }
  EXPECT_EQ(joined, big);
  for (const J& f : chunks) {
    EXPECT_EQ(f["reqId"].get<std::string>(), "q");
    EXPECT_EQ(f["path"].get<std::string>(), (dir / "big").string());
  }

  // A folder can be opened but not read, so the error follows the start frame. A missing file, a
  // FIFO and a device fail earlier and give the error alone. In no case does an end frame follow
  // an error.
  auto folder = frames_of(dir.path());
  ASSERT_EQ(types(folder), "dlStart dlError ");
  EXPECT_EQ(folder[1]["message"].get<std::string>().rfind("读取失败：", 0), 0u);
  auto missing = frames_of(dir / "missing");
  ASSERT_EQ(types(missing), "dlError ");
  EXPECT_EQ(missing[0]["message"].get<std::string>().rfind("打开失败：", 0), 0u);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = frames_of(dir / "fifo");
  ASSERT_EQ(types(fifo), "dlError ");
  EXPECT_EQ(fifo[0]["message"].get<std::string>(), std::string("打开失败：") + kNotRegular);
  EXPECT_EQ(types(frames_of("/dev/zero")), "dlError ");
}

TEST_F(PhoneRequests, ADownloadWaitsForItsPhoneAndStopsWhenThePhoneGoes) {
  // Large enough that the job cannot queue it all, which is what makes it wait for the phone.
  write_file(dir / "large", std::string(32 * kDownloadChunk, 'y'));
  auto sender = std::make_shared<Outbound>();
  std::atomic<bool> done{false};
  std::thread job([&] {
    mobile_download_job((dir / "large").string(), "q", sender);
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  // Nobody drained: the job waits with no more than its allowance queued.
  EXPECT_FALSE(done);
  size_t queued = 0;
  for (OutboundMessage& m : sender->take_all()) queued += m.data.size();
  // The allowance is checked against whole frames, and Base64 makes a chunk a third larger. The
  // two extra chunks leave room for a frame that passes the mark.
  EXPECT_LE(queued, kDownloadQueued + 2 * kDownloadChunk);
  EXPECT_GT(queued, 0u);
  // Closing the queue is the sole signal that the phone has gone. A job that missed it would keep
  // waiting and join would not return.
  sender->close();
  job.join();
  EXPECT_TRUE(done);
}

// Attaching and detaching by two connections must leave a count that each can lower by its own
// share and no more.
TEST_F(PhoneRequests, ViewerCountsBelongToTheConnectionThatRaisedThem) {
  auto other = phone();
  {
    std::lock_guard lock(app->outputTails->mu);
    app->outputTails->value["t"].append("earlier");
  }
  // Attaching the same tab twice raises the count and opens a channel once, yet each attach is
  // answered in full: the earlier output goes out through the direct callback and the desktop is
  // asked to serialize.
  send(R"({"type":"attach","tabId":"t"})");
  send(R"({"type":"attach","tabId":"t"})");
  EXPECT_EQ(viewers("t"), 1u);
  EXPECT_EQ(subscribers("t"), 1u);
  {
    std::lock_guard lock(directMu);
    const std::string tail = std::to_string(session->connId) + " " + quelt_lib::mobile::data_frame("t", "earlier");
    EXPECT_EQ(direct, (std::vector<std::string>{tail, tail}));
  }
  const std::string serialize = R"(mobile-inbound {"connId":)" + std::to_string(session->connId) +
                                R"(,"kind":"serialize","tabId":"t"})";
  EXPECT_EQ(events(), (std::vector<std::string>{serialize, serialize}));

  struct Step {
    PhoneSession* who;
    std::string request;
    uint32_t viewers;
    bool refit;
  };
  // Starting from one viewer the count runs 2, 1, 1, 1, 0. The repeated detach and the one for a
  // tab that was never attached change nothing, and the refit event comes with the step that
  // reaches 0, when no phone needs the tab any more.
  const Step steps[] = {
      {other.get(), R"({"type":"attach","tabId":"t"})", 2, false},
      {session.get(), R"({"type":"detach","tabId":"t"})", 1, false},
      {session.get(), R"({"type":"detach","tabId":"t"})", 1, false},  // again: not the other's count
      {session.get(), R"({"type":"detach","tabId":"never"})", 1, false},
      {other.get(), R"({"type":"detach","tabId":"t"})", 0, true},
  };
  for (const Step& s : steps) {
    send(*s.who, s.request);
    EXPECT_EQ(viewers("t"), s.viewers) << s.request;
    bool refit = false;
    for (const std::string& e : events()) refit |= e == R"(mobile-inbound {"kind":"refit","tabId":"t"})";
    EXPECT_EQ(refit, s.refit) << s.request;
  }
  EXPECT_EQ(subscribers("t"), 0u);

  // A tab whose output channel closed has left the attached set; its count is still released.
  send(R"({"type":"attach","tabId":"u"})");
  send(*other, R"({"type":"attach","tabId":"u"})");
  EXPECT_EQ(viewers("u"), 2u);
  // As when the tab's reader drops the sending end.
  quelt_lib::terminals::pty_detach_subscriber(*app, "u", session->attached.at("u").id);
  // Puts the session into the state after the channel closed: the tab is out of the attached set
  // while the record of the raised count remains. Releasing must work from that record. The second
  // release finds it used up and must not take the other phone's share.
  session->attached.clear();
  release_phone_connection(*session);
  EXPECT_EQ(viewers("u"), 1u);
  release_phone_connection(*session);
  EXPECT_EQ(viewers("u"), 1u);
  release_phone_connection(*other);
  EXPECT_EQ(viewers("u"), 0u);
  EXPECT_EQ(subscribers("u"), 0u);
}

// The session waits on its socket: an attached tab's output must end that wait as a queued frame
// does, or it sits out the read limit.
TEST_F(PhoneRequests, AnAttachedTabsOutputWakesTheConnectionUntilThePhoneGoes) {
  std::atomic<int> wakes{0};
  session->outbound->set_wake([&] { ++wakes; });
  send(R"({"type":"attach","tabId":"t"})");
  // Stands in for the tab's reader and passes the bytes to every subscriber under the same lock.
  // The result of sending is ignored because the wake counter is what this test looks at.
  auto output = [&](std::string_view bytes) {
    std::lock_guard lock(app->phoneSubscribers->mu);
    for (auto& s : app->phoneSubscribers->value["t"]) (void)s.send(bytes);
  };
  output("one");
  // A wake comes when output meets an empty backlog. "one" wakes, "two" joins what is already
  // waiting, and "three" wakes again since the loop has emptied the channel in between. Attaching
  // itself has caused none.
  EXPECT_EQ(wakes.load(), 1);
  output("two");
  EXPECT_EQ(wakes.load(), 1) << "the backlog was not emptied since";
  std::string chunk;
  while (session->attached.at("t").receiver.try_receive(chunk) == quelt_lib::pty::Received::Item) {
  }
  output("three");
  EXPECT_EQ(wakes.load(), 2);
  release_phone_connection(*session);
  output("four");
  EXPECT_EQ(wakes.load(), 2);
}

// Covers valid input, input that is not Base64 and a size with no rows, each for a tab without a
// terminal. None may answer or fail; serialize alone reaches the desktop, with the connection's id
// in its payload.
TEST_F(PhoneRequests, InputAndSerializeAndResizeOfAnUnknownTabDoNothingButAsk) {
  send(R"({"type":"input","tabId":"t","data":"Aw=="})");
  send(R"({"type":"input","tabId":"t","data":"??"})");
  send(R"({"type":"resize","tabId":"t","cols":80,"rows":0})");
  send(R"({"type":"serialize","tabId":"t"})");
  EXPECT_TRUE(taken().empty());
  EXPECT_EQ(events(), std::vector<std::string>{R"(mobile-inbound {"connId":)" + std::to_string(session->connId) +
                                                R"(,"kind":"serialize","tabId":"t"})"});
}

TEST_F(PhoneRequests, AddingAProjectAnswersAndOnlyANewOneIsBroadcast) {
  install_add_project(quelt_test::project_registry(app));
  auto other = phone();
  {
    std::lock_guard lock(handles.mobile->clients->mu);
    // Broadcasts go to the queues registered in this map, so both sessions are entered by hand;
    // otherwise the second phone would see nothing whatever the handler did.
    handles.mobile->clients->value[session->connId] = session->outbound;
    handles.mobile->clients->value[other->connId] = other->outbound;
  }
  send(R"({"type":"addProject","path":"/p"})");
  // The asking phone gets the answer to its request first and the new session list second. The
  // other phone gets the list alone, and the desktop is told by an event.
  EXPECT_EQ(taken(), (std::vector<std::string>{project_added_frame("/p", "p", true), sessions_frame(handles)}));
  EXPECT_EQ(taken(*other), std::vector<std::string>{sessions_frame(handles)});
  EXPECT_EQ(events(), std::vector<std::string>{R"(mobile-inbound {"kind":"projectAdded","path":"/p"})"});

  send(R"({"type":"addProject","path":"/p"})");
  // Adding the project again succeeds with the flag false. Nothing has changed, so neither the
  // other phone nor the desktop hears of it.
  EXPECT_EQ(taken(), std::vector<std::string>{project_added_frame("/p", "p", false)});
  EXPECT_TRUE(taken(*other).empty());
  EXPECT_TRUE(events().empty());
  send(R"({"type":"addProject","path":"/bad"})");
  EXPECT_EQ(taken(), std::vector<std::string>{error_frame("目录不存在: /bad")});
}

TEST_F(PhoneRequests, TheDesktopsRequestsBecomeInboundEventsWithoutAReply) {
  // The payloads fix what happens to omitted fields: mode and permissionMode become empty strings
  // for resume, and a missing sendAt becomes null instead of being left out. Closing a tab nobody
  // knows is passed on all the same.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"new","projectPath":"/p","model":"m","effort":"high","mode":"ENG","permissionMode":"plan","extraArgs":"-x"})",
       R"({"effort":"high","extraArgs":"-x","kind":"new","mode":"ENG","model":"m","permissionMode":"plan","projectPath":"/p"})"},
      {R"({"type":"resume","projectPath":"/p","sessionId":"s"})",
       R"({"kind":"resume","mode":"","permissionMode":"","projectPath":"/p","sessionId":"s"})"},
      {R"({"type":"close","tabId":"unknown"})", R"({"kind":"close","tabId":"unknown"})"},
      {R"({"type":"answer","tabId":"t","promptId":"p","choice":"yes"})",
       R"({"choice":"yes","kind":"answer","promptId":"p","tabId":"t"})"},
      {R"({"type":"queueAdd","tabId":"t","text":"go"})", R"({"kind":"queueAdd","sendAt":null,"tabId":"t","text":"go"})"},
      {R"({"type":"queueAdd","tabId":"t","text":"go","sendAt":5})", R"({"kind":"queueAdd","sendAt":5,"tabId":"t","text":"go"})"},
      {R"({"type":"queueRemove","tabId":"t","index":2})", R"({"index":2,"kind":"queueRemove","tabId":"t"})"},
      {R"({"type":"queueClear","tabId":"t"})", R"({"kind":"queueClear","tabId":"t"})"},
      {R"({"type":"queueSendNow","tabId":"t"})", R"({"kind":"queueSendNow","tabId":"t"})"},
  };
  // Both halves matter: the phone gets no frame, and the desktop gets exactly one event. Draining
  // both lists each round keeps one case from hiding behind the next.
  for (const auto& [request, payload] : cases) {
    send(request);
    EXPECT_TRUE(taken().empty()) << request;
    EXPECT_EQ(events(), std::vector<std::string>{"mobile-inbound " + payload}) << request;
  }
}

TEST_F(PhoneRequests, SessionsHistoryWindowControlAndModelsAnswerInTheirOwnFrames) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"listSessions","projectPath":"/no/such/project"})",
       R"({"projectPath":"/no/such/project","sessions":[],"type":"sessionList"})"},
      {R"({"type":"history","projectPath":"/p","sessionId":"nobody","reqId":"inject:t"})",
       R"({"messages":[],"reqId":"inject:t","type":"history"})"},
      {R"({"type":"remoteList"})", R"({"type":"remoteWindows","windows":[]})"},
      {R"({"type":"remoteStart","hwnd":7})", remote_error_frame(kRemoteRefused)},
  };
  for (const auto& [request, reply] : cases) {
    send(request);
    EXPECT_EQ(taken(), std::vector<std::string>{reply}) << request;
  }
  for (const char* silent : {R"({"type":"remoteStop"})", R"({"type":"remoteNeedKey"})", R"({"type":"remoteAck"})",
                             R"({"type":"remoteKey","kind":"k"})", R"({"type":"remoteInput","kind":"move"})"}) {
    send(silent);
    EXPECT_TRUE(taken().empty()) << silent;
  }

  {
    std::lock_guard lock(app->config.mu);
    // Points the setting at a file that does not exist, so listing models fails in the same way on
    // every machine and the answer must carry an error with an empty list.
    app->config.value.settings.agyPath = (dir / "no-agy").string();
  }
  send(R"({"type":"listModels"})");
  send(R"({"type":"listQuota"})");
  auto got = await(2);
  ASSERT_EQ(got.size(), 2u);
  // The two workers may finish in either order. Keys are in byte order, so the models frame begins
  // with "error" and sorts ahead of the quota frame.
  std::sort(got.begin(), got.end());
  const J models = parsed(got[0]);
  EXPECT_EQ(models["type"].get<std::string>(), "models");
  EXPECT_EQ(models["mode"].get<std::string>(), "official");
  EXPECT_EQ(models["models"].size(), 0u);
  EXPECT_FALSE(models["error"].get<std::string>().empty());
  const J quota = parsed(got[1]);
  EXPECT_EQ(quota["type"].get<std::string>(), "quota");
  EXPECT_EQ(quota["quota"]["status"].get<std::string>(), "no_credentials");
}

// Walks one mapping through add, update, toggle and remove. Success returns the full tunnel state,
// so each step can be checked from its own reply.
TEST_F(PhoneRequests, EachTunnelRequestAnswersTheWholeStatusOrItsError) {
  {
    std::lock_guard lock(app->config.mu);
    // The base domain is the host of this address without scheme, port or path, and a mapping's
    // public address puts its subdomain in front of that host.
    app->config.value.settings.mobileRelayUrl = "wss://relay.example.net:8443/ws";
  }
  // Any number of replies other than one yields an object whose type is "count", which fails the
  // checks on the type or on the entries that follow.
  auto one = [&](const std::string& request) {
    send(request);
    auto got = taken();
    return got.size() == 1 ? parsed(got[0]) : J::parse(R"({"type":"count"})");
  };
  J s = one(R"({"type":"tunnelList"})");
  EXPECT_EQ(s["type"].get<std::string>(), "tunnelStatus");
  EXPECT_EQ(s["baseDomain"].get<std::string>(), "relay.example.net");
  EXPECT_EQ(s["entries"].size(), 0u);

  s = one(R"({"type":"tunnelAdd","subdomain":"web","localPort":3000})");
  ASSERT_EQ(s["entries"].size(), 1u);
  const std::string id = s["entries"][0]["id"].get<std::string>();
  EXPECT_EQ(s["entries"][0]["url"].get<std::string>(), "https://web.relay.example.net/");
  EXPECT_TRUE(s["entries"][0]["enabled"].get<bool>());
  {
    // Saved in the configuration file as well.
    auto saved = J::parse(read_whole(quelt_lib::core::app_data_dir() / "config.json"));
    EXPECT_EQ(saved["settings"]["tunnelMappings"][0]["subdomain"].get<std::string>(), "web");
  }

  // Each refusal must leave the stored mapping as it was, since the steps below go on using it.
  // Port 0 and a name that starts with a hyphen are rejected, and an unknown id is an error for
  // toggle and update.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"type":"tunnelAdd","subdomain":"web","localPort":3001})", quelt_lib::tunnel::kSubdomainTaken},
      {R"({"type":"tunnelAdd","subdomain":"app","localPort":0})", quelt_lib::tunnel::kBadLocalPort},
      {R"({"type":"tunnelAdd","subdomain":"-x","localPort":1})", quelt_lib::tunnel::kBadSubdomain},
      {R"({"type":"tunnelToggle","id":"nope","enabled":false})", quelt_lib::tunnel::kNoSuchMapping},
      {R"({"type":"tunnelUpdate","id":"nope","subdomain":"a","localPort":1})", quelt_lib::tunnel::kNoSuchMapping},
  };
  for (const auto& [request, message] : refused) {
    send(request);
    EXPECT_EQ(taken(), std::vector<std::string>{tunnel_error_frame(message)}) << request;
  }

  // Removing an id that is not there is no error.
  EXPECT_EQ(one(R"({"type":"tunnelRemove","id":"nope"})")["type"].get<std::string>(), "tunnelStatus");

  // The update keeps the subdomain "web", so the check for a taken name must not count the mapping
  // against itself.
  s = one(R"({"type":"tunnelUpdate","id":")" + id + R"(","subdomain":"web","localPort":4000})");
  EXPECT_EQ(s["entries"][0]["localPort"].get<uint64_t>(), 4000u);
  s = one(R"({"type":"tunnelToggle","id":")" + id + R"(","enabled":false})");
  EXPECT_FALSE(s["entries"][0]["enabled"].get<bool>());
  // The master switch is separate from the flag of each mapping: it is turned on here while the
  // one entry stays disabled.
  s = one(R"({"type":"tunnelSetMaster","enabled":true})");
  EXPECT_TRUE(s["enabled"].get<bool>());
  s = one(R"({"type":"tunnelRemove","id":")" + id + R"("})");
  EXPECT_EQ(s["entries"].size(), 0u);
}

// A connection's slow requests: four threads at most, sixteen waiting, and every further one, or
// one whose thread cannot start, answered at once in its own kind's error frame.
TEST_F(PhoneRequests, SlowRequestsRunFourAtATimeAndTheRestAreAnsweredWithTheirKindsError) {
  // The switch and the registered project make sure that the file operations and the diff get past
  // their own checks. Otherwise they would be refused before they reached the job runner, with a
  // different message.
  fs_switch(true);
  fs::create_directories(dir / "proj");
  const std::string proj = fs::canonical(dir / "proj").string();
  {
    std::lock_guard lock(app->config.mu);
    app->config.value.projects.push_back({proj, "proj", std::nullopt, false});
  }
  struct Kind {
    std::string request;
    std::string type;  // of the refusal
    // Names where this kind's frame keeps its error text. The nested form is needed for the diff,
    // whose error sits inside the result object.
    std::string messageAt;  // "message", "error" or "result.error"
  };
  const Kind kinds[] = {
      {R"({"type":"listModels"})", "models", "error"},
      {R"({"type":"listQuota"})", "error", "message"},
      {R"({"type":"searchFiles","root":"/","query":"x"})", "searchResults", "error"},
      {R"({"type":"fsDelete","path":"/nowhere/a"})", "fsError", "message"},
      {R"({"type":"fsCopy","src":"/nowhere/a","destDir":"/nowhere"})", "fsError", "message"},
      {R"({"type":"fsMove","src":"/nowhere/a","destDir":"/nowhere"})", "fsError", "message"},
      {R"({"type":"fsZip","paths":["/nowhere/a"],"dest":"/nowhere/a.zip"})", "fsError", "message"},
      {R"({"type":"fsUnzip","path":"/nowhere/a.zip","destDir":"/nowhere"})", "fsError", "message"},
      {R"({"type":"optimizePrompt","raw":"x","reqId":"o1"})", "optimizeResult", "error"},
      {R"({"type":"readFile","path":"/nowhere/a"})", "fileError", "message"},
      {R"({"type":"fsDownload","path":"/nowhere/a","reqId":"d1"})", "dlError", "message"},
      {R"({"type":"gitDiff","projectPath":")" + proj + R"(","reqId":"g1"})", "gitDiff", "result.error"},
  };
  auto message_of = [](const J& f, const std::string& at) {
    return at == "result.error" ? f["result"]["error"].get<std::string>() : f[at].get<std::string>();
  };

  // Busy: the first four threads wait at a gate, so sixteen more requests wait behind them.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  std::atomic<int> spawned{0};
  // The runner takes its thread starter as a parameter. This one starts real threads but holds
  // each at the gate before its body runs, so the runner stays full for as long as the test needs,
  // and it counts the starts.
  session->jobs = std::make_shared<JobRunner>(JobLimits{}, [&](std::string name, std::function<void()> body) {
    ++spawned;
    return quelt_lib::core::spawn_named_detached(std::move(name), [&, body = std::move(body)] {
      std::unique_lock lock(gateMu);
      gateCv.wait(lock, [&] { return open; });
      lock.unlock();
      body();
    });
  });
  // Four threads and sixteen waiting places hold exactly these twenty requests, none answered yet.
  // The next request of any kind must then be refused at once, on the calling thread.
  for (int i = 0; i < 20; ++i) send(R"({"type":"listQuota"})");
  EXPECT_TRUE(taken().empty());
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.request);
    send(k.request);
    auto got = taken();
    ASSERT_EQ(got.size(), 1u);
    const J f = parsed(got[0]);
    EXPECT_EQ(f["type"], k.type);
    EXPECT_EQ(message_of(f, k.messageAt), kJobsBusy);
  }
  {
    std::lock_guard lock(gateMu);
    // Set under the gate's mutex, so a thread between testing the flag and going to sleep cannot
    // miss the notification.
    open = true;
  }
  gateCv.notify_all();
  auto answers = await(20);
  EXPECT_EQ(answers.size(), 20u);
  for (const std::string& a : answers) EXPECT_EQ(parsed(a)["type"], "quota");
  // Twenty jobs were done by four threads: a thread that finishes its job goes on with a waiting
  // one instead of a new thread being started.
  EXPECT_EQ(spawned.load(), 4);

  // No thread to be had: an answer, and the process goes on.
  session->jobs = std::make_shared<JobRunner>(JobLimits{}, [](std::string, std::function<void()>) {
    return quelt_lib::core::Status(quelt_lib::core::fail("Resource temporarily unavailable"));
  });
  // There are twelve kinds and room for four threads, so a failed start must give its place back.
  // If it did not, later requests would be queued behind threads that do not exist and would get
  // no answer.
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.request);
    send(k.request);
    auto got = taken();
    ASSERT_EQ(got.size(), 1u);
    const J f = parsed(got[0]);
    EXPECT_EQ(f["type"], k.type);
    EXPECT_EQ(message_of(f, k.messageAt).rfind(kJobNotStarted, 0), 0u) << got[0];
  }
}

// One thread and two waiting places are filled and the runner is closed while the first job is
// still held. Closing must return without waiting for that job and must discard the other two.
TEST(JobRunnerTest, AClosedRunnerDropsWhatWaitsAndRefusesMore) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> ran{0};
  JobRunner runner(JobLimits{1, 2});
  ASSERT_TRUE(runner.submit([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
    ++ran;
  }));
  ASSERT_TRUE(runner.submit([&] { ++ran; }));
  ASSERT_TRUE(runner.submit([&] { ++ran; }));
  // Before closing, the fourth job is refused as busy; after closing, the reason changes to closed
  // although the waiting places have been emptied.
  EXPECT_EQ(runner.submit([&] { ++ran; }).error(), kJobsBusy);
  runner.close();
  EXPECT_EQ(runner.submit([&] { ++ran; }).error(), kJobsClosed);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  // Waits up to a second for the released job. The further 50 ms give a job that was wrongly kept
  // the chance to run and raise the count above 1.
  for (int i = 0; i < 200 && ran.load() < 1; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran.load(), 1);  // the running one alone
}
