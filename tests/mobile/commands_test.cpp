// The gateway commands: the LAN address list, the publications' argument readers, and the bodies
// over a registry of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "core/json.hpp"
#include "mobile/commands.hpp"
#include "mobile/creds.hpp"
#include "mobile/frames.hpp"
#include "mobile/lan_addresses.hpp"
#include "mobile/published.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"
#include "support/command_body.hpp"
#include "support/temp_home.hpp"

using namespace quelt_lib::mobile;
namespace json = quelt_lib::core::json;

namespace {
// Puts the first octet in the top byte, so ip(10, 8, 0, 2) is 0x0A080002. That is the numeric
// order the list function reads, not network byte order in memory.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }
}  // namespace

TEST(LanAddresses, PrivateFirstSpecialRangesDroppedRepeatsFolded) {
  using List = std::vector<std::string>;
  const std::pair<std::vector<uint32_t>, List> cases[] = {
      {{}, {"127.0.0.1"}},
      {{ip(127, 0, 0, 1), ip(169, 254, 3, 4)}, {"127.0.0.1"}},
      {{ip(203, 0, 113, 7), ip(192, 168, 1, 20), ip(10, 8, 0, 2)}, {"192.168.1.20", "10.8.0.2", "203.0.113.7"}},
      {{ip(100, 90, 1, 1), ip(198, 18, 0, 1), ip(198, 19, 255, 1), ip(172, 20, 0, 1)}, {"172.20.0.1"}},
      {{ip(100, 63, 0, 1), ip(100, 128, 0, 1), ip(172, 32, 0, 1)}, {"100.63.0.1", "100.128.0.1", "172.32.0.1"}},
      {{ip(192, 168, 1, 2), ip(192, 168, 1, 2), ip(10, 0, 0, 1), ip(192, 168, 1, 2)},
       {"192.168.1.2", "10.0.0.1", "192.168.1.2"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(list_lan_addresses(in), want);
}

TEST(PublicationArguments, ReadersTakeWhatTheFrontEndSendsAndRefuseTheRest) {
  // Dereferences the parse result, so each text here must be valid JSON. A refusal below then
  // comes from the reader and not from the parser.
  auto value = [](const char* text) { return *json::parse(text); };
  // The unknown key "extra" is ignored, and the absent model and worktreeBranch read as empty
  // strings.
  auto metas = read_session_metas(value(
      R"([{"tabId":"t","sessionId":"s","projectPath":"/p","title":"x","status":"idle","extra":1}])"));
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].model, "");
  EXPECT_EQ(metas[0].worktreeBranch, "");

  auto queues = read_mobile_queues(value(R"({"t":[{"text":"a"},{"text":"b","sendAt":null},{"text":"c","sendAt":5}],
                                             "u":[{"text":"old"}],"u":[]})"));
  ASSERT_EQ(queues.size(), 2u);
  EXPECT_FALSE(queues["t"][1].sendAt);
  EXPECT_EQ(queues["t"][2].sendAt, 5u);
  EXPECT_TRUE(queues["u"].empty());  // the later list of a repeated tab wins

  // A missing title and a null title are different errors. The second string is a piece looked for
  // in the error text, not the whole of it.
  const std::pair<const char*, const char*> refused[] = {
      {R"([{"tabId":"t","sessionId":"s","projectPath":"/p","status":"idle"}])", "missing field `title`"},
      {R"([{"tabId":"t","sessionId":"s","projectPath":"/p","title":null,"status":"idle"}])", "invalid type"},
      {R"({"tabId":"t"})", "invalid type"},
      {R"([7])", "struct MobileSessionMeta"},
  };
  for (const auto& [text, why] : refused) {
    SCOPED_TRACE(text);
    try {
      read_session_metas(value(text));
      // Reached only when the reader returns without throwing. The failure is not fatal, so the
      // remaining texts still run.
      ADD_FAILURE() << "accepted";
    } catch (const json::ReadError& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
  }
  // In order: a negative time, a fractional time, an entry without text, a list where the map
  // belongs, and an object where a tab's list belongs.
  for (const char* text : {R"({"t":[{"text":"a","sendAt":-1}]})", R"({"t":[{"text":"a","sendAt":1.5}]})",
                           R"({"t":[{"sendAt":1}]})", R"([])", R"({"t":{}})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(read_mobile_queues(value(text)), json::ReadError);
  }
}

// ---- The command bodies over a registry of the test's own ---------------------------------------

namespace {

// Runs command bodies by name against a registry that shares its state and app with the test, so a
// test can set up connections or settings directly and see what a command did to them.
class MobileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    install_mobile_commands();
    // The pairing is also held in process memory, so a new home folder alone would not clear what
    // an earlier test left.
    forget_mobile_creds();
    ASSERT_TRUE(registry.manage(state));
    ASSERT_TRUE(registry.manage(app));
  }
  void TearDown() override { forget_mobile_creds(); }

  // Gives the answer as text: JSON on success, "null" for a command with no result, and a text
  // starting with "error:" on failure.
  std::string call(const std::string& name, const std::string& args = "{}") {
    return quelt_test::answer_text(quelt_test::call_body(name, args, registry));
  }
  // A connected phone's channel in the connection table.
  OutboundSender connect(uint64_t id) {
    // The table and the caller share one queue, so the test can read what a command sent to this
    // connection. Using an id again replaces its entry.
    auto out = std::make_shared<Outbound>();
    std::lock_guard lock(state->clients->mu);
    state->clients->value[id] = out;
    return out;
  }
  // Empties the queue, so a second call shows just what arrived since the first.
  static std::vector<std::string> taken(const OutboundSender& out) {
    std::vector<std::string> texts;
    for (OutboundMessage& m : out->take_all()) texts.push_back(std::move(m.data));
    return texts;
  }

  quelt_test::TempHome home;
  quelt_lib::StateRegistry registry;
  std::shared_ptr<MobileState> state = std::make_shared<MobileState>();
  std::shared_ptr<quelt_lib::AppState> app = std::make_shared<quelt_lib::AppState>(quelt_lib::Config{});
};

}  // namespace

TEST_F(MobileCommands, StatusCreatesThePairingOnceAndCountsPhonesPastHello) {
  {
    // The lock ends with this block, before the command runs and reads the same settings.
    std::lock_guard lock(app->config.mu);
    app->config.value.settings.mobileEnabled = true;
    app->config.value.settings.mobilePort = 50123;
    app->config.value.settings.mobileRelayUrl = " wss://relay.example/ ";
  }
  connect(7);
  const std::string first = call("mobile_status");
  const MobileCreds saved = read_mobile_creds();
  // Compares the whole answer, key order included. The relay address comes back with its
  // surrounding spaces, unlike in the pairing URL, where they are trimmed.
  EXPECT_EQ(first, R"({"enabled":true,"port":50123,"token":")" + saved.token + R"(","localIps":)" +
                       json::ordered_json(list_lan_addresses(system_ipv4_addresses())).dump() +
                       R"(,"connCount":1,"relayEnabled":false,"relayUrl":" wss://relay.example/ ","relayRoom":")" +
                       saved.room + R"(","relayOnline":false,"relayError":""})");
  EXPECT_EQ(call("mobile_status"), first);
  EXPECT_EQ(call("mobile_unbind"), "null");
  EXPECT_FALSE(std::filesystem::exists(mobile_creds_path()));
  EXPECT_EQ(call("mobile_status").find(saved.token), std::string::npos);
}

