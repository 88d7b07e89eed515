// Inspecting a design file: the suggestions, the lenient reading of the program's output, and the
// embedded program run over archives through the stand-in skill module.
#include "sketch/inspect.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "design_fixture.hpp"

namespace {

using namespace quelt_lib::sketch;
using namespace quelt_test;
namespace json = quelt_lib::core::json;

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << v.error();
  return v.ok() ? *v : json::Value();
}

TEST(InspectSuggestions, SkipRulesInTheirOrder) {
  const std::vector<std::tuple<std::string, uint64_t, std::string>> cases = {
      {"封面", 0, "空画板"},          {"首页", 0, "空画板"},        {"Cover", 3, "封面页"},
      {"App 封面", 3, "封面页"},      {"MY COVER 2", 3, "封面页"},  {"组件库", 3, "规范/组件板"},
      {"Symbols", 3, "规范/组件板"},  {"设计规范", 3, "规范/组件板"}, {"StyleGuide", 3, "规范/组件板"},
      {"登录状态板", 3, "状态变体板"}, {"状态", 3, ""},              {"画板", 3, ""},
      {"封面组件", 3, "封面页"},      {"首页", 3, ""},
  };
  for (const auto& [name, layers, reason] : cases) {
    EXPECT_EQ(sketch_skip_reason(name, layers), reason) << name << " " << layers;
  }
}

TEST(InspectReading, BoundsOfDeviceAndLongPage) {
  const SketchInspectResult r = read_inspect_output(parsed(R"({"artboards": [
      {"index": 0, "name": "a", "width": 599.9, "height": 1200, "layerCount": 1},
      {"index": 1, "name": "b", "width": 600, "height": 1200.5, "layerCount": 1},
      {"index": 2, "name": "c", "width": 959.5, "height": 800, "layerCount": 1},
      {"index": 3, "name": "d", "width": 960, "height": 3000, "layerCount": 0}]})"), "/x/a.sketch");
  ASSERT_EQ(r.artboards.size(), 4u);
  const std::vector<std::pair<std::string, bool>> want = {{"phone", false}, {"tablet", true}, {"tablet", false}, {"pc", true}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.artboards[i].deviceKind, want[i].first) << i;
    EXPECT_EQ(r.artboards[i].isLongPage, want[i].second) << i;
  }
  EXPECT_TRUE(r.artboards[3].suggestedSkip);
  EXPECT_EQ(r.artboards[3].skipReason, "空画板");
  EXPECT_FALSE(r.artboards[0].suggestedSkip);
}

TEST(InspectReading, WrongTypesCountAsMissing) {
  const SketchInspectResult r = read_inspect_output(parsed(R"({
      "version": 146, "appVersion": "99.1",
      "artboards": [{"index": "3", "name": 5, "page": null, "width": "wide", "layerCount": -1},
                    {"index": 7, "name": "ok", "page": "P", "width": 1440, "height": 900.5, "layerCount": 2},
                    "not an object"],
      "imageCount": 2.5, "maskedCount": -1, "rotatedCount": "3", "invisibleCount": 4,
      "classes": {"text": 3, "odd": "x", "neg": -2},
      "unknownClasses": [1, 2],
      "fonts": {"PingFang": 2},
      "colors": [{"color": "#fff", "count": 2}, {"color": 3, "count": 1}, {"color": "#000", "count": 1.5}, "x"],
      "fontSizes": [{"size": 14, "count": 3}, {"size": "16", "count": 1}, {"size": 12.5, "count": 1}],
      "warnings": ["w1", 2, null, "w2"]})"), "/d/home.sketch");
  EXPECT_EQ(r.version, "");
  EXPECT_EQ(r.appVersion, "99.1");
  ASSERT_EQ(r.artboards.size(), 3u);
  const SketchArtboard& bad = r.artboards[0];
  EXPECT_EQ(bad.index, 0u);
  EXPECT_EQ(bad.name, "");
  EXPECT_EQ(bad.page, "");
  EXPECT_EQ(bad.width, 375);
  EXPECT_EQ(bad.height, 812);
  EXPECT_EQ(bad.layerCount, 0u);
  EXPECT_EQ(bad.skipReason, "空画板");
  EXPECT_EQ(r.artboards[1].index, 7u);
  EXPECT_EQ(r.artboards[1].height, 900.5);
  EXPECT_EQ(r.artboards[1].deviceKind, "pc");
  EXPECT_EQ(r.artboards[2].name, "") << "a non-object element reads with every default";
  EXPECT_EQ(r.imageCount, 0u);
  EXPECT_EQ(r.maskedCount, 0u);
  EXPECT_EQ(r.rotatedCount, 0u);
  EXPECT_EQ(r.invisibleCount, 4u);
  EXPECT_EQ(r.classes, (std::map<std::string, uint64_t>{{"neg", 0}, {"odd", 0}, {"text", 3}}));
  EXPECT_TRUE(r.unknownClasses.empty());
  EXPECT_EQ(r.fonts.at("PingFang"), 2u);
  ASSERT_EQ(r.colors.size(), 1u);
  EXPECT_EQ(r.colors[0].color, "#fff");
  ASSERT_EQ(r.fontSizes.size(), 2u);
  EXPECT_EQ(r.fontSizes[1].size, 12.5);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"w1", "w2"}));

  const SketchInspectResult empty = read_inspect_output(parsed("{}"), "/");
  EXPECT_TRUE(empty.artboards.empty());
  EXPECT_EQ(empty.fileName, "design.sketch");
  EXPECT_EQ(read_inspect_output(parsed("[]"), "/d/\xff.sketch").fileName, "design.sketch");
  EXPECT_EQ(read_inspect_output(parsed("[]"), "/d/Home.sketch").fileName, "Home.sketch");
}

