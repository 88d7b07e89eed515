/*
 * Turns generated and reference pictures into base64 for the page and takes in new references.
 * Generated images are looked up by task and index in the shared state, whose lock is held just
 * long enough to copy a path; decoding and scaling come after. Their thumbnails are cached on
 * disk, while reference thumbnails are made anew on each call. Reference paths from the page go
 * through resolve_ref_path before they are opened.
 */
#include "imagen/image_files.hpp"

#include <sys/stat.h>

#include <system_error>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "imagen/ref_images.hpp"
#include "imagen/worker.hpp"
#include "imaging/imaging.hpp"

namespace quelt_lib::imagen {

namespace {

constexpr std::string_view kJpegDataPrefix = "data:image/jpeg;base64,";
constexpr const char* kNotRegularFile = "不是普通文件";

// The image's file, copied under the lock, not its task or record: a gallery asks for many in a row.
core::Result<std::string> task_image_path(ImagenState& state, const std::string& taskId, size_t index) {
  std::lock_guard lock(state.mu);
  for (const ImagenTask& t : state.tasks) {
    if (t.id != taskId) continue;
    // A known task with too high an index gets a different message from an unknown task.
    if (index >= t.images.size()) return core::fail(kNoSuchImage + std::to_string(index));
    return t.images[index].path;
  }
  return core::fail(kNoSuchTask + taskId);
}

// The cache file's path as text; nullopt for an id that is no file name.
std::optional<std::string> thumb_path_text(const std::string& taskId, size_t index) {
  // The id becomes part of a file name. A slash could lead out of the folder, and a zero byte
  // would cut the path short once it is passed on as a C string.
  if (taskId.empty() || taskId == "." || taskId == ".." || taskId.find('/') != std::string::npos ||
      taskId.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  // Spells out the same folder as imagen_thumbs_dir(), and the two have to change together:
  // task_thumbnail creates that folder and then writes to this path. Task "t1" with index 0 gives
  // "t1-0.jpg".
  std::string path = core::app_data_dir_text();
  path += "/imagen/thumbs/";
  path += taskId;
  path += '-';
  path += std::to_string(index);
  path += ".jpg";
  return path;
}

std::string data_url(std::string_view prefix, std::string_view base64) {
  std::string out;
  out.reserve(prefix.size() + base64.size());
  out += prefix;
  out += base64;
  return out;
}

}  // namespace

std::filesystem::path imagen_thumbs_dir() { return core::app_data_dir() / "imagen" / "thumbs"; }

std::optional<std::filesystem::path> imagen_thumb_path(const std::string& taskId, size_t index) {
  std::optional<std::string> path = thumb_path_text(taskId, index);
  if (!path) return std::nullopt;
  return std::filesystem::path(std::move(*path));
}

core::Result<ImagenImageData> read_task_image(ImagenState& state, const std::string& taskId, size_t index) {
  // The lock is released when this returns, so a slow decode does not hold up other users of the
  // task list.
  std::string path = QUELT_TRY(task_image_path(state, taskId, index));
  imaging::ScaledImage scaled = QUELT_TRY(imaging::load_image_scaled(path, kLargeEdge, kLargeQuality));
  return ImagenImageData{std::move(scaled.data), std::move(scaled.mime), std::move(path)};
}

core::Result<std::string> task_thumbnail(ImagenState& state, const std::string& taskId, size_t index) {
  // Looked up even when the thumbnail is cached, so a task that is gone is an error although its
  // cache file may remain.
  const std::string source = QUELT_TRY(task_image_path(state, taskId, index));
  // Held as text: a path's component list costs a cached answer more than its read.
  std::optional<std::string> cache = thumb_path_text(taskId, index);
  if (cache) {
    // Read first, asked about only when the read fails: a gallery's answers are mostly cached.
    core::Result<std::string> bytes = core::read_file(cache->c_str());
    struct stat st {};
    if (bytes) {
      std::string out;
      // Base64 turns three bytes, or a last part of them, into four characters: 100 bytes need 34
      // groups, so 136 characters. Reserving that avoids growing the string while it is filled.
      out.reserve(kJpegDataPrefix.size() + (bytes->size() + 2) / 3 * 4);
      out += kJpegDataPrefix;
      core::base64_append(out, *bytes);
      return out;
    }
    // A file that exists but cannot be read is reported, not rebuilt over. Just a cache file that
    // stat cannot find either leads on to making the thumbnail.
    if (::stat(cache->c_str(), &st) == 0) return core::fail(bytes.error());
  }
  std::error_code ec;
  std::filesystem::create_directories(imagen_thumbs_dir(), ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  imaging::ScaledImage scaled = QUELT_TRY(imaging::load_image_scaled(source, kThumbEdge, kThumbQuality));
  // An id unfit for a file name still gets its thumbnail, but it is made again on each call.
  if (cache) {
    // The scaler hands back base64, while the cache holds the raw image bytes that the branch
    // above encodes again.
    std::string bytes = QUELT_TRY(core::base64_decode(scaled.data));
    // Whole or not at all: the cache is never checked again, so a torn file would stay broken.
    QUELT_RETURN_IF_ERROR(core::atomic_write(std::filesystem::path(*cache), bytes));
  }
  // The cache keeps no type beside the bytes, so the cached branch can give just this fixed
  // prefix; the first answer uses the same one.
  return data_url(kJpegDataPrefix, scaled.data);
}

core::Result<ImagenRefImage> add_ref_file(std::string_view path) {
  const std::string trimmed(core::text::trim(path));
  if (trimmed.empty()) return core::fail(kRefPathEmpty);
  QUELT_RETURN_IF_ERROR(core::check_outside_path(trimmed));
  // One byte past the limit tells "too large" without reading a huge file whole.
  core::BoundedRead read = core::read_regular_file(trimmed, kMaxRefImageBytes, {.follow_links = true});
  switch (read.check) {
    case core::FileCheck::Ok:
    // A file with more than one hard link is accepted like any other here.
    case core::FileCheck::HardLinked: break;
    case core::FileCheck::TooLarge: return core::fail(kRefTooLarge);
    case core::FileCheck::NotRegular: return core::fail(std::string(kRefFileReadFailed) + kNotRegularFile);
    case core::FileCheck::OsError: return core::fail(kRefFileReadFailed + core::os_error_text(read.error));
  }
  return store_ref_image(read.bytes, trimmed);
}

core::Result<ImagenRefImage> add_ref_bytes(std::string_view name, std::string_view base64) {
  std::string_view payload = base64;
  // The base64 alphabet has no comma, so plain base64 passes whole, while
  // "data:image/png;base64,AAAA" leaves "AAAA". The type named before the comma is not used.
  if (size_t comma = payload.find(','); comma != std::string_view::npos) payload.remove_prefix(comma + 1);
  payload = core::text::trim(payload);
  core::Result<std::string> bytes = core::base64_decode(payload);
  if (!bytes) return core::fail(kRefDecodeFailed + bytes.error());
  return store_ref_image(*bytes, name);
}

core::Result<ImagenRefImage> add_ref_url(std::string_view url) {
  const std::string link(core::text::trim(url));
  if (!link.starts_with("http://") && !link.starts_with("https://")) return core::fail(kRefUrlScheme);
  return remote_ref_image(link);
}

core::Result<std::filesystem::path> resolve_ref_path(std::string_view path) {
  // Links and ".." are resolved before the folder test, so a link inside the folders that points
  // elsewhere is judged by its target. A path that does not resolve fails here with its own
  // message.
  core::Result<std::filesystem::path> target = core::canonical_path(std::filesystem::path(path));
  if (!target) return core::fail(kRefMissing + target.error());
  for (const std::filesystem::path& dir : {imagen_refs_dir(), imagen_images_dir()}) {
    core::Result<std::filesystem::path> root = core::canonical_path(dir);
    // The folder is made canonical too, or a data folder reached through a link would never match
    // the resolved target. A folder that does not resolve, perhaps not created yet, is passed over
    // and the other still counts.
    if (root && core::lexically_within(*target, *root)) return *target;
  }
  return core::fail(kRefOutside);
}

core::Result<std::string> ref_thumbnail(std::string_view path) {
  std::filesystem::path target = QUELT_TRY(resolve_ref_path(path));
  imaging::ScaledImage scaled = QUELT_TRY(imaging::load_image_scaled(target, kRefThumbEdge, kRefThumbQuality));
  // With no cache in between, the real type is at hand and goes into the prefix.
  return data_url("data:" + scaled.mime + ";base64,", scaled.data);
}

core::Result<ImagenImageData> read_ref_image(std::string_view path) {
  std::filesystem::path target = QUELT_TRY(resolve_ref_path(path));
  imaging::ScaledImage scaled = QUELT_TRY(imaging::load_image_scaled(target, kLargeEdge, kLargeQuality));
  // The answer carries the resolved path, not the one asked for. File names need not be valid
  // UTF-8, so it is converted before it goes out as text.
  return ImagenImageData{std::move(scaled.data), std::move(scaled.mime), core::text::from_utf8_lossy(target.string())};
}

}  // namespace quelt_lib::imagen
