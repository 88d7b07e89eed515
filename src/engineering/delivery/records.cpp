#include "engineering/delivery/records.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace quelt_lib::engineering::delivery {

namespace {

namespace json = core::json;
using json::ordered_json;
using json::Value;

// The readers run over a parsed tree (Tree) or straight over the text (Text, for a listing's
// thousands of rows), with the same keys and rules; Text declines where Tree would complain, and
// the text is then read as a tree for the message. Each reads a field in place: null is absent for
// an optional one, a sequence is read item by item.
template <class S>
struct Fields {
  template <class T>
  void read(std::optional<T>& out) const {
    if (self().null()) out.reset();
    else self().read(out.emplace());
  }
  template <class T>
  void read(std::vector<T>& out) const {
    self().items([&](const S& item) { item.read(out.emplace_back()); });
  }
  void read(bool& out) const { out = self().boolean(); }
  void read(uint8_t& out) const { out = self().u8(); }
  void read(uint64_t& out) const { out = self().u64(); }
  void read(std::filesystem::path& out) const {
    std::string text;
    self().read(text);
    out = std::move(text);
  }

 private:
  const S& self() const { return static_cast<const S&>(*this); }
};

struct Tree : Fields<Tree> {
  const Value& v;
  explicit Tree(const Value& value) : v(value) {}

  template <class F>
  void record(std::string_view wanted, std::initializer_list<std::string_view> known,
              std::initializer_list<std::string_view> required, F&& visit) const {
    json::RecordReader r(v, wanted);
    r.each(known, [&](std::string_view key, const Value& m) { visit(key, Tree(m)); });
    r.require(required);
  }
  using Fields::read;
  void read(std::string& out) const { out = json::read_string(v); }
  bool null() const { return v.is_null(); }
  bool boolean() const { return json::read_bool(v); }
  uint8_t u8() const { return json::read_u8(v); }
  uint64_t u64() const { return json::read_u64(v); }
  template <class F>
  void items(F&& visit) const {
    for (const Value& item : json::read_array(v)) visit(Tree(item));
  }
};

struct Text : Fields<Text> {
  json::Cursor& c;
  explicit Text(json::Cursor& cursor) : c(cursor) {}

