/*
 * Checks what is read out of transcripts for search, the message view, model details, phone
 * history and Markdown export. Each test writes transcript lines into a temporary agy home, calls
 * one reader and compares the outcome. The readers differ in what they do with bad input: the
 * message view and the export report an error, while search and history just give nothing. They
 * also label tool calls differently, so the expected texts of one cannot be reused for another.
 */
#include "sessions/session_view.hpp"

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "agy/agy_fixture.hpp"

namespace quelt_lib::sessions {
namespace {

namespace fs = std::filesystem;
using quelt_test::AgyHome;
using quelt_test::agy_json;
using quelt_test::assistant_line;
using quelt_test::generic_model_line;
using quelt_test::tool_call;
using quelt_test::tool_output_line;
using quelt_test::user_line;

constexpr const char* kProject = "/work/proj";

std::vector<std::string> hit_ids(const std::vector<SessionSearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.sessionId);
  return out;
}

// ---- search_sessions ------------------------------------------------------------------------

TEST(SearchSessions, MatchesOnlyUserWordsAndAnswers) {
  AgyHome agy;
  agy.add_cli_session(kProject, "user", "U", user_line("<USER_REQUEST>fix the BUILD script</USER_REQUEST>"));
  agy.add_cli_session(kProject, "answer", "A", assistant_line("the build is green"));
  agy.add_cli_session(kProject, "tool-args", "T",
                      assistant_line("", {{"tool_calls", agy_json::array({tool_call("run", {{"CommandLine", "build"}})})}}));
  agy.add_cli_session(kProject, "generic", "G", generic_model_line("build output"));
  agy.add_cli_session(kProject, "tool-output", "O", tool_output_line("build output"));
  agy.add_cli_session(kProject, "injected", "I", user_line("<SYSTEM_MESSAGE> build"));
  // The first line would match, but a later line that is not UTF-8 rules out the whole
  // conversation.
  agy.add_cli_session(kProject, "not-utf8", "N", assistant_line("build") + "\xff\n");
  // Gives "answer" a conversation file, so it is the one hit expected to be resumable.
  agy.add_conversation_file(agy.cli(), "answer");

  // The query is trimmed and compared without regard to case, so it matches both "BUILD" and
  // "build".
  auto hits = search_sessions({kProject}, false, "  Build ");
  std::vector<std::string> got = hit_ids(hits);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"answer", "user"}));
  for (const auto& h : hits) {
    EXPECT_EQ(h.projectPath, kProject);
    EXPECT_EQ(h.resumable, h.sessionId == "answer");
  }
  // A blank query matches nothing, where a plain substring search for empty text would match every
  // session.
  EXPECT_TRUE(search_sessions({kProject}, false, " \t").empty());
  EXPECT_TRUE(search_sessions({}, false, "build").empty());
}

TEST(SearchSessions, SnippetWindow) {
  AgyHome agy;
  // The match starts at offset 10, less than 60 from the beginning, so the snippet starts with the
  // text itself.
  agy.add_cli_session(kProject, "near", "n", assistant_line("0123456789needle and more"));
  const std::string before(440, 'a');
  // The match is at offset 500, so the window starts at 440, just past the last a. The blanks are
  // collapsed after the window is cut; collapsing first would leave room for 93 c instead of 54.
  const std::string text = before + std::string(60, 'b') + "needle" + std::string(40, ' ') + std::string(200, 'c');
  agy.add_cli_session(kProject, "far", "f", assistant_line(text));
  auto hits = search_sessions({kProject}, false, "NEEDLE");
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& h : hits) {
    if (h.sessionId == "near") EXPECT_EQ(h.snippet, "0123456789needle and more");
    if (h.sessionId == "far") {
      // 160 characters from 60 before the match: 60 b, needle, 40 blanks (one after collapsing), 54 c.
      EXPECT_EQ(h.snippet, std::string(60, 'b') + "needle " + std::string(54, 'c'));
    }
  }
}

TEST(SearchSessions, OneHitPerConversationFromItsFirstMatchingLine) {
  AgyHome agy;
  agy.add_cli_session(kProject, "c", "c", user_line("first needle") + assistant_line("second needle"));
  auto hits = search_sessions({kProject}, false, "needle");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].snippet, "first needle");
  EXPECT_EQ(hits[0].title, "c");
}

