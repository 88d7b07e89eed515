// The desktop's frames as bytes: compact, members in the byte order of their keys at every level.
#include <gtest/gtest.h>

#include "mobile/frames.hpp"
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
      {quelt_lib::terminals::mobile_data_frame("t", "hi"), R"({"data":"aGk=","tabId":"t","type":"data"})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_NE(git_diff_frame("", "", "", diff).find(R"("type":"gitDiff")"), std::string::npos);
}

TEST(Frames, InboundPayloadsKeepByteOrderAndNullSendAt) {
  EXPECT_EQ(inbound_queue_add("t", "x", std::nullopt).dump(), R"({"kind":"queueAdd","sendAt":null,"tabId":"t","text":"x"})");
  EXPECT_EQ(inbound_queue_add("t", "x", 5).dump(), R"({"kind":"queueAdd","sendAt":5,"tabId":"t","text":"x"})");
  EXPECT_EQ(inbound_serialize(3, "t").dump(), R"({"connId":3,"kind":"serialize","tabId":"t"})");
}
