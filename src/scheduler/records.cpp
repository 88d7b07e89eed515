/*
 * Maps flags, schedules, tasks and runs to and from compact JSON through one static field table
 * for each struct. Reading and writing use the same table, so a field's key, order and absence
 * rule stand in one place. The serializers append from the table straight to a string, and the
 * functions that return a JSON value parse that string back, so the two forms cannot drift apart.
 * The read functions throw json::ReadError, while the parse functions take text and turn that
 * error into a failed Result.
 */
#include "scheduler/records.hpp"

#include "core/json_fields.hpp"

namespace quelt_lib::scheduler {

namespace {

namespace json = core::json;
using json::ordered_json;
using json::Value;
namespace delivery = engineering::delivery;


// A required key missing from an object fails the read. A field given neither constant may be
// missing when read but is still written, as null for an empty optional; an omitted one leaves its
// key out when absent.
constexpr json::Presence kRequired = json::Presence::Required;
constexpr json::Presence kOmitted = json::Presence::Omitted;

// An object needs only its required keys (an optional one missing reads as absent); the array
// form, which no writer produces, needs the number of values AlsoSequence gives.
const json::Record<Flag> kFlag{"struct Flag",
                               {
                                   json::field<&Flag::code>("code", kRequired),
                                   json::field<&Flag::message>("message", kRequired),
                               },
                               json::AlsoSequence{2}};

// A daily schedule is written as {"kind":"daily","timezone":"UTC","value":"09:00","weekday":null}.
// The array form must give all four values, a null weekday included.
const json::Record<Schedule> kSchedule{"struct Schedule",
                                       {
                                           json::field<&Schedule::kind>("kind", kRequired),
                                           json::field<&Schedule::timezone>("timezone", kRequired),
                                           json::field<&Schedule::value>("value", kRequired),
                                           json::field<&Schedule::weekday>("weekday"),
                                       },
                                       json::AlsoSequence{4}};

// A delivery request in its own record's form, written as serialize_request writes it.
struct RequestCodec {
  static Request read(const Value& v) { return delivery::read_delivery_request(v); }
  static ordered_json write(const Request& r) { return delivery::request_json(r); }
  // The text is the one approval.cpp compares requests by, so a change to its form also affects
  // that comparison.
  static void append(std::string& out, const Request& r) { out += delivery::serialize_request(r); }
};

// Whatever order a snapshot was filled in, two equal snapshots write the same bytes.
struct ExpertCodec {
  // The snapshot's shape is not checked here; approval.cpp looks for the revision inside it.
  static ordered_json read(const Value& v) { return json::to_nlohmann(v); }
  // {"b":1,"a":2} is written as {"a":2,"b":1}.
  static ordered_json write(const ordered_json& j) { return json::sorted_keys(j); }
};

using T = ScheduledTask;
// An array needs its first eleven values; the retry and grace keys take their defaults.
const json::Record<T> kTask{"struct ScheduledTask",
                            {
                                json::field<&T::id>("id", kRequired),
                                json::field<&T::version>("version", kRequired),
                                json::field<&T::name>("name", kRequired),
                                json::field<&T::projectPath>("projectPath", kRequired),
                                json::field<&T::workDir>("workDir", kRequired),
                                json::field<&T::kind>("kind", kRequired),
                                json::field<&T::expertId>("expertId"),
                                json::field<&T::request, json::Nullable<RequestCodec>>("request"),
                                json::field<&T::schedule, json::RecordOf<kSchedule>>("schedule", kRequired),
                                json::field<&T::paused>("paused", kRequired),
                                json::field<&T::nextAt>("nextAt"),
                                json::field<&T::retryOnFailure>("retryOnFailure"),
                                json::field<&T::graceMinutes>("graceMinutes"),
                                json::field<&T::retryAt>("retryAt", kOmitted),
                                json::field<&T::retryCount>("retryCount", kOmitted),
                                json::field<&T::retrySlot>("retrySlot", kOmitted),
                            },
                            json::AlsoSequence{11}};

using R = ScheduledRun;
// All sixteen keys are written for every run, with null for an absent optional. An object may
// leave out finishedAt, deliveryId, base, request, expertId and expert when read, but an array
// must hold all sixteen values. Because an array is read by position, moving a field here changes
// its meaning as well as the order of the written keys.
const json::Record<R> kRun{"struct ScheduledRun",
                           {
                               json::field<&R::id>("id", kRequired),
                               json::field<&R::taskId>("taskId", kRequired),
                               json::field<&R::version>("version", kRequired),
                               json::field<&R::name>("name", kRequired),
                               json::field<&R::projectPath>("projectPath", kRequired),
                               json::field<&R::workDir>("workDir", kRequired),
                               json::field<&R::status>("status", kRequired),
                               json::field<&R::scheduledAt>("scheduledAt", kRequired),
                               json::field<&R::finishedAt>("finishedAt"),
                               json::field<&R::detail>("detail", kRequired),
                               json::field<&R::deliveryId>("deliveryId"),
                               json::field<&R::base>("base"),
                               json::field<&R::flags, json::ListOf<json::RecordOf<kFlag>>>("flags", kRequired),
                               json::field<&R::request, json::Nullable<RequestCodec>>("request"),
                               json::field<&R::expertId>("expertId"),
                               json::field<&R::expert, json::Nullable<ExpertCodec>>("expert"),
                           },
                           json::AlsoSequence{16}};

// Joins the two ways a text can fail, bad JSON and a value that does not fit the record, into one
// Result. Just json::ReadError is caught; other exceptions pass through.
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

// ordered_json compares objects with their key order, and approval.cpp compares snapshots with ==.
// Without the sorting, equal presets whose keys stand in another order would count as changed.
ordered_json expert_snapshot(const agents::ExpertPreset& preset) { return json::sorted_keys(agents::to_json(preset)); }

namespace {

// ordered_json keeps the keys in the order of the text, where the plain json type would sort them.
// A malformed text throws, so callers pass what the field tables have just written.
ordered_json parsed(const std::string& compact) { return ordered_json::parse(compact); }

}  // namespace

ordered_json schedule_json(const Schedule& s) {
  // A schedule has no serializer of its own in the header, so the table is used directly.
  std::string out;
  kSchedule.append_compact(out, s);
  return parsed(out);
}

// Each of these writes the text and then parses it, which costs more than the serializer alone.
// Code that needs just the text should call the serializer.
ordered_json scheduled_task_json(const ScheduledTask& t) { return parsed(serialize_scheduled_task(t)); }
ordered_json flag_list_json(const std::vector<Flag>& flags) { return parsed(serialize_flag_list(flags)); }
ordered_json scheduled_run_json(const ScheduledRun& r) { return parsed(serialize_scheduled_run(r)); }

// Written member by member, the bytes json::to_compact writes for the same value: the tick writes a
// run and a task for every due task inside its write lock, where building a value first cost more
// than the writing.
std::string serialize_scheduled_task(const ScheduledTask& t) {
  std::string out;
  // A starting capacity that saves regrowth for short records, not a limit; a long request makes
  // the string grow.
  out.reserve(512);
  kTask.append_compact(out, t);
  return out;
}

std::string serialize_scheduled_run(const ScheduledRun& r) {
  std::string out;
  // The run can carry a request, an expert snapshot and flags, so its text may well pass this
  // size.
  out.reserve(512);
  kRun.append_compact(out, r);
  return out;
}

std::string serialize_flag_list(const std::vector<Flag>& flags) {
  std::string out;
  // The list codec writes the brackets too, so an empty vector gives "[]".
  json::ListOf<json::RecordOf<kFlag>>::append(out, flags);
  return out;
}

// These three take a value already parsed and throw on a mismatch, so a caller outside read_text
// has to catch json::ReadError itself.
Schedule read_schedule(const Value& v) { return kSchedule.read(v); }
ScheduledTask read_scheduled_task(const Value& v) { return kTask.read(v); }
ScheduledRun read_scheduled_run(const Value& v) { return kRun.read(v); }

// The reader is passed as a function pointer, from which read_text deduces the record type.
core::Result<ScheduledTask> parse_scheduled_task(std::string_view text) {
  return read_text(text, read_scheduled_task);
}

core::Result<ScheduledRun> parse_scheduled_run(std::string_view text) { return read_text(text, read_scheduled_run); }

}  // namespace quelt_lib::scheduler
