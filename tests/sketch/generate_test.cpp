// Generating pages from a design file: the work folder, the selection, the scripts' arguments
// and environment, the files left in the work folder and the pages served.
#include "sketch/generate.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/json.hpp"
#include "design_fixture.hpp"

namespace {

using namespace quelt_lib::sketch;
using namespace quelt_test;
namespace json = quelt_lib::core::json;

std::vector<json::Value> boards(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << v.error();
  return v.ok() ? v->items() : std::vector<json::Value>{};
}

TEST(GenerateRules, WorkFolderInItsThreeCases) {
  TempHome home;
  EXPECT_EQ(sketch_work_dir("  /out/w  ", "/p", "Home"), sk_fs::path("/out/w"));
  EXPECT_EQ(sketch_work_dir(" ", " /p ", "Home"), sk_fs::path("/p/产出/prototype-Home"));
  EXPECT_EQ(sketch_work_dir("", " ", "Home"), home.data_home() / "quelt" / "sketch-work" / "Home");
  EXPECT_EQ(sketch_work_dir("", std::nullopt, "Home"), home.data_home() / "quelt" / "sketch-work" / "Home");
}

TEST(GenerateRules, StemEdgeCases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/d/Home.sketch", "Home"},   {"/d/.sketch", ".sketch"}, {"/d/a.b.sketch", "a.b"},
      {"/d/  .sketch", "sketch"},   {"/d/ 首页 .sketch", " 首页 "}, {"/d/\xff\xfe.sketch", "sketch"},
      {"/d/noext", "noext"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(sketch_stem(path), stem) << path;
}

TEST(GenerateRules, SelectionKeepsDumpOrder) {
  const auto four = boards(R"([{"name": "a", "page": "P", "w": 375, "h": 812}, {"name": "b"},
                               {"name": "c", "w": 1440.5, "h": 900}, {"name": 4, "page": 5}])");
  struct Case {
    std::vector<uint64_t> selected;
    std::vector<uint64_t> kept;
    std::vector<std::string> skipped;
  };
  const std::vector<Case> cases = {
      {{2, 0, 2}, {0, 2}, {"b", ""}},
      {{7}, {}, {"a", "b", "c", ""}},
      {{}, {0, 1, 2, 3}, {}},
      {{3, 99}, {3}, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    ArtboardSelection s = select_artboards(four, c.selected);
    std::vector<uint64_t> kept;
    for (const SelectedArtboard& r : s.records) kept.push_back(r.index);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(s.skippedNames, c.skipped);
    EXPECT_EQ(s.kept.size(), c.kept.size());
  }
  ArtboardSelection all = select_artboards(four, {});
  EXPECT_EQ(all.records[1].width, 375);
  EXPECT_EQ(all.records[1].height, 812);
  EXPECT_EQ(all.records[2].width, 1440.5);
  EXPECT_EQ(all.records[3].name, "");
  EXPECT_EQ(all.records[3].page, "");
}

TEST(GenerateRules, PageRecordsNumberFromOne) {
  std::vector<SelectedArtboard> records(100);
  for (size_t i = 0; i < records.size(); ++i) records[i] = {"n" + std::to_string(i), "P", i * 2, 375, 812};
  records[1].width = 600;
  records[2].width = 960;
  const auto pages = build_page_records(records, "http://127.0.0.1:9", 42);
  ASSERT_EQ(pages.size(), 100u);
  EXPECT_EQ(pages[0].file, "p01.html");
  EXPECT_EQ(pages[8].file, "p09.html");
  EXPECT_EQ(pages[9].file, "p10.html");
  EXPECT_EQ(pages[99].file, "p100.html");
  EXPECT_EQ(pages[99].index, 198u);
  EXPECT_EQ(pages[0].url, "http://127.0.0.1:9/pages/p01.html?t=42");
  EXPECT_EQ(pages[0].deviceKind, "phone");
  EXPECT_EQ(pages[1].deviceKind, "tablet");
  EXPECT_EQ(pages[2].deviceKind, "pc");
  EXPECT_EQ(pages[5].title, "n5");
}

class GenerateRun : public ::testing::Test {
 protected:
  TempHome home;
  TempDir dir;
  sk_fs::path project = dir / "proj";
  sk_fs::path design = dir / "Home.sketch";
  sk_fs::path records = dir / "records";
  std::optional<ScopedEnv> record;

  void SetUp() override {
    install_skill(project / ".agents" / "skills" / "sketch-to-web");
    write_four_boards(design);
    record.emplace("QUELT_SKETCH_STANDIN_RECORD", records.native());
  }

  SketchGenerateReq req(std::vector<uint64_t> selected) {
    SketchGenerateReq r;
    r.srcPath = " " + design.native() + " ";
    r.selectedIndices = std::move(selected);
    r.projectPath = project.native();
    return r;
  }
};

TEST_F(GenerateRun, RunsBothScriptsAndServesTheSelectedPages) {
  const sk_fs::path work = project / "产出" / "prototype-Home";
  write_file(work / "html" / "pages" / "p09.html", "old");
  write_file(work / "html" / "pages" / "keep.css", "kept");
  write_file(work / "html" / "pages" / "p01.htm", "kept");
  write_file(work / "html" / "pages" / "old.html" / "inside.txt", "a folder is no page");

  auto r = run_sketch_conversion(req({2, 0, 2}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->outDir, work.native());
  EXPECT_EQ(r->dumpPath, (work / "design-dump.json").native());
  EXPECT_EQ(r->htmlDir, (work / "html").native());
  EXPECT_EQ(r->previewBaseUrl, "http://127.0.0.1:" + std::to_string(r->previewPort));
  EXPECT_TRUE(r->indexUrl.starts_with(r->previewBaseUrl + "/index.html?t=")) << r->indexUrl;
  EXPECT_EQ(r->skippedNames, (std::vector<std::string>{"封面", "后台"}));
  EXPECT_EQ(r->log, "dumped 4 artboards\ngenerated 2 pages");
  ASSERT_EQ(r->pages.size(), 2u);
  EXPECT_EQ(r->pages[0].file, "p01.html");
  EXPECT_EQ(r->pages[0].index, 0u);
  EXPECT_EQ(r->pages[0].title, "首页");
  EXPECT_EQ(r->pages[0].page, "移动端");
  EXPECT_EQ(r->pages[1].file, "p02.html");
  EXPECT_EQ(r->pages[1].index, 2u);
  EXPECT_EQ(r->pages[1].width, 375.5);
  EXPECT_EQ(r->pages[1].height, 1600);

  const auto dumps = records_of(records, "sketch_dump");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0]["argv"], nlohmann::json({"--src", design.native(), "--out-dump", (work / "design-dump.json").native(),
                                              "--out-images", (work / "html" / "assets" / "img").native()}));
  EXPECT_EQ(dumps[0]["PYTHONUTF8"], "1");
  const auto gens = records_of(records, "gen_html");
  ASSERT_EQ(gens.size(), 1u);
  EXPECT_EQ(gens[0]["argv"], nlohmann::json({"--dump", (work / "design-dump-selected.json").native(), "--out",
                                             (work / "html").native(), "--title", "Home"}));
  EXPECT_EQ(gens[0]["PYTHONUTF8"], "1");

  const std::string selected = read_file_text(work / "design-dump-selected.json");
  EXPECT_EQ(selected.find('\n'), std::string::npos) << "compact";
  const nlohmann::json sel = nlohmann::json::parse(selected);
  ASSERT_EQ(sel["artboards"].size(), 2u);
  EXPECT_EQ(sel["artboards"][0]["name"], "首页");
  EXPECT_EQ(sel["artboards"][1]["name"], "详情");
  EXPECT_EQ(sel["version"], 1) << "the rest of the dump is kept";
  EXPECT_TRUE(sk_fs::exists(work / "html" / "assets" / "img" / "a.png"));

  EXPECT_FALSE(sk_fs::exists(work / "html" / "pages" / "p09.html"));
  EXPECT_TRUE(sk_fs::exists(work / "html" / "pages" / "keep.css"));
  EXPECT_TRUE(sk_fs::exists(work / "html" / "pages" / "p01.htm"));
  EXPECT_TRUE(sk_fs::exists(work / "html" / "pages" / "old.html" / "inside.txt"));

  const Got index = get(r->previewPort, r->indexUrl.substr(r->previewBaseUrl.size()));
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("Home · 像素级原型聚合页"), std::string::npos);
  EXPECT_NE(index.body.find("共 2 页 · 跳过画板：封面、后台"), std::string::npos);
  EXPECT_NE(index.body.find(R"({"color":"#111111","count":3})"), std::string::npos) << "colours from the inspection";
  EXPECT_NE(index.body.find(R"("size":16.0)"), std::string::npos);
  for (const PrototypePage& p : r->pages) {
    const Got served = get(r->previewPort, p.url.substr(r->previewBaseUrl.size()));
    EXPECT_EQ(served.status, 200) << p.url;
    EXPECT_NE(served.body.find("<h1>" + p.title + "</h1>"), std::string::npos) << served.body;
  }

  // Two at once into the same folder share its server.
  auto again = run_sketch_conversion(req({}));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->previewPort, r->previewPort);
  EXPECT_EQ(again->pages.size(), 4u);
  EXPECT_TRUE(again->skippedNames.empty());
}

TEST_F(GenerateRun, AFailedInspectionStillGeneratesWithEmptyPanels) {
  ScopedEnv fail("QUELT_SKETCH_STANDIN_FAIL", "inspect");
  ScopedEnv quiet("QUELT_SKETCH_STANDIN_QUIET", "sketch_dump");
  SketchGenerateReq r0 = req({});
  r0.title = "  我的原型 ";
  r0.outDir = " " + (dir / "out").native() + " ";
  auto r = run_sketch_conversion(r0);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->outDir, (dir / "out").native());
  EXPECT_EQ(r->log, "generated 4 pages") << "a silent dump adds no line";
  const std::string index = read_file_text(dir / "out" / "html" / "index.html");
  EXPECT_NE(index.find("我的原型 · 像素级原型聚合页"), std::string::npos);
  EXPECT_NE(index.find(R"(<script id="hub-colors" type="application/json">[]</script>)"), std::string::npos);
  EXPECT_NE(index.find(R"(<script id="hub-sizes" type="application/json">[]</script>)"), std::string::npos);
  EXPECT_EQ(records_of(records, "gen_html")[0]["argv"][5], "我的原型");
}

