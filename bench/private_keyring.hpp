// For the benches that talk to a real secret store: started without a bus of their own, they run
// themselves again inside a private one (dbus-run-session, gnome-keyring-daemon unlocked in
// throw-away HOME and XDG folders), so that no bench reaches the user's keyring.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quelt_bench {

inline constexpr const char* kKeyringInside = "QUELT_BENCH_KEYRING_INSIDE";

// Calls `inside(rounds)` when already inside; else starts the private session around this same
// program and answers its exit code.
template <class Inside>
int in_private_keyring(int argc, char** argv, const char* tempTemplate, Inside&& inside) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (std::getenv(kKeyringInside) != nullptr) return inside(rounds > 0 ? rounds : 7);

  std::string work = tempTemplate;
  if (::mkdtemp(work.data()) == nullptr) return 1;
  const std::string root = work;
  for (const char* sub : {"home", "data", "config", "cache", "run"}) {
    const std::string dir = root + "/" + sub;
    if (::mkdir(dir.c_str(), 0700) != 0) return 1;
  }
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv(kKeyringInside, "1", 1);
  const std::string script =
      "printf quelt-bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\" \"$1\"";
  char* resolved = ::realpath("/proc/self/exe", nullptr);
  const std::string self = resolved != nullptr ? resolved : argv[0];
  std::free(resolved);
  const std::string rounds_text = std::to_string(rounds);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", script.c_str(), self.c_str(),
             rounds_text.c_str(), static_cast<char*>(nullptr));
    std::perror("dbus-run-session");
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string cleanup = "rm -rf '" + root + "'";
  (void)std::system(cleanup.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace quelt_bench
