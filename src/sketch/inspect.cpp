/*
 * Runs the embedded Python program over a design file and reads its JSON into a
 * SketchInspectResult, which sketch_inspect_json turns into the reply. inspect_sketch_file checks
 * the path and finds the interpreter and skill folder, then hands over to
 * inspect_sketch_file_with, which a caller that already has both can use directly. A failing exit
 * status or unparsable output is an error, but gaps inside valid JSON are not: they get defaults
 * or drop the list entry. Each artboard passes through add_suggestions as soon as its measured
 * fields are read.
 */
#include "sketch/inspect.hpp"

#include <filesystem>
#include <system_error>

#include "core/text.hpp"
#include "sketch/toolchain.hpp"

namespace quelt_lib::sketch {

namespace fs = std::filesystem;
namespace json = core::json;
using json::ordered_json;

namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::string string_or_empty(const json::Value& v, std::string_view key) {
  const std::string* s = json::string_member(v, key);
  return s ? *s : std::string();
}

// A count that is not an unsigned number becomes 0 and its name is kept. If the object itself is
// absent, the map is empty.
std::map<std::string, uint64_t> count_map(const json::Value& out, std::string_view key) {
  std::map<std::string, uint64_t> counts;
  const json::Value* obj = json::object_member(out, key);
  if (obj == nullptr) return counts;
  for (const json::Member& m : obj->members()) {
    counts[m.key] = json::unsigned_member(*obj, m.key).value_or(0);
  }
  return counts;
}

// "/a/b.sketch" gives "b.sketch"; a path ending in a slash has no file name and gets the fallback.
std::string file_name_of(const fs::path& p) {
  const std::string name = p.filename().native();
  if (name.empty() || !core::text::is_valid_utf8(name)) return "design.sketch";
  return name;
}

// std::map iterates in byte order of its keys, so the reply is sorted by name whatever order the
// program printed.
ordered_json count_map_json(const std::map<std::string, uint64_t>& counts) {
  ordered_json j = ordered_json::object();
  for (const auto& [name, count] : counts) j[name] = count;
  return j;
}

}  // namespace

// The order of the tests decides when several fit: a board without layers is "空画板" even if it is
// named "Cover", and "Cover Symbol" is "封面页". Chinese words are looked for in the name itself,
// English ones in its lowercase copy, and a match anywhere in the name is enough.
std::string sketch_skip_reason(const std::string& name, uint64_t layerCount) {
  const std::string lower = core::text::to_lower(name);
  if (layerCount == 0) return "空画板";
  if (contains(name, "封面") || contains(lower, "cover")) return "封面页";
  if (contains(name, "规范") || contains(name, "组件") || contains(lower, "symbol") || contains(lower, "styleguide")) {
    return "规范/组件板";
  }
  // Both parts must occur but need not be adjacent: "按钮状态画板" matches, "状态栏" does not.
  if (contains(name, "状态") && contains(name, "板")) return "状态变体板";
  return "";
}

// Call it after name, width, height and layerCount are set, as it does not notice later changes. A
// height of exactly 1200 is not yet a long page. suggestedSkip is true exactly when there is a
// reason, so the two cannot disagree.
void add_suggestions(SketchArtboard& board) {
  board.deviceKind = sketch_device_kind(board.width);
  board.isLongPage = board.height > 1200;
  board.skipReason = sketch_skip_reason(board.name, board.layerCount);
  board.suggestedSkip = !board.skipReason.empty();
}

SketchInspectResult read_inspect_output(const json::Value& out, const std::string& srcPath) {
  SketchInspectResult r;
  r.srcPath = srcPath;
  r.fileName = file_name_of(fs::path(srcPath));
  r.version = string_or_empty(out, "version");
  r.appVersion = string_or_empty(out, "appVersion");
  if (const json::Value* boards = json::array_member(out, "artboards")) {
    for (const json::Value& b : boards->items()) {
      SketchArtboard board;
      board.index = json::unsigned_member(b, "index").value_or(0);
      board.name = string_or_empty(b, "name");
      board.page = string_or_empty(b, "page");
      board.width = json::number_member(b, "width").value_or(375);
      board.height = json::number_member(b, "height").value_or(812);
      // A missing layerCount reads as 0, which makes add_suggestions mark the board as "空画板".
      board.layerCount = json::unsigned_member(b, "layerCount").value_or(0);
      add_suggestions(board);
      r.artboards.push_back(std::move(board));
    }
  }
  r.imageCount = json::unsigned_member(out, "imageCount").value_or(0);
  r.maskedCount = json::unsigned_member(out, "maskedCount").value_or(0);
  r.rotatedCount = json::unsigned_member(out, "rotatedCount").value_or(0);
  r.invisibleCount = json::unsigned_member(out, "invisibleCount").value_or(0);
  r.classes = count_map(out, "classes");
  r.unknownClasses = count_map(out, "unknownClasses");
  r.fonts = count_map(out, "fonts");
  if (const json::Value* colors = json::array_member(out, "colors")) {
    for (const json::Value& c : colors->items()) {
      const std::string* color = json::string_member(c, "color");
      std::optional<uint64_t> count = json::unsigned_member(c, "count");
      // Both members are needed: an entry with a color but no count is dropped, whereas count_map
      // would keep the name with 0. The fontSizes loop below follows the same rule.
      if (color && count) r.colors.push_back({*color, *count});
    }
  }
  if (const json::Value* sizes = json::array_member(out, "fontSizes")) {
    for (const json::Value& s : sizes->items()) {
      std::optional<double> size = json::number_member(s, "size");
      std::optional<uint64_t> count = json::unsigned_member(s, "count");
      if (size && count) r.fontSizes.push_back({*size, *count});
    }
  }
  if (const json::Value* warnings = json::array_member(out, "warnings")) {
    for (const json::Value& w : warnings->items()) {
      // Entries that are not strings are left out, because str() is meant for string values.
      if (w.is_string()) r.warnings.push_back(w.str());
    }
  }
  return r;
}

