// Pairing credentials in mobile.json: reading by key, creation on first use, what a bad or
// unwritable file does, and that racing first calls agree.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "core/fs.hpp"
#include "mobile/creds.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace quelt_lib::mobile;

namespace {

bool is_uuid_v4(const std::string& s) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(s, form);
}

std::string file_text() {
  std::ifstream in(mobile_creds_path(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_file(const std::string& text) {
  fs::create_directories(mobile_creds_path().parent_path());
  std::ofstream(mobile_creds_path(), std::ios::binary) << text;
}

// Every descriptor below a lowered limit in use, as when the process runs short of them, until the
// end of the scope.
class DescriptorsSpent {
 public:
  DescriptorsSpent() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    if (low.rlim_cur > 4096) low.rlim_cur = 4096;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
  }
  ~DescriptorsSpent() {
    for (int fd : fds_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  bool spent() const { return ::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0 && errno == EMFILE; }

 private:
  rlimit old_{};
  std::vector<int> fds_;
};

class CredsTest : public ::testing::Test {
 protected:
  void SetUp() override { forget_mobile_creds(); }
  void TearDown() override { forget_mobile_creds(); }
  quelt_test::TempHome home;
};

}  // namespace

TEST_F(CredsTest, TokenAndRoomFromEachStartingFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    bool tokenKept;                   // mobile_token returns the stored one
    bool roomKept;                    // the room survives the token's creation
  };
  const Case cases[] = {
      {"no file", std::nullopt, false, false},
      {"empty token", R"({"token":"","room":"r-1"})", false, true},
      {"room only", R"({"room":"r-1"})", false, false},
      {"token only", R"({"token":"t-1"})", true, false},
      {"extra keys", R"({"x":1,"room":"r-1","token":"t-1","y":[true]})", true, true},
      {"broken", R"({"token":"t-1",)", false, false},
      {"trailing text", R"({"token":"t-1","room":"r-1"} x)", false, false},
      {"repeated token", R"({"token":"t-1","token":"t-2","room":"r-1"})", false, false},
      {"token not a string", R"({"token":7,"room":"r-1"})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_mobile_creds();
    if (c.file) put_file(*c.file);
    const std::string token = mobile_token();
    if (c.tokenKept) {
      EXPECT_EQ(token, "t-1");
    } else {
      EXPECT_TRUE(is_uuid_v4(token)) << token;
    }
    EXPECT_EQ(read_mobile_creds().room, c.roomKept ? "r-1" : "");
    const std::string room = mobile_room();
    if (c.roomKept) {
      EXPECT_EQ(room, "r-1");
    } else {
      EXPECT_TRUE(is_uuid_v4(room)) << room;
    }
    // Both stay put across calls; a file that had to be written holds exactly these two.
    EXPECT_EQ(mobile_token(), token);
    EXPECT_EQ(mobile_room(), room);
    const std::string written = "{\n  \"token\": \"" + token + "\",\n  \"room\": \"" + room + "\"\n}";
    if (c.tokenKept && c.roomKept) {
      EXPECT_EQ(file_text(), *c.file);
    } else {
      EXPECT_EQ(file_text(), written);
    }
  }
}

TEST_F(CredsTest, TheFileIsPrivateAndReplacedWhole) {
  put_file(R"({"token":"t-1"})");
  ::chmod(mobile_creds_path().c_str(), 0644);
  const std::string room = mobile_room();
  struct stat st {};
  ASSERT_EQ(::stat(mobile_creds_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_mobile_creds().token, "t-1");
  EXPECT_EQ(read_mobile_creds().room, room);
}

TEST_F(CredsTest, AValueThatCannotBeSavedStaysTheSameForTheProcess) {
  // A data folder below a plain file cannot be made, whoever runs the test.
  std::ofstream(home.root() / "plain") << "x";
  quelt_test::ScopedEnv data("XDG_DATA_HOME", (home.root() / "plain" / "data").string());
  testing::internal::CaptureStderr();
  const std::string token = mobile_token();
  EXPECT_TRUE(is_uuid_v4(token));
  EXPECT_EQ(mobile_token(), token);
  const std::string room = mobile_room();
  EXPECT_EQ(mobile_room(), room);
  EXPECT_EQ(mobile_token(), token);
  EXPECT_FALSE(fs::exists(mobile_creds_path()));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("移动端配对信息无法保存"), std::string::npos);
  EXPECT_EQ(err.find(token), std::string::npos);  // the secret stays out of the log
  // Forgetting the pairing forgets the in-memory values too.
  forget_mobile_creds();
  EXPECT_NE(mobile_token(), token);
}

TEST_F(CredsTest, RacingFirstCallsHandOutOneToken) {
  constexpr int kThreads = 16;
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&got, i] { got[i] = i % 2 ? mobile_token() : mobile_room(); });
  for (auto& t : threads) t.join();
  std::set<std::string> tokens, rooms;
  for (int i = 0; i < kThreads; ++i) (i % 2 ? tokens : rooms).insert(got[i]);
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_EQ(rooms.size(), 1u);
  EXPECT_EQ(read_mobile_creds().token, *tokens.begin());
  EXPECT_EQ(read_mobile_creds().room, *rooms.begin());
}

TEST_F(CredsTest, ForgettingMovesThePairingEpochAndGivesFreshValues) {
  const std::string token = mobile_token(), room = mobile_room();
  const uint64_t before = pairing_epoch();
  forget_mobile_creds();
  EXPECT_GT(pairing_epoch(), before);
  EXPECT_FALSE(fs::exists(mobile_creds_path()));
  EXPECT_NE(mobile_token(), token);
  EXPECT_NE(mobile_room(), room);
}

TEST_F(CredsTest, OnlyAMissingFileMeansNotPairedAndAHeldPairingOutlivesFailedReads) {
  put_file(R"({"token":"t-1","room":"r-1"})");
  {
    // Never read yet: no token rather than a new one that would lock the paired phone out.
    DescriptorsSpent spent;
    ASSERT_TRUE(spent.spent());
    EXPECT_EQ(mobile_token(), "");
    EXPECT_EQ(mobile_room(), "");
  }
  EXPECT_EQ(file_text(), R"({"token":"t-1","room":"r-1"})");
  EXPECT_EQ(mobile_token(), "t-1");
  const uint64_t epoch = pairing_epoch();
  {
    // Read once: held, whatever the file does meanwhile.
    DescriptorsSpent spent;
    ASSERT_TRUE(spent.spent());
    EXPECT_EQ(mobile_token(), "t-1");
    EXPECT_EQ(mobile_room(), "r-1");
  }
  EXPECT_EQ(pairing_epoch(), epoch);
  put_file(R"({"token":"t-2","room":"r-2"})");
  EXPECT_EQ(mobile_token(), "t-1");
}
