#include "index/detail/scan_parse.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/text.hpp"
#include "index/detail/scan_source_read.hpp"
#include "index/scan.hpp"

namespace quelt_lib::index::detail {
namespace {

// How far parsing may run ahead of the writer, in files: bounds the memory of waiting results.
constexpr size_t kParseWindow = 256;
constexpr int kParseNice = 5;

Prepared read_and_parse(TagContext& context, const WalkedFile& file, const StoredFile* stored, bool force) {
  Prepared out;
  out.kind = Prepared::Kind::Issue;
  struct stat st;
  if (::lstat(file.abs.c_str(), &st) != 0) {
    out.reason = kIssueMetadataFailed;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.kind = Prepared::Kind::Unchanged;  // no longer a file: its earlier rows stay
    return out;
  }
  if (static_cast<uint64_t>(st.st_size) > kIndexFileLimit) {
    out.reason = kIssueTooLarge;
    return out;
  }
  if (!force && stored != nullptr && stored->mtime == mtime_ms_of(st)) {
    out.kind = Prepared::Kind::Unchanged;
    return out;
  }
  SourceRead read = read_index_source(file.abs);
  if (read.issue != nullptr) {
    out.reason = read.issue;
    return out;
  }
  if (!core::text::is_valid_utf8(read.bytes)) {
    out.reason = kIssueReadFailed;
    return out;
  }
  std::optional<ParsedFile> parsed = parse_file_tags(context, file.extension, read.bytes);
  if (!parsed) {
    out.reason = kIssueParseFailed;
    return out;
  }
  out.kind = Prepared::Kind::Parsed;
  out.reason = nullptr;
  out.mtime = read.mtimeMs;
  out.source = std::move(read.bytes);
  out.parsed = std::move(*parsed);
  return out;
}

}  // namespace

Prepared ParsePipeline::prepare(TagContext& context, size_t i) {
  auto it = stored_.find(files_[i].rel);
  return read_and_parse(context, files_[i], it == stored_.end() ? nullptr : &it->second, force_);
}

void ParsePipeline::work(TagContext& context) {
  // The one writer is the scan's pace; parsing only has to stay ahead of it, so on a busy machine
  // the writer goes first.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(nice + kParseNice, 19));
  for (;;) {
    size_t i = next_.fetch_add(1);
    if (i >= files_.size()) return;
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return stop_ || i < written_ + kParseWindow; });
      if (stop_) return;
    }
    Prepared prepared = prepare(context, i);
    std::lock_guard lock(mu_);
    slots_[i] = std::move(prepared);
    ready_.notify_all();
  }
}

}  // namespace quelt_lib::index::detail
