/*
 * Builds git command lines, runs them under shared limits and turns the results into text or
 * paths. There are two routes: run_git goes through git_command, which sets the working directory
 * and drops variables that would redirect git, while git_in_dir and git_diff_runner go through
 * plain_git, which passes the folder with -C and keeps the environment. Both add the same guards.
 * The path functions build on run_git and check its bytes strictly before using them as a path.
 */
#include "gitdiff/git.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace quelt_lib::gitdiff {

namespace fs = std::filesystem;

namespace {

// Generous bounds: a git that hangs on a lock must not hold its caller forever, and a huge
// diff must arrive whole.
constexpr std::chrono::minutes kGitTimeout{10};
// 256 MiB.
constexpr size_t kGitOutputLimit = size_t{256} << 20;

// Overwrites the timeout and limits a spec brings along. A failed result means the process could
// not be run to a result; a git that ran and exited with an error comes back as a success whose
// status the caller must check.
core::Result<core::ProcessResult> run(core::ProcessSpec spec) {
  spec.timeout = kGitTimeout;
  spec.stdout_limit = kGitOutputLimit;
  spec.stderr_limit = 1 << 20;
  return core::run_process(spec);
}

std::string trimmed_text(const std::string& bytes) {
  return std::string(core::text::trim(core::text::from_utf8_lossy(bytes)));
}

std::string strip_line_ends(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A repository that arrived from elsewhere (an archive, a copied folder) brings its own
// .git/config: the programs it names for the file-system monitor, an external diff or a textconv
// driver must not run because we looked at the folder. Hooks stay: only commands the user asked
// for (commit, merge, worktree add) run them.
const std::vector<std::string> kNoRepositoryPrograms = {"-c", "core.fsmonitor=false"};

// The subcommand must be the first argument, or no flag is added. {"diff", "HEAD"} becomes
// {"diff", "--no-ext-diff", "--no-textconv", "HEAD"}: the flags go right after the subcommand,
// ahead of revisions and paths, and one that is already present is not repeated.
std::vector<std::string> guarded_args(const std::vector<std::string>& args) {
  static const std::vector<std::string> printsDiffs = {"diff", "show", "log"};
  std::vector<std::string> out = args;
  if (out.empty() || std::find(printsDiffs.begin(), printsDiffs.end(), out[0]) == printsDiffs.end()) return out;
  size_t at = 1;
  for (const char* flag : {"--no-ext-diff", "--no-textconv"}) {
    // Only options count: a path after "--" may carry any name.
    const auto options_end = std::find(out.begin(), out.end(), "--");
    // `options_end` is looked up again on each round because the insertion invalidates iterators
    // into `out`.
    if (std::find(out.begin(), options_end, flag) == options_end) out.insert(out.begin() + at++, flag);
  }
  return out;
}

core::ProcessSpec plain_git(const std::string& dir, std::vector<std::string> leading,
                            const std::vector<std::string>& args) {
  core::ProcessSpec spec;
  spec.argv = {"git"};
  // Options for git itself, the -c pairs and -C, must stand before the subcommand; after it they
  // would be read as the subcommand's own.
  spec.argv.insert(spec.argv.end(), kNoRepositoryPrograms.begin(), kNoRepositoryPrograms.end());
  spec.argv.insert(spec.argv.end(), leading.begin(), leading.end());
  spec.argv.push_back("-C");
  spec.argv.push_back(dir);
  const std::vector<std::string> guarded = guarded_args(args);
  spec.argv.insert(spec.argv.end(), guarded.begin(), guarded.end());
  return spec;
}

constexpr const char* kNoGit = "无法执行 git（未安装或不在 PATH）: ";

}  // namespace

core::ProcessSpec git_command(const fs::path& dir) {
  core::ProcessSpec spec;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), kNoRepositoryPrograms.begin(), kNoRepositoryPrograms.end());
  spec.cwd = dir;
  // With one of these inherited, git would work on the repository or index it names instead of the
  // one at `dir`.
  spec.env_remove = {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE"};
  return spec;
}

core::Result<std::string> run_git(const fs::path& dir, const std::vector<std::string>& args) {
  core::ProcessSpec spec = git_command(dir);
  const std::vector<std::string> guarded = guarded_args(args);
  spec.argv.insert(spec.argv.end(), guarded.begin(), guarded.end());
  core::Result<core::ProcessResult> r = run(std::move(spec));
  if (!r) return core::fail("Git 启动失败：" + r.error());
  if (!r->status.success()) return core::fail("Git 无法读取工作树：" + trimmed_text(r->stderr_bytes));
  // The bytes are handed on undecoded; a caller that needs text has to check them itself, as
  // git_toplevel does.
  return std::move(r->stdout_bytes);
}