TEST(InspectReading, ReplyFieldsInOrder) {
  const SketchInspectResult r = read_inspect_output(parsed(R"({"classes": {"b": 1, "a": 2},
      "artboards": [{"index": 0, "name": "x", "width": 375, "height": 812, "layerCount": 1}]})"), "/d/x.sketch");
  const json::ordered_json j = sketch_inspect_json(r);
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"srcPath", "fileName", "version", "appVersion", "artboards", "imageCount",
                                            "maskedCount", "rotatedCount", "invisibleCount", "classes", "unknownClasses",
                                            "fonts", "colors", "fontSizes", "warnings"}));
  EXPECT_EQ(j["classes"].dump(), R"({"a":2,"b":1})") << "ordered by name";
  EXPECT_EQ(j["artboards"][0].dump(),
            R"({"index":0,"name":"x","page":"","width":375.0,"height":812.0,"layerCount":1,"isLongPage":false,)"
            R"("suggestedSkip":false,"skipReason":"","deviceKind":"phone"})");
}

class InspectRun : public ::testing::Test {
 protected:
  TempHome home;
  TempDir dir;
  sk_fs::path project = dir / "proj";
  sk_fs::path design = dir / "设计 稿.sketch";
  void SetUp() override { install_skill(project / ".agents" / "skills" / "sketch-to-web"); }
};

TEST_F(InspectRun, ReadsTheArchiveThroughTheSkillModule) {
  const std::string longFont(29, 'F');
  nlohmann::json layers = nlohmann::json::array({
      text_layer("PingFang", 16, "#111111"), text_layer("PingFang", 16, "#222222"), text_layer("PingFang", 14, "#111111"),
      {{"_class", "rectangle"}, {"isVisible", false}},
      {{"_class", "group"}, {"rotation", 15}, {"layers", {{{"_class", "bitmap"}, {"hasClippingMask", true}}}}},
      {{"_class", "symbolInstance"}, {"name", "按钮"}},
  });
  write_sketch(design, {{"移动端", nlohmann::json::array({artboard("  首页  ", 375, 812, layers),
                                                         artboard("", 1440, 3000, nlohmann::json::array()),
                                                         {{"_class", "artboard"}, {"name", "无框"}}})},
                        {"组件", nlohmann::json::array({artboard("Symbols", 800, 600,
                                                                 {text_layer(longFont, 12, "#111111")})})}},
               {{"images/a.png", "1"}, {"images/b.png", "2"}, {"images/sub/", ""}, {"previews/preview.png", "3"}});

  auto r = inspect_sketch_file("  " + design.native() + "\n", project.native());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->srcPath, design.native());
  EXPECT_EQ(r->fileName, "设计 稿.sketch");
  EXPECT_EQ(r->version, "146");
  EXPECT_EQ(r->appVersion, "99.1");
  ASSERT_EQ(r->artboards.size(), 4u);
  const SketchArtboard& home_ = r->artboards[0];
  EXPECT_EQ(home_.name, "首页");
  EXPECT_EQ(home_.page, "移动端");
  EXPECT_EQ(home_.layerCount, 5u) << "the hidden rectangle is left out";
  EXPECT_FALSE(home_.suggestedSkip);
  EXPECT_EQ(r->artboards[1].name, "Artboard 2");
  EXPECT_EQ(r->artboards[1].skipReason, "空画板");
  EXPECT_TRUE(r->artboards[1].isLongPage);
  EXPECT_EQ(r->artboards[1].deviceKind, "pc");
  EXPECT_EQ(r->artboards[2].width, 375);
  EXPECT_EQ(r->artboards[2].height, 812);
  EXPECT_EQ(r->artboards[3].index, 3u);
  EXPECT_EQ(r->artboards[3].skipReason, "规范/组件板");
  EXPECT_EQ(r->imageCount, 2u);
  EXPECT_EQ(r->invisibleCount, 1u);
  EXPECT_EQ(r->rotatedCount, 1u);
  EXPECT_EQ(r->maskedCount, 1u);
  EXPECT_EQ(r->unknownClasses, (std::map<std::string, uint64_t>{{"symbolInstance", 1}}));
  EXPECT_EQ(r->classes.at("text"), 4u);
  ASSERT_GE(r->colors.size(), 2u);
  EXPECT_EQ(r->colors[0].color, "#111111");
  EXPECT_EQ(r->colors[0].count, 3u);
  ASSERT_GE(r->fontSizes.size(), 1u);
  EXPECT_EQ(r->fontSizes[0].size, 16);
  EXPECT_EQ(r->warnings, (std::vector<std::string>{
                             "!! 未覆盖的图层类 symbolInstance: 按钮",
                             R"(存在未覆盖图层类（需按 SKILL.md 扩展脚本）: {"symbolInstance": 1})",
                             "检测到部分字体名可能已被导出工具剥离为 uniqueID，预览将回退系统字栈",
                         }));
}

