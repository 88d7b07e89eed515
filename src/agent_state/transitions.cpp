/*
 * Turns hook events and status lines into changes of one session's state. Both entry points work
 * the same way: they take a Compared of the state, apply the payload, take a second one, and
 * derive the notification and the report flag from the difference. Hook events drive the turn and
 * open or close questions; status lines refresh title, model, context use and background work and
 * may correct the activity. An open question is the state both treat with care, since progress
 * reported elsewhere must not close it. Malformed fields are mostly skipped instead of failing the
 * update.
 */
#include "agent_state/transitions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/ids.hpp"
#include "core/text.hpp"

namespace quelt_lib::agent_state {

namespace {

namespace json = core::json;
namespace text = core::text;
using json::array_member;
using json::bool_member;
using json::member;
using json::number_member;
using json::object_member;
using json::string_member;
using json::unsigned_member;

// Bytes, not characters, counted after trimming.
constexpr size_t kMaxTextBytes = 2048;
constexpr size_t kMinOptions = 2;
constexpr size_t kMaxOptions = 12;



const json::Value* tool_call(const json::Value& payload) { return object_member(payload, "toolCall"); }

bool tool_call_is_question(const json::Value& payload) {
  const json::Value* call = tool_call(payload);
  const std::string* name = call ? string_member(*call, "name") : nullptr;
  return name != nullptr && *name == "ask_question";
}

// The answer to an earlier question must not close a newer one: only two present, different ids
// disagree.
bool question_ids_agree(const AgentState& state, const json::Value& payload) {
  // With no id stored there is nothing to compare, so the answer is accepted. An id missing from
  // the payload is accepted further down for the same reason.
  if (!state.pendingDecision || !state.pendingDecision->toolCallId) return true;
  const json::Value* call = tool_call(payload);
  const std::string* id = call ? string_member(*call, "id") : nullptr;
  return id == nullptr || *id == *state.pendingDecision->toolCallId;
}

// Clears the kind together with the decision, so no answerable question is left behind. The
// activity is not touched; callers set it themselves.
void drop_question(AgentState& state) {
  state.waitingKind.clear();
  state.pendingDecision.reset();
}

// The end of an invocation or tool answers nothing by itself, so a waiting session stays waiting.
// The pending decision is kept only while waitingKind is "question"; under any other kind it would
// be stale.
void after_invocation(AgentState& state) {
  if (state.activity != Activity::Waiting) state.activity = Activity::Working;
  if (state.waitingKind != "question") state.pendingDecision.reset();
}

void clear_background(AgentState& state) {
  state.subagents.clear();
  state.bgTasks = 0;
}

// What a report compares: a change of any of these is worth telling the front end.
struct Compared {
  std::string label;
  size_t subagents;
  uint32_t bgTasks;
  std::string model;
  std::string waitingKind;
  std::string effort;
  std::string title;
  // Context use in whole tenths of a percent, so tiny movements do not count as a change: 41.21
  // and 41.24 both give 412, while 41.26 gives 413.
  std::optional<double> contextTenths;

