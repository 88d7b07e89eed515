// Files: the app data folder, the private temp folder, atomic replacement, bounded reads,
// the operating system's error text, path containment and path keys.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quelt_lib::core {

// "$XDG_DATA_HOME/quelt" when XDG_DATA_HOME is an absolute path, else "<home>/.local/share/quelt"
// (home: HOME when set and not empty, else the password database), else "./quelt".
// Computed on every call; creates nothing.
std::filesystem::path app_data_dir();
// The same as text, for a hot caller that joins a file name to it.
std::string app_data_dir_text();

// The user's home folder as above, or nullopt.
std::optional<std::filesystem::path> home_dir();

// A private folder for temporary files: "$XDG_RUNTIME_DIR/quelt" or "/tmp/quelt-<uid>", created
// 0700 and checked (a real folder, not a link, owned by us); other mode bits on our own folder are
// put back to 0700.
Result<std::filesystem::path> private_temp_dir();

// Creates app_data_dir() 0700 (its parents as `mkdir -p` does) and puts an existing one of ours
// back to 0700: the folder holds transcripts and terminal text. Links are followed. Fails with the
// reason when the folder cannot be made or is not ours; nothing is changed then.
Status prepare_app_data_dir();

// Takes the group and other bits off a regular file of ours (a missing one is created 0600 when
// `create`, else left missing). Not a link; anything else is left as it is.
Status keep_file_private(const std::filesystem::path& path, bool create);

// Replaces `path` with `content` through ".<name>.tmp-<pid>-<ms>-<n>" beside it: parent folders
// created, temp file fsynced, renamed (5 attempts, 20/40/60/80 ms apart), folder fsynced.
// Messages: "无法获取父目录", "写临时文件失败: <os error>", "原子写失败(重试 5 次仍失败): <os error>",
// or the bare OS error text when a folder cannot be created. The new file gets exactly `mode`, or
// 0666 minus the umask; the old file's bits are not kept. A failure leaves the target as it was.
// `temp_tag` replaces "tmp" in the temp name where the folder is another program's, so that a
// clean-up there takes only ours (remove_stale_temporaries knows only "tmp").
Status atomic_write(const std::filesystem::path& path, std::string_view content,
                    std::optional<mode_t> mode = std::nullopt, std::string_view temp_tag = "tmp");

// The steps of every atomic replacement, for tests that stop or kill a save part way through
// (the kill tests). Off by default; when off a save pays one relaxed load per step.
enum class SaveStep { TempCreated, TempWritten, TempSynced, Renamed, FolderSynced };
using SaveStepHook = void (*)(SaveStep step, const std::filesystem::path& target);
void set_save_step_hook(SaveStepHook hook);

// The same for a file the user edits, which must come out of a save as it went in, only with new
// bytes: a link stays a link (the file at the end of its chain is replaced, the temp file beside
// that one), the old file's permission bits are kept (and its owner, where we may), missing folders
// are not created (the bare OS error of the folder), and a target that exists but is not a regular
// file is refused before anything is written: "目标是文件夹,无法保存", "目标是命名管道(FIFO),无法保存",
// "目标是设备文件,无法保存", "目标不是普通文件,无法保存". A failure or a kill at any point leaves the old
// bytes or the new ones, never a mixture.
Status atomic_replace_file(const std::filesystem::path& path, std::string_view content);

// Removes what atomic_write left in `dir` when its process ended between writing and renaming:
// its temporaries whose writing process is gone. The count removed.
size_t remove_stale_temporaries(const std::filesystem::path& dir);

// Keeps an unreadable store file out of the next save's way, as "<path><suffix><ms>" beside it
// (suffix e.g. ".bad-"), owner-only since such files may hold credentials. Renames the file, or,
// given `held`, writes those bytes there (what was read, when the file itself must stay until the
// save). The new path; nullopt when there was no file to rename; else the OS error text.
Result<std::optional<std::filesystem::path>> set_aside_bad_file(const std::filesystem::path& path,
                                                               std::string_view suffix,
                                                               const std::string* held = nullptr);

// "<description> (os error <n>)", the form in which OS errors reach messages.
std::string os_error_text(int errnum);

// Reads a regular file whole, at most `limit` bytes (reading limit+1 to detect more).
// Fails with the OS error text, or when the path is not a regular file.
struct FileRead {
  std::string bytes;
  bool truncated = false;  // the file holds more than `limit` bytes
};
Result<FileRead> read_file_limited(const std::filesystem::path& path, size_t limit);
// The same on a descriptor already open (from its offset; left open).
Result<FileRead> read_fd_limited(int fd, size_t limit);

// A status seen before still holds: the same device, inode, size, modification and change times.
bool same_file_status(const struct stat& a, const struct stat& b);
// Neither modified nor changed within `seconds` before `clock`: a cache keyed by the status may
// keep what it read, since a rewrite within one tick of the file system's clock (equal times, equal
// size) can no longer hide behind it.
bool settled_before(const struct stat& st, const struct timespec& clock, int seconds);

// Reads a whole file (no limit). Fails with the OS error text.
Result<std::string> read_file(const std::filesystem::path& path);
// The same for a path held as text: a hot caller need not build a path's component list.
Result<std::string> read_file(const char* path);

// ---- Paths ------------------------------------------------------------------------------------

// The components of a path as written: repeated and trailing "/" and inner "." dropped, a leading
// "." of a relative path kept (as in "./a"). The parts point into `path`.
struct PathParts {
  bool absolute = false;
  std::vector<std::string_view> parts;
};
PathParts split_path(std::string_view path);

// A path that arrives from outside (front end, phone) as the file commands take it: refused with
// kPathHoldsNul when it holds a NUL byte, where the system calls would cut it short, and with
// "只接受绝对路径: <path>" when it is relative, since it would resolve against the process's working
// folder. Called before anything is touched.
inline constexpr const char kPathHoldsNul[] = "路径中含有空字符(NUL),已拒绝";
inline constexpr const char kNoParent[] = "无法获取父目录";
Status check_outside_path(std::string_view path);

// Absolute form with links, "." and ".." resolved as far as the path exists; the rest lexical.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// realpath(3): the canonical path of something that exists, or the OS error text.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// True when `path` is `root` or lies below it, compared by whole components as written (repeated
// and trailing "/" and inner "." ignored), so "/a/bc" is not below "/a/b". Resolves nothing: for
// paths we built ourselves under a known root.
bool lexically_within(const std::filesystem::path& path, const std::filesystem::path& root);
// The same after resolving both: the containment check for any path that arrives from outside.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The key under which two spellings of one folder compare equal: blanks and double quotes around
// it, a long-path prefix ("\\?\", "//?/"), backslashes (read as "/") and trailing separators (a
// lone "/" stays) are dropped. No case folding; ".", ".." and links are left as written.
std::string path_key(std::string_view path);
// path_key of the canonical path when `path` exists, else of `path` as given; invalid UTF-8 is
// replaced first.
std::string resolved_path_key(const std::filesystem::path& path);

}  // namespace quelt_lib::core
