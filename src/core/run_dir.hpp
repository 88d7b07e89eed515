// A private folder for one run (an agent's or a check's), removed with the run.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace quelt_lib::core {

inline constexpr const char* kRunTempDirFailed = "无法创建运行临时目录：";

// quelt-<prefix>-<uuid v4> in the private temporary folder, made 0700 without parents. Removed
// with everything in it when the value goes, whatever the run's outcome; removal errors ignored.
class RunTempDir {
 public:
  explicit RunTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  RunTempDir(RunTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  RunTempDir& operator=(RunTempDir&&) = delete;
  RunTempDir(const RunTempDir&) = delete;
  RunTempDir& operator=(const RunTempDir&) = delete;
  ~RunTempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Fails with kRunTempDirFailed followed by the system's text.
Result<RunTempDir> create_run_temp_dir(std::string_view prefix);

}  // namespace quelt_lib::core
