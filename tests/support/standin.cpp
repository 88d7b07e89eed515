#include "support/standin.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace quelt_test {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Bytes after the last NUL are dropped, and two NULs in a row give an empty piece: "a\0\0b" yields
// "a" and "".
std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') {
      out.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

void write_scenario(const fs::path& path, const std::vector<std::string>& lists) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (size_t i = 0; i < lists.size(); ++i) out << (i ? "---\n" : "") << lists[i];
  std::error_code ec;
  fs::remove(fs::path(path.string() + ".calls"), ec);
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  return (stat >> pidText >> name >> state) && state != "Z";
}

// A file that is missing or still empty fails the extraction, so the loop opens it afresh 10 ms
// later.
pid_t wait_for_pid_file(const fs::path& path) {
  pid_t pid = 0;
  for (;;) {
    std::ifstream in(path);
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quelt_test
