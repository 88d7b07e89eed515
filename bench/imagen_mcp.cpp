// get_image_result of a finished task with four 4096×4096 PNGs, its images inline, against bare
// libvips thumbnail calls fitting the same files to the same box at the same JPEG quality, in
// turns. The scaling is the work; ours adds one loopback request, base64 and the reply's JSON.
//   bench_imagen_mcp [rounds]
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "core/http_server.hpp"
#include "core/json.hpp"
#include "imagen/mcp_tools.hpp"
#include "imaging/imaging.hpp"
#include "rounds.hpp"

namespace {

namespace fs = std::filesystem;
namespace imagen = quelt_lib::imagen;
namespace json = quelt_lib::core::json;
using Clock = std::chrono::steady_clock;

// Changing this or kImages also means changing the text that spells them out by hand: the task's
// "4096x4096", the 4 in the printed line and in the 4 * 100000 check, and the ratio's name.
constexpr int kSide = 4096;
constexpr int kImages = 4;
constexpr double kGoal = 1.2;

// Ends the process through std::exit, which does not unwind main, so the temporary directory of a
// failed run stays on the disk.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_imagen_mcp: %s\n", why.c_str());
  std::exit(1);
}

// The bare library, as a program of its own would call it.
struct Vips {
  // Images are plain void pointers because no libvips header is included; these signatures are the
  // only type check the calls get, so they must match the library's own.
  int (*init)(const char*);
  void* (*from_memory)(const void*, size_t, int, int, int, int);
  // The save calls allocate the output buffer themselves, and the caller releases it with free.
  // Their options are name and value pairs closed by a null pointer.
  int (*png_save)(void*, void**, size_t*, ...);
  int (*jpeg_save)(void*, void**, size_t*, ...);
  int (*thumbnail)(const char*, void**, int, ...);
  int (*has_alpha)(void*);
  void (*unref)(void*);
  void (*free)(void*);
};

// Resolves every function before any work starts, so that a missing one ends the run here and not
// in a timed round. The library handle is never closed, which keeps the pointers valid until exit.
Vips load_vips() {
  void* lib = dlopen("libvips.so.42", RTLD_NOW | RTLD_LOCAL);
  if (!lib) die(dlerror());
  auto sym = [&](const char* name) {
    void* f = dlsym(lib, name);
    if (!f) die(std::string("missing ") + name);
    return f;
  };
  Vips v;
  v.init = reinterpret_cast<int (*)(const char*)>(sym("vips_init"));
  v.from_memory = reinterpret_cast<void* (*)(const void*, size_t, int, int, int, int)>(sym("vips_image_new_from_memory_copy"));
  v.png_save = reinterpret_cast<int (*)(void*, void**, size_t*, ...)>(sym("vips_pngsave_buffer"));
  v.jpeg_save = reinterpret_cast<int (*)(void*, void**, size_t*, ...)>(sym("vips_jpegsave_buffer"));
  v.thumbnail = reinterpret_cast<int (*)(const char*, void**, int, ...)>(sym("vips_thumbnail"));
  v.has_alpha = reinterpret_cast<int (*)(void*)>(sym("vips_image_hasalpha"));
  // These two belong to GLib, not libvips; dlsym finds them through the same handle because it
  // also searches the libraries that libvips depends on.
  v.unref = reinterpret_cast<void (*)(void*)>(sym("g_object_unref"));
  v.free = reinterpret_cast<void (*)(void*)>(sym("g_free"));
  if (v.init("bench") != 0) die("vips_init");
  return v;
}

// A photograph-like RGB picture: smooth gradients with noise, so that PNG cannot squeeze it away.
std::string make_png(const Vips& v, unsigned seed) {
  // A fixed seed gives the same pixels on each run, while the seeds 1 to 4 passed by main make the
  // four files differ.
  std::mt19937 rng(seed);
  std::string rgb(static_cast<size_t>(kSide) * kSide * 3, '\0');
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      // The cast widens the product before it can outgrow an int if the side is raised.
      const size_t at = (static_cast<size_t>(y) * kSide + x) * 3;
      const int noise = static_cast<int>(rng() % 24);
      // Red rises from 0 to 255 across the width, and the mask wraps what the noise adds: x = 4095
      // with noise 23 gives 255 + 23 = 278, stored as 22.
      rgb[at] = static_cast<char>((x / 16 + noise) & 0xff);
      rgb[at + 1] = static_cast<char>((y / 16 + noise) & 0xff);
      rgb[at + 2] = static_cast<char>(((x + y) / 32 + seed * 40) & 0xff);
    }
  }
  // The call takes its own copy of the pixels, so the image does not depend on rgb afterwards.
  void* image = v.from_memory(rgb.data(), rgb.size(), kSide, kSide, 3, 0);
  void* buf = nullptr;
  size_t len = 0;
  if (!image || v.png_save(image, &buf, &len, nullptr) != 0) die("pngsave");
  // The bytes are copied into the string before the library's buffer is freed.
  std::string out(static_cast<const char*>(buf), len);
  v.free(buf);
  v.unref(image);
  return out;
}

