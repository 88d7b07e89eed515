/*
 * Lists, creates, merges and removes git worktrees by running git and reading its text output. New
 * worktrees go into a container folder beside the project, and the list shows the main work tree
 * plus those found in such containers. The removing operations run their checks first, then stop
 * the tab using the folder, remove the worktree, and delete the branch last. A later step that
 * fails does not undo an earlier one; its outcome goes into the returned message. There is no
 * shared state: each call asks git anew.
 */
#include "gitdiff/worktree.hpp"

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "gitdiff/git.hpp"

namespace quelt_lib::gitdiff {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kRemoveRetryPause{250};
// Four tries have three pauses between them, 750 ms in total, besides the time git takes.
constexpr int kRemoveAttempts = 4;
constexpr const char* kBadWorktreePath = "Worktree 路径非法";

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool exists_following_links(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Splits the output of git's -z options. Empty fields are dropped, and a last field without its
// zero byte is still kept.
std::vector<std::string> nul_separated(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t end = text.find('\0');
    if (end != 0) out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The main work tree blocks a merge with tracked changes, or with untracked files only where the
// branch brings a path onto them: the untracked files the application itself writes (.agents/,
// AGENTS.md) must not stop the user landing a worktree. Reading the branch's whole tree counts a
// path it no longer shares with HEAD as well, which refuses rather than overwrites.
core::Result<bool> main_tree_blocks_merge(const std::string& mainRepoPath, const std::string& branch) {
  core::Result<std::string> tracked = git_in_dir(mainRepoPath, {"status", "--porcelain", "--untracked-files=no"});
  QUELT_RETURN_IF_ERROR(tracked);
  // A changed tracked file already decides the answer, so the untracked files are not looked at.
  if (!core::text::trim(*tracked).empty()) return true;
  // Files covered by the ignore rules are not listed and therefore do not block.
  core::Result<std::string> untracked = git_in_dir(mainRepoPath, {"ls-files", "-z", "--others", "--exclude-standard"});
  QUELT_RETURN_IF_ERROR(untracked);
  std::vector<std::string> loose = nul_separated(*untracked);
  if (loose.empty()) return false;
  core::Result<std::string> listed = git_in_dir(mainRepoPath, {"ls-tree", "-r", "-z", "--name-only", branch});
  QUELT_RETURN_IF_ERROR(listed);
  std::set<std::string> files;
  std::set<std::string> folders;
  for (std::string& path : nul_separated(*listed)) {
    // Collects the folders above each file: "a/b/c.txt" adds "a" and "a/b" to `folders`, and the
    // full path to `files`.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      folders.insert(path.substr(0, slash));
    }
    files.insert(std::move(path));
  }
  for (const std::string& path : loose) {
    // The branch brings either a file of the same name, or a folder where a loose file lies now.
    if (files.count(path) || folders.count(path)) return true;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      // The opposite clash: a loose "x/y" needs "x" to be a folder, while the branch has a file
      // called "x".
      if (files.count(path.substr(0, slash))) return true;
    }
  }
  return false;
}

// Leaves "/" itself alone, which would otherwise become an empty path.
std::string strip_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The last component of a path when it is an ordinary name, and the folder above it.
struct Split {
  std::optional<std::string> name;
  std::optional<fs::path> parent;
};

// "/p/app/" gives the parent "/p" and the name "app". "app" gives an empty parent, which callers
// must tell apart from none at all. "/p/.." has a parent but no name, and "/" has neither.
Split split_last(const fs::path& path) {
  std::string text = strip_trailing_slashes(path.native());
  Split out;
  if (text.empty() || text == "/") return out;
  size_t slash = text.rfind('/');
  std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  std::string parent = slash == std::string::npos ? "" : strip_trailing_slashes(text.substr(0, slash));
  // For "/app" the text before the slash is empty, although the parent is the root.
  if (slash == 0) parent = "/";
  out.parent = fs::path(parent);
  if (last != "." && last != "..") out.name = last;
  return out;
}

bool has_control_chars(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 … U+009F are C2 80 … C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

// These values go into git's argument list, where a leading '-' would make them options.
bool refused_argument(const std::string& value) { return !value.empty() && value.front() == '-'; }

}  // namespace

// "/home/u/app" maps to "/home/u/.quelt-worktrees/app". The root and a bare relative name have no
// usable parent and give nothing; a last component that is ".." or not UTF-8 is replaced by
// "repo".
std::optional<fs::path> worktree_container(const fs::path& folder) {
  Split s = split_last(folder);
  if (!s.parent || s.parent->empty()) return std::nullopt;
  std::string name = s.name && core::text::is_valid_utf8(*s.name) ? *s.name : "repo";
  return *s.parent / ".quelt-worktrees" / name;
}

// Untracked files count as changes too. A git failure stays an error, so callers about to delete
// something can tell "clean" from "unknown".
core::Result<bool> worktree_dirty_checked(const std::string& folder) {
  core::Result<std::string> out = git_in_dir(folder, {"status", "--porcelain"});
  QUELT_RETURN_IF_ERROR(out);
  return !core::text::trim(*out).empty();
}

// Folds a failed check into "not dirty", which suits display only; code that removes a folder uses
// worktree_dirty_checked.
bool worktree_is_dirty(const std::string& folder) {
  core::Result<bool> dirty = worktree_dirty_checked(folder);
  return dirty && *dirty;
}

// Each character outside letters, digits, '_', '-' and '.' becomes one '-', however many bytes it
// has. "feature/登录" turns into "feature---" and, once the ends are trimmed, "feature". Different
// branches can share a name, as "a/b" and "a-b" do; worktree_create resolves that with a number.
std::string worktree_folder_name(const std::string& branch) {
  std::string_view b = core::text::trim(branch);
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    auto c = static_cast<unsigned char>(b[i]);
    if ((c & 0xC0) == 0x80) continue;  // the rest of a character already replaced
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '-' || c == '.';
    out += allowed ? static_cast<char>(c) : '-';
  }
  size_t start = out.find_first_not_of("-.");
  // Nothing but dashes and dots is left, so a fixed name is used. Trimming also rules out "." and
  // ".." as results.
  if (start == std::string::npos) return "worktree";
  size_t end = out.find_last_not_of("-.");
  out = out.substr(start, end - start + 1);
  // The text is pure ASCII by now, so the cut cannot split a character.
  if (out.size() > 64) out.resize(64);
  return out;
}

