// The phone's file, git, tunnel, model, quota, optimiser and window-control requests as a relay
// phone makes them: a phone of the test's own through the test relay into the relay session with
// every handler installed.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "config/config.hpp"
#include "core/ids.hpp"
#include "mobile/creds.hpp"
#include "mobile/frames.hpp"
#include "mobile/handlers.hpp"
#include "mobile/phone_files.hpp"
#include "mobile/published.hpp"
#include "mobile/relay_link.hpp"
#include "mobile/session.hpp"
#include "phone_link.hpp"
#include "state/app_state.hpp"
#include "support/temp_home.hpp"
#include "support/test_relay.hpp"
#include "tunnel/tunnel_state.hpp"
#include "tunnel/tunnel_status.hpp"

using namespace quelt_lib::mobile;
using namespace std::chrono_literals;
using quelt_test::eventually;
using quelt_test::RelayPhone;
using quelt_test::TestRelay;
namespace fs = std::filesystem;
using J = nlohmann::json;

namespace {

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the function returns. An existing file is truncated first.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
// A file that cannot be opened reads as "", the same as an empty one, so a caller that must tell
// them apart has to check for existence too.
std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the relay host on its own thread for the length of a test, while the test body plays the
// phone. The two threads share `handles`, `clock` and `relay`, so a test that changes the config,
// sessions or clients after SetUp takes the lock of that part first.
class RelayFileRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_mobile_creds();
    token = mobile_token();
    room = mobile_room();
    install_phone_handlers();
    options.session.now = [this] { return clock.now(); };
    // Read here and not inside the new thread: if the thread loaded it late, after TearDown's
    // increment, it would take the new number for its own and the join could wait forever.
    const uint64_t generation = handles.mobile->relayGen->load();
    host = std::thread([this, generation] {
      mobile_relay_host_thread(handles, relay.url(), handles.mobile->relayGen, handles.mobile->hostOnline, generation,
                               options);
    });
  }
  // The order matters. Moving the generation past the number the host was started with tells it to
  // end, and joining comes before the handler table and credentials are reset, so the session is
  // not using them while they change.
  void TearDown() override {
    handles.mobile->relayGen->fetch_add(1);
    host.join();
    // The other tests of this binary expect a bare table.
    for (size_t k = 0; k < kMsgKinds; ++k) {
      const auto kind = static_cast<MsgKind>(k);
      // List is passed over, so its entry stays as it is while the other kinds are set to an empty
      // handler.
      if (kind != MsgKind::List) set_phone_handler(kind, {});
    }
    forget_mobile_creds();
  }

  // Connects once the relay shows the host in the room, then says hello with the token. The
  // greeting frames, the ok and the one holding "queues", are consumed here, because tests go on
  // to compare the very next frame with `next_text`. Gives null if the connection fails; a wrong
  // greeting is recorded as a failure but still returns the phone.
  std::unique_ptr<RelayPhone> paired_phone() {
    EXPECT_TRUE(eventually([&] { return relay.online(room, "host"); }));
    auto phone = RelayPhone::connect(relay.url(), room);
    if (!phone) return nullptr;
    EXPECT_TRUE(phone->send(quelt_test::hello(token)));
    EXPECT_EQ(phone->next_containing("\"ok\""), ok_frame("hello"));
    EXPECT_NE(phone->next_containing("\"queues\""), "");
    return phone;
  }
  // Takes the config lock because the host thread is already running. It can be called before or
  // after a phone has paired.
  void fs_switch(bool on) {
    std::lock_guard lock(app->config.mu);
    app->config.value.settings.mobileFsEnabled = on;
  }
  // The next frame of `type`, parsed; null when none came.
  static J next_of(RelayPhone& phone, const std::string& type, std::chrono::milliseconds limit = 10s) {
    // Matches raw text, so it relies on frames being serialised without spaces, as in
    // "type":"fsOk". Frames that do not contain the needle are passed over, which makes this
    // looser than `next_text`.
    const std::string needle = "\"type\":\"" + type + "\"";
    const std::string got = phone.next_containing(needle, limit);
    return got.empty() ? J() : J::parse(got);
  }

  // Members are destroyed in reverse order, so the home and the folder outlive the state, the
  // relay and the clock declared after them. `host` is last and must already be joined by then,
  // since destroying a joinable std::thread ends the process.
  quelt_test::TempHome home;
  quelt_test::TempDir dir;
  std::shared_ptr<quelt_lib::AppState> app = std::make_shared<quelt_lib::AppState>(quelt_lib::Config{});
  GatewayHandles handles{std::make_shared<MobileState>(), app, nullptr, std::make_shared<quelt_lib::tunnel::TunnelState>()};
  TestRelay relay;
  quelt_test::FakeClock clock;
  RelayLinkOptions options;
  std::string token, room;
  std::thread host;
};

}  // namespace