// The limit applies while sessions are being visited, before sorting. Sessions s0 to s99 fill it,
// so s100 to s104 are missing although they are the newest, and sorting then puts s99 in front.
TEST(SearchSessions, StopsAfterAHundredInTraversalOrderThenSortsNewestFirst) {
  AgyHome agy;
  for (int i = 0; i < 105; ++i) {
    char stamp[32];
    // One second apart per session: number 75 gets 00:01:15.
    std::snprintf(stamp, sizeof stamp, "2024-01-01T00:%02d:%02dZ", i / 60, i % 60);
    const auto path = agy.add_cli_session(kProject, "s" + std::to_string(i), "t", user_line("needle"), stamp);
    // An old file time lets the summary stamp decide the order.
    AgyHome::set_mtime_ms(path, 1000);
  }
  auto hits = search_sessions({kProject}, false, "needle");
  ASSERT_EQ(hits.size(), kSessionSearchLimit);
  EXPECT_EQ(hits.front().sessionId, "s99");
  EXPECT_EQ(hits.back().sessionId, "s0");
}

// ---- Messages, preview and meta -------------------------------------------------------------

TEST(SessionMessages, UserAssistantAndNamedToolCalls) {
  AgyHome agy;
  // A call needs to be an object with a name to be shown. The argument text comes from "args"
  // here, so the call that carries "input" is shown by its name alone.
  const agy_json calls = agy_json::array({
      tool_call("run_command", {{"CommandLine", "npm   test"}}),
      {{"name", "view"}},
      {{"name", "grep"}, {"input", {{"query", "x"}}}},
      {{"args", {{"path", "/nameless"}}}},
      "not an object",
  });
  // Text and tool calls of one line become separate messages, text first, and an empty text adds
  // none. A MODEL line without a type still counts as an answer. Generic lines, tool output and
  // JSON that is not an object are passed over, and so is the last line, which breaks off inside a
  // string as it would while being written.
  agy.write_transcript(agy.cli(), "c",
                       user_line("<USER_REQUEST>hello</USER_REQUEST>") + user_line("<system>x") +
                           assistant_line("  answer  ", {{"tool_calls", calls}}) + assistant_line("", {{"tool_calls", calls}}) +
                           R"({"source":"MODEL","content":"no type"})" "\n" + generic_model_line("generic") +
                           tool_output_line("output") + "[1,2]\n\"text\"\n{\"source\":\"MODEL\",\"content\":\"cut");
  auto messages = read_session_messages("c");
  ASSERT_TRUE(messages) << messages.error();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : *messages) {
    got.emplace_back(m.role, m.text);
    EXPECT_TRUE(m.images.empty());
  }
  const std::vector<std::pair<std::string, std::string>> tools = {
      {"tool", "run_command (npm test)"}, {"tool", "view"}, {"tool", "grep"}};
  // The tools appear twice because two assistant lines carry the same calls.
  std::vector<std::pair<std::string, std::string>> expected = {{"user", "hello"}, {"assistant", "answer"}};
  expected.insert(expected.end(), tools.begin(), tools.end());
  expected.insert(expected.end(), tools.begin(), tools.end());
  expected.emplace_back("assistant", "no type");
  EXPECT_EQ(got, expected);

  // The images key is left out when there are none.
  EXPECT_EQ(session_messages_json(*messages).at(0).dump(), R"({"role":"user","text":"hello"})");
  SessionMessage with_images{"user", "t", {"a.png"}};
  EXPECT_EQ(session_messages_json({with_images}).dump(), R"([{"role":"user","text":"t","images":["a.png"]}])");
}

// A missing transcript is a valid empty conversation, but a bad byte fails the whole read, even
// though the line before it could be shown.
TEST(SessionMessages, UnknownIdIsEmptyAndBadUtf8IsAnError) {
  AgyHome agy;
  auto none = read_session_messages("missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  agy.write_transcript(agy.cli(), "bad", assistant_line("a") + "\xff\n");
  EXPECT_FALSE(read_session_messages("bad"));
}

TEST(SessionMeta, ModelAndThinkingOfTheLatestTurn) {
  AgyHome agy;
  EXPECT_EQ(session_meta("missing").dump(), R"({"model":"","thinking":false})");
  // This transcript lies under the app root, so the lookup by id is not limited to the CLI root.
  agy.write_transcript(agy.app(), "c", user_line("go") + assistant_line("x", {{"model", "m"}, {"thinking", "t"}}));
  EXPECT_EQ(session_meta("c").dump(), R"({"model":"m","thinking":true})");
  // A model turn without either field gives the same defaults as an unknown session.
  agy.write_transcript(agy.cli(), "bare", user_line("go") + R"({"source":"MODEL","type":"PLANNER_RESPONSE"})" "\n");
  EXPECT_EQ(session_meta("bare").dump(), R"({"model":"","thinking":false})");
}

// ---- Phone history --------------------------------------------------------------------------

TEST(TranscriptHistory, MessagesAndToolLines) {
  AgyHome agy;
  const agy_json calls = agy_json::array({
      tool_call("run_command", {{"CommandLine", "npm    test"}}),
      agy_json::object(),
      {{"name", "edit"}, {"arguments", "a text"}},
      {{"name", "grep"}, {"input", {{"query", "x  y"}}}},
  });
  agy.write_transcript(agy.cli(), "c",
                       user_line("<SYSTEM_MESSAGE>x") + user_line("hi") + assistant_line("  ", {{"tool_calls", calls}}) +
                           generic_model_line("g", {{"tool_calls", calls}}) + tool_output_line("o"));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : read_transcript_history("c")) got.emplace_back(m.role, m.text);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"user", "hi"}, {"tool", "run_command  npm test"}, {"tool", "tool"}, {"tool", "edit"},
                     {"tool", "grep  x y"}}));
}

