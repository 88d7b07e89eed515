/*
 * Detects the tools by running short probe processes and looking at the file system, and runs
 * skill scripts with a given interpreter. find_python3 walks the candidates and asks
 * python3_version, which remembers its answers in g_known; the Playwright and folder checks
 * remember nothing. sketch_env gathers all of this into one status, while run_sketch_script and
 * script_complaint serve a real run and the wording of its failure. A tool that is not found is an
 * empty optional or a false flag, not an error.
 */
#include "sketch/toolchain.hpp"

#include <sys/stat.h>

#include <ctime>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "sketch/mount.hpp"

namespace quelt_lib::sketch {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The probes add nothing to the environment.
std::optional<core::ProcessResult> probe(const std::string& program, std::vector<std::string> args) {
  core::ProcessSpec spec;
  spec.argv.push_back(program);
  for (std::string& a : args) spec.argv.push_back(std::move(a));
  spec.stdout_limit = 64 << 10;
  spec.stderr_limit = 64 << 10;
  core::Result<core::ProcessResult> r = core::run_process(spec);
  // Nothing means the program could not be run; a non-zero exit still returns a result, so callers
  // must check the status too.
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string trimmed_text(const std::string& bytes) {
  return std::string(core::text::trim(core::text::from_utf8_lossy(bytes)));
}

// A probe's answer for an interpreter file unchanged since: a conversion asks on every run, and
// each probe is an interpreter start. A file changed within the last seconds is asked again, so
// that one rewritten within a tick of the file system's clock is never taken for the old one.
struct KnownInterpreter {
  struct stat st {};
  std::string version;
};
constexpr int kSettledSeconds = 2;
// Guards g_known for the lookup and the insert but is not held during the probe. Two threads may
// therefore probe the same file at once, and the later insert replaces the earlier.
std::mutex g_known_mu;
// Keyed by resolved path. Only Python 3 answers are stored, so a refused file is asked again on
// every call.
std::unordered_map<std::string, KnownInterpreter> g_known;

// The version of the interpreter at `file` (a resolved path), or nothing when it is no Python 3.
std::optional<std::string> python3_version(const std::string& file) {
  // Taken before the probe: if the file is replaced meanwhile, the older status is stored and will
  // not match the new file on the next call.
  struct stat st {};
  const bool seen = ::stat(file.c_str(), &st) == 0;
  if (seen) {
    std::lock_guard lock(g_known_mu);
    if (auto it = g_known.find(file); it != g_known.end() && core::same_file_status(it->second.st, st)) return it->second.version;
  }
  // Also read before the probe, so that its running time does not count as age: a file changed 1
  // second ago would seem 4 seconds old after a 3 second probe.
  struct timespec clock {};
  ::clock_gettime(CLOCK_REALTIME, &clock);
  std::optional<core::ProcessResult> r = probe(file, {"--version"});
  if (!r || !r->status.success()) return std::nullopt;
  std::string version = trimmed_text(r->stdout_bytes);
  // Older interpreters print their version to standard error.
  if (version.empty()) version = trimmed_text(r->stderr_bytes);
  // Needed because a candidate such as "python" may be version 2: "Python 2.7.18" is refused and
  // the search goes on.
  if (version.find("Python 3") == std::string::npos) return std::nullopt;
  // Without a status from stat there is nothing to compare later, so the answer is used but not
  // stored.
  if (seen && core::settled_before(st, clock, kSettledSeconds)) {
    std::lock_guard lock(g_known_mu);
    g_known.insert_or_assign(file, KnownInterpreter{st, version});
  }
  return version;
}

}  // namespace

// The name on the PATH comes first, then fixed places that a short PATH may lack, and last
// "python", whose version is the least certain.
PythonSearch default_python_search() {
  return {{"python3", "/opt/homebrew/bin/python3", "/usr/local/bin/python3", "/usr/bin/python3", "python"}, std::nullopt};
}

std::optional<PythonInterpreter> find_python3(const PythonSearch& search) {
  for (const std::string& candidate : search.candidates) {
    // Found once here (the search's PATH, else the process's), so the probe and its cache key
    // name the same file.
    std::optional<fs::path> found = core::find_in_path(candidate, search.path);
    if (!found) continue;
    std::optional<std::string> version = python3_version(found->native());
    if (!version) continue;
    return PythonInterpreter{candidate, std::move(*version)};
  }
  return std::nullopt;
}

// Shows only that the package can be imported by this interpreter. The browser it drives is not
// checked, so a screenshot run can still fail afterwards.
bool has_playwright(const std::string& bin) {
  std::optional<core::ProcessResult> r = probe(bin, {"-c", "import playwright"});
  return r && r->status.success();
}

// The order is the precedence: folders inside the project, then one beside it, then the one under
// the home directory.
std::optional<fs::path> find_sketch_skill_dir(const std::optional<std::string>& projectPath) {
  std::vector<fs::path> candidates;
  if (projectPath && !core::text::is_blank(*projectPath)) {
    const fs::path p(std::string(core::text::trim(*projectPath)));
    candidates.push_back(p / ".agents" / "skills" / "sketch-to-web");
    candidates.push_back(p / "sketch-to-web");
    // The sibling of "/work/app" is "/work/sketch-to-web". A root path or a single relative name
    // such as "app" has no usable parent and adds no candidate.
    if (p.has_relative_path() && p.has_parent_path() && p.parent_path() != p) {
      candidates.push_back(p.parent_path() / "sketch-to-web");
    }
  }
  if (std::optional<fs::path> home = core::home_dir()) {
    candidates.push_back(*home / ".gemini" / "config" / "skills" / "sketch-to-web");
  }
  for (const fs::path& c : candidates) {
    // Both scripts must be there, so an incomplete folder is passed over for the next one.
    // shoot.py is not asked for, which is why run_sketch_shoot checks it itself.
    if (is_file(c / "scripts" / "sketch_dump.py") && is_file(c / "scripts" / "gen_html.py")) return c;
  }
  return std::nullopt;
}

SketchEnv sketch_env(const std::optional<std::string>& projectPath, const PythonSearch& search) {
  SketchEnv env;
  if (std::optional<PythonInterpreter> py = find_python3(search)) {
    env.pythonOk = true;
    env.pythonBin = py->bin;
    env.pythonVersion = py->version;
    // Asked of the interpreter just found; without one the flag stays false and no probe runs.
    env.playwrightOk = has_playwright(py->bin);
  }
  if (std::optional<fs::path> skill = find_sketch_skill_dir(projectPath)) {
    env.skillOk = true;
    env.skillDir = path_text(*skill);
  }
  env.htmlTemplateOk = prototype_template_dir("html", projectPath).has_value();
  env.vueTemplateOk = prototype_template_dir("vue", projectPath).has_value();
  return env;
}

core::json::ordered_json sketch_env_json(const SketchEnv& env) {
  core::json::ordered_json j = core::json::ordered_json::object();
  j["pythonOk"] = env.pythonOk;
  j["pythonBin"] = env.pythonBin;
  j["pythonVersion"] = env.pythonVersion;
  j["playwrightOk"] = env.playwrightOk;
  j["skillOk"] = env.skillOk;
  j["skillDir"] = env.skillDir;
  j["htmlTemplateOk"] = env.htmlTemplateOk;
  j["vueTemplateOk"] = env.vueTemplateOk;
  return j;
}

core::Result<ScriptRun> run_sketch_script(const std::string& bin, const std::vector<std::string>& args) {
  core::ProcessSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(bin);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // Makes Python write UTF-8 whatever the locale is. The streams are decoded as UTF-8 below, and
  // parse_shoot_output compares them with Chinese headings.
  spec.env_set["PYTHONUTF8"] = "1";
  core::Result<core::ProcessResult> r = core::run_process(spec);
  // Only a failure to run the script is an error here; a script that exits with non-zero returns
  // normally, and the caller must look at its status.
  QUELT_RETURN_IF_ERROR(r);
  return ScriptRun{r->status, core::text::from_utf8_lossy(r->stdout_bytes), core::text::from_utf8_lossy(r->stderr_bytes)};
}

std::string script_complaint(const ScriptRun& run) {
  std::string_view err = core::text::trim(run.err);
  if (err.empty()) return std::string(core::text::trim(run.out));
  // A traceback's last line names the error; the frames above it mean nothing to the user.
  if (err.starts_with("Traceback (most recent call last):")) {
    // The text is already trimmed, so the last line feed stands before the final line: a traceback
    // ending in "ValueError: bad" gives just that. If other output precedes the traceback, the
    // whole text is returned.
    const size_t cut = err.rfind('\n');
    if (cut != std::string_view::npos) return std::string(core::text::trim(err.substr(cut + 1)));
  }
  return std::string(err);
}

std::string sketch_device_kind(double width) {
  // Each bound belongs to the larger kind: 600 is "tablet" and 960 is "pc".
  if (width < 600) return "phone";
  if (width < 960) return "tablet";
  return "pc";
}

std::string path_text(const fs::path& p) { return core::text::from_utf8_lossy(p.native()); }

}  // namespace quelt_lib::sketch
