/*
 * Maps the delivery structs to and from JSON through one static field table per struct, used for
 * reading and writing alike. The record table nests the tables for the task, the request and the
 * graph entry, so a change to one of those also changes the stored record. Text goes through
 * parse_straight and parsed values through read, while writers build an ordered JSON value and
 * print it compactly. The request's JSON serves a second purpose as part of the key for confirmed
 * requests, which makes its exact bytes matter.
 */
#include "engineering/delivery/records.hpp"

#include <algorithm>

#include "core/json_fields.hpp"
#include "core/text.hpp"

namespace quelt_lib::engineering::delivery {

namespace {

namespace json = core::json;
using json::ordered_json;
using json::Presence;
using json::Value;

constexpr Presence kRequired = Presence::Required;
// For fields that disappear from the output when they hold nothing. Optional fields listed without
// a presence, such as worktree, are written as null instead.
constexpr Presence kOmitted = Presence::Omitted;

// Written as its bytes: serialize_delivery_record refuses a path that is not UTF-8 first.
struct PathCodec {
  static std::filesystem::path read(const Value& v) { return json::read_string(v); }
  // The cursor fills a std::string, so the text is read into a temporary and then moved into the
  // path.
  static void read_from(json::Cursor& c, std::filesystem::path& out) {
    std::string text;
    c.read_string(text);
    out = std::move(text);
  }
  static ordered_json write(const std::filesystem::path& p) { return p.string(); }
};

// The entry as a whole may be absent from a record, but once present it needs all five keys; a
// node with no output yet still writes an empty string.
const json::Record<Step> kStep{"struct Step",
                               {
                                   json::field<&Step::dependencies>("dependencies", kRequired),
                                   json::field<&Step::integration>("integration", kRequired),
                                   json::field<&Step::input>("input", kRequired),
                                   json::field<&Step::output>("output", kRequired),
                                   json::field<&Step::verified>("verified", kRequired),
                               }};

// The order of this list is the order of the written keys. The required keys are the ones a stored
// task cannot be read without, so making another key required would reject older texts that lack
// it.
const json::Record<Task> kTask{"struct Task",
                               {
                                   json::field<&Task::id>("id", kRequired),
                                   json::field<&Task::projectPath>("projectPath", kRequired),
                                   json::field<&Task::goal>("goal", kRequired),
                                   json::field<&Task::stage>("stage", kRequired),
                                   json::field<&Task::detail>("detail", kRequired),
                                   json::field<&Task::worktree>("worktree"),
                                   json::field<&Task::commit>("commit"),
                                   json::field<&Task::verification>("verification"),
                                   json::field<&Task::review>("review"),
                                   json::field<&Task::implementation>("implementation", kOmitted),
                                   json::field<&Task::sourceSessionId>("sourceSessionId", kOmitted),
                                   json::field<&Task::base>("base", kOmitted),
                                   json::field<&Task::scheduled>("scheduled"),
                                   json::field<&Task::groupActive>("groupActive", kOmitted),
                                   json::field<&Task::codingEngine>("codingEngine", kOmitted),
                                   json::field<&Task::reviewEngine>("reviewEngine", kOmitted),
                                   json::field<&Task::repairs>("repairs", kOmitted),
                                   json::field<&Task::durationMs>("durationMs", kOmitted),
                                   json::field<&Task::lastError>("lastError", kOmitted),
                               }};

// Reordering these fields, or adding one that is written even when unset, changes the bytes of
// every request and so the keys built from them: a request confirmed before would no longer match
// itself. A field marked as omitted avoids this, since a request that does not set it keeps its
// old text.
const json::Record<Request> kRequest{
    "struct Request",
    {
        json::field<&Request::goal>("goal", kRequired),
        json::field<&Request::scope>("scope", kRequired),
        json::field<&Request::commands>("commands", kRequired),
        json::field<&Request::autoCommit>("autoCommit", kRequired),
        json::field<&Request::codingModel>("codingModel"),
        json::field<&Request::reviewModel>("reviewModel"),
        json::field<&Request::codingFallbackModel>("codingFallbackModel"),
        json::field<&Request::reviewFallbackModel>("reviewFallbackModel"),
        json::field<&Request::codingEngine>("codingEngine", kOmitted),
        json::field<&Request::reviewEngine>("reviewEngine", kOmitted),
        json::field<&Request::sourceSessionId>("sourceSessionId", kOmitted),
        json::field<&Request::acceptance>("acceptance", kOmitted),
        json::field<&Request::sessionModel>("sessionModel", kOmitted),
    }};

// A member missing from this table is silently lost on writing, which is how evidence stays out of
// storage. Tables used here must be defined above, because the codecs refer to them.
const json::Record<Record> kRecord{
    "struct Record",
    {
        json::field<&Record::group_id>("group_id", kOmitted),
        json::field<&Record::dag, json::Nullable<json::RecordOf<kStep>>>("dag", kOmitted),
        json::field<&Record::task, json::RecordOf<kTask>>("task", kRequired),
        json::field<&Record::request, json::RecordOf<kRequest>>("request", kRequired),
        json::field<&Record::source, PathCodec>("source", kRequired),
        json::field<&Record::base>("base", kRequired),
        json::field<&Record::implemented>("implemented"),
        json::field<&Record::repairs>("repairs"),
        json::field<&Record::last_failure_fingerprint>("last_failure_fingerprint", kOmitted),
        json::field<&Record::review_key>("review_key", kOmitted),
        json::field<&Record::approved_tree>("approved_tree", kOmitted),
        json::field<&Record::feedback>("feedback"),
        json::field<&Record::commit_tree>("commit_tree"),
    }};

}  // namespace

// An exact comparison with the listed texts: "coding" gives true, while "paused", "waiting" and an
// unknown text give false.
bool is_active_stage(std::string_view stage) {
  return std::find(kActiveStages.begin(), kActiveStages.end(), stage) != kActiveStages.end();
}

Task read_delivery_task(const Value& v) { return kTask.read(v); }
Request read_delivery_request(const Value& v) { return kRequest.read(v); }
Record read_delivery_record(const Value& v) { return kRecord.read(v); }

// Straight from the text when it reads cleanly (a listing reads thousands); else through the tree,
// which words the complaint.
core::Result<Record> deserialize_delivery_record(std::string_view text) { return kRecord.parse_straight(text); }
core::Result<Task> deserialize_delivery_task(std::string_view text) { return kTask.parse_straight(text); }
core::Result<Request> deserialize_delivery_request(std::string_view text) { return kRequest.parse_straight(text); }

// Turns the reader's exception into a failed result with the same wording, for callers that hold a
// parsed value but do not want to catch.
core::Result<Request> deserialize_delivery_request(const Value& v) {
  try {
    return read_delivery_request(v);
  } catch (const json::ReadError& e) {
    return core::fail(e.what());
  }
}

ordered_json delivery_task_json(const Task& t) { return kTask.write(t); }
ordered_json request_json(const Request& q) { return kRequest.write(q); }

core::Result<std::string> serialize_delivery_record(const Record& rec) {
  const std::string source = rec.source.string();
  // Checked before any JSON is built, because the codec passes the path's bytes on unchanged. The
  // message carries a lossy copy, so that it is valid text itself.
  if (!core::text::is_valid_utf8(source)) return core::fail(kSourceNotUtf8 + core::text::from_utf8_lossy(source));
  return json::to_compact(kRecord.write(rec));
}

std::string serialize_delivery_task(const Task& task) { return json::to_compact(delivery_task_json(task)); }
std::string serialize_request(const Request& request) { return json::to_compact(request_json(request)); }

// The parts go into a JSON array and are not simply joined, because quoting keeps their borders:
// project "ab" with source "c" begins ["ab","c", while "a" with "bc" begins ["a","bc". Plain
// joining would give both the same key. The position in the array tells the parts apart, so the
// order of the pushes is part of the key.
std::string confirmed_request_key(std::string_view projectPath, std::string_view source, std::string_view base,
                                  const Request& request) {
  ordered_json key = ordered_json::array();
  key.push_back(std::string(projectPath));
  key.push_back(std::string(source));
  key.push_back(std::string(base));
  // Nested as an object and not as a printed string, so its bytes follow the request table
  // directly.
  key.push_back(request_json(request));
  return json::to_compact(key);
}

}  // namespace quelt_lib::engineering::delivery
