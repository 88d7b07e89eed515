// The quota record: tier order, placeholder reset times, the strict reading of the file, and the
// command that answers it (or the placeholder) to the front end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/command_table.hpp"
#include "state/state_registry.hpp"
#include "core/fs.hpp"
#include "hooks/hook_install.hpp"
#include "hooks/quota_cache.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace hooks = quelt_lib::hooks;

// Follows the quota record from file text to the answer the front end gets. Tiers are sorted and
// reset times cleaned by two functions tested on their own, then seen again through
// parse_quota_cache, which either yields a whole record or nothing. quota_to_json writes the
// record back in a fixed member order. The account_quota command joins these steps over the cache
// file and answers a placeholder when no record can be read.
std::vector<std::string> names(const std::vector<hooks::QuotaTier>& tiers) {
  std::vector<std::string> out;
  for (const auto& t : tiers) out.push_back(t.name);
  return out;
}

TEST(QuotaTiers, SortByRankThenNameKeepingEqualOnesInOrder) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {{"seven_day", "gemini-weekly", "five_hour", "gemini-5h", "zeta"},
       {"gemini-5h", "gemini-weekly", "five_hour", "seven_day", "zeta"}},
      {{"3p-weekly", "claude-five-hour", "gemini-five-hour", "claude-weekly", "3p-5h", "claude-5h"},
       {"gemini-five-hour", "3p-5h", "claude-5h", "claude-five-hour", "3p-weekly", "claude-weekly"}},
      {{"ab", "a", "B", "Gemini-5h"}, {"B", "Gemini-5h", "a", "ab"}},
  };
  // The second row shows that rank goes before name: "claude-five-hour" precedes "3p-weekly"
  // although "3" sorts before "c". Names without a rank follow by byte, and matching is
  // case-sensitive, so "Gemini-5h" is just another unranked name between "B" and "a".
  for (const Case& c : cases) {
    std::vector<hooks::QuotaTier> tiers;
    // Each tier gets the same utilization, so only the name can decide the order.
    for (const std::string& n : c.in) tiers.push_back({n, 1, std::nullopt});
    hooks::normalize_quota_tiers(tiers);
    EXPECT_EQ(names(tiers), c.out);
  }
  // The two "x" tiers differ only in utilization, 1 and 2. They must keep that order behind "a",
  // which an unstable sort would not promise.
  std::vector<hooks::QuotaTier> same = {{"x", 1, std::nullopt}, {"a", 0, std::nullopt}, {"x", 2, std::nullopt}};
  hooks::normalize_quota_tiers(same);
  EXPECT_EQ(names(same), (std::vector<std::string>{"a", "x", "x"}));
  EXPECT_EQ(same[1].utilization, 1);
  EXPECT_EQ(same[2].utilization, 2);
}

TEST(QuotaTiers, PlaceholderResetTimesAreDropped) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1970-01-01T00:00:00Z", std::nullopt},
      {" 0001-01-01T00:00:00Z", std::nullopt},
      {"1970", "1970"},
      {"1970-", std::nullopt},
      {"  2026-03-01T10:00:00Z \n", "2026-03-01T10:00:00Z"},
      {"19700101", "19700101"},
  };
  // The text is trimmed first, then dropped if empty or if it starts with "1970-" or "0001-". The
  // dash is part of the test: "1970" and "19700101" stay. What remains is not checked to be a
  // date.
  for (const Case& c : cases) EXPECT_EQ(hooks::clean_reset_time(c.in), c.out) << c.in.value_or("(none)");
}

TEST(QuotaCacheFile, ReadsOneWholeRecordOrNothing) {
  // The smallest tier that is accepted: resetsAt may be absent, name and utilization may not.
  const std::string tier = R"({"name":"gemini-weekly","utilization":10})";
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  } cases[] = {
      {"minimal", R"({"status":"ok","tiers":[]})", true},
      {"full", R"({"status":"ok","message":null,"tiers":[)" + tier + R"(],"extraUsage":{"isEnabled":false,"currency":null},)"
               R"("subscription":{"plan":"Pro","status":"active","tier":"a@b.c"},"updatedAtMs":5,"accountObservedAtMs":4,"x":1})",
       true},
      {"tiers missing", R"({"status":"ok"})", false},
      {"tier without utilization", R"({"status":"ok","tiers":[{"name":"a"}]})", false},
      {"utilization as text", R"({"status":"ok","tiers":[{"name":"a","utilization":"5"}]})", false},
      {"repeated key", R"({"status":"ok","tiers":[],"status":"ok"})", false},
      {"a second value after it", R"({"status":"ok","tiers":[]} {})", false},
      {"negative time", R"({"status":"ok","tiers":[],"updatedAtMs":-1})", false},
      {"subscription without plan", R"({"status":"ok","tiers":[],"subscription":{"status":"active"}})", false},
      {"extra usage without its flag", R"({"status":"ok","tiers":[],"extraUsage":{}})", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"status\":\"ok\",\"tiers\":[]}", false},
      {"not an object", "[]", false},
  };
  // Unknown members such as "x" and null in optional places are accepted. A missing or mistyped
  // required member, a repeated key, a negative time or anything after the object rejects the
  // whole record, not just the part concerned.
  for (const Case& c : cases) EXPECT_EQ(hooks::parse_quota_cache(c.text).has_value(), c.readable) << c.name;
}

