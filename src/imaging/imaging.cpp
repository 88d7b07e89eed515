/*
 * Decodes, scales and encodes images by calling libvips through function pointers looked up at run
 * time. Functions that need the library take the shared table from vips() and test its PNG saver
 * pointer, which is null after a failed load. Input becomes a libvips image, runs through a chain
 * of operations with a Ref owning each intermediate result, and leaves as raw RGBA, PNG or JPEG
 * bytes. Failure text collects in libvips's error buffer, so a failing step has to be followed by
 * take_vips_error or error_clear. load_image_scaled hands back the original bytes in several cases
 * where others fail.
 */
#include "imaging/imaging.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>

#include "core/fs.hpp"
#include "core/ids.hpp"

namespace quelt_lib::imaging {

namespace {

// ---- libvips, loaded on first use --------------------------------------------------------------

struct Vips {
  using ImageFromMemory = void* (*)(const void*, size_t, int, int, int, int);
  using ImageFromBuffer = void* (*)(const void*, size_t, const char*, ...);
  using PngSaveBuffer = int (*)(void*, void**, size_t*, ...);
  using ThumbnailBuffer = int (*)(const void*, size_t, void**, int, ...);
  using WriteToMemory = void* (*)(void*, size_t*);
  using Convert = int (*)(void*, void**, ...);                 // in, out, NULL-ended options
  using ConvertInt = int (*)(void*, void**, int, ...);         // in, out, one int, options
  using ConvertDouble = int (*)(void*, void**, double, ...);   // in, out, one double, options
  using GetInt = int (*)(const void*);
  using HasAlpha = int (*)(void*);
  using ErrorBuffer = const char* (*)();
  using Unref = void (*)(void*);

  ImageFromMemory image_from_memory = nullptr;
  ImageFromBuffer image_from_buffer = nullptr;
  PngSaveBuffer png_save_buffer = nullptr;
  // Has the PNG saver's shape (image in, buffer and length out, NULL-ended options), so
  // save_buffer can take either one.
  PngSaveBuffer jpeg_save_buffer = nullptr;
  ThumbnailBuffer thumbnail_buffer = nullptr;
  WriteToMemory write_to_memory = nullptr;
  ConvertInt colourspace = nullptr;
  ConvertInt cast = nullptr;
  ConvertInt extract_band = nullptr;
  Convert addalpha = nullptr;
  Convert premultiply = nullptr;
  Convert unpremultiply = nullptr;
  ConvertDouble resize = nullptr;
  GetInt width = nullptr;
  GetInt height = nullptr;
  GetInt bands = nullptr;
  HasAlpha has_alpha = nullptr;
  ErrorBuffer error_buffer = nullptr;
  void (*error_clear)() = nullptr;
  Unref object_unref = nullptr;
  Unref free = nullptr;
  // Empty after a good load; otherwise the text that callers return when png_save_buffer is null.
  std::string load_error;
};

// These repeat values of libvips's own enumerations, since its headers are not included. They
// travel as plain ints, so the compiler cannot catch a wrong one.
constexpr int kVipsFormatUchar = 0;
constexpr int kVipsInterpretationSrgb = 22;
constexpr int kVipsSizeForce = 3;

template <class F>
void bind(void* lib, F& f, const char* name) {
  // dlsym gives null for an unknown name, so a missing function shows up as a null pointer, which
  // vips() looks for once all lookups are done.
  f = reinterpret_cast<F>(dlsym(lib, name));
}

// The function-local static is initialised once even when several threads arrive together. The
// outcome is kept for the life of the process, so a failed load is not tried again.
const Vips& vips() {
  static const Vips loaded = [] {
    Vips v;
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call, and RTLD_LOCAL
    // keeps the library's symbols out of the global scope. The handle is not closed, because the
    // table's pointers lead into the library.
    void* lib = dlopen("libvips.so.42", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      v.load_error = std::string("无法加载图像编码库: ") + dlerror();
      return v;
    }
    auto init = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "vips_init"));
    bind(lib, v.image_from_memory, "vips_image_new_from_memory_copy");
    bind(lib, v.image_from_buffer, "vips_image_new_from_buffer");
    bind(lib, v.png_save_buffer, "vips_pngsave_buffer");
    bind(lib, v.jpeg_save_buffer, "vips_jpegsave_buffer");
    bind(lib, v.thumbnail_buffer, "vips_thumbnail_buffer");
    bind(lib, v.write_to_memory, "vips_image_write_to_memory");
    bind(lib, v.colourspace, "vips_colourspace");
    bind(lib, v.cast, "vips_cast");
    bind(lib, v.extract_band, "vips_extract_band");
    bind(lib, v.addalpha, "vips_addalpha");
    bind(lib, v.premultiply, "vips_premultiply");
    bind(lib, v.unpremultiply, "vips_unpremultiply");
    bind(lib, v.resize, "vips_resize");
    bind(lib, v.width, "vips_image_get_width");
    bind(lib, v.height, "vips_image_get_height");
    bind(lib, v.bands, "vips_image_get_bands");
    bind(lib, v.has_alpha, "vips_image_hasalpha");
    bind(lib, v.error_buffer, "vips_error_buffer");
    bind(lib, v.error_clear, "vips_error_clear");
    // The two GLib functions are found through the same handle, because dlsym also searches the
    // libraries that libvips depends on.
    bind(lib, v.object_unref, "g_object_unref");
    bind(lib, v.free, "g_free");
    if (!init || !v.image_from_memory || !v.image_from_buffer || !v.png_save_buffer || !v.jpeg_save_buffer ||
        !v.thumbnail_buffer || !v.write_to_memory ||
        !v.colourspace || !v.cast || !v.extract_band || !v.addalpha || !v.premultiply || !v.unpremultiply ||
        !v.resize || !v.width || !v.height || !v.bands || !v.has_alpha || !v.error_buffer || !v.error_clear ||
        !v.object_unref || !v.free) {
      v.load_error = "无法加载图像编码库: 缺少函数";
      // This is the one pointer the callers test, so clearing it marks the whole table unusable
      // even if most functions were found.
      v.png_save_buffer = nullptr;
      return v;
    }
    // Warnings of damaged files would reach standard error, which the stdio servers keep clean;
    // the failures that matter come back as errors.
    using LogHandler = void (*)(const char*, int, const char*, void*);
    if (auto set_handler = reinterpret_cast<unsigned (*)(const char*, int, LogHandler, void*)>(
            dlsym(lib, "g_log_set_handler"))) {
      // GLib's bits for warning, message, info and debug; critical messages and errors keep their
      // default handling. The handler is set before init so that messages from the start-up are
      // dropped too.
      constexpr int kWarningAndBelow = (1 << 4) | (1 << 5) | (1 << 6) | (1 << 7);
      set_handler("VIPS", kWarningAndBelow, [](const char*, int, const char*, void*) {}, nullptr);
    }
    if (init("quelt") != 0) {
      v.load_error = std::string("无法加载图像编码库: ") + v.error_buffer();
      v.png_save_buffer = nullptr;
    }
    return v;
  }();
  return loaded;
}

