// Previews: what they answer, how long and how many of them stay usable for a start.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engineering/delivery/groups/preview.hpp"
#include "group_fixture.hpp"

namespace quelt_test {
namespace {

using namespace std::chrono_literals;

// Follows each preview from its reply, through the in-memory table that holds it, to the start
// that names its token. Tests move the fixture's clock instead of waiting, so an age limit is hit
// to the second. Both helpers take the table's lock for one look, and tests that take it directly
// call neither helper while they hold it.
class GroupPreviews : public GroupFixture {
 protected:
  size_t table_size() {
    std::lock_guard lock(delivery->group_previews.mu);
    return delivery->group_previews.value.size();
  }
  bool in_table(const std::string& token) {
    std::lock_guard lock(delivery->group_previews.mu);
    return delivery->group_previews.value.contains(token);
  }
};

TEST_F(GroupPreviews, AnswersBaseExcludedChangesAndFlagsWithoutWritingTheStore) {
  put_file(root / "notes.txt", "local\n");
  auto reqs = requests({"a", "b"});
  reqs[1].commands.push_back({"bash", "-c", "x"});
  auto p = preview(reqs);
  ASSERT_TRUE(p.ok()) << p.error();
  // The hash is cut to 40 characters because rev-parse ends its output with a newline.
  EXPECT_EQ(p->base, git(root, {"rev-parse", "HEAD"}).substr(0, 40));
  EXPECT_EQ(p->excluded, (std::vector<std::string>{"未跟踪\u3000notes.txt"}));
  ASSERT_EQ(p->flags.size(), 1u);
  // Flag codes count requests from 1: the command was added to reqs[1], so the code begins with 2.
  EXPECT_TRUE(p->flags[0].code.starts_with("2:command:")) << p->flags[0].code;
  auto json = g::group_preview_json(*p);
  EXPECT_EQ(json.begin().key(), "token");
  EXPECT_EQ(json["flags"][0]["message"], p->flags[0].message);
  EXPECT_TRUE(in_table(p->token));
  EXPECT_EQ(snapshot(), "");
}

TEST_F(GroupPreviews, StartIsAcceptedBeforeNineHundredSecondsAndRefusedAtThem) {
  auto kept = preview(requests({"a", "b"}));
  // Equal requests still get separate tokens, so one can be started at 899 s while the other ages
  // to exactly 900 s.
  auto late = preview(requests({"a", "b"}));
  ASSERT_TRUE(kept.ok() && late.ok());
  EXPECT_NE(kept->token, late->token);
  clock->advance(899s);
  EXPECT_EQ(outcome(start(kept->token)), "");
  clock->advance(1s);
  EXPECT_EQ(outcome(start(late->token)), g::kPreviewExpired);
  EXPECT_TRUE(in_table(late->token));  // a refused start keeps it; the next preview purges it
  ASSERT_TRUE(preview(requests({"c", "d"})).ok());
  EXPECT_FALSE(in_table(late->token));
  EXPECT_EQ(table_size(), 1u);
}

TEST_F(GroupPreviews, TheThirtyThirdEvictsExactlyTheOldest) {
  std::string oldest;
  {
    // The lock ends with this block, before the preview below needs the same table.
    std::lock_guard lock(delivery->group_previews.mu);
    for (int i = 0; i < 32; ++i) {
      d::GroupPreviewEntry entry;
      // Entries are one second apart, so token-0 is only 32 s old at the preview: it goes because
      // of the count, not its age.
      entry.created = clock->now();
      const std::string token = "token-" + std::to_string(i);
      if (i == 0) oldest = token;
      delivery->group_previews.value.emplace(token, entry);
      clock->advance(1s);
    }
  }
  auto p = preview(requests({"a", "b"}));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(table_size(), 32u);
  EXPECT_FALSE(in_table(oldest));
  EXPECT_TRUE(in_table("token-1"));
  EXPECT_EQ(outcome(start(oldest)), g::kPreviewGone);
}

TEST_F(GroupPreviews, DraftBaseMustBeTheCurrentBase) {
  const std::string head = git(root, {"rev-parse", "HEAD"}).substr(0, 40);
  struct Case {
    std::optional<std::string> draftBase;
    std::string refusal;
  };
  // HEAD and an absent base are accepted and add one entry; the all-zero hash is not HEAD, so it
  // is refused and adds none.
  for (const Case& c : std::vector<Case>{{head, ""}, {std::nullopt, ""}, {std::string(40, '0'), g::kDraftBaseMoved}}) {
    const size_t before = table_size();
    auto p = preview(requests({"a", "b"}), std::nullopt, std::nullopt, c.draftBase);
    EXPECT_EQ(outcome(p), c.refusal) << c.draftBase.value_or("(none)");
    EXPECT_EQ(table_size(), before + (c.refusal.empty() ? 1 : 0));
  }
}

TEST_F(GroupPreviews, OmittedDependenciesAreOneEmptyListPerRequest) {
  auto p = preview(requests({"a", "b", "c"}));
  ASSERT_TRUE(p.ok()) << p.error();
  std::lock_guard lock(delivery->group_previews.mu);
  // Dependencies(3) is three empty lists, one for each of a, b and c.
  EXPECT_EQ(delivery->group_previews.value.at(p->token).validated.dependencies, g::Dependencies(3));
}

TEST_F(GroupPreviews, RefusalsStoreNothing) {
  app->config.value.projects.clear();
  EXPECT_EQ(outcome(preview(requests({"a", "b"}))), g::kProjectRemoved);
  // The project is back, so the next refusal can only come from the two equal scopes.
  app->config.value.projects.push_back({root.string(), "proj", std::nullopt, false});
  // rfind with position 0 tests for a prefix, so the rest of the message is left open.
  EXPECT_EQ(outcome(preview(requests({"a", "a"}))).rfind("任务 1 与任务 2 的允许范围重叠：", 0), 0u);
  EXPECT_EQ(table_size(), 0u);
}

}  // namespace
}  // namespace quelt_test
