// An image submission with four 20 MiB reference images against `sha256sum` of the same four
// files plus a bare libvips header read of each, in one run. Submission holds the configuration
// lock while it reads, hashes and reads the header of every reference, so beside that work its
// own cost is the figure.
//   bench_imagen_submit [rounds]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "imagen/submit.hpp"
#include "imaging/imaging.hpp"
#include "rounds.hpp"
#include "state/app_state.hpp"

namespace {

namespace fs = std::filesystem;
namespace imagen = quelt_lib::imagen;
namespace imaging = quelt_lib::imaging;
using Clock = std::chrono::steady_clock;

constexpr int kImages = 4;
// 2560 × 2048 random RGBA pixels: a PNG of just over 20 MiB, as noise does not compress.
constexpr uint32_t kWidth = 2560;
constexpr uint32_t kHeight = 2048;
constexpr int kDefaultRounds = 15;
constexpr double kGoal = 1.2;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::vector<fs::path> make_images(const fs::path& dir) {
  std::vector<fs::path> out;
  std::mt19937_64 random(42);
  std::string pixels(static_cast<size_t>(kWidth) * kHeight * 4, '\0');
  for (int i = 0; i < kImages; ++i) {
    for (size_t k = 0; k + 8 <= pixels.size(); k += 8) {
      const uint64_t r = random();
      std::memcpy(&pixels[k], &r, 8);
    }
    auto png = imaging::encode_png_rgba(pixels, kWidth, kHeight);
    if (!png) die("encode: " + png.error());
    const fs::path file = dir / ("ref-" + std::to_string(i) + ".png");
    if (auto s = quelt_lib::core::atomic_write(file, *png); !s) die(s.error());
    out.push_back(file);
  }
  return out;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : kDefaultRounds;
  if (auto loaded = imaging::available(); !loaded) die(loaded.error());
  char tmpl[] = "/tmp/quelt-bench-imagen-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
  const fs::path root(tmpl);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const std::vector<fs::path> files = make_images(root);
  std::printf("imagen submit: %d references of %.1f MiB each, %d rounds\n", kImages,
              static_cast<double>(fs::file_size(files[0])) / (1 << 20), rounds);

  quelt_lib::Config config;
  config.settings.imagen.baseUrl = "http://127.0.0.1:9";
  config.settings.imagen.apiKey = "bench";
  auto app = std::make_shared<quelt_lib::AppState>(std::move(config));
  auto state = std::make_shared<imagen::ImagenState>();
  imagen::SubmitReq req;
  req.prompt = "a bench";
  for (const fs::path& f : files) req.refImages.push_back(f.string());

  auto ours = [&] {
    const auto t0 = Clock::now();
    auto task = imagen::imagen_generate(*app, state, req, "mcp");
    const double s = seconds_since(t0);
    if (!task) die("submission: " + task.error());
    if (task->refImages.size() != kImages || task->refImages[0].width != kWidth) die("the references were not read");
    // The store stays one task long, as a store of many would only add its save.
    std::lock_guard lock(state->mu);
    state->tasks.clear();
    return s;
  };
  auto baseline = [&] {
    const auto t0 = Clock::now();
    quelt_lib::core::ProcessSpec spec;
    spec.argv = {"sha256sum"};
    for (const fs::path& f : files) spec.argv.push_back(f.string());
    auto run = quelt_lib::core::run_process(spec);
    if (!run || !run->status.success()) die("sha256sum failed");
    for (const fs::path& f : files) {
      auto bytes = quelt_lib::core::read_file(f);
      if (!bytes) die(bytes.error());
      auto header = imaging::read_image_header(*bytes);
      if (!header || header->width != kWidth) die("header read failed");
    }
    return seconds_since(t0);
  };
  const quelt_bench::Pairs pairs = quelt_bench::run_pairs(rounds, ours, baseline);
  std::printf("  ours median %.1f ms, baseline median %.1f ms\n", quelt_bench::median_of(pairs.ours) * 1000,
              quelt_bench::median_of(pairs.baseline) * 1000);
  quelt_bench::print_ratio("imagen_submit_4x20MiB", pairs, kGoal, quelt_bench::Better::Lower);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
