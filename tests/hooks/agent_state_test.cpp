// How hook events and status lines move a session between idle, working, waiting and exited, when
// that is reported and which notification it raises.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agent_state/agent_state_store.hpp"
#include "agent_state/transitions.hpp"
#include "ipc/command_table.hpp"
#include "state/state_registry.hpp"
#include "hook_fixture.hpp"

namespace quelt_test {
namespace {

namespace as = quelt_lib::agent_state;
namespace json = quelt_lib::core::json;
using as::Activity;
using as::NotifyKind;
using ojson = json::ordered_json;

// Turns a test literal into the json::Value that the functions under test take. The literals stay
// in ojson because its brace lists can be edited and dumped before the conversion.
json::Value value(const ojson& j) { return json::from_nlohmann(j); }

// Builds a PreToolUse payload with exactly one question. The entries of extra go into toolCall
// itself, beside name and args, so {"id", "x"} becomes the id of the call and not a field of the
// question.
ojson question_call(ojson question, ojson extra = ojson::object()) {
  ojson call = {{"name", "ask_question"}, {"args", {{"questions", ojson::array({question})}}}};
  for (auto& [k, v] : extra.items()) call[k] = v;
  return {{"hookEventName", "PreToolUse"}, {"toolCall", call}};
}

// Here extra goes into the question object. It is written after the defaults, so an entry named
// "question" or "options" replaces the default, which is how the trimming test below supplies its
// own text.
ojson simple_question(ojson options, ojson extra = ojson::object()) {
  ojson q = {{"question", "继续吗？"}, {"options", options}};
  for (auto& [k, v] : extra.items()) q[k] = v;
  return q;
}

// The accepted range is 2 to 12 options that stay distinct after trimming, and a question of 1 to
// 2048 bytes that is not blank. A multi-select key, in any of the three spellings tried here, is
// harmless only as the boolean false: null, true and the text "false" each refuse the question.
// The text form in arguments is read when args is absent, but args of the wrong type, such as 7,
// is not replaced by it.
TEST(ParseAskQuestion, TakesOnlySingleChoiceQuestionsTheButtonsCanAnswer) {
  // Gives o0 to o12, all distinct and valid, so the count of 13 is the only reason left for the
  // refusal.
  ojson thirteen = ojson::array();
  for (int i = 0; i < 13; ++i) thirteen.push_back("o" + std::to_string(i));
  // The rows share one loop, so name is what identifies the failing row in the output.
  struct Case {
    const char* name;
    ojson payload;
    bool parsed;
  } cases[] = {
      {"two options", question_call(simple_question({"A", "B"})), true},
      {"twelve options", question_call(simple_question({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"})), true},
      {"thirteen options", question_call(simple_question(thirteen)), false},
      {"one option", question_call(simple_question({"A"})), false},
      {"same option after trimming", question_call(simple_question({"A", " A "})), false},
      {"line break in an option", question_call(simple_question({"A\nB", "C"})), false},
      {"C1 control inside an option", question_call(simple_question({"A\u0085B", "C"})), false},
      {"C1 white space at the end is trimmed", question_call(simple_question({"A\u0085", "C"})), true},
      {"option not a string", question_call(simple_question({"A", 2})), false},
      {"is_multi_select false", question_call(simple_question({"A", "B"}, {{"is_multi_select", false}})), true},
      {"multiSelect null", question_call(simple_question({"A", "B"}, {{"multiSelect", nullptr}})), false},
      {"multi_select true", question_call(simple_question({"A", "B"}, {{"multi_select", true}})), false},
      {"isMultiSelect as text", question_call(simple_question({"A", "B"}, {{"isMultiSelect", "false"}})), false},
      {"question of 2048 bytes", question_call({{"question", std::string(2048, 'q')}, {"options", {"A", "B"}}}), true},
      {"question of 2049 bytes", question_call({{"question", std::string(2049, 'q')}, {"options", {"A", "B"}}}), false},
      {"question of spaces", question_call({{"question", "   "}, {"options", {"A", "B"}}}), false},
      {"question missing", question_call({{"options", {"A", "B"}}}), false},
      {"two questions",
       {{"toolCall", {{"name", "ask_question"}, {"args", {{"questions", {simple_question({"A", "B"}), simple_question({"C", "D"})}}}}}}},
       false},
      {"another tool", {{"toolCall", {{"name", "ask_questions"}, {"args", {{"questions", {simple_question({"A", "B"})}}}}}}}, false},
      {"arguments as JSON text",
       {{"toolCall", {{"name", "ask_question"}, {"arguments", ojson({{"questions", {simple_question({"A", "B"})}}}).dump()}}}},
       true},
      {"arguments text not JSON", {{"toolCall", {{"name", "ask_question"}, {"arguments", "{questions"}}}}, false},
      {"unusable args not replaced by arguments",
       {{"toolCall", {{"name", "ask_question"}, {"args", 7}, {"arguments", {{"questions", {simple_question({"A", "B"})}}}}}}},
       false},
      {"no arguments", {{"toolCall", {{"name", "ask_question"}}}}, false},
  };
  // Uses EXPECT throughout, so a failing row does not hide the rows after it.
  for (const Case& c : cases) {
    auto d = as::parse_ask_question(value(c.payload), "t1", 4);
    EXPECT_EQ(d.has_value(), c.parsed) << c.name;
    // A refused payload leaves the optional empty, and reading through it would be undefined, so
    // the fields are checked only for a parsed row.
    if (d) {
      EXPECT_EQ(d->tabId, "t1") << c.name;
      EXPECT_EQ(d->ptyGen, 4u) << c.name;
      // Only the length can be compared, since the id differs from call to call.
      EXPECT_EQ(d->id.size(), 36u) << c.name;
    }
  }
}

// Spaces around the question, the options and the call id are removed, while the options stay in
// the order given, because the buttons are shown from that list.
TEST(ParseAskQuestion, CleansTextsKeepsOrderAndMakesAFreshIdEachTime) {
  // The padded id travels in the second extra argument and so lands in toolCall, while the padded
  // question replaces the default text through the first one.
  const json::Value payload =
      value(question_call(simple_question({" 是 ", "否"}, {{"question", "  要部署吗？ "}}), {{"id", " call-7 "}}));
  auto a = as::parse_ask_question(payload, "tab", 9);
  auto b = as::parse_ask_question(payload, "tab", 9);
  // Stops the test here if either parse failed, because the lines below dereference both results.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->question, "要部署吗？");
  EXPECT_EQ(a->options, (std::vector<std::string>{"是", "否"}));
  EXPECT_EQ(a->toolCallId, "call-7");
  // Two parses of one payload must be distinguishable, so the id cannot be derived from the
  // payload, the tab or the generation, which are equal here.
  EXPECT_NE(a->id, b->id);

  // An id that cannot be used still leaves a decision, only without the id.
  auto numeric = as::parse_ask_question(value(question_call(simple_question({"A", "B"}), {{"id", 5}})), "tab", 9);
  ASSERT_TRUE(numeric);
  // The id 5 is a number and not text, so toolCallId stays empty while the rest of the decision is
  // usable.
  EXPECT_FALSE(numeric->toolCallId);

  // The same payload was accepted above for "tab" and 9, so these two refusals come from the empty
  // tab and from generation 0 alone.
  EXPECT_FALSE(as::parse_ask_question(payload, "", 9));
  EXPECT_FALSE(as::parse_ask_question(payload, "tab", 0));
}

// The two forms must lead to one result, so a change to the reading of args has to hold for the
// text in arguments as well. The decision ids are left out of the comparison because they are
// fresh for each parse.
TEST(ParseAskQuestion, ArgumentsAsTextGiveTheSameDecisionAsTheObject) {
  // Both payloads are made from this one object, directly and through dump(), so they cannot drift
  // apart when the question is edited.
  ojson args = {{"questions", {simple_question({"甲", "乙", "丙"})}}};
  auto fromObject = as::parse_ask_question(
      value({{"toolCall", {{"name", "ask_question"}, {"args", args}}}}), "t", 1);
  auto fromText = as::parse_ask_question(
      value({{"toolCall", {{"name", "ask_question"}, {"arguments", args.dump()}}}}), "t", 1);
  ASSERT_TRUE(fromObject && fromText);
  EXPECT_EQ(fromObject->question, fromText->question);
  EXPECT_EQ(fromObject->options, fromText->options);
}

// ---- Hook events ------------------------------------------------------------------------------

as::PendingDecision open_question(std::optional<std::string> toolCallId) {
  // Tab "t" and generation 1 are the values that the event tests pass to apply_hook_event, so the
  // open decision belongs to the same terminal as the incoming event.
  as::PendingDecision d;
  d.id = "d1";
  d.question = "q";
  d.options = {"A", "B"};
  d.tabId = "t";
  d.ptyGen = 1;
  // This id decides whether a later PostToolUse answers this question: "c1" against "c1" closes
  // it, "c1" against "c2" does not, and no id on either side closes it too.
  d.toolCallId = std::move(toolCallId);
  return d;
}

// A question wait consists of three parts that change together: the Waiting activity, the kind
// "question" and the open decision. A permission wait has the same activity, so the kind must be
// set as well.
as::AgentState waiting_on_question(std::optional<std::string> toolCallId) {
  as::AgentState s;
  s.activity = Activity::Waiting;
  s.waitingKind = "question";
  s.pendingDecision = open_question(std::move(toolCallId));
  return s;
}

// Starts from a default state with only the activity changed, so a row that expects 0 tasks or no
// sub-agents after an event is not helped by leftovers here.
as::AgentState working() {
  as::AgentState s;
  s.activity = Activity::Working;
  return s;
}

// Without an id the key is left out rather than set to null, which gives the row for tools that
// send no call id.
ojson post_question_answer(std::optional<std::string> id) {
  ojson call = {{"name", "ask_question"}};
  if (id) call["id"] = *id;
  return {{"hookEventName", "PostToolUse"}, {"toolCall", call}};
}

// Each row applies one event to one starting state and compares the whole result. Report and
// notification are decided separately: a repeated question is reported again but raises no second
// Waiting notification, because the session was waiting already. A Stop with fullyIdle false
// leaves bgTasks at 1 and raises no Done, while true, or a value that is not a bool such as "no",
// clears the sub-agents and raises Done.
TEST(ApplyHookEvent, MovesTheSessionAndDecidesReportAndNotification) {
  // One running sub-agent shows which events clear the map: Stop with fullyIdle false keeps it,
  // while a fully idle Stop and SessionEnd empty it. The key has the name-index form that
  // apply_status_line produces.
  as::AgentState withSubagent = working();
  withSubagent.subagents["a-0"] = {"a-0", "a", ""};
  // A permission wait that still carries a decision. PostInvocation drops the decision but keeps
  // the wait, and it does so without a report, whereas under a "question" wait the decision stays.
  as::AgentState permission;
  permission.activity = Activity::Waiting;
  permission.waitingKind = "permission";
  permission.pendingDecision = open_question(std::nullopt);
  // The flag is what a cancelled turn leaves behind, and PreInvocation has to clear it when the
  // next prompt starts.
  as::AgentState interrupted;
  interrupted.interrupted = true;

  // Covers the state fields that the event may touch as well as the returned outcome, so an
  // unwanted side effect fails the row even when the activity is right.
  struct Want {
    Activity activity;
    std::string waitingKind;
    bool pending;
    bool interrupted;
    uint32_t bgTasks;
    size_t subagents;
    bool report;
    NotifyKind kind;
  };
  // The event name is passed separately and it decides the handling, so most payloads here carry
  // no hookEventName.
  struct Case {
    const char* name;
    as::AgentState before;
    std::string event;
    ojson payload;
    Want want;
  } cases[] = {
      {"answer of the open question", waiting_on_question("c1"), "PostToolUse", post_question_answer("c1"),
       {Activity::Working, "", false, false, 0, 0, true, NotifyKind::None}},
      {"answer of an older question", waiting_on_question("c2"), "PostToolUse", post_question_answer("c1"),
       {Activity::Waiting, "question", true, false, 0, 0, false, NotifyKind::None}},
      {"answer without ids", waiting_on_question(std::nullopt), "PostToolUse", post_question_answer(std::nullopt),
       {Activity::Working, "", false, false, 0, 0, true, NotifyKind::None}},
      {"other tool after a question", waiting_on_question("c1"), "PostToolUse",
       {{"toolCall", {{"name", "read_file"}}}},
       {Activity::Waiting, "question", true, false, 0, 0, false, NotifyKind::None}},
      {"question from work", working(), "PreToolUse", question_call(simple_question({"A", "B"})),
       {Activity::Waiting, "question", true, false, 0, 0, true, NotifyKind::Waiting}},
      {"unparsable question", working(), "PreToolUse", question_call(simple_question({"A"})),
       {Activity::Waiting, "question", false, false, 0, 0, true, NotifyKind::Waiting}},
      {"the same question again", waiting_on_question("c1"), "PreToolUse", question_call(simple_question({"A", "B"})),
       {Activity::Waiting, "question", true, false, 0, 0, true, NotifyKind::None}},
      {"another tool closes the question", waiting_on_question("c1"), "PreToolUse",
       {{"toolCall", {{"name", "write_file"}}}},
       {Activity::Working, "", false, false, 0, 0, true, NotifyKind::None}},
      {"cancelled turn", working(), "Stop", {{"terminationReason", " USER_CANCELED "}},
       {Activity::Idle, "", false, true, 0, 0, true, NotifyKind::None}},
      {"turn ended in error while idle", as::AgentState{}, "Stop", {{"terminationReason", "ERROR"}},
       {Activity::Idle, "", false, false, 0, 0, true, NotifyKind::Error}},
      {"turn ends with background work", working(), "Stop", {{"fullyIdle", false}},
       {Activity::Idle, "", false, false, 1, 0, true, NotifyKind::None}},
      {"turn ends fully idle", withSubagent, "Stop", {{"fullyIdle", true}},
       {Activity::Idle, "", false, false, 0, 0, true, NotifyKind::Done}},
      {"fullyIdle not a bool", withSubagent, "Stop", {{"fullyIdle", "no"}},
       {Activity::Idle, "", false, false, 0, 0, true, NotifyKind::Done}},
      {"fullyIdle false keeps sub-agents", withSubagent, "Stop", {{"fullyIdle", false}},
       {Activity::Idle, "", false, false, 1, 1, true, NotifyKind::None}},
      {"session start from work", working(), "SessionStart", ojson::object(),
       {Activity::Idle, "", false, false, 0, 0, true, NotifyKind::None}},
      {"invocation while a tool waits", permission, "PostInvocation", ojson::object(),
       {Activity::Waiting, "permission", false, false, 0, 0, false, NotifyKind::None}},
      {"invocation while a question waits", waiting_on_question("c1"), "PostInvocation", ojson::object(),
       {Activity::Waiting, "question", true, false, 0, 0, false, NotifyKind::None}},
      {"new prompt clears interrupted", interrupted, "PreInvocation", ojson::object(),
       {Activity::Working, "", false, false, 0, 0, true, NotifyKind::None}},
      {"session end", withSubagent, "SessionEnd", ojson::object(),
       {Activity::Exited, "", false, false, 0, 0, true, NotifyKind::None}},
      {"unknown event", working(), "Notification", ojson::object(),
       {Activity::Working, "", false, false, 0, 0, false, NotifyKind::None}},
  };
  for (Case& c : cases) {
    // apply_hook_event changes the state in place, so it works on a copy and the outcome is only
    // the part that is not kept in the state.
    as::AgentState s = c.before;
    as::Outcome out = as::apply_hook_event(s, c.event, value(c.payload), "t", 1);
    EXPECT_EQ(s.activity, c.want.activity) << c.name;
    EXPECT_EQ(s.waitingKind, c.want.waitingKind) << c.name;
    // Only the presence of a decision is compared; its contents are covered by the
    // ParseAskQuestion tests.
    EXPECT_EQ(s.pendingDecision.has_value(), c.want.pending) << c.name;
    EXPECT_EQ(s.interrupted, c.want.interrupted) << c.name;
    EXPECT_EQ(s.bgTasks, c.want.bgTasks) << c.name;
    EXPECT_EQ(s.subagents.size(), c.want.subagents) << c.name;
    EXPECT_EQ(out.report, c.want.report) << c.name;
    EXPECT_EQ(out.kind, c.want.kind) << c.name;
  }
}

// The status line also supplies effort, title and context use, so a SessionStart that reset the
// whole state would blank them until the next line arrives.
TEST(ApplyHookEvent, ModelComesFromEveryEventAndSessionStartKeepsWhatTheStatusLineSet) {
  // These three fields are given values before the events, so that a reset would show.
  as::AgentState s;
  s.effort = "high";
  s.title = "重构";
  s.contextPct = 12.5;
  // An event name that is not known still updates the model, trimmed from "  m1  " to "m1", but a
  // new model alone causes no report.
  as::Outcome out = as::apply_hook_event(s, "SomethingNew", value({{"modelName", "  m1  "}}), "t", 1);
  EXPECT_EQ(s.model, "m1");
  EXPECT_FALSE(out.report);

  // A blank model name counts as none given and must not wipe "m1".
  out = as::apply_hook_event(s, "SessionStart", value({{"modelName", "   "}}), "t", 1);
  EXPECT_TRUE(out.report);  // even though nothing changed
  EXPECT_EQ(s.model, "m1");
  EXPECT_EQ(s.effort, "high");
  EXPECT_EQ(s.title, "重构");
  EXPECT_EQ(s.contextPct, 12.5);
}

// Follows the interrupted flag over two turns: the cancelled Stop sets it, the next prompt clears
// it, and the Stop after that raises Done again. If the flag outlived its turn, later turns could
// be taken for cancelled ones.
TEST(ApplyHookEvent, ACancelledTurnRaisesNoDoneNotification) {
  as::AgentState s = working();
  // The reason is compared after trimming, so the spaces around it do not turn the cancel into a
  // normal end.
  EXPECT_EQ(as::apply_hook_event(s, "Stop", value({{"terminationReason", " USER_CANCELED "}}), "t", 1).kind,
            NotifyKind::None);
  as::apply_hook_event(s, "PreInvocation", value(ojson::object()), "t", 1);
  EXPECT_FALSE(s.interrupted);
  EXPECT_EQ(as::apply_hook_event(s, "Stop", value(ojson::object()), "t", 1).kind, NotifyKind::Done);
}

// ---- Status lines -----------------------------------------------------------------------------

TEST(StatuslineAgentState, NamesOnlyTheKnownStates) {
  // A confirmation that is the boolean true wins over agent_state; the text "yes" does not count
  // and agent_state decides. The state names are matched exactly, so "Idle" and " idle" give an
  // empty label. "waiting" is a label that comes out, not a state name that is accepted.
  struct Case {
    ojson payload;
    std::string label;
  } cases[] = {
      {{{"tool_confirmation_pending", true}, {"agent_state", "idle"}}, "waiting"},
      {{{"tool_confirmation_pending", false}, {"agent_state", "tool_use"}}, "working"},
      {{{"tool_confirmation_pending", "yes"}, {"agent_state", "idle"}}, "idle"},
      {{{"agent_state", "initializing"}}, "working"},
      {{{"agent_state", "reviewing"}}, "waiting"},
      {{{"agent_state", "authenticating"}}, "waiting"},
      {{{"agent_state", "Idle"}}, ""},
      {{{"agent_state", " idle"}}, ""},
      {{{"agent_state", "waiting"}}, ""},
      {{{"agent_state", 1}}, ""},
      {ojson::object(), ""},
      {ojson::array({"idle"}), ""},
  };
  // The rows have no name, so the payload itself is printed to identify a failure.
  for (const Case& c : cases) EXPECT_EQ(as::statusline_agent_state(value(c.payload)), c.label) << c.payload.dump();
}

// A percentage above 0 and up to 100 is used as it is. At 0 the token counts are tried first:
// 50000 + 50000 of 200000 gives 50, and without counts the 0 is taken. Above 100 the counts are
// tried too, and without them the old value stays.
TEST(ApplyStatusLine, ContextUseFromPercentageOrTokenCounts) {
  // An empty before means that no value was known yet. Where before is 30 or 7, the row shows
  // whether the line overwrites it or leaves it alone.
  struct Case {
    const char* name;
    ojson window;
    std::optional<double> before;
    std::optional<double> want;
  } cases[] = {
      {"percentage", {{"used_percentage", 42.5}}, std::nullopt, 42.5},
      {"tokens when the percentage is 0",
       {{"used_percentage", 0},
        {"context_window_size", 200000},
        {"current_usage", {{"input_tokens", 50000}, {"cache_read_input_tokens", 50000}}}},
       std::nullopt, 50.0},
      {"creation tokens count too",
       {{"context_window_size", 1000},
        {"current_usage", {{"input_tokens", 100}, {"cache_read_input_tokens", 100}, {"cache_creation_input_tokens", 50}}}},
       std::nullopt, 25.0},
      {"zero without usable counts", {{"used_percentage", 0}, {"context_window_size", 1000}}, 30.0, 0.0},
      {"over 100 falls back to counts, capped",
       {{"used_percentage", 150}, {"context_window_size", 1000}, {"current_usage", {{"input_tokens", 5000}}}},
       std::nullopt, 100.0},
      {"over 100 without counts keeps the old value", {{"used_percentage", 150}}, 30.0, 30.0},
      {"saturating sums", {{"context_window_size", 10}, {"current_usage", {{"input_tokens", UINT64_MAX}, {"cache_read_input_tokens", 5}}}},
       std::nullopt, 100.0},
      {"negative tokens are not counts", {{"context_window_size", 10}, {"current_usage", {{"input_tokens", -5}}}}, 7.0, 7.0},
  };
  for (const Case& c : cases) {
    // A fresh store and state for each row keep one row's model or context from reaching the next.
    as::AgentStateStore store;
    as::AgentState s;
    s.contextPct = c.before;
    as::apply_status_line(store, s, value({{"agent_state", "working"}, {"context_window", c.window}}), "t");
    // Exact comparison works because the expected numbers, such as 42.5 and 25, have exact binary
    // forms. In the saturating row, a wrapping sum of UINT64_MAX + 5 would be 4, and 4 of 10 would
    // give 40 instead of 100.
    EXPECT_EQ(s.contextPct, c.want) << c.name;
  }
}

// Only running sub-agents are kept, with the status compared without regard to case. Their keys
// join the name and the position in the full list, so the finished entry at position 1 is dropped
// but still counts, and the second "scout" becomes "scout-3" instead of overwriting "scout-0".
TEST(ApplyStatusLine, SubagentsTaskCountAndModel) {
  as::AgentStateStore store;
  as::AgentState s;
  ojson subagents = ojson::array({
      {{"status", "running"}, {"name", "scout"}, {"role", "探路"}},
      {{"status", "done"}, {"name", "old"}},
      {{"status", "RUNNING"}},
      {{"status", "Running"}, {"name", "scout"}},
  });
  as::apply_status_line(store, s,
                        value({{"agent_state", "idle"},
                               {"subagents", subagents},
                               {"task_count", 3},
                               {"model", {{"display_name", "Gemini 3"}, {"id", "g3"}, {"effort", ""}}}}),
                        "tab-1");
  // The entries are read with at() below, which throws on a missing key, so a wrong count ends the
  // test first.
  ASSERT_EQ(s.subagents.size(), 3u);
  EXPECT_EQ(s.subagents.at("scout-0").description, "探路");
  // The entry without a name falls back to "subagent", both for its key and for its type.
  EXPECT_EQ(s.subagents.at("subagent-2").agentType, "subagent");
  EXPECT_TRUE(s.subagents.contains("scout-3"));
  EXPECT_EQ(s.bgTasks, 3u);
  // The line says idle, yet the label is "working" because sub-agents and tasks are still running.
  EXPECT_STREQ(as::state_label(s), "working");
  EXPECT_EQ(s.model, "Gemini 3");
  // The model is also stored by tab, apart from the session state, so both places must follow each
  // change.
  EXPECT_EQ(store.tabModels.at("tab-1"), "Gemini 3");

  // An empty display name keeps the model; a missing task count means none; an empty list clears.
  as::apply_status_line(store, s,
                        value({{"agent_state", "idle"}, {"subagents", ojson::array()},
                               {"model", {{"display_name", ""}, {"id", "g4"}, {"effort", "low"}}}}),
                        "tab-1");
  EXPECT_EQ(s.model, "Gemini 3");
  EXPECT_EQ(s.effort, "low");
  EXPECT_TRUE(s.subagents.empty());
  EXPECT_EQ(s.bgTasks, 0u);
  // The same idle line now gives "idle", since no sub-agents and no tasks are left.
  EXPECT_STREQ(as::state_label(s), "idle");

  // With no display_name key at all, the id is used. That differs from the empty display name
  // above, which kept "Gemini 3" although an id was given.
  as::apply_status_line(store, s, value({{"agent_state", "idle"}, {"model", {{"id", "g4"}}}}), "tab-1");
  EXPECT_EQ(s.model, "g4");
  EXPECT_EQ(store.tabModels.at("tab-1"), "g4");
}

// A pending confirmation wins over agent_state and replaces an open question, dropping its
// decision. Waiting is notified only when the session was not waiting before. An idle line raises
// Done after work, but not when it gives up a question.
TEST(ApplyStatusLine, ActivityFromConfirmationAndAgentState) {
  // The before state matters as much as the payload: the same idle line gives Done from working()
  // and None from waiting_on_question().
  struct Case {
    const char* name;
    as::AgentState before;
    ojson payload;
    Activity activity;
    std::string waitingKind;
    bool pending;
    NotifyKind kind;
  } cases[] = {
      {"tool confirmation over a question", waiting_on_question("c"), {{"tool_confirmation_pending", true}},
       Activity::Waiting, "permission", false, NotifyKind::None},
      {"tool confirmation from work", working(), {{"tool_confirmation_pending", true}, {"agent_state", "idle"}},
       Activity::Waiting, "permission", false, NotifyKind::Waiting},
      {"working keeps an open question", waiting_on_question("c"), {{"agent_state", "working"}}, Activity::Waiting,
       "question", true, NotifyKind::None},
      {"idle gives the question up", waiting_on_question("c"), {{"agent_state", "idle"}}, Activity::Idle, "", false,
       NotifyKind::None},
      {"reviewing", working(), {{"agent_state", "reviewing"}}, Activity::Waiting, "notice", false, NotifyKind::Waiting},
      {"turn done", working(), {{"agent_state", "idle"}}, Activity::Idle, "", false, NotifyKind::Done},
  };
  for (Case& c : cases) {
    as::AgentStateStore store;
    // The status line is applied to a copy, as the function edits the state it is given.
    as::AgentState s = c.before;
    as::Outcome out = as::apply_status_line(store, s, value(c.payload), "t");
    EXPECT_EQ(s.activity, c.activity) << c.name;
    EXPECT_EQ(s.waitingKind, c.waitingKind) << c.name;
    EXPECT_EQ(s.pendingDecision.has_value(), c.pending) << c.name;
    EXPECT_EQ(out.kind, c.kind) << c.name;
  }
}

// Lines can repeat without any change, so one without a session id is reported only if something
// differs from the state already held. The same state and store are therefore used for the whole
// test.
TEST(ApplyStatusLine, WithoutASessionIdOnlyAChangeIsReported) {
  as::AgentStateStore store;
  as::AgentState s;
  // 10.04 and the later 10.01 both fall on 10.0 and count as equal, while 10.2 is another tenth
  // and is reported.
  const json::Value line = value({{"agent_state", "working"}, {"context_window", {{"used_percentage", 10.04}}}});
  EXPECT_TRUE(as::apply_status_line(store, s, line, "t").report);
  EXPECT_FALSE(as::apply_status_line(store, s, line, "t").report);
  // The same tenth of a percent is no change; the next one is.
  EXPECT_FALSE(as::apply_status_line(store, s, value({{"agent_state", "working"}, {"context_window", {{"used_percentage", 10.01}}}}), "t").report);
  EXPECT_TRUE(as::apply_status_line(store, s, value({{"agent_state", "working"}, {"context_window", {{"used_percentage", 10.2}}}}), "t").report);

  // With a session id even an identical line is reported, which is why the same value is applied
  // twice and both calls must report.
  const json::Value withId = value({{"agent_state", "working"}, {"session_id", " s1 "}});
  EXPECT_TRUE(as::apply_status_line(store, s, withId, "t").report);
  EXPECT_TRUE(as::apply_status_line(store, s, withId, "t").report);
}

// ---- The store and its command ----------------------------------------------------------------

TEST(AgentStateDrop, RemovesExactlyTheNamedEntry) {
  // The command gets the store through the registry in its CommandCall, so the store must be
  // managed before the first call. The test keeps its own shared pointer to look at the same
  // object.
  quelt_lib::StateRegistry registry;
  auto store = std::make_shared<as::AgentStateStore>();
  registry.manage(store);
  // The two session keys and the model entry under "tab-1" show that only the named session goes:
  // the other session and the model of the same tab must remain.
  store->sessions["conv-1"] = {};
  store->sessions["tab-1"] = {};
  store->tabModels["tab-1"] = "m";
  // Must run before find_command, whose result is dereferenced on the next line.
  as::install_agent_state_commands();
  const auto body = quelt_lib::current_body(*quelt_lib::find_command("agent_state_drop"));

  // Parses the arguments from text and runs the command body directly. A refused parameter leaves
  // it as a ParamError exception, not as a failed result.
  auto call = [&](const std::string& args) {
    quelt_lib::CommandCall c("agent_state_drop", json::parse(args).value(), registry);
    return body(c);
  };
  auto result = call(R"({"sessionId":"tab-1"})");
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->is_null());
  EXPECT_TRUE(store->sessions.contains("conv-1"));
  EXPECT_FALSE(store->sessions.contains("tab-1"));
  EXPECT_EQ(store->tabModels.at("tab-1"), "m");

  // An id that matches nothing, whether empty or different only in case, is a successful call that
  // removes nothing.
  EXPECT_TRUE(call(R"({"sessionId":""})").ok());
  EXPECT_TRUE(call(R"({"sessionId":"CONV-1"})").ok());
  EXPECT_EQ(store->sessions.size(), 1u);
  // A missing or non-text sessionId throws, and the size check below shows that nothing was
  // removed on the way.
  EXPECT_THROW(call(R"({})"), quelt_lib::ParamError);
  EXPECT_THROW(call(R"({"sessionId":3})"), quelt_lib::ParamError);
  EXPECT_EQ(store->sessions.size(), 1u);
}

}  // namespace
}  // namespace quelt_test
