/*
 * Locates and locks down the application's folders, replaces and reads whole files, and compares
 * paths. Both atomic savers end in replace_through_temp, which writes a new temp file in the
 * target's folder, syncs it and renames it over the target. atomic_write makes missing folders
 * first; atomic_replace_file requires them, follows links to the real file and carries over its
 * mode and owner. Default temp names hold the writer's pid, which remove_stale_temporaries reads
 * back to tell leftovers from writes in progress. A process-wide hook, when set, is told of each
 * save step that succeeds.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/exclusive_file.hpp"
#include "core/fd.hpp"
#include "core/fd_io.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"

namespace quelt_lib::core {

namespace fs = std::filesystem;

namespace {

constexpr const char kTempWriteFailed[] = "写临时文件失败: ";
constexpr int kRenameAttempts = 5;
constexpr const char kNotRegularFile[] = "不是普通文件";

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> password_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  }
}

// Like `mkdir -p`: an existing folder (or a link to one) is fine; the first real error is kept.
int create_dirs(const fs::path& dir) {
  if (dir.empty()) return 0;
  if (mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    fs::path parent = dir.parent_path();
    if (parent != dir && !parent.empty()) {
      if (int rc = create_dirs(parent); rc != 0) return rc;
      if (mkdir(dir.c_str(), 0777) == 0) return 0;
      err = errno;
    }
  }
  // EEXIST says only that the name is taken, perhaps by a folder another process has just made;
  // stat follows links and tells a folder from a file.
  struct stat st{};
  if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

// Drops trailing separators ("a/b/" names "b"), but keeps a path that is only a root.
fs::path without_trailing_separators(const fs::path& path) {
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// Two saves of the same file in the same millisecond still differ by the counter. A target
// notes.txt gives, for instance, .notes.txt.tmp-4242-1700000000000-0; temp_file_writer parses this
// form, so the two must change together.
std::string temp_file_name(const fs::path& target, std::string_view tag = "tmp") {
  static std::atomic<uint64_t> counter{0};
  std::string name = target.filename().native();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) name = "quelt";
  return "." + name + "." + std::string(tag) + "-" + std::to_string(getpid()) + "-" + std::to_string(now_ms()) + "-" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

// The writer's pid when `name` has the form temp_file_name gives ("." name ".tmp-" pid "-" ms "-" n).
std::optional<pid_t> temp_file_writer(std::string_view name) {
  const size_t tag = name.rfind(".tmp-");
  if (name.size() < 2 || name[0] != '.' || tag == std::string_view::npos || tag < 2) return std::nullopt;
  std::string_view rest = name.substr(tag + 5);
  uint64_t numbers[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    size_t digits = 0;
    // Nineteen digits always fit in 64 bits, so the sum cannot overflow; a longer number leaves a
    // digit behind and fails the separator or end check.
    while (digits < rest.size() && digits < 19 && rest[digits] >= '0' && rest[digits] <= '9') {
      numbers[i] = numbers[i] * 10 + static_cast<uint64_t>(rest[digits] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    rest.remove_prefix(digits);
    if (i < 2) {
      if (rest.empty() || rest[0] != '-') return std::nullopt;
      rest.remove_prefix(1);
    }
  }
  // Pid 0 must not pass, because kill would take it as the caller's own process group; larger
  // values would not survive the cast to pid_t.
  if (!rest.empty() || numbers[0] == 0 || numbers[0] > static_cast<uint64_t>(INT32_MAX)) return std::nullopt;
  return static_cast<pid_t>(numbers[0]);
}

// Signal 0 delivers nothing and only tests the pid; EPERM means that the process exists but
// belongs to someone else.
bool process_alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Makes the rename itself durable; a failure here cannot undo a rename that already happened.
void sync_folder(const fs::path& dir) {
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

// Checks the folder through an opened descriptor, so that what is checked is what gets fixed: a
// folder (not a link, unless `follow_links`) owned by us, whose other mode bits are put back to
// 0700. `noun` names it in the messages.
Status keep_dir_private(const fs::path& dir, std::string_view noun, bool follow_links) {
  const std::string shown = dir.native();
  const std::string name(noun);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    // Saved before lstat can overwrite it. The lstat is needed because opening a link with
    // O_DIRECTORY and O_NOFOLLOW reports ENOTDIR, the same as a plain file.
    int err = errno;
    struct stat st{};
    if (!follow_links && lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return fail(name + "是符号链接: " + shown);
    }
    if (err == ENOTDIR) return fail(name + "不是目录: " + shown);
    return fail("无法打开" + name + " " + shown + ": " + os_error_text(err));
  }
  UniqueFd closer(fd);
  struct stat st{};
  if (fstat(fd, &st) != 0) return fail("无法检查" + name + " " + shown + ": " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(name + "不是目录: " + shown);
  if (st.st_uid != geteuid()) return fail(name + "不属于当前用户: " + shown);
  if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
    return fail("无法设置" + name + "的权限 " + shown + ": " + os_error_text(errno));
  }
  return {};
}

// HOME when set and not empty, else the password database's.
std::optional<std::string> home_dir_text() {
  if (auto home = env_value("HOME"); home && !home->empty()) return home;
  return password_home();
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = home_dir_text()) return fs::path(std::move(*home));
  return std::nullopt;
}

// An absolute XDG_DATA_HOME wins, then the home folder, then the current folder. A relative
// XDG_DATA_HOME is ignored; /data/ gives /data/quelt.
std::string app_data_dir_text() {
  // Joined as `/` joins paths: no second slash after one the variable ends with.
  auto join = [](std::string base, std::string_view rest) {
    if (!base.empty() && base.back() != '/') base += '/';
    base += rest;
    return base;
  };
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return join(xdg, "quelt");
  if (auto home = home_dir_text()) return join(std::move(*home), ".local/share/quelt");
  return "./quelt";
}

fs::path app_data_dir() { return fs::path(app_data_dir_text()); }


Result<fs::path> private_temp_dir() {
  fs::path dir;
  if (auto run = env_value("XDG_RUNTIME_DIR"); run && !run->empty() && (*run)[0] == '/') {
    dir = fs::path(*run) / "quelt";
  } else {
    dir = fs::path("/tmp") / ("quelt-" + std::to_string(geteuid()));
  }
  // EEXIST is accepted because keep_dir_private then judges whatever holds the name and refuses a
  // link or another user's folder.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("无法创建私有临时目录 " + dir.native() + ": " + os_error_text(errno));
  }
  QUELT_TRY(keep_dir_private(dir, "私有临时目录", false));
  return dir;
}

Status prepare_app_data_dir() {
  const fs::path dir = app_data_dir();
  // Only the last folder is made with 0700; its missing parents get the usual 0777 minus the
  // umask.
  if (int err = create_dirs(dir.parent_path()); err != 0) {
    return fail("无法创建应用数据目录 " + dir.native() + ": " + os_error_text(err));
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("无法创建应用数据目录 " + dir.native() + ": " + os_error_text(errno));
  }
  // A data folder the user links elsewhere is still the data folder.
  return keep_dir_private(dir, "应用数据目录", true);
}

Status keep_file_private(const fs::path& path, bool create) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer. O_NOFOLLOW turns a link at
  // the path into an error, so the mode of a file elsewhere is not changed.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    if (errno == ENOENT && !create) return {};
    return fail(os_error_text(errno));
  }
  UniqueFd closer(fd);
  struct stat st{};
  if (fstat(fd, &st) != 0) return fail(os_error_text(errno));
  // Nothing to do for a file that is already private; a non-regular file or one owned by another
  // user is left as it is, and reported as success.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) == 0) return {};
  // Keeps the owner's bits and clears the rest: 0644 becomes 0600, 0755 becomes 0700.
  if (fchmod(fd, st.st_mode & 0700) != 0) return fail(os_error_text(errno));
  return {};
}

namespace {

std::atomic<SaveStepHook> save_step_hook{nullptr};

void save_step(SaveStep step, const fs::path& target) {
  if (SaveStepHook hook = save_step_hook.load(std::memory_order_relaxed)) hook(step, target);
}

}  // namespace

// Null switches the hook off. The relaxed store publishes the pointer alone, so data the hook
// reads needs its own synchronization when saves run on other threads.
void set_save_step_hook(SaveStepHook hook) { save_step_hook.store(hook, std::memory_order_relaxed); }

namespace {

// What the new file takes over: exact bits (nullopt: 0666 minus the umask) and an owner.
struct NewFileMeta {
  std::optional<mode_t> mode;
  std::optional<std::pair<uid_t, gid_t>> owner;
};

// Writes `content` into a fresh temp file named `temp_name` in `parent`, fsyncs it and renames it
// onto `target`; the one place every atomic replacement of ours goes through.
Status replace_through_temp(const fs::path& target, const fs::path& parent, const std::string& temp_name,
                            std::string_view content, const NewFileMeta& meta) {
  const fs::path temp = parent / temp_name;
  const mode_t bits = meta.mode ? (*meta.mode & 07777) : 0666;
  UniqueFd created = create_exclusive_file(temp, bits);
  if (!created.open()) return fail(kTempWriteFailed + os_error_text(errno));
  // Released from its owner because close is called by hand below and its result counts as a write
  // error.
  const int fd = created.release();
  save_step(SaveStep::TempCreated, target);
  int err = 0;
  // Best effort: only a privileged process may hand a file to another owner.
  if (meta.owner) (void)fchown(fd, meta.owner->first, meta.owner->second);
  // Comes after fchown, which can clear setuid and setgid bits, and restores what the umask
  // removed at creation.
  if (meta.mode && fchmod(fd, bits) != 0) err = errno;
  if (err == 0) err = write_all(fd, content);
  if (err == 0) save_step(SaveStep::TempWritten, target);
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an empty or partial file.
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0) save_step(SaveStep::TempSynced, target);
  if (err != 0) {
    // A half-written temp file is of no use to anyone; leave the folder as it was.
    (void)unlink(temp.c_str());
    return fail(kTempWriteFailed + os_error_text(err));
  }

  // Every rename error is retried, whatever its cause, so a lasting failure costs 20 + 40 + 60 +
  // 80 = 200 ms before it is reported.
  static constexpr int kDelaysMs[kRenameAttempts - 1] = {20, 40, 60, 80};
  std::string last_error;
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kDelaysMs[attempt - 1]));
    if (rename(temp.c_str(), target.c_str()) == 0) {
      save_step(SaveStep::Renamed, target);
      sync_folder(parent);
      save_step(SaveStep::FolderSynced, target);
      return {};
    }
    last_error = os_error_text(errno);
  }
  (void)unlink(temp.c_str());
  return fail("原子写失败(重试 " + std::to_string(kRenameAttempts) + " 次仍失败): " + last_error);
}

// The file at the end of a chain of links (itself when it is none); it need not exist.
Result<fs::path> end_of_links(fs::path path) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return fail(os_error_text(ec.value()));
    // A relative link counts from the folder that holds it: /a/link pointing to ../b/f leads to
    // /a/../b/f.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return fail(os_error_text(ELOOP));
}

const char* not_regular_file_text(mode_t mode) {
  if (S_ISDIR(mode)) return "目标是文件夹,无法保存";
  if (S_ISFIFO(mode)) return "目标是命名管道(FIFO),无法保存";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "目标是设备文件,无法保存";
  return "目标不是普通文件,无法保存";
}

// Temp names stay within NAME_MAX for any file name that fits it.
constexpr size_t kLongestNameInTemp = 200;

}  // namespace

Status atomic_write(const fs::path& path, std::string_view content, std::optional<mode_t> mode,
                    std::string_view temp_tag) {
  const fs::path target = without_trailing_separators(path);
  if (target.empty() || (target.has_root_path() && !target.has_relative_path())) {
    return fail(kNoParent);
  }
  const fs::path parent = target.parent_path();
  if (int err = create_dirs(parent); err != 0) return fail(os_error_text(err));
  return replace_through_temp(path, parent, temp_file_name(target, temp_tag), content, NewFileMeta{mode, std::nullopt});
}

Status atomic_replace_file(const fs::path& path, std::string_view content) {
  const fs::path given = without_trailing_separators(path);
  if (given.empty() || (given.has_root_path() && !given.has_relative_path())) return fail(kNoParent);
  // Resolving first keeps the link itself: the file it points to is replaced, and the temp file
  // goes into that file's folder.
  Result<fs::path> resolved = end_of_links(given);
  QUELT_RETURN_IF_ERROR(resolved);
  const fs::path& target = *resolved;
  const fs::path parent = target.parent_path();

  NewFileMeta meta;
  struct stat st{};
  // A target that does not exist yet is fine: meta stays empty, and the new file gets 0666 minus
  // the umask and the caller as owner.
  if (stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail(not_regular_file_text(st.st_mode));
    meta.mode = st.st_mode & 07777;
    if (st.st_uid != geteuid() || st.st_gid != getegid()) meta.owner.emplace(st.st_uid, st.st_gid);
  } else if (errno != ENOENT) {
    return fail(os_error_text(errno));
  }
  // The folder must be there already: a save never makes folders.
  struct stat dir{};
  if (stat(parent.empty() ? "." : parent.c_str(), &dir) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(dir.st_mode)) return fail(os_error_text(ENOTDIR));

  // An empty path makes temp_file_name use its fixed name. At 200 bytes the total still fits 255:
  // leading dot and tag 6, pid at most 10, milliseconds 13, counter at most 20, two dashes, 251 in
  // all.
  const fs::path name_source = target.filename().native().size() > kLongestNameInTemp ? fs::path() : target;
  return replace_through_temp(target, parent, temp_file_name(name_source), content, meta);
}

size_t remove_stale_temporaries(const fs::path& dir) {
  size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const std::optional<pid_t> writer = temp_file_writer(path.filename().native());
    // A running writer may still be using its file, this process included. A pid taken over by an
    // unrelated process merely delays the removal to a later call.
    if (!writer || process_alive(*writer)) continue;
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

Result<std::optional<fs::path>> set_aside_bad_file(const fs::path& path, std::string_view suffix,
                                                  const std::string* held) {
  fs::path aside = path;
  aside += std::string(suffix) + std::to_string(now_ms());
  // With the bytes already in hand a 0600 copy is written and the file at path stays where it is;
  // without them the file itself is moved.
  if (held) {
    QUELT_TRY(atomic_write(aside, *held, 0600));
    return std::optional<fs::path>(aside);
  }
  if (rename(path.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return std::optional<fs::path>();
    return fail(os_error_text(errno));
  }
  struct stat st{};
  // chmod follows links, so it is applied only once lstat has shown a regular file.
  if (lstat(aside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)chmod(aside.c_str(), 0600);
  return std::optional<fs::path>(aside);
}

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be `buf`.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

namespace {

Result<FileRead> file_read_of(BoundedRead read) {
  if (read.check == FileCheck::OsError) return fail(os_error_text(read.error));
  if (read.check != FileCheck::Ok && read.check != FileCheck::TooLarge) return fail(kNotRegularFile);
  FileRead out;
  out.bytes = std::move(read.bytes);
  out.truncated = read.check == FileCheck::TooLarge;
  return out;
}

}  // namespace

Result<FileRead> read_file_limited(const fs::path& path, size_t limit) {
  return file_read_of(read_regular_file(path, limit, RegularFileOptions{.follow_links = true}));
}

Result<FileRead> read_fd_limited(int fd, size_t limit) { return file_read_of(read_regular_fd(fd, limit)); }

// Comparing ctime as well catches a same-size rewrite whose mtime was put back, since a program
// can set mtime freely but not ctime.
bool same_file_status(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Both times must be at least that many seconds old. With the clock at 10.2 s and mtime at 8.9 s
// the age is 2 s - 0.7 s = 1.3 s, too young for a limit of 2. A time in the future gives a
// negative age and fails.
bool settled_before(const struct stat& st, const struct timespec& clock, int seconds) {
  const auto age_ns = [&](const struct timespec& t) {
    return (int64_t{clock.tv_sec} - t.tv_sec) * 1000000000 + (clock.tv_nsec - t.tv_nsec);
  };
  const int64_t limit = int64_t{seconds} * 1000000000;
  return age_ns(st.st_mtim) >= limit && age_ns(st.st_ctim) >= limit;
}

Result<std::string> read_file(const fs::path& path) { return read_file(path.c_str()); }

Result<std::string> read_file(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  UniqueFd closer(fd);
  struct stat st{};
  // The extra byte leaves room for the read that returns 0, so an unchanged file within the hint's
  // cap is read without growing the buffer. A size of 0, as files under /proc report, only means a
  // one-byte first read.
  size_t hint = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : 0;
  std::string out;
  if (int err = read_up_to(fd, out, SIZE_MAX, hint); err != 0) return fail(os_error_text(err));
  return out;
}

// ---- Paths ------------------------------------------------------------------------------------

PathParts split_path(std::string_view path) {
  PathParts out;
  out.absolute = !path.empty() && path.front() == '/';
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // Empty parts and single dots vanish, but a leading dot of a relative path stays: /a//./b/
    // gives a and b, while ./a gives a dot and a. Double dots are kept, since dropping them would
    // need the links resolved.
    if (!part.empty() && (part != "." || (i == 0 && !out.absolute))) out.parts.push_back(part);
    i = j + 1;
  }
  return out;
}

Status check_outside_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(kPathHoldsNul);
  if (path.empty() || path.front() != '/') return fail("只接受绝对路径: " + text::from_utf8_lossy(path));
  return {};
}

Result<fs::path> canonical_path(const fs::path& path) {
  // The kernel's own name of the opened file: one walk of the path, where realpath(3) reads the
  // links of every component in turn. realpath gives the answer (and the error) wherever /proc
  // cannot.
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd >= 0) {
    UniqueFd closer(fd);
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char name[PATH_MAX + 1];
    ssize_t n = ::readlink(link, name, PATH_MAX);
    if (n > 0 && n < PATH_MAX && name[0] == '/') {
      std::string_view text(name, static_cast<size_t>(n));
      // The kernel adds this suffix to a removed file's name. A file really called that also takes
      // the realpath road, which answers correctly.
      if (!text.ends_with(" (deleted)")) return fs::path(std::string(text));
    }
  }
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(os_error_text(errno));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

fs::path resolve_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

bool lexically_within(const fs::path& path, const fs::path& root) {
  const PathParts r = split_path(root.native());
  const PathParts p = split_path(path.native());
  // Whole components are compared, so /a/bc is not within /a/b, while a path is within itself.
  // Double dots are not resolved here; path_is_within does that first.
  if (r.absolute != p.absolute || r.parts.size() > p.parts.size()) return false;
  return std::equal(r.parts.begin(), r.parts.end(), p.parts.begin());
}

bool path_is_within(const fs::path& path, const fs::path& root) {
  return lexically_within(resolve_path(path), resolve_path(root));
}

// Makes one spelling out of several. For instance "\\?\C:\work\" loses its quotes, then the
// four-character prefix, becomes C:/work/ and ends as C:/work; a lone slash is kept.
std::string path_key(std::string_view path) {
  std::string_view s = text::trim(path);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  if (s.starts_with("\\\\?\\") || s.starts_with("//?/")) s.remove_prefix(4);
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string resolved_path_key(const fs::path& path) {
  std::error_code ec;
  // canonical needs the path to exist; for a missing one the key comes from the spelling given.
  const fs::path canonical = fs::canonical(path, ec);
  return path_key(text::from_utf8_lossy(ec ? path.native() : canonical.native()));
}

}  // namespace quelt_lib::core
