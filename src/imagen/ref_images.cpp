/*
 * Checks a picture's bytes, stores them under a name made from their SHA-256 digest and returns
 * the record that an image task carries. Size and signature are checked before anything touches
 * the disk; the hash, MIME type and extension come next, so equal content leads to the same target
 * path. The caller's name serves for display and error text and has no part in that path. A
 * picture given by link gets a record as well, without any disk access.
 */
#include "imagen/ref_images.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "imaging/imaging.hpp"

namespace quelt_lib::imagen {

namespace {

constexpr size_t kHashDigits = 16;
constexpr size_t kRemoteIdChars = 10;
constexpr size_t kRemoteNameChars = 48;
constexpr const char* kRemoteDefaultName = "remote-image.png";

std::string extension_for(std::string_view mime) {
  if (mime == "image/gif") return "gif";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  return "png";
}

// The last component of `name` taken as a path, trimmed; empty when there is none to use.
std::string display_name(std::string_view name) {
  // Bytes that are not valid UTF-8 give no name, and store_ref_image then makes one from the hash.
  if (!core::text::is_valid_utf8(name)) return "";
  std::string_view rest = name;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // For "pics/cat.png/" the trailing slash is gone by now, so cutting after the last one left
  // gives "cat.png".
  const size_t slash = rest.rfind('/');
  if (slash != std::string_view::npos) rest = rest.substr(slash + 1);
  if (rest == "." || rest == "..") return "";
  return std::string(core::text::trim(rest));
}

}  // namespace

std::filesystem::path imagen_refs_dir() { return core::app_data_dir() / "imagen" / "refs"; }

std::string mime_for_image_path(std::string_view b) { return imaging::sniff_image_mime(b); }

bool is_ref_image_content(std::string_view b) {
  using std::string_view;
  // RIFF keeps its length in bytes 4 to 7, so "WEBP" is looked for at offset 8. The size test has
  // to come first, as substr throws when the offset lies past the end.
  return b.starts_with(string_view("\x89PNG\r\n\x1a\n", 8)) || b.starts_with("\xFF\xD8\xFF") ||
         (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") || b.starts_with("GIF87a") ||
         b.starts_with("GIF89a");
}

core::Result<ImagenRefImage> store_ref_image(std::string_view bytes, std::string_view name) {
  if (bytes.empty()) return core::fail(kRefEmpty);
  if (bytes.size() > kMaxRefImageBytes) return core::fail(kRefTooLarge);
  if (!is_ref_image_content(bytes)) {
    const std::string_view shown = core::text::trim(name);
    return core::fail(kRefNotImage + (shown.empty() ? std::string("（未命名）") : core::text::from_utf8_lossy(shown)));
  }
  const std::string hash = core::sha256_hex(bytes).substr(0, kHashDigits);
  const std::string mime = mime_for_image_path(bytes);
  const std::string ext = extension_for(mime);

  const std::filesystem::path dir = imagen_refs_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::fail(kRefDirFailed + core::os_error_text(ec.value()));
  const std::filesystem::path target = dir / (hash + "." + ext);
  // symlink_status looks at the entry itself and not at what a link points to.
  if (!std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
    if (core::Status written = core::atomic_write(target, bytes); !written) {
      return core::fail(kRefSaveFailed + written.error());
    }
  }

  ImagenRefImage ref;
  ref.id = "ref_" + hash;
  ref.name = display_name(name);
  if (ref.name.empty()) ref.name = "ref-" + hash + "." + ext;
  ref.path = core::text::from_utf8_lossy(target.string());
  ref.mime = mime;
  // Width and height keep their defaults when the header cannot be read; the picture is stored and
  // returned all the same.
  if (auto header = imaging::read_image_header(bytes)) {
    ref.width = header->width;
    ref.height = header->height;
  }
  return ref;
}

ImagenRefImage remote_ref_image(const std::string& url) {
  ImagenRefImage ref;
  ref.id = "url_" + core::uuid_v4().substr(0, kRemoteIdChars);
  std::string_view before_query = std::string_view(url).substr(0, url.find('?'));
  std::string_view last = before_query.substr(before_query.rfind('/') + 1);
  ref.name = last.empty() ? kRemoteDefaultName : std::string(core::text::take_chars(last, kRemoteNameChars));
  ref.url = url;
  ref.mime = "image/png";
  return ref;
}

}  // namespace quelt_lib::imagen
