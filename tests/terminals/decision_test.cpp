// Answering agent questions by keys: the checks in their order and the keys written.
#include "terminals/decision.hpp"
#include "terminal_fixture.hpp"

namespace quelt_test {
namespace {

namespace terminals = quelt_lib::terminals;
namespace ags = quelt_lib::agent_state;
namespace as = quelt_lib::account_switch;

// Every test starts from an answerable question: terminal "t" is running and session "s" waits on
// question "d1" with six options. answer() builds the reply that fits it, send() submits it, and
// the tests then spoil one side or the other and look at the error and at the bytes written.
class DecisionTest : public TerminalTest {
 public:
  // Initialised before the constructor body runs, which matters because put_question stamps this
  // generation on the question.
  uint64_t gen = put_fake_session("t", true, false);

  DecisionTest() { put_question("s", "d1", 6); }

  // Replaces the session's whole state, so activity, sub-agents or background tasks changed by an
  // earlier case do not survive. The question belongs to whatever generation gen holds at the time
  // of the call.
  void put_question(const std::string& session, const std::string& id, size_t options) {
    ags::AgentState state;
    state.activity = ags::Activity::Waiting;
    state.waitingKind = "question";
    ags::PendingDecision decision;
    decision.id = id;
    decision.question = "哪一个？";
    for (size_t i = 0; i < options; ++i) decision.options.push_back("o" + std::to_string(i));
    decision.tabId = "t";
    decision.ptyGen = gen;
    state.pendingDecision = decision;
    std::lock_guard lock(agentStates->mu);
    agentStates->sessions[session] = state;
  }

  terminals::DecisionAnswer answer(uint64_t current, uint64_t selected) const {
    return {"t", "s", gen, "d1", current, selected};
  }

  quelt_lib::core::Status send(const terminals::DecisionAnswer& a) {
    return terminals::decision_answer(*app, *switchStore, *agentStates, a);
  }

