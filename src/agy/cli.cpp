/*
 * Locates the agy, codex and claude programs, asks them for their versions and runs agy commands.
 * The search for agy always gives an answer, at worst the bare name, and passes over an unusable
 * manual path. For the other two a pinned path is binding: a bad pin is an error, and only without
 * one are PATH, the login shell's PATH and common folders tried. Pins live in a JSON file that is
 * read again for each lookup and changed under a lock. The status list turns failures into rows,
 * so one missing program does not hide the others.
 */
#include "agy/cli.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "agy/paths.hpp"
#include "core/args.hpp"
#include "core/fs.hpp"
#include "core/lines.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace quelt_lib::runtime {

namespace fs = std::filesystem;
using core::json::ordered_json;

namespace {

// These values leave the program as the `source` field of agy_path_info_json and also choose the
// text in agy_detail, so a change here changes the output.
constexpr const char* kManual = "manual";
constexpr const char* kPathSource = "path";
constexpr const char* kKnown = "known";
constexpr const char* kFallback = "fallback";

// Shown to the user at the start of an engine's detail text. A find through the login shell
// carries the PATH label too.
constexpr const char* kLabelPinned = "手动指定";
constexpr const char* kLabelPath = "PATH";
constexpr const char* kLabelCommon = "常见目录";

std::string decoded_trimmed(std::string_view bytes) {
  // Copied into a string at once, because a view into the decoded temporary would dangle after
  // this statement.
  return std::string(core::text::trim(core::text::from_utf8_lossy(bytes)));
}

// Lines split at "\n", a "\r" before the end removed, each trimmed.
std::vector<std::string> trimmed_lines(std::string_view bytes) {
  // Kept in a named variable because the loop's views point into it.
  const std::string text = core::text::from_utf8_lossy(bytes);
  std::vector<std::string> lines;
  for (std::string_view line : core::text::split_lines(text)) lines.emplace_back(core::text::trim(line));
  return lines;
}

// The test for agy, which asks for no execute permission; codex and claude go through
// is_executable_file.
bool is_regular_file(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec);
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  if (path.empty() || stat(path.c_str(), &st) != 0) return false;
  // stat follows links, so a link to a program passes. One execute bit for owner, group or others
  // is enough, which does not prove that this user may run it.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The extension as the locator understands it: after the last "." of the file name, unless that
// dot starts the name or the name is "..".
std::string extension_of(const std::string& path) {
  // Cut at the slash first, so a dot in a folder name is no extension: "/a.b/tool" gives "",
  // "x.y.CMD" gives "CMD" and ".bat" gives "".
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name == "..") return "";
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

// A batch script is run by cmd.exe and moves into the arguments. Callers must therefore put `args`
// before their own and must not take `program` for the file found.
AgyLocation command_form(const std::string& path, const char* source) {
  const std::string ext = core::text::ascii_lower(extension_of(path));
  if (ext == "cmd" || ext == "bat") return {"cmd.exe", {"/c", path}, source};
  return {path, {}, source};
}

// The first of the lines that passes `accept`.
std::optional<std::string> first_line(const std::string& bytes, bool (*accept)(const std::string&)) {
  // Both predicates in use refuse an empty path, so blank lines are skipped without a test of
  // their own.
  for (const std::string& line : trimmed_lines(bytes)) {
    if (accept(line)) return line;
  }
  return std::nullopt;
}

// Any id but "codex" gets the second name, so callers must have limited the id to the two engines.
std::string engine_name(std::string_view id) { return id == "codex" ? "Codex" : "Claude Code"; }

// A login shell reads the user's profile, so its PATH can hold folders that a process started from
// the desktop never received. Every failure gives "", which resolve_engine takes as "skip this
// step".
std::string login_shell_path() {
  std::optional<std::string> shell = core::args::env_text("SHELL");
  core::ProcessSpec spec;
  // The single quotes around the whole command are absent on purpose of the argument list: `$PATH`
  // reaches the shell untouched and is expanded there, after the profile has run.
  spec.argv = {shell ? *shell : std::string("/bin/sh"), "-l", "-c", "printf '%s' \"$PATH\""};
  spec.timeout = kLoginShellTimeout;
  spec.stderr_limit = 0;
  auto result = core::run_process(spec);
  if (!result.ok() || result->timed_out || !result->status.success()) return "";
  return decoded_trimmed(result->stdout_bytes);
}

// The order is the order of preference, since resolve_engine takes the first folder with a match.
std::vector<fs::path> common_folders(std::string_view id) {
  std::vector<fs::path> folders;
  if (std::optional<fs::path> home = core::home_dir()) {
    folders.push_back(*home / ".local/bin");
    folders.push_back(*home / ".npm-global/bin");
    if (id == "claude") folders.push_back(*home / ".claude/local");
    std::error_code ec;
    // Each installed Node version has its own bin folder. A missing .nvm sets the error and the
    // loop does not run; the versions come in the order the file system lists them.
    for (fs::directory_iterator it(*home / ".nvm/versions/node", ec), end; !ec && it != end; it.increment(ec)) {
      folders.push_back(it->path() / "bin");
    }
  }
  folders.emplace_back("/opt/homebrew/bin");
  folders.emplace_back("/usr/local/bin");
  return folders;
}

// Gives every row the same six keys; a version that is not known is written as null, not left out.
ordered_json engine_info(std::string_view id, std::string_view name, bool available, const std::string& path,
                         const std::optional<std::string>& version, const std::string& detail) {
  ordered_json info;
  info["id"] = id;
  info["name"] = name;
  info["available"] = available;
  info["path"] = path;
  info["version"] = core::json::or_null(version);
  info["detail"] = detail;
  return info;
}

// "manual-invalid" comes from agy_path_info, not from the search. Call this only after a
// successful probe, as each text says the check passed.
std::string agy_detail(const std::string& source) {
  if (source == kPathSource) return "来自系统 PATH，版本检测通过";
  if (source == kKnown) return "来自默认安装位置，版本检测通过";
  if (source == kManual) return "手动指定路径，版本检测通过";
  if (source == "manual-invalid") return "手动路径无效，已按自动检测位置验证通过";
  return "版本检测通过";
}

// Two pins written at once must not lose each other: read, change and write under one lock.
std::mutex& engines_file_lock() {
  // A function-local static is created safely on first use, even by two threads at once.
  static std::mutex mu;
  return mu;
}

}  // namespace

