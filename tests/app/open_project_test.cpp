// The open-project hand-off: --open from the first and from later launches, the pending request,
// and the event payload.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/command_table.hpp"
#include "app/open_project.hpp"
#include "shell_fixture.hpp"

namespace quelt_lib::shell_test {
namespace {

namespace fs = std::filesystem;

// Runs the hand-off on a headless app: the arguments of a later launch reach on_second_instance
// together with the fixture's own registrar, and the result is read back as window calls,
// "open-project" events and the pending request in the shared state. The registrar notes each path
// it is asked about, refuses while refuse is set, and reports a path as new only the first time it
// sees it. Other tests call open_project directly, or read the pending request through its
// command. Expected payloads are built on the canonical projects folder, so the folders are
// created before that path is taken.
class OpenProject : public ShellTest {
 protected:
  OpenProject() {
    // The path is noted before the refusal, so a refused request still shows in registered.
    // insert().second is true only for a path not yet in known, so asking twice for one folder
    // gives isNew true, then false.
    registrar = [this](platform::App&, std::string_view path) -> core::Result<RegisteredProject> {
      registered.push_back(std::string(path));
      if (refuse) return core::fail("上次移除的本地数据尚未清理完毕，请重启客户端后重试");
      const bool isNew = known.insert(std::string(path)).second;
      return RegisteredProject{std::string(path), fs::path(path).filename().string(), isNew};
    };
    app.install({nullptr, on_window_event,
                 [this](platform::App& a, const std::vector<std::string>& args,
                        const std::string& cwd) { on_second_instance(a, args, cwd, registrar); }});
    fs::create_directories(projects / "alpha");
    fs::create_directories(projects / "beta");
    std::ofstream(projects / "file.txt") << "x";
    // fs::canonical throws on a missing path, so this must follow create_directories. It also
    // resolves links in the temporary folder's own path, which would otherwise make the payload
    // comparisons differ.
    canonical = fs::canonical(projects).string();
  }

  std::vector<std::string> opened() const { return event_payloads("open-project"); }
  // Written by hand without escaping, in the exact key order and spacing of the compact form,
  // because the tests compare whole strings.
  std::string payload(const std::string& name, bool isNew) const {
    return "{\"path\":\"" + canonical + "/" + name + "\",\"isNew\":" + (isNew ? "true" : "false") +
           "}";
  }

