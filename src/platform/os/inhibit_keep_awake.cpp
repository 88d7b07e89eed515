#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "core/fs.hpp"
#include "platform/os/os_services.hpp"

namespace quelt_lib::platform::os {

namespace {

constexpr const char* kInhibitTool = "systemd-inhibit";
constexpr const char* kInhibitWhy = "代理任务运行中";

// Starts the inhibitor in a process group of its own, all three standard streams on /dev/null.
// The command it holds the lock for is `tail --pid=<us>`, which ends when we do.
core::Result<core::Child> start_inhibitor(const std::filesystem::path& tool) {
  core::SpawnSpec spec;
  spec.argv = {tool.string(),  "--what=idle", "--who=quelt", std::string("--why=") + kInhibitWhy,
               "--mode=block", "tail",        "--pid=" + std::to_string(::getpid()), "-f",
               "/dev/null"};
  spec.fds = {core::ChildFd::open(0, "/dev/null", O_RDONLY), core::ChildFd::open(1, "/dev/null", O_WRONLY),
              core::ChildFd::open(2, "/dev/null", O_WRONLY)};
  return core::spawn_child(spec);
}

}  // namespace

core::Status InhibitKeepAwake::hold(bool wanted) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!wanted || shutdown_) {
    stop_child();
    return {};
  }
  if (child_) return {};
  std::optional<std::filesystem::path> tool = core::find_in_path(kInhibitTool);
  if (!tool) return {};
  core::Result<core::Child> child = start_inhibitor(*tool);
  if (!child) return core::fail(std::string(kAwakeStartFailed) + child.error());
  child_ = *child;
  return {};
}

void InhibitKeepAwake::shut_down() {
  std::lock_guard<std::mutex> lock(mu_);
  shutdown_ = true;
  stop_child();
}

std::optional<pid_t> InhibitKeepAwake::child_pid() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

void InhibitKeepAwake::stop_child() {
  if (!child_) return;
  core::Child child = std::move(*child_);
  child_.reset();
  // The whole group: the inhibitor's own child would otherwise wait for our exit.
  if (child.kill_group().ok()) {
    (void)child.wait();
  } else {
    (void)child.try_wait();
  }
}

}  // namespace quelt_lib::platform::os