// Sends each guarded request with the switch off and expects a refusal naming its operation, then
// shows that browsing requests still answer, and finally flips the switch on the same connection.
TEST_F(RelayFileRequests, TheFileSwitchRefusesChangesWhileOffAndBrowsingWorksEitherWay) {
  write_file(dir / "a.txt", "hello");
  const std::string a = (dir / "a.txt").string(), d = dir.path().string();
  fs_switch(false);
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  // Paths are spliced into the JSON unescaped, so the temporary folder's name must hold no quote
  // or backslash. z.zip does not exist when fsUnzip names it, yet the expected answer is the
  // switch error: the switch is checked before the path.
  const std::pair<std::string, std::string> guarded[] = {
      {R"({"type":"fsCreate","path":")" + d + R"(/n","isDir":false})", "create"},
      {R"({"type":"fsRename","path":")" + a + R"(","newName":"b.txt"})", "rename"},
      {R"({"type":"fsDelete","path":")" + a + R"("})", "delete"},
      {R"({"type":"fsCopy","src":")" + a + R"(","destDir":")" + d + R"("})", "copy"},
      {R"({"type":"fsMove","src":")" + a + R"(","destDir":")" + d + R"("})", "move"},
      {R"({"type":"fsZip","paths":[")" + a + R"("],"dest":")" + d + R"(/z.zip"})", "zip"},
      {R"({"type":"fsUnzip","path":")" + d + R"(/z.zip","destDir":")" + d + R"("})", "unzip"},
      {R"({"type":"fsReadText","path":")" + a + R"("})", "readText"},
      {R"({"type":"fsWriteText","path":")" + a + R"(","content":"x","expectedMtimeMs":0})", "write"},
      {R"({"type":"fsWatch","path":")" + d + R"("})", "watch"},
  };
  for (const auto& [request, op] : guarded) {
    ASSERT_TRUE(phone->send(request));
    // Strictly the next frame, so an extra or missing answer shows up at the request that caused
    // it.
    EXPECT_EQ(phone->next_text(), fs_error_frame(op, kFsSwitchOff)) << request;
  }
  // Unchanged content under the old name covers the refused rename, delete and write; the absence
  // of "n" covers the refused create.
  EXPECT_EQ(read_whole(dir / "a.txt"), "hello");
  EXPECT_FALSE(fs::exists(dir / "n"));

  // Just the type of the answer is checked. The gitDiff request names neither tab nor project, so
  // its frame carries an error and still counts; for fsDownload the wait passes over the start and
  // chunk frames to reach dlEnd.
  const std::pair<std::string, std::string> open[] = {
      {R"({"type":"listDir","path":")" + d + R"("})", "dirList"},
      {R"({"type":"listRoots"})", "roots"},
      {R"({"type":"searchFiles","root":")" + d + R"(","query":"a"})", "searchResults"},
      {R"({"type":"readFile","path":")" + a + R"("})", "fileContent"},
      {R"({"type":"fsDownload","path":")" + a + R"(","reqId":"r"})", "dlEnd"},
      {R"({"type":"gitDiff","tabId":"","projectPath":"","reqId":"g"})", "gitDiff"},
  };
  for (const auto& [request, type] : open) {
    ASSERT_TRUE(phone->send(request));
    EXPECT_FALSE(next_of(*phone, type).is_null()) << request;
  }

  // No new pairing in between, so the setting has to be read per request. The same fsCreate that
  // was refused above now makes the folder.
  fs_switch(true);
  ASSERT_TRUE(phone->send(guarded[0].first));
  EXPECT_EQ(next_of(*phone, "fsOk")["op"], "create");
  EXPECT_TRUE(fs::exists(dir / "n"));
}

