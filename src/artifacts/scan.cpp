/*
 * Lists the artifact files of a session folder with the metadata from their sidecar files, and
 * reads one of them for preview. scan_artifact_folder collects the names first, then builds an
 * item per accepted file and goes one level down into the scratch folder on request. Sidecar
 * contents pass through a process-wide cache guarded by a mutex and keyed by path, where an entry
 * counts only while the file's status is unchanged. artifacts_list and artifacts_read find the
 * session's folder through a freshly built index before touching the disk.
 */
#include "artifacts/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "artifacts/brain.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace quelt_lib::artifacts {

namespace fs = std::filesystem;
using core::json::Kind;
using core::json::Value;

namespace {

// Appended to the whole file name: the sidecar of plan.md is plan.md.metadata.json.
constexpr std::string_view kSidecarSuffix = ".metadata.json";

// 12 s and 345678901 ns give 12345 ms. A time before 1970 becomes 0, as the unsigned cast would
// wrap it to a huge number.
uint64_t mtime_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// One member of the sidecar: null is absent; another type makes the whole sidecar unusable.
template <class T>
bool read_member(const Value& v, std::optional<T>& out) {
  if (v.is_null()) return true;
  // Any type other than bool is read as a string, so a member of a third type needs a branch of
  // its own.
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return false;
    out = v.bool_value();
  } else {
    if (!v.is_string()) return false;
    out = v.str();
  }
  return true;
}

}  // namespace

// Goes by the last extension without regard to case: a/Plan.MD is "markdown". Names without a dot,
// or with only a leading one such as .png, are "text", as is any extension not listed.
std::string artifact_kind_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "text";
  const std::string ext = core::text::ascii_lower(name.substr(dot + 1));
  if (ext == "md" || ext == "markdown") return "markdown";
  static constexpr std::string_view kImages[] = {"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "ico"};
  for (std::string_view image : kImages) {
    if (ext == image) return "image";
  }
  return "text";
}

std::optional<std::string> read_sidecar_bytes(const fs::path& sidecar) {
  core::Result<core::FileRead> read = core::read_file_limited(sidecar, kSidecarLimit);
  // A sidecar cut off at the limit is treated like an unreadable one, since half a JSON text is of
  // no use.
  if (!read || read->truncated) return std::nullopt;
  return std::move(read->bytes);
}

std::optional<RawMetadata> parse_artifact_metadata(std::string_view text) {
  // Duplicates must survive the parse, so that the record reader below can see a repeated member
  // and reject it.
  core::Result<Value> parsed = core::json::parse(text, {.keep_duplicates = true, .track_positions = false});
  if (!parsed) return std::nullopt;
  RawMetadata out;
  if (parsed->is_array()) {
    const std::vector<Value>& items = parsed->items();
    // The array form goes by position and needs all three places: ["s", null, true] sets the
    // summary and userFacing and leaves requestFeedback unset.
    if (items.size() != 3) return std::nullopt;
    if (!read_member(items[0], out.summary) || !read_member(items[1], out.requestFeedback) ||
        !read_member(items[2], out.userFacing)) {
      return std::nullopt;
    }
    return out;
  }
  if (!parsed->is_object()) return std::nullopt;
  try {
    core::json::RecordReader reader(*parsed, "struct RawMetadata");
    bool ok = true;
    reader.each({"summary", "requestFeedback", "userFacing"}, [&](std::string_view key, const Value& v) {
      // Once one member has the wrong type, `ok` stays false and the remaining ones are not read.
      ok = ok && (key == "summary"           ? read_member(v, out.summary)
                  : key == "requestFeedback" ? read_member(v, out.requestFeedback)
                                             : read_member(v, out.userFacing));
    });
    if (!ok) return std::nullopt;
  } catch (const core::json::ReadError&) {
    return std::nullopt;  // a member given twice
  }
  return out;
}