TEST_F(GenerateRun, FailuresInOrder) {
  EXPECT_EQ(answer_of(run_sketch_conversion(SketchGenerateReq{(dir / "none.sketch").native()})),
            "error: 所选 .sketch 文件不存在");
  SketchGenerateReq noPython = req({});
  EXPECT_EQ(answer_of(run_sketch_conversion(noPython, {{"/nowhere/python3"}, std::nullopt})), "error: 未检测到 Python 3");
  SketchGenerateReq noSkill = req({});
  noSkill.projectPath = (dir / "elsewhere").native();
  EXPECT_EQ(answer_of(run_sketch_conversion(noSkill)), "error: 未找到 sketch-to-web 技能目录");
  write_file(dir / "blocked", "a file");
  SketchGenerateReq blocked = req({});
  blocked.outDir = (dir / "blocked" / "w").native();
  EXPECT_TRUE(answer_of(run_sketch_conversion(blocked)).starts_with("error: 创建输出目录失败: Not a directory"));
  EXPECT_EQ(answer_of(run_sketch_conversion(req({7}))), "error: 请至少勾选 1 个画板再生成");
  {
    ScopedEnv fail("QUELT_SKETCH_STANDIN_FAIL", "sketch_dump");
    EXPECT_EQ(answer_of(run_sketch_conversion(req({}))), "error: sketch_dump.py 执行失败: sketch_dump 故意失败");
  }
  {
    ScopedEnv fail("QUELT_SKETCH_STANDIN_FAIL", "gen_html");
    EXPECT_EQ(answer_of(run_sketch_conversion(req({}))), "error: gen_html.py 执行失败: gen_html 故意失败");
  }
  // A dump script that writes another kind of dump.
  const sk_fs::path skill = project / ".agents" / "skills" / "sketch-to-web" / "scripts" / "sketch_dump.py";
  const std::vector<std::pair<std::string, std::string>> dumps = {
      {"not json", "error: 解析 design-dump.json 失败: expected ident at line 1 column 2"},
      {R"({"artboards": {}})", "error: design-dump.json 缺少 artboards 数组"},
  };
  for (const auto& [dump, message] : dumps) {
    write_file(skill, "import sys\nopen(sys.argv[sys.argv.index('--out-dump') + 1], 'w').write(" +
                          nlohmann::json(dump).dump() + ")\n");
    EXPECT_EQ(answer_of(run_sketch_conversion(req({}))), message);
  }
  write_file(skill, "pass\n");
  SketchGenerateReq fresh = req({});
  fresh.outDir = (dir / "fresh").native();
  EXPECT_TRUE(answer_of(run_sketch_conversion(fresh)).starts_with("error: 读取 design-dump.json 失败: No such file"));
}