core::Result<SketchInspectResult> inspect_sketch_file(const std::string& srcPath,
                                                      const std::optional<std::string>& projectPath,
                                                      const PythonSearch& search) {
  const std::string p(core::text::trim(srcPath));
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined gives the same
  // message as one that does not exist.
  if (p.empty() || !fs::is_regular_file(p, ec)) return core::fail(kSketchFileMissing);
  std::optional<PythonInterpreter> python = find_python3(search);
  if (!python) return core::fail("未检测到 Python 3，请先安装 python3");
  std::optional<fs::path> skill = find_sketch_skill_dir(projectPath);
  if (!skill) return core::fail("未找到 sketch-to-web 技能目录，请先在「Skills」中导入 sketch-to-web");
  return inspect_sketch_file_with(p, *python, *skill);
}

core::Result<SketchInspectResult> inspect_sketch_file_with(const std::string& srcPath, const PythonInterpreter& python,
                                                           const fs::path& skill) {
  // Trimmed again because run_sketch_conversion calls this directly with the path as it came in
  // the request.
  const std::string p(core::text::trim(srcPath));
  // Python puts what follows the "-c" program into sys.argv from position 1, so the scripts folder
  // is argv[1] and the design file argv[2]. Their order here must agree with kInspectProgram.
  core::Result<ScriptRun> run = run_sketch_script(python.bin, {"-c", kInspectProgram, (skill / "scripts").native(), p});
  if (!run) return core::fail("启动 Python 盘点失败: " + run.error());
  // The process did start but reported failure; script_complaint supplies the detail placed inside
  // the brackets of the message.
  if (!run->status.success()) {
    return core::fail("盘点 .sketch 失败：文件无法按 .sketch 格式读取，请确认它是用 Sketch 保存的原始文件（" +
                      script_complaint(*run) + "）");
  }
  core::Result<json::Value> out = json::parse(run->out, {.keep_duplicates = false, .track_positions = true});
  if (!out) return core::fail("解析盘点 JSON 失败: " + out.error());
  // The result carries the trimmed path, and its fileName is derived from that too.
  return read_inspect_output(*out, p);
}

// Keys appear in the order they are assigned. Entries of the lists keep the order in which they
// were read, while the three count maps come out sorted by name.
ordered_json sketch_inspect_json(const SketchInspectResult& r) {
  ordered_json j = ordered_json::object();
  j["srcPath"] = r.srcPath;
  j["fileName"] = r.fileName;
  j["version"] = r.version;
  j["appVersion"] = r.appVersion;
  j["artboards"] = json::array_of(r.artboards, [](const SketchArtboard& b) {
    ordered_json a = ordered_json::object();
    a["index"] = b.index;
    a["name"] = b.name;
    a["page"] = b.page;
    a["width"] = b.width;
    a["height"] = b.height;
    a["layerCount"] = b.layerCount;
    a["isLongPage"] = b.isLongPage;
    a["suggestedSkip"] = b.suggestedSkip;
    a["skipReason"] = b.skipReason;
    a["deviceKind"] = b.deviceKind;
    return a;
  });
  j["imageCount"] = r.imageCount;
  j["maskedCount"] = r.maskedCount;
  j["rotatedCount"] = r.rotatedCount;
  j["invisibleCount"] = r.invisibleCount;
  j["classes"] = count_map_json(r.classes);
  j["unknownClasses"] = count_map_json(r.unknownClasses);
  j["fonts"] = count_map_json(r.fonts);
  j["colors"] = json::array_of(r.colors, [](const SketchColor& c) {
    ordered_json o = ordered_json::object();
    o["color"] = c.color;
    o["count"] = c.count;
    return o;
  });
  j["fontSizes"] = json::array_of(r.fontSizes, [](const SketchFontSize& s) {
    ordered_json o = ordered_json::object();
    // A size that is not finite is sent as null, since JSON has no number for it.
    o["size"] = json::finite_or_null(s.size);
    o["count"] = s.count;
    return o;
  });
  j["warnings"] = r.warnings;
  return j;
}

}  // namespace quelt_lib::sketch
