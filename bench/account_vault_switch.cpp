// A vault switch end to end (`account_vault_switch`: its checks, the record, the outgoing copy's
// refresh, backup, journal, agy's item, the mirror, agy's answer, the clean-up) between two saved
// logins, beside the same keychain calls, journal and mirror writes and agy runs made bare, on one
// gnome-keyring in a private session bus, in turns. agy is a stand-in that answers at once from
// the mirror file, as agy reads its own login. The user waits on the switch: only those calls may
// take its time, so ours may cost at most 1.2 times the bare sequence.
//   bench_account_vault_switch [rounds]
// It runs inside a private session bus of its own (private_keyring.hpp).
#include <fcntl.h>
#include <libsecret/secret.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "account_switch/account_switch_store.hpp"
#include "account_switch/switch_surroundings.hpp"
#include "account_switch/vault_switch.hpp"
#include "agy/credential/credential_backend.hpp"
#include "agy/credential/vault_index.hpp"
#include "agy/login/official_commands.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "platform/os/os_services.hpp"
#include "private_keyring.hpp"
#include "rounds.hpp"

namespace {

namespace fs = std::filesystem;
namespace ac = quelt_lib::agy_credential;
namespace as = quelt_lib::account_switch;

constexpr int kSwitches = 10;  // per timed run, back and forth
const char* const kEmails[2] = {"alpha@example.invalid", "beta@example.invalid"};

const SecretSchema kSchema = {
    "dev.quelt.Secret",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

std::string credential(int who) {
  return "go-keyring-base64:" + quelt_lib::core::base64_encode(R"({"token":")" + std::string(1, 'a' + who) +
                                                                   std::string(1200, 'Q') + R"("})");
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- The bare sequence ------------------------------------------------------------------------

std::string lookup(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  gchar* v = secret_password_lookup_sync(&kSchema, nullptr, &error, "service", service.c_str(), "account",
                                         account.c_str(), nullptr);
  g_clear_error(&error);
  std::string out = v != nullptr ? v : "";
  secret_password_free(v);
  return out;
}

bool store(const std::string& service, const std::string& account, const std::string& value) {
  GError* error = nullptr;
  const std::string label = service + " (" + account + ")";
  const bool ok = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                             &error, "service", service.c_str(), "account", account.c_str(), nullptr);
  g_clear_error(&error);
  return ok;
}

void clear(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  (void)secret_password_clear_sync(&kSchema, nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                                   nullptr);
  g_clear_error(&error);
}

// Temporary file, fsync, rename: what a journal or mirror write costs at the least.
void write_replace(const fs::path& path, const std::string& bytes) {
  const fs::path temp = path.string() + ".bare-tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, bytes.data(), bytes.size());
  ::fsync(fd);
  ::close(fd);
  ::rename(temp.c_str(), path.c_str());
}

// The stand-in run with a pipe for its output, waited for.
std::string run_bare(const std::string& program) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(program.c_str(), program.c_str(), "login", "--status", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// One switch from `from` to `to` as the bare calls: refresh check, target, backup, journal, agy's
// item with its read-back, mirror with its read-back, agy's answer, clean-up.
void bare_switch(const ac::CredentialPlaces& p, const fs::path& journal, const std::string& agy, int from, int to) {
  (void)run_bare(agy);
  const std::string current = lookup(p.agyService, p.agyAccount);
  (void)lookup(p.vaultService, kEmails[from]);
  const std::string target = lookup(p.vaultService, kEmails[to]);
  const std::string f0 = lookup(p.agyService, p.agyAccount);
  store(p.backupService, p.backupAccount, f0);
  (void)lookup(p.backupService, p.backupAccount);
  const std::string t = quelt_lib::core::sha256_hex(target);
  write_replace(journal, R"({"version":1,"phase":"prepared","f0_sha256":")" + quelt_lib::core::sha256_hex(f0) +
                             R"(","target_sha256":")" + t + R"(","updated_at_unix":1})");
  (void)lookup(p.agyService, p.agyAccount);
  store(p.agyService, p.agyAccount, target);
  (void)lookup(p.agyService, p.agyAccount);
  (void)lookup(p.agyService, p.agyAccount);
  write_replace(journal, R"({"version":1,"phase":"native_written"})" + t);
  const std::optional<std::string> bytes = ac::mirror_value_to_bytes(target);
  write_replace(p.mirrorPath, *bytes);
  (void)quelt_lib::core::read_file(p.mirrorPath);
  (void)quelt_lib::core::read_file(p.mirrorPath);
  write_replace(journal, R"({"version":1,"phase":"mirror_written"})" + t);
  (void)run_bare(agy);
  clear(p.backupService, p.backupAccount);
  ::unlink(journal.c_str());
  (void)current;
}