std::vector<WorktreeInfo> parse_worktree_porcelain(const std::string& text) {
  std::vector<WorktreeInfo> out;
  std::optional<std::string> path;
  std::string head;
  std::string branch;
  bool bare = false;
  bool detached = false;
  // Stores the record collected so far and clears the fields for the next one. Without a path
  // there is nothing to store, so repeated blank lines do no harm.
  auto end_record = [&] {
    if (!path) return;
    if (!bare) {
      WorktreeInfo w;
      w.path = *path;
      w.branch = branch;
      w.head = head.substr(0, 8);
      // Git lists the main work tree first, so the first record kept is taken as main.
      w.isMain = out.empty();
      w.isDetached = detached;
      out.push_back(std::move(w));
    }
    path.reset();
    head.clear();
    branch.clear();
    bare = false;
    detached = false;
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      end_record();
    } else if (starts_with(line, "worktree ")) {
      path = trimmed(line.substr(9));
    } else if (starts_with(line, "HEAD ")) {
      head = trimmed(line.substr(5));
    } else if (starts_with(line, "branch ")) {
      branch = trimmed(line.substr(7));
      // "refs/heads/main" becomes "main"; a ref outside refs/heads/ keeps its full name.
      if (branch.size() > 10 && starts_with(branch, "refs/heads/")) branch.erase(0, 11);
    } else if (line == "bare") {
      bare = true;
    } else if (line == "detached") {
      detached = true;
    }
  }
  // The last record may end with the text instead of a blank line.
  end_record();
  return out;
}

