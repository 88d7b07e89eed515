#include "scheduler/todo_scan.hpp"

#include <dirent.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/fs.hpp"
#include "core/ignore_walk.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "scheduler/validation.hpp"

namespace quelt_lib::scheduler {

namespace {

constexpr std::array<std::string_view, 22> kScannedExtensions = {
    "c",  "h",  "ts",  "js",  "rs",  "py",  "go",  "kt",  "cs",   "rb",   "md",
    "sh", "tsx", "jsx", "vue", "cpp", "php", "css", "ps1", "java", "html", "swift"};

bool scanned_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;  // no extension, or a dot file's name
  const std::string_view ext = name.substr(dot + 1);
  return std::find(kScannedExtensions.begin(), kScannedExtensions.end(), ext) != kScannedExtensions.end();
}

uint64_t count_marker(std::string_view text, std::string_view marker) {
  uint64_t n = 0;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (const void* hit = ::memmem(at, static_cast<size_t>(end - at), marker.data(), marker.size())) {
    ++n;
    at = static_cast<const char*>(hit) + marker.size();
  }
  return n;
}

struct Counts {
  uint32_t files = 0;
  uint64_t todo = 0;
  uint64_t fixme = 0;
  uint32_t skipped = 0;
};

// Where an open descriptor's file lies, every link resolved: one readlink of /proc, instead of one
// per component; realpath of the walked path when /proc cannot say.
core::Result<std::filesystem::path> opened_canonical_path(int fd, const std::string& walked) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target);
  if (n > 0 && static_cast<size_t>(n) < sizeof target && target[0] == '/') return std::filesystem::path(std::string(target, n));
  return core::canonical_path(walked);
}

// A file the walk saw as regular. It is opened without following a link and without waiting on a
// FIFO put in its place meanwhile, must be its own canonical path inside the root, and is read at
// most one byte past the limit.
void scan_file(const std::string& abs, const std::string& root, Counts& counts) {
  core::OpenedFile opened = core::open_regular_file(abs);
  if (opened.check != core::FileCheck::Ok) {
    ++counts.skipped;
    return;
  }
  core::Result<std::filesystem::path> canonical = opened_canonical_path(opened.fd.get(), abs);
  if (!canonical || !same_path(*canonical, abs) || !core::lexically_within(*canonical, root)) {
    ++counts.skipped;
    return;
  }
  core::BoundedRead read = core::read_regular_fd(opened.fd.get(), kScanReadLimit);
  if (read.check != core::FileCheck::Ok || !core::text::is_valid_utf8(read.bytes)) {
    ++counts.skipped;
    return;
  }
  ++counts.files;
  counts.todo += count_marker(read.bytes, "TODO");
  counts.fixme += count_marker(read.bytes, "FIXME");
}

}  // namespace

bool scan_entry_filter(std::string_view name) {
  return name != "dist" && name != "target" && name != "vendor" && name != "node_modules";
}

core::Result<std::string> scan_todo_markers(const std::string& root, const std::function<bool()>& still_wanted,
                                            const core::MonotonicClock& clock) {
  const core::MonotonicClock::time_point started = clock.now();
  const std::string top = core::walk_root_text(root);
  core::IgnoreTree tree(top);
  Counts counts;
  uint64_t entries = 0;

  // Every entry the walk yields, the root first, takes the same turn: the periodic look, the time
  // limit, then its own handling.
  auto take_turn = [&]() -> core::Status {
    if (entries++ % kScanCheckEvery == 0 && !still_wanted()) return core::fail(kScanCancelled);
    if (clock.now() - started > std::chrono::milliseconds(kScanTimeLimitMs)) return core::fail(kScanTimedOut);
    return {};
  };
  core::Status turn = take_turn();
  if (!turn) return core::fail(turn.error());
  core::walk_in_order(
      tree,
      [&](core::IgnoreTree::Child& child) {
        const std::string_view name = std::string_view(child.abs).substr(child.abs.rfind('/') + 1);
        if (!scan_entry_filter(name)) return core::WalkStep::Skip;
        turn = take_turn();
        if (!turn) return core::WalkStep::Stop;
        if (child.type == DT_REG && !child.folder && scanned_name(name)) scan_file(child.abs, top, counts);
        return core::WalkStep::Go;
      },
      [&](const std::string&) { ++counts.skipped; });
  if (!turn) return core::fail(turn.error());
  return "检查 " + std::to_string(counts.files) + " 个源码和文档文件，TODO " + std::to_string(counts.todo) +
         " 处，FIXME " + std::to_string(counts.fixme) + " 处，跳过 " + std::to_string(counts.skipped) + " 项";
}

}  // namespace quelt_lib::scheduler
