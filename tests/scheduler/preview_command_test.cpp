// scheduler_preview as the front end calls it.
#include <gtest/gtest.h>

#include <string>

#include "scheduler/schedule.hpp"
#include "scheduler/store.hpp"
#include "support/command_body.hpp"

namespace quelt_lib::scheduler {
namespace {

// The commands are installed first because `call_body` looks up `scheduler_preview` by name. Each
// schedule is pasted in as raw JSON, so a case can leave out a key or give a wrong value.
TEST(SchedulerPreview, AnswersTheNextTimeNullOrTheRefusal) {
  install_scheduler_commands();
  StateRegistry registry;
  auto preview = [&](const std::string& schedule) {
    return quelt_test::answer_text(quelt_test::call_body("scheduler_preview", R"({"schedule":)" + schedule + "}",
                                                          registry));
  };
  // The clock is read before the call and again after it, so the bounds hold even if a minute
  // turns over in between. With `before` at 120500 the answer is 180000: later than `before`, at
  // most 60000 ahead, and a whole minute.
  const int64_t before = now_ms();
  const std::string next = preview(R"({"kind":"cron","timezone":"Asia/Tokyo","value":"* * * * *","weekday":null})");
  const int64_t at = std::stoll(next);
  EXPECT_GT(at, before);
  EXPECT_LE(at, now_ms() + 60000);
  EXPECT_EQ(at % 60000, 0);
  // A one-time schedule whose moment has passed is not an error; it answers `null`.
  EXPECT_EQ(preview(R"({"kind":"once","timezone":"UTC","value":"2001-01-01T00:00","weekday":null})"), "null");
  EXPECT_EQ(preview(R"({"kind":"weekly","timezone":"UTC","value":"09:00"})"), std::string("error: ") + kBadWeekday);
  EXPECT_EQ(preview(R"({"kind":"cron","timezone":"Europe/Berlin","value":"0 9 * *"})"),
            std::string("error: ") + kNotFiveFields);
  EXPECT_EQ(preview(R"({"kind":"cron","value":"0 9 * * *"})"),
            "error: invalid args `schedule` for command `scheduler_preview`: missing field `timezone`");
  EXPECT_EQ(preview(R"({"kind":"weekly","timezone":"UTC","value":"09:00","weekday":-1})"),
            "error: invalid args `schedule` for command `scheduler_preview`: invalid value: integer `-1`, expected u32");
}

}  // namespace
}  // namespace quelt_lib::scheduler
