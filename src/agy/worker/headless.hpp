// One headless agent CLI run: the child in a process group of its own, the prompt fed to its
// standard input from a helper thread, and a poll of cancel flag, exit and time limit. A child
// that never drains a prompt larger than the pipe buffer must not hold up cancel or the limit.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"

namespace quelt_lib::runtime::worker {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::chrono::milliseconds kWorkerPoll{120};

bool is_canceled(const CancelFlag& flag);

struct HeadlessRun {
  core::SpawnSpec command;  // argv, cwd, environment, descriptors 1 and 2; group and 0 are set here
  std::string prompt;
  CancelFlag cancel;
  std::chrono::nanoseconds limit{0};
};

enum class HeadlessEnd { Exited, Canceled, TimedOut, StatusUnreadable };

struct HeadlessOutcome {
  HeadlessEnd end = HeadlessEnd::Exited;
  core::ExitStatus status;  // for Exited
  std::string error;        // for StatusUnreadable: the OS error text
};

// Fails only when the child cannot be started (the OS error text). Every end but the child's own
// exit kills its group first. Write errors on the prompt (EPIPE included) are ignored: the exit
// status decides; SIGPIPE is held back on the writing thread.
core::Result<HeadlessOutcome> run_headless(HeadlessRun run);

// The program and leading arguments of command_spec, the start of every headless argv.
std::vector<std::string> program_argv(const std::filesystem::path& executable);

// The model trimmed; none when that is empty; `invalid` when it begins with "-" or holds white
// space (it would be read as an option or split).
core::Result<std::optional<std::string>> checked_model(const std::optional<std::string>& model, const char* invalid);

}  // namespace quelt_lib::runtime::worker