// Copies the text before clearing, because the pointer leads into libvips's own buffer. Without
// the clearing, the next failure would report this text as well, since libvips appends to the
// buffer.
std::string take_vips_error(const Vips& v) {
  std::string text = v.error_buffer();
  v.error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "图像编码失败" : text;
}

// One reference to a libvips image, dropped with the holder.
class Ref {
 public:
  // Takes over the caller's reference. A null image is allowed and stands for a failed step, which
  // callers detect through operator bool.
  Ref(const Vips& v, void* image) : v_(v), image_(image) {}
  // A copy would drop the same reference twice.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (image_ != nullptr) v_.object_unref(image_);
  }
  void* get() const { return image_; }
  explicit operator bool() const { return image_ != nullptr; }

 private:
  // Holding a reference is enough because the table is a static inside vips() and outlives the
  // holders.
  const Vips& v_;
  void* image_;
};

core::Status check_rgba(std::string_view rgba, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return core::fail("图像宽度或高度为 0");
  // The cast comes first so that the product is computed as size_t and not in 32 bits. A 2×3 image
  // needs exactly 24 bytes.
  if (rgba.size() != static_cast<size_t>(width) * height * 4) return core::fail("图像数据长度不符");
  return {};
}

// Runs one operation on `in`; its result, or nothing with the error left in libvips's buffer.
template <class Op, class... Args>
void* step(Op op, const Ref& in, Args... args) {
  void* out = nullptr;
  // The closing null pointer ends the option list; without it libvips would read past the
  // arguments. `in` stays owned by its Ref, and the returned image carries a new reference that
  // the caller must wrap.
  if (op(in.get(), &out, args..., static_cast<void*>(nullptr)) != 0) return nullptr;
  return out;
}

