// The in-session delivery switch, its status and the proposal list as the automatic-task page calls
// them: what lands in the project folder and the configuration, what is left alone, and which
// proposals are still shown.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "bridge_fixture.hpp"
#include "config/config.hpp"
#include "core/fs.hpp"
#include "engineering/delivery/admission.hpp"
#include "engineering/delivery/bridge/commands.hpp"
#include "engineering/delivery/run_start.hpp"
#include "engineering/delivery/store.hpp"
#include "engineering/delivery/task_commands.hpp"
#include "engineering/git_repo.hpp"
#include "index/mcp_entry.hpp"

namespace quelt_test {
namespace {

namespace qc = quelt_lib::core;
namespace json = qc::json;
namespace d = quelt_lib::engineering::delivery;
using namespace std::chrono_literals;

// Reads the bytes unchanged. A missing file gives an empty string and no error, so tests that
// compare two reads also check existence or known content elsewhere.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the exact text the switch and the status command return, key order included, so comparing
// strings checks the whole answer at once.
std::string status_json(bool enabled, bool skill, bool mcp, bool mismatch) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\"enabled\":") + b(enabled) + ",\"skillInstalled\":" + b(skill) + ",\"mcpRegistered\":" +
         b(mcp) + ",\"mcpPathMismatch\":" + b(mismatch) + "}";
}

// Wraps the commands and reads their effects from two places: the saved configuration file and the
// configuration in memory. Both are needed, because a switch that changed only one of them would
// come undone at the next start or not take effect now.
class SessionCommands : public BridgeTest {
 protected:
  std::string session_set(const fs::path& dir, bool enabled) {
    return call("delivery_session_set",
                "{\"projectPath\":" + quoted(dir.string()) + ",\"enabled\":" + (enabled ? "true" : "false") + "}");
  }
  // Reads the file from disk each time. A missing file, an unlisted project and a flag that is off
  // all give false, so a false result alone does not prove the project was saved.
  bool saved_flag(const fs::path& dir) {
    auto text = qc::read_file(qc::app_data_dir() / "config.json");
    if (!text) return false;
    auto parsed = json::parse(*text);
    for (const json::Value& p : parsed->find("projects")->items()) {
      if (text_of(p, "path") == dir.string()) return json::bool_member(p, "deliveryInSession").value_or(false);
    }
    return false;
  }
  bool flag_in_memory(const fs::path& dir) {
    std::lock_guard lock(app->config.mu);
    for (const auto& p : app->config.value.projects) {
      if (p.path == dir.string()) return p.deliveryInSession;
    }
    return false;
  }
  static fs::path mcp_file(const fs::path& dir) { return dir / ".agents" / "mcp_config.json"; }
  static fs::path earlier_skill(const fs::path& dir) { return dir / ".agents/skills/quelt-delivery/SKILL.md"; }
};

TEST_F(SessionCommands, EnablingWritesTheSkillAndTheEntryAndSavesTheFlagAndDoingItTwiceChangesNothing) {
  const fs::path dir = git_project("p", false);
  // The marker line is what makes this older folder count as managed, and so removable; the text
  // before it does not matter.
  put_file(earlier_skill(dir), std::string("old\n") + d::kManagedSkillMarker + "\n");
  const std::string on = status_json(true, true, true, false);
  EXPECT_EQ(session_set(dir, true), on);
  const std::string skill = read_text(d::managed_skill_path(dir));
  // Compared byte for byte with the fixture, so any change of the skill's text needs the fixture
  // changed with it.
  EXPECT_EQ(skill, read_text(fs::path(QUELT_FIXTURES) / "delivery" / "auto-task-SKILL.md"));
  const std::string entry = read_text(mcp_file(dir));
  EXPECT_FALSE(fs::exists(earlier_skill(dir).parent_path())) << "the managed earlier folder goes";
  EXPECT_TRUE(saved_flag(dir));
  EXPECT_TRUE(flag_in_memory(dir));

  // The second run must give the same answer and leave the skill and the entry with identical
  // content, so the switch can be repeated freely.
  EXPECT_EQ(session_set(dir, true), on);
  EXPECT_EQ(read_text(d::managed_skill_path(dir)), skill);
  EXPECT_EQ(read_text(mcp_file(dir)), entry);
  EXPECT_EQ(call("delivery_session_status", "{\"projectPath\":" + quoted(dir.string()) + "}"), on);

  // Off: the skill goes with its folder, the entry stays.
  EXPECT_EQ(session_set(dir, false), status_json(false, false, true, false));
  // The whole folder goes, not only the file, because nothing else was in it. The MCP entry is
  // kept, which is why the status above still reports it as registered with delivery off.
  EXPECT_FALSE(fs::exists(d::managed_skill_path(dir).parent_path()));
  EXPECT_EQ(read_text(mcp_file(dir)), entry);
  EXPECT_FALSE(saved_flag(dir));
}

