// Finding and loading libquelt-shell.so: its errors are reported, never a crash or an exit.
#include "app/shell_loader.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace quelt_lib::platform {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // Copies the old value before changing the variable, because the pointer from getenv may not
  // stay valid after setenv. With nullopt the variable is removed. Only the pointer `name` is
  // kept, so its text must outlive this object.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again, not left behind with some value.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

ShellOptions options() {
  ShellOptions o;
  o.app_id = "com.quelt.desktop.test";
  o.window = {"main", "Marrowick Code", 1440, 900, 960, 600, "index.html"};
  o.args = {"quelt"};
  return o;
}

TEST(ShellLoader, LooksBesideTheExecutableUnlessTold) {
  {
    ScopedEnv env(kShellPathVariable, std::nullopt);
    // /proc/self/exe links to the running test binary, so the expected folder is the one this test
    // was started from.
    std::filesystem::path beside = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(shell_library_path(), beside / "libquelt-shell.so");
  }
  {
    ScopedEnv env(kShellPathVariable, "");
    EXPECT_EQ(shell_library_path().filename(), "libquelt-shell.so");
  }
  {
    ScopedEnv env(kShellPathVariable, "/opt/quelt/lib/libquelt-shell.so");
    EXPECT_EQ(shell_library_path(), "/opt/quelt/lib/libquelt-shell.so");
  }
}

TEST(ShellLoader, ReportsLibrariesItCannotUse) {
  // The process ID in the name keeps test runs at the same time out of each other's folder.
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("quelt-loader-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::filesystem::path not_elf = folder / "libquelt-shell.so";
  std::ofstream(not_elf) << "not a shared object";
  struct Case {
    std::string path;
    std::string message_start;
  };
  // The first two cannot be loaded at all and their message names the path. The third loads but
  // has no entry point for the shell, so it fails at a later check with another message.
  const Case cases[] = {
      {(folder / "missing.so").string(), "无法加载窗口组件 " + (folder / "missing.so").string()},
      {not_elf.string(), "无法加载窗口组件 " + not_elf.string()},
      // A real library, but not ours.
      {"libz.so.1", "窗口组件无入口: libz.so.1"},
  };
  for (const Case& c : cases) {
    ScopedEnv env(kShellPathVariable, c.path);
    core::Result<int> ran = run_shell(options());
    ASSERT_FALSE(ran) << c.path;
    // rfind with position 0 matches only at the start, so this is a prefix test; whatever detail
    // follows in the message is left open.
    EXPECT_EQ(ran.error().rfind(c.message_start, 0), 0u) << ran.error();
  }
  std::filesystem::remove_all(folder);
}

// Both display variables are removed, since with either one left the library might find a display
// and start its loop instead of failing.
TEST(ShellLoader, WithoutADisplayTheRealLibraryFailsInsteadOfExiting) {
  ScopedEnv path(kShellPathVariable, QUELT_SHELL_LIBRARY);
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  core::Result<int> ran = run_shell(options());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().rfind("无法打开显示", 0), 0u) << ran.error();
  // No loop ran, so nothing can be snapped.
  EXPECT_FALSE(snapshot_window("main", "/tmp/never.png"));
}

}  // namespace
}  // namespace quelt_lib::platform