core::Result<RgbaImage> pixels_of(const Vips& v, const Ref& image) {
  RgbaImage out;
  out.width = static_cast<uint32_t>(v.width(image.get()));
  out.height = static_cast<uint32_t>(v.height(image.get()));
  size_t len = 0;
  // libvips works lazily, so this call is what runs the decoding and the operations queued before
  // it. Damage in the pixel data can therefore first show here, after the earlier steps succeeded.
  void* buf = v.write_to_memory(image.get(), &len);
  if (buf == nullptr) return core::fail(take_vips_error(v));
  out.pixels.assign(static_cast<const char*>(buf), len);
  // The buffer comes from GLib's allocator and must go back through g_free, after its bytes have
  // been copied.
  v.free(buf);
  // Catches an image that does not have four bands of one byte each, which RgbaImage requires.
  if (out.pixels.size() != static_cast<size_t>(out.width) * out.height * 4) return core::fail("图像数据长度不符");
  return out;
}

// The image written by `save` (PNG or JPEG saver) as file bytes.
template <class... Options>
core::Result<std::string> save_buffer(const Vips& v, Vips::PngSaveBuffer save, const Ref& image, Options... options) {
  // Starts as null so that the failure branch can tell whether the saver left a buffer to free.
  void* buf = nullptr;
  size_t len = 0;
  if (save(image.get(), &buf, &len, options..., static_cast<void*>(nullptr)) != 0) {
    if (buf != nullptr) v.free(buf);
    return core::fail(take_vips_error(v));
  }
  std::string out(static_cast<const char*>(buf), len);
  v.free(buf);
  return out;
}

}  // namespace

core::Status available() {
  const Vips& v = vips();
  if (v.png_save_buffer == nullptr) return core::fail(v.load_error);
  return {};
}

core::Result<std::string> encode_png_rgba(std::string_view rgba, uint32_t width, uint32_t height) {
  const Vips& v = vips();
  if (v.png_save_buffer == nullptr) return core::fail(v.load_error);
  QUELT_TRY(check_rgba(rgba, width, height));
  // The bound function is the copying variant, so the libvips image does not depend on the
  // caller's buffer. check_rgba has already matched the length to four bands of one byte.
  Ref image(v, v.image_from_memory(rgba.data(), rgba.size(), static_cast<int>(width), static_cast<int>(height), 4,
                                   kVipsFormatUchar));
  if (!image) return core::fail(take_vips_error(v));
  return save_buffer(v, v.png_save_buffer, image);
}

core::Result<RgbaImage> decode_image(std::string_view bytes) {
  const Vips& v = vips();
  if (v.png_save_buffer == nullptr) return core::fail(v.load_error);
  // Reads the header only; the pixels are decoded when written out below.
  Ref file(v, v.image_from_buffer(bytes.data(), bytes.size(), "", static_cast<void*>(nullptr)));
  if (!file) return core::fail(take_vips_error(v));
  // Both sides are widened before multiplying, as 70000×70000 would not fit 32 bits. The limit
  // itself is allowed: 8192×8192 is exactly kMaxPixels and passes.
  const uint64_t pixels = static_cast<uint64_t>(v.width(file.get())) * static_cast<uint64_t>(v.height(file.get()));
  if (pixels > kMaxPixels) return core::fail("图像过大");
  Ref srgb(v, step(v.colourspace, file, kVipsInterpretationSrgb));
  if (!srgb) return core::fail(take_vips_error(v));
  Ref bytes8(v, step(v.cast, srgb, kVipsFormatUchar));
  if (!bytes8) return core::fail(take_vips_error(v));
  // Both branches end with the four bands that pixels_of checks for: with alpha, four bands are
  // taken from band 0 on; without it, an opaque alpha band is appended.
  Ref alpha(v, v.has_alpha(bytes8.get()) ? step(v.extract_band, bytes8, 0, "n", 4) : step(v.addalpha, bytes8));
  if (!alpha) return core::fail(take_vips_error(v));
  return pixels_of(v, alpha);
}

// Applies no pixel limit, so it also reports sizes that decode_image would refuse.
core::Result<ImageHeader> read_image_header(std::string_view bytes) {
  const Vips& v = vips();
  if (v.png_save_buffer == nullptr) return core::fail(v.load_error);
  // Opening from a buffer reads the header; pixels wait until something asks for them.
  Ref file(v, v.image_from_buffer(bytes.data(), bytes.size(), "", static_cast<void*>(nullptr)));
  if (!file) return core::fail(take_vips_error(v));
  return ImageHeader{static_cast<uint32_t>(v.width(file.get())), static_cast<uint32_t>(v.height(file.get()))};
}