  // Copies the values, because the state is modified in place between the two snapshots. The label
  // comes from state_label, so background work already counts as "working" here.
  explicit Compared(const AgentState& s)
      : label(state_label(s)),
        subagents(s.subagents.size()),
        bgTasks(s.bgTasks),
        model(s.model),
        waitingKind(s.waitingKind),
        effort(s.effort),
        title(s.title),
        contextTenths(s.contextPct ? std::optional<double>(std::round(*s.contextPct * 10)) : std::nullopt) {}
};

// Waiting is notified only on entering it, so repeated waiting reports stay quiet. Done needs a
// step from "working" to "idle": a turn that ends with background tasks still reads "working" and
// yields None, and Done can follow later when those tasks end.
NotifyKind kind_from_labels(const std::string& before, const std::string& after, bool interrupted,
                            bool doneAllowed) {
  if (after == "waiting" && before != "waiting") return NotifyKind::Waiting;
  if (doneAllowed && before == "working" && after == "idle" && !interrupted) return NotifyKind::Done;
  return NotifyKind::None;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // The test subtracts instead of adding, so it cannot overflow itself. Once the sum would pass
  // the maximum, the maximum is returned instead of a small wrapped value.
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Picks the best source for the context percentage. A reported value above 0 and up to 100 wins.
// Otherwise it is computed from token counts: size 200000 with 30000 input, 50000 cache read and
// 20000 cache creation gives 100000 / 200000, or 50 percent. With neither, the old value stays.
void apply_context_window(AgentState& state, const json::Value& window) {
  const std::optional<double> p = number_member(window, "used_percentage");
  if (p && *p > 0 && *p <= 100) {
    state.contextPct = *p;
    return;
  }
  const std::optional<uint64_t> size = unsigned_member(window, "context_window_size");
  const json::Value* usage = member(window, "current_usage");
  const std::optional<uint64_t> input = usage ? unsigned_member(*usage, "input_tokens") : std::nullopt;
  // A zero size would divide by zero, and without input_tokens the sum would be meaningless. The
  // two cache counts are optional and count as 0.
  if (size && *size > 0 && input) {
    uint64_t total = *input;
    total = saturating_add(total, unsigned_member(*usage, "cache_read_input_tokens").value_or(0));
    total = saturating_add(total, unsigned_member(*usage, "cache_creation_input_tokens").value_or(0));
    state.contextPct = std::min(static_cast<double>(total) / static_cast<double>(*size) * 100.0, 100.0);
    return;
  }
  // A reported 0 is believed only when no token counts could be used, so it does not hide a usage
  // that can be computed.
  if (p && *p == 0) state.contextPct = 0.0;
}

// Replaces the whole set with the entries that are running now; an empty list clears it, and
// finished sub-agents drop out because they are not added again.
void apply_subagents(AgentState& state, const std::vector<json::Value>& items) {
  state.subagents.clear();
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string* status = string_member(items[i], "status");
    if (status == nullptr || !text::ascii_iequals(*status, "running")) continue;
    const std::string* name = string_member(items[i], "name");
    const std::string* role = string_member(items[i], "role");
    SubagentInfo info;
    info.agentType = name ? *name : "subagent";
    info.description = role ? *role : "";
    // The index is the position in the full list, skipped entries included, so two running agents
    // of the same name get different ids. If the first of three entries is finished and the others
    // are both "coder", the ids are "coder-1" and "coder-2".
    info.id = info.agentType + "-" + std::to_string(i);
    state.subagents[info.id] = info;
  }
}

}  // namespace

std::optional<std::string> clean_text(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view s = text::trim(value.str());
  if (s.empty() || s.size() > kMaxTextBytes || text::has_control_character(s)) return std::nullopt;
  return std::string(s);
}

std::optional<PendingDecision> parse_ask_question(const json::Value& payload, const std::string& tabId,
                                                  uint64_t ptyGen) {
  // An answer has to reach a particular tab and terminal generation; generation 0 counts as none.
  if (tabId.empty() || ptyGen == 0) return std::nullopt;
  if (!tool_call_is_question(payload)) return std::nullopt;
  const json::Value& call = *tool_call(payload);

  const json::Value* args = call.find("args");
  if (args == nullptr) args = call.find("arguments");
  if (args == nullptr) return std::nullopt;
  json::Value parsed;
  // The arguments may arrive as an object or as a string holding JSON. In the second case they are
  // parsed here, and text that does not parse means no question.
  if (args->is_string()) {
    json::ParseOptions options;
    options.keep_duplicates = false;
    options.track_positions = false;
    core::Result<json::Value> r = json::parse(args->str(), options);
    if (!r) return std::nullopt;
    parsed = std::move(*r);
    // From here on args, questions and q point into parsed, which is why it is declared outside
    // this block and must live until the function returns.
    args = &parsed;
  }

  const json::Value* questions = array_member(*args, "questions");
  // Exactly one question is accepted, since a PendingDecision has room for a single question and
  // its options.
  if (questions == nullptr || questions->items().size() != 1) return std::nullopt;
  const json::Value& q = questions->items().front();

  // Multiple choice is answered in the terminal: only a plain false lets a question through.
  for (std::string_view key : {"is_multi_select", "isMultiSelect", "multiSelect", "multi_select"}) {
    if (member(q, key) != nullptr && bool_member(q, key) != false) return std::nullopt;
  }

  const json::Value* options = array_member(q, "options");
  if (options == nullptr) return std::nullopt;
  const size_t n = options->items().size();
  if (n < kMinOptions || n > kMaxOptions) return std::nullopt;
  PendingDecision decision;
  for (const json::Value& option : options->items()) {
    std::optional<std::string> cleaned = clean_text(option);
    if (!cleaned) return std::nullopt;
    // Options are compared after cleaning, so "Yes" and " Yes " count as repeated. One bad or
    // repeated option rejects the whole question instead of being left out, so the options shown
    // always match those asked.
    if (std::find(decision.options.begin(), decision.options.end(), *cleaned) != decision.options.end()) {
      return std::nullopt;
    }
    decision.options.push_back(std::move(*cleaned));
  }

  decision.id = core::uuid_v4();
  const json::Value* question = member(q, "question");
  std::optional<std::string> questionText = question ? clean_text(*question) : std::nullopt;
  if (!questionText) return std::nullopt;
  decision.question = std::move(*questionText);
  // An absent or unusable id leaves toolCallId empty, and question_ids_agree then accepts
  // whichever answer comes.
  if (const json::Value* id = call.find("id")) decision.toolCallId = clean_text(*id);
  decision.tabId = tabId;
  decision.ptyGen = ptyGen;
  return decision;
}

Outcome apply_hook_event(AgentState& state, std::string_view event, const json::Value& payload,
                         const std::string& tabId, uint64_t ptyGen) {
  // Must be taken before the model is updated below, or a changed modelName would not show up as a
  // difference.
  const Compared before(state);
  if (std::string model = json::trimmed_string_member(payload, "modelName"); !model.empty()) state.model = std::move(model);

  if (event == "SessionStart") {
    state.activity = Activity::Idle;
    state.interrupted = false;
    drop_question(state);
    clear_background(state);
  } else if (event == "PreInvocation") {
    // A new invocation means the user has moved on, so an open question and the mark of an earlier
    // cancellation are both dropped.
    state.activity = Activity::Working;
    state.interrupted = false;
    drop_question(state);
  } else if (event == "PostInvocation") {
    after_invocation(state);
  } else if (event == "PreToolUse") {
    if (tool_call_is_question(payload)) {
      state.activity = Activity::Waiting;
      state.waitingKind = "question";
      // May be empty when the question cannot be answered from the front end. The session still
      // waits with kind "question", so the user is told to look at the terminal.
      state.pendingDecision = parse_ask_question(payload, tabId, ptyGen);
    } else {
      state.activity = Activity::Working;
      drop_question(state);
    }
  } else if (event == "PostToolUse") {
    if (state.waitingKind == "question" && tool_call_is_question(payload)) {
      // The answer belongs to an earlier question: the newer one stays open, and the default
      // Outcome asks for no report and no notification.
      if (!question_ids_agree(state, payload)) return {};
      state.activity = Activity::Working;
      drop_question(state);
    } else {
      after_invocation(state);
    }
  } else if (event == "SessionEnd") {
    state.activity = Activity::Exited;
    drop_question(state);
    clear_background(state);
  } else if (event == "Stop") {
    state.activity = Activity::Idle;
    // Set before the notification is chosen, so a turn the user cancelled does not announce Done.
    // The flag lasts until the next SessionStart or PreInvocation.
    state.interrupted = json::trimmed_string_member(payload, "terminationReason") == "USER_CANCELED";
    drop_question(state);
    // Background work that outlives the turn keeps the session shown as working.
    if (bool_member(payload, "fullyIdle") == false) {
      if (state.bgTasks == 0) state.bgTasks = 1;
    } else {
      clear_background(state);
    }
  } else {
    return {};
  }

  const Compared after(state);
  Outcome outcome;
  // An error outranks the label comparison, which would otherwise give Done for a turn that
  // failed.
  if (event == "Stop" && json::trimmed_string_member(payload, "terminationReason") == "ERROR") {
    outcome.kind = NotifyKind::Error;
  } else {
    // Resetting a working session on SessionStart also goes from "working" to "idle", but no work
    // was completed, so Done is not allowed there.
    outcome.kind = kind_from_labels(before.label, after.label, state.interrupted, event != "SessionStart");
  }
  // Stop, SessionStart and a new question are reported even when nothing compared differs. A
  // second question in a row, for example, keeps label and kind but carries a new decision.
  outcome.report = before.label != after.label || before.subagents != after.subagents ||
                   before.bgTasks != after.bgTasks || before.model != after.model ||
                   before.waitingKind != after.waitingKind || event == "Stop" || event == "SessionStart" ||
                   (event == "PreToolUse" && state.waitingKind == "question");
  return outcome;
}

std::string statusline_agent_state(const json::Value& payload) {
  if (!payload.is_object()) return "";
  if (bool_member(payload, "tool_confirmation_pending") == true) return "waiting";
  const std::string* agent = string_member(payload, "agent_state");
  if (agent == nullptr) return "";
  if (*agent == "idle") return "idle";
  if (*agent == "working" || *agent == "tool_use" || *agent == "initializing") return "working";
  if (*agent == "reviewing" || *agent == "authenticating") return "waiting";
  return "";
}

Outcome apply_status_line(AgentStateStore& store, AgentState& state, const json::Value& payload,
                          const std::string& tabId) {
  // Taken first, since every block below may change a compared field.
  const Compared before(state);

  if (std::string title = json::trimmed_string_member(payload, "conversation_title"); !title.empty()) {
    state.title = std::move(title);
  }
  if (const json::Value* model = object_member(payload, "model")) {
    // An empty display name keeps the model: it does not fall back to the id.
    const std::string* name = string_member(*model, "display_name");
    if (name == nullptr) name = string_member(*model, "id");
    if (name != nullptr && !name->empty()) {
      state.model = *name;
      if (!tabId.empty()) {
        // The caller already holds the store's mu, so this lock is the inner one of the two and is
        // released straight after the write.
        std::lock_guard lock(store.tabModelsMu);
        store.tabModels[tabId] = *name;
      }
    }
    if (const std::string* effort = string_member(*model, "effort")) state.effort = *effort;
  }
  if (const json::Value* window = member(payload, "context_window")) apply_context_window(state, *window);
  // A missing array leaves the known sub-agents in place, unlike task_count below, where a missing
  // value counts as 0.
  if (const json::Value* subagents = array_member(payload, "subagents")) {
    apply_subagents(state, subagents->items());
  }
  state.bgTasks = static_cast<uint32_t>(unsigned_member(payload, "task_count").value_or(0));

  // A pending confirmation wins over agent_state and also replaces an open question. An
  // agent_state that matches none of the names below leaves activity and waitingKind as they were.
  if (bool_member(payload, "tool_confirmation_pending") == true) {
    state.activity = Activity::Waiting;
    state.waitingKind = "permission";
    state.pendingDecision.reset();
  } else {
    const std::string agent = json::trimmed_string_member(payload, "agent_state");
    if (agent == "working" || agent == "tool_use" || agent == "initializing") {
      // An open question outlives the agent's own "working": only its answer closes it.
      if (state.waitingKind != "question") {
        state.activity = Activity::Working;
        drop_question(state);
      }
    } else if (agent == "reviewing" || agent == "authenticating") {
      state.activity = Activity::Waiting;
      state.waitingKind = "notice";
      state.pendingDecision.reset();
    } else if (agent == "idle") {
      state.activity = Activity::Idle;
      drop_question(state);
    }
  }

  const Compared after(state);
  Outcome outcome;
  // Status lines do not set interrupted; it still holds what the last hook event left, so a
  // cancelled turn that only becomes idle here gets no Done either.
  outcome.kind = kind_from_labels(before.label, after.label, state.interrupted, true);
  const bool hasSessionId =
      !json::trimmed_string_member(payload, "conversation_id").empty() || !json::trimmed_string_member(payload, "session_id").empty();
  const bool changed = before.label != after.label || before.subagents != after.subagents ||
                       before.bgTasks != after.bgTasks || before.model != after.model ||
                       before.effort != after.effort || before.title != after.title ||
                       before.contextTenths != after.contextTenths;
  // A line that names its session is reported even if nothing changed. One without an id is
  // reported only on a difference, which keeps repeated identical lines quiet.
  outcome.report = hasSessionId || changed;
  return outcome;
}

// Returns copies, so the result stays usable after the state changes. The map is unordered, so
// callers must not rely on the sequence.
std::vector<SubagentInfo> collect_subagents(const AgentState& state) {
  std::vector<SubagentInfo> out;
  out.reserve(state.subagents.size());
  for (const auto& [id, info] : state.subagents) out.push_back(info);
  return out;
}

}  // namespace quelt_lib::agent_state
