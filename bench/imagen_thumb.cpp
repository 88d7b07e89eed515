// The gallery's thumbnails: the first imagen_thumbnail of a 4000 × 3000 JPEG (scaled to 512,
// cached, answered) beside the bare libvips thumbnail and JPEG save of the same file in-process,
// and a cached one beside a bare read and base64 of the cache file, in one run.
//   bench_imagen_thumb [rounds]
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "imagen/image_files.hpp"
#include "imagen/imagen_state.hpp"
#include "imagen/worker.hpp"
#include "imaging/imaging.hpp"
#include "rounds.hpp"

namespace {

namespace fs = std::filesystem;
namespace imagen = quelt_lib::imagen;
using Clock = std::chrono::steady_clock;

// The 4:3 shape matters: the baseline below asks for 512 by 384 outright, and 4000 / 512 = 3000 /
// 384 = 7.8125. Other dimensions need another height there.
constexpr uint32_t kWidth = 4000;
constexpr uint32_t kHeight = 3000;
constexpr int kDefaultRounds = 21;
// Cached answers take tens of microseconds: each figure is this many of them.
constexpr int kCachedBatch = 200;
constexpr double kGoal = 1.2;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The few libvips calls of the baseline, bound as the application binds them: at run time.
struct Vips {
  // The null defaults let vips() test all the pointers together after the lookups.
  int (*init)(const char*) = nullptr;
  void* (*from_memory)(const void*, size_t, int, int, int, int) = nullptr;
  // Reads from the caller's memory without copying it, so the buffer must live until the thumbnail
  // has been saved.
  int (*thumbnail_buffer)(void*, size_t, void**, int, ...) = nullptr;
  int (*jpegsave_buffer)(void*, void**, size_t*, ...) = nullptr;
  void (*unref)(void*) = nullptr;
  void (*free)(void*) = nullptr;
};

// Loads the library on the first call and returns the same table afterwards. That first call comes
// from make_jpeg, before any round, so neither loading nor vips_init falls into a measured time.
const Vips& vips() {
  static const Vips v = [] {
    Vips out;
    void* lib = dlopen("libvips.so.42", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) die(std::string("libvips: ") + dlerror());
    out.init = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "vips_init"));
    out.from_memory = reinterpret_cast<void* (*)(const void*, size_t, int, int, int, int)>(
        dlsym(lib, "vips_image_new_from_memory_copy"));
    out.thumbnail_buffer = reinterpret_cast<int (*)(void*, size_t, void**, int, ...)>(dlsym(lib, "vips_thumbnail_buffer"));
    out.jpegsave_buffer = reinterpret_cast<int (*)(void*, void**, size_t*, ...)>(dlsym(lib, "vips_jpegsave_buffer"));
    out.unref = reinterpret_cast<void (*)(void*)>(dlsym(lib, "g_object_unref"));
    out.free = reinterpret_cast<void (*)(void*)>(dlsym(lib, "g_free"));
    // A failed dlsym gives null, and calling it would crash; one check after the lookups covers
    // all six.
    if (!out.init || !out.from_memory || !out.thumbnail_buffer || !out.jpegsave_buffer || !out.unref || !out.free) {
      die("libvips: missing functions");
    }
    if (out.init("bench") != 0) die("vips_init failed");
    return out;
  }();
  return v;
}

// Encodes an image and hands the bytes back as a string, freeing the library's buffer. It serves
// both the source picture and the baseline. As libvips works on demand, saving a thumbnail also
// does much of its decoding and scaling.
std::string jpeg_save(void* image, int quality) {
  void* buf = nullptr;
  size_t len = 0;
  // The closing null is cast to a pointer because a variadic call does not convert its arguments
  // to the type the callee reads.
  if (vips().jpegsave_buffer(image, &buf, &len, "Q", quality, static_cast<void*>(nullptr)) != 0) die("jpegsave failed");
  std::string out(static_cast<const char*>(buf), len);
  vips().free(buf);
  return out;
}