WorktreeList worktree_list(const std::string& projectPath) {
  WorktreeList list;
  core::Result<std::string> top_out = git_in_dir(projectPath, {"rev-parse", "--show-toplevel"});
  if (!top_out) {
    const std::string& e = top_out.error();
    // A folder outside any repository is an ordinary answer, with isGitRepo left false. Other
    // failures are passed on as an error.
    if (e.find("not a git repository") == std::string::npos && e.find("不是 git 仓库") == std::string::npos) {
      list.error = e;
    }
    return list;
  }
  std::string top = trimmed(*top_out);
  list.isGitRepo = true;
  if (core::Result<std::string> b = git_in_dir(top, {"rev-parse", "--abbrev-ref", "HEAD"})) list.currentBranch = trimmed(*b);
  core::Result<std::string> porcelain = git_in_dir(top, {"worktree", "list", "--porcelain"});
  if (!porcelain) {
    list.error = porcelain.error();
    return list;
  }
  std::vector<WorktreeInfo> all = parse_worktree_porcelain(*porcelain);
  // Two containers can apply. worktree_create derives its container from the top level it is
  // called in, so a worktree made from inside the linked worktree /p/.quelt-worktrees/app/x lies
  // under /p/.quelt-worktrees/app/.quelt-worktrees/x, not in the main work tree's container.
  std::vector<std::string> containers;
  if (!all.empty()) {
    if (auto c = worktree_container(all.front().path)) containers.push_back(core::resolved_path_key(*c));
  }
  if (auto c = worktree_container(top)) containers.push_back(core::resolved_path_key(*c));
  for (WorktreeInfo& w : all) {
    bool keep = w.isMain;
    if (!keep) {
      std::error_code ec;
      Split s = split_last(w.path);
      // A linked worktree is listed only while its folder exists and lies directly in one of the
      // containers; worktrees made elsewhere by hand are left out.
      if (fs::is_directory(w.path, ec) && s.name && s.parent) {
        std::string key = core::resolved_path_key(*s.parent);
        for (const std::string& c : containers) keep |= key == c;
      }
    }
    if (keep) list.worktrees.push_back(std::move(w));
  }
  // Runs one git status per entry, so it waits until the list has been filtered.
  for (WorktreeInfo& w : list.worktrees) w.dirty = worktree_is_dirty(w.path);
  return list;
}