  ProjectRegistrar registrar;
  std::vector<std::string> registered;
  std::set<std::string> known;
  bool refuse = false;
  fs::path projects = home.root() / "projects";
  std::string canonical;
  const std::vector<std::string> kShown = {"show main", "unminimise main", "focus main"};
};

// The word after the first --open is taken as it stands, even when it is empty or looks like a
// switch: "--open --open" yields "--open". With no word after it the answer is nullopt, which is
// distinct from the empty string.
TEST_F(OpenProject, OpenArgumentOnlyTheFirstSwitchCounts) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {{"quelt", "--open", "/a"}, "/a"},
      {{"quelt", "--open", "/a", "--open", "/b"}, "/a"},
      {{"quelt", "--open"}, std::nullopt},
      {{"quelt", "--open", "--open"}, "--open"},
      {{"quelt", "--open=/a"}, std::nullopt},
      {{"quelt", "--OPEN", "/a"}, std::nullopt},
      {{"quelt"}, std::nullopt},
      {{}, std::nullopt},
      {{"quelt", "x", "--open", ""}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(open_argument(c.args), c.path);
}

TEST_F(OpenProject, SecondLaunchBringsTheWindowAndOpensTheFolder) {
  app.second_launch({"quelt", "--open", (projects / "alpha").string()}, "/");
  EXPECT_EQ(app.window_calls(), kShown);
  EXPECT_EQ(opened(), std::vector<std::string>{payload("alpha", true)});
  auto taken = take_pending_open(*state);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->path, canonical + "/alpha");
  EXPECT_TRUE(taken->isNew);
  // Taking a request also clears it, so the front end cannot open the same folder twice.
  EXPECT_FALSE(take_pending_open(*state).has_value());
}

TEST_F(OpenProject, SecondLaunchesThatOpenNothingStillShowTheWindow) {
  using Args = std::vector<std::string>;
  const Args cases[] = {
      {"quelt"},
      {"quelt", "--open"},
      {"quelt", "--open=" + (projects / "alpha").string()},
      {"quelt", "--open", (projects / "file.txt").string()},
      {"quelt", "--open", (projects / "missing").string()},
      {"quelt", "--open", "   "},
      {"quelt", "--open", "--open", (projects / "alpha").string()},
  };
  for (const Args& args : cases) {
    // A new app for each case starts with no window calls and no events, while state and
    // registered are shared and checked once after the loop.
    platform::headless::HeadlessApp fresh;
    fresh.install({nullptr, nullptr,
                   [this](platform::App& a, const std::vector<std::string>& v,
                          const std::string& cwd) { on_second_instance(a, v, cwd, registrar); }});
    fresh.second_launch(args, projects.string());
    EXPECT_EQ(fresh.window_calls(), kShown) << ::testing::PrintToString(args);
    EXPECT_TRUE(fresh.emitted().empty()) << ::testing::PrintToString(args);
  }
  // Not even a registrar call: an unusable path is turned away before registration is tried.
  EXPECT_TRUE(registered.empty());
  EXPECT_FALSE(take_pending_open(*state).has_value());
}

TEST_F(OpenProject, RelativePathCountsFromTheSecondLaunchsFolder) {
  // Our own working folder holds no "alpha": resolving there would open nothing or the wrong one.
  const fs::path ours = fs::current_path();
  // The process moves away from the projects folder, so a relative name can resolve only through
  // the folder passed with the launch.
  fs::current_path(home.root());
  app.second_launch({"quelt", "--open", "alpha"}, projects.string());
  app.second_launch({"quelt", "--open", "\"beta\""}, projects.string());
  // Collapses to the beta folder of the line before, so the registrar sees a known path and the
  // third payload says isNew false.
  app.second_launch({"quelt", "--open", "./alpha/../beta"}, projects.string());
  fs::current_path(ours);
  EXPECT_EQ(opened(), (std::vector<std::string>{payload("alpha", true), payload("beta", true),
                                                payload("beta", false)}));
}

TEST_F(OpenProject, TheNewestRequestWinsAndStaysUntilTaken) {
  open_project(app, (projects / "alpha").string(), registrar);
  open_project(app, (projects / "beta").string(), registrar);
  // The trailing slash is gone by the time the registrar is asked; otherwise this would count as a
  // new path.
  open_project(app, (projects / "alpha").string() + "/", registrar);  // already registered
  EXPECT_EQ(opened(), (std::vector<std::string>{payload("alpha", true), payload("beta", true),
                                                payload("alpha", false)}));
  // Three events went out but there is one pending slot, so a single take returns the last request
  // and the next take finds nothing.
  auto taken = take_pending_open(*state);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(serialize_open_request(*taken), payload("alpha", false));
  EXPECT_FALSE(take_pending_open(*state).has_value());
}

TEST_F(OpenProject, FailuresLeaveNoTrace) {
  refuse = true;
  open_project(app, (projects / "alpha").string(), registrar);
  // The registrar was asked once, so the missing event and request come from its refusal and not
  // from an earlier check of the path.
  EXPECT_EQ(registered.size(), 1u);
  EXPECT_TRUE(opened().empty());
  EXPECT_FALSE(take_pending_open(*state).has_value());

  // A failed emit is dropped; the request stays for the front end to take.
  refuse = false;
  app.fail_emits("no loop");
  open_project(app, (projects / "beta").string(), registrar);
  EXPECT_TRUE(take_pending_open(*state).has_value());
}

TEST_F(OpenProject, TakePendingOpenCommandAnswersTheCompactForm) {
  open_project(app, (projects / "alpha").string(), registrar);
  install_open_project_commands();
  CommandCall call("take_pending_open", core::json::Value::object({}), *registry);
  const CommandEntry* entry = find_command("take_pending_open");
  ASSERT_NE(entry, nullptr);
  CommandResult first = current_body(*entry)(call);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(core::json::to_compact(*first), payload("alpha", true));
  // With nothing pending the command still succeeds and answers JSON null, not an error.
  CommandResult second = current_body(*entry)(call);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->is_null());
}

}  // namespace
}  // namespace quelt_lib::shell_test