namespace {

// Sidecars already read, by path, with the status they had before the read. A sidecar whose
// status is unchanged is not read again; one changed within the last seconds is never kept, so
// that a rewrite within the same tick of the file system's clock (same times, same size) is
// always read.
struct KnownSidecar {
  struct stat st {};
  RawMetadata meta;
};
constexpr int kSettledSeconds = 2;
constexpr size_t kKnownSidecarsMax = 200000;
// Guards g_sidecars. It is released while a sidecar is read, so slow disk access does not hold up
// other scans.
std::mutex g_sidecars_mu;
std::unordered_map<std::string, KnownSidecar> g_sidecars;

// The sidecar's metadata given its own status, read at `clock` or later.
RawMetadata sidecar_metadata(const fs::path& sidecar, const struct stat& st, const struct timespec& clock) {
  // The status comes from a call that does not follow links, so a linked sidecar is not a regular
  // file and yields empty metadata, as does one over the limit.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kSidecarLimit) return {};
  {
    std::lock_guard<std::mutex> lock(g_sidecars_mu);
    auto found = g_sidecars.find(sidecar.native());
    if (found != g_sidecars.end() && core::same_file_status(found->second.st, st)) return found->second.meta;
  }
  // Two threads may both miss and read the same sidecar. Each then stores what it read, and the
  // later one replaces the earlier.
  std::optional<std::string> bytes = read_sidecar_bytes(sidecar);
  if (!bytes) return {};
  // A sidecar that does not parse is remembered as empty and not parsed again until its status
  // changes. A failed read returned above and is tried again next time.
  RawMetadata meta = parse_artifact_metadata(*bytes).value_or(RawMetadata{});
  if (core::settled_before(st, clock, kSettledSeconds)) {
    std::lock_guard<std::mutex> lock(g_sidecars_mu);
    // At the limit the whole cache is dropped, not single entries. Later scans fill it again.
    if (g_sidecars.size() >= kKnownSidecarsMax) g_sidecars.clear();
    g_sidecars.insert_or_assign(sidecar.native(), KnownSidecar{st, meta});
  }
  return meta;
}

// folder / name as a string: a path object splits itself into components, which a scan of
// thousands of names does not need.
std::string joined(const fs::path& folder, std::string_view name) {
  std::string out = folder.native();
  // Both /a and /a/ joined with b give /a/b. An empty folder gives just the name.
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The wall clock, because the result is compared with file times.
struct timespec clock_now() {
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

}  // namespace

RawMetadata read_artifact_metadata(const fs::path& filePath) {
  const fs::path sidecar = filePath.native() + std::string(kSidecarSuffix);
  // Taken before the status and the read, so that a change during either cannot look older than it
  // is to settled_before.
  const struct timespec clock = clock_now();
  struct stat st;
  if (::lstat(sidecar.c_str(), &st) != 0) return {};
  return sidecar_metadata(sidecar, st, clock);
}

// A folder that cannot be opened gives an empty list, the same as an empty one. The result is
// unsorted and follows the directory's own order.
std::vector<ArtifactItem> scan_artifact_folder(const fs::path& folder, bool inScratch, bool includeScratch,
                                               const StillCurrent& stillCurrent) {
  std::vector<ArtifactItem> out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  // The whole listing first: a sidecar is looked for only when the folder lists one, which spares
  // most files a status call of their own.
  std::vector<std::string> names;
  std::unordered_set<std::string> sidecars;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    if (raw.ends_with(kSidecarSuffix)) {
      sidecars.emplace(raw);
    } else {
      names.emplace_back(raw);
    }
  }
  // Belongs to `dir` and is valid until closedir, so the loop below must finish first.
  const int fd = ::dirfd(dir);
  for (const std::string& raw : names) {
    // Leaves the loop instead of returning, so that the directory is still closed. The items
    // gathered so far are returned, and an empty callback lets the scan run to its end.
    if (stillCurrent && !stillCurrent()) break;
    // The readable name serves the checks and the item, while the raw bytes go on serving the
    // system calls. A name with invalid UTF-8 would not be found on disk by its converted form.
    const std::string name = core::text::from_utf8_lossy(raw);
    if (name.front() == '.' || name.ends_with(kSidecarSuffix)) continue;
    struct stat st;
    // Links are not followed, so a link is neither a regular file nor a directory below and is
    // passed over.
    if (::fstatat(fd, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      if (!is_artifact_file_name(name)) continue;
      RawMetadata meta;
      if (const std::string sidecar = raw + std::string(kSidecarSuffix); sidecars.contains(sidecar)) {
        const struct timespec clock = clock_now();
        struct stat sidecarStatus;
        if (::fstatat(fd, sidecar.c_str(), &sidecarStatus, AT_SYMLINK_NOFOLLOW) == 0) {
          meta = sidecar_metadata(joined(folder, sidecar), sidecarStatus, clock);
        }
      }
      ArtifactItem item;
      item.name = name;
      item.relPath = inScratch ? "scratch/" + name : name;
      item.path = core::text::from_utf8_lossy(joined(folder, raw));
      item.kind = artifact_kind_of(name);
      item.summary = meta.summary.value_or("");
      item.updatedAt = mtime_ms_of(st);
      item.size = static_cast<uint64_t>(st.st_size);
      item.mtime = st.st_mtim;
      item.isScratch = inScratch;
      item.requestFeedback = meta.requestFeedback.value_or(false);
      // Without a word from the sidecar, a file counts as user-facing at the top level but not in
      // scratch.
      item.userFacing = meta.userFacing.value_or(!inScratch);
      out.push_back(std::move(item));
    } else if (S_ISDIR(st.st_mode) && raw == "scratch" && !inScratch && includeScratch) {
      // The inner call has inScratch set and includeScratch cleared, so a scratch folder within
      // scratch is not entered.
      std::vector<ArtifactItem> inner = scan_artifact_folder(folder / raw, true, false, stillCurrent);
      std::move(inner.begin(), inner.end(), std::back_inserter(out));
    }
  }
  ::closedir(dir);
  return out;
}

void sort_artifact_items(std::vector<ArtifactItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const ArtifactItem& a, const ArtifactItem& b) {
    // The update times stand on opposite sides to put the newest first. A top-level b at 100, a
    // top-level z at 200 and a scratch a at 300 come out as z, b, a.
    return std::make_tuple(a.isScratch, b.updatedAt, std::string_view(a.name)) <
           std::make_tuple(b.isScratch, a.updatedAt, std::string_view(b.name));
  });
}

