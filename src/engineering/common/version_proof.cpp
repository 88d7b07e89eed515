/*
 * Computes a content id for a git worktree by feeding a framed description of it to git
 * hash-object. worktree_version_proof checks the folder, asks git for HEAD, the index and the
 * paths, and hash_stream starts the child and pipes the stream to it. stream_version_manifest
 * writes the HEAD and index frames, then stream_path adds each path in set order, which makes the
 * stream repeatable. Files are compared with their lstat data before and after reading. The first
 * error abandons the whole id, so a partial stream never yields one.
 */
#include "engineering/common/version_proof.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/child_guard.hpp"
#include "core/fd.hpp"
#include "core/fd_io.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/project_path.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "engineering/common/git_text.hpp"
#include "gitdiff/git.hpp"

namespace quelt_lib::engineering::delivery {

namespace fs = std::filesystem;

namespace {

// Size of both the writer's buffer and stream_file's read buffer.
constexpr size_t kPiece = 8192;

// Collects the stream and hands it to git in pieces of at most kPiece bytes.
class PieceWriter {
 public:
  explicit PieceWriter(int fd) : fd_(fd) { buf_.reserve(kPiece); }

  // Full pieces go out as they fill; a rest shorter than kPiece stays in the buffer until flush,
  // so the writer's user must flush at the end.
  core::Status put(std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t n = std::min(bytes.size(), kPiece - buf_.size());
      buf_.append(bytes.data(), n);
      bytes.remove_prefix(n);
      if (buf_.size() == kPiece) {
        if (core::Status s = flush(); !s) return s;
      }
    }
    return {};
  }
  // Fixed little-endian order, whatever the machine: 300 becomes the bytes 2c 01 and six zeros.
  core::Status u64(uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return put(std::string_view(b, 8));
  }
  // The length in front keeps neighbours apart: "ab" then "c" and "a" then "bc" would otherwise
  // give the same stream and the same id.
  core::Status frame(std::string_view bytes) {
    if (core::Status s = u64(bytes.size()); !s) return s;
    return put(bytes);
  }
  core::Status flush() {
    if (int err = core::write_all(fd_, buf_); err != 0) return core::fail(core::os_error_text(err));
    buf_.clear();
    return {};
  }

