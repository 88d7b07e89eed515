// What tests of the headless stand-in runs share: the files the stand-ins record, a scenario of
// step lists (see tests/fixtures/bin/headless.sh) and whether a process they started still lives.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quelt_test {

std::string read_bytes(const std::filesystem::path& path);  // "" when missing
std::vector<std::string> split_nul(const std::string& bytes);  // each piece ends in a NUL

// One list per headless call, in order; the call count starts again.
void write_scenario(const std::filesystem::path& path, const std::vector<std::string>& lists);

bool process_alive(pid_t pid);  // neither gone nor a zombie
// Waits until the stand-in's "pid <file>" step has written its id.
pid_t wait_for_pid_file(const std::filesystem::path& path);

}  // namespace quelt_test