// ---- agy --------------------------------------------------------------------------------------

AgyLocation locate_agy_cli(std::string_view agyPath) {
  const std::string manual(core::text::trim(agyPath));
  // A manual path that is no file is not an error here: the search goes on, and agy_path_info
  // reports that the setting was passed over.
  if (!manual.empty() && is_regular_file(manual)) return command_form(manual, kManual);

  core::ProcessSpec which;
  which.argv = {"which", "agy"};
  which.timeout = kWhichTimeout;
  auto found = core::run_process(which);
  if (found.ok() && !found->timed_out && found->status.success()) {
    // Testing each line keeps any message that `which` prints from being taken for a path.
    if (auto line = first_line(found->stdout_bytes, &is_regular_file)) return command_form(*line, kPathSource);
  }

  // Fixed places for when PATH does not lead to agy, tried in this order with the home folder's
  // first.
  std::vector<fs::path> known;
  if (std::optional<fs::path> home = core::home_dir()) {
    known.push_back(core::agy_paths::agy_binary(core::agy_paths::gemini_dir_in(*home)));
    known.push_back(*home / ".local/bin/agy");
  }
  known.emplace_back("/opt/homebrew/bin/agy");
  known.emplace_back("/usr/local/bin/agy");
  for (const fs::path& candidate : known) {
    if (is_regular_file(candidate.string())) return command_form(candidate.string(), kKnown);
  }
  // Nothing was found, so the system's own lookup gets the bare name; if that fails as well, the
  // error appears when the process is started.
  return {"agy", {}, kFallback};
}