namespace {

// mobile.json made unremovable for the scope: immutable where the file system allows it (we run
// as root), else a folder of that name with something in it, which no removal takes either.
class Unremovable {
 public:
  explicit Unremovable(const std::filesystem::path& path) : path_(path) {
    // Opening fails when there is no file, so the pairing must be saved first for the immutable
    // flag to be tried at all.
    if (set_immutable(true)) return;
    std::filesystem::remove(path_);
    std::filesystem::create_directories(path_);
    std::ofstream(path_ / "keep") << "x";
    folder_ = true;
  }
  // The flag has to go before the fixture's TearDown, which removes the pairing file.
  ~Unremovable() {
    if (!folder_) set_immutable(false);
  }
  // False means the file was replaced by a folder, so its old contents can no longer be read back.
  bool immutable() const { return !folder_; }

 private:
  bool set_immutable(bool on) {
    // Read-only is enough for the flag calls, and an immutable file could not be opened for
    // writing when the flag is to be cleared.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    // Writes back the flags just read with one bit changed, so the others survive. If reading them
    // failed, nothing is written.
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  std::filesystem::path path_;
  bool folder_ = false;
};

}  // namespace

TEST_F(MobileCommands, UnpairingWhenMobileJsonCannotBeRemovedSaysSoAndStillRetiresTheToken) {
  // Both calls come before the file is locked, so there is a saved pairing to retire.
  const std::string token = mobile_token(), room = mobile_room();
  const uint64_t epoch = pairing_epoch();
  Unremovable stays(mobile_creds_path());
  // rfind from position 0 gives 0 only when the answer starts with this text.
  EXPECT_EQ(call("mobile_unbind").rfind(std::string("error: ") + kUnpairFileKept, 0), 0u);
  EXPECT_GT(pairing_epoch(), epoch);
  if (stays.immutable()) {
    EXPECT_EQ(read_mobile_creds().token, token);  // the file kept the old one
  }
  const std::string status = call("mobile_status");
  const std::string now = mobile_token();
  EXPECT_NE(now, token);
  EXPECT_NE(now, "");
  EXPECT_NE(mobile_room(), room);
  EXPECT_EQ(status.find(token), std::string::npos);
  EXPECT_NE(status.find(now), std::string::npos);
  EXPECT_EQ(mobile_token(), now);  // held for the run
}

TEST_F(MobileCommands, ThePairingUrlOfEachRelayAddress) {
  const std::string room = mobile_room(), token = mobile_token();
  const std::string query = "/?room=" + room + "&token=" + token;
  const std::pair<const char*, std::string> cases[] = {
      {"", ""},
      {" \t\u3000", ""},
      {"ws://host:8080///", "http://host:8080" + query},
      {" wss://relay.example/ ", "https://relay.example" + query},
      {"https://relay.example", "https://relay.example" + query},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    {
      std::lock_guard lock(app->config.mu);
      app->config.value.settings.mobileRelayUrl = url;
    }
    // The answer is a JSON string, so the expected URL is dumped to get the same quotes.
    EXPECT_EQ(call("mobile_relay_pairing_url"), json::ordered_json(want).dump());
  }
}

TEST_F(MobileCommands, PublicationsReplaceWholeListsAndReachEveryPhone) {
  OutboundSender one = connect(1), two = connect(2);
  const std::string tab = R"({"tabId":"t","sessionId":"s","projectPath":"/p","title":"x","status":"idle"})";
  EXPECT_EQ(call("mobile_publish_sessions", R"({"sessions":[)" + tab + "]}"), "null");
  GatewayHandles handles{state, app, nullptr};
  // Built from the shared state after the command, so it shows the stored list as well as the
  // frame the phones should have received.
  const std::string frame = sessions_frame(handles);
  EXPECT_NE(frame.find(R"("tabId":"t")"), std::string::npos);
  EXPECT_EQ(taken(one), std::vector<std::string>{frame});
  EXPECT_EQ(taken(two), std::vector<std::string>{frame});

  // A bad element fails the whole command and keeps the old list.
  EXPECT_NE(call("mobile_publish_sessions", R"({"sessions":[)" + tab + R"(,{"tabId":"u"}]})").find("missing field"),
            std::string::npos);
  EXPECT_EQ(sessions_frame(handles), frame);
  EXPECT_TRUE(taken(one).empty());

  // A null sendAt is left out of the frame, and keys come out sorted: "sendAt" before "text",
  // "queues" before "type".
  EXPECT_EQ(call("mobile_publish_queues", R"({"queues":{"t":[{"text":"a","sendAt":null},{"text":"b","sendAt":9}]}})"),
            "null");
  // This queue was last emptied before the refused session list, so exactly one message here also
  // shows that the refusal sent nothing to the second phone.
  EXPECT_EQ(taken(two), std::vector<std::string>{R"({"queues":{"t":[{"text":"a"},{"sendAt":9,"text":"b"}]},"type":"queues"})"});
  EXPECT_NE(call("mobile_publish_queues", R"({"queues":{"t":[{"text":"a","sendAt":-1}]}})").rfind("error:", 0),
            std::string::npos);
  // The negative time was refused before the stored queues changed.
  EXPECT_EQ(queues_frame(*state), R"({"queues":{"t":[{"text":"a"},{"sendAt":9,"text":"b"}]},"type":"queues"})");
}

TEST_F(MobileCommands, ASnapshotGoesToItsConnectionOnly) {
  OutboundSender one = connect(1), two = connect(2);
  EXPECT_EQ(call("mobile_snapshot", R"({"connId":2,"tabId":"t","data":"screen"})"), "null");
  // No phone has id 3: the command still succeeds, and the single frame found for connection 2
  // shows that this one was not sent there instead.
  EXPECT_EQ(call("mobile_snapshot", R"({"connId":3,"tabId":"t","data":"screen"})"), "null");
  EXPECT_TRUE(taken(one).empty());
  EXPECT_EQ(taken(two), std::vector<std::string>{snapshot_frame("t", "screen")});
}
