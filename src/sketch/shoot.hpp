// Page screenshots: the skill's shoot.py over a generation's pages, served with the screenshots
// folder on one preview server, its report sorted into three lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "sketch/toolchain.hpp"

namespace quelt_lib::sketch {

struct SketchShootReq {
  std::string htmlDir;
  std::vector<std::string> pages;
  std::string outDir;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<std::string> projectPath;
};
SketchShootReq read_shoot_req(const core::json::Value& v);

struct SketchShot {
  std::string page;
  std::string file;
  std::string path;
  std::string url;
};

struct ShootReport {
  std::vector<std::string> badResponses;
  std::vector<std::string> pageErrors;
  std::vector<std::string> failures;
};

struct SketchShootResult {
  std::string screensDir;
  std::vector<SketchShot> shots;
  ShootReport report;
  std::string log;
};
core::json::ordered_json sketch_shoot_json(const SketchShootResult& r);

// Trimmed, every trailing ".html" removed, empty names dropped; order kept.
std::vector<std::string> normalize_shoot_pages(const std::vector<std::string>& pages);
ShootReport parse_shoot_output(const std::string& text);

// 320..1920 (430 when none) and 480..2400 (900 when none).
uint32_t shoot_width(std::optional<uint32_t> width);
uint32_t shoot_height(std::optional<uint32_t> height);

core::Result<SketchShootResult> run_sketch_shoot(const SketchShootReq& req,
                                                 const PythonSearch& search = default_python_search());

}  // namespace quelt_lib::sketch