core::Result<WorktreeInfo> worktree_create(const std::string& projectPath, const std::string& branch_in,
                                           const std::optional<std::string>& baseRef) {
  std::string branch = trimmed(branch_in);
  if (branch.empty()) return core::fail("分支名不能为空");
  // The test of the first character relies on the empty name having been refused above.
  if (branch.find("..") != std::string::npos || branch.front() == '-' || branch.find(' ') != std::string::npos) {
    return core::fail("分支名包含非法字符（不可含空格、.. 或以 - 开头）");
  }
  core::Result<std::string> top_out = git_in_dir(projectPath, {"rev-parse", "--show-toplevel"});
  if (!top_out) return core::fail("当前目录不是有效 Git 仓库: " + top_out.error());
  std::string top = trimmed(*top_out);
  // The new worktree needs a commit to check out, and a repository without one has no HEAD.
  if (!git_in_dir(top, {"rev-parse", "--verify", "HEAD"})) {
    return core::fail("仓库尚未产生任何提交（无 HEAD），请先完成首次提交再创建 Worktree");
  }
  std::optional<fs::path> container = worktree_container(top);
  if (!container) return core::fail("无法确定项目上级目录，无法创建同级 worktree 容器");
  std::error_code ec;
  fs::create_directories(*container, ec);
  if (ec) return core::fail("创建 worktree 容器目录失败: " + core::os_error_text(ec.value()));

  std::string folder = worktree_folder_name(branch);
  std::string target = (*container / folder).native();
  if (exists_following_links(target)) {
    bool found = false;
    // A taken "login" leads to "login-2", then "login-3" and so on up to "login-99", after which
    // the call gives up.
    for (int n = 2; n <= 99 && !found; ++n) {
      std::string candidate = (*container / (folder + "-" + std::to_string(n))).native();
      if (!exists_following_links(candidate)) {
        target = candidate;
        found = true;
      }
    }
    if (!found) return core::fail("目标 worktree 目录已存在，请换一个分支名");
  }

  // The full ref name keeps a tag called the same from counting as the branch. The command fails
  // when the branch is missing, and that failure is the answer.
  bool exists = static_cast<bool>(git_in_dir(top, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch}));
  if (!exists) {
    std::string base = baseRef ? trimmed(*baseRef) : "";
    // A missing or blank base means the current commit. The base matters only for a new branch; an
    // existing one is checked out where it stands.
    if (base.empty()) base = "HEAD";
    if (base.front() == '-' || base.find(' ') != std::string::npos) {
      return core::fail("基线分支/提交名非法（不可含空格或以 - 开头）");
    }
    core::Result<std::string> added = git_in_dir(top, {"worktree", "add", "-b", branch, target, base});
    if (!added) return core::fail("创建 worktree 分支失败: " + added.error());
  } else {
    core::Result<std::string> added = git_in_dir(top, {"worktree", "add", target, branch});
    if (!added) return core::fail("创建 worktree 失败（分支可能已被其他 worktree 检出）: " + added.error());
  }
  WorktreeInfo info;
  info.path = core::text::from_utf8_lossy(target);
  info.branch = branch;
  // The worktree exists by now, so failing to read its commit only leaves `head` empty.
  if (core::Result<std::string> h = git_in_dir(target, {"rev-parse", "--short=8", "HEAD"})) info.head = trimmed(*h);
  return info;
}

// Reads only the "worktree" fields of the -z listing and keeps a path if it is clean UTF-8 text,
// absolute, a real folder and holds a ".git" entry. Whatever fails a test is skipped without an
// error, so the result may be shorter than git's list.
std::vector<fs::path> parse_worktree_record(const std::string& output) {
  std::vector<fs::path> out;
  std::string_view rest = output;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    std::string_view field = nul == std::string_view::npos ? rest : rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (!starts_with(field, "worktree ")) continue;
    std::string path(field.substr(9));
    if (!core::text::is_valid_utf8(path) || has_control_chars(path)) continue;
    if (path.size() > 1 && (starts_with(path, "//") || starts_with(path, "\\\\"))) continue;
    if (!starts_with(path, "/")) continue;
    struct stat st;
    // lstat refuses a path whose last component is a link, even if it leads to a folder.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) continue;
    // ".git" is a folder in the main work tree and a file in a linked one, so only its existence
    // is tested.
    if (!exists_following_links((canonical / ".git").native())) continue;
    out.push_back(std::move(canonical));
  }
  return out;
}

std::vector<fs::path> project_worktrees(const std::string& projectPath) {
  core::Result<fs::path> top = git_toplevel(projectPath);
  // `projectPath` must itself be the canonical top level, trailing slashes aside. A subfolder, or
  // a path that runs through a link, gets an empty list.
  if (!top || *top != fs::path(strip_trailing_slashes(projectPath))) return {};
  core::Result<std::string> out = run_git(projectPath, {"worktree", "list", "--porcelain", "-z"});
  if (!out) return {};
  return parse_worktree_record(*out);
}