TEST_F(SessionCommands, AForeignSkillIsRefusedWithNothingChangedButTheEarlierFolder) {
  const fs::path dir = git_project("p", false);
  // Opening a FIFO for reading waits until somebody opens it for writing, and nobody does here. A
  // command that simply opened the path would hang.
  auto fifo = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  };
  // Has the marker at its start but is one byte beyond the limit, so carrying the marker is not
  // enough: a file too large to be read counts as foreign.
  auto huge = [](const fs::path& path) {
    put_file(path, std::string(d::kManagedSkillMarker) + "\n");
    fs::resize_file(path, d::kProjectFileReadLimit + 1);
  };
  struct Case {
    const char* what;
    bool disabledCopy;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"a skill of the user's", false, [](const fs::path& p) { put_file(p, "---\nname: auto-task\n---\n我的\n"); }},
      {"a disabled skill of the user's", true, [](const fs::path& p) { put_file(p, "我的\n"); }},
      {"a FIFO", false, fifo},
      {"a file beyond the read limit", false, huge},
      {"a folder", false, [](const fs::path& p) { fs::create_directories(p); }},
      {"a dangling link", true, [](const fs::path& p) {
         // A link to nothing looks absent to checks that follow links, yet the name is taken and
         // must be treated as the user's.
         fs::create_directories(p.parent_path());
         fs::create_symlink("/nonexistent/skill", p);
       }},
  };
  // Each case puts something foreign at the managed or the disabled path and a managed older
  // folder beside it. Enabling must fail before the MCP entry is written or the flag set, while
  // the older folder is removed all the same.
  for (const Case& c : cases) {
    const fs::path skill = c.disabledCopy ? d::disabled_skill_path(dir) : d::managed_skill_path(dir);
    c.plant(skill);
    put_file(earlier_skill(dir), std::string(d::kManagedSkillMarker) + "\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session_set(dir, true), std::string("error: ") + d::kForeignSkill) << c.what;
    // A generous bound that only a blocking read would exceed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.what;
    // symlink_status looks at the link itself, so the dangling link counts as still there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(skill))) << c.what;
    EXPECT_FALSE(fs::exists(mcp_file(dir))) << c.what;
    EXPECT_FALSE(fs::exists(earlier_skill(dir))) << c.what;
    EXPECT_FALSE(flag_in_memory(dir)) << c.what;
    // Clears the planted file, so the next case starts from a project without an .agents folder.
    fs::remove_all(dir / ".agents");
  }
  // An earlier folder that the user wrote stays.
  put_file(earlier_skill(dir), "我的旧技能\n");
  // This older skill lacks the marker, so it is kept, and it does not stand in the way of
  // enabling, unlike a foreign file at the current path.
  EXPECT_EQ(session_set(dir, true), status_json(true, true, true, false));
  EXPECT_TRUE(fs::exists(earlier_skill(dir)));
}

TEST_F(SessionCommands, DisablingLeavesForeignFilesAndFoldersThatHoldOtherFiles) {
  const fs::path dir = git_project("p", false);
  ASSERT_EQ(session_set(dir, true), status_json(true, true, true, false));
  // A second file in the managed folder: disabling then removes the skill but must not take the
  // folder along.
  put_file(d::managed_skill_path(dir).parent_path() / "notes.md", "mine\n");
  // A disabled copy without the marker belongs to the user and has to survive with its content.
  put_file(d::disabled_skill_path(dir), "用户自己的\n");
  EXPECT_EQ(session_set(dir, false), status_json(false, false, true, false));
  EXPECT_FALSE(fs::exists(d::managed_skill_path(dir)));
  EXPECT_TRUE(fs::exists(d::managed_skill_path(dir).parent_path() / "notes.md"));
  EXPECT_EQ(read_text(d::disabled_skill_path(dir)), "用户自己的\n");
  EXPECT_FALSE(saved_flag(dir));
  // A FIFO under the name is foreign to the disabling too, and nothing waits on it.
  fs::remove(d::disabled_skill_path(dir));
  // Disabling has to look at the disabled path to learn whose file it is, and must do so without
  // waiting on the FIFO. Delivery is already off at this point, so this also shows that disabling
  // twice gives the same answer.
  ASSERT_EQ(mkfifo(d::disabled_skill_path(dir).c_str(), 0600), 0);
  EXPECT_EQ(session_set(dir, false), status_json(false, false, true, false));
  EXPECT_TRUE(fs::exists(fs::symlink_status(d::disabled_skill_path(dir))));
}