TEST_F(InspectRun, AnUntroubledDesignHasNoWarnings) {
  write_sketch(design, {{"P", nlohmann::json::array({artboard("首页", 375, 812, {text_layer("UniqueID-x", 16, "#1")})})}});
  auto withId = inspect_sketch_file(design.native(), project.native());
  ASSERT_TRUE(withId.ok()) << withId.error();
  EXPECT_EQ(withId->warnings.size(), 1u) << "a uniqueID font in any case";
  write_sketch(design, {{"P", nlohmann::json::array({artboard("首页", 375, 812, {text_layer("PingFang", 16, "#1")})})}});
  auto clean = inspect_sketch_file(design.native(), project.native());
  ASSERT_TRUE(clean.ok()) << clean.error();
  EXPECT_TRUE(clean->warnings.empty());
}

TEST_F(InspectRun, EveryFailureHasItsMessage) {
  write_sketch(design, {{"P", nlohmann::json::array({artboard("首页", 375, 812, {text_layer("PingFang", 16, "#1")})})}});
  write_file(dir / "not-a-zip.sketch", "plain text");
  // An interpreter that answers the probe and is gone before the inspection starts.
  write_program(dir / "vanishing" / "python3", "echo 'Python 3.99.0'\nrm -f \"$0\"\n");
  TempDir emptyHome;

  EXPECT_EQ(answer_of(inspect_sketch_file((dir / "none.sketch").native(), project.native())),
            "error: 所选 .sketch 文件不存在");
  EXPECT_EQ(answer_of(inspect_sketch_file(dir.path().native(), project.native())), "error: 所选 .sketch 文件不存在");
  EXPECT_EQ(answer_of(inspect_sketch_file("  ", project.native())), "error: 所选 .sketch 文件不存在");
  EXPECT_EQ(answer_of(inspect_sketch_file(design.native(), project.native(), {{"/nowhere/python3"}, std::nullopt})),
            "error: 未检测到 Python 3，请先安装 python3");
  EXPECT_EQ(answer_of(inspect_sketch_file(design.native(), (dir / "elsewhere").native())),
            "error: 未找到 sketch-to-web 技能目录，请先在「Skills」中导入 sketch-to-web");
  const std::string vanished =
      answer_of(inspect_sketch_file(design.native(), project.native(), {{(dir / "vanishing" / "python3").native()}, std::nullopt}));
  EXPECT_TRUE(vanished.starts_with("error: 启动 Python 盘点失败: No such file or directory")) << vanished;

  const std::string notZip = answer_of(inspect_sketch_file((dir / "not-a-zip.sketch").native(), project.native()));
  EXPECT_TRUE(notZip.starts_with("error: 盘点 .sketch 失败：文件无法按 .sketch 格式读取")) << notZip;
  EXPECT_NE(notZip.find("（zipfile.BadZipFile: File is not a zip file）"), std::string::npos) << notZip;
  EXPECT_EQ(notZip.find("Traceback"), std::string::npos) << notZip;

  {
    ScopedEnv noise("QUELT_SKETCH_STANDIN_NOISE", "1");
    const std::string notJson = answer_of(inspect_sketch_file(design.native(), project.native()));
    EXPECT_TRUE(notJson.starts_with("error: 解析盘点 JSON 失败: expected ident at line 1 column 2")) << notJson;
  }
  {
    ScopedEnv fail("QUELT_SKETCH_STANDIN_FAIL", "inspect");
    const std::string raised = answer_of(inspect_sketch_file(design.native(), project.native()));
    EXPECT_NE(raised.find("stand-in inspection failure"), std::string::npos) << raised;
  }
}

}  // namespace