std::string sniff_image_mime(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() < 3) return "image/png";
  if (b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  // Bytes 4 to 7 hold the RIFF length and are skipped. The second tag is needed because other RIFF
  // files, such as WAV, begin the same way.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.size() >= 4 && b.substr(0, 4) == "GIF8") return "image/gif";
  return "image/png";
}

namespace {

// The formats shown re-encoded; the rest (GIF included) are handed on as they are.
bool decodable_format(std::string_view b) {
  const std::string mime = sniff_image_mime(b);
  if (mime == "image/jpeg" || mime == "image/webp") return true;
  if (mime == "image/png") return b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
  return b.size() >= 4 && (b.substr(0, 4) == std::string_view("II*\0", 4) || b.substr(0, 4) == std::string_view("MM\0*", 4));
}

ScaledImage unchanged(std::string_view bytes) { return ScaledImage{core::base64_encode(bytes), sniff_image_mime(bytes)}; }

}  // namespace

// An unreadable file, a size out of range or a failed re-encoding is an error. Content that is not
// decoded, a library that did not load, and a failed header read or thumbnail step give the
// original bytes instead.
core::Result<ScaledImage> load_image_scaled(const std::string& path, uint32_t maxEdge, int quality) {
  constexpr const char* kReadFailed = "读取图片失败: ";
  core::Result<std::string> file = core::read_file(path);
  if (!file) return core::fail(kReadFailed + file.error());
  const std::string& bytes = *file;
  if (!decodable_format(bytes)) return unchanged(bytes);
  const Vips& v = vips();
  if (v.png_save_buffer == nullptr) return unchanged(bytes);

  uint32_t width = 0;
  uint32_t height = 0;
  {
    Ref header(v, v.image_from_buffer(bytes.data(), bytes.size(), "", static_cast<void*>(nullptr)));
    if (!header) {
      // The message is not reported, so it is cleared here to keep it out of the next failure's
      // text.
      v.error_clear();
      return unchanged(bytes);
    }
    width = static_cast<uint32_t>(v.width(header.get()));
    height = static_cast<uint32_t>(v.height(header.get()));
  }
  // A small file can name a huge image; it is refused before any pixel is decoded.
  if (static_cast<uint64_t>(width) * height > kMaxPixels || width == 0 || height == 0) {
    return core::fail(std::string(kReadFailed) + "图像尺寸过大（" + std::to_string(width) + "×" +
                      std::to_string(height) + "）");
  }
  uint32_t toWidth = width;
  uint32_t toHeight = height;
  if (std::max(width, height) > maxEdge) {
    // The smaller ratio keeps both edges within maxEdge: 4000×3000 with maxEdge 1000 gives 0.25
    // and so 1000×750. The floor of 1 matters for thin images, as 10000×3 would otherwise round to
    // a height of 0.
    const double factor = std::min(static_cast<double>(maxEdge) / width, static_cast<double>(maxEdge) / height);
    toWidth = std::max<uint32_t>(1, static_cast<uint32_t>(std::round(width * factor)));
    toHeight = std::max<uint32_t>(1, static_cast<uint32_t>(std::round(height * factor)));
  }
  // The thumbnail operation decodes at a reduced size where the format can (JPEG, WebP) and
  // averages the rest; forced to the size computed above.
  void* thumb = nullptr;
  // The forced size makes libvips meet both sides exactly instead of fitting the aspect again with
  // its own rounding. no_rotate keeps the stored orientation, which the sides from the header
  // refer to.
  if (v.thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &thumb, static_cast<int>(toWidth), "height",
                         static_cast<int>(toHeight), "size", kVipsSizeForce, "no_rotate", 1,
                         static_cast<void*>(nullptr)) != 0) {
    v.error_clear();
    return unchanged(bytes);
  }
  Ref scaled(v, thumb);
  const bool alpha = v.has_alpha(scaled.get()) != 0;
  Ref srgb(v, step(v.colourspace, scaled, kVipsInterpretationSrgb));
  // If the colour step failed, the cast is skipped and `plain` stays empty too. One test per
  // branch then covers both failures, with the prefix of the format chosen by `alpha`.
  Ref plain(v, srgb ? step(v.cast, srgb, kVipsFormatUchar) : nullptr);
  if (alpha) {
    if (!plain) return core::fail("PNG 编码失败: " + take_vips_error(v));
    core::Result<std::string> png = save_buffer(v, v.png_save_buffer, plain);
    if (!png) return core::fail("PNG 编码失败: " + png.error());
    return ScaledImage{core::base64_encode(*png), "image/png"};
  }
  if (!plain) return core::fail("JPEG 编码失败: " + take_vips_error(v));
  core::Result<std::string> jpeg = save_buffer(v, v.jpeg_save_buffer, plain, "Q", quality);
  if (!jpeg) return core::fail("JPEG 编码失败: " + jpeg.error());
  return ScaledImage{core::base64_encode(*jpeg), "image/jpeg"};
}

