// What the vault tests share: the switch fixture with a credential backend over the headless
// keychain whose every operation can be failed, or preceded by something another program does
// (a rewrite of agy's item between two reads, a hang), and a saved-index write that fails.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "account_switch/vault_commands.hpp"
#include "agy/credential/credential_backend.hpp"
#include "agy/credential/vault_index.hpp"
#include "core/fs.hpp"
#include "platform/headless/headless_services.hpp"
#include "switch_fixture.hpp"

namespace switch_test {

namespace ac = quelt_lib::agy_credential;
using ac::VaultError;
using quelt_lib::platform::headless::HeadlessKeychain;

// The real backend on a headless keychain; `before(op, n)` runs ahead of the n-th call (from 1)
// of each operation and may fail it with a code instead of running it.
class FaultyBackend : public ac::CredentialBackend {
 public:
  using Before = std::function<std::optional<VaultError>(const std::string& op, int n)>;

  // The headless keychain answers at once; a real store under a loaded machine gets the app's own deadline.
  FaultyBackend(ac::CredentialPlaces places, quelt_lib::platform::Keychain& keychain,
                std::chrono::milliseconds deadline = std::chrono::milliseconds(300))
      : CredentialBackend(places), real_(places, ac::KeychainAccess{&keychain, deadline}) {}

  Before before = [](const std::string&, int) { return std::optional<VaultError>(); };
  std::vector<std::string> ops;

  ac::KeychainRead native_read() override { return read("native_read", [&] { return real_.native_read(); }); }
  std::optional<VaultError> native_write(std::string_view v) override {
    return write("native_write", [&] { return real_.native_write(v); });
  }
  ac::KeychainRead mirror_read() override { return read("mirror_read", [&] { return real_.mirror_read(); }); }
  std::optional<VaultError> mirror_write(std::string_view v) override {
    return write("mirror_write", [&] { return real_.mirror_write(v); });
  }
  std::optional<VaultError> vault_write(std::string_view e, std::string_view v) override {
    return write("vault_write", [&] { return real_.vault_write(e, v); });
  }
  ac::KeychainRead vault_read(std::string_view e) override { return read("vault_read", [&] { return real_.vault_read(e); }); }
  std::optional<VaultError> vault_delete(std::string_view e) override {
    return write("vault_delete", [&] { return real_.vault_delete(e); });
  }
  std::optional<VaultError> backup_write(std::string_view v) override {
    return write("backup_write", [&] { return real_.backup_write(v); });
  }
  ac::KeychainRead backup_read() override { return read("backup_read", [&] { return real_.backup_read(); }); }
  std::optional<VaultError> backup_delete() override {
    return write("backup_delete", [&] { return real_.backup_delete(); });
  }
  size_t cleanup_mirror_temp_files() override { return real_.cleanup_mirror_temp_files(); }

  int count(const std::string& op) const {
    int n = 0;
    for (const std::string& o : ops) n += o == op;
    return n;
  }

 private:
  template <class F>
  ac::KeychainRead read(const std::string& op, F&& f) {
    ops.push_back(op);
    if (std::optional<VaultError> e = before(op, count(op))) return {std::nullopt, e};
    return f();
  }
  template <class F>
  std::optional<VaultError> write(const std::string& op, F&& f) {
    ops.push_back(op);
    if (std::optional<VaultError> e = before(op, count(op))) return e;
    return f();
  }

  ac::KeychainCredentialBackend real_;
};

// Fails every atomic replacement of `target` at its rename, as a full or vanished folder would.
class FailingSave {
 public:
  explicit FailingSave(std::filesystem::path target) {
    failing() = std::move(target);
    quelt_lib::core::set_save_step_hook(&hook);
  }
  ~FailingSave() {
    quelt_lib::core::set_save_step_hook(nullptr);
    failing().clear();
  }

 private:
  static std::filesystem::path& failing() {
    static std::filesystem::path p;
    return p;
  }
  static void hook(quelt_lib::core::SaveStep step, const std::filesystem::path& target) {
    if (step != quelt_lib::core::SaveStep::TempSynced || target != failing()) return;
    const std::string prefix = "." + target.filename().string() + ".tmp-";
    for (const auto& e : std::filesystem::directory_iterator(target.parent_path())) {
      if (e.path().filename().string().starts_with(prefix)) std::filesystem::remove(e.path());
    }
  }
};

class VaultTest : public SwitchTest {
 public:  // the tables' rows arrange through a reference
  HeadlessKeychain keychain;
  std::shared_ptr<FaultyBackend> backend;

  VaultTest() {
    backend = std::make_shared<FaultyBackend>(ac::default_credential_places(dir / "home"), keychain);
    store->credentialBackend = backend;
  }

  std::optional<std::string> native() const { return keychain.stored("gemini", "antigravity", quelt_lib::platform::KeychainLayout::ServiceUser); }
  std::optional<std::string> saved(const std::string& email) const { return keychain.stored("quelt.agy-account", email); }
  std::optional<std::string> backup() const { return keychain.stored("quelt.agy-switch-backup", "antigravity"); }
  std::optional<std::string> mirror() const {
    auto bytes = quelt_lib::core::read_file(backend->places().mirrorPath);
    if (!bytes) return std::nullopt;
    return *bytes;
  }
  void set_native(const std::string& v) { keychain.outside_write("gemini", "antigravity", v, quelt_lib::platform::KeychainLayout::ServiceUser); }
  void set_saved(const std::string& email, const std::string& v) { keychain.outside_write("quelt.agy-account", email, v); }
  void put_mirror(const std::string& v) { ASSERT_FALSE(ac::atomic_write_temp(backend->places().mirrorPath, v)); }
  bool journal_exists() const { return std::filesystem::exists(store->journalPath); }

  // An index entry with a saved login item holding `credential`.
  void saved_login(const std::string& email, const std::string& credential, const std::string& note = "") {
    set_saved(email, credential);
    ASSERT_TRUE(ac::change_vault_index(store->vaultIndexPath, [&](ac::VaultIndexFile& index) {
      index.entries.push_back({email, 1, ac::credential_fingerprint(credential), note, {}, std::nullopt});
      return true;
    }).ok());
  }
  ac::VaultIndexFile index() {
    auto i = ac::load_vault_index(store->vaultIndexPath);
    EXPECT_TRUE(i.ok());
    return i.ok() ? *i : ac::VaultIndexFile{};
  }
  // agy login --status answers these in turn, the last one from then on.
  void status_answers(std::vector<quelt_lib::core::Result<std::string>> answers) {
    auto shared = std::make_shared<std::vector<quelt_lib::core::Result<std::string>>>(std::move(answers));
    auto next = std::make_shared<size_t>(0);
    around.status = [shared, next]() {
      const size_t i = std::min(*next, shared->size() - 1);
      ++*next;
      return (*shared)[i];
    };
  }
};

}  // namespace switch_test
