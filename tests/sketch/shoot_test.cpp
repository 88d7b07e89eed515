// Shooting the generated pages: the page list and sizes handed to shoot.py, the refusals in their
// order, the report's sections and the shots served beside the pages.
#include "sketch/shoot.hpp"

#include <gtest/gtest.h>

#include "design_fixture.hpp"
#include "sketch/generate.hpp"

namespace {

using namespace quelt_lib::sketch;
using namespace quelt_test;

// Names are trimmed, lose .html as often as it ends them, and are dropped if nothing remains. So
// p03.html.html becomes p03, " .html " vanishes and a.htm stays whole; the order is kept.
TEST(ShootRules, PageListIsNormalised) {
  EXPECT_EQ(normalize_shoot_pages({"p01.html", "  p02  ", "", "p03.html.html", " .html ", "a.htm"}),
            (std::vector<std::string>{"p01", "p02", "p03", "a.htm"}));
  EXPECT_TRUE(normalize_shoot_pages({" ", ".html"}).empty());
}

// Width is held to 320 to 1920 with 430 when none is given, height to 480 to 2400 with 900. A
// width of 200 therefore becomes 320 and a height of 9999 becomes 2400.
TEST(ShootRules, SizesAreClamped) {
  const std::vector<std::pair<std::optional<uint32_t>, uint32_t>> widths = {
      {200, 320}, {320, 320}, {1000, 1000}, {5000, 1920}, {std::nullopt, 430}};
  for (const auto& [given, used] : widths) EXPECT_EQ(shoot_width(given), used);
  const std::vector<std::pair<std::optional<uint32_t>, uint32_t>> heights = {
      {100, 480}, {2400, 2400}, {9999, 2400}, {std::nullopt, 900}};
  for (const auto& [given, used] : heights) EXPECT_EQ(shoot_height(given), used);
}

// A section starts at an unindented "!!" header and collects the indented lines below it, trimmed,
// with blank lines skipped. The next unindented line ends it, which is why " lost" after "FAIL x"
// is not collected. A header that appears twice adds to the same list.
TEST(ShootRules, ReportSections) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> bad, errors, failures;
  };
  const std::vector<Case> cases = {
      {"one section ended by done:", "!! 资源加载失败\n   /img/a.png 404  \ndone: 1\nafter\n", {"/img/a.png 404"}, {}, {}},
      {"lines outside a section", "starting\nshot p01\n  ignored\n", {}, {}, {}},
      {"the three sections with CRLF and blank lines",
       "!! 资源加载失败 (2)\r\n  a 404\r\n\r\n  b 500\r\n!! 页面 JS 异常\n p01: boom\n!! 截图失败\n p09: gone\nFAIL x\n lost\n",
       {"a 404", "b 500"}, {"p01: boom"}, {"p09: gone"}},
      {"shot ends a section", "!! 截图失败\n p1\nshot p2\n p3\n!! 截图失败\n p4", {}, {}, {"p1", "p4"}},
      {"a header indented is no header", "  !! 截图失败\n p1\n", {}, {}, {}},
  };
  for (const Case& c : cases) {
    ShootReport r = parse_shoot_output(c.text);
    EXPECT_EQ(r.badResponses, c.bad) << c.what;
    EXPECT_EQ(r.pageErrors, c.errors) << c.what;
    EXPECT_EQ(r.failures, c.failures) << c.what;
  }
}

class ShootRun : public ::testing::Test {
 protected:
  TempHome home;
  TempDir dir;
  sk_fs::path project = dir / "proj";
  sk_fs::path skill = project / ".agents" / "skills" / "sketch-to-web";
  sk_fs::path records = dir / "records";
  // Members are destroyed in reverse order, so both variables are restored before dir goes away.
  std::optional<ScopedEnv> record;
  std::optional<ScopedEnv> playwright;

  void SetUp() override {
    install_skill(skill);
    record.emplace("QUELT_SKETCH_STANDIN_RECORD", records.native());
    playwright.emplace("PYTHONPATH", kStandinPython.native());
  }

  // Width and height are left unset, so a test that doesn't assign them gets the defaults.
  SketchShootReq req(const sk_fs::path& html, std::vector<std::string> pages) {
    return {html.native(), std::move(pages), (dir / "work").native(), std::nullopt, std::nullopt, project.native()};
  }
};

