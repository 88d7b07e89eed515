/*
 * Runs the skill's screenshot script over a set of generated pages and turns its output into a
 * JSON reply. run_sketch_shoot checks the interpreter, the skill and the folders before it starts
 * the preview server, because the script loads the pages through that server's address. The same
 * normalized page names go to the script and are used afterwards to look for image files, while
 * the printed text is sorted separately by parse_shoot_output. A page can thus be absent from the
 * shots although the run as a whole succeeds.
 */
#include "sketch/shoot.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "sketch/preview_server.hpp"
#include "sketch/toolchain.hpp"

namespace quelt_lib::sketch {

namespace fs = std::filesystem;
namespace json = core::json;
using json::ordered_json;

namespace {

// The list that the next item lines of the script's output go to; under None they are dropped.
enum class Section { None, BadResponses, PageErrors, Failures };

}  // namespace

SketchShootReq read_shoot_req(const json::Value& v) {
  SketchShootReq req;
  json::RecordReader r(v, "struct SketchShootReq");
  // The final else takes whatever key is left, so a key added to this list needs its own branch
  // before it, or its value would land in projectPath.
  r.each({"htmlDir", "pages", "outDir", "width", "height", "projectPath"}, [&](std::string_view key, const json::Value& val) {
    if (key == "htmlDir") req.htmlDir = json::read_string(val);
    else if (key == "pages") req.pages = json::read_string_list(val);
    else if (key == "outDir") req.outDir = json::read_string(val);
    else if (key == "width") req.width = json::read_nullable(val, json::read_u32);
    else if (key == "height") req.height = json::read_nullable(val, json::read_u32);
    else req.projectPath = json::read_nullable(val, json::read_string);
  });
  r.require({"htmlDir", "pages", "outDir"});
  return req;
}

// The report's three lists are written flat beside the shots, not as a nested object.
ordered_json sketch_shoot_json(const SketchShootResult& r) {
  ordered_json j = ordered_json::object();
  j["screensDir"] = r.screensDir;
  j["shots"] = json::array_of(r.shots, [](const SketchShot& s) {
    ordered_json o = ordered_json::object();
    o["page"] = s.page;
    o["file"] = s.file;
    o["path"] = s.path;
    o["url"] = s.url;
    return o;
  });
  j["badResponses"] = r.report.badResponses;
  j["pageErrors"] = r.report.pageErrors;
  j["failures"] = r.report.failures;
  j["log"] = r.log;
  return j;
}

std::vector<std::string> normalize_shoot_pages(const std::vector<std::string>& pages) {
  std::vector<std::string> names;
  for (const std::string& entry : pages) {
    // Trimmed once, before the suffix is cut: " a.html.html " becomes "a", and a bare ".html"
    // becomes empty and is dropped below.
    std::string name(core::text::trim(entry));
    while (name.ends_with(".html")) name.resize(name.size() - 5);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// One pass with the open section as its only state: a heading opens a list, a progress line closes
// it, and other non-blank lines are items. "!! 截图失败", "  a.html", "done: 1" puts "a.html" into
// failures; blank lines do not close a section.
ShootReport parse_shoot_output(const std::string& text) {
  ShootReport report;
  Section section = Section::None;
  size_t at = 0;
  // With <= the position just past the last line feed is visited once more as an empty line, which
  // is harmless; substr accepts an offset equal to the size.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // Only the end is trimmed, so the markers below match at the start of a line only: an indented
    // "  FAIL x" under an open heading is kept as an item.
    std::string_view line = core::text::trim_end(std::string_view(text).substr(at, end - at));
    at = end + 1;
    if (line.starts_with("!! 资源加载失败")) section = Section::BadResponses;
    else if (line.starts_with("!! 页面 JS 异常")) section = Section::PageErrors;
    else if (line.starts_with("!! 截图失败")) section = Section::Failures;
    else if (line.starts_with("done:") || line.starts_with("shot ") || line.starts_with("FAIL ")) section = Section::None;
    else {
      const std::string_view item = core::text::trim(line);
      if (item.empty()) continue;
      if (section == Section::BadResponses) report.badResponses.emplace_back(item);
      else if (section == Section::PageErrors) report.pageErrors.emplace_back(item);
      else if (section == Section::Failures) report.failures.emplace_back(item);
    }
  }
  return report;
}

// A given 0 is a value, not an absence: it is clamped to 320, not replaced by 430.
uint32_t shoot_width(std::optional<uint32_t> width) { return width ? std::clamp<uint32_t>(*width, 320, 1920) : 430; }
uint32_t shoot_height(std::optional<uint32_t> height) { return height ? std::clamp<uint32_t>(*height, 480, 2400) : 900; }

core::Result<SketchShootResult> run_sketch_shoot(const SketchShootReq& req, const PythonSearch& search) {
  if (req.pages.empty()) return core::fail("没有可截图的页面，请先生成聚合页 HTML");
  std::optional<PythonInterpreter> python = find_python3(search);
  if (!python) return core::fail("未检测到 Python 3");
  if (!has_playwright(python->bin)) {
    return core::fail("未检测到 Playwright（请运行 pip install playwright && python3 -m playwright install chromium）");
  }
  std::optional<fs::path> skill = find_sketch_skill_dir(req.projectPath);
  if (!skill) return core::fail("未找到 sketch-to-web 技能目录");
  const fs::path script = *skill / "scripts" / "shoot.py";
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) return core::fail("技能目录缺少 scripts/shoot.py");
  const fs::path html(std::string(core::text::trim(req.htmlDir)));
  if (html.empty() || !fs::is_directory(html, ec)) return core::fail("HTML 产物目录不存在，请先生成聚合页 HTML");
  const fs::path screens = fs::path(std::string(core::text::trim(req.outDir))) / "screens";
  // An existing folder is no error here, so repeated runs into one outDir work.
  fs::create_directories(screens, ec);
  if (ec) return core::fail("创建截图目录失败: " + core::os_error_text(ec.value()));

  // The port is needed twice: for the address the script opens and for the image links in the
  // reply.
  core::Result<uint16_t> port = start_preview_server(html, screens);
  QUELT_RETURN_IF_ERROR(port);

  const std::vector<std::string> names = normalize_shoot_pages(req.pages);
  std::string joined;
  for (const std::string& n : names) {
    if (!joined.empty()) joined += ",";
    joined += n;
  }
  core::Result<ScriptRun> run = run_sketch_script(
      python->bin, {script.native(), "--base", preview_base_url(*port) + "/pages/", "--pages", joined, "--out",
                    screens.native(), "--width", std::to_string(shoot_width(req.width)), "--height",
                    std::to_string(shoot_height(req.height))});
  if (!run) return core::fail("启动 shoot.py 失败: " + run.error());
  // A non-zero exit drops the whole result, so the three report lists reach the caller only when
  // the script ends with success.
  if (!run->status.success()) return core::fail("截图自检失败: " + script_complaint(*run));

  SketchShootResult result;
  result.screensDir = path_text(screens);
  result.report = parse_shoot_output(run->out);
  // One time for all shots of a run. The file names repeat from run to run, so the changing query
  // keeps a browser from showing its cached older image.
  const uint64_t t = core::now_ms();
  for (const std::string& n : names) {
    const fs::path image = screens / (n + ".jpg");
    // A page without an image file is left out, with the order of the others kept.
    if (!fs::is_regular_file(image, ec)) continue;
    SketchShot shot;
    shot.page = n + ".html";
    shot.file = n + ".jpg";
    shot.path = path_text(image);
    shot.url = preview_base_url(*port) + "/__screens/" + shot.file + "?t=" + std::to_string(t);
    result.shots.push_back(std::move(shot));
  }
  result.log = std::string(core::text::trim(run->out));
  return result;
}

}  // namespace quelt_lib::sketch
