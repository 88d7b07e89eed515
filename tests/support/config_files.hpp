// Small files for the tests of the agent-configuration modules: writing and reading whole files,
// and the ways a file can be there yet unreadable, which no change may then overwrite.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quelt_test {

inline void put_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A folder in the file's place, and (for a user that permissions bind, not root) a file of mode
// 0000. `make(path)` puts it there; `name` says which it is.
struct Unreadable {
  const char* name;
  void (*make)(const std::filesystem::path& path);
};

inline std::vector<Unreadable> unreadable_kinds() {
  std::vector<Unreadable> kinds{{"a folder in its place", [](const std::filesystem::path& p) {
                                   std::filesystem::remove_all(p);
                                   std::filesystem::create_directories(p / "inside");
                                 }}};
  if (::geteuid() != 0) {
    kinds.push_back({"a file it may not read", [](const std::filesystem::path& p) {
                       std::filesystem::remove_all(p);
                       put_file(p, "{\"keep\": true}");
                       ::chmod(p.c_str(), 0);
                     }});
  }
  return kinds;
}

// What the path holds now, for comparing before and after: a file's bytes or a folder's listing.
inline std::string snapshot(const std::filesystem::path& p) {
  if (std::filesystem::is_directory(p)) {
    std::string out = "dir:";
    for (const auto& e : std::filesystem::directory_iterator(p)) out += e.path().filename().string() + ";";
    return out;
  }
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return "missing";
  return "file:" + std::to_string(st.st_mode & 07777) + ":" + std::to_string(st.st_size);
}

}  // namespace quelt_test
