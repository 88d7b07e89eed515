#include "agy/worker/headless.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include "core/child_guard.hpp"
#include "core/fd.hpp"
#include "core/fd_io.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "agy/worker/run_utils.hpp"

namespace quelt_lib::runtime::worker {

namespace {

constexpr int kWriterWaitMs = 50;

// Feeds the prompt without ever blocking for long: the pipe is non-blocking and the thread looks
// at `stop` between waits, so joining it never waits on a reader that does not read.
class PromptWriter {
 public:
  PromptWriter(core::UniqueFd fd, std::string prompt) : fd_(std::move(fd)), prompt_(std::move(prompt)) {}
  PromptWriter(const PromptWriter&) = delete;
  PromptWriter& operator=(const PromptWriter&) = delete;
  ~PromptWriter() { stop(); }

  // On a thread failure the prompt is written by nobody and the pipe closed: the exit decides.
  void start() {
    core::Result<std::thread> t = core::spawn_named("quelt-worker-stdin", [this] { write_all(); });
    if (t) thread_ = std::move(*t);
    else fd_.reset();
  }

  void stop() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void write_all() {
    core::SigpipeHold hold;
    // EPIPE and every other error end it too: the reader has gone, the exit status decides.
    (void)core::write_all(fd_.get(), prompt_, {.wait = [this] {
                            if (stop_.load(std::memory_order_acquire)) return ECANCELED;
                            pollfd p{fd_.get(), POLLOUT, 0};
                            (void)::poll(&p, 1, kWriterWaitMs);
                            return (p.revents & (POLLERR | POLLHUP)) ? EPIPE : 0;
                          }});
    fd_.reset();
  }

  core::UniqueFd fd_;
  std::string prompt_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

bool is_canceled(const CancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

core::Result<HeadlessOutcome> run_headless(HeadlessRun run) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return core::fail(core::os_error_text(errno));
  core::UniqueFd readEnd(ends[0]);
  core::UniqueFd writeEnd(ends[1]);
  if (::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK) != 0) return core::fail(core::os_error_text(errno));
  run.command.fds.insert(run.command.fds.begin(), core::ChildFd::dup(0, readEnd.get()));
  run.command.group = core::ChildGroup::NewProcessGroup;

  core::Result<core::Child> spawned = core::spawn_child(run.command);
  QUELT_RETURN_IF_ERROR(spawned);
  readEnd.reset();
  core::Child& child = *spawned;
  core::KillOnDrop guard(child);
  core::RunningChild running(child);
  // Declared after the guard: the writer is stopped and joined first, then the child killed.
  PromptWriter writer(std::move(writeEnd), std::move(run.prompt));
  writer.start();

  const auto start = std::chrono::steady_clock::now();
  HeadlessOutcome outcome;
  for (;;) {
    if (is_canceled(run.cancel)) {
      outcome.end = HeadlessEnd::Canceled;
      break;
    }
    if (child.try_wait()) {
      guard.disarm();
      std::optional<core::ExitStatus> status = child.status();
      if (!status) {
        outcome.end = HeadlessEnd::StatusUnreadable;
        outcome.error = core::os_error_text(ECHILD);
        break;
      }
      outcome.end = HeadlessEnd::Exited;
      outcome.status = *status;
      break;
    }
    if (std::chrono::steady_clock::now() - start >= run.limit) {
      outcome.end = HeadlessEnd::TimedOut;
      break;
    }
    std::this_thread::sleep_for(kWorkerPoll);
  }
  writer.stop();
  if (outcome.end != HeadlessEnd::Exited) {
    guard.disarm();
    core::kill_process_tree(child);
  }
  return outcome;
}

std::vector<std::string> program_argv(const std::filesystem::path& executable) {
  auto [program, leading] = command_spec(executable);
  std::vector<std::string> argv{std::move(program)};
  argv.insert(argv.end(), leading.begin(), leading.end());
  return argv;
}

core::Result<std::optional<std::string>> checked_model(const std::optional<std::string>& model, const char* invalid) {
  if (!model) return std::optional<std::string>();
  const std::string_view trimmed = core::text::trim(*model);
  if (trimmed.empty()) return std::optional<std::string>();
  if (trimmed.front() == '-' || core::text::has_white_space(trimmed)) return core::fail(invalid);
  return std::optional<std::string>(std::string(trimmed));
}

}  // namespace quelt_lib::runtime::worker