// A file of exactly kEditLimit bytes opens and one byte more is refused. Saving then compares the
// modification time the phone last read with that of the file.
TEST_F(RelayFileRequests, EditingStopsAtTheByteLimitAndAStaleSaveLeavesTheFileAlone) {
  fs_switch(true);
  write_file(dir / "at", std::string(kEditLimit, 'a'));
  write_file(dir / "over", std::string(kEditLimit + 1, 'a'));
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->send(R"({"type":"fsReadText","path":")" + (dir / "at").string() + R"("})"));
  J text = next_of(*phone, "fsText");
  ASSERT_FALSE(text.is_null());
  EXPECT_EQ(text["content"].get<std::string>().size(), kEditLimit);
  ASSERT_TRUE(phone->send(R"({"type":"fsReadText","path":")" + (dir / "over").string() + R"("})"));
  EXPECT_EQ(phone->next_text(), fs_error_frame("readText", kEditTooLarge));

  const std::string path = (dir / "at").string();
  const uint64_t read = text["mtimeMs"].get<uint64_t>();
  // One more than the time just read stands for a file changed since. The save must answer with a
  // conflict, and the size check after it would see 5 bytes had "stale" been written.
  ASSERT_TRUE(phone->send(R"({"type":"fsWriteText","path":")" + path + R"(","content":"stale","expectedMtimeMs":)" +
                          std::to_string(read + 1) + "}"));
  EXPECT_EQ(phone->next_text(), fs_conflict_frame(path));
  EXPECT_EQ(fs::file_size(dir / "at"), kEditLimit);
  ASSERT_TRUE(phone->send(R"({"type":"fsWriteText","path":")" + path + R"(","content":"fresh","expectedMtimeMs":)" +
                          std::to_string(read) + "}"));
  EXPECT_EQ(next_of(*phone, "fsSaved")["path"], path);
  // The save before has given the file a real modification time, so an expected time of 0 matches
  // nothing; it succeeds because 0 means saving without the comparison.
  ASSERT_TRUE(phone->send(R"({"type":"fsWriteText","path":")" + path + R"(","content":"any","expectedMtimeMs":0})"));
  EXPECT_FALSE(next_of(*phone, "fsSaved").is_null());
  EXPECT_EQ(read_whole(dir / "at"), "any");
}

TEST_F(RelayFileRequests, DownloadsArriveWholeInOrderFromEmptyToSeveralChunks) {
  // Two and a half chunks, so the download must come as three, the last one half full.
  std::string bytes(2 * kDownloadChunk + kDownloadChunk / 2, '\0');
  // i * 7 alone repeats every 256 bytes, so the second term shifts each 4096-byte block by one:
  // byte 0 is 0, while byte 4096 is 28672 + 1, which is 1 modulo 256. Neighbouring blocks that
  // were swapped or repeated would therefore not compare equal.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  write_file(dir / "empty", "");
  write_file(dir / "big", bytes);
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  struct Case {
    std::string name, content;
    size_t chunks;
  };
  for (const Case& c : {Case{"empty", "", 0}, Case{"big", bytes, 3}}) {
    const std::string path = (dir / c.name).string();
    ASSERT_TRUE(phone->send(R"({"type":"fsDownload","path":")" + path + R"(","reqId":")" + c.name + R"("})"));
    J start = next_of(*phone, "dlStart");
    ASSERT_FALSE(start.is_null()) << c.name;
    EXPECT_EQ(start["size"].get<uint64_t>(), c.content.size());
    std::string got;
    size_t chunks = 0;
    // From dlStart on, each frame must be a chunk or the end and carry this request's id; a frame
    // of another type in between fails the test. An empty file goes straight from dlStart to
    // dlEnd.
    for (;;) {
      const std::string frame = phone->next_text(10s);
      ASSERT_FALSE(frame.empty()) << c.name;
      J j = J::parse(frame);
      EXPECT_EQ(j["reqId"], c.name);
      if (j["type"] == "dlEnd") break;
      ASSERT_EQ(j["type"], "dlChunk");
      auto decoded = quelt_lib::core::base64_decode(j["data"].get<std::string>());
      ASSERT_TRUE(decoded);
      EXPECT_LE(decoded->size(), kDownloadChunk);
      got += *decoded;
      ++chunks;
    }
    EXPECT_EQ(chunks, c.chunks) << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch reports the case name and not the binary
    // content.
    EXPECT_TRUE(got == c.content) << c.name;
  }
}

