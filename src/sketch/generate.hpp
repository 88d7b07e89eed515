// HTML generation from a design file: the skill's dump and page scripts run into a work folder,
// only the ticked artboards kept between them, the hub page added and the folder served.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "sketch/preview_server.hpp"
#include "sketch/toolchain.hpp"

namespace quelt_lib::sketch {

struct SketchGenerateReq {
  std::string srcPath;
  std::vector<uint64_t> selectedIndices;
  std::string title;
  std::string outDir;
  std::optional<std::string> projectPath;
};
SketchGenerateReq read_generate_req(const core::json::Value& v);

struct SketchGenerateResult {
  std::string outDir;
  std::string dumpPath;
  std::string htmlDir;
  uint16_t previewPort = 0;
  std::string previewBaseUrl;
  std::string indexUrl;
  std::vector<PrototypePage> pages;
  std::vector<std::string> skippedNames;
  std::string log;
};
core::json::ordered_json sketch_generate_json(const SketchGenerateResult& r);

// The file name without its last extension, kept as it is unless it is blank or not UTF-8
// ("sketch" then); a leading dot starts no extension.
std::string sketch_stem(const std::filesystem::path& src);

// outDir trimmed; else <project>/产出/prototype-<stem>; else <app data>/sketch-work/<stem>.
std::filesystem::path sketch_work_dir(const std::string& outDir, const std::optional<std::string>& projectPath,
                                      const std::string& stem);

struct SelectedArtboard {
  std::string name;
  std::string page;
  uint64_t index = 0;
  double width = 375;
  double height = 812;
};

// The artboards of the dump kept by `selected` (all when it is empty), in dump order, with the
// names of those left out; `kept` gets a copy of each kept element.
struct ArtboardSelection {
  std::vector<SelectedArtboard> records;
  std::vector<core::json::Value> kept;
  std::vector<std::string> skippedNames;
};
ArtboardSelection select_artboards(const std::vector<core::json::Value>& artboards,
                                   const std::vector<uint64_t>& selected);

// p01.html, p02.html, … p100.html for the selected records, in order, with URLs under baseUrl.
std::vector<PrototypePage> build_page_records(const std::vector<SelectedArtboard>& records,
                                              const std::string& baseUrl, uint64_t t);

core::Result<SketchGenerateResult> run_sketch_conversion(const SketchGenerateReq& req,
                                                         const PythonSearch& search = default_python_search());

}  // namespace quelt_lib::sketch