TEST_F(SessionCommands, AManagedSkillTheUserDisabledStaysDisabled) {
  const fs::path dir = git_project("p", false);
  ASSERT_EQ(session_set(dir, true), status_json(true, true, true, false));
  // Renaming needs the target's parent to exist. The whole skill folder is moved with its marker
  // intact, so it remains a managed skill, only in the disabled place.
  fs::create_directories(d::disabled_skill_path(dir).parent_path().parent_path());
  fs::rename(d::managed_skill_path(dir).parent_path(), d::disabled_skill_path(dir).parent_path());
  // Enabling succeeds and reports enabled with the skill not installed: the user's choice is
  // respected and no second copy appears at the managed path.
  EXPECT_EQ(session_set(dir, true), status_json(true, false, true, false));
  EXPECT_FALSE(fs::exists(d::managed_skill_path(dir)));
  EXPECT_EQ(session_set(dir, false), status_json(false, false, true, false));
  // Since the disabled copy is still a managed one, switching delivery off removes it with its
  // folder.
  EXPECT_FALSE(fs::exists(d::disabled_skill_path(dir).parent_path()));
}

TEST_F(SessionCommands, AnUnlistedProjectIsRefused) {
  const fs::path dir = project("unlisted");
  EXPECT_EQ(session_set(dir, true), std::string("error: ") + d::kProjectRemoved);
  // The refusal comes before anything is written into the folder.
  EXPECT_FALSE(fs::exists(dir / ".agents"));
  // Listed under another spelling is not listed: the path must be the stored one.
  register_project(dir, false);
  // The project is registered by now, so only the trailing slash is left to refuse. The status and
  // proposal commands do accept that spelling, as the tests below show.
  EXPECT_EQ(session_set(dir.string() + "/", true), std::string("error: ") + d::kProjectRemoved);
}

TEST_F(SessionCommands, StatusReadsTheEntryWhateverWroteItAndCountsUnreadableFilesAsAbsent) {
  const fs::path dir = git_project("p", true);
  // The entry's command is compared with this path; any other command counts as a mismatch.
  auto executable = quelt_lib::index::running_executable_path();
  ASSERT_TRUE(executable);
  // A UTF-8 byte order mark. One case puts two in front of the JSON, and the entry must still be
  // read.
  const std::string bom = "\xEF\xBB\xBF";
  auto entry = [](const std::string& command) {
    return R"({"mcpServers":{"quelt-index":{"command":)" + quoted(command) + R"(,"args":[]}}})";
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    bool registered;
    bool mismatch;
  } cases[] = {
      {"another copy of the application", [&](const fs::path& p) { put_file(p, entry("/opt/old/quelt")); }, true, true},
      {"this executable behind two marks", [&](const fs::path& p) { put_file(p, bom + bom + entry(*executable)); }, true,
       false},
      {"no command", [](const fs::path& p) { put_file(p, R"({"mcpServers":{"quelt-index":{"args":[]}}})"); }, false,
       false},
      {"a command that is no text", [](const fs::path& p) { put_file(p, R"({"mcpServers":{"quelt-index":{"command":1}}})"); },
       false, false},
      {"not JSON", [](const fs::path& p) { put_file(p, "{"); }, false, false},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false, false},
      {"beyond the read limit", [&](const fs::path& p) {
         // The readable part would give registered and mismatched, so getting false for both shows
         // that the oversized file is not used at all.
         put_file(p, entry("/opt/old/quelt"));
         fs::resize_file(p, d::kProjectFileReadLimit + 1);
       }, false, false},
  };
  // An entry counts as registered only with a command that is text, and a mismatch can be reported
  // only for a registered one. Files that cannot be read or parsed give false for both and no
  // error.
  for (const Case& c : cases) {
    // mkfifo does not create missing folders, so the parent must be there before the entry is
    // planted.
    fs::create_directories(dir / ".agents");
    c.plant(mcp_file(dir));
    // Enabled is true and the skill false because git_project only registers the project; the
    // switch was never run. The path carries a trailing slash to show that the status tolerates
    // it.
    EXPECT_EQ(call("delivery_session_status", "{\"projectPath\":" + quoted(dir.string() + "/") + "}"),
              status_json(true, false, c.registered, c.mismatch))
        << c.what;
    // Needed between cases: writing the next file through a leftover FIFO would wait for a reader.
    fs::remove(mcp_file(dir));
  }
}

