/*
 * Turns a design file into served HTML pages by way of two Python scripts. run_sketch_conversion
 * drives the whole path: the dump script writes a JSON dump, select_artboards splits it into kept
 * and skipped boards, and the page script builds from a second dump that holds just the kept ones.
 * The preview server must be started before build_page_records, because the page URLs carry its
 * port. A failure in a script, in parsing or in the server ends the run with a message, while the
 * inspection for colors and font sizes and the writing of the hub page may fail without ending it.
 */
#include "sketch/generate.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/open_below.hpp"
#include "core/path_below.hpp"
#include "core/text.hpp"
#include "sketch/hub_page.hpp"
#include "sketch/inspect.hpp"
#include "sketch/toolchain.hpp"

namespace quelt_lib::sketch {

namespace fs = std::filesystem;
namespace json = core::json;
using json::ordered_json;

namespace {

std::string os_text(const std::error_code& ec) { return core::os_error_text(ec.value()); }

// A null from string_member becomes an empty text, so the callers need no test for an absent
// member.
std::string string_or_empty(const json::Value& v, std::string_view key) {
  const std::string* s = json::string_member(v, key);
  return s ? *s : std::string();
}

// Pads to two digits but never cuts: 1 gives p01.html and 100 gives p100.html. `k` counts from 1,
// so a caller adds one to its vector position.
std::string page_file_name(size_t k) {
  std::string n = std::to_string(k);
  if (n.size() < 2) n.insert(0, 2 - n.size(), '0');
  return "p" + n + ".html";
}

// Pages of an earlier run with more artboards must not survive; other files stay. Opened and
// removed through descriptors: a link planted below `root` is neither followed nor a way out.
void remove_old_pages(const fs::path& root, const fs::path& pages) {
  // If the folder cannot be opened, nothing is removed and the conversion goes on.
  core::OpenedBelow dir = core::open_below(root, pages.lexically_relative(root).native(), {.directory = true});
  if (!dir.fd.open()) return;
  // closedir also closes the descriptor given to fdopendir. The stream therefore gets a duplicate,
  // and dir.fd stays open for the fstatat and unlinkat calls below.
  const int listed = ::dup(dir.fd.get());
  if (listed < 0) return;
  DIR* d = ::fdopendir(listed);
  // fdopendir takes the descriptor over only when it succeeds, so on failure the duplicate has to
  // be closed here.
  if (d == nullptr) {
    ::close(listed);
    return;
  }
  // Names are gathered first and removed after the listing has ended, since POSIX does not settle
  // what readdir returns for entries that change meanwhile.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The size test asks for at least one byte before the extension: "a.html" is taken, a file
    // called just ".html" stays.
    if (name.size() > 5 && name.ends_with(".html")) names.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW examines the entry itself, so a link named like a page is removed as a
    // link and its target is untouched. Folders are passed over, as unlinkat with no flag does not
    // remove them.
    if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      (void)::unlinkat(dir.fd.get(), name.c_str(), 0);
    }
  }
}

// What a conversion writes stays below this folder, reached through no link: the project when
// the work folder is its default one inside it, else the work folder itself.
fs::path write_root(const std::string& outDir, const std::optional<std::string>& projectPath, const fs::path& work) {
  // Has to branch the same way as sketch_work_dir. With a blank outDir and project "/p", the work
  // folder is /p/产出/prototype-x and the root is /p, so the folders between them are subject to the
  // check as well. In the other cases root and work folder are the same path.
  if (core::text::trim(outDir).empty() && projectPath && !core::text::is_blank(*projectPath)) {
    return fs::path(std::string(core::text::trim(*projectPath)));
  }
  return work;
}

}  // namespace

