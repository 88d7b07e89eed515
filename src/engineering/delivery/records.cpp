#include "engineering/delivery/records.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace quelt_lib::engineering::delivery {

namespace {

namespace json = core::json;
using json::ordered_json;
using json::Value;



Step read_step(const Value& v) {
  Step step;
  json::RecordReader r(v, "struct Step");
  r.each({"dependencies", "integration", "input", "output", "verified"}, [&](std::string_view key, const Value& m) {
    if (key == "dependencies") {
      for (const Value& item : json::read_array(m)) step.dependencies.push_back(json::read_u64(item));
    } else if (key == "integration") {
      step.integration = json::read_bool(m);
    } else {
      (key == "input" ? step.input : key == "output" ? step.output : step.verified) = json::read_string(m);
    }
  });
  r.require({"dependencies", "integration", "input", "output", "verified"});
  return step;
}

ordered_json step_json(const Step& step) {
  ordered_json out = ordered_json::object();
  out["dependencies"] = step.dependencies;
  out["integration"] = step.integration;
  out["input"] = step.input;
  out["output"] = step.output;
  out["verified"] = step.verified;
  return out;
}

template <class T>
void put_if(ordered_json& out, const char* key, const std::optional<T>& v) {
  if (v) out[key] = *v;
}

template <class T>
core::Result<T> read_text(std::string_view text, T (*read)(const Value&)) {
  auto parsed = json::parse(text);
  QUELT_RETURN_IF_ERROR(parsed);
  try {
    return read(*parsed);
  } catch (const json::ReadError& e) {
    return core::fail(e.what());
  }
}

}  // namespace

bool is_active_stage(std::string_view stage) {
  return std::find(kActiveStages.begin(), kActiveStages.end(), stage) != kActiveStages.end();
}

Task read_delivery_task(const Value& v) {
  Task t;
  json::RecordReader r(v, "struct Task");
  r.each({"id", "projectPath", "goal", "stage", "detail", "worktree", "commit", "verification", "review",
          "implementation", "sourceSessionId", "base", "scheduled", "groupActive", "codingEngine", "reviewEngine",
          "repairs", "durationMs", "lastError"},
         [&](std::string_view key, const Value& m) {
           if (key == "id") t.id = json::read_string(m);
           else if (key == "projectPath") t.projectPath = json::read_string(m);
           else if (key == "goal") t.goal = json::read_string(m);
           else if (key == "stage") t.stage = json::read_string(m);
           else if (key == "detail") t.detail = json::read_string(m);
           else if (key == "worktree") t.worktree = json::read_nullable(m, json::read_string);
           else if (key == "commit") t.commit = json::read_nullable(m, json::read_string);
           else if (key == "verification") t.verification = json::read_nullable(m, json::read_string);
           else if (key == "review") t.review = json::read_nullable(m, json::read_string);
           else if (key == "implementation") t.implementation = json::read_nullable(m, json::read_string);
           else if (key == "sourceSessionId") t.sourceSessionId = json::read_nullable(m, json::read_string);
           else if (key == "base") t.base = json::read_nullable(m, json::read_string);
           else if (key == "scheduled") t.scheduled = json::read_bool(m);
           else if (key == "groupActive") t.groupActive = m.is_null() ? std::nullopt : std::optional(json::read_bool(m));
           else if (key == "codingEngine") t.codingEngine = json::read_nullable(m, json::read_string);
           else if (key == "reviewEngine") t.reviewEngine = json::read_nullable(m, json::read_string);
           else if (key == "repairs") t.repairs = m.is_null() ? std::nullopt : std::optional(json::read_u8(m));
           else if (key == "durationMs") t.durationMs = m.is_null() ? std::nullopt : std::optional(json::read_u64(m));
           else t.lastError = json::read_nullable(m, json::read_string);
         });
  r.require({"id", "projectPath", "goal", "stage", "detail"});
  return t;
}

Request read_delivery_request(const Value& v) {
  Request q;
  json::RecordReader r(v, "struct Request");
  r.each({"goal", "scope", "commands", "autoCommit", "codingModel", "reviewModel", "codingFallbackModel",
          "reviewFallbackModel", "codingEngine", "reviewEngine", "sourceSessionId", "acceptance", "sessionModel"},
         [&](std::string_view key, const Value& m) {
           if (key == "goal") q.goal = json::read_string(m);
           else if (key == "scope") q.scope = json::read_string_list(m);
           else if (key == "commands") {
             q.commands = json::read_string_lists(m);
           } else if (key == "autoCommit") q.autoCommit = json::read_bool(m);
           else if (key == "codingModel") q.codingModel = json::read_nullable(m, json::read_string);
           else if (key == "reviewModel") q.reviewModel = json::read_nullable(m, json::read_string);
           else if (key == "codingFallbackModel") q.codingFallbackModel = json::read_nullable(m, json::read_string);
           else if (key == "reviewFallbackModel") q.reviewFallbackModel = json::read_nullable(m, json::read_string);
           else if (key == "codingEngine") q.codingEngine = json::read_nullable(m, json::read_string);
           else if (key == "reviewEngine") q.reviewEngine = json::read_nullable(m, json::read_string);
           else if (key == "sourceSessionId") q.sourceSessionId = json::read_nullable(m, json::read_string);
           else if (key == "acceptance") q.acceptance = json::read_string_list(m);
           else q.sessionModel = json::read_nullable(m, json::read_string);
         });
  r.require({"goal", "scope", "commands", "autoCommit"});
  return q;
}

