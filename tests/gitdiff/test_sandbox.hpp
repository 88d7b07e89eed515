// A private folder per test process, with HOME, XDG_* and git's global configuration inside it,
// set before any test runs (GIO and git read them once). Also small file and git helpers shared
// by the fsx, watch and gitdiff tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.hpp"

namespace quelt_test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything below `dir` as sorted relative paths, links not followed: "nothing was touched".
inline std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class Sandbox {
 public:
  static Sandbox& get() {
    static Sandbox s;
    return s;
  }
  const fs::path& root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path data_home() const { return root_ / "data"; }
  fs::path bin() const { return root_ / "bin"; }
  // Where the stand-in xdg-open writes its arguments, one line each.
  fs::path opened_log() const { return root_ / "opened.log"; }

  // A fresh, empty folder for one test.
  fs::path fresh(const std::string& name) {
    fs::path p = root_ / "t" / (name + "-" + std::to_string(++counter_));
    fs::create_directories(p);
    return fs::canonical(p);
  }

 private:
  Sandbox() {
    char tmpl[] = "/tmp/quelt-h6-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = fs::canonical(tmpl);
    for (const char* d : {"home", "data", "config", "cache", "run", "bin"}) fs::create_directories(root_ / d);
    ::chmod((root_ / "run").c_str(), 0700);
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_DATA_HOME", data_home().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    // No desktop session: nothing a test does may open a real window.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quelt-test-bus", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE", "GIT_CEILING_DIRECTORIES"}) {
      ::unsetenv(v);
    }
    write_file(root_ / "gitconfig",
               "[user]\n\tname = Quelt Test\n\temail = test@example.invalid\n"
               "[init]\n\tdefaultBranch = main\n[commit]\n\tgpgsign = false\n"
               "[advice]\n\tdetachedHead = false\n");
    ::setenv("GIT_CONFIG_GLOBAL", (root_ / "gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    write_file(bin() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened_log().string() + "'\n");
    ::chmod((bin() / "xdg-open").c_str(), 0755);
    std::string path = bin().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  int counter_ = 0;
};

// Created during static initialisation, before main and so before any library reads the
// environment.
inline Sandbox& kSandbox = Sandbox::get();

struct Run {
  int code = -1;
  std::string out;
  std::string err;
};

inline Run run(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  quelt_lib::core::ProcessSpec spec;
  spec.argv = argv;
  if (!cwd.empty()) spec.cwd = cwd;
  spec.timeout = std::chrono::seconds(60);
  auto r = quelt_lib::core::run_process(spec);
  if (!r) return Run{-1, "", r.error()};
  return Run{r->status.exited ? r->status.code : -1, r->stdout_bytes, r->stderr_bytes};
}

// git in `dir`; a failing command fails the test.
inline std::string git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  Run r = run(args, dir);
  EXPECT_EQ(r.code, 0) << "git failed in " << dir << ": " << r.err;
  return r.out;
}

// A repository with one commit holding `files`.
inline fs::path make_repo(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files = {
                                                       {"README.md", "hello\n"}}) {
  fs::path dir = Sandbox::get().fresh(name) / "repo";
  fs::create_directories(dir);
  git(dir, {"init", "-q"});
  for (const auto& [path, content] : files) write_file(dir / path, content);
  if (!files.empty()) {
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "initial"});
  }
  return dir;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace quelt_test
