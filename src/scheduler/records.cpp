#include "scheduler/records.hpp"

#include <charconv>
#include <functional>
#include <initializer_list>

namespace quelt_lib::scheduler {

namespace {

namespace json = core::json;
using json::ordered_json;
using json::Value;
namespace delivery = engineering::delivery;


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

namespace {

// Writes one record's compact JSON member by member, the bytes json::to_compact writes for the
// same value: the tick writes a run and a task for every due task inside its write lock, where
// building a value first cost more than the statements.
class CompactObject {
 public:
  explicit CompactObject(std::string& out) : out_(out) { out_ += '{'; }
  ~CompactObject() { out_ += '}'; }

  // Keys are plain ASCII constants, written as they are.
  CompactObject& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_.append(k);
    out_ += "\":";
    return *this;
  }
  void text(std::string_view v) { json::append_compact_string(out_, v); }
  void integer(int64_t v) {
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void null() { out_ += "null"; }
  void raw(std::string_view compact) { out_.append(compact); }
  std::string& out() { return out_; }  // for a nested value written by another writer
  void text_or_null(const std::optional<std::string>& v) { v ? text(*v) : null(); }
  void integer_or_null(const std::optional<int64_t>& v) { v ? integer(*v) : null(); }
  void request_or_null(const std::optional<Request>& v) { v ? raw(delivery::serialize_request(*v)) : null(); }

 private:
  std::string& out_;
  bool first_ = true;
};

void write_schedule(std::string& out, const Schedule& s) {
  CompactObject o(out);
  o.key("kind").text(s.kind);
  o.key("timezone").text(s.timezone);
  o.key("value").text(s.value);
  if (s.weekday) o.key("weekday").integer(*s.weekday);
  else o.key("weekday").null();
}

void write_flag_list(std::string& out, const std::vector<Flag>& flags) {
  out += '[';
  for (size_t i = 0; i < flags.size(); ++i) {
    if (i > 0) out += ',';
    CompactObject o(out);
    o.key("code").text(flags[i].code);
    o.key("message").text(flags[i].message);
  }
  out += ']';
}

ordered_json parsed(const std::string& compact) { return ordered_json::parse(compact); }

}  // namespace

ordered_json schedule_json(const Schedule& s) {
  std::string out;
  write_schedule(out, s);
  return parsed(out);
}

ordered_json scheduled_task_json(const ScheduledTask& t) { return parsed(serialize_scheduled_task(t)); }
ordered_json flag_list_json(const std::vector<Flag>& flags) { return parsed(serialize_flag_list(flags)); }
ordered_json scheduled_run_json(const ScheduledRun& r) { return parsed(serialize_scheduled_run(r)); }

std::string serialize_scheduled_task(const ScheduledTask& t) {
  std::string out;
  out.reserve(512);
  {
    CompactObject o(out);
    o.key("id").text(t.id);
    o.key("version").integer(t.version);
    o.key("name").text(t.name);
    o.key("projectPath").text(t.projectPath);
    o.key("workDir").text(t.workDir);
    o.key("kind").text(t.kind);
    o.key("expertId").text_or_null(t.expertId);
    o.key("request").request_or_null(t.request);
    write_schedule(o.key("schedule").out(), t.schedule);
    o.key("paused").boolean(t.paused);
    o.key("nextAt").integer_or_null(t.nextAt);
    o.key("retryOnFailure").boolean(t.retryOnFailure);
    o.key("graceMinutes").integer(t.graceMinutes);
    if (t.retryAt) o.key("retryAt").integer(*t.retryAt);
    if (t.retryCount != 0) o.key("retryCount").integer(t.retryCount);
    if (t.retrySlot) o.key("retrySlot").integer(*t.retrySlot);
  }
  return out;
}

std::string serialize_scheduled_run(const ScheduledRun& r) {
  std::string out;
  out.reserve(512);
  {
    CompactObject o(out);
    o.key("id").text(r.id);
    o.key("taskId").text(r.taskId);
    o.key("version").integer(r.version);
    o.key("name").text(r.name);
    o.key("projectPath").text(r.projectPath);
    o.key("workDir").text(r.workDir);
    o.key("status").text(r.status);
    o.key("scheduledAt").integer(r.scheduledAt);
    o.key("finishedAt").integer_or_null(r.finishedAt);
    o.key("detail").text(r.detail);
    o.key("deliveryId").text_or_null(r.deliveryId);
    o.key("base").text_or_null(r.base);
    write_flag_list(o.key("flags").out(), r.flags);
    o.key("request").request_or_null(r.request);
    o.key("expertId").text_or_null(r.expertId);
    // Whatever order a snapshot was filled in, two equal snapshots write the same bytes.
    if (r.expert) o.key("expert").raw(json::to_compact(json::sorted_keys(*r.expert)));
    else o.key("expert").null();
  }
  return out;
}

std::string serialize_flag_list(const std::vector<Flag>& flags) {
  std::string out;
  write_flag_list(out, flags);
  return out;
}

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
