/*
 * Decides what a terminal link may open, carries it out, and maintains the list of trusted
 * folders. open_terminal_link copies what it needs from the configuration, checks the request's
 * project and root, parses and resolves the target, asks the user when the target lies outside the
 * known places, and then reveals it, opens it or returns a preview. trusted_link_directory edits
 * the folder list which that decision reads. Both share state.config under its mutex, and neither
 * holds the mutex while a dialog is open.
 */
#include "local_links/links.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/url/parse.hpp>

#include "artifacts/brain.hpp"
#include "config/config.hpp"
#include "core/args.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "gitdiff/git.hpp"
#include "gitdiff/worktree.hpp"
#include "platform/platform.hpp"
#include "state/app_state.hpp"
#include "state/shell_app.hpp"

namespace quelt_lib::local_links {

namespace fs = std::filesystem;
using core::json::ordered_json;

namespace {

// Compared with the lower-cased text after a name's last dot, so entries must be lower case and
// without the dot.
constexpr std::string_view kRiskyExtensions[] = {
    "app", "dmg", "pkg", "msi", "exe", "bat", "cmd",  "com",  "scr",     "lnk",     "url",
    "apk", "jar", "ps1", "vbs", "hta", "mpkg", "scpt", "desktop", "command", "appimage", "workflow"};

const char* action_word(LinkTargetKind kind) {
  switch (kind) {
    case LinkTargetKind::PreviewFile: return "只读预览文件";
    case LinkTargetKind::OpenFolder: return "打开目录";
    case LinkTargetKind::RevealOnly: return "在文件管理器中定位";
  }
  return "";
}

// Equal component by component, so "/a/b/" and "/a/b" are one folder.
bool same_path(const fs::path& a, const fs::path& b) { return core::lexically_within(a, b) && core::lexically_within(b, a); }

// False for "/", which has no components. As a trusted folder it would cover every absolute path,
// so both the adding and the matching of trusted folders refuse it.
bool has_parent(const fs::path& path) { return !core::split_path(path.native()).parts.empty(); }

// The path a link names and its lines, before anything is resolved.
struct ParsedLink {
  fs::path path;
  std::optional<LineRange> lines;
};

core::Result<ParsedLink> parse_file_url(std::string_view target) {
  boost::system::result<boost::urls::url_view> url = boost::urls::parse_uri(target);
  if (!url) return core::fail(kFileUrlInvalid);
  if (url->has_authority() && !url->encoded_host().empty() && !core::text::ascii_iequals(url->host(), "localhost")) {
    return core::fail(kFileUrlNotLocal);
  }
  if (url->encoded_path().starts_with("//")) return core::fail(kFileUrlNotLocal);
  const std::string path = url->path();
  if (path.empty() || path.front() != '/') return core::fail(kFileUrlNoPath);
  ParsedLink out{fs::path(path), std::nullopt};
  if (url->has_fragment()) out.lines = parse_line_range(url->fragment());
  return out;
}

core::Result<ParsedLink> parse_link(std::string_view target, const fs::path& root) {
  if (target.size() >= 5 && core::text::ascii_iequals(target.substr(0, 5), "file:")) return parse_file_url(target);
  if (target.find("://") != std::string_view::npos) return core::fail(kSchemeRefused);
  std::string_view text = target;
  std::optional<LineRange> lines;
  if (size_t hash = target.rfind('#'); hash != std::string_view::npos) {
    if (std::optional<LineRange> range = parse_line_range(target.substr(hash + 1))) {
      text = target.substr(0, hash);
      lines = range;
    }
  }
  QUELT_TRY(check_local_path_text(text));
  // An absolute text replaces the root in this join, as std::filesystem defines it, so the result
  // can lie anywhere; open_terminal_link judges the location later.
  return ParsedLink{root / fs::path(std::string(text)), lines};
}

// The project's worktrees, listed on first need and at most once per link.
class WorktreeList {
 public:
  explicit WorktreeList(std::string project) : project_(std::move(project)) {}
  // With `inside` the path may lie anywhere within a worktree; without it the path must be the
  // worktree's own folder. The first call fills the list and later calls reuse it.
  bool holds(const fs::path& path, bool inside) {
    if (!folders_) folders_ = gitdiff::project_worktrees(project_);
    return std::any_of(folders_->begin(), folders_->end(), [&](const fs::path& folder) {
      return inside ? core::lexically_within(path, folder) : same_path(path, folder);
    });
  }