// A photo-like picture: smooth colour with noise, so that the JPEG is of a camera's size.
std::string make_jpeg() {
  // Seeded with a constant, so each run measures the same picture.
  std::mt19937 random(7);
  std::string rgb(static_cast<size_t>(kWidth) * kHeight * 3, '\0');
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      const size_t at = (static_cast<size_t>(y) * kWidth + x) * 3;
      const int noise = static_cast<int>(random() % 32);
      // Red runs from 0 to 254 across the width and wraps once the noise passes 255: x = 3999 with
      // noise 31 gives 254 + 31 = 285, stored as 29. Green does the same down the height.
      rgb[at] = static_cast<char>((x * 255 / kWidth + noise) & 0xff);
      rgb[at + 1] = static_cast<char>((y * 255 / kHeight + noise) & 0xff);
      // Blue never wraps: the far corner gives 6998 * 127 / 4000 = 222, and at most 31 of noise
      // makes 253.
      rgb[at + 2] = static_cast<char>(((x + y) * 127 / kWidth + noise) & 0xff);
    }
  }
  constexpr int kUchar = 0;
  // The 36,000,000 bytes are copied by the call, so the image does not lean on rgb.
  void* image = vips().from_memory(rgb.data(), rgb.size(), static_cast<int>(kWidth), static_cast<int>(kHeight), 3, kUchar);
  if (image == nullptr) die("from_memory failed");
  std::string jpeg = jpeg_save(image, 90);
  vips().unref(image);
  return jpeg;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : kDefaultRounds;
  if (auto loaded = quelt_lib::imaging::available(); !loaded) die(loaded.error());
  char tmpl[] = "/tmp/quelt-bench-thumb-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
  const fs::path root(tmpl);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);

  // Lies below the data directory set just above, so the variable has to be set before this path
  // is asked for.
  const fs::path source = imagen::imagen_images_dir() / "t-0.jpg";
  if (auto s = quelt_lib::core::atomic_write(source, make_jpeg()); !s) die(s.error());
  // The state is filled by hand with one finished task, so no provider, worker or submission takes
  // part; task_thumbnail only needs the id "t" and the index 0.
  imagen::ImagenState state;
  imagen::ImagenTask task;
  task.id = "t";
  task.status = "succeeded";
  // Width, height and file size are those of the real file, so the record agrees with what is on
  // the disk.
  task.images.push_back({source.string(), "image/jpeg", "", kWidth, kHeight, fs::file_size(source), false});
  state.tasks.push_back(task);
  // Where the thumbnail of that same task and index is cached; first() deletes this file and
  // read_and_encode() reads it.
  const fs::path cache = *imagen::imagen_thumb_path("t", 0);
  std::printf("imagen thumbnail: a %u×%u JPEG of %.1f MiB, %d rounds\n", kWidth, kHeight,
              static_cast<double>(fs::file_size(source)) / (1 << 20), rounds);

  // The cached file is removed before the clock starts, otherwise every round after the first
  // would measure a cache hit. The error code keeps a failed removal from throwing.
  auto first = [&] {
    std::error_code ec;
    fs::remove(cache, ec);
    const auto t0 = Clock::now();
    auto url = imagen::task_thumbnail(state, "t", 0);
    const double s = seconds_since(t0);
    // The prefix check makes sure that a JPEG data URL came back, and not the picture in some
    // other form.
    if (!url || !url->starts_with("data:image/jpeg;base64,")) die("thumbnail: " + (url ? *url : url.error()));
    return s;
  };
  // Reads, scales and encodes the same file at the same quality. It neither writes a cache file
  // nor builds base64, so those steps show up as the cost of ours.
  auto bare = [&] {
    const auto t0 = Clock::now();
    auto bytes = quelt_lib::core::read_file(source);
    if (!bytes) die(bytes.error());
    void* thumb = nullptr;
    constexpr int kSizeForce = 3;
    // Forcing the size ignores the aspect ratio, which does no harm here as 512 by 384 is exactly
    // the picture's shape. With no_rotate the orientation tag is left alone.
    if (vips().thumbnail_buffer(bytes->data(), bytes->size(), &thumb, 512, "height", 384, "size", kSizeForce,
                                "no_rotate", 1, static_cast<void*>(nullptr)) != 0) {
      die("thumbnail_buffer failed");
    }
    // Must come while bytes is still in scope, since the thumbnail may still be reading from it.
    std::string jpeg = jpeg_save(thumb, imagen::kThumbQuality);
    vips().unref(thumb);
    const double s = seconds_since(t0);
    if (jpeg.size() < 100) die("empty thumbnail");
    return s;
  };
  const quelt_bench::Pairs built = quelt_bench::run_pairs(rounds, first, bare);
  std::printf("  first: ours median %.2f ms, bare libvips median %.2f ms\n", quelt_bench::median_of(built.ours) * 1000,
              quelt_bench::median_of(built.baseline) * 1000);

  // Makes sure the cache file exists before the second pair of measurements: cached() would
  // otherwise time one scaling, and read_and_encode() would find no file.
  if (!imagen::task_thumbnail(state, "t", 0)) die("thumbnail failed");
  // Both sides add the length of their answers here and the total is printed, so the compiler
  // cannot drop the work as unused.
  size_t answered = 0;
  // Returns the time of 200 answers together, as a single one is too short to time steadily.
  auto cached = [&] {
    const auto t0 = Clock::now();
    for (int i = 0; i < kCachedBatch; ++i) answered += imagen::task_thumbnail(state, "t", 0)->size();
    return seconds_since(t0);
  };
  // Builds the same kind of data URL from the cache file with nothing but a read and an encode,
  // the least work such an answer can take without keeping it in memory.
  auto read_and_encode = [&] {
    const auto t0 = Clock::now();
    for (int i = 0; i < kCachedBatch; ++i) {
      auto bytes = quelt_lib::core::read_file(cache);
      if (!bytes) die(bytes.error());
      std::string out = "data:image/jpeg;base64,";
      quelt_lib::core::base64_append(out, *bytes);
      answered += out.size();
    }
    return seconds_since(t0);
  };
  const quelt_bench::Pairs served = quelt_bench::run_pairs(rounds, cached, read_and_encode);
  // The medians are for a whole batch, so they are divided by its size: 0.008 s for 200 answers
  // prints as 40 µs each.
  std::printf("  cached: ours median %.1f µs, read and base64 median %.1f µs (%zu bytes answered)\n",
              quelt_bench::median_of(served.ours) * 1e6 / kCachedBatch,
              quelt_bench::median_of(served.baseline) * 1e6 / kCachedBatch, answered);

  quelt_bench::print_ratio("imagen_thumbnail_first_4000x3000", built, kGoal, quelt_bench::Better::Lower);
  // Both sides ran the same batch size, so the ratio needs no division.
  quelt_bench::print_ratio("imagen_thumbnail_cached", served, kGoal, quelt_bench::Better::Lower);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
