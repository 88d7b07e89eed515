// The scheduler's records: a task (what to run, and when), a run (one execution or skipped slot)
// and the danger flags a delivery run carries. They are stored as compact JSON in scheduler.sqlite
// and sent to the front end in the same form. Readers are strict (a repeated known key, a wrong
// type, a number out of range and trailing text fail, with the place in the text) and skip keys
// they do not know; writers emit the keys in one fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/experts.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engineering/delivery/policy.hpp"
#include "engineering/delivery/records.hpp"

namespace quelt_lib::scheduler {

// One type with the delivery screening, which fills a run's flags.
using engineering::delivery::Flag;
using engineering::delivery::Request;

namespace schedule_kind {
inline constexpr const char* kOnce = "once";
inline constexpr const char* kDaily = "daily";
inline constexpr const char* kWeekly = "weekly";
inline constexpr const char* kCron = "cron";
}  // namespace schedule_kind

namespace task_kind {
inline constexpr const char* kTodo = "todo";
inline constexpr const char* kDelivery = "delivery";
}  // namespace task_kind

// "running" and "pending" are active (one per task at a time); the others are final.
namespace run_status {
inline constexpr const char* kRunning = "running";
inline constexpr const char* kPending = "pending";
inline constexpr const char* kSucceeded = "succeeded";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kInterrupted = "interrupted";
inline constexpr const char* kSkipped = "skipped";
inline constexpr const char* kPaused = "paused";
}  // namespace run_status

struct Schedule {
  std::string kind;      // "once", "daily", "weekly" or "cron"
  std::string timezone;  // IANA name the value is read in
  std::string value;     // "YYYY-MM-DDTHH:mm", "HH:mm" or five cron fields
  std::optional<uint32_t> weekday;  // 1 Monday … 7 Sunday, for "weekly"; written as null when absent
};

// Times are milliseconds since the Unix epoch.
struct ScheduledTask {
  std::string id;
  int64_t version = 0;  // raised by every save, pause and resume
  std::string name;
  std::string projectPath;
  std::string workDir;
  std::string kind;  // "todo" or "delivery"; the reader takes any text
  // Written as null when absent.
  std::optional<std::string> expertId;
  std::optional<Request> request;
  Schedule schedule;
  bool paused = false;
  std::optional<int64_t> nextAt;
  bool retryOnFailure = false;
  uint32_t graceMinutes = 0;
  // Left out when absent (retryCount: when 0).
  std::optional<int64_t> retryAt;
  uint32_t retryCount = 0;
  std::optional<int64_t> retrySlot;
};

struct ScheduledRun {
  std::string id;  // also the id of the delivery task an approval starts
  std::string taskId;
  int64_t version = 0;  // the task's when the run was created
  std::string name;
  std::string projectPath;
  std::string workDir;
  std::string status;
  int64_t scheduledAt = 0;
  // Written as null when absent.
  std::optional<int64_t> finishedAt;
  std::string detail;
  std::optional<std::string> deliveryId;
  std::optional<std::string> base;
  std::vector<Flag> flags;  // required, written as [] when empty
  std::optional<Request> request;
  std::optional<std::string> expertId;
  std::optional<core::json::ordered_json> expert;  // any value; null reads as absent
};

// The snapshot of a bound expert preset a delivery run carries: its ten keys in byte order.
core::json::ordered_json expert_snapshot(const agents::ExpertPreset& preset);

core::json::ordered_json schedule_json(const Schedule& schedule);
core::json::ordered_json scheduled_task_json(const ScheduledTask& task);
core::json::ordered_json scheduled_run_json(const ScheduledRun& run);
core::json::ordered_json flag_list_json(const std::vector<Flag>& flags);

std::string serialize_scheduled_task(const ScheduledTask& task);
std::string serialize_scheduled_run(const ScheduledRun& run);
std::string serialize_flag_list(const std::vector<Flag>& flags);

// Readers of a JSON value (an object, or an array of the values in key order); they throw
// core::json::ReadError, so that command arguments can be read with them.
Schedule read_schedule(const core::json::Value& v);
ScheduledTask read_scheduled_task(const core::json::Value& v);
ScheduledRun read_scheduled_run(const core::json::Value& v);

// Readers of a stored text: white space may surround the record, nothing else may follow it.
core::Result<ScheduledTask> parse_scheduled_task(std::string_view text);
core::Result<ScheduledRun> parse_scheduled_run(std::string_view text);

}  // namespace quelt_lib::scheduler