// ---- Proposals --------------------------------------------------------------------------------

TEST_F(SessionCommands, ProposalsAreListedWithTheirFlagsOldestFirst) {
  const fs::path dir = git_project("p");
  const fs::path other = git_project("q");
  const Terminal t = open_terminal("tab-1", dir);
  EXPECT_EQ(call("delivery_proposals", "{\"projectPath\":" + quoted(dir.string()) + "}"), "[]");
  // Running a command through a shell is what should raise a flag; the second proposal, with a
  // plain cargo call, must have none.
  BridgeAnswer a = post(t, R"({"action":"propose","goal":"改一处","scope":["a.txt"],)"
                           R"("commands":[["sh","-c","make"]],"acceptance":["通过"]})");
  ASSERT_EQ(a.status, 200u);
  const std::string second = propose(open_terminal("tab-2", dir), "第二个");
  propose(open_terminal("tab-3", other), "别的项目");

  // Asked with a trailing slash and still matched to the project. Three proposals exist, but the
  // one of the other project is not listed.
  auto listed = json::parse(call("delivery_proposals", "{\"projectPath\":" + quoted(dir.string() + "/") + "}"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->items().size(), 2u);
  const json::Value& first = listed->items()[0];
  std::vector<std::string> keys;
  for (const auto& m : first.members()) keys.push_back(m.key);
  // The order of the keys is checked along with their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "projectPath", "sourcePath", "goal", "scope", "commands", "acceptance",
                                            "sessionModel", "base", "flags", "createdMs"}));
  EXPECT_EQ(text_of(first, "id"), text_of(a.json, "proposalId"));
  EXPECT_EQ(text_of(first, "sourcePath"), dir.string());
  // Without a known model the key is present and null, not left out.
  EXPECT_TRUE(first.find("sessionModel")->is_null());
  EXPECT_EQ(text_of(first, "base") + "\n", git(dir, {"rev-parse", "HEAD"}));
  ASSERT_EQ(first.find("flags")->items().size(), 1u);
  // Only the start of the code is compared; what follows the index 0 is left open.
  EXPECT_EQ(text_of(first.find("flags")->items()[0], "code").rfind("command:0:", 0), 0u);
  EXPECT_TRUE(listed->items()[1].find("flags")->items().empty());
  EXPECT_EQ(text_of(listed->items()[1], "id"), second);
}

TEST_F(SessionCommands, StaleProposalsAreDroppedWhenTheirTerminalClosesOrTheirSourceMoves) {
  const fs::path dir = git_project("p");
  const fs::path linked = project("wt-parent") / "wt";
  // The linked work tree has a HEAD of its own, so a commit there makes one proposal stale without
  // touching those made from the main tree.
  git(dir, {"worktree", "add", "-q", "-b", "side", linked.string()});
  const Terminal closing = open_terminal("tab-close", dir);
  const Terminal moving = open_terminal("tab-move", fs::canonical(linked));
  const Terminal staying = open_terminal("tab-stay", dir);
  propose(closing, "会话关闭");
  propose(moving, "来源变了");
  const std::string stays = propose(staying, "保留");
  close_terminal(closing);
  put_file(linked / "b.txt", "b\n");
  git(linked, {"add", "b.txt"});
  // The new commit moves the HEAD away from the base the proposal recorded, so it no longer
  // describes the source as it is.
  git(linked, {"commit", "-q", "-m", "more"});

  auto listed = json::parse(call("delivery_proposals", "{\"projectPath\":" + quoted(dir.string()) + "}"));
  ASSERT_TRUE(listed);
  // Of three proposals one lost its terminal and one its base, which leaves the third. Listing is
  // also what removes the stale ones from the state, so merely reading the page has this effect.
  ASSERT_EQ(listed->items().size(), 1u);
  EXPECT_EQ(text_of(listed->items()[0], "id"), stays);
  EXPECT_EQ(proposal_ids(), std::vector<std::string>{stays}) << "dropped from the state too";

  // A source whose HEAD cannot be read is kept.
  const std::string unreadable = propose(moving, "读不出 HEAD");
  // In a linked work tree .git is a small file pointing to the main repository; without it git
  // cannot find the HEAD. Not knowing is treated differently from knowing that it moved, and the
  // proposal stays.
  fs::remove_all(linked / ".git");
  listed = json::parse(call("delivery_proposals", "{\"projectPath\":" + quoted(dir.string()) + "}"));
  ASSERT_EQ(listed->items().size(), 2u);
  EXPECT_EQ(text_of(listed->items()[1], "id"), unreadable);
}