// The full-precision mtime is left out, so the page sees only the milliseconds in updatedAt.
core::json::ordered_json to_json(const ArtifactItem& item) {
  return {{"name", item.name},
          {"relPath", item.relPath},
          {"path", item.path},
          {"kind", item.kind},
          {"summary", item.summary},
          {"updatedAt", item.updatedAt},
          {"size", item.size},
          {"isScratch", item.isScratch},
          {"requestFeedback", item.requestFeedback},
          {"userFacing", item.userFacing}};
}

core::Result<std::vector<ArtifactItem>> artifacts_list(AppState& state, std::string_view sessionId) {
  const SessionIndex index = build_session_index(state);
  core::Result<fs::path> dir = session_brain_dir(index, sessionId);
  QUELT_RETURN_IF_ERROR(dir);
  // A brain folder that is absent or not a real directory gives an empty list, not an error.
  if (!is_real_dir_in_real_parent(*dir)) return std::vector<ArtifactItem>{};
  std::vector<ArtifactItem> items = scan_artifact_folder(*dir, false, true);
  sort_artifact_items(items);
  return items;
}

core::Result<fsx::FilePreview> artifacts_read(AppState& state, std::string_view path, std::string_view sessionId) {
  const SessionIndex index = build_session_index(state);
  core::Result<fs::path> dir = session_brain_dir(index, sessionId);
  QUELT_RETURN_IF_ERROR(dir);
  // Whole components of the path as given: it is not resolved before the guard looks at it.
  const core::PathParts base = core::split_path(dir->native());
  const core::PathParts whole = core::split_path(path);
  // Whole components are compared, so /b/s10/x does not pass as lying in /b/s1, which a plain text
  // prefix would allow. The length test also keeps std::equal from running past the end of the
  // given path.
  if (base.absolute != whole.absolute || whole.parts.size() < base.parts.size() ||
      !std::equal(base.parts.begin(), base.parts.end(), whole.parts.begin())) {
    return core::fail(kFileNotOfSession);
  }
  // What follows the session folder: /b/s1/scratch/a.md leaves scratch/a.md, and the folder itself
  // leaves an empty rel for the guard to judge.
  std::string rel;
  for (size_t i = base.parts.size(); i < whole.parts.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += whole.parts[i];
  }
  // Backslashes are turned before the guard runs, so that the guard and open_artifact work on the
  // same rel.
  rel = core::text::replace_all(core::text::from_utf8_lossy(rel), "\\", "/");
  core::Result<fs::path> file = artifact_path_guard(*dir, rel);
  QUELT_RETURN_IF_ERROR(file);
  core::Result<OpenedArtifact> opened = open_artifact(*dir, rel);
  QUELT_RETURN_IF_ERROR(opened);
  // The content comes from the opened descriptor. The converted path only goes along as text, so
  // replaced bytes in it do not affect which file is read.
  return fsx::read_file_preview(opened->fd.get(), core::text::from_utf8_lossy(file->native()));
}

}  // namespace quelt_lib::artifacts
