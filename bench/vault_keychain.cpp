// The login vault's keychain calls against the bare secret store: 200 writes with their
// read-back and 200 reads through the credential backend (deadline worker, allowed-text checks,
// digest comparison), beside the same libsecret stores and lookups made directly and
// synchronously, on one gnome-keyring in a private session bus. A vault switch is a dozen such
// calls, so ours may cost at most 1.2 times what the daemon does.
//   bench_vault_keychain [rounds]
// It runs inside a private session bus of its own (private_keyring.hpp).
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

#include "agy/credential/credential_backend.hpp"
#include "platform/os/os_services.hpp"
#include "private_keyring.hpp"
#include "rounds.hpp"

namespace {

namespace ac = quelt_lib::agy_credential;

constexpr int kCalls = 200;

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
  return quelt_bench::in_private_keyring(argc, argv, "/tmp/quelt-bench-keyring.XXXXXX", run_inside);
}