// Each request spoils a working one, and some spoil two things at once to show which check comes
// first. The empty page list also names a missing Python, yet the answer is about pages.
TEST_F(ShootRun, RefusalsInOrder) {
  write_file(dir / "afile", "x");
  const sk_fs::path html = dir / "work" / "html";
  sk_fs::create_directories(html);
  const SketchShootReq ok = req(html, {"p01.html"});

  SketchShootReq empty = ok;
  empty.pages.clear();
  EXPECT_EQ(answer_of(run_sketch_shoot(empty, {{"/nowhere/python3"}, std::nullopt})),
            "error: 没有可截图的页面，请先生成聚合页 HTML");
  EXPECT_EQ(answer_of(run_sketch_shoot(ok, {{"/nowhere/python3"}, std::nullopt})), "error: 未检测到 Python 3");
  {
    ScopedEnv none("PYTHONPATH", std::nullopt);
    EXPECT_EQ(answer_of(run_sketch_shoot(ok)),
              "error: 未检测到 Playwright（请运行 pip install playwright && python3 -m playwright install chromium）");
  }
  SketchShootReq noSkill = ok;
  noSkill.projectPath = (dir / "elsewhere").native();
  EXPECT_EQ(answer_of(run_sketch_shoot(noSkill)), "error: 未找到 sketch-to-web 技能目录");
  SketchShootReq aFile = ok;
  aFile.htmlDir = (dir / "afile").native();
  // This folder doesn't exist yet, so finding it afterwards would mean the output folder was made
  // before the HTML folder was checked.
  aFile.outDir = (dir / "fresh").native();
  EXPECT_EQ(answer_of(run_sketch_shoot(aFile)), "error: HTML 产物目录不存在，请先生成聚合页 HTML");
  EXPECT_FALSE(sk_fs::exists(dir / "fresh")) << "nothing is created before the checks pass";
  SketchShootReq blocked = ok;
  blocked.outDir = (dir / "afile").native();
  // Only the start is compared because the message may go on after the system's error text.
  EXPECT_TRUE(answer_of(run_sketch_shoot(blocked)).starts_with("error: 创建截图目录失败: Not a directory"));
  {
    ScopedEnv fail("QUELT_SKETCH_STANDIN_FAIL", "shoot");
    EXPECT_EQ(answer_of(run_sketch_shoot(ok)), "error: 截图自检失败: shoot 故意失败");
  }
  // This comes last because the run above needs the script.
  sk_fs::remove(skill / "scripts" / "shoot.py");
  EXPECT_EQ(answer_of(run_sketch_shoot(ok)), "error: 技能目录缺少 scripts/shoot.py");
  EXPECT_TRUE(records_of(records, "shoot").size() == 1) << "only the failing run reached the script";
}

// Three artboards give p01 to p03, while the request also names p04 and p09, which have no page.
// The test follows one run from the script's arguments through the parsed report to the images
// fetched over HTTP.
TEST_F(ShootRun, ShootsTheGeneratedPagesOnTheirServer) {
  const sk_fs::path design = dir / "Home.sketch";
  write_sketch(design, {{"P", nlohmann::json::array({artboard("首页", 375, 812, {text_layer("F", 16, "#1")}),
                                                    artboard("缺图页", 375, 812, {text_layer("F", 16, "#1")}),
                                                    artboard("报错页", 375, 812, {text_layer("F", 16, "#1")})})}});
  SketchGenerateReq gen{design.native(), {}, "", (dir / "work").native(), project.native()};
  auto generated = run_sketch_conversion(gen);
  ASSERT_TRUE(generated.ok()) << generated.error();
  // The list of shots goes by the images found in the folder. p04 fails in this run but is still
  // listed because of this older file, so a shot in the list doesn't prove it was taken now.
  write_file(dir / "work" / "screens" / "p04.jpg", "an earlier run's");

  SketchShootReq r = req(generated->htmlDir, {"p01.html", " p02 ", "", "p03.html.html", "p04", "p09.html"});
  // Below the minimum on purpose: the script must receive 320, not 200.
  r.width = 200;
  auto shot = run_sketch_shoot(r);
  ASSERT_TRUE(shot.ok()) << shot.error();
  EXPECT_EQ(shot->screensDir, (dir / "work" / "screens").native());

  const auto calls = records_of(records, "shoot");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"],
            nlohmann::json({"--base", generated->previewBaseUrl + "/pages/", "--pages", "p01,p02,p03,p04,p09", "--out",
                            (dir / "work" / "screens").native(), "--width", "320", "--height", "900"}));
  // The report's headers are Chinese, so Python has to print UTF-8 whatever the locale for the
  // parser to match them.
  EXPECT_EQ(calls[0]["PYTHONUTF8"], "1");

  std::vector<std::string> files;
  for (const SketchShot& s : shot->shots) files.push_back(s.file);
  EXPECT_EQ(files, (std::vector<std::string>{"p01.jpg", "p02.jpg", "p03.jpg", "p04.jpg"})) << "p09 has no image";
  EXPECT_EQ(shot->shots[1].page, "p02.html");
  EXPECT_EQ(shot->shots[1].path, (dir / "work" / "screens" / "p02.jpg").native());
  // A failed image or a script error on a page doesn't make its shot a failure: p01 to p03 still
  // count in "done: 3/5", and only p04 and p09 are missing.
  EXPECT_EQ(shot->report.badResponses, (std::vector<std::string>{"/assets/img/missing.png 404"}));
  EXPECT_EQ(shot->report.pageErrors, (std::vector<std::string>{"p03: Error: boom"}));
  ASSERT_EQ(shot->report.failures.size(), 2u) << "p04 and p09 have no page";
  EXPECT_TRUE(shot->report.failures[1].starts_with("p09: ")) << shot->report.failures[1];
  EXPECT_TRUE(shot->log.starts_with("shot p01")) << shot->log;
  EXPECT_TRUE(shot->log.ends_with("done: 3/5")) << shot->log;

  const std::string prefix = generated->previewBaseUrl + "/__screens/";
  for (const SketchShot& s : shot->shots) {
    ASSERT_TRUE(s.url.starts_with(prefix + s.file + "?t=")) << s.url;
    // Removing the base URL leaves the path and query, which is the form get() takes beside the
    // port.
    const Got image = get(generated->previewPort, s.url.substr(generated->previewBaseUrl.size()));
    EXPECT_EQ(image.status, 200) << s.url;
    EXPECT_EQ(image.type, "image/jpeg");
  }
  EXPECT_EQ(get(generated->previewPort, "/pages/p01.html").status, 200) << "pages and shots share one port";
}

}  // namespace
