// The design-conversion commands through the dispatcher: their arguments, and the Python runs
// waiting on threads of their own so that hung scripts never hold the runtime's workers.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "design_fixture.hpp"
#include "sketch/commands.hpp"
#include "support/command_body.hpp"

namespace {

using namespace quelt_test;
using quelt_lib::core::json::ordered_json;

TEST(DesignCommands, HungScriptsHoldNoRuntimeWorker) {
  TempHome home;
  TempDir dir;
  quelt_lib::sketch::install_sketch_commands();
  install_skill(home.home() / ".gemini" / "config" / "skills" / "sketch-to-web");
  const sk_fs::path design = dir / "Hang.sketch";
  write_four_boards(design);
  const sk_fs::path release = dir / "release";
  ScopedEnv wait("QUELT_SKETCH_STANDIN_WAIT", release.native());

  // More hung inspections than the runtime has workers.
  const unsigned hung = std::max(4u, std::thread::hardware_concurrency()) + 1;
  std::vector<std::future<quelt_lib::InvokeAnswer>> inspections;
  for (unsigned i = 0; i < hung; ++i) {
    inspections.push_back(std::async(std::launch::async, [&] {
      return dispatch_and_wait("sketch_inspect", {{"srcPath", design.native()}, {"projectPath", nullptr}});
    }));
  }
  auto waiting = [&] {
    unsigned n = 0;
    for (const auto& e : sk_fs::directory_iterator(dir.path())) n += e.path().filename().native().starts_with("release.waiting-");
    return n;
  };
  for (int tries = 0; waiting() < hung; ++tries) {
    ASSERT_LT(tries, 1200) << "the inspections did not all start";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto env = std::async(std::launch::async, [] { return dispatch_and_wait("sketch_env", ordered_json::object()); });
  const bool answered = env.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "sketch_env waited behind the hung scripts";
  for (auto& f : inspections) {
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the inspections still wait";
  }
  write_file(release, "go");
  const quelt_lib::InvokeAnswer envAnswer = env.get();
  EXPECT_TRUE(envAnswer.ok) << envAnswer.payload;
  EXPECT_NE(envAnswer.payload.find(R"("skillOk":true)"), std::string::npos) << envAnswer.payload;
  for (auto& f : inspections) {
    const quelt_lib::InvokeAnswer a = f.get();
    EXPECT_TRUE(a.ok) << a.payload;
    EXPECT_NE(a.payload.find(R"("fileName":"Hang.sketch")"), std::string::npos) << a.payload;
  }
}

TEST(DesignCommands, RequestsAreReadAsTheFrontEndSendsThem) {
  TempHome home;
  quelt_lib::sketch::install_sketch_commands();
  struct Case {
    const char* command;
    ordered_json args;
    std::string answerStart;
  };
  const std::vector<Case> cases = {
      {"sketch_generate_html", {{"req", {{"srcPath", "/nowhere.sketch"}}}}, "所选 .sketch 文件不存在"},
      {"sketch_generate_html", {{"req", {{"selectedIndices", {1}}}}}, "invalid args `req` for command `sketch_generate_html`"},
      {"sketch_shoot", {{"req", {{"htmlDir", "/x"}, {"pages", ordered_json::array()}, {"outDir", "/y"}, {"width", nullptr}}}},
       "没有可截图的页面，请先生成聚合页 HTML"},
      {"sketch_shoot", {{"req", {{"htmlDir", "/x"}, {"pages", {"p01"}}}}}, "invalid args `req` for command `sketch_shoot`"},
      {"sketch_inspect", {{"srcPath", "  "}}, "所选 .sketch 文件不存在"},
  };
  for (const Case& c : cases) {
    const quelt_lib::InvokeAnswer a = dispatch_and_wait(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_TRUE(a.payload.starts_with(c.answerStart)) << c.command << ": " << a.payload;
  }
}

}  // namespace
