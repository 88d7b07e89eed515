/*
 * Gives an agent run its plumbing on POSIX calls: a throwaway folder, output files, the tail of a
 * log, and two ways to kill a child's process group. kill_process_tree deals with one child and
 * reaps it, while kill_running_children signals the group of each child in a process-wide registry
 * and reaps none. RunningChild objects add and remove their own entry there under one mutex.
 * Creating and writing files reports failures with the system's text; cleanup and log reading
 * swallow theirs.
 */
#include "runtime/worker/run_utils.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>

#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace quelt_lib::runtime::worker {

namespace fs = std::filesystem;

RunTempDir::~RunTempDir() {
  // A moved-from value has an empty path, so just the last holder removes the folder.
  if (path_.empty()) return;
  std::error_code ec;
  // Passing ec keeps filesystem errors from being thrown, which in a destructor would end the
  // program.
  fs::remove_all(path_, ec);
}

core::Result<RunTempDir> create_run_temp_dir(std::string_view prefix) {
  core::Result<fs::path> base = core::private_temp_dir();
  if (!base) return core::fail(kRunTempDirFailed + base.error());
  fs::path dir = *base / ("quelt-" + std::string(prefix) + "-" + core::uuid_v4());
  // mkdir fails when the name exists, so a folder made elsewhere is never adopted and later
  // deleted.
  if (::mkdir(dir.c_str(), 0700) != 0) return core::fail(kRunTempDirFailed + core::os_error_text(errno));
  return RunTempDir(std::move(dir));
}

std::pair<std::string, std::vector<std::string>> command_spec(const fs::path& executable) {
  return {core::text::from_utf8_lossy(executable.native()), {}};
}

void kill_process_tree(core::Child& child) {
  if (!child.try_wait()) {
    core::ProcessSpec kill;
    // A negative number names a process group, and "--" keeps it from being read as an option: pid
    // 4321 gives "-4321".
    kill.argv = {"/bin/kill", "-s", "KILL", "--", "-" + std::to_string(child.pid())};
    kill.stdout_limit = 0;
    kill.stderr_limit = 0;
    core::Result<core::ProcessResult> killed = core::run_process(kill);
    // The direct group kill steps in when /bin/kill could not run or reported failure.
    if (!killed || !killed->status.success()) (void)child.kill_group();
    (void)child.signal(SIGKILL);
  }
  (void)child.wait();
}

namespace {

struct RunningChildren {
  std::mutex mu;
  uint64_t next = 0;
  std::map<uint64_t, core::Child> children;
};

// Allocated once and never freed, so a RunningChild destroyed during process exit still finds a
// live mutex and map.
RunningChildren& running_children() {
  static auto* r = new RunningChildren;
  return *r;
}

}  // namespace

RunningChild::RunningChild(const core::Child& child) {
  RunningChildren& r = running_children();
  std::lock_guard lock(r.mu);
  id_ = r.next++;
  r.children.emplace(id_, child);
}

RunningChild::~RunningChild() {
  RunningChildren& r = running_children();
  std::lock_guard lock(r.mu);
  r.children.erase(id_);
}

void kill_running_children() {
  RunningChildren& r = running_children();
  // The lock is held for the whole walk, so no destructor can erase an entry under the iterator.
  std::lock_guard lock(r.mu);
  for (auto& [id, child] : r.children) (void)child.kill_group();
}

core::Result<core::UniqueFd> create_output_file(const fs::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.open()) return core::fail(core::os_error_text(errno));
  return fd;
}

core::Status write_output_file(const fs::path& path, std::string_view content) {
  core::Result<core::UniqueFd> fd = create_output_file(path);
  if (!fd) return core::fail(fd.error());
  size_t done = 0;
  // One write may take fewer bytes than asked, so the loop goes on from done. An error leaves the
  // part already written in the file.
  while (done < content.size()) {
    const ssize_t n = ::write(fd->get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(core::os_error_text(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string read_log_tail(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.open()) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {};
  const off_t size = st.st_size;
  // A file of 20000 bytes is read from offset 3616; one of 16384 or fewer is read from 0.
  const off_t start = size > static_cast<off_t>(kLogTailBytes) ? size - static_cast<off_t>(kLogTailBytes) : 0;
  if (::lseek(fd.get(), start, SEEK_SET) < 0) return {};
  std::string bytes;
  bytes.resize(static_cast<size_t>(size - start));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    // The file may have shrunk since fstat; the resize below then drops the unread bytes.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return std::string(core::text::trim(core::text::from_utf8_lossy(bytes)));
}

namespace {

void append_quoted(std::string& out, std::string_view arg) {
  out += '"';
  const std::string text = core::text::from_utf8_lossy(arg);
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
      ++i;
      continue;
    }
    // C1 controls (U+0080..U+009F) are two bytes: C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
      out += buf;
      i += 2;
      continue;
    }
    out += text[i];
    ++i;
  }
  out += '"';
}

}  // namespace

std::string render_argv_lists(const std::vector<std::vector<std::string>>& lists) {
  std::string out = "[";
  for (size_t i = 0; i < lists.size(); ++i) {
    if (i > 0) out += ", ";
    out += '[';
    for (size_t j = 0; j < lists[i].size(); ++j) {
      if (j > 0) out += ", ";
      append_quoted(out, lists[i][j]);
    }
    out += ']';
  }
  out += ']';
  return out;
}

}  // namespace quelt_lib::runtime::worker
