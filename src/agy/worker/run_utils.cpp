/*
 * Creates and fills the files of one run, reads back the end of a log, and renders argument lists
 * as a single line of text. The writing side reports failures as OS error text: write_output_file
 * goes through create_output_file and then adds its own write errors. The reading side reports
 * none, because its text only decorates a message that is already an error. Rendering works on
 * repaired UTF-8, which the escape rules rely on.
 */
#include "agy/worker/run_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/fd.hpp"
#include "core/fd_io.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace quelt_lib::runtime::worker {

namespace fs = std::filesystem;

std::pair<std::string, std::vector<std::string>> command_spec(const fs::path& executable) {
  return {core::text::from_utf8_lossy(executable.native()), {}};
}

core::Result<core::UniqueFd> create_output_file(const fs::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  // errno has to be read before any other call can overwrite it.
  if (!fd.open()) return core::fail(core::os_error_text(errno));
  return fd;
}

core::Status write_output_file(const fs::path& path, std::string_view content) {
  core::Result<core::UniqueFd> fd = create_output_file(path);
  QUELT_RETURN_IF_ERROR(fd);
  if (int err = core::write_all(fd->get(), content); err != 0) return core::fail(core::os_error_text(err));
  return {};
}

std::string read_log_tail(const fs::path& path) {
  // O_NONBLOCK keeps open from waiting for a writer if the path is a FIFO.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.open()) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {};
  const off_t size = st.st_size;
  // A 20000-byte log starts at 3616 and yields 16384 bytes; a log of 16384 bytes or fewer starts
  // at 0. The size is taken once, so text appended afterwards is not waited for.
  const off_t start = size > static_cast<off_t>(kLogTailBytes) ? size - static_cast<off_t>(kLogTailBytes) : 0;
  if (::lseek(fd.get(), start, SEEK_SET) < 0) return {};
  std::string bytes;
  const size_t want = static_cast<size_t>(size - start);
  if (core::read_up_to(fd.get(), bytes, want, want) != 0) return {};
  // The start offset may fall inside a multi-byte character, so the bytes are repaired before
  // trimming.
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

// No lists give [], and one list without arguments gives [[]].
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