core::Result<EncodedImage> fit_image(std::string_view bytes, uint32_t box, int quality, uint64_t max_pixels) {
  const Vips& v = vips();
  if (v.png_save_buffer == nullptr) return core::fail(v.load_error);
  if (box == 0) return core::fail("图像宽度或高度为 0");
  {
    Ref header(v, v.image_from_buffer(bytes.data(), bytes.size(), "", static_cast<void*>(nullptr)));
    if (!header) return core::fail(take_vips_error(v));
    const uint64_t pixels = static_cast<uint64_t>(v.width(header.get())) * static_cast<uint64_t>(v.height(header.get()));
    if (pixels > max_pixels) return core::fail("图像过大");
  }
  void* out = nullptr;
  // The same value bounds width and height, and with no size option libvips keeps the aspect and
  // scales either way. With a box of 512, 1024×768 becomes 512×384 and 100×50 becomes 512×256.
  const int side = static_cast<int>(box);
  // A cut file is refused rather than sent with its missing rows filled in. The sides are the
  // stored ones: an orientation tag stays in the metadata for the viewer.
  if (v.thumbnail_buffer(bytes.data(), bytes.size(), &out, side, "height", side, "option_string", "fail_on=truncated",
                         "no_rotate", 1, static_cast<void*>(nullptr)) != 0) {
    return core::fail(take_vips_error(v));
  }
  Ref fitted(v, out);
  // The PNG branch saves the fitted image directly; the sRGB and 8-bit steps below serve the JPEG
  // branch.
  if (v.has_alpha(fitted.get())) {
    core::Result<std::string> png = save_buffer(v, v.png_save_buffer, fitted);
    if (!png) return core::fail(png.error());
    return EncodedImage{std::move(*png), "image/png"};
  }
  Ref srgb(v, step(v.colourspace, fitted, kVipsInterpretationSrgb));
  if (!srgb) return core::fail(take_vips_error(v));
  Ref rgb8(v, step(v.cast, srgb, kVipsFormatUchar));
  if (!rgb8) return core::fail(take_vips_error(v));
  core::Result<std::string> jpeg = save_buffer(v, v.jpeg_save_buffer, rgb8, "Q", quality);
  if (!jpeg) return core::fail(jpeg.error());
  return EncodedImage{std::move(*jpeg), "image/jpeg"};
}

core::Result<RgbaImage> scale_image(const RgbaImage& image, uint32_t width, uint32_t height) {
  const Vips& v = vips();
  if (v.png_save_buffer == nullptr) return core::fail(v.load_error);
  QUELT_TRY(check_rgba(image.pixels, image.width, image.height));
  if (width == 0 || height == 0) return core::fail("图像宽度或高度为 0");
  if (static_cast<uint64_t>(width) * height > kMaxPixels) return core::fail("图像过大");
  Ref in(v, v.image_from_memory(image.pixels.data(), image.pixels.size(), static_cast<int>(image.width),
                                static_cast<int>(image.height), 4, kVipsFormatUchar));
  if (!in) return core::fail(take_vips_error(v));
  Ref weighted(v, step(v.premultiply, in));
  if (!weighted) return core::fail(take_vips_error(v));
  // Each axis has its own factor, so the aspect may change: 200×100 to 100×100 gives 0.5 and 1.
  // libvips takes the horizontal factor by position and would reuse it vertically if "vscale" were
  // left out.
  const double hscale = static_cast<double>(width) / image.width;
  const double vscale = static_cast<double>(height) / image.height;
  Ref resized(v, step(v.resize, weighted, hscale, "vscale", vscale));
  if (!resized) return core::fail(take_vips_error(v));
  Ref plain(v, step(v.unpremultiply, resized));
  if (!plain) return core::fail(take_vips_error(v));
  // The alpha weighting works in floating point, so the samples must return to one byte before
  // pixels_of checks the length.
  Ref out(v, step(v.cast, plain, kVipsFormatUchar));
  if (!out) return core::fail(take_vips_error(v));
  return pixels_of(v, out);
}

}  // namespace quelt_lib::imaging