// Times the whole loop over the files, reading and encoding included. libvips computes pixels on
// demand, so much of the decoding and scaling happens only in the save; leaving the save out would
// measure little.
double bare_thumbnails(const Vips& v, const std::vector<std::string>& paths) {
  const auto start = Clock::now();
  for (const std::string& path : paths) {
    void* out = nullptr;
    // Width and height are both the box, so the square pictures come out square.
    if (v.thumbnail(path.c_str(), &out, imagen::kInlineBox, "height", imagen::kInlineBox, nullptr) != 0) die("thumbnail");
    void* buf = nullptr;
    size_t len = 0;
    // JPEG cannot hold transparency, so an image with alpha is saved as PNG. The files made here
    // have three bands and take the JPEG branch.
    const int rc = v.has_alpha(out) ? v.png_save(out, &buf, &len, nullptr)
                                    : v.jpeg_save(out, &buf, &len, "Q", imagen::kInlineJpegQuality, nullptr);
    if (rc != 0) die("save");
    v.free(buf);
    v.unref(out);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const Vips v = load_vips();
  if (auto loaded = quelt_lib::imaging::available(); !loaded) die(loaded.error());

  // The process id in the name keeps two runs at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("quelt-bench-imagen-mcp-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::string> paths;
  json::ordered_json images = json::ordered_json::array();
  for (int i = 0; i < kImages; ++i) {
    const std::string path = (dir / ("image-" + std::to_string(i) + ".png")).string();
    if (!quelt_lib::core::atomic_replace_file(path, make_png(v, static_cast<unsigned>(i + 1)))) die("write " + path);
    paths.push_back(path);
    images.push_back({{"path", path}, {"width", kSide}, {"height", kSide}});
  }
  const std::string task = json::to_compact(json::ordered_json{
      {"id", "t1"}, {"status", "succeeded"}, {"model", "m"}, {"size", "4096x4096"}, {"images", images}});

  // The image service as far as this call needs it.
  quelt_lib::core::http::ServerOptions options;
  options.name = "bench-imagen";
  // Every request gets the same task, whatever its path or headers. The handler holds task by
  // reference, so task has to outlive the server.
  options.handle = [&](std::shared_ptr<quelt_lib::core::http::Exchange> exchange) {
    exchange->respond({200, {{"Content-Type", "application/json"}}, task});
  };
  auto server = quelt_lib::core::http::Server::bind(options);
  if (!server) die(server.error());
  // The thread has to be joined before main returns, as destroying a joinable std::thread
  // terminates the program.
  std::thread serving([&] { (void)(*server)->run(); });
  const imagen::ImagenServiceCreds creds{(*server)->port(), "bench"};
  auto request = json::parse(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_image_result","arguments":{"taskId":"t1"}}})");
  if (!request) die(request.error());

  size_t reply_bytes = 0;
  // One timed round: the tool call with its request to the loopback service, then the reply turned
  // into text, since serialising megabytes of base64 is part of what a client waits for.
  const auto ours = [&] {
    const auto start = Clock::now();
    const std::string line =
        json::to_compact(imagen::handle_image_mcp_tool(request->find("id"), *request, &creds));
    reply_bytes = line.size();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const quelt_bench::Pairs pairs = quelt_bench::run_pairs(rounds, ours, [&] { return bare_thumbnails(v, paths); });
  // An error reply would be short and look very fast, so a reply below 400,000 bytes, about 75,000
  // bytes of JPEG per image before base64, ends the run instead of being reported.
  if (reply_bytes < 4 * 100000) die("the reply holds no images: " + std::to_string(reply_bytes) + " bytes");
  std::printf("get_image_result, 4 × %d² PNG inline: ours %.3f s, bare thumbnails %.3f s (median), reply %zu bytes\n",
              kSide, quelt_bench::median_of(pairs.ours), quelt_bench::median_of(pairs.baseline), reply_bytes);
  quelt_bench::print_ratio("imagen_mcp_inline_4x4096", pairs, kGoal, quelt_bench::Better::Lower);

  (*server)->stop();
  // stop() comes first, since the join waits for run() to return.
  serving.join();
  fs::remove_all(dir);
  return 0;
}