// On success the answer is stdout, or stderr when stdout is empty, and may be "". On failure the
// first text there is becomes the error, stderr before stdout, with the exit code as the last
// resort.
core::Result<std::string> run_agy_cli(std::string_view agyPath, const std::vector<std::string>& args) {
  const AgyLocation location = locate_agy_cli(agyPath);
  core::ProcessSpec spec;
  spec.argv.push_back(location.program);
  // The locator's arguments come first: for a batch script the line is `cmd.exe /c <script>
  // update`.
  spec.argv.insert(spec.argv.end(), location.args.begin(), location.args.end());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = kAgyRunTimeout;
  auto result = core::run_process(spec);
  if (!result.ok()) return core::fail("无法启动 agy: " + result.error());
  const std::string out = decoded_trimmed(result->stdout_bytes);
  const std::string err = decoded_trimmed(result->stderr_bytes);
  // Tested before the status and the texts, so the partial output of a stopped run is not returned
  // as its result.
  if (result->timed_out) {
    return core::fail("执行失败，退出码 无（运行超过 " + std::to_string(kAgyRunTimeout.count()) + " 秒已终止）");
  }
  if (result->status.success()) return out.empty() ? err : out;
  if (!err.empty()) return core::fail(err);
  if (!out.empty()) return core::fail(out);
  return core::fail("执行失败，退出码 " + result->status.code_text());
}

AgyPathInfo agy_path_info(std::string_view agyPath) {
  const AgyLocation location = locate_agy_cli(agyPath);
  AgyPathInfo info;
  info.source = location.source;
  // The setting was filled in but something else was chosen. With a missing /x/agy and a hit on
  // PATH, the display is the PATH file and the source is "manual-invalid".
  if (!core::text::trim(agyPath).empty() && location.source != kManual) info.source = "manual-invalid";
  info.display = location.program;
  // Shows the script itself, which command_form puts last, instead of cmd.exe.
  if (location.program == "cmd.exe" && !location.args.empty()) info.display = location.args.back();
  return info;
}

ordered_json agy_path_info_json(const AgyPathInfo& info) {
  ordered_json j;
  j["display"] = info.display;
  j["source"] = info.source;
  return j;
}

// The caller supplies the session count; it is tested once, before the update starts.
core::Result<std::string> agy_update(std::string_view agyPath, size_t activeSessions) {
  if (activeSessions != 0) {
    return core::fail("仍有 " + std::to_string(activeSessions) +
                      " 个会话在运行，请先关闭所有终端标签再执行更新（agy 可执行文件被占用时无法替换）");
  }
  auto result = run_agy_cli(agyPath, {"update"});
  if (!result.ok()) return result;
  // A run that succeeds without output still gives the user a text.
  if (result->empty()) return std::string("更新完成");
  return result;
}

// Inside single quotes a POSIX shell treats every character literally except the quote itself.
// That one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
// Empty text gives '', which is still one argument.
std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// ---- Codex and Claude Code --------------------------------------------------------------------

fs::path cli_engines_path() { return core::app_data_dir() / "cli-engines.json"; }

// A missing, unreadable or malformed file counts as having no pins; callers get no error.
EngineOverrides read_engine_overrides(const fs::path& path) {
  EngineOverrides overrides;
  auto bytes = core::read_file(path);
  if (!bytes.ok() || !core::text::is_valid_utf8(*bytes)) return overrides;
  auto value = core::json::parse(*bytes, {.keep_duplicates = false});
  if (!value.ok()) return overrides;
  const core::json::Value* paths = core::json::object_member(*value, "paths");
  if (paths == nullptr) return overrides;
  for (const core::json::Member& m : paths->members()) {
    // One value that is not a string discards all pins, including those already read, so a damaged
    // file is not used in part.
    if (!m.value.is_string()) return EngineOverrides{};
    overrides.paths[m.key] = m.value.str();
  }
  return overrides;
}