TEST(QuotaCacheFile, ReadingNormalisesAndWritingKeepsTheRecordsOrder) {
  // The tiers are given in the wrong order, one with a placeholder time and one with a padded
  // time, so sorting and cleaning both have to happen during the parse.
  auto q = hooks::parse_quota_cache(
      R"({"status":"ok","tiers":[{"name":"b","utilization":1,"resetsAt":"1970-01-01"},{"name":"gemini-5h","utilization":2.5,"resetsAt":" t "}]})");
  ASSERT_TRUE(q);
  EXPECT_EQ(names(q->tiers), (std::vector<std::string>{"gemini-5h", "b"}));
  EXPECT_EQ(q->tiers[0].resetsAt, "t");
  EXPECT_EQ(q->tiers[1].resetsAt, std::nullopt);
  // Absent members are written out as null and absent times as 0. Utilization is a floating-point
  // number, so the 1 that was read is written as 1.0.
  EXPECT_EQ(quelt_lib::core::json::to_compact(hooks::quota_to_json(*q)),
            R"({"status":"ok","message":null,"tiers":[{"name":"gemini-5h","utilization":2.5,"resetsAt":"t"},)"
            R"({"name":"b","utilization":1.0,"resetsAt":null}],"extraUsage":null,"subscription":null,)"
            R"("updatedAtMs":0,"accountObservedAtMs":0})");
}

TEST(AccountQuotaCommand, AnswersTheCachedRecordOrThePlaceholder) {
  TempHome home;
  quelt_lib::StateRegistry registry;
  hooks::install_hook_commands();
  // ASSERT macros return void and cannot be used in a lambda that returns a string, so a failed
  // call is recorded and yields "", which then fails the comparison as well.
  auto call = [&] {
    quelt_lib::CommandCall c("account_quota", quelt_lib::core::json::Value::object({}), registry);
    auto result = quelt_lib::current_body(*quelt_lib::find_command("account_quota"))(c);
    EXPECT_TRUE(result.ok());
    return result.ok() ? quelt_lib::core::json::to_compact(*result) : std::string();
  };
  // The placeholder is a successful answer with its own status, not a command error.
  const std::string placeholder =
      R"({"status":"no_credentials","message":"打开任意 agy 会话后自动同步账号配额","tiers":[],"extraUsage":null,)"
      R"("subscription":null,"updatedAtMs":0,"accountObservedAtMs":0})";
  EXPECT_EQ(call(), placeholder);  // no file yet

  struct Case {
    const char* name;
    std::string file;
    std::string answer;
  } cases[] = {
      {"cached",
       R"({"status":"ok","tiers":[{"name":"x","utilization":10,"resetsAt":null},{"name":"gemini-5h","utilization":35.5}],)"
       R"("subscription":{"plan":"Pro","status":"active","tier":"a@b.c"},"updatedAtMs":7,"accountObservedAtMs":6})",
       R"({"status":"ok","message":null,"tiers":[{"name":"gemini-5h","utilization":35.5,"resetsAt":null},)"
       R"({"name":"x","utilization":10.0,"resetsAt":null}],"extraUsage":null,)"
       R"("subscription":{"plan":"Pro","status":"active","startedAt":null,"trialEndsAt":null,"tier":"a@b.c"},)"
       R"("updatedAtMs":7,"accountObservedAtMs":6})"},
      {"no tiers", R"({"status":"ok"})", placeholder},
      {"a second value", R"({"status":"ok","tiers":[]} [])", placeholder},
  };
  // The good record comes first, so the placeholder in the later cases also shows that an earlier
  // answer is not reused once the file becomes unreadable.
  for (const Case& c : cases) {
    ASSERT_TRUE(quelt_lib::core::atomic_write(hooks::quota_cache_path(), c.file).ok());
    EXPECT_EQ(call(), c.answer) << c.name;  // read anew on every call
  }
}

}  // namespace
}  // namespace quelt_test