TEST_F(RelayFileRequests, ADownloadRunningAtAPeerChangeReachesOnlyThePhoneThatAsked) {
  // Large enough that the job is still paused on its budget when the phone goes.
  write_file(dir / "large", std::string(64 * kDownloadChunk, 'z'));
  {
    auto first = paired_phone();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->send(R"({"type":"fsDownload","path":")" + (dir / "large").string() + R"(","reqId":"old"})"));
    // A first chunk proves the job is under way before the scope ends and drops this phone.
    EXPECT_FALSE(next_of(*first, "dlChunk").is_null());
  }
  // Waits until the host has removed the first phone; otherwise the second could pair while the
  // old client is still listed.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(handles.mobile->clients->mu);
    return handles.mobile->clients->value.empty();
  }));
  auto second = paired_phone();
  ASSERT_TRUE(second);
  // Download frames carry their request id, so a leftover chunk or end of the first phone's job
  // would contain "old".
  EXPECT_EQ(second->next_containing("\"old\"", 500ms), "");
}

TEST_F(RelayFileRequests, QuickChangesInTheWatchedFolderGiveOneNotice) {
  fs_switch(true);
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  const std::string d = dir.path().string();
  ASSERT_TRUE(phone->send(R"({"type":"fsWatch","path":")" + d + R"("})"));
  ASSERT_TRUE(phone->silent_for(100ms));  // a watch is not answered
  // FakeClock follows real time plus an offset, so after these writes and the silence check the
  // session's clock stands about 300 ms past the last write, still too early for a notice. The 500
  // ms jump brings it to about 800 ms. A slower loop or a longer silence check could let the
  // notice out early.
  for (int i = 0; i < 3; ++i) {
    write_file(dir / ("f" + std::to_string(i)), "x");
    std::this_thread::sleep_for(100ms);
  }
  // The clock the session reads stands still past real time: nothing until it moves on.
  ASSERT_TRUE(phone->silent_for(200ms));
  clock.advance(500ms);
  EXPECT_EQ(phone->next_text(2s), fs_changed_frame(d));
  // Three files were made, so a second frame here would mean the changes were not merged.
  EXPECT_TRUE(phone->silent_for(300ms));
}

// Each case fails in a particular way, and some in several, so the expected error shows which
// check comes first.
TEST_F(RelayFileRequests, DiffRefusalsComeInTheirOrder) {
  const std::string outside = dir.path().string();
  fs::create_directories(dir / "project");
  {
    std::lock_guard lock(app->config.mu);
    // Registers the subfolder only, which leaves `outside`, its parent, as a folder that exists
    // but is not a project.
    app->config.value.projects.push_back({});
    app->config.value.projects.back().path = (dir / "project").string();
  }
  {
    std::lock_guard lock(handles.mobile->sessions->mu);
    // A session with nothing but its id set: the tab is found but has no folder to diff.
    handles.mobile->sessions->value.push_back({.tabId = "bare"});
  }
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  // /no/such/folder is both missing and unregistered, and must be reported as unreachable, so
  // existence is checked before registration.
  const std::pair<std::string, std::string> cases[] = {
      // A tab wins over a folder, whatever the folder is.
      {R"("tabId":"gone","projectPath":")" + outside + "\"", kDiffTabGone},
      {R"("tabId":"bare","projectPath":"")", kDiffNoFolder},
      {R"("tabId":"","projectPath":"")", kDiffNoProject},
      {R"("tabId":"","projectPath":"/no/such/folder")", kDiffUnreachable},
      {R"("tabId":"","projectPath":")" + outside + "\"", kDiffNotRegistered},
  };
  for (const auto& [fields, error] : cases) {
    ASSERT_TRUE(phone->send(R"({"type":"gitDiff","reqId":"q",)" + fields + "}"));
    J diff = next_of(*phone, "gitDiff");
    ASSERT_FALSE(diff.is_null()) << fields;
    // Empty even where the request named a folder: a refusal does not echo the path back.
    EXPECT_EQ(diff["projectPath"], "") << fields;
    EXPECT_EQ(diff["reqId"], "q");
    EXPECT_EQ(diff["result"]["error"], error) << fields;
    EXPECT_EQ(diff["result"]["isGitRepo"], false);
    EXPECT_EQ(diff["result"]["files"].size(), 0u);
  }
}