Record read_delivery_record(const Value& v) {
  Record rec;
  json::RecordReader r(v, "struct Record");
  r.each({"group_id", "dag", "task", "request", "source", "base", "implemented", "repairs", "last_failure_fingerprint",
          "review_key", "approved_tree", "feedback", "commit_tree"},
         [&](std::string_view key, const Value& m) {
           if (key == "group_id") rec.group_id = json::read_nullable(m, json::read_string);
           else if (key == "dag") rec.dag = m.is_null() ? std::nullopt : std::optional(read_step(m));
           else if (key == "task") rec.task = read_delivery_task(m);
           else if (key == "request") rec.request = read_delivery_request(m);
           else if (key == "source") rec.source = json::read_string(m);
           else if (key == "base") rec.base = json::read_string(m);
           else if (key == "implemented") rec.implemented = json::read_bool(m);
           else if (key == "repairs") rec.repairs = json::read_u8(m);
           else if (key == "last_failure_fingerprint") rec.last_failure_fingerprint = json::read_nullable(m, json::read_string);
           else if (key == "review_key") rec.review_key = json::read_nullable(m, json::read_string);
           else if (key == "approved_tree") rec.approved_tree = json::read_nullable(m, json::read_string);
           else if (key == "feedback") rec.feedback = json::read_string(m);
           else rec.commit_tree = json::read_nullable(m, json::read_string);
         });
  r.require({"task", "request", "source", "base"});
  return rec;
}

core::Result<Record> deserialize_delivery_record(std::string_view text) { return read_text(text, read_delivery_record); }
core::Result<Task> deserialize_delivery_task(std::string_view text) { return read_text(text, read_delivery_task); }
core::Result<Request> deserialize_delivery_request(std::string_view text) {
  return read_text(text, read_delivery_request);
}

core::Result<Request> deserialize_delivery_request(const Value& v) {
  try {
    return read_delivery_request(v);
  } catch (const json::ReadError& e) {
    return core::fail(e.what());
  }
}

ordered_json delivery_task_json(const Task& t) {
  ordered_json out = ordered_json::object();
  out["id"] = t.id;
  out["projectPath"] = t.projectPath;
  out["goal"] = t.goal;
  out["stage"] = t.stage;
  out["detail"] = t.detail;
  out["worktree"] = json::or_null(t.worktree);
  out["commit"] = json::or_null(t.commit);
  out["verification"] = json::or_null(t.verification);
  out["review"] = json::or_null(t.review);
  put_if(out, "implementation", t.implementation);
  put_if(out, "sourceSessionId", t.sourceSessionId);
  put_if(out, "base", t.base);
  out["scheduled"] = t.scheduled;
  put_if(out, "groupActive", t.groupActive);
  put_if(out, "codingEngine", t.codingEngine);
  put_if(out, "reviewEngine", t.reviewEngine);
  put_if(out, "repairs", t.repairs);
  put_if(out, "durationMs", t.durationMs);
  put_if(out, "lastError", t.lastError);
  return out;
}

ordered_json request_json(const Request& q) {
  ordered_json out = ordered_json::object();
  out["goal"] = q.goal;
  out["scope"] = q.scope;
  out["commands"] = q.commands;
  out["autoCommit"] = q.autoCommit;
  out["codingModel"] = json::or_null(q.codingModel);
  out["reviewModel"] = json::or_null(q.reviewModel);
  out["codingFallbackModel"] = json::or_null(q.codingFallbackModel);
  out["reviewFallbackModel"] = json::or_null(q.reviewFallbackModel);
  put_if(out, "codingEngine", q.codingEngine);
  put_if(out, "reviewEngine", q.reviewEngine);
  put_if(out, "sourceSessionId", q.sourceSessionId);
  if (!q.acceptance.empty()) out["acceptance"] = q.acceptance;
  put_if(out, "sessionModel", q.sessionModel);
  return out;
}

core::Result<std::string> serialize_delivery_record(const Record& rec) {
  const std::string source = rec.source.string();
  if (!core::text::is_valid_utf8(source)) return core::fail(kSourceNotUtf8 + core::text::from_utf8_lossy(source));
  ordered_json out = ordered_json::object();
  put_if(out, "group_id", rec.group_id);
  if (rec.dag) out["dag"] = step_json(*rec.dag);
  out["task"] = delivery_task_json(rec.task);
  out["request"] = request_json(rec.request);
  out["source"] = source;
  out["base"] = rec.base;
  out["implemented"] = rec.implemented;
  out["repairs"] = rec.repairs;
  put_if(out, "last_failure_fingerprint", rec.last_failure_fingerprint);
  put_if(out, "review_key", rec.review_key);
  put_if(out, "approved_tree", rec.approved_tree);
  out["feedback"] = rec.feedback;
  out["commit_tree"] = json::or_null(rec.commit_tree);
  return json::to_compact(out);
}

std::string serialize_delivery_task(const Task& task) { return json::to_compact(delivery_task_json(task)); }
std::string serialize_request(const Request& request) { return json::to_compact(request_json(request)); }

std::string confirmed_request_key(std::string_view projectPath, std::string_view source, std::string_view base,
                                  const Request& request) {
  ordered_json key = ordered_json::array();
  key.push_back(std::string(projectPath));
  key.push_back(std::string(source));
  key.push_back(std::string(base));
  key.push_back(request_json(request));
  return json::to_compact(key);
}

}  // namespace quelt_lib::engineering::delivery
