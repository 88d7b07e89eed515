/*
 * Checks the functions that read agy's data on disk: timestamps, workspace URIs, user requests,
 * tool calls, the conversation summaries database and transcript files. The pure parsers run from
 * tables of input and expected result. The tests that need files each build their own AgyHome,
 * which has two data roots, cli and app, write rows or transcripts into it and then call the
 * reader. Within such a test the files pile up, so the order of its steps decides which result is
 * expected.
 */
#include "agy/data.hpp"

#include <gtest/gtest.h>

#include "agy/agy_fixture.hpp"

namespace quelt_lib::sessions {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using quelt_test::AgyHome;
using quelt_test::agy_json;
using quelt_test::SummaryRow;
using quelt_test::uris_for;

// A failed parse marks the test as failed but still returns a default Value, so the rest of the
// table runs. ASSERT_TRUE can't be used here, since it needs a function returning void.
Value parse(const std::string& text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

struct TimestampCase {
  const char* text;
  // nullopt means the text is refused, which differs from 0, the answer for a valid time before
  // 1970.
  std::optional<uint64_t> ms;
};

TEST(ParseTimestamp, Table) {
  // The offset is subtracted to reach UTC: 10:00 at +08:00 is 02:00Z, 28800 seconds less than the
  // first row. Digits past milliseconds are cut, second 60 runs into the next day, and February 31
  // rolls over to March 2. Month 13, day 0, hour 24 and a missing seconds part are refused, as are
  // offsets of one or three digits.
  const TimestampCase cases[] = {
      {"2024-05-01T10:00:00Z", 1714557600000},
      {"2024-05-01T10:00:00.5Z", 1714557600500},
      {"2024-05-01T10:00:00.12Z", 1714557600120},
      {"2024-05-01T10:00:00.123456Z", 1714557600123},
      {"2024-05-01 10:00:00+08:00", 1714528800000},
      {"2024-05-01t10:00:00-01:30", 1714563000000},
      {"2024-05-01T10:00:00+0530", 1714537800000},
      {"2024-05-01T10:00:00+05", 1714539600000},
      {"2024-05-01T10:00:00 UTC", 1714557600000},
      {"  2024-05-01T10:00:00z  ", 1714557600000},
      {"2024-05-01T10:00:00.", 1714557600000},
      {"2024-05-01T23:59:60Z", 1714608000000},
      {"2024-02-31T00:00:00Z", 1709337600000},
      {"1969-12-31T23:59:59Z", 0},
      {"-001-01-01T00:00:00Z", 0},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-00T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T10:60:00Z", std::nullopt},
      {"2024-05-01T10:00Z", std::nullopt},
      {"2024/05/01T10:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00+5", std::nullopt},
      {"2024-05-01T10:00:00+053", std::nullopt},
      {"2024-05-01T10:00:00+ab:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const TimestampCase& c : cases) EXPECT_EQ(parse_timestamp_ms(c.text), c.ms) << c.text;
}

TEST(DaysFromCivil, EpochAndRollover) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  // In 2024 February has 29 days, so day 31 is two days past its end and lands on March 2. The
  // timestamp table's February 31 row expects the same rollover.
  EXPECT_EQ(days_from_civil(2024, 2, 31), days_from_civil(2024, 3, 2));
}

TEST(PathKeys, WorkspaceUriKey) {
  // A key is the decoded path without its trailing slash, and without the leading slash when a
  // drive letter follows. Broken escapes such as %zz stay as written, while an escape that decodes
  // to invalid UTF-8 becomes U+FFFD. The scheme must be lower-case file, and the drive letter
  // keeps its case, so c:/work and C:/work are different keys.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"file:///Users/a%20b/", "/Users/a b"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file:///c%3A/work", "c:/work"},
      {"file:///C:/work/", "C:/work"},
      {"file:///a%zz%2", "/a%zz%2"},
      {"file:///bad%ff", "/bad\xEF\xBF\xBD"},
      {"FILE:///x", std::nullopt},
      {"vscode-remote://x/y", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(workspace_uri_key(in), out) << in;
}

TEST(UserRequest, ExtractTable) {
  // Once a request tag is present, only text inside the tags counts; several blocks are joined by
  // a newline, and an unclosed block runs to the end. Text without request tags is returned
  // trimmed unless it holds a system marker, which gives an empty string. <Systemic> shows that a
  // similar prefix is not a marker.
  const std::pair<const char*, const char*> cases[] = {
      {"<USER_REQUEST>\nfix the build\n</USER_REQUEST>", "fix the build"},
      {"noise <USER_REQUEST>one</USER_REQUEST> between <USER_REQUEST> two ", "one\ntwo"},
      {"<USER_REQUEST>   </USER_REQUEST>", ""},
      {"<system-reminder>x</system-reminder>", ""},
      {"<SYSTEM_MESSAGE>hi", ""},
      {"The following is a <SYSTEM_MESSAGE> note", ""},
      {"<Systemic>", "<Systemic>"},
      {"  hello  ", "hello"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(extract_user_request(in), out) << in;
}

TEST(ToolCallSummary, KeyOrderTypesAndLength) {
  // The key's rank decides, not its place in the JSON: CommandLine wins although path comes first.
  // A CommandLine that isn't a string gives an empty summary instead of falling through to path.
  // The long query is cut by characters, so no multi-byte character is split.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"path": "/p", "CommandLine": "ls   -la \n /tmp"})", "ls -la /tmp"},
      {R"({"CommandLine": 3, "path": "/p"})", ""},
      {R"({"other": "x", "pattern": "a*b"})", "a*b"},
      {R"({"other": "x"})", ""},
      {R"("ls -la")", ""},
      {"null", ""},
      {R"({"query": "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十XYZ"})",
       "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tool_call_summary(parse(in)), out) << in;
}

// A USER_INPUT line with source MODEL answers true to both questions, so code that sorts lines
// must ask is_user_line first to keep it as the user's. Source MODEL alone makes an assistant line
// only when the type is absent or empty; GENERIC rules it out.
TEST(LineKinds, UserFirstAndExactValues) {
  struct Case {
    const char* line;
    bool user;
    bool assistant;
  };
  const Case cases[] = {
      {R"({"source":"USER_EXPLICIT"})", true, false},
      {R"({"type":"USER_INPUT","source":"MODEL"})", true, true},
      {R"({"type":"PLANNER_RESPONSE"})", false, true},
      {R"({"source":"MODEL"})", false, true},
      {R"({"source":"MODEL","type":""})", false, true},
      {R"({"source":"MODEL","type":"GENERIC"})", false, false},
      {R"({"source":"model","type":"planner_response"})", false, false},
      {R"({"source":"TOOL"})", false, false},
      {R"({"source":1,"type":["USER_INPUT"]})", false, false},
  };
  for (const Case& c : cases) {
    Value v = parse(c.line);
    EXPECT_EQ(is_user_line(v), c.user) << c.line;
    EXPECT_EQ(is_assistant_line(v), c.assistant) << c.line;
  }
}

TEST(ConversationSummaries, WorkspaceMatchAndTopLevelOnly) {
  AgyHome agy;
  const std::string both = agy_json::array({"file:///a", "file:///b"}).dump();
  // This row lists two workspaces, so it matches both /a and /b but must drop out when a single
  // workspace is asked for.
  agy.add_summary(agy.cli(), {"two", "T", "", "", both, "", 0, ""});
  agy.add_summary(agy.cli(), {"one", "O", "", "", uris_for("/b"), "", 0, ""});
  // The next two rows are nested conversations, one by the 1 in its seventh value and one by
  // naming another row in its last. Either mark alone is enough to leave a row out.
  agy.add_summary(agy.cli(), {"child", "", "", "", uris_for("/b"), "", 1, ""});
  agy.add_summary(agy.cli(), {"sub", "", "", "", uris_for("/b"), "", 0, "two"});
  agy.add_summary(agy.cli(), {"notarray", "", "", "", R"({"x":"file:///b"})", "", 0, ""});
  // One element that isn't a string spoils the whole list, even though the first URI would match.
  agy.add_summary(agy.cli(), {"mixed", "", "", "", R"(["file:///b", 3])", "", 0, ""});
  // NULL is accepted in the other text columns but not as the id, and a number in the fourth
  // column drops its row. That is why only nulls survives from these three.
  agy.exec_summaries(agy.cli(),
                     "INSERT INTO conversation_summaries VALUES ('numeric', '', '', 17, '[\"file:///b\"]', '', 0, NULL);"
                     "INSERT INTO conversation_summaries VALUES (NULL, '', '', '', '[\"file:///b\"]', '', 0, NULL);"
                     "INSERT INTO conversation_summaries VALUES ('nulls', NULL, NULL, NULL, '[\"file:///b\"]', NULL, "
                     "NULL, NULL);");

  std::vector<std::string> any;
  for (const auto& row : read_conversation_summaries(agy.cli(), "/b", false)) any.push_back(row.conversationId);
  EXPECT_EQ(any, (std::vector<std::string>{"two", "one", "nulls"}));

  std::vector<std::string> single;
  for (const auto& row : read_conversation_summaries(agy.cli(), "/b", true)) single.push_back(row.conversationId);
  EXPECT_EQ(single, (std::vector<std::string>{"one", "nulls"}));

  auto rows = read_conversation_summaries(agy.cli(), "/a", false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "T");
}

TEST(ConversationSummaries, UnreadableDatabasesGiveNothing) {
  AgyHome agy;
  EXPECT_TRUE(read_conversation_summaries(agy.cli(), "/p", false).empty());
  // A folder now sits where the database file belongs, so opening it fails, and the reader must
  // still answer with an empty list.
  fs::create_directories(agy.cli() / "conversation_summaries.db");
  EXPECT_TRUE(read_conversation_summaries(agy.cli(), "/p", false).empty());
  {
    fs::create_directories(agy.app());
    auto db = core::sqlite::Db::open(agy.app() / "conversation_summaries.db");
    ASSERT_TRUE(db);
    // A valid database without the expected table is the third case. The handle lives only in this
    // block, so it is gone before the read below.
    ASSERT_TRUE(db->exec("CREATE TABLE other (x)"));
  }
  EXPECT_TRUE(read_conversation_summaries(agy.app(), "/p", false).empty());
}

// The expected order is the given appDataDir first, then the root asked for, then the other root,
// and finally the asked root's own path even though no file is there. Each step adds one file to
// those already written.
TEST(TranscriptLocation, ResolutionOrder) {
  AgyHome agy;
  const fs::path custom = agy.temp().root() / "custom";
  // Nothing exists: the root's own path.
  EXPECT_EQ(transcript_path(agy.cli(), "", "c1"), AgyHome::transcript_of(agy.cli(), "c1"));
  agy.write_transcript(agy.app(), "c1", "x\n");
  EXPECT_EQ(transcript_path(agy.cli(), "", "c1"), AgyHome::transcript_of(agy.app(), "c1"));
  agy.write_transcript(agy.cli(), "c1", "x\n");
  EXPECT_EQ(transcript_path(agy.app(), "", "c1"), AgyHome::transcript_of(agy.app(), "c1"));
  agy.write_transcript(custom, "c1", "x\n");
  // The spaces around the custom folder are trimmed before use. It wins although the app root also
  // has a transcript for c1.
  EXPECT_EQ(transcript_path(agy.app(), "  " + custom.string() + " ", "c1"), AgyHome::transcript_of(custom, "c1"));
  // A relative appDataDir is taken under ~/.gemini.
  agy.write_transcript(agy.gemini() / "elsewhere", "c1", "x\n");
  EXPECT_EQ(transcript_path(agy.cli(), "elsewhere", "c1"), AgyHome::transcript_of(agy.gemini() / "elsewhere", "c1"));
  // A directory in place of the file does not count.
  fs::create_directories(AgyHome::transcript_of(agy.cli(), "c2"));
  EXPECT_EQ(find_session_transcript("c2"), std::nullopt);
}

TEST(TranscriptLocation, FindSessionTranscriptTakesPlainIdsOnly) {
  AgyHome agy;
  agy.write_transcript(agy.app(), "a", "x\n");
  // Joined to the cli root, the id x/brain/y would lead to exactly this existing file. Its refusal
  // below therefore proves that the id itself is checked, not just that a file is missing.
  agy.write_transcript(agy.cli() / "brain" / "x", "y", "x\n");
  EXPECT_EQ(find_session_transcript("a"), AgyHome::transcript_of(agy.app(), "a"));
  agy.write_transcript(agy.cli(), "a", "x\n");
  // With the id present in both roots, the cli one wins.
  EXPECT_EQ(find_session_transcript("a"), AgyHome::transcript_of(agy.cli(), "a"));
  for (const char* id : {"x/brain/y", "..", ".", "a\\b", "  "}) EXPECT_EQ(find_session_transcript(id), std::nullopt) << id;
}

TEST(TranscriptLocation, ConversationFileExists) {
  AgyHome agy;
  EXPECT_FALSE(conversation_file_exists(agy.cli(), "c"));
  agy.add_conversation_file(agy.cli(), "c", ".pb");
  EXPECT_TRUE(conversation_file_exists(agy.cli(), "c"));
  // As with transcripts, a folder bearing the right name doesn't count as a conversation file.
  fs::create_directories(agy.cli() / "conversations" / "d.db");
  EXPECT_FALSE(conversation_file_exists(agy.cli(), "d"));
}

TEST(FirstRequest, SkipsInjectedLinesAndStaysInTheFirst256KiB) {
  AgyHome agy;
  const fs::path path = agy.write_transcript(
      agy.cli(), "c",
      "not json\n" + quelt_test::user_line("<SYSTEM_MESSAGE>ignore me</SYSTEM_MESSAGE>") +
          quelt_test::assistant_line("answer") + quelt_test::user_line("<USER_REQUEST>Add   tests\n</USER_REQUEST>"));
  // The broken line, the injected message and the assistant's answer are all passed over. Runs of
  // whitespace in the request shrink to one space.
  EXPECT_EQ(transcript_first_request(path), "Add tests");

  const fs::path late = agy.write_transcript(agy.cli(), "late",
                                             quelt_test::assistant_line(std::string(270000, 'a')) +
                                                 quelt_test::user_line("too late"));
  // The assistant line alone holds 270000 characters, more than the 262144 bytes that are read, so
  // the user line starts beyond the window.
  EXPECT_EQ(transcript_first_request(late), std::nullopt);
  EXPECT_EQ(transcript_first_request(agy.cli() / "missing.jsonl"), std::nullopt);
}

TEST(TranscriptMeta, LatestTurnOnly) {
  AgyHome agy;
  const fs::path path = agy.write_transcript(
      agy.cli(), "c",
      quelt_test::user_line("A") + quelt_test::assistant_line("", {{"model", "m1"}, {"thinking", "x"}}) +
          quelt_test::user_line("B") + quelt_test::assistant_line("done", {{"model", "m2"}}) +
          quelt_test::user_line("<SYSTEM_MESSAGE>x"));
  // The injected user line at the end must not open a new turn, or the answer to B would be lost.
  // The thinking in the answer to A belongs to an earlier turn, so it doesn't count.
  auto meta = read_transcript_meta(path);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->summary, "done");
  EXPECT_EQ(meta->model, "m2");
  EXPECT_FALSE(meta->thinking);

  const fs::path turn = agy.write_transcript(
      agy.cli(), "t",
      quelt_test::user_line("go") + quelt_test::assistant_line("first", {{"model", " old "}, {"thinking", "hmm"}}) +
          quelt_test::assistant_line("   ", {{"model", " new "}}));
  meta = read_transcript_meta(turn);
  ASSERT_TRUE(meta);
  // Within one turn the fields are gathered separately: the model comes from the last assistant
  // line, trimmed, the summary from the last one with text that isn't blank, and thinking is true
  // if an earlier line had it.
  EXPECT_EQ(meta->model, "new");
  EXPECT_EQ(meta->summary, "first");
  EXPECT_TRUE(meta->thinking);

  const fs::path none = agy.write_transcript(agy.cli(), "n", quelt_test::user_line("go") + quelt_test::assistant_line(""));
  EXPECT_EQ(read_transcript_meta(none), std::nullopt);
}

TEST(TranscriptMeta, ReadsOnlyTheLast96KiB) {
  AgyHome agy;
  // The final line's 100000 characters exceed the 98304 bytes read, so the line naming the model
  // lies outside the window and nothing usable is left.
  const fs::path path = agy.write_transcript(
      agy.cli(), "c",
      quelt_test::assistant_line("old", {{"model", "early"}}) + quelt_test::generic_model_line(std::string(100000, 'x')));
  EXPECT_EQ(read_transcript_meta(path), std::nullopt);
}

}  // namespace
}  // namespace quelt_lib::sessions