// Callers do the dirty checks; this function stops the tab, waits, and then lets git remove the
// folder. It retries because a process that was just stopped may still hold files there, and
// reports the error of the last try.
core::Status remove_worktree_dir(const std::string& mainRepoPath, const std::string& worktreePath, bool force,
                                 const std::optional<std::string>& tabId, const StopTab& stop_tab) {
  if (refused_argument(worktreePath)) return core::fail(kBadWorktreePath);
  if (tabId && !core::text::trim(*tabId).empty()) {
    if (stop_tab) stop_tab(*tabId);
    // Gives the stopped tab time to let go of the folder before the first attempt.
    std::this_thread::sleep_for(kRemoveRetryPause);
  }
  std::vector<std::string> args{"worktree", "remove"};
  if (force) args.push_back("--force");
  args.push_back(worktreePath);
  std::string last;
  for (int attempt = 1; attempt <= kRemoveAttempts; ++attempt) {
    core::Result<std::string> r = git_in_dir(mainRepoPath, args);
    if (r) {
      (void)git_in_dir(mainRepoPath, {"worktree", "prune"});
      // The folder is already gone, so the result of the prune does not matter.
      return {};
    }
    last = r.error();
    if (attempt < kRemoveAttempts) std::this_thread::sleep_for(kRemoveRetryPause);
  }
  return core::fail(last);
}

core::Result<std::string> worktree_remove(const std::string& mainRepoPath, const std::string& worktreePath,
                                          const std::optional<std::string>& branch, bool force, bool deleteBranch,
                                          const std::optional<std::string>& tabId, const StopTab& stop_tab) {
  // Compares resolved forms, so that another spelling of the main folder's path is refused as
  // well.
  if (core::resolved_path_key(mainRepoPath) == core::resolved_path_key(worktreePath)) return core::fail("禁止移除主仓库目录");
  if (refused_argument(worktreePath)) return core::fail(kBadWorktreePath);
  // A missing folder has no changes to lose, and `force` means the user accepts losing them; both
  // skip the check.
  if (exists_following_links(worktreePath) && !force) {
    // A dirty check that cannot run refuses: unknown changes are not thrown away.
    core::Result<bool> dirty = worktree_dirty_checked(worktreePath);
    QUELT_RETURN_IF_ERROR(dirty);
    if (*dirty) return core::fail("Worktree 内存在未提交改动；如确认丢弃，请勾选强制移除");
  }
  core::Status removed = remove_worktree_dir(mainRepoPath, worktreePath, force, tabId, stop_tab);
  if (!removed) return core::fail("移除 worktree 失败（请确认无其他终端或编辑器占用该目录）：" + removed.error());
  std::string message = "已移除 worktree";
  std::string b = branch ? trimmed(*branch) : "";
  // Comes after the removal because git refuses to delete a branch that a worktree still has
  // checked out.
  if (deleteBranch && !b.empty() && b.front() != '-') {
    // "-d" refuses a branch that is not merged, while "-D" deletes it regardless. A refusal does
    // not fail the call, since the worktree has already been removed.
    core::Result<std::string> deleted = git_in_dir(mainRepoPath, {"branch", force ? "-D" : "-d", b});
    if (deleted) {
      message += "并删除分支「" + b + "」";
    } else {
      message += "（分支「" + b + "」未删除：" + deleted.error() + "）";
    }
  }
  return message;
}

