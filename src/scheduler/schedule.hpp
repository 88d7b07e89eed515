// When a task runs: once at a local date and time, daily, weekly or by a five-field cron
// expression, each read on the wall clock of the schedule's own IANA zone. next_run_at is also the
// only check of a schedule: what it refuses, with these texts, is an invalid schedule.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "scheduler/records.hpp"

namespace quelt_lib::scheduler {

inline constexpr const char* kBadZone = "请填写有效的 IANA 时区";
inline constexpr const char* kOutOfRange = "时间超出有效范围";
inline constexpr const char* kValueTooLong = "计划表达式太长";
inline constexpr const char* kBadOnce = "单次时间格式应为 YYYY-MM-DDTHH:mm";
inline constexpr const char* kOnceInGap = "该时区在此刻发生跳时，请另选时间";
inline constexpr const char* kBadTime = "请输入 HH:mm 格式时间";
inline constexpr const char* kBadWeekday = "请选择星期";
inline constexpr const char* kUnknownKind = "未知计划类型";
inline constexpr const char* kNotFiveFields = "Cron 须填写分、时、日、月、星期五个字段";
inline constexpr const char* kBadCronField = "Cron 字段或步长无效";
inline constexpr const char* kNoNextRun = "计划没有有效的下次运行时间";

// The local dates searched: the reference date and the 2928 after it.
inline constexpr int kHorizonDays = 2929;
inline constexpr size_t kMaxValueBytes = 256;

// The first run time strictly later than `after` (both ms since the Unix epoch), or none for a
// "once" schedule whose time is not later. A wall-clock time the clocks skip has no instant; one
// they pass twice takes the earlier.
core::Result<std::optional<int64_t>> next_run_at(const Schedule& schedule, int64_t after);

// The sorted values one cron field selects: items joined by ",", each "*", "a", "a-b", optionally
// "/step"; numbers unsigned decimal with at most one leading "+".
core::Result<std::vector<uint32_t>> parse_cron_field(std::string_view text, uint32_t min, uint32_t max);

// Whether the database knows the zone name, exactly as written (canonical names and links).
bool is_known_zone(std::string_view name);

// The scheduler's commands (scheduler_commands.hpp).
void install_scheduler_commands();

}  // namespace quelt_lib::scheduler
