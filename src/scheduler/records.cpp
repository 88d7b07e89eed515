#include "scheduler/records.hpp"

#include <functional>
#include <initializer_list>

namespace quelt_lib::scheduler {

namespace {

namespace json = core::json;
using json::ordered_json;
using json::Value;
namespace delivery = engineering::delivery;


ordered_json request_or_null(const std::optional<Request>& request) {
  return request ? delivery::request_json(*request) : ordered_json(nullptr);
}

using Visit = std::function<void(std::string_view, const Value&)>;

// An object needs only its `required` keys (an optional one missing reads as absent); the array
// form, which no writer produces, needs its first `arrayRequired` values.
void read_record(const Value& v, std::string_view wanted, std::initializer_list<std::string_view> keys,
                 size_t arrayRequired, std::initializer_list<std::string_view> required, const Visit& visit) {
  if (v.is_array()) {
    json::read_record_or_sequence(v, wanted, keys, arrayRequired, false, visit);
    return;
  }
  json::RecordReader reader(v, wanted);
  reader.each(keys, visit);
  reader.require(required);
}

Flag read_flag(const Value& v) {
  Flag flag;
  read_record(v, "struct Flag", {"code", "message"}, 2, {"code", "message"},
              [&](std::string_view key, const Value& m) {
                                  (key == "code" ? flag.code : flag.message) = json::read_string(m);
                                });
  return flag;
}

template <class T>
core::Result<T> read_text(std::string_view text, T (*read)(const Value&)) {
  core::Result<Value> parsed = json::parse(text);
  QUELT_RETURN_IF_ERROR(parsed);
  try {
    return read(*parsed);
  } catch (const json::ReadError& e) {
    return core::fail(e.what());
  }
}

}  // namespace

ordered_json expert_snapshot(const agents::ExpertPreset& preset) { return json::sorted_keys(agents::to_json(preset)); }

ordered_json schedule_json(const Schedule& s) {
  ordered_json out = ordered_json::object();
  out["kind"] = s.kind;
  out["timezone"] = s.timezone;
  out["value"] = s.value;
  out["weekday"] = json::or_null(s.weekday);
  return out;
}

ordered_json scheduled_task_json(const ScheduledTask& t) {
  ordered_json out = ordered_json::object();
  out["id"] = t.id;
  out["version"] = t.version;
  out["name"] = t.name;
  out["projectPath"] = t.projectPath;
  out["workDir"] = t.workDir;
  out["kind"] = t.kind;
  out["expertId"] = json::or_null(t.expertId);
  out["request"] = request_or_null(t.request);
  out["schedule"] = schedule_json(t.schedule);
  out["paused"] = t.paused;
  out["nextAt"] = json::or_null(t.nextAt);
  out["retryOnFailure"] = t.retryOnFailure;
  out["graceMinutes"] = t.graceMinutes;
  if (t.retryAt) out["retryAt"] = *t.retryAt;
  if (t.retryCount != 0) out["retryCount"] = t.retryCount;
  if (t.retrySlot) out["retrySlot"] = *t.retrySlot;
  return out;
}

ordered_json flag_list_json(const std::vector<Flag>& flags) {
  return json::array_of(flags, [](const Flag& f) {
    ordered_json out = ordered_json::object();
    out["code"] = f.code;
    out["message"] = f.message;
    return out;
  });
}

ordered_json scheduled_run_json(const ScheduledRun& r) {
  ordered_json out = ordered_json::object();
  out["id"] = r.id;
  out["taskId"] = r.taskId;
  out["version"] = r.version;
  out["name"] = r.name;
  out["projectPath"] = r.projectPath;
  out["workDir"] = r.workDir;
  out["status"] = r.status;
  out["scheduledAt"] = r.scheduledAt;
  out["finishedAt"] = json::or_null(r.finishedAt);
  out["detail"] = r.detail;
  out["deliveryId"] = json::or_null(r.deliveryId);
  out["base"] = json::or_null(r.base);
  out["flags"] = flag_list_json(r.flags);
  out["request"] = request_or_null(r.request);
  out["expertId"] = json::or_null(r.expertId);
  // Whatever order a snapshot was filled in, two equal snapshots write the same bytes.
  out["expert"] = r.expert ? json::sorted_keys(*r.expert) : ordered_json(nullptr);
  return out;
}

std::string serialize_scheduled_task(const ScheduledTask& task) { return json::to_compact(scheduled_task_json(task)); }
std::string serialize_scheduled_run(const ScheduledRun& run) { return json::to_compact(scheduled_run_json(run)); }
std::string serialize_flag_list(const std::vector<Flag>& flags) { return json::to_compact(flag_list_json(flags)); }

Schedule read_schedule(const Value& v) {
  Schedule s;
  read_record(v, "struct Schedule", {"kind", "timezone", "value", "weekday"}, 4, {"kind", "timezone", "value"},
              [&](std::string_view key, const Value& m) {
                                  if (key == "kind") s.kind = json::read_string(m);
                                  else if (key == "timezone") s.timezone = json::read_string(m);
                                  else if (key == "value") s.value = json::read_string(m);
                                  else s.weekday = m.is_null() ? std::nullopt : std::optional(json::read_u32(m));
                                });
  return s;
}

ScheduledTask read_scheduled_task(const Value& v) {
  ScheduledTask t;
  // An array needs its first eleven values; the retry and grace keys take their defaults.
  read_record(
      v, "struct ScheduledTask",
      {"id", "version", "name", "projectPath", "workDir", "kind", "expertId", "request", "schedule", "paused",
       "nextAt", "retryOnFailure", "graceMinutes", "retryAt", "retryCount", "retrySlot"},
      11, {"id", "version", "name", "projectPath", "workDir", "kind", "schedule", "paused"},
      [&](std::string_view key, const Value& m) {
        if (key == "id") t.id = json::read_string(m);
        else if (key == "version") t.version = json::read_i64(m);
        else if (key == "name") t.name = json::read_string(m);
        else if (key == "projectPath") t.projectPath = json::read_string(m);
        else if (key == "workDir") t.workDir = json::read_string(m);
        else if (key == "kind") t.kind = json::read_string(m);
        else if (key == "expertId") t.expertId = json::read_nullable(m, json::read_string);
        else if (key == "request") t.request = json::read_nullable(m, delivery::read_delivery_request);
        else if (key == "schedule") t.schedule = read_schedule(m);
        else if (key == "paused") t.paused = json::read_bool(m);
        else if (key == "nextAt") t.nextAt = json::read_nullable(m, json::read_i64);
        else if (key == "retryOnFailure") t.retryOnFailure = json::read_bool(m);
        else if (key == "graceMinutes") t.graceMinutes = json::read_u32(m);
        else if (key == "retryAt") t.retryAt = json::read_nullable(m, json::read_i64);
        else if (key == "retryCount") t.retryCount = json::read_u32(m);
        else t.retrySlot = json::read_nullable(m, json::read_i64);
      });
  return t;
}

ScheduledRun read_scheduled_run(const Value& v) {
  ScheduledRun r;
  read_record(
      v, "struct ScheduledRun",
      {"id", "taskId", "version", "name", "projectPath", "workDir", "status", "scheduledAt", "finishedAt", "detail",
       "deliveryId", "base", "flags", "request", "expertId", "expert"},
      16, {"id", "taskId", "version", "name", "projectPath", "workDir", "status", "scheduledAt", "detail", "flags"},
      [&](std::string_view key, const Value& m) {
        if (key == "id") r.id = json::read_string(m);
        else if (key == "taskId") r.taskId = json::read_string(m);
        else if (key == "version") r.version = json::read_i64(m);
        else if (key == "name") r.name = json::read_string(m);
        else if (key == "projectPath") r.projectPath = json::read_string(m);
        else if (key == "workDir") r.workDir = json::read_string(m);
        else if (key == "status") r.status = json::read_string(m);
        else if (key == "scheduledAt") r.scheduledAt = json::read_i64(m);
        else if (key == "finishedAt") r.finishedAt = json::read_nullable(m, json::read_i64);
        else if (key == "detail") r.detail = json::read_string(m);
        else if (key == "deliveryId") r.deliveryId = json::read_nullable(m, json::read_string);
        else if (key == "base") r.base = json::read_nullable(m, json::read_string);
        else if (key == "flags") {
          for (const Value& item : json::read_array(m)) r.flags.push_back(read_flag(item));
        } else if (key == "request") r.request = json::read_nullable(m, delivery::read_delivery_request);
        else if (key == "expertId") r.expertId = json::read_nullable(m, json::read_string);
        else if (!m.is_null()) r.expert = json::to_nlohmann(m);
      });
  return r;
}

core::Result<ScheduledTask> parse_scheduled_task(std::string_view text) {
  return read_text(text, read_scheduled_task);
}

core::Result<ScheduledRun> parse_scheduled_run(std::string_view text) { return read_text(text, read_scheduled_run); }

}  // namespace quelt_lib::scheduler