core::Result<std::string> worktree_merge_and_remove(const std::string& mainRepoPath, const std::string& worktreePath,
                                                    const std::string& branch_in, bool deleteBranch,
                                                    const std::optional<std::string>& tabId,
                                                    const StopTab& stop_tab) {
  std::string branch = trimmed(branch_in);
  if (branch.empty()) return core::fail("缺少可合并的分支名（detached HEAD 请先在 worktree 中切出分支）");
  if (branch.front() == '-' || branch.find(' ') != std::string::npos || branch.find("..") != std::string::npos) {
    return core::fail("分支名非法");
  }
  if (core::resolved_path_key(mainRepoPath) == core::resolved_path_key(worktreePath)) return core::fail("禁止对主仓库自身执行 worktree 合并清理");
  if (refused_argument(worktreePath)) return core::fail(kBadWorktreePath);
  if (!exists_following_links(worktreePath)) return core::fail("Worktree 目录不存在: " + worktreePath);

  // Uncommitted work would not be part of the merge and would then be lost with the folder.
  core::Result<bool> dirty = worktree_dirty_checked(worktreePath);
  QUELT_RETURN_IF_ERROR(dirty);
  if (*dirty) return core::fail("Worktree 内还有未提交改动，请先在该会话中 commit 或清理后再合回主分支");
  core::Result<bool> main_dirty = main_tree_blocks_merge(mainRepoPath, branch);
  QUELT_RETURN_IF_ERROR(main_dirty);
  if (*main_dirty) return core::fail("主仓库工作区有未提交改动，请先暂存或提交主仓库改动后再合并");

  // Git prints "HEAD" for a detached HEAD. Starting from the same word makes a failed query end in
  // the same refusal, before anything is merged.
  std::string main_branch = "HEAD";
  if (core::Result<std::string> b = git_in_dir(mainRepoPath, {"rev-parse", "--abbrev-ref", "HEAD"})) {
    main_branch = trimmed(*b);
  }
  if (main_branch == "HEAD") return core::fail("主仓库当前处于 detached HEAD 状态，请先切回目标主分支再执行合并");
  if (main_branch == branch) return core::fail("主仓库当前就在分支「" + branch + "」上，无需合并");

  // "--no-ff" records a merge commit even where a fast-forward would do, and "-m" keeps git from
  // opening an editor for the message.
  core::Result<std::string> merged =
      git_in_dir(mainRepoPath, {"merge", "--no-ff", branch, "-m", "merge: 合并 worktree 分支 " + branch});
  if (!merged) {
    // The conflicting names must be read before the abort, which clears the unmerged entries from
    // the index.
    core::Result<std::string> names = git_in_dir(mainRepoPath, {"diff", "--name-only", "--diff-filter=U"});
    (void)git_in_dir(mainRepoPath, {"merge", "--abort"});
    std::string files;
    if (names) {
      std::string_view rest = *names;
      while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (core::text::is_blank(line)) continue;
        if (!files.empty()) files += "、";
        files += trimmed(line);
      }
    }
    // Without conflicting files the merge failed for another reason, so git's own message is
    // shown.
    if (files.empty()) return core::fail("合并分支失败（已中止）：" + merged.error());
    return core::fail("合并到「" + main_branch + "」发生冲突，已自动中止以保护主仓。冲突文件：" + files);
  }

  // Not forced: if the worktree has changed since the check above, git refuses to remove it. The
  // merge stays in place either way, as the message says.
  core::Status removed = remove_worktree_dir(mainRepoPath, worktreePath, false, tabId, stop_tab);
  if (!removed) {
    return core::fail("分支已合并到「" + main_branch + "」，但移除 worktree 目录失败（可能有其他进程占用目录）：" +
                      removed.error());
  }
  std::string message = "已将分支「" + branch + "」合并到「" + main_branch + "」并清理 worktree";
  if (deleteBranch) {
    // The branch has just been merged, so the cautious "-d" is enough.
    core::Result<std::string> deleted = git_in_dir(mainRepoPath, {"branch", "-d", branch});
    message += deleted ? "（已删除分支）" : "（删除分支失败：" + deleted.error() + "）";
  }
  return message;
}

ordered_json to_json(const WorktreeInfo& w) {
  ordered_json j = ordered_json::object();
  j["path"] = w.path;
  j["branch"] = w.branch;
  j["head"] = w.head;
  j["isMain"] = w.isMain;
  j["isDetached"] = w.isDetached;
  j["dirty"] = w.dirty;
  return j;
}

ordered_json to_json(const WorktreeList& l) {
  ordered_json j = ordered_json::object();
  j["isGitRepo"] = l.isGitRepo;
  j["currentBranch"] = l.currentBranch;
  // to_json is overloaded, so its bare name could not be passed as the callback; the lambda picks
  // the right one.
  j["worktrees"] = core::json::array_of(l.worktrees, [](const WorktreeInfo& w) { return to_json(w); });
  j["error"] = l.error;
  return j;
}

}  // namespace quelt_lib::gitdiff
