/*
 * Checks how a project's conversations are listed and how a title override is stored. The listing
 * tests write summary rows, transcripts and conversation files under the CLI root and the app root
 * of a temporary agy home, then read back the one list merged from them. The rename tests work on
 * an AppState and on the config file, and compare the two after successful, refused and failed
 * saves.
 */
#include "sessions/session_list.hpp"

#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "config/config.hpp"
#include "core/fs.hpp"
#include "agy/agy_fixture.hpp"

namespace quelt_lib::sessions {
namespace {

namespace fs = std::filesystem;
using quelt_test::AgyHome;
using quelt_test::agy_json;
using quelt_test::assistant_line;
using quelt_test::generic_model_line;
using quelt_test::SummaryRow;
using quelt_test::uris_for;
using quelt_test::user_line;

constexpr const char* kProject = "/work/proj";

std::vector<std::string> ids(const std::vector<SessionEntry>& entries) {
  std::vector<std::string> out;
  for (const SessionEntry& e : entries) out.push_back(e.id);
  return out;
}

// Points into the given vector, so the result is valid only while that vector lives. Null means
// the id was not listed, which some tests expect and others assert against before they read a
// field.
const SessionEntry* find(const std::vector<SessionEntry>& entries, const std::string& id) {
  for (const SessionEntry& e : entries) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// The title comes from the first source that yields text: the row's own title trimmed, then the
// preview with its request tags removed and blanks collapsed, then the first user line that is not
// injected text, then a placeholder for an empty conversation.
TEST(SessionList, TitleChain) {
  struct Case {
    const char* id;
    const char* title;
    std::string preview;
    std::string transcript;
    // Null marks the case whose title is cut, which is compared after the loop.
    const char* expected;
  };
  const Case cases[] = {
      {"own", "  Own title  ", "<USER_REQUEST>ignored</USER_REQUEST>", user_line("first"), "Own title"},
      {"preview", "", "<USER_REQUEST>Fix   the\n build</USER_REQUEST>", user_line("first"), "Fix the build"},
      {"blank-preview", "", "   ", user_line("<SYSTEM_MESSAGE>x") + user_line("From transcript"),
       "From transcript"},
      {"injected-preview", "", "<SYSTEM_MESSAGE>x", user_line("From transcript"), "From transcript"},
      {"long", "", "<USER_REQUEST>" + std::string(100, 'w') + "</USER_REQUEST>", "", nullptr},
      {"nothing", "", "", assistant_line("hi"), "（空会话）"},
  };
  AgyHome agy;
  for (const Case& c : cases) {
    agy.add_summary(agy.cli(), {c.id, c.title, c.preview, "", uris_for(kProject), "", 0, ""});
    // A row with neither transcript nor conversation file is not listed, so cases without a
    // transcript of their own get an assistant line, which cannot supply a title.
    agy.write_transcript(agy.cli(), c.id, c.transcript.empty() ? assistant_line("x") : c.transcript);
  }
  const auto entries = list_project_sessions(kProject, false);
  for (const Case& c : cases) {
    const SessionEntry* e = find(entries, c.id);
    ASSERT_NE(e, nullptr) << c.id;
    if (c.expected != nullptr) EXPECT_EQ(e->title, c.expected) << c.id;
  }
  // The preview holds 100 letters and the title keeps the first 80, with no ellipsis added.
  EXPECT_EQ(find(entries, "long")->title, std::string(80, 'w'));
}

TEST(SessionList, BlankProjectGivesNothing) {
  AgyHome agy;
  agy.add_cli_session(kProject, "a", "A", user_line("x"));
  EXPECT_TRUE(list_project_sessions("  ", false).empty());
  // Quotes around the path and a slash at its end are dropped before matching, so this still finds
  // the session of /work/proj.
  EXPECT_EQ(ids(list_project_sessions("\"/work/proj/\"", false)), std::vector<std::string>{"a"});
}

TEST(SessionList, SourcesResumabilityAndRootsMerge) {
  AgyHome agy;
  // Listed by both roots: the CLI's row wins.
  agy.add_cli_session(kProject, "both", "from cli", user_line("x"));
  agy.add_summary(agy.app(), {"both", "from app", "", "", uris_for(kProject), "", 0, ""});
  // Only the app root knows it.
  agy.add_summary(agy.app(), {"apponly", "A", "", "", uris_for(kProject), "", 0, ""});
  agy.write_transcript(agy.app(), "apponly", user_line("x"));
  // A CLI row whose transcript lies under the app root counts as "app".
  agy.add_summary(agy.cli(), {"moved", "M", "", "", uris_for(kProject), "", 0, ""});
  agy.write_transcript(agy.app(), "moved", user_line("x"));
  // ... unless the CLI can resume it.
  agy.add_summary(agy.cli(), {"moved-resumable", "R", "", "", uris_for(kProject), "", 0, ""});
  agy.write_transcript(agy.app(), "moved-resumable", user_line("x"));
  // The conversation file is what makes a row resumable; that outweighs the transcript's place
  // under the app root and keeps the source at "cli".
  agy.add_conversation_file(agy.cli(), "moved-resumable");
  // A CLI row with neither a conversation file nor a transcript.
  agy.add_summary(agy.cli(), {"ghost", "G", "", "", uris_for(kProject), "", 0, ""});

  // With the flag off, sessions counted as "app" are left out, including the CLI row whose
  // transcript was found under the other root.
  const auto off = list_project_sessions(kProject, false);
  EXPECT_EQ(find(off, "apponly"), nullptr);
  EXPECT_EQ(find(off, "moved"), nullptr);
  EXPECT_EQ(find(off, "ghost"), nullptr);
  ASSERT_NE(find(off, "both"), nullptr);
  EXPECT_EQ(find(off, "both")->title, "from cli");
  ASSERT_NE(find(off, "moved-resumable"), nullptr);
  EXPECT_EQ(find(off, "moved-resumable")->source, "cli");
  EXPECT_TRUE(find(off, "moved-resumable")->resumable);

  const auto on = list_project_sessions(kProject, true);
  // The two extra entries are apponly and moved. The id listed by both roots still appears once,
  // and ghost stays out with either flag.
  EXPECT_EQ(off.size() + 2, on.size());
  ASSERT_NE(find(on, "apponly"), nullptr);
  EXPECT_EQ(find(on, "apponly")->source, "app");
  EXPECT_FALSE(find(on, "apponly")->resumable);
  ASSERT_NE(find(on, "moved"), nullptr);
  EXPECT_EQ(find(on, "moved")->source, "app");
  EXPECT_EQ(find(on, "both")->title, "from cli");
  EXPECT_EQ(find(on, "ghost"), nullptr);
}

// Without a transcript there is nothing to measure, so size, calls and tokens are zero, the
// session counts as empty, and the summary row alone gives the time.
TEST(SessionList, ResumableWithoutTranscript) {
  AgyHome agy;
  agy.add_summary(agy.cli(), {"r", "R", "", "2024-05-01T10:00:00Z", uris_for(kProject), "", 0, ""});
  agy.add_conversation_file(agy.cli(), "r", ".pb");
  agy.add_summary(agy.cli(), {"bad-time", "B", "", "yesterday", uris_for(kProject), "", 0, ""});
  agy.add_conversation_file(agy.cli(), "bad-time");
  const auto entries = list_project_sessions(kProject, false);
  ASSERT_EQ(entries.size(), 2u);
  const SessionEntry& r = entries[0];
  EXPECT_EQ(r.id, "r");
  EXPECT_TRUE(r.resumable);
  EXPECT_EQ(r.source, "cli");
  EXPECT_EQ(r.size, 0u);
  EXPECT_EQ(r.modelCallCount, 0u);
  EXPECT_EQ(r.totalTokens, 0u);
  EXPECT_TRUE(r.empty);
  // 2024-05-01T10:00:00Z in milliseconds. The row dated "yesterday" cannot be parsed, gets 0 and
  // therefore sorts last.
  EXPECT_EQ(r.mtime, 1714557600000u);
  EXPECT_EQ(entries[1].mtime, 0u);
}

TEST(SessionList, CountsModelCallsTokensAndEmptiness) {
  struct Case {
    const char* id;
    std::string transcript;
    uint64_t calls;
    uint64_t tokens;
    bool empty;
  };
  // These four counts add up to the 18 tokens expected below: 10 + 5 + 2 + 1.
  const agy_json tokens{{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_tokens", 2}, {"cache_creation_tokens", 1}};
  // A fraction, a negative number and a number in quotes each count as zero, so 4 is the whole
  // sum.
  const agy_json odd{{"input_tokens", 1.5}, {"output_tokens", -3}, {"cache_read_tokens", "12"}, {"cache_creation_tokens", 4}};
  // The largest uint64_t. Two such lines must stay at that value; plain addition would wrap to one
  // less than it.
  const std::string huge = R"({"source":"MODEL","type":"GENERIC","input_tokens":18446744073709551615})" "\n";
  // Generic model lines add tokens but are not model calls and do not make a session non-empty.
  // Neither do injected user lines or a blank request, yet a user line with content of the wrong
  // type does. A line that is both USER_INPUT and MODEL counts as a call. Reading stops at the
  // first line that is not UTF-8: of the three assistant lines in that case one is counted, and
  // the user line after them is not seen.
  const Case cases[] = {
      {"injected-only", user_line("<SYSTEM_MESSAGE>x") + user_line("<USER_REQUEST> </USER_REQUEST>") +
                            generic_model_line("out", tokens),
       0, 18, true},
      {"normal", user_line("hi") + assistant_line("a", tokens) + assistant_line("b"), 2, 18, false},
      {"odd-numbers", assistant_line("a", odd), 1, 4, false},
      {"user-without-text", R"({"source":"USER_EXPLICIT","content":7})" "\n", 0, 0, false},
      {"both-kinds", R"({"type":"USER_INPUT","source":"MODEL","content":"<system>"})" "\n", 1, 0, false},
      {"short-lines", "{}\n[1]\n\n" + assistant_line("x"), 1, 0, false},
      {"saturates", huge + huge, 0, UINT64_MAX, true},
      {"crlf", "{\"source\":\"MODEL\",\"content\":\"x\"}\r\n", 1, 0, false},
      {"stops-at-bad-utf8", assistant_line("a") + "{\"source\":\"MODEL\",\"content\":\"\xff\"}\n" + assistant_line("b") +
                                user_line("late"),
       1, 0, false},
  };
  AgyHome agy;
  for (const Case& c : cases) agy.add_cli_session(kProject, c.id, c.id, c.transcript);
  const auto entries = list_project_sessions(kProject, false);
  for (const Case& c : cases) {
    const SessionEntry* e = find(entries, c.id);
    ASSERT_NE(e, nullptr) << c.id;
    EXPECT_EQ(e->modelCallCount, c.calls) << c.id;
    EXPECT_EQ(e->totalTokens, c.tokens) << c.id;
    EXPECT_EQ(e->empty, c.empty) << c.id;
    // The size is that of the whole file in bytes, even where counting stopped early.
    EXPECT_EQ(e->size, c.transcript.size()) << c.id;
  }
}

// A session's mtime is the later of its summary time and its transcript's file time, and the list
// is sorted by it in descending order. The two ties are added with "new" between them, so their
// order in the result shows that the sort keeps equal entries in place.
TEST(SessionList, NewestFirstAndStableForEqualTimes) {
  AgyHome agy;
  const auto p1 = agy.add_cli_session(kProject, "old", "o", user_line("x"), "2024-01-01T00:00:00Z");
  const auto p2 = agy.add_cli_session(kProject, "tie-1", "t", user_line("x"), "2024-03-01T00:00:00Z");
  const auto p3 = agy.add_cli_session(kProject, "new", "n", user_line("x"), "2024-04-01T00:00:00Z");
  const auto p4 = agy.add_cli_session(kProject, "tie-2", "t", user_line("x"), "2024-03-01T00:00:00Z");
  // File times older than every summary time, so the summaries decide; one file is newer still.
  for (const auto& p : {p1, p2, p3, p4}) AgyHome::set_mtime_ms(p, 1000);
  const auto p5 = agy.add_cli_session(kProject, "file-newer", "f", user_line("x"), "2020-01-01T00:00:00Z");
  // This is in July 2024, later than the April summary of "new", and the odd 123 shows that
  // milliseconds survive.
  AgyHome::set_mtime_ms(p5, 1720000000123);
  const auto entries = list_project_sessions(kProject, false);
  EXPECT_EQ(ids(entries), (std::vector<std::string>{"file-newer", "new", "tie-1", "tie-2", "old"}));
  EXPECT_EQ(entries[0].mtime, 1720000000123u);
}

// The dump is compared as text, so a changed key order or an extra key fails here as well as a
// wrong value.
TEST(SessionList, SerializedKeysInOrder) {
  SessionEntry e;
  e.id = "i";
  e.title = "t";
  e.mtime = 5;
  e.size = 6;
  e.source = "cli";
  e.resumable = true;
  e.modelCallCount = 7;
  e.totalTokens = 8;
  e.empty = false;
  EXPECT_EQ(serialize_session_entry({e}).dump(),
            R"([{"id":"i","title":"t","mtime":5,"size":6,"source":"cli","resumable":true,"modelCallCount":7,)"
            R"("totalTokens":8,"empty":false}])");
}

TEST(RenameSession, StoresTrimmedTitleAndRemovesOnBlank) {
  quelt_test::TempHome home;
  AppState state{default_config()};
  auto renamed = rename_session(state, "s1", "  New name  ");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)["titleOverrides"]["s1"], "New name");
  // Reading the file back through read_config shows that the override reached the disk, not just
  // the returned JSON and the state in memory.
  auto saved = core::read_file(config_path());
  ASSERT_TRUE(saved);
  auto loaded = read_config(*saved);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->titleOverrides.at("s1"), "New name");

  // A title of blanks removes the override instead of storing an empty one, both in memory and in
  // the file.
  auto cleared = rename_session(state, "s1", " \t ");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(state.config.value.titleOverrides.empty());
  EXPECT_EQ(read_config(*core::read_file(config_path()))->titleOverrides.size(), 0u);
}

// The id becomes a key of config.json: it is checked as delete_session checks it, the title is
// bounded, and nothing refused reaches the file.
TEST(RenameSession, RefusesBadIdsAndOverlongTitles) {
  quelt_test::TempHome home;
  AppState state{default_config()};
  std::string wide_title;
  // This character takes three bytes in UTF-8, so 200 of them fill 600 bytes. That the title is
  // accepted further down shows that the limit counts characters.
  for (int i = 0; i < 200; ++i) wide_title += "题";
  struct Case {
    std::string id;
    std::string title;
    const char* error;
  };
  // The ids cover excess length, an embedded NUL, a leading dash and a path that climbs. The NUL
  // case passes its length of 3 because a plain literal would end after "a". A blank id has its
  // own message, apart from the one for malformed ids.
  const Case refused[] = {
      {std::string(8 << 20, 'a'), "T", "会话 ID 无效"},
      {std::string(256, 'a'), "T", "会话 ID 无效"},
      {std::string("a\0b", 3), "T", "会话 ID 无效"},
      {"-rf", "T", "会话 ID 无效"},
      {"../s1", "T", "会话 ID 无效"},
      {" \t", "T", "会话 ID 为空"},
      {"s1", wide_title + "题", "会话标题过长，最多 200 个字符"},
      {"s1", std::string(1 << 20, 'x'), "会话标题过长，最多 200 个字符"},
  };
  for (const Case& c : refused) {
    auto renamed = rename_session(state, c.id, c.title);
    // The id's length is printed instead of the id, since one of them is 8 MiB long.
    ASSERT_FALSE(renamed) << c.id.size();
    EXPECT_EQ(renamed.error(), c.error) << c.id.size();
  }
  EXPECT_TRUE(state.config.value.titleOverrides.empty());
  // No config file was written before, so its absence shows that each refusal came ahead of the
  // save.
  EXPECT_FALSE(fs::exists(config_path()));

  // 255 bytes is the longest id accepted; 256 was refused above. The title is trimmed before it is
  // measured, so the four blanks around 200 characters do not push it over the limit.
  const std::string longest_id(255, 'a');
  ASSERT_TRUE(rename_session(state, longest_id, "  " + wide_title + "  "));
  EXPECT_EQ(state.config.value.titleOverrides.at(longest_id), wide_title);
}

TEST(RenameSession, SaveFailureKeepsTheChangeInMemory) {
  quelt_test::TempHome home;
  fs::create_directories(core::app_data_dir());
  // A folder where the file should be makes the save fail.
  fs::create_directories(config_path());
  // The child keeps the folder from being empty, so a plain removal of the target could not clear
  // the way for the save.
  fs::create_directories(config_path() / "x");
  AppState state{default_config()};
  auto renamed = rename_session(state, "s1", "T");
  EXPECT_FALSE(renamed);
  // The change is made in memory before the save and is not rolled back, so a caller that gets the
  // error still has the new title in its state.
  EXPECT_EQ(state.config.value.titleOverrides.at("s1"), "T");
}

}  // namespace
}  // namespace quelt_lib::sessions
