// The design-conversion toolchain: the Python 3 interpreter, its Playwright package and the
// sketch-to-web skill folder, found afresh on every command, and the one way a skill script runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace quelt_lib::sketch {

struct PythonInterpreter {
  std::string bin;      // the candidate as it was tried, not resolved
  std::string version;  // "Python 3.12.4"
};

// The candidates tried in order, and the PATH their bare names are looked up on (none: ours).
struct PythonSearch {
  std::vector<std::string> candidates;
  std::optional<std::string> path;
};
PythonSearch default_python_search();

std::optional<PythonInterpreter> find_python3(const PythonSearch& search = default_python_search());
bool has_playwright(const std::string& bin);
std::optional<std::filesystem::path> find_sketch_skill_dir(const std::optional<std::string>& projectPath);

struct SketchEnv {
  bool pythonOk = false;
  std::string pythonBin;
  std::string pythonVersion;
  bool playwrightOk = false;
  bool skillOk = false;
  std::string skillDir;
  bool htmlTemplateOk = false;
  bool vueTemplateOk = false;
};
SketchEnv sketch_env(const std::optional<std::string>& projectPath,
                     const PythonSearch& search = default_python_search());
core::json::ordered_json sketch_env_json(const SketchEnv& env);

struct ScriptRun {
  core::ExitStatus status;
  std::string out;  // lossy UTF-8
  std::string err;
};

// `bin` with exactly `args`, PYTHONUTF8=1 added, stdin empty, no time limit; each stream keeps
// its first 16 MiB and the rest is drained and dropped. Fails with the OS error when it cannot start.
core::Result<ScriptRun> run_sketch_script(const std::string& bin, const std::vector<std::string>& args);

// Trimmed standard error (of a Python traceback its last line), or trimmed standard output when
// that is blank.
std::string script_complaint(const ScriptRun& run);

// "phone" below 600, "tablet" below 960, else "pc".
std::string sketch_device_kind(double width);

// Paths as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& p);

}  // namespace quelt_lib::sketch
