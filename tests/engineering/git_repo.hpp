// Small git repositories for the proofs and runs: created, committed and changed as a user would.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.hpp"

namespace quelt_test {

// git in `dir` with a fixed identity; the test fails when git does.
inline std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
  quelt_lib::core::ProcessSpec spec;
  spec.argv = {"git", "-c", "user.name=Quelt Test", "-c", "user.email=test@example.invalid",
               "-c", "init.defaultBranch=main", "-c", "protocol.file.allow=always", "-C", dir.string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto run = quelt_lib::core::run_process(spec);
  EXPECT_TRUE(run.ok() && run->status.success()) << (run.ok() ? run->stderr_bytes : run.error());
  return run.ok() ? run->stdout_bytes : "";
}

inline void put_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A repository with one committed file "a.txt" holding "one\n".
inline void init_repo(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  git(dir, {"init", "-q"});
  put_file(dir / "a.txt", "one\n");
  git(dir, {"add", "a.txt"});
  git(dir, {"commit", "-q", "-m", "start"});
}

}  // namespace quelt_test