TEST_F(RelayFileRequests, TunnelsRemoteControlQuotaModelsAndTheOptimiserAnswerTheirPhone) {
  {
    std::lock_guard lock(app->config.mu);
    // Points at a file that does not exist, so listing models has to come back with an error text
    // instead of depending on an installed agy.
    app->config.value.settings.agyPath = (dir / "no-agy").string();
  }
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->send(R"({"type":"tunnelAdd","subdomain":"web","localPort":0})"));
  EXPECT_EQ(phone->next_text(), tunnel_error_frame(quelt_lib::tunnel::kBadLocalPort));
  ASSERT_TRUE(phone->send(R"({"type":"tunnelAdd","subdomain":"web","localPort":3000})"));
  J status = next_of(*phone, "tunnelStatus");
  // One entry, so the add refused for port 0 left nothing behind.
  ASSERT_EQ(status["entries"].size(), 1u);
  EXPECT_EQ(status["entries"][0]["subdomain"], "web");
  ASSERT_TRUE(phone->send(R"({"type":"tunnelList"})"));
  EXPECT_EQ(next_of(*phone, "tunnelStatus")["entries"].size(), 1u);

  ASSERT_TRUE(phone->send(R"({"type":"remoteList"})"));
  EXPECT_EQ(phone->next_text(), R"({"type":"remoteWindows","windows":[]})");
  ASSERT_TRUE(phone->send(R"({"type":"remoteStart","hwnd":7,"link":"v1"})"));
  EXPECT_EQ(phone->next_text(), remote_error_frame(kRemoteRefused));
  // These five are sent back to back, and the single silence check after the loop covers them
  // together.
  for (const char* silent : {R"({"type":"remoteStop"})", R"({"type":"remoteNeedKey"})", R"({"type":"remoteAck"})",
                             R"({"type":"remoteKey","kind":"k"})", R"({"type":"remoteInput","kind":"move"})"}) {
    ASSERT_TRUE(phone->send(silent));
  }
  ASSERT_TRUE(phone->silent_for(200ms));

  ASSERT_TRUE(phone->send(R"({"type":"listQuota"})"));
  EXPECT_EQ(next_of(*phone, "quota")["quota"]["status"], "no_credentials");
  ASSERT_TRUE(phone->send(R"({"type":"listModels"})"));
  J models = next_of(*phone, "models");
  EXPECT_EQ(models["mode"], "official");
  EXPECT_FALSE(models["error"].get<std::string>().empty());

  // Both are sent before either answer is read, and the ids are gathered in a set because the
  // results may arrive in either order.
  ASSERT_TRUE(phone->send(R"({"type":"optimizePrompt","reqId":"one","raw":"fix it"})"));
  ASSERT_TRUE(phone->send(R"({"type":"optimizePrompt","reqId":"two","raw":"test it"})"));
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    J result = next_of(*phone, "optimizeResult", 30s);
    ASSERT_FALSE(result.is_null());
    // On two bools != is exclusive or: a result holds an error or a text, not both and not
    // neither.
    EXPECT_TRUE(result.contains("error") != result.contains("text"));
    ids.insert(result["reqId"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::set<std::string>{"one", "two"}));
  // The phone is still served.
  ASSERT_TRUE(phone->send(R"({"type":"ping"})"));
  EXPECT_EQ(phone->next_text(), pong_frame());
}

TEST_F(RelayFileRequests, ADiffAskedBeforeAPeerChangeNeverReachesTheNextPhone) {
  fs::create_directories(dir / "proj");
  {
    std::lock_guard lock(app->config.mu);
    // Registered under its canonical path, while the request below uses the folder as the test
    // spells it. The answer is expected to carry the canonical form.
    app->config.value.projects.push_back({fs::canonical(dir / "proj").string(), "proj", std::nullopt, false});
  }
  // Left open after the reqId's opening quote; each use appends its id and the closing characters,
  // so both phones ask for the same diff and differ in the id alone.
  const std::string asked = R"({"type":"gitDiff","tabId":"","projectPath":")" + (dir / "proj").string() + R"(","reqId":")";
  {
    auto first = paired_phone();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->send(asked + R"(old"})"));
  }  // gone before it could read the answer, whenever the job finishes
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(handles.mobile->clients->mu);
    return handles.mobile->clients->value.empty();
  }));
  auto second = paired_phone();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->send(asked + R"(new"})"));
  J diff = next_of(*second, "gitDiff");
  ASSERT_FALSE(diff.is_null());
  // A stale answer delivered first would be caught here by its id, and one that came later by the
  // wait for "old" below.
  EXPECT_EQ(diff["reqId"], "new");
  EXPECT_EQ(diff["projectPath"], fs::canonical(dir / "proj").string());
  EXPECT_EQ(second->next_containing("\"old\"", 300ms), "");
}
