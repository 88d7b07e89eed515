// Design-file inspection: the embedded inspection program run over a .sketch file, its output
// read leniently, and the suggestions (skip, long page, device) added for each artboard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "sketch/toolchain.hpp"

namespace quelt_lib::sketch {

struct SketchArtboard {
  uint64_t index = 0;
  std::string name;
  std::string page;
  double width = 375;
  double height = 812;
  uint64_t layerCount = 0;
  bool isLongPage = false;
  bool suggestedSkip = false;
  std::string skipReason;
  std::string deviceKind;
};

struct SketchColor {
  std::string color;
  uint64_t count = 0;
};

struct SketchFontSize {
  double size = 0;
  uint64_t count = 0;
};

struct SketchInspectResult {
  std::string srcPath;
  std::string fileName;
  std::string version;
  std::string appVersion;
  std::vector<SketchArtboard> artboards;
  uint64_t imageCount = 0;
  uint64_t maskedCount = 0;
  uint64_t rotatedCount = 0;
  uint64_t invisibleCount = 0;
  std::map<std::string, uint64_t> classes;
  std::map<std::string, uint64_t> unknownClasses;
  std::map<std::string, uint64_t> fonts;
  std::vector<SketchColor> colors;
  std::vector<SketchFontSize> fontSizes;
  std::vector<std::string> warnings;
};

// The program passed after "-c"; its arguments are the skill's scripts folder and the source.
extern const char kInspectProgram[];

inline constexpr const char kSketchFileMissing[] = "所选 .sketch 文件不存在";

// "空画板", "封面页", "规范/组件板", "状态变体板" or "": the first rule that matches.
std::string sketch_skip_reason(const std::string& name, uint64_t layerCount);
// Fills isLongPage, skipReason, suggestedSkip and deviceKind from the measured fields.
void add_suggestions(SketchArtboard& board);

// The program's output read by the lenient rules (a member of the wrong type counts as missing),
// with the suggestions added; srcPath is the trimmed path used.
SketchInspectResult read_inspect_output(const core::json::Value& out, const std::string& srcPath);

core::Result<SketchInspectResult> inspect_sketch_file(const std::string& srcPath,
                                                      const std::optional<std::string>& projectPath,
                                                      const PythonSearch& search = default_python_search());

// The same with the interpreter and skill folder a command has already found (the generation's
// hub page): the discovery is not run a second time within one command.
core::Result<SketchInspectResult> inspect_sketch_file_with(const std::string& srcPath, const PythonInterpreter& python,
                                                           const std::filesystem::path& skill);

core::json::ordered_json sketch_inspect_json(const SketchInspectResult& r);

}  // namespace quelt_lib::sketch