std::optional<std::string> which_executable(std::string_view name, const std::optional<std::string>& pathValue) {
  core::ProcessSpec spec;
  // `which` itself is found on our own PATH, not on the one it is asked to search.
  std::optional<fs::path> which = core::find_in_path("which");
  spec.argv = {which ? which->string() : std::string("which"), std::string(name)};
  // Replaces PATH for the child only; without a value, `which` searches the PATH it inherits.
  if (pathValue) spec.env_set["PATH"] = *pathValue;
  spec.timeout = kWhichTimeout;
  spec.stderr_limit = 0;
  auto result = core::run_process(spec);
  if (!result.ok() || result->timed_out || !result->status.success()) return std::nullopt;
  return first_line(result->stdout_bytes, &is_executable_file);
}

// Runs from the most explicit source to the least and stops at the first match. Nothing is cached,
// so a new pin or installation counts at the next call.
core::Result<ResolvedEngine> resolve_engine(std::string_view id) {
  if (id != "codex" && id != "claude") return core::fail("不支持的执行引擎：" + std::string(id));
  const EngineOverrides pins = read_engine_overrides(cli_engines_path());
  if (auto it = pins.paths.find(std::string(id)); it != pins.paths.end()) {
    const std::string pinned(core::text::trim(it->second));
    // A blank pin counts as none. A filled one that cannot be run ends the search with an error,
    // so a different installation is not used unnoticed.
    if (!pinned.empty()) {
      if (is_executable_file(pinned)) return ResolvedEngine{pinned, kLabelPinned};
      return core::fail("手动配置的 " + std::string(id) + " 路径无效或不可执行：" + pinned);
    }
  }
  if (auto found = which_executable(id)) return ResolvedEngine{*found, kLabelPath};
  // Starting a login shell can take up to its timeout, so it is tried only after our own PATH has
  // failed.
  if (std::string shellPath = login_shell_path(); !shellPath.empty()) {
    if (auto found = which_executable(id, shellPath)) return ResolvedEngine{*found, kLabelPath};
  }
  for (const fs::path& folder : common_folders(id)) {
    const std::string candidate = (folder / std::string(id)).string();
    if (is_executable_file(candidate)) return ResolvedEngine{candidate, kLabelCommon};
  }
  return core::fail("未检测到 " + engine_name(id) + " CLI，请先安装或在设置中指定完整路径。");
}

core::Result<std::string> resolve_engine_path(std::string_view id) {
  auto resolved = resolve_engine(id);
  QUELT_RETURN_IF_ERROR(resolved);
  return resolved->path;
}

// Success means the program started, ended in time, exited with success and printed something; any
// other outcome becomes an error text for the row in cli_engines.
core::Result<std::string> probe_cli_version(const std::string& path) {
  core::ProcessSpec spec;
  spec.argv = {path, "--version"};
  spec.timeout = kVersionProbeTimeout;
  auto result = core::run_process(spec);
  if (!result.ok()) return core::fail("无法启动进程：" + result.error());
  if (result->timed_out) return core::fail("检测版本超时");
  const std::string out = decoded_trimmed(result->stdout_bytes);
  const std::string err = decoded_trimmed(result->stderr_bytes);
  if (!result->status.success()) {
    // The text is already trimmed, so if it is not empty its first line is not blank and front()
    // has an element.
    const std::string& shown = err.empty() ? out : err;
    if (!shown.empty()) {
      return core::fail(std::string(core::text::take_chars(trimmed_lines(shown).front(), 120)));
    }
    return core::fail("版本检测退出码 " + result->status.code_text());
  }
  // Falls back to stderr for programs that print their version there. The limit counts characters,
  // so a multi-byte one is not cut in half.
  for (const std::string& line : trimmed_lines(out.empty() ? err : out)) {
    if (!line.empty()) return std::string(core::text::take_chars(line, 80));
  }
  return core::fail("未返回版本信息");
}