core::Result<std::string> decode_utf8_strict(std::string bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  auto invalid = [&](size_t len) {
    // `i` moves on only after a whole sequence has been accepted, so both messages name the index
    // where the bad one starts.
    return core::fail("invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(i));
  };
  auto incomplete = [&] { return core::fail("incomplete utf-8 byte sequence from index " + std::to_string(i)); };
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // C0 and C1 could only start overlong forms and F5 and above lie past U+10FFFF, so they get
    // width 0 like a stray continuation byte.
    size_t width = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (width == 0) return invalid(1);
    if (i + 1 >= n) return incomplete();
    unsigned char b1 = s[i + 1];
    bool second_ok = false;
    if (width == 2) {
      second_ok = cont(b1);
    } else if (width == 3) {
      // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
      // surrogate.
      second_ok = b == 0xE0 ? (b1 >= 0xA0 && b1 <= 0xBF) : b == 0xED ? (b1 >= 0x80 && b1 <= 0x9F) : cont(b1);
    } else {
      // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
      // U+10FFFF.
      second_ok = b == 0xF0 ? (b1 >= 0x90 && b1 <= 0xBF) : b == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F) : cont(b1);
    }
    if (!second_ok) return invalid(1);
    for (size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete();
      // `k` is the number of good bytes so far. For 61 E4 BD 41 the sequence starts at 1 and fails
      // at k = 2: "2 bytes from index 1". Had the input ended after BD, it would be incomplete
      // instead.
      if (!cont(s[i + k])) return invalid(k);
    }
    i += width;
  }
  return bytes;
}

core::Result<fs::path> canonical_work_dir(const fs::path& path) {
  std::error_code ec;
  // Resolves links and "..", and fails when the path does not exist, so results can be compared as
  // plain paths.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  struct stat st;
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return core::fail("工作目录不可用");
  return canonical;
}

core::Result<fs::path> git_toplevel(const fs::path& dir) {
  core::Result<std::string> out = run_git(dir, {"rev-parse", "--show-toplevel"});
  QUELT_RETURN_IF_ERROR(out);
  // A lossy decode could turn the path into the name of a different folder, so bytes that are not
  // UTF-8 are an error here.
  core::Result<std::string> text = decode_utf8_strict(std::move(*out));
  QUELT_RETURN_IF_ERROR(text);
  return canonical_work_dir(strip_line_ends(std::move(*text)));
}

fs::path main_worktree_root(const fs::path& path) {
  // Linked worktrees share the main repository's git folder: from a worktree of /r this prints
  // /r/.git, whose parent is the answer.
  core::Result<std::string> out = run_git(path, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!out) return path;
  core::Result<std::string> text = decode_utf8_strict(std::move(*out));
  if (!text) return path;
  fs::path common = strip_line_ends(std::move(*text));
  // Only a ".git" folder maps to a work tree beside it; bare repositories, submodules and
  // separate git folders keep the input.
  while (!common.empty() && common.filename().empty()) common = common.parent_path();
  if (common.filename() != ".git" || !common.has_parent_path()) return path;
  core::Result<fs::path> folder = canonical_work_dir(common.parent_path());
  if (!folder) return path;
  core::Result<fs::path> top = git_toplevel(*folder);
  // Git has to confirm the folder as its own top level; a .git folder configured for a work tree
  // elsewhere fails this.
  if (!top || *top != *folder) return path;
  return *folder;
}

core::Result<std::string> project_path_utf8(const fs::path& path) {
  const std::string& raw = path.native();
  if (!core::text::is_valid_utf8(raw)) return core::fail("项目路径不是 UTF-8");
  // Searching backwards from position 0 can match only at the start. The prefix is four characters
  // long.
  if (raw.rfind("\\\\?\\", 0) == 0) return raw.substr(4);
  return raw;
}

core::Result<std::string> git_in_dir(const std::string& dir, const std::vector<std::string>& args) {
  // With quotepath off, git does not escape non-ASCII characters in the paths it lists.
  core::Result<core::ProcessResult> r = run(plain_git(dir, {"-c", "core.quotepath=false"}, args));
  if (!r) return core::fail(kNoGit + r.error());
  if (!r->status.success()) {
    std::string err = trimmed_text(r->stderr_bytes);
    // Some failures, merge conflicts among them, are explained on stdout only.
    if (err.empty()) err = trimmed_text(r->stdout_bytes);
    return core::fail(err);
  }
  return core::text::from_utf8_lossy(r->stdout_bytes);
}

core::Result<std::string> git_diff_runner(const std::string& dir, const std::vector<std::string>& args) {
  core::Result<core::ProcessResult> r = run(plain_git(dir, {}, args));
  if (!r) return core::fail(kNoGit + r.error());
  if (!r->status.success()) return core::fail(trimmed_text(r->stderr_bytes));
  return core::text::from_utf8_lossy(r->stdout_bytes);
}

}  // namespace quelt_lib::gitdiff