TEST_F(SessionCommands, AProposalLivesThirtyMinutesOnTheDeliveryClock) {
  const fs::path dir = git_project("p");
  const std::string id = propose(open_terminal("tab-1", dir), "半小时");
  const std::string list = "{\"projectPath\":" + quoted(dir.string()) + "}";
  // At 29:59 the proposal is still listed and one second later it is gone, so the age of exactly
  // thirty minutes already counts as expired. The manual clock makes this exact, with no real
  // waiting.
  clock->advance(29min + 59s);
  EXPECT_NE(call("delivery_proposals", list), "[]");
  clock->advance(1s);
  EXPECT_EQ(call("delivery_proposals", list), "[]");
  EXPECT_TRUE(proposal_ids().empty());
}

TEST_F(SessionCommands, DismissDropsOneProposalAndAnUnknownIdIsNoError) {
  const fs::path dir = git_project("p");
  const std::string gone = propose(open_terminal("tab-1", dir), "不要了");
  const std::string kept = propose(open_terminal("tab-2", dir), "留着");
  EXPECT_EQ(call("delivery_proposal_dismiss", "{\"id\":" + quoted(gone) + "}"), "null");
  // An id that is not in the list gives the same "null" as a successful dismissal, so dismissing
  // something that has already expired is harmless.
  EXPECT_EQ(call("delivery_proposal_dismiss", "{\"id\":\"unknown\"}"), "null");
  EXPECT_EQ(proposal_ids(), std::vector<std::string>{kept});
}

TEST_F(SessionCommands, AProposalIsConfirmedOnceAndNotOnceThirtyMinutesOld) {
  // Replaces the real runner, so a confirmed task goes straight to ready and no agent is started.
  // The replacement is shared state beyond this test, which is why the last line takes it back.
  d::set_delivery_runner([](d::Record& r, const d::RunContext&) {
    return d::set_task_stage(r, d::stage::kReady, "已就绪");
  });
  // The confirmation goes through auto_delivery_start, a task command; the BridgeTest constructor
  // calls only the installer of the session commands.
  d::install_task_commands();
  const fs::path dir = git_project("p");
  const Terminal t = open_terminal("tab-1", dir);
  // Sends the request as the page would after the user edited it, so the goal may differ from the
  // one proposed.
  auto confirm = [&](const std::string& proposalId, const std::string& goal) {
    return call("auto_delivery_start",
                "{\"projectPath\":" + quoted(dir.string()) + ",\"sourcePath\":" + quoted(dir.string()) +
                    ",\"request\":{\"goal\":" + quoted(goal) +
                    R"(,"scope":["a.txt"],"commands":[["cargo","test"]],"autoCommit":true},"proposalId":)" +
                    quoted(proposalId) + ",\"ackFlags\":[]}");
  };
  const std::string id = propose(t, "确认一次");
  const std::string first = confirm(id, "确认一次，已编辑");
  ASSERT_EQ(first.rfind("{\"id\":", 0), 0u) << first;
  // The first confirmation used the proposal up, so repeating the same request cannot start a
  // second task.
  EXPECT_EQ(confirm(id, "确认一次，已编辑"), std::string("error: ") + d::kProposalGone);
  EXPECT_TRUE(proposal_ids().empty());

  const std::string late = propose(t, "半小时后");
  clock->advance(29min);
  // Made 29 minutes after the other one. When the clock moves one more minute, the first is 30
  // minutes old and refused, while this one is one minute old and must stay.
  const std::string fresher = propose(open_terminal("tab-2", dir), "晚一分钟");
  clock->advance(1min);
  EXPECT_EQ(confirm(late, "半小时后"), std::string("error: ") + d::kProposalGone);
  // The task runs on another thread. Waiting up to ten seconds for it to end keeps the list below
  // stable and makes sure the runner is no longer in use when it is reset.
  for (int i = 0; i < 400 && d::running_task_count(*delivery) > 0; ++i) std::this_thread::sleep_for(25ms);
  auto tasks = d::auto_delivery_list(dir.string());
  ASSERT_TRUE(tasks);
  // Three confirmations were sent and only one was accepted, so the refused ones left no stored
  // task behind.
  ASSERT_EQ(tasks->size(), 1u);
  // The edited goal was stored, not the one the agent proposed: the confirmed request is what
  // counts.
  EXPECT_EQ((*tasks)[0].goal, "确认一次，已编辑");
  EXPECT_EQ(proposal_ids(), std::vector<std::string>{fresher});
  d::set_delivery_runner({});
}

}  // namespace
}  // namespace quelt_test
