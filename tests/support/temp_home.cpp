/*
 * Gives a test its own folder tree and environment, and undoes both when the objects go out of
 * scope. TempHome makes its folders inside a TempDir, saves each old value and only then sets the
 * new one. Its destructor body restores the values before the TempDir member removes the tree.
 * ScopedEnv does the same for one variable through the same two helpers, with nullopt standing for
 * "not set".
 */
#include "support/temp_home.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace quelt_test {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void put_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

// Tests take permissions away from folders on purpose; give them back so removal can finish.
void make_removable(const fs::path& root) {
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
  // A subfolder is opened on increment, after the body has given its permissions back, so locked
  // folders further down are reached too.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // permissions() follows links here, so a symlink must be skipped or its target outside the
    // tree would change.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "quelt-test-XXXXXX").native();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  // Canonical, so that tests comparing resolved paths see the same spelling.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  if (fs::remove_all(path_, ec) == static_cast<std::uintmax_t>(-1) || fs::exists(path_, ec)) {
    make_removable(path_);
    fs::remove_all(path_, ec);
  }
}

TempHome::TempHome() {
  const std::pair<const char*, fs::path> vars[] = {
      {"HOME", home()},
      {"XDG_DATA_HOME", data_home()},
      {"XDG_CONFIG_HOME", config_home()},
      {"XDG_CACHE_HOME", cache_home()},
      {"XDG_RUNTIME_DIR", runtime_dir()},
  };
  // Folders first: if one cannot be made, the environment is still untouched.
  for (const auto& [name, dir] : vars) fs::create_directories(dir);
  fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
  for (const auto& [name, dir] : vars) {
    saved_.emplace_back(name, get_env(name));
    put_env(name, dir.native());
  }
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) put_env(name, value);
}

// name_ is declared before old_, so it is already filled when get_env reads it.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(get_env(name_)) {
  put_env(name_, value);
}

ScopedEnv::~ScopedEnv() { put_env(name_, old_); }

}  // namespace quelt_test