 private:
  std::string project_;
  std::optional<std::vector<fs::path>> folders_;
};

// The id must be listed with the same artifact root index, so a conversation found under one root
// does not vouch for a folder of the same name under another.
bool lists_conversation(std::string_view projectPath, bool merge, std::string_view sessionId, size_t root) {
  for (const auto& [id, index] : artifacts::project_conversation_ids(projectPath, merge)) {
    if (index == root && id == sessionId) return true;
  }
  return false;
}

}  // namespace

ordered_json to_json(const TerminalLinkPreview& preview) {
  return {{"path", preview.path},
          {"startLine", preview.lines ? ordered_json(preview.lines->start) : ordered_json(nullptr)},
          {"endLine", preview.lines ? ordered_json(preview.lines->end) : ordered_json(nullptr)},
          {"readOnly", preview.readOnly}};
}

core::Status check_local_path_text(std::string_view text) {
  if (!core::text::is_valid_utf8(text)) return core::fail(kPathNotUtf8);
  if (core::text::has_control_character(text)) return core::fail(kLocalPathsOnly);
  if (core::text::char_count(text) > 1 && (text.starts_with("//") || text.starts_with("\\\\"))) {
    return core::fail(kLocalPathsOnly);
  }
  return {};
}

// "L12" gives 12 to 12, and "L3-L9" and "L3-9" both give 3 to 9. "12", "L0" and "L9-L3" give
// nothing.
std::optional<LineRange> parse_line_range(std::string_view text) {
  if (!text.starts_with('L')) return std::nullopt;
  std::string_view rest = text.substr(1);
  const size_t dash = rest.find('-');
  // Without a dash, substr(0, npos) takes the whole rest. The casts at the end rely on the
  // UINT32_MAX limit passed here.
  std::optional<uint64_t> start = core::args::parse_unsigned(rest.substr(0, dash), UINT32_MAX);
  if (!start) return std::nullopt;
  std::optional<uint64_t> end = start;
  if (dash != std::string_view::npos) {
    std::string_view tail = rest.substr(dash + 1);
    if (tail.starts_with('L')) tail.remove_prefix(1);
    end = core::args::parse_unsigned(tail, UINT32_MAX);
    if (!end) return std::nullopt;
  }
  if (*start < 1 || *start > *end) return std::nullopt;
  return LineRange{static_cast<uint32_t>(*start), static_cast<uint32_t>(*end)};
}

// The name is judged before the file system is asked, so a folder called "Tool.app" is revealed
// rather than opened. stat follows symbolic links, while the extension is taken from the path as
// given; callers therefore pass a resolved path.
core::Result<LinkTargetKind> classify_link_target(const fs::path& path) {
  const std::optional<std::string> name =
      path.has_filename() && path.filename() != ".." && path.filename() != "." ? std::optional(path.filename().native())
                                                                               : std::nullopt;
  if (name) {
    const size_t dot = name->rfind('.');
    // A leading dot marks a hidden name, not an extension, so ".app" is not matched; neither is a
    // name that ends in a dot.
    if (dot != std::string::npos && dot != 0 && dot + 1 < name->size()) {
      const std::string_view ext = std::string_view(*name).substr(dot + 1);
      if (core::text::is_valid_utf8(ext)) {
        const std::string lower = core::text::ascii_lower(ext);
        for (std::string_view risky : kRiskyExtensions) {
          if (lower == risky) return LinkTargetKind::RevealOnly;
        }
      }
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return core::fail(kNotFileOrFolder);
  if (S_ISDIR(st.st_mode)) return LinkTargetKind::OpenFolder;
  if (!S_ISREG(st.st_mode)) return core::fail(kNotFileOrFolder);
  // One execute bit, whether for owner, group or others, is enough to rule out a preview.
  return (st.st_mode & 0111) != 0 ? LinkTargetKind::RevealOnly : LinkTargetKind::PreviewFile;
}

// An entry counts only while it still resolves to itself: if the folder or one of its parents has
// become a symbolic link, it is skipped. The lexical test comes first, so only entries that cover
// the path are resolved.
bool is_under_trusted_dir(const fs::path& path, const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    if (dir.empty() || dir.front() != '/' || !has_parent(dir) || !core::lexically_within(path, dir)) continue;
    core::Result<fs::path> canonical = core::canonical_path(dir);
    if (canonical && same_path(*canonical, dir)) return true;
  }
  return false;
}

// Expects a resolved path. It must lie in the session's folder under one of the artifact roots, be
// confirmed by artifact_path_guard, and belong to a session listed for the project or the root.
bool is_session_artifact(const fs::path& path, std::string_view sessionId, std::string_view projectPath,
                         std::string_view root, bool mergeAppSessions) {
  if (!artifacts::is_valid_session_id(sessionId)) return false;
  const std::vector<fs::path> roots = artifacts::artifact_roots();
  for (size_t i = 0; i < roots.size(); ++i) {
    const fs::path dir = roots[i] / std::string(sessionId);
    if (!artifacts::is_real_dir_in_real_parent(dir)) continue;
    core::Result<fs::path> canonical = core::canonical_path(dir);
    if (!canonical || !core::lexically_within(path, *canonical)) continue;
    const std::string rel = core::text::replace_all(
        core::text::from_utf8_lossy(path.lexically_relative(*canonical).native()), "\\", "/");
    core::Result<fs::path> guarded = artifacts::artifact_path_guard(dir, rel);
    // The relative path was rewritten for the guard, so it may now name something else: a file
    // called "a\b" turns into "a/b". Comparing the guard's answer with the original path rejects
    // such a case.
    if (!guarded || !same_path(*guarded, path)) continue;
    if (lists_conversation(projectPath, mergeAppSessions, sessionId, i) ||
        (root != projectPath && lists_conversation(root, mergeAppSessions, sessionId, i))) {
      return true;
    }
  }
  return false;
}

// Resolves the path once more and compares. If a component was swapped for a symbolic link while
// the confirmation was open, the result differs and the link is refused.
core::Status ensure_path_unchanged(const fs::path& path) {
  core::Result<fs::path> again = core::canonical_path(path);
  if (!again || *again != path) return core::fail(kTargetChanged);
  return {};
}

core::Result<std::optional<TerminalLinkPreview>> open_terminal_link(AppState& state, const LinkRequest& request,
                                                                   const LinkActions& actions) {
  // Copies taken under the lock, so that it is not held through the worktree listing, the file
  // system calls and a dialog that waits for the user.
  std::vector<std::string> trusted;
  bool merge = false;
  {
    std::lock_guard<std::mutex> lock(state.config.mu);
    const Config& config = state.config.value;
    // The project must match a configured path as exact text; it is resolved only afterwards.
    const bool known = std::any_of(config.projects.begin(), config.projects.end(),
                                   [&](const ProjectEntry& p) { return p.path == request.projectPath; });
    if (!known) return core::fail(kProjectUnknown);
    trusted = config.trustedLinkDirs;
    merge = config.settings.mergeAppSessions;
  }
  core::Result<fs::path> project = gitdiff::canonical_work_dir(request.projectPath);
  QUELT_RETURN_IF_ERROR(project);
  core::Result<fs::path> root = gitdiff::canonical_work_dir(request.root);
  QUELT_RETURN_IF_ERROR(root);
  WorktreeList worktrees(project->string());
  // The root may be any folder inside the project, but outside it must be exactly one of the
  // project's worktrees.
  if (!core::lexically_within(*root, *project) && !worktrees.holds(*root, false)) return core::fail(kRootMismatch);

  if (request.target.empty() || core::text::has_control_character(request.target)) return core::fail(kLinkInvalid);
  core::Result<ParsedLink> link = parse_link(request.target, *root);
  QUELT_RETURN_IF_ERROR(link);
  // Needed for file URLs, whose path was decoded after the check on the target: "%0A" passes there
  // as plain text and is a line break here.
  QUELT_TRY(check_local_path_text(link->path.native()));
  core::Result<fs::path> canonical = core::canonical_path(link->path);
  if (!canonical) return core::fail(kTargetMissing + canonical.error());
  QUELT_TRY(check_local_path_text(canonical->native()));
  const fs::path& path = *canonical;

  // Tests the resolved path, so a symbolic link inside the project counts by where it leads. The
  // worktree test stands last because it may have to list the worktrees.
  const bool isTrusted = core::lexically_within(path, *project) || core::lexically_within(path, *root) ||
                         is_under_trusted_dir(path, trusted) ||
                         is_session_artifact(path, request.sessionId, request.projectPath, request.root, merge) ||
                         worktrees.holds(path, true);
  // Classified before the question is asked, since the prompt names the action and a target of an
  // unsupported kind should fail without a prompt.
  core::Result<LinkTargetKind> kind = classify_link_target(path);
  QUELT_RETURN_IF_ERROR(kind);

  if (!isTrusted) {
    if (actions.dialogs == nullptr) return core::fail(kShellNotReady);
    platform::MessageOptions ask;
    ask.title = kConfirmTitle;
    ask.text = "该路径位于受信任目录之外。\n\n" + path.native() + "\n\n仅本次允许" + action_word(*kind) + "？";
    ask.confirm_label = kConfirmButton;
    ask.cancel_label = kCancelButton;
    if (!actions.dialogs->confirm(ask)) return std::optional<TerminalLinkPreview>{};
  }
  QUELT_TRY(ensure_path_unchanged(path));

  switch (*kind) {
    case LinkTargetKind::RevealOnly:
      QUELT_TRY(actions.reveal(path.native()));
      return std::optional<TerminalLinkPreview>{};
    case LinkTargetKind::OpenFolder:
      if (core::Status opened = actions.open_folder(path); !opened) return core::fail(kFolderOpenFailed + opened.error());
      return std::optional<TerminalLinkPreview>{};
    case LinkTargetKind::PreviewFile:
      break;
  }
  // A preview that the user allowed for this one time is marked read-only.
  return std::optional<TerminalLinkPreview>(TerminalLinkPreview{path.native(), link->lines, !isTrusted});
}

// With `remove` the given entry is dropped; without it the user picks a folder to add. Success
// returns the whole configuration, even when the picker was cancelled and nothing was saved.
core::Result<ordered_json> trusted_link_directory(AppState& state, const std::optional<std::string>& remove,
                                                  platform::Dialogs* dialogs) {
  std::optional<std::string> chosen;
  if (!remove) {
    if (dialogs == nullptr) return core::fail(kShellNotReady);
    platform::PickOptions pick;
    pick.title = kPickTrustedTitle;
    std::optional<std::string> folder = dialogs->pick_folder(pick);
    if (!folder) {
      std::lock_guard<std::mutex> lock(state.config.mu);
      return config_to_value(state.config.value);
    }
    QUELT_TRY(check_local_path_text(*folder));
    core::Result<fs::path> canonical = gitdiff::canonical_work_dir(*folder);
    QUELT_RETURN_IF_ERROR(canonical);
    QUELT_TRY(check_local_path_text(canonical->native()));
    if (!has_parent(*canonical)) return core::fail(kDiskRootRefused);
    chosen = canonical->native();
  }
  std::lock_guard<std::mutex> lock(state.config.mu);
  // The change is made on a copy and saved first, so a failed save leaves the configuration in
  // memory as it was. The lock is held from the copy to the assignment, or a change made in
  // between would be lost.
  Config copy = state.config.value;
  std::vector<std::string>& dirs = copy.trustedLinkDirs;
  if (remove) {
    // Matches the stored text without resolving it, so an entry whose folder no longer exists can
    // still be removed.
    dirs.erase(std::remove(dirs.begin(), dirs.end(), *remove), dirs.end());
  } else if (std::find(dirs.begin(), dirs.end(), *chosen) == dirs.end()) {
    dirs.push_back(*chosen);
  }
  QUELT_TRY(save_config_json(copy));
  state.config.value = std::move(copy);
  return config_to_value(state.config.value);
}

}  // namespace quelt_lib::local_links
