// The desktop's frames as bytes: compact, members in the byte order of their keys at every level.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "mobile/frames.hpp"
#include "mobile/handlers.hpp"
#include "state/app_state.hpp"
#include "terminals/phone.hpp"

using namespace quelt_lib::mobile;

TEST(Frames, BytesAsThePhoneReceivesThem) {
  const Sorted entries = Sorted::array({Sorted{{"name", "a"}, {"path", "/d/a"}, {"isDir", false}, {"size", 3}, {"mtimeMs", 9}}});
  const Sorted diff = {{"isGitRepo", true}, {"noHead", false}, {"files", Sorted::array()}, {"error", nullptr}};
  const std::pair<std::string, std::string> cases[] = {
      {pong_frame(), R"({"type":"pong"})"},
      {ok_frame("hello"), R"({"type":"ok","what":"hello"})"},
      {error_frame("未鉴权"), R"({"message":"未鉴权","type":"error"})"},
      {dir_list_frame("/d", entries),
       R"({"entries":[{"isDir":false,"mtimeMs":9,"name":"a","path":"/d/a","size":3}],"path":"/d","type":"dirList"})"},
      {sessions_frame_of(Sorted::array({Sorted{{"path", "/p"}, {"name", "p"}}}), Sorted::array(), Sorted::object(), true),
       R"({"engineering":{},"fsEnabled":true,"projects":[{"name":"p","path":"/p"}],"tabs":[],"type":"sessions"})"},
      {git_diff_frame("r1", "t1", "/p", diff),
       R"({"projectPath":"/p","reqId":"r1","result":{"error":null,"files":[],"isGitRepo":true,"noHead":false},"tabId":"t1","type":"gitDiff"})"},
      {search_results_frame("/", "q", entries, std::string("坏了")),
       R"({"entries":[],"error":"坏了","query":"q","root":"/","type":"searchResults"})"},
      {models_frame(Sorted::array(), std::string("x")), R"({"error":"x","mode":"official","models":[],"type":"models"})"},
      {remote_meta_frame(7, "w", false), R"({"caps":{"videoChannel":false},"hwnd":7,"title":"w","type":"remoteMeta"})"},
      {dl_chunk_frame("r", "/f", "hi"), R"({"data":"aGk=","path":"/f","reqId":"r","type":"dlChunk"})"},
      // Built by hand around the Base64: the path and the id are still escaped, bad UTF-8 replaced.
      {dl_chunk_frame("a\"b", "/d/\"q\"\\\xff", "\xff\xfe"),
       R"({"data":"//4=","path":"/d/\"q\"\\�","reqId":"a\"b","type":"dlChunk"})"},
      {snapshot_frame("t", "\x1b[0m"), R"({"data":"\u001b[0m","tabId":"t","type":"snapshot"})"},
      // Also built around the Base64: only the tab id is escaped.
      {data_frame("t", "hi"), R"({"data":"aGk=","tabId":"t","type":"data"})"},
      {data_frame("t", ""), R"({"data":"","tabId":"t","type":"data"})"},
      {data_frame("a\"b\n", "\xff"), R"({"data":"/w==","tabId":"a\"b\n","type":"data"})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_NE(git_diff_frame("", "", "", diff).find(R"("type":"gitDiff")"), std::string::npos);
}

// The tail's frame is encoded from the ring in place: wherever the wrap falls against Base64's
// 3-byte groups, and with every padding, it must be the frame of the copied tail.
TEST(Frames, TailFrameIsTheFrameOfTheTailWhereverTheRingWraps) {
  auto app = std::make_shared<quelt_lib::AppState>(quelt_lib::Config{});
  EXPECT_EQ(tail_data_frame(*app, "t"), "");
  const size_t cap = quelt_lib::OutputTail::kCapacity;
  struct Case {
    size_t first, then;  // appended bytes: the wrap sits `then` bytes into the ring once full
  };
  const Case cases[] = {{1, 0}, {2, 0}, {4, 0}, {cap, 0}, {cap, 1}, {cap, 2}, {cap, 3}, {cap, 4}, {cap, 5}, {cap - 1, 3}};
  uint32_t counter = 0;
  for (const Case& c : cases) {
    std::string first(c.first, '\0'), then(c.then, '\0');
    for (char& ch : first) ch = static_cast<char>((counter++ * 2654435761u) >> 24);
    for (char& ch : then) ch = static_cast<char>((counter++ * 2654435761u) >> 24);
    {
      std::lock_guard lock(app->outputTails->mu);
      app->outputTails->value.erase("a\"b");
      app->outputTails->value["a\"b"].append(first);
      app->outputTails->value["a\"b"].append(then);
    }
    const std::string expected = data_frame("a\"b", quelt_lib::terminals::pty_tail_snapshot(*app, "a\"b"));
    EXPECT_TRUE(tail_data_frame(*app, "a\"b") == expected) << c.first << " then " << c.then;
  }
}

TEST(Frames, InboundPayloadsKeepByteOrderAndNullSendAt) {
  EXPECT_EQ(inbound_queue_add("t", "x", std::nullopt).dump(), R"({"kind":"queueAdd","sendAt":null,"tabId":"t","text":"x"})");
  EXPECT_EQ(inbound_queue_add("t", "x", 5).dump(), R"({"kind":"queueAdd","sendAt":5,"tabId":"t","text":"x"})");
  EXPECT_EQ(inbound_serialize(3, "t").dump(), R"({"connId":3,"kind":"serialize","tabId":"t"})");
}