TEST(TranscriptHistory, KeepsTheLast1200AndNothingForUnreadable) {
  AgyHome agy;
  std::string transcript;
  for (int i = 1; i <= 1500; ++i) transcript += assistant_line("m" + std::to_string(i));
  agy.write_transcript(agy.cli(), "long", transcript);
  auto history = read_transcript_history("long");
  ASSERT_EQ(history.size(), kHistoryLimit);
  // Of 1500 messages the first 300 are dropped, so the kept ones start at 301.
  EXPECT_EQ(history.front().text, "m301");
  EXPECT_EQ(history.back().text, "m1500");

  agy.write_transcript(agy.cli(), "bad", assistant_line("a") + "\xff\n");
  // There is no error to return here: one bad byte empties the history, including the good line
  // before it.
  EXPECT_TRUE(read_transcript_history("bad").empty());
  EXPECT_TRUE(read_transcript_history("unknown").empty());
}

// ---- Export ---------------------------------------------------------------------------------

TEST(SessionExport, DocumentLayout) {
  const std::vector<SessionMessage> messages = {
      {"user", "question", {}}, {"assistant", "answer", {}}, {"tool", "view (/a)", {}}, {"tool", "ls", {}}};
  EXPECT_EQ(session_markdown("/p", "s1", "Title *with* `marks`", messages, 1714557600999),
            "# Title *with* `marks`\n\n"
            "- 项目：/p\n"
            "- 会话：s1\n"
            "- 导出时间：2024-05-01T10:00:00Z\n\n"
            "---\n\n"
            "## 用户\n\nquestion\n\n"
            "## Antigravity\n\nanswer\n\n"
            "> 工具调用：view (/a)\n\n"
            "> 工具调用：ls\n\n");
}

TEST(SessionExport, WritesAndReplacesTheFile) {
  AgyHome agy;
  agy.write_transcript(agy.cli(), "c",
                       user_line("q") + assistant_line("", {{"tool_calls", agy_json::array({tool_call("view", {{"Path", "/x"}})})}}) +
                           generic_model_line("skip me"));
  const fs::path dest = agy.temp().root() / "out.md";
  { std::ofstream(dest) << std::string(5000, 'z'); }
  ASSERT_TRUE(export_session_markdown("/p", "c", "T", dest.string()));
  auto doc = core::read_file(dest);
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find("## 用户\n\nq\n\n> 工具调用：view (/x)\n\n"), std::string::npos);
  EXPECT_EQ(doc->find("skip me"), std::string::npos);
  // The old content is 5000 letters long, more than the new document, so a leftover z would show
  // that the file was overwritten without being shortened.
  EXPECT_EQ(doc->find('z'), std::string::npos);
  EXPECT_TRUE(doc->ends_with("> 工具调用：view (/x)\n\n"));
}

// An unknown session still exports its header, down to the rule that ends it. The folder for the
// target is not created, so a missing one is an error.
TEST(SessionExport, HeaderOnlyWithoutTranscriptAndErrors) {
  AgyHome agy;
  const fs::path dest = agy.temp().root() / "empty.md";
  ASSERT_TRUE(export_session_markdown("/p", "nothing", "T", dest.string()));
  auto doc = core::read_file(dest);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->ends_with("---\n\n"));

  EXPECT_FALSE(export_session_markdown("/p", "nothing", "T", (agy.temp().root() / "no/such/dir/x.md").string()));

  agy.write_transcript(agy.cli(), "bad", "\xff\n");
  const fs::path untouched = agy.temp().root() / "untouched.md";
  EXPECT_FALSE(export_session_markdown("/p", "bad", "T", untouched.string()));
  // The transcript is read before the target is opened, so a failed read leaves no file behind.
  EXPECT_FALSE(fs::exists(untouched));
}

}  // namespace
}  // namespace quelt_lib::sessions
