// The login vault's keychain calls against the bare secret store: 200 writes with their
// read-back and 200 reads through the credential backend (deadline worker, allowed-text checks,
// digest comparison), beside the same libsecret stores and lookups made directly and
// synchronously, on one gnome-keyring in a private session bus. A vault switch is a dozen such
// calls, so ours may cost at most 1.2 times what the daemon does.
//   bench_vault_keychain [rounds]
// Started without a bus of its own it starts one (dbus-run-session, gnome-keyring-daemon unlocked
// in throw-away HOME and XDG folders) and runs itself inside it.
#include <libsecret/secret.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agy_credential/credential_backend.hpp"
#include "platform/os/os_services.hpp"
#include "rounds.hpp"

namespace {

namespace ac = quelt_lib::agy_credential;

constexpr int kCalls = 200;
constexpr const char* kInside = "QUELT_BENCH_KEYRING_INSIDE";

const SecretSchema kSchema = {
    "dev.quelt.Secret",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

std::string account(int i) { return "bench-" + std::to_string(i) + "@example.invalid"; }
std::string value(int round, int i) {
  return "go-keyring-base64:" + std::to_string(round) + "-" + std::to_string(i) + std::string(600, 'Q');
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run_inside(int rounds) {
  quelt_lib::platform::os::SecretKeychain keychain;
  ac::KeychainCredentialBackend backend(ac::default_credential_places(std::nullopt), {&keychain});
  const std::string service = backend.places().vaultService;
  int round = 0;
  bool failed = false;

  auto ours = [&] {
    ++round;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      if (backend.vault_write(account(i), value(round, i))) failed = true;
    }
    for (int i = 0; i < kCalls; ++i) {
      if (!backend.vault_read(account(i)).value) failed = true;
    }
    return seconds_since(start);
  };
  auto bare = [&] {
    ++round;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      const std::string a = account(i), v = value(round, i), label = service + " (" + a + ")";
      GError* error = nullptr;
      if (!secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr, &error,
                                      "service", service.c_str(), "account", a.c_str(), nullptr)) {
        failed = true;
        g_clear_error(&error);
      }
      gchar* back = secret_password_lookup_sync(&kSchema, nullptr, &error, "service", service.c_str(), "account",
                                                a.c_str(), nullptr);
      if (back == nullptr || v != back) failed = true;
      secret_password_free(back);
      g_clear_error(&error);
    }
    for (int i = 0; i < kCalls; ++i) {
      const std::string a = account(i);
      GError* error = nullptr;
      gchar* back = secret_password_lookup_sync(&kSchema, nullptr, &error, "service", service.c_str(), "account",
                                                a.c_str(), nullptr);
      if (back == nullptr) failed = true;
      secret_password_free(back);
      g_clear_error(&error);
    }
    return seconds_since(start);
  };

  quelt_bench::Pairs pairs = quelt_bench::run_pairs(rounds, ours, bare);
  std::printf("  %d writes with read-back and %d reads: ours median %.3f s, bare libsecret median %.3f s\n", kCalls,
              kCalls, quelt_bench::median_of(pairs.ours), quelt_bench::median_of(pairs.baseline));
  quelt_bench::print_ratio("vault_keychain_calls", pairs, 1.2, quelt_bench::Better::Lower);
  if (failed) {
    std::fprintf(stderr, "a keychain call failed\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (std::getenv(kInside) != nullptr) return run_inside(rounds > 0 ? rounds : 7);

  char work[] = "/tmp/quelt-bench-keyring.XXXXXX";
  if (::mkdtemp(work) == nullptr) return 1;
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
  ::setenv(kInside, "1", 1);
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
