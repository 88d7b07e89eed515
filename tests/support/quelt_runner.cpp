/*
 * Starts the quelt binary as a child process with a controlled environment and hands back its exit
 * status and output. All runs in one test process share a single scratch home, so files left by
 * one run are visible to the next.
 */
#include "support/quelt_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace quelt_test {

namespace {

class ScratchHome {
 public:
  ScratchHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelt-cli-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchHome() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

const std::filesystem::path& scratch_home() {
  // Created on the first call and destroyed at normal process exit, which removes the folder.
  static const ScratchHome home;
  return home.path();
}

QueltResult run_quelt(const std::vector<std::string>& args, const std::string& input,
                      const std::map<std::string, std::string>& env,
                      const std::optional<std::filesystem::path>& cwd) {
  quelt_lib::core::ProcessSpec spec;
  spec.argv.push_back(QUELT_BIN);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd;
  spec.env_clear = true;
  const std::filesystem::path& home = scratch_home();
  spec.env_set["HOME"] = home.string();
  spec.env_set["XDG_DATA_HOME"] = (home / "data").string();
  spec.env_set["XDG_CONFIG_HOME"] = (home / "config").string();
  spec.env_set["XDG_CACHE_HOME"] = (home / "cache").string();
  spec.env_set["PATH"] = "/usr/bin:/bin";
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) spec.env_set[name] = v;
  }
  // Applied last, so a caller's entry replaces a default of the same name, HOME and PATH included.
  for (const auto& [k, v] : env) spec.env_set[k] = v;
  spec.stdin_data = input;
  // Only a guard against a hung child; the modes themselves end far sooner.
  spec.timeout = std::chrono::seconds(30);

  quelt_lib::core::Result<quelt_lib::core::ProcessResult> result = quelt_lib::core::run_process(spec);
  if (!result) {
    // A failed start marks the test as failed and returns an empty result instead of throwing.
    ADD_FAILURE() << "cannot start " << QUELT_BIN << ": " << result.error();
    return {};
  }
  EXPECT_FALSE(result->timed_out) << "quelt did not end";
  return QueltResult{result->status, std::move(result->stdout_bytes), std::move(result->stderr_bytes)};
}

}  // namespace quelt_test