int run_inside(int rounds) {
  const char* tmp = std::getenv("HOME");
  const fs::path dir = fs::path(tmp) / "bench";
  fs::create_directories(dir / "home");
  quelt_lib::platform::os::SecretKeychain keychain;
  auto store = as::make_account_switch_store(dir, dir / "home");
  auto backend =
      std::make_shared<ac::KeychainCredentialBackend>(ac::default_credential_places(dir / "home"), ac::KeychainAccess{&keychain});
  store->credentialBackend = backend;
  const ac::CredentialPlaces& places = backend->places();

  // agy answers from the mirror file, as the real one reads its login.
  const fs::path agy = dir / "agy";
  const std::string script = "#!/bin/sh\nread -r line < '" + places.mirrorPath.string() +
                             "'\ncase \"$line\" in\n  *'\"a'*) echo 'Signed in as " + kEmails[0] +
                             " (Google).' ;;\n  *) echo 'Signed in as " + kEmails[1] + " (Google).' ;;\nesac\n";
  if (!quelt_lib::core::atomic_write(agy, script, 0700)) return 1;
  as::SwitchSurroundings s;
  s.loginStatus = [agy] { return quelt_lib::agy_login::agy_login_status(agy.string()); };
  as::set_switch_surroundings(std::move(s));

  bool failed = false;
  for (int who : {0, 1}) {
    if (backend->vault_write(kEmails[who], credential(who))) failed = true;
  }
  failed |= !ac::change_vault_index(store->vaultIndexPath, [](ac::VaultIndexFile& i) {
    for (int who : {0, 1}) i.entries.push_back({kEmails[who], 1, ac::credential_fingerprint(credential(who)), "", {}, std::nullopt});
    return true;
  }).ok();
  auto start_at = [&](int who) {
    if (backend->native_write(credential(who)) || backend->mirror_write(credential(who))) failed = true;
    store->state.record.reset();
    store->state.hostAccount.reset();
  };

  auto ours = [&] {
    start_at(0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSwitches; ++i) {
      const int to = (i + 1) % 2;
      auto r = as::account_vault_switch(*store, kEmails[to], "login_only");
      if (!r) {
        std::fprintf(stderr, "switch: %s\n", r.error().c_str());
        failed = true;
      }
      store->state.record.reset();  // each switch begins a record of its own, as after 关闭
      store->state.hostAccount.reset();
    }
    return seconds_since(start);
  };
  auto bare = [&] {
    start_at(0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSwitches; ++i) bare_switch(places, store->journalPath, agy.string(), i % 2, (i + 1) % 2);
    return seconds_since(start);
  };

  quelt_bench::Pairs pairs = quelt_bench::run_pairs(rounds, ours, bare);
  std::printf("  %d vault switches: ours median %.3f s, bare calls median %.3f s\n", kSwitches,
              quelt_bench::median_of(pairs.ours), quelt_bench::median_of(pairs.baseline));
  quelt_bench::print_ratio("account_vault_switch", pairs, 1.2, quelt_bench::Better::Lower);
  if (failed) {
    std::fprintf(stderr, "a switch or a keychain call failed\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return quelt_bench::in_private_keyring(argc, argv, "/tmp/quelt-bench-vault-switch.XXXXXX", run_inside);
}