  template <class F>
  void record(std::string_view, std::initializer_list<std::string_view> known,
              std::initializer_list<std::string_view> required, F&& visit) const {
    uint64_t seen = 0;  // one bit a known key: records have fewer than 64
    auto bit = [&](std::string_view key) -> uint64_t {
      uint64_t b = 1;
      for (std::string_view k : known) {
        if (k.size() == key.size() && k[0] == key[0] && k == key) return b;
        b <<= 1;
      }
      return 0;
    };
    c.begin_object();
    std::string_view key;
    while (c.next_member(key)) {
      const uint64_t b = bit(key);
      if (b == 0) {
        c.value();
        continue;
      }
      if (seen & b) throw json::Cursor::Declined{};
      seen |= b;
      visit(key, Text(c));
    }
    for (std::string_view k : required) {
      if (!(seen & bit(k))) throw json::Cursor::Declined{};
    }
  }
  using Fields::read;
  void read(std::string& out) const { c.read_string(out); }
  bool null() const { return c.take_null(); }
  bool boolean() const { return json::read_bool(c.value()); }
  uint8_t u8() const { return json::read_u8(c.value()); }
  uint64_t u64() const { return json::read_u64(c.value()); }
  template <class F>
  void items(F&& visit) const {
    c.begin_array();
    while (c.next_item()) visit(Text(c));
  }
};

template <class S>
Step read_step(const S& s) {
  Step step;
  s.record("struct Step", {"dependencies", "integration", "input", "output", "verified"},
           {"dependencies", "integration", "input", "output", "verified"}, [&](std::string_view key, const S& m) {
             if (key == "dependencies") m.read(step.dependencies);
             else if (key == "integration") m.read(step.integration);
             else m.read(key == "input" ? step.input : key == "output" ? step.output : step.verified);
           });
  return step;
}

template <class S>
void read_task(const S& s, Task& t) {
  s.record("struct Task",
           {"id", "projectPath", "goal", "stage", "detail", "worktree", "commit", "verification", "review",
            "implementation", "sourceSessionId", "base", "scheduled", "groupActive", "codingEngine", "reviewEngine",
            "repairs", "durationMs", "lastError"},
           {"id", "projectPath", "goal", "stage", "detail"}, [&](std::string_view key, const S& m) {
             if (key == "id") m.read(t.id);
             else if (key == "projectPath") m.read(t.projectPath);
             else if (key == "goal") m.read(t.goal);
             else if (key == "stage") m.read(t.stage);
             else if (key == "detail") m.read(t.detail);
             else if (key == "worktree") m.read(t.worktree);
             else if (key == "commit") m.read(t.commit);
             else if (key == "verification") m.read(t.verification);
             else if (key == "review") m.read(t.review);
             else if (key == "implementation") m.read(t.implementation);
             else if (key == "sourceSessionId") m.read(t.sourceSessionId);
             else if (key == "base") m.read(t.base);
             else if (key == "scheduled") m.read(t.scheduled);
             else if (key == "groupActive") m.read(t.groupActive);
             else if (key == "codingEngine") m.read(t.codingEngine);
             else if (key == "reviewEngine") m.read(t.reviewEngine);
             else if (key == "repairs") m.read(t.repairs);
             else if (key == "durationMs") m.read(t.durationMs);
             else m.read(t.lastError);
           });
}

template <class S>
Task read_task(const S& s) {
  Task t;
  read_task(s, t);
  return t;
}

template <class S>
void read_request(const S& s, Request& q) {
  s.record("struct Request",
           {"goal", "scope", "commands", "autoCommit", "codingModel", "reviewModel", "codingFallbackModel",
            "reviewFallbackModel", "codingEngine", "reviewEngine", "sourceSessionId", "acceptance", "sessionModel"},
           {"goal", "scope", "commands", "autoCommit"}, [&](std::string_view key, const S& m) {
             if (key == "goal") m.read(q.goal);
             else if (key == "scope") m.read(q.scope);
             else if (key == "commands") m.read(q.commands);
             else if (key == "autoCommit") m.read(q.autoCommit);
             else if (key == "codingModel") m.read(q.codingModel);
             else if (key == "reviewModel") m.read(q.reviewModel);
             else if (key == "codingFallbackModel") m.read(q.codingFallbackModel);
             else if (key == "reviewFallbackModel") m.read(q.reviewFallbackModel);
             else if (key == "codingEngine") m.read(q.codingEngine);
             else if (key == "reviewEngine") m.read(q.reviewEngine);
             else if (key == "sourceSessionId") m.read(q.sourceSessionId);
             else if (key == "acceptance") m.read(q.acceptance);
             else m.read(q.sessionModel);
           });
}

template <class S>
Request read_request(const S& s) {
  Request q;
  read_request(s, q);
  return q;
}

template <class S>
Record read_record(const S& s) {
  Record rec;
  s.record("struct Record",
           {"group_id", "dag", "task", "request", "source", "base", "implemented", "repairs",
            "last_failure_fingerprint", "review_key", "approved_tree", "feedback", "commit_tree"},
           {"task", "request", "source", "base"}, [&](std::string_view key, const S& m) {
             if (key == "group_id") m.read(rec.group_id);
             else if (key == "dag") rec.dag = m.null() ? std::nullopt : std::optional(read_step(m));
             else if (key == "task") read_task(m, rec.task);
             else if (key == "request") read_request(m, rec.request);
             else if (key == "source") m.read(rec.source);
             else if (key == "base") m.read(rec.base);
             else if (key == "implemented") m.read(rec.implemented);
             else if (key == "repairs") m.read(rec.repairs);
             else if (key == "last_failure_fingerprint") m.read(rec.last_failure_fingerprint);
             else if (key == "review_key") m.read(rec.review_key);
             else if (key == "approved_tree") m.read(rec.approved_tree);
             else if (key == "feedback") m.read(rec.feedback);
             else m.read(rec.commit_tree);
           });
  return rec;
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

// Straight from the text when it reads cleanly; else through the tree, which words the complaint.
template <class T>
core::Result<T> read_text(std::string_view text, T (*read_tree)(const Tree&), T (*read_straight)(const Text&)) {
  if (std::optional<T> out = json::read_straight<T>(text, [&](json::Cursor& c) { return read_straight(Text{c}); })) {
    return std::move(*out);
  }
  auto parsed = json::parse(text);
  QUELT_RETURN_IF_ERROR(parsed);
  try {
    return read_tree(Tree{*parsed});
  } catch (const json::ReadError& e) {
    return core::fail(e.what());
  }
}

}  // namespace

bool is_active_stage(std::string_view stage) {
  return std::find(kActiveStages.begin(), kActiveStages.end(), stage) != kActiveStages.end();
}

Task read_delivery_task(const Value& v) { return read_task(Tree{v}); }
Request read_delivery_request(const Value& v) { return read_request(Tree{v}); }
Record read_delivery_record(const Value& v) { return read_record(Tree{v}); }

core::Result<Record> deserialize_delivery_record(std::string_view text) {
  return read_text<Record>(text, read_record<Tree>, read_record<Text>);
}
core::Result<Task> deserialize_delivery_task(std::string_view text) {
  return read_text<Task>(text, read_task<Tree>, read_task<Text>);
}
core::Result<Request> deserialize_delivery_request(std::string_view text) {
  return read_text<Request>(text, read_request<Tree>, read_request<Text>);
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