 private:
  int fd_;
  std::string buf_;
};

// Nanoseconds count too, so a rewrite of equal size within the same second can still be noticed.
bool same_time(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Device and inode tell a replaced file from the original even when size and time agree.
bool same_file(const struct stat& seen, const struct stat& now) {
  return S_ISREG(now.st_mode) && now.st_dev == seen.st_dev && now.st_ino == seen.st_ino &&
         now.st_size == seen.st_size && same_time(seen, now);
}

// The open refuses a link (O_NOFOLLOW) and never waits on a FIFO or device (O_NONBLOCK); what it
// does open must still be the file lstat saw. At most size + 1 bytes are read.
core::Status stream_file(PieceWriter& out, const fs::path& path, const struct stat& seen) {
  core::OpenedFile opened = core::open_regular_file(path);
  if (opened.check == core::FileCheck::OsError) {
    const int err = opened.error;
    // These errors mean that the path is no longer the regular file lstat saw: it became a link,
    // vanished, lost a parent folder or turned into something that cannot be opened without
    // waiting. They ask for a retry; other errors keep the system's text.
    if (err == ELOOP || err == ENOENT || err == ENXIO || err == ENOTDIR || err == EWOULDBLOCK) {
      return core::fail(kProofFileChanging);
    }
    return core::fail(core::os_error_text(err));
  }
  if (!same_file(seen, opened.st)) return core::fail(kProofFileChanging);
  const core::UniqueFd& fd = opened.fd;
  struct stat now;
  const uint64_t size = static_cast<uint64_t>(seen.st_size);
  uint64_t copied = 0;
  char buf[kPiece];
  for (;;) {
    // Asks for one byte more than expected, so growth shows: for a 10-byte file the first read
    // wants 11, and an eleventh byte fails the copy. It also stops a growing file from being read
    // without end.
    const uint64_t want = std::min<uint64_t>(sizeof buf, size + 1 - copied);
    if (want == 0) break;
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(core::os_error_text(errno));
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    if (copied > size) return core::fail(kProofFileChanging);
    if (core::Status s = out.put(std::string_view(buf, static_cast<size_t>(n))); !s) return s;
  }
  // The size was already written ahead of the bytes, so a file that shrank would leave the stream
  // out of step.
  if (copied != size) return core::fail(kProofFileChanging);
  // The second look catches a file changed in place while it was read, with its size unchanged.
  if (::fstat(fd.get(), &now) != 0) return core::fail(core::os_error_text(errno));
  if (!same_file(seen, now)) return core::fail(kProofFileChanging);
  return {};
}

// readlink reports no truncation: a result that fills the buffer may be cut, so the buffer doubles
// until the target is strictly shorter.
core::Result<std::string> read_link(const fs::path& path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return core::fail(errno == ENOENT || errno == EINVAL ? kProofFileChanging : core::os_error_text(errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

bool plain_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// Adds one path: its name, then "deleted", or "link" and the target, or mode, "file", size and
// bytes. budget and checkedParents are shared by all paths of one manifest.
core::Status stream_path(PieceWriter& out, const fs::path& worktree, const std::string& path, uint64_t& budget,
                         std::set<std::string>& checkedParents) {
  if (!core::text::is_valid_utf8(path)) return core::fail(kProofNonUtf8Path);
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    const std::string parent = path.substr(0, slash);
    // O_NOFOLLOW covers only the last component of a path, so the folders above it are resolved
    // separately, once per distinct parent.
    if (!checkedParents.contains(parent)) {
      core::Result<fs::path> resolved = core::resolve_project_path(worktree, parent);
      QUELT_RETURN_IF_ERROR(resolved);
      checkedParents.insert(parent);
    }
  }
  // A path ending in "/" has an empty last name and is refused; git lists an untracked nested
  // repository that way.
  if (!plain_name(slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1))) {
    return core::fail(kProofInvalidPath);
  }
  if (core::Status s = out.frame(path); !s) return s;
  const fs::path full = worktree / path;
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0) {
    // A path can be in the index and gone from the disk; that is a state to record, not an error.
    if (errno == ENOENT) return out.frame("deleted");
    return core::fail(core::os_error_text(errno));
  }
  // The link's own text is hashed and its target never read, so links use none of the budget.
  if (S_ISLNK(st.st_mode)) {
    core::Result<std::string> target = read_link(full);
    QUELT_RETURN_IF_ERROR(target);
    if (core::Status s = out.frame("link"); !s) return s;
    return out.frame(*target);
  }
  // Comparing before subtracting keeps the unsigned budget from wrapping below zero. It is the
  // total for all files, and a file of exactly the remaining size still fits.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > budget) return core::fail(kProofUnsupported);
  budget -= static_cast<uint64_t>(st.st_size);
  // The type and permission bits as four little-endian bytes: 0100644 is 0x81a4 and gives a4 81 00
  // 00, so a changed executable bit changes the id.
  const uint32_t mode = static_cast<uint16_t>(st.st_mode);
  char m[4];
  for (int i = 0; i < 4; ++i) m[i] = static_cast<char>((mode >> (8 * i)) & 0xff);
  if (core::Status s = out.frame(std::string_view(m, 4)); !s) return s;
  if (core::Status s = out.frame("file"); !s) return s;
  // Size and bytes together form a frame without holding the file in memory; stream_file must
  // deliver exactly this many bytes or fail.
  if (core::Status s = out.u64(static_cast<uint64_t>(st.st_size)); !s) return s;
  return stream_file(out, full, st);
}

// Mode 160000 marks a submodule's entry in the index, whose files git does not list here.
bool has_gitlink(std::string_view stage) {
  while (!stage.empty()) {
    const size_t nul = stage.find('\0');
    const std::string_view record = stage.substr(0, nul);
    if (record.starts_with("160000 ")) return true;
    if (nul == std::string_view::npos) break;
    stage.remove_prefix(nul + 1);
  }
  return false;
}

// Names to remove become entries without a value.
core::SpawnSpec spawn_spec_of(const core::ProcessSpec& spec) {
  core::SpawnSpec out;
  out.argv = spec.argv;
  out.cwd = spec.cwd;
  out.env_clear = spec.env_clear;
  for (const std::string& name : spec.env_remove) out.env.push_back({name, std::nullopt});
  for (const auto& [name, value] : spec.env_set) out.env.push_back({name, value});
  return out;
}

// `git hash-object --stdin --no-filters` fed with the stream; its trimmed output.
core::Result<std::string> hash_stream(const fs::path& worktree, const std::string& head, const std::string& stage,
                                      const std::set<std::string>& paths) {
  // Close-on-exec keeps these ends out of other children; the dup entries below give this child
  // just the two it needs.
  int in[2];
  int outp[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return core::fail(kProofNoPipe);
  core::UniqueFd inRead(in[0]), inWrite(in[1]);
  if (::pipe2(outp, O_CLOEXEC) != 0) return core::fail(kProofNoPipe);
  core::UniqueFd outRead(outp[0]), outWrite(outp[1]);

  core::ProcessSpec git = gitdiff::git_command(worktree);
  git.argv.insert(git.argv.end(), {"hash-object", "--stdin", "--no-filters"});
  core::SpawnSpec spec = spawn_spec_of(git);
  spec.fds = {core::ChildFd::dup(0, inRead.get()), core::ChildFd::dup(1, outWrite.get()),
              core::ChildFd::open(2, "/dev/null", O_WRONLY)};
  core::Result<core::Child> child = core::spawn_child(spec);
  QUELT_RETURN_IF_ERROR(child);
  // The parent must drop the child's ends: with outWrite open the read loop below would never see
  // the end, and with inRead open a write could block after git has died.
  inRead.reset();
  outWrite.reset();

  core::Status streamed;
  {
    // Writing to a pipe whose reader has exited raises SIGPIPE, which by default ends the process,
    // so the hold spans the writes.
    core::SigpipeHold hold;
    streamed = stream_version_manifest(inWrite.get(), head, stage, worktree, paths);
  }
  // git prints the id only after its input ends, so this close must come before the reading.
  inWrite.reset();
  // git would give an incomplete stream an id as well, so the child is killed and the stream's own
  // error returned.
  if (!streamed) {
    core::kill_process_tree(*child);
    return core::fail(streamed.error());
  }
  std::string printed;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(outRead.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the cap without storing, so the child cannot block on a full pipe.
    if (printed.size() < 4096) printed.append(buf, static_cast<size_t>(n));
  }
  std::optional<core::ExitStatus> status = child->wait();
  if (!status || !status->success()) return core::fail(kProofNoVersion);
  return std::string(core::text::trim(printed));
}

}  // namespace

std::set<std::string> split_at_nul(std::string_view rest) {
  std::set<std::string> paths;
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    const std::string_view piece = rest.substr(0, nul);
    if (!piece.empty()) paths.emplace(piece);
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return paths;
}

// Stays with raw bytes, so that a non-UTF-8 name is refused later by stream_path with its own
// message. The set also merges the repeated entries git prints for an unmerged path.
core::Result<std::set<std::string>> git_tracked_files(const fs::path& folder) {
  core::Result<std::string> out = gitdiff::run_git(folder, {"ls-files", "--cached", "--others", "--exclude-standard", "-z"});
  QUELT_RETURN_IF_ERROR(out);
  return split_at_nul(*out);
}

core::Result<std::set<std::string>> git_path_set(const fs::path& folder, const std::vector<std::string>& args) {
  core::Result<std::string> out = git_text(folder, args);
  QUELT_RETURN_IF_ERROR(out);
  return split_at_nul(*out);
}

core::Status stream_version_manifest(int fd, const std::string& head, const std::string& stage,
                                     const fs::path& worktree, const std::set<std::string>& paths) {
  PieceWriter out(fd);
  if (core::Status s = out.frame(head); !s) return s;
  if (core::Status s = out.frame(stage); !s) return s;
  uint64_t budget = kProofContentBudget;
  std::set<std::string> checkedParents;
  for (const std::string& path : paths) {
    if (core::Status s = stream_path(out, worktree, path, budget, checkedParents); !s) return s;
  }
  // Without this the last partial piece would be missing from the id.
  return out.flush();
}

core::Result<std::string> worktree_version_proof(const fs::path& folder) {
  core::Result<fs::path> top = gitdiff::git_toplevel(folder);
  QUELT_RETURN_IF_ERROR(top);
  core::Result<fs::path> self = gitdiff::canonical_work_dir(folder);
  QUELT_RETURN_IF_ERROR(self);
  // In a subfolder ls-files lists only what lies below it, so the id would miss the rest of the
  // worktree.
  if (top->lexically_normal() != self->lexically_normal()) return core::fail(kProofNotTopLevel);
  core::Result<std::string> head = gitdiff::run_git(*self, {"rev-parse", "HEAD"});
  QUELT_RETURN_IF_ERROR(head);
  core::Result<std::string> stage = gitdiff::run_git(*self, {"ls-files", "--stage", "-z"});
  QUELT_RETURN_IF_ERROR(stage);
  // Checked before any file is read, as such a worktree gets no id anyway.
  if (has_gitlink(*stage)) return core::fail(kProofSubmodule);
  core::Result<std::set<std::string>> paths = git_tracked_files(*self);
  QUELT_RETURN_IF_ERROR(paths);
  return hash_stream(*self, *head, *stage, *paths);
}

}  // namespace quelt_lib::engineering::delivery
