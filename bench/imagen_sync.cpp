// A synchronous image task whose provider (a loopback stand-in) answers at once with four 8 MiB
// images as b64_json, from submission to "succeeded", against `curl` fetching the same answer and
// `base64 -d` writing the four images, in one run. Decoding and writing are the same work on both
// sides; the worker adds its bookkeeping (task store saves, events, the header read).
//   bench_imagen_sync [rounds]
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/http_server.hpp"
#include "core/ids.hpp"
#include "core/process.hpp"
#include "imagen/submit.hpp"
#include "imagen/worker.hpp"
#include "ipc/ui_events.hpp"
#include "rounds.hpp"
#include "state/app_state.hpp"

namespace {

namespace fs = std::filesystem;
namespace imagen = quelt_lib::imagen;
namespace http = quelt_lib::core::http;
using Clock = std::chrono::steady_clock;

constexpr int kImages = 4;
// A multiple of 8, which lets make_answer fill an image in whole 64-bit steps. In base64 each
// image takes 11,184,812 characters, so the answer is about 42.7 MiB.
constexpr size_t kImageBytes = 8u * 1024 * 1024;
constexpr int kDefaultRounds = 11;
constexpr double kGoal = 1.3;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Four "images" of random bytes (no decoder takes them, so the header read fails fast as it would
// for any image it cannot place), and the provider's answer holding them.
std::string make_answer() {
  // The fixed seed makes the answer identical from run to run.
  std::mt19937_64 random(7);
  std::string answer = R"({"created":1,"data":[)";
  for (int i = 0; i < kImages; ++i) {
    std::string image(kImageBytes, '\0');
    // The bound k + 8 <= size keeps the last copy inside the string; a size that is no multiple of
    // 8 would leave its tail zero.
    for (size_t k = 0; k + 8 <= image.size(); k += 8) {
      const uint64_t r = random();
      std::memcpy(&image[k], &r, 8);
    }
    // The comma goes before every image but the first. Base64 text has no quotes or backslashes,
    // so it can stand in the JSON without escaping.
    answer += (i ? "," : "") + std::string(R"({"b64_json":")") + quelt_lib::core::base64_encode(image) + "\"}";
  }
  return answer + "]}";
}

// Waits for the task's "succeeded" event.
class Finished {
 public:
  // Installs a sink that captures this object, so the object must stay alive and in place while
  // events can still arrive. The callback may run on another thread than the one in wait(), hence
  // the mutex around the shared fields.
  Finished() {
    quelt_lib::ipc::UiSink sink;
    sink.emit = [this](std::string name, std::string json) {
      if (name != "imagen-task") return;
      // A plain text search instead of a parse: it relies on the event's JSON having no space
      // after the colon. With a space neither status would match and wait() would never return.
      const bool done = json.find(R"("status":"succeeded")") != std::string::npos;
      const bool failed = json.find(R"("status":"failed")") != std::string::npos;
      // Events for a task still under way are passed over; only an end state wakes the waiter.
      if (!done && !failed) return;
      std::lock_guard lock(mu_);
      // Keeps the whole event of a failed task for the error message; an empty string means
      // success. Each end state rewrites it, which is why reset() need not clear it.
      failed_ = failed ? json : "";
      done_ = true;
      cv_.notify_all();
    };
    quelt_lib::ipc::set_ui_sink(sink);
  }
  // Has to run before the submission. Called after it, it could wipe out the end of a task that
  // was already done, and wait() would hang.
  void reset() {
    std::lock_guard lock(mu_);
    done_ = false;
  }
  // The predicate covers an event that came before the wait began, as well as spurious wakeups.
  // There is no time limit.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    if (!failed_.empty()) die("the task failed: " + failed_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string failed_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : kDefaultRounds;
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/quelt-bench-imagen-sync-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
  // Holds both the data directory set through XDG_DATA_HOME and the baseline's files, so one
  // removal at the end clears both.
  const fs::path root(tmpl);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const std::string answer = make_answer();
  std::printf("imagen sync: %d images of %zu MiB as b64_json (answer %.1f MiB), %d rounds\n", kImages,
              kImageBytes >> 20, static_cast<double>(answer.size()) / (1 << 20), rounds);

  http::ServerOptions options;
  options.name = "bench-provider";
  options.replyLimit = std::chrono::seconds(60);
  // Sends the prepared answer at once, whatever was asked, so the provider adds no thinking time
  // to either side.
  options.handle = [&](std::shared_ptr<http::Exchange> exchange) {
    exchange->respond(http::Reply{200, {{"Content-Type", "application/json"}}, answer});
  };
  auto server = http::Server::bind(options);
  if (!server) die(server.error());
  if (auto s = (*server)->run(); !s) die(s.error());
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());

  quelt_lib::Config config;
  config.settings.imagen.baseUrl = base;
  config.settings.imagen.apiKey = "bench";
  config.settings.imagen.mode = "sync";
  auto app = std::make_shared<quelt_lib::AppState>(std::move(config));
  auto state = std::make_shared<imagen::ImagenState>();
  imagen::SubmitReq req;
  req.prompt = "a bench";
  req.n = kImages;
  Finished finished;

  // Times from the submission to the task's final event, because imagen_generate returns before
  // the images are required to be there. The cleanup comes after the clock is read: the images are
  // deleted and the task list emptied, so that each round starts from the same state.
  auto ours = [&] {
    finished.reset();
    const auto t0 = Clock::now();
    auto task = imagen::imagen_generate(*app, state, req, "mcp");
    if (!task) die("submission: " + task.error());
    finished.wait();
    const double s = seconds_since(t0);
    std::error_code ec;
    fs::remove_all(imagen::imagen_images_dir(), ec);
    // The worker shares this state, so the list is cleared under its mutex.
    std::lock_guard lock(state->mu);
    state->tasks.clear();
    return s;
  };

  const fs::path out = root / "baseline";
  fs::create_directories(out);
  const std::string body = R"({"model":"gpt-image-2","n":4,"prompt":"a bench","size":"1024x1024"})";
  auto baseline = [&] {
    const auto t0 = Clock::now();
    quelt_lib::core::ProcessSpec curl;
    curl.argv = {"curl", "-s", "-o", (out / "answer.json").string(), "-H", "Content-Type: application/json",
                 "-H", "Authorization: Bearer bench", "--data-binary", body, base + "/v1/images/generations"};
    auto fetched = quelt_lib::core::run_process(curl);
    if (!fetched || !fetched->status.success()) die("curl failed");
    // The four base64 texts cut out of the answer, each decoded into its file.
    auto text = quelt_lib::core::read_file(out / "answer.json");
    if (!text) die(text.error());
    std::string script;
    size_t at = 0;
    for (int i = 0; i < kImages; ++i) {
      at = text->find(R"("b64_json":")", at);
      if (at == std::string::npos) die("no image in the answer");
      // Skips the 12 characters of "b64_json":" to land on the first character of the base64 text,
      // which runs to the next quote.
      at += 12;
      const size_t end = text->find('"', at);
      const fs::path piece = out / ("b64-" + std::to_string(i));
      if (auto s = quelt_lib::core::atomic_write(piece, std::string_view(*text).substr(at, end - at)); !s) die(s.error());
      // Joined with && so that one failed decode makes the whole script fail. The paths go in
      // unquoted, which works because the directory name has no spaces or shell characters.
      script += "base64 -d " + piece.string() + " > " + (out / ("img-" + std::to_string(i) + ".png")).string() + " && ";
      // The next search starts behind this image, so the loop finds the four in order.
      at = end;
    }
    // Flushed to the disk, as the worker's saves are.
    script += "sync";
    // Naming the files makes sync flush just these and not everything else waiting to be written.
    for (int i = 0; i < kImages; ++i) script += " " + (out / ("img-" + std::to_string(i) + ".png")).string();
    quelt_lib::core::ProcessSpec decode;
    decode.argv = {"sh", "-c", script};
    auto decoded = quelt_lib::core::run_process(decode);
    if (!decoded || !decoded->status.success()) die("base64 -d failed");
    const double s = seconds_since(t0);
    for (int i = 0; i < kImages; ++i) {
      // Checked after the time is taken: each decoded file must have exactly 8,388,608 bytes, or
      // the baseline did not do the full work.
      if (fs::file_size(out / ("img-" + std::to_string(i) + ".png")) != kImageBytes) die("baseline image size");
    }
    return s;
  };

  const quelt_bench::Pairs pairs = quelt_bench::run_pairs(rounds, ours, baseline);
  std::printf("  ours median %.1f ms, baseline median %.1f ms\n", quelt_bench::median_of(pairs.ours) * 1000,
              quelt_bench::median_of(pairs.baseline) * 1000);
  quelt_bench::print_ratio("imagen_sync_4x8MiB_b64", pairs, kGoal, quelt_bench::Better::Lower);
  (*server)->stop();
  std::error_code ec;
  // With an error code the removal does not throw, so a leftover file cannot spoil a finished run.
  fs::remove_all(root, ec);
  return 0;
}