// Only srcPath is required. The other fields keep their defaults, which have a meaning later: no
// indices keeps all artboards, and a blank title falls back to the file's stem.
SketchGenerateReq read_generate_req(const json::Value& v) {
  SketchGenerateReq req;
  json::RecordReader r(v, "struct SketchGenerateReq");
  r.each({"srcPath", "selectedIndices", "title", "outDir", "projectPath"},
         [&](std::string_view key, const json::Value& val) {
           if (key == "srcPath") req.srcPath = json::read_string(val);
           else if (key == "title") req.title = json::read_string(val);
           else if (key == "outDir") req.outDir = json::read_string(val);
           else if (key == "projectPath") req.projectPath = json::read_nullable(val, json::read_string);
           else {
             // Reached for selectedIndices, the one listed key not tested by name; a key added to
             // the list needs its own branch above this one.
             for (const json::Value& i : json::read_array(val)) req.selectedIndices.push_back(json::read_u64(i));
           }
         });
  r.require({"srcPath"});
  return req;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the reply.
ordered_json sketch_generate_json(const SketchGenerateResult& r) {
  ordered_json j = ordered_json::object();
  j["outDir"] = r.outDir;
  j["dumpPath"] = r.dumpPath;
  j["htmlDir"] = r.htmlDir;
  j["previewPort"] = r.previewPort;
  j["previewBaseUrl"] = r.previewBaseUrl;
  j["indexUrl"] = r.indexUrl;
  j["pages"] = prototype_pages_json(r.pages);
  j["skippedNames"] = r.skippedNames;
  j["log"] = r.log;
  return j;
}

// The result names a folder and serves as the fallback title. "a.b.sketch" gives "a.b", and
// ".sketch" stays whole.
std::string sketch_stem(const fs::path& src) {
  const std::string stem = src.stem().native();
  if (!core::text::is_valid_utf8(stem) || core::text::is_blank(stem)) return "sketch";
  return stem;
}

// A given outDir is used without the stem, so two designs sent to the same outDir write to the
// same dump and page names. A change in the order of these cases must be matched in write_root.
fs::path sketch_work_dir(const std::string& outDir, const std::optional<std::string>& projectPath,
                         const std::string& stem) {
  const std::string_view out = core::text::trim(outDir);
  if (!out.empty()) return fs::path(std::string(out));
  if (projectPath && !core::text::is_blank(*projectPath)) {
    return fs::path(std::string(core::text::trim(*projectPath))) / "产出" / ("prototype-" + stem);
  }
  return core::app_data_dir() / "sketch-work" / stem;
}

// An artboard is identified by its 0-based position in the dump. With four boards and `selected`
// {3, 1, 1}, the set drops the repeat, boards 1 and 3 are kept, and the names of 0 and 2 are
// skipped; a position past the end matches nothing. `records` and `kept` grow together, so the
// k-th record describes the k-th kept element.
ArtboardSelection select_artboards(const std::vector<json::Value>& artboards, const std::vector<uint64_t>& selected) {
  const std::set<uint64_t> wanted(selected.begin(), selected.end());
  ArtboardSelection s;
  for (size_t j = 0; j < artboards.size(); ++j) {
    const json::Value& board = artboards[j];
    std::string name = string_or_empty(board, "name");
    if (!wanted.empty() && !wanted.contains(j)) {
      s.skippedNames.push_back(std::move(name));
      continue;
    }
    SelectedArtboard rec;
    rec.name = std::move(name);
    rec.page = string_or_empty(board, "page");
    rec.index = j;
    // The dump names its sizes "w" and "h", unlike the inspection output with "width" and
    // "height".
    rec.width = json::number_member(board, "w").value_or(375);
    rec.height = json::number_member(board, "h").value_or(812);
    s.records.push_back(std::move(rec));
    s.kept.push_back(board);
  }
  return s;
}

// `index` stays the dump position while `file` counts the kept boards from 1: records with indexes
// 1 and 3 become p01.html and p02.html. The names are computed, not read from the folder, so they
// rely on the page script numbering the selected dump in the same order.
std::vector<PrototypePage> build_page_records(const std::vector<SelectedArtboard>& records, const std::string& baseUrl,
                                              uint64_t t) {
  std::vector<PrototypePage> pages;
  pages.reserve(records.size());
  for (size_t k = 0; k < records.size(); ++k) {
    const SelectedArtboard& r = records[k];
    PrototypePage p;
    p.index = r.index;
    p.file = page_file_name(k + 1);
    p.title = r.name;
    p.page = r.page;
    p.deviceKind = sketch_device_kind(r.width);
    p.width = r.width;
    p.height = r.height;
    p.url = baseUrl + "/pages/" + p.file + "?t=" + std::to_string(t);
    pages.push_back(std::move(p));
  }
  return pages;
}

// Source, interpreter and skill folder are all settled before the first folder is created, so a
// missing one leaves the disk unchanged.
core::Result<SketchGenerateResult> run_sketch_conversion(const SketchGenerateReq& req, const PythonSearch& search) {
  const std::string p(core::text::trim(req.srcPath));
  std::error_code ec;
  if (p.empty() || !fs::is_regular_file(p, ec)) return core::fail(kSketchFileMissing);
  std::optional<PythonInterpreter> python = find_python3(search);
  if (!python) return core::fail("未检测到 Python 3");
  std::optional<fs::path> skill = find_sketch_skill_dir(req.projectPath);
  if (!skill) return core::fail("未找到 sketch-to-web 技能目录");
  const fs::path dumpScript = *skill / "scripts" / "sketch_dump.py";
  const fs::path pageScript = *skill / "scripts" / "gen_html.py";

  const std::string stem = sketch_stem(fs::path(p));
  const fs::path work = sketch_work_dir(req.outDir, req.projectPath, stem);
  const fs::path html = work / "html";
  const fs::path dump = work / "design-dump.json";
  const fs::path selectedDump = work / "design-dump-selected.json";
  const fs::path root = write_root(req.outDir, req.projectPath, work);
  // Both calls check just the paths named here, so a new output path has to be added to this list.
  const auto check_targets = [&]() -> core::Status {
    for (const fs::path& target : {html / "assets" / "img", html / "pages", html / "index.html", dump, selectedDump}) {
      if (core::Status below = core::check_path_below(root, target); !below) {
        return core::fail("创建输出目录失败: " + below.error());
      }
    }
    return {};
  };
  if (core::Status s = check_targets(); !s) return core::fail(s.error());
  // Creating html also creates the work folder and its missing parents. A folder that exists
  // already is no error, which lets a rerun reuse it.
  fs::create_directories(html, ec);
  if (ec) return core::fail("创建输出目录失败: " + os_text(ec));

  std::vector<std::string> logLines;
  // Two failures are kept apart: a script that could not be run, and one that ran but ended with a
  // failing status, whose stderr goes into the message.
  core::Result<ScriptRun> dumped = run_sketch_script(
      python->bin, {dumpScript.native(), "--src", p, "--out-dump", dump.native(), "--out-images",
                    (html / "assets" / "img").native()});
  if (!dumped) return core::fail("运行 sketch_dump.py 失败: " + dumped.error());
  logLines.emplace_back(core::text::trim(dumped->out));
  if (!dumped->status.success()) {
    return core::fail("sketch_dump.py 执行失败: " + std::string(core::text::trim(dumped->err)));
  }

  core::Result<std::string> dumpText = core::read_file(dump);
  if (!dumpText) return core::fail("读取 design-dump.json 失败: " + dumpText.error());
  core::Result<json::Value> parsed = json::parse(*dumpText, {.keep_duplicates = false, .track_positions = false});
  if (!parsed) return core::fail("解析 design-dump.json 失败: " + parsed.error());
  const json::Value* artboards = json::array_member(*parsed, "artboards");
  if (artboards == nullptr) return core::fail("design-dump.json 缺少 artboards 数组");

  ArtboardSelection selection = select_artboards(artboards->items(), req.selectedIndices);
  // Empty when the dump has no artboards or when none of the given indices matches one.
  if (selection.records.empty()) return core::fail("请至少勾选 1 个画板再生成");

  // `artboards` points into *parsed, so the move has to wait until select_artboards has made its
  // copies, and the pointer must not be used after it.
  json::Value trimmedDump = std::move(*parsed);
  for (json::Member& m : trimmedDump.members()) {
    // Other top-level members of the dump pass on to the page script as they were.
    if (m.key == "artboards") m.value = json::Value::array(std::move(selection.kept));
  }
  // The dump script ran in the work folder: look again before writing and removing there.
  if (core::Status s = check_targets(); !s) return core::fail(s.error());
  core::Status written = core::atomic_write(selectedDump, json::to_compact(json::to_nlohmann(trimmedDump)));
  if (!written) return core::fail("写入筛选 dump 失败: " + written.error());

  // Has to come before the page script, or it would delete the new pages. Without it, a run with 3
  // artboards after one with 5 would leave p04.html and p05.html behind.
  remove_old_pages(root, html / "pages");
  const std::string title = core::text::is_blank(req.title) ? stem : std::string(core::text::trim(req.title));

  core::Result<ScriptRun> generated = run_sketch_script(
      python->bin, {pageScript.native(), "--dump", selectedDump.native(), "--out", html.native(), "--title", title});
  if (!generated) return core::fail("运行 gen_html.py 失败: " + generated.error());
  logLines.emplace_back(core::text::trim(generated->out));
  if (!generated->status.success()) {
    return core::fail("gen_html.py 执行失败: " + std::string(core::text::trim(generated->err)));
  }

  // The server is given the html folder, so "/index.html" and "/pages/" in the URLs are relative
  // to it.
  core::Result<uint16_t> port = start_preview_server(html);
  QUELT_RETURN_IF_ERROR(port);

  SketchGenerateResult result;
  // One stamp goes into the index URL and every page URL, so a later run yields addresses a
  // browser has not cached.
  const uint64_t t = core::now_ms();
  result.outDir = path_text(work);
  result.dumpPath = path_text(dump);
  result.htmlDir = path_text(html);
  result.previewPort = *port;
  result.previewBaseUrl = preview_base_url(*port);
  result.indexUrl = result.previewBaseUrl + "/index.html?t=" + std::to_string(t);
  result.pages = build_page_records(selection.records, result.previewBaseUrl, t);
  result.skippedNames = std::move(selection.skippedNames);

  std::vector<SketchColor> colors;
  std::vector<SketchFontSize> sizes;
  // A failed inspection leaves both lists empty, and the hub page is rendered without them.
  if (core::Result<SketchInspectResult> inspected = inspect_sketch_file_with(req.srcPath, *python, *skill)) {
    colors = std::move(inspected->colors);
    sizes = std::move(inspected->fontSizes);
  }
  // A hub page that cannot be written leaves the script's own index in place; the pages still serve.
  if (core::check_path_below(root, html / "index.html")) {
    (void)core::atomic_write(html / "index.html",
                             render_hub_page(title, result.pages, result.skippedNames, colors, sizes));
  }

  // Empty outputs are passed over, so a newline stands only between two texts: "" and "b" give
  // "b".
  for (const std::string& line : logLines) {
    if (line.empty()) continue;
    if (!result.log.empty()) result.log += "\n";
    result.log += line;
  }
  return result;
}

}  // namespace quelt_lib::sketch