// Every file below `root`, links listed but not followed, with its content.
std::map<std::string, std::string> files_below(const sk_fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : sk_fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).native();
    out[rel] = e.is_symlink() ? "link" : e.is_regular_file() ? read_file_text(e.path()) : "folder";
  }
  return out;
}

TEST_F(GenerateRun, APlantedLinkLeadsNoWriteOrRemovalOutOfTheProject) {
  const sk_fs::path work = project / "产出" / "prototype-Home";
  const std::vector<std::string> linked = {"产出", "产出/prototype-Home", "产出/prototype-Home/html",
                                           "产出/prototype-Home/html/pages"};
  int n = 0;
  for (const std::string& at : linked) {
    sk_fs::remove_all(project / "产出");
    const sk_fs::path outside = dir / ("outside-" + std::to_string(++n));
    for (const char* rel : {"victim.html", "pages/victim.html", "html/pages/victim.html",
                            "prototype-Home/html/pages/victim.html"}) {
      write_file(outside / rel, "keep me");
    }
    const auto before = files_below(outside);
    sk_fs::create_directories((project / at).parent_path());
    sk_fs::create_directory_symlink(outside, project / at);
    EXPECT_EQ(answer_of(run_sketch_conversion(req({}))), "error: 创建输出目录失败: 路径经过符号链接，已拒绝写入") << at;
    EXPECT_EQ(files_below(outside), before) << at;
  }

  // A link that appears while the conversion runs is found before anything is removed there.
  sk_fs::remove_all(project / "产出");
  const sk_fs::path outside = dir / "outside-late";
  write_file(outside / "victim.html", "keep me");
  write_file(project / ".agents" / "skills" / "sketch-to-web" / "scripts" / "sketch_dump.py",
             "import os, shutil, sys\n"
             "out = sys.argv[sys.argv.index('--out-dump') + 1]\n"
             "open(out, 'w').write('{\"artboards\": [{\"name\": \"x\"}]}')\n"
             "pages = os.path.join(os.path.dirname(out), 'html', 'pages')\n"
             "shutil.rmtree(pages, ignore_errors=True)\n"
             "os.symlink(" + nlohmann::json(outside.native()).dump() + ", pages)\n");
  EXPECT_EQ(answer_of(run_sketch_conversion(req({}))), "error: 创建输出目录失败: 路径经过符号链接，已拒绝写入");
  EXPECT_EQ(read_file_text(outside / "victim.html"), "keep me");
  EXPECT_FALSE(sk_fs::exists(work / "design-dump-selected.json"));
}

TEST(GenerateRequest, RequiredAndOptionalFields) {
  auto v = json::parse(R"({"srcPath": "/a.sketch", "selectedIndices": [3, 1], "projectPath": null})");
  ASSERT_TRUE(v.ok());
  SketchGenerateReq r = read_generate_req(*v);
  EXPECT_EQ(r.srcPath, "/a.sketch");
  EXPECT_EQ(r.selectedIndices, (std::vector<uint64_t>{3, 1}));
  EXPECT_EQ(r.title, "");
  EXPECT_FALSE(r.projectPath.has_value());
  auto missing = json::parse(R"({"selectedIndices": []})");
  EXPECT_THROW(read_generate_req(*missing), json::ReadError);
  auto negative = json::parse(R"({"srcPath": "/a", "selectedIndices": [-1]})");
  EXPECT_THROW(read_generate_req(*negative), json::ReadError);
}

}  // namespace