// Always gives three rows, agy, codex and claude, in that order. The probes run one after another,
// so their waiting times add up.
ordered_json cli_engines(std::string_view agyPath) {
  ordered_json list = ordered_json::array();

  const AgyPathInfo agy = agy_path_info(agyPath);
  // A bare name that is no file gets its row at once, without a process being started.
  if (agy.source == kFallback && !is_regular_file(agy.display)) {
    list.push_back(engine_info("agy", "Antigravity (agy)", false, "", std::nullopt, "未在 PATH 或常见目录检测到 agy"));
  } else if (auto version = probe_cli_version(agy.display); version.ok()) {
    list.push_back(engine_info("agy", "Antigravity (agy)", true, agy.display, *version, agy_detail(agy.source)));
  } else {
    // The path stays visible when a real file failed its probe; the bare fallback name is no path
    // and is left blank.
    list.push_back(engine_info("agy", "Antigravity (agy)", false, agy.source == kFallback ? "" : agy.display,
                               std::nullopt, version.error()));
  }

  for (std::string_view id : {std::string_view("codex"), std::string_view("claude")}) {
    const std::string name = engine_name(id);
    auto resolved = resolve_engine(id);
    if (!resolved.ok()) {
      list.push_back(engine_info(id, name, false, "", std::nullopt, resolved.error()));
      continue;
    }
    auto version = probe_cli_version(resolved->path);
    if (version.ok()) {
      list.push_back(engine_info(id, name, true, resolved->path, *version,
                                 resolved->label + "，版本检测通过；作为交互终端运行"));
    } else {
      // Unlike an engine that was not found, this one keeps its path, so the user can see which
      // installation failed.
      list.push_back(engine_info(id, name, false, resolved->path, std::nullopt,
                                 resolved->label + "，但不可用：" + version.error()));
    }
  }
  return list;
}

// Checks the new path before anything is written, so a refused one leaves the stored pin as it
// was.
core::Status cli_set_path(std::string_view id, std::string_view rawPath) {
  if (id != "codex" && id != "claude") return core::fail("仅支持配置 codex 或 claude 的路径，收到：" + std::string(id));
  // Held from the read to the write: a second call in between would start from old pins and drop
  // the first one's change.
  std::lock_guard lock(engines_file_lock());
  const fs::path file = cli_engines_path();
  EngineOverrides pins = read_engine_overrides(file);
  const std::string path(core::text::trim(rawPath));
  // A blank path removes the pin and returns the engine to automatic detection.
  if (path.empty()) {
    pins.paths.erase(std::string(id));
  } else {
    // Applies the same conditions as is_executable_file, but one at a time, so that each failure
    // has its own message.
    struct stat st{};
    // A relative path would depend on the folder the process happens to run in.
    if (path.front() != '/') return core::fail("请填写可执行文件的完整绝对路径。");
    if (stat(path.c_str(), &st) != 0) return core::fail("指定路径不存在：" + path);
    if (!S_ISREG(st.st_mode)) return core::fail("指定路径必须是可执行文件，不能是目录。");
    if ((st.st_mode & 0111) == 0) return core::fail("指定文件没有可执行权限。");
    pins.paths[std::string(id)] = path;
  }

  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return core::fail("无法创建配置目录：" + core::os_error_text(ec.value()));

  // Made an object explicitly, so that with no pins left the file holds `{}` under "paths" rather
  // than null.
  ordered_json paths = ordered_json::object();
  for (const auto& [engine, pinned] : pins.paths) {  // std::map: ascending key order
    // Entries for other ids in the file are dropped at this write.
    if (engine == "codex" || engine == "claude") paths[engine] = pinned;
  }
  ordered_json doc;
  doc["paths"] = std::move(paths);
  core::Status written = core::atomic_write(file, core::json::to_pretty(doc));
  if (!written.ok()) return core::fail("无法保存引擎配置：" + written.error());
  return {};
}

// Returns names only, not values, so the result can be shown without exposing a key. A variable
// that is set but empty counts too.
std::vector<std::string> agy_env_conflicts() {
  std::vector<std::string> names;
  for (const char* name : {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL"}) {
    if (std::getenv(name) != nullptr) names.emplace_back(name);
  }
  return names;
}

}  // namespace quelt_lib::runtime