  bool pending() {
    std::lock_guard lock(agentStates->mu);
    return agentStates->sessions.at("s").pendingDecision.has_value();
  }
};

// One arrow for each step between the two indexes: 2 to 5 gives three downs, 5 to 2 three ups.
// Equal indexes mean the option is already highlighted, so Enter submits it.
TEST(DecisionKeys, ArrowsOrEnter) {
  EXPECT_EQ(terminals::decision_keys(2, 5), "\x1b[B\x1b[B\x1b[B");
  EXPECT_EQ(terminals::decision_keys(5, 2), "\x1b[A\x1b[A\x1b[A");
  EXPECT_EQ(terminals::decision_keys(3, 3), "\r");
}

TEST_F(DecisionTest, MovesLeaveTheQuestionPendingASubmissionTakesItAway) {
  ASSERT_TRUE(send(answer(2, 5)).ok());
  EXPECT_EQ(read_written("t"), "\x1b[B\x1b[B\x1b[B");
  // Arrow keys only move the highlight, so the question must stay open for the Enter that follows
  // in a later answer.
  EXPECT_TRUE(pending());
  ASSERT_TRUE(send(answer(5, 2)).ok());
  EXPECT_EQ(read_written("t"), "\x1b[A\x1b[A\x1b[A");
  ASSERT_TRUE(send(answer(3, 3)).ok());
  EXPECT_EQ(read_written("t"), "\r");
  // The submission takes the question away, so that repeating the same answer is refused and a
  // second Enter never reaches the agent.
  EXPECT_FALSE(pending());
  auto again = send(answer(3, 3));
  EXPECT_EQ(again.error(), "问题已失效或已提交");
  EXPECT_EQ(read_written("t"), "");
}

TEST_F(DecisionTest, RefusalsInTheOrderOfTheChecks) {
  struct Case {
    std::string name;
    std::function<void(DecisionTest&, terminals::DecisionAnswer&)> prepare;
    std::string expected;
  };
  // The first row has both a bad index and an unknown tab, and the index error wins. Index 12
  // fails the fixed limit of 11 without any lookup, while 6 passes that limit and fails later
  // against the six options, whose indexes run from 0 to 5.
  const Case cases[] = {
      {"an index above 11, before any lookup", [](auto&, auto& a) { a.tabId = "none"; a.selected = 12; },
       "问题或选项无效"},
      {"generation 0", [](auto&, auto& a) { a.ptyGen = 0; }, "问题或选项无效"},
      {"no session id", [](auto&, auto& a) { a.sessionId = ""; }, "问题或选项无效"},
      {"no terminal", [](auto&, auto& a) { a.tabId = "none"; }, "终端进程已退出。"},
      {"another incarnation", [](auto&, auto& a) { a.ptyGen += 1; }, "终端进程代次已改变。"},
      {"a Codex terminal",
       [](auto& t, auto& a) {
         // Tab and generation are changed together, so the answer gets past the terminal and
         // generation checks and is refused for the kind of terminal.
         a.tabId = "codex";
         a.ptyGen = t.put_fake_session("codex", false, false);
       },
       "请在原会话中回答"},
      {"the login terminal",
       [](auto& t, auto& a) {
         a.tabId = "login";
         a.ptyGen = t.put_fake_session("login", true, true);
       },
       "请在原会话中回答"},
      {"a switch holding input back",
       [](auto& t, auto&) {
         std::lock_guard lock(t.switchStore->mu);
         as::AccountSwitchRecord record;
         record.stage = as::AccountSwitchStage::AwaitingLogin;
         t.switchStore->state.record = record;
       },
       "本机 agy 账号切换期间暂缓应用代发输入。"},
      {"no agent state", [](auto&, auto& a) { a.sessionId = "other"; }, "会话已结束"},
      {"no pending question",
       [](auto& t, auto&) {
         // A question that is gone has its own message, apart from the one for a question that
         // changed.
         std::lock_guard lock(t.agentStates->mu);
         t.agentStates->sessions["s"].pendingDecision.reset();
       },
       "问题已失效或已提交"},
      {"an option beyond the list", [](auto&, auto& a) { a.current = 0; a.selected = 6; },
       "问题、选项或会话状态已变化，请前往会话核对"},
      {"an earlier question's id", [](auto&, auto& a) { a.decisionId = "d0"; },
       "问题、选项或会话状态已变化，请前往会话核对"},
      {"no longer waiting",
       [](auto& t, auto&) {
         std::lock_guard lock(t.agentStates->mu);
         t.agentStates->sessions["s"].activity = ags::Activity::Working;
       },
       "问题、选项或会话状态已变化，请前往会话核对"},
      {"waiting for a permission",
       [](auto& t, auto&) {
         std::lock_guard lock(t.agentStates->mu);
         t.agentStates->sessions["s"].waitingKind = "permission";
       },
       "问题、选项或会话状态已变化，请前往会话核对"},
      {"a question of another tab",
       [](auto& t, auto&) {
         std::lock_guard lock(t.agentStates->mu);
         t.agentStates->sessions["s"].pendingDecision->tabId = "x";
       },
       "问题、选项或会话状态已变化，请前往会话核对"},
      {"a question of the earlier incarnation",
       [](auto& t, auto&) {
         // The answer keeps the current generation and passes the terminal check; only the
         // generation stored with the question is off by one.
         std::lock_guard lock(t.agentStates->mu);
         t.agentStates->sessions["s"].pendingDecision->ptyGen -= 1;
       },
       "问题、选项或会话状态已变化，请前往会话核对"},
      {"a running sub-agent",
       [](auto& t, auto&) {
         // The session still waits on the right question here, yet one running sub-agent is enough
         // to refuse the answer, as is one background task in the last row.
         std::lock_guard lock(t.agentStates->mu);
         t.agentStates->sessions["s"].subagents["a"] = {"a", "explore", ""};
       },
       "问题、选项或会话状态已变化，请前往会话核对"},
      {"background tasks",
       [](auto& t, auto&) {
         std::lock_guard lock(t.agentStates->mu);
         t.agentStates->sessions["s"].bgTasks = 1;
       },
       "问题、选项或会话状态已变化，请前往会话核对"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Question and switch state are rebuilt for each row, so that only the row's own change can
    // cause the refusal.
    put_question("s", "d1", 6);
    {
      std::lock_guard lock(switchStore->mu);
      switchStore->state = {};
    }
    // Going from 0 to 1 would write one down arrow, so an answer that slipped through would be
    // seen in the reads below.
    terminals::DecisionAnswer a = answer(0, 1);
    c.prepare(*this, a);
    auto refused = send(a);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.expected);
    // Some rows aim at another tab, so both that tab and "t" are checked for stray keys.
    EXPECT_EQ(read_written(a.tabId), "");
    EXPECT_EQ(read_written("t"), "");
  }
}

TEST_F(DecisionTest, ARestartedTabNeverTakesTheOldIncarnationsAnswer) {
  const uint64_t old = gen;
  // gen moves on to the new terminal, but put_question is not called again, so the recorded
  // question keeps the old generation.
  gen = put_fake_session("t", true, false);
  // Equal indexes would press Enter, the one key that commits a choice in the restarted terminal.
  auto refused = send({"t", "s", old, "d1", 0, 0});
  EXPECT_EQ(refused.error(), "终端进程代次已改变。");
  // The question was recorded by the old incarnation: it does not match the new one either.
  auto mismatched = send({"t", "s", gen, "d1", 0, 0});
  EXPECT_EQ(mismatched.error(), "问题、选项或会话状态已变化，请前往会话核对");
  EXPECT_EQ(read_written("t"), "");
}

}  // namespace
}  // namespace quelt_test
