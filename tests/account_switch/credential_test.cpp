// The vault's keychain calls and the agy login mirror file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "account_switch/account_switch_store.hpp"
#include "account_switch/journal_recovery.hpp"
#include "agy/credential/credential_backend.hpp"
#include "agy/credential/keychain.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "platform/headless/headless_services.hpp"
#include "platform/os/os_services.hpp"
#include "support/temp_home.hpp"

namespace {

namespace ac = quelt_lib::agy_credential;
namespace fs = std::filesystem;
using ac::VaultError;
using quelt_lib::platform::KeychainResult;
using quelt_lib::platform::KeychainStatus;
using quelt_lib::platform::headless::HeadlessKeychain;

// Gives a marker for a file that cannot be read, so that a missing file does not compare equal to
// an empty one.
std::string read_text(const fs::path& p) { return [&] { auto r = quelt_lib::core::read_file(p); return r ? *r : std::string("<missing>"); }(); }

TEST(KeychainNames, AllowedText) {
  // The longest text allowed: 4096 characters pass, and the same text with one more is refused.
  const std::string longest(4096, 'a');
  struct Case {
    std::string text;
    bool allowed;
  };
  // Spaces, quotes, backslashes, control characters and non-ASCII letters are refused. The text
  // with a NUL is built with its length, 3, since otherwise the string would end at the NUL and
  // test a plain, allowed "a".
  const Case cases[] = {
      {"quelt.agy-account", true}, {"me+tag@example.com", true}, {"go-keyring-base64:QUJD/+==", true},
      {"a_b:c", true},             {longest, true},               {"", false},
      {longest + "a", false},      {"a b", false},                {"a\"b", false},
      {"a\\b", false},             {"a\nb", false},               {"é@x", false},
      {std::string("a\0b", 3), false}, {"a'b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ac::keychain_name_allowed(c.text), c.allowed) << c.text;
}

// The fake keychain answers from memory and logs its calls. The short deadline of 300 ms keeps the
// hanging case quick.
class Keychain : public ::testing::Test {
 protected:
  HeadlessKeychain fake;
  ac::KeychainAccess access{&fake, std::chrono::milliseconds(300)};
};

TEST_F(Keychain, TextsOutsideTheSetReachNoStore) {
  // One bad part is enough to refuse a write: the account, the service or the value. An empty
  // service or value is as wrong as one with a forbidden character.
  for (auto [service, account, value] : {std::tuple{"s", "a b", "v"}, std::tuple{"", "a", "v"},
                                         std::tuple{"s", "a", "v\n"}, std::tuple{"s", "a", ""}}) {
    EXPECT_EQ(ac::keychain_write(access, service, account, value, VaultError::VaultWrite), VaultError::InvalidInput);
  }
  EXPECT_EQ(ac::keychain_read(access, "s", "ü", VaultError::VaultRead).error, VaultError::InvalidInput);
  EXPECT_EQ(ac::keychain_delete(access, "s s", "a", VaultError::VaultDelete), VaultError::InvalidInput);
  // An empty log shows that the texts are checked before the keychain is called, for reads and
  // deletes as well as writes.
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(Keychain, AbsentIsNotAnErrorAndEveryFailureHasItsCode) {
  // Absence is told by both fields being empty: no value and no error. Callers have to look at
  // error before they take a missing value for an absent item.
  EXPECT_FALSE(ac::keychain_read(access, "s", "a", VaultError::VaultRead).value);
  EXPECT_FALSE(ac::keychain_read(access, "s", "a", VaultError::VaultRead).error);
  struct Case {
    KeychainResult answer;
    std::optional<std::string> value;
    std::optional<VaultError> error;
  };
  // A plain Error becomes the code the caller passed in, here BackupRead, so the message can name
  // the failed step. NoService and Timeout keep codes of their own whatever the caller passed.
  const Case cases[] = {
      {{KeychainStatus::Ok, "v", ""}, "v", std::nullopt},
      {{KeychainStatus::Ok, "", ""}, std::nullopt, std::nullopt},  // an empty item reads as absent
      {{KeychainStatus::Absent, "", ""}, std::nullopt, std::nullopt},
      {{KeychainStatus::Error, "", "locked"}, std::nullopt, VaultError::BackupRead},
      {{KeychainStatus::NoService, "", ""}, std::nullopt, VaultError::Unsupported},
      {{KeychainStatus::Timeout, "", ""}, std::nullopt, VaultError::KeychainTimeout},
  };
  for (const Case& c : cases) {
    // Sets the answer for the next call alone; later calls go back to the fake's own items.
    fake.answer_next(c.answer);
    ac::KeychainRead r = ac::keychain_read(access, "s", "a", VaultError::BackupRead);
    EXPECT_EQ(r.value, c.value) << c.answer.message;
    EXPECT_EQ(r.error, c.error) << static_cast<int>(c.answer.status);
  }
  // Deleting an item that does not exist counts as done, so a clean-up can be repeated.
  EXPECT_FALSE(ac::keychain_delete(access, "s", "missing", VaultError::VaultDelete));
  fake.answer_next({KeychainStatus::Error, "", "denied"});
  EXPECT_EQ(ac::keychain_delete(access, "s", "a", VaultError::VaultDelete), VaultError::VaultDelete);
}

TEST_F(Keychain, AWriteCountsOnlyWhenItReadsBackEqual) {
  EXPECT_FALSE(ac::keychain_write(access, "s", "a", "v1", VaultError::VaultWrite));
  EXPECT_EQ(fake.stored("s", "a"), "v1");
  // One write makes two calls: the write, then a read that compares the stored text with the one
  // given.
  ASSERT_EQ(fake.calls().size(), 2u);
  EXPECT_EQ(fake.calls()[1].op, HeadlessKeychain::Op::Read);

  struct Case {
    std::string name;
    KeychainResult write;
    std::optional<KeychainResult> back;  // none: no read-back is made
    std::optional<VaultError> error;
  };
  // The write may report Ok and still fail when the read-back gives another text, nothing at all,
  // or no answer in time. A timeout in the read-back keeps its own code and does not become
  // VaultWrite.
  const Case cases[] = {
      {"another text came back", {KeychainStatus::Ok, "", ""}, KeychainResult{KeychainStatus::Ok, "v0", ""}, VaultError::VaultWrite},
      {"nothing came back", {KeychainStatus::Ok, "", ""}, KeychainResult{KeychainStatus::Absent, "", ""}, VaultError::VaultWrite},
      {"the read-back hung", {KeychainStatus::Ok, "", ""}, KeychainResult{KeychainStatus::Timeout, "", ""}, VaultError::KeychainTimeout},
      {"the store refused", {KeychainStatus::Error, "", "x"}, std::nullopt, VaultError::VaultWrite},
      {"no store", {KeychainStatus::NoService, "", ""}, std::nullopt, VaultError::Unsupported},
  };
  for (const Case& c : cases) {
    // Queued answers are used in order, the first for the write and the second for the read-back.
    fake.answer_next(c.write);
    if (c.back) fake.answer_next(*c.back);
    // The fake logs calls over its whole life, so only the difference belongs to this row.
    const size_t before = fake.calls().size();
    EXPECT_EQ(ac::keychain_write(access, "s", "a", "v2", VaultError::VaultWrite), c.error) << c.name;
    // A write that is refused ends there, with one call; reading back would only cost another
    // round trip.
    EXPECT_EQ(fake.calls().size() - before, c.back ? 2u : 1u) << c.name;
  }
}

TEST_F(Keychain, AHangingStoreIsCutAtTheDeadline) {
  fake.hang(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ac::keychain_read(access, "s", "a", VaultError::KeychainRead).error, VaultError::KeychainTimeout);
  EXPECT_EQ(ac::keychain_write(access, "s", "a", "v", VaultError::KeychainWrite), VaultError::KeychainTimeout);
  // Two calls cut at 300 ms take about 0.6 s. The bound of five seconds leaves room for a slow
  // machine and still catches a call that never returns.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Ends the hang before the fixture destroys the fake.
  fake.hang(false);
}

// ---- The backend ------------------------------------------------------------------------------

class Backend : public ::testing::Test {
 protected:
  quelt_test::TempDir dir;
  HeadlessKeychain fake;
  // Shared with the backend, which clears it when there is no secret store; the tests read the
  // same flag.
  std::shared_ptr<std::atomic<bool>> supported = std::make_shared<std::atomic<bool>>(true);
  // Must stay below dir, fake and supported. Members are built in the order they are declared, and
  // this one calls places(), which reads dir, and takes the other two.
  ac::KeychainCredentialBackend backend{places(), ac::KeychainAccess{&fake, std::chrono::milliseconds(300)}, supported};

  ac::CredentialPlaces places() {
    ac::CredentialPlaces p = ac::default_credential_places(dir.path());
    return p;
  }
  fs::path mirror() { return backend.places().mirrorPath; }
  void put_mirror(const std::string& bytes) { ASSERT_TRUE(quelt_lib::core::atomic_write(mirror(), bytes).ok()); }
};

TEST_F(Backend, PlacesAreTheAgyOnesAndTheVaults) {
  backend.native_write("n");
  backend.vault_write("me@x.io", "v");
  backend.backup_write("b");
  // agy's own item is stored under the ServiceUser layout. The vault's and the backup's items use
  // the default layout, so the same service and account in the default layout find nothing.
  EXPECT_EQ(fake.stored("gemini", "antigravity", quelt_lib::platform::KeychainLayout::ServiceUser), "n");
  EXPECT_FALSE(fake.stored("gemini", "antigravity")) << "agy never reads the vault's layout";
  EXPECT_EQ(fake.stored("quelt.agy-account", "me@x.io"), "v");
  EXPECT_EQ(fake.stored("quelt.agy-switch-backup", "antigravity"), "b");
  EXPECT_EQ(mirror(), dir / ".gemini" / "jetski-standalone-oauth-token");
  // The vault's account name is the mail address, so an address outside the keychain's allowed
  // characters is refused as invalid input.
  EXPECT_EQ(backend.vault_read("mé@x").error, VaultError::InvalidInput);
  EXPECT_EQ(backend.vault_delete("a b@x"), VaultError::InvalidInput);
  EXPECT_FALSE(backend.backup_delete());
  EXPECT_FALSE(backend.backup_delete());  // none left: still done
  // Without a home folder the mirror still gets a path, a fixed one, and not an empty one.
  EXPECT_EQ(ac::default_credential_places(std::nullopt).mirrorPath, fs::path("/nonexistent-quelt-mirror"));
}

TEST_F(Backend, NoSecretStoreClearsSupport) {
  EXPECT_TRUE(backend.probe_supported());
  // An ordinary failure says nothing about the platform, so the flag stays set. Only NoService
  // clears it, and any operation can do so, here a delete.
  fake.answer_next({KeychainStatus::Error, "", "x"});
  EXPECT_EQ(backend.native_read().error, VaultError::KeychainRead);
  EXPECT_TRUE(supported->load());
  fake.answer_next({KeychainStatus::NoService, "", ""});
  EXPECT_EQ(backend.vault_delete("a@x"), VaultError::Unsupported);
  EXPECT_FALSE(supported->load());
  // The probe asks the keychain as well, so NoService makes it answer false.
  fake.answer_next({KeychainStatus::NoService, "", ""});
  EXPECT_FALSE(backend.probe_supported());
}

TEST_F(Backend, MirrorForms) {
  EXPECT_FALSE(backend.mirror_read().value);
  EXPECT_FALSE(backend.mirror_read().error);
  const std::string doc = R"({"token":"t"})";
  put_mirror(doc);
  // A JSON document is read as the prefix plus its base64, while other text comes back as it is.
  // Writing does the reverse, so the first row below turns this same value back into the plain
  // document.
  EXPECT_EQ(backend.mirror_read().value, "go-keyring-base64:" + quelt_lib::core::base64_encode(doc));
  put_mirror("plain-text");
  EXPECT_EQ(backend.mirror_read().value, "plain-text");
  put_mirror("");
  EXPECT_EQ(backend.mirror_read().value, "");  // empty, not absent
  // These two bytes are never valid UTF-8. The read fails instead of passing on a damaged
  // credential.
  put_mirror("\xff\xfe");
  EXPECT_EQ(backend.mirror_read().error, VaultError::MirrorRead);

  struct Case {
    std::string value;
    std::optional<std::string> written;  // nullopt: refused, the file as it was
  };
  // A value without the prefix is written as it stands. Behind the prefix the base64 must be
  // exact: bad characters, missing padding or spare bits that are not zero are refused, not
  // repaired.
  const Case cases[] = {
      {"go-keyring-base64:" + quelt_lib::core::base64_encode(doc), doc},
      {"raw {value}", "raw {value}"},
      {"go-keyring-base64:", ""},  // the prefix alone: an empty encoding
      {"go-keyring-base64:@@@@", std::nullopt},
      {"go-keyring-base64:QUI", std::nullopt},        // padding missing
      {"go-keyring-base64:QUJ=", std::nullopt},       // trailing bits set
  };
  for (const Case& c : cases) {
    put_mirror("before");
    EXPECT_EQ(backend.mirror_write(c.value), c.written ? std::nullopt : std::optional(VaultError::MirrorWrite)) << c.value;
    // A refused value leaves "before" in the file, so the decoding has to succeed before the file
    // is replaced.
    EXPECT_EQ(read_text(mirror()), c.written.value_or("before")) << c.value;
    if (c.written) {
      struct stat st {};
      ASSERT_EQ(::stat(mirror().c_str(), &st), 0);
      // The mirror holds a login, so neither the group nor others may have any right on it.
      EXPECT_EQ(st.st_mode & 077, 0u);
    }
  }
  EXPECT_EQ(backend.cleanup_mirror_temp_files(), 0u);  // the writes left nothing behind
}

TEST_F(Backend, TempCleanUpTakesOnlyOurOwnFiles) {
  put_mirror("x");
  const fs::path folder = mirror().parent_path();
  // A leftover is recognised by this prefix, which holds the mirror's own file name, and only
  // inside the mirror's folder.
  const std::string prefix = ".jetski-standalone-oauth-token.quelt-tmp-";
  for (const char* name : {"1-1", "99-7"}) quelt_lib::core::atomic_write(folder / (prefix + name), "t");
  quelt_lib::core::atomic_write(folder / ".other.quelt-tmp-1-1", "t");
  quelt_lib::core::atomic_write(dir / (prefix + "1-1"), "t");  // another folder
  fs::create_directory(folder / (prefix + "dir"));
  // Carries the right prefix but is a link to the mirror itself. Links and folders are passed
  // over, so just the two regular files count.
  fs::create_symlink(folder / "jetski-standalone-oauth-token", folder / (prefix + "link"));
  EXPECT_EQ(backend.cleanup_mirror_temp_files(), 2u);
  EXPECT_TRUE(fs::exists(folder / ".other.quelt-tmp-1-1"));
  EXPECT_TRUE(fs::exists(dir / (prefix + "1-1")));
  EXPECT_TRUE(fs::is_directory(folder / (prefix + "dir")));
  EXPECT_TRUE(fs::is_symlink(folder / (prefix + "link")));
  EXPECT_EQ(read_text(mirror()), "x");
}

TEST_F(Backend, AtomicWriteTempRefusesPathsWithoutAName) {
  // The answer is an error text, or nothing on success. A bare name has no parent folder, and a
  // path joined with "" ends in a separator and so has no file name.
  EXPECT_EQ(ac::atomic_write_temp("name-only", "x"), "no parent");
  EXPECT_EQ(ac::atomic_write_temp(dir / "", "x"), "no file name");
  // Missing parent folders are created on the way.
  EXPECT_FALSE(ac::atomic_write_temp(dir / "a" / "b" / "f", "x"));
  EXPECT_EQ(read_text(dir / "a" / "b" / "f"), "x");
}

TEST_F(Backend, SwitchLeftoversGoBackupFirst) {
  const fs::path journal = dir / "agy-switch-journal.json";
  backend.backup_write("b");
  quelt_lib::core::atomic_write(journal, "{}");
  EXPECT_FALSE(ac::discard_switch_leftovers(backend, journal));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fake.stored("quelt.agy-switch-backup", "antigravity"));
  // Running it again with nothing left is a success, so the clean-up can be repeated after a cut.
  EXPECT_FALSE(ac::discard_switch_leftovers(backend, journal));  // both gone already

  quelt_lib::core::atomic_write(journal, "{}");
  // The backup is deleted first. When that fails the journal stays, and the next start still finds
  // a trace of the unfinished switch.
  fake.answer_next({KeychainStatus::Error, "", "x"});
  EXPECT_EQ(ac::discard_switch_leftovers(backend, journal), "切换备份清理失败");
  EXPECT_TRUE(fs::exists(journal));
  fs::remove(journal);
  // The backup is gone by now, so its deletion succeeds and the second message, about the journal,
  // is reached.
  fs::create_directories(journal / "inside");  // a folder cannot be unlinked
  EXPECT_EQ(ac::discard_switch_leftovers(backend, journal), "意图日志清理失败");
}

TEST(VaultErrors, EveryCodeHasItsMessage) {
  const char* messages[] = {"钥匙串读取失败", "钥匙串写入失败", "镜像文件读取失败", "镜像文件写入失败",
                            "账号库读取失败", "账号库写入失败", "账号库删除失败", "切换备份读取失败",
                            "切换备份写入失败", "切换备份清理失败", "凭据或标识格式不合法", "钥匙串操作超时",
                            "当前平台暂不支持账号库"};
  // The table follows the numeric order of the enum. A code inserted in the middle shifts all
  // later messages, so both have to change together.
  for (int i = 0; i < 13; ++i) EXPECT_EQ(ac::vault_error_message(static_cast<VaultError>(i)), messages[i]) << i;
}

// ---- A real secret store ----------------------------------------------------------------------

// Against gnome-keyring on a private bus (with_keyring.sh sets QUELT_TEST_SECRET_SERVICE).
TEST(KeyringSecretStore, TheContractHoldsOnARealStore) {
  if (std::getenv("QUELT_TEST_SECRET_SERVICE") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  quelt_lib::platform::os::SecretKeychain keychain;
  ac::KeychainAccess access{&keychain, ac::kKeychainDeadline};
  // A random service name keeps the items of this run apart from those of other runs on the same
  // keyring.
  const std::string service = "quelt.test-" + quelt_lib::core::random_hex(4);
  EXPECT_FALSE(ac::keychain_read(access, service, "a", VaultError::VaultRead).value);
  EXPECT_FALSE(ac::keychain_read(access, service, "a", VaultError::VaultRead).error);
  EXPECT_FALSE(ac::keychain_write(access, service, "a", "go-keyring-base64:QUJD", VaultError::VaultWrite));
  EXPECT_FALSE(ac::keychain_write(access, service, "a", "second", VaultError::VaultWrite));  // in place
  EXPECT_EQ(ac::keychain_read(access, service, "a", VaultError::VaultRead).value, "second");
  EXPECT_FALSE(ac::keychain_delete(access, service, "a", VaultError::VaultDelete));
  // The real store must also treat the deletion of a missing item as done, as the fake does.
  EXPECT_FALSE(ac::keychain_delete(access, service, "a", VaultError::VaultDelete));
  EXPECT_FALSE(ac::keychain_read(access, service, "a", VaultError::VaultRead).value);
}

TEST(KeyringSecretStore, NoSecretServiceMeansUnsupported) {
  quelt_test::TempHome home;  // XDG_RUNTIME_DIR without a bus
  // Takes away the bus address as well, so the real client finds no session bus in the
  // environment.
  quelt_test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  quelt_lib::platform::os::SecretKeychain keychain;
  auto supported = std::make_shared<std::atomic<bool>>(true);
  ac::KeychainCredentialBackend backend(ac::default_credential_places(home.home()), {&keychain}, supported);
  EXPECT_EQ(backend.native_read().error, VaultError::Unsupported);
  EXPECT_FALSE(supported->load());
  EXPECT_FALSE(backend.probe_supported());
}

TEST(KeyringSecretStore, TheStartThreadProbesOnce) {
  quelt_test::TempDir dir;
  auto store = quelt_lib::account_switch::make_account_switch_store(dir.path(), std::nullopt);
  HeadlessKeychain fake;
  // Keeps the store's own places and its vaultSupported flag and swaps only the keychain. What the
  // backend clears is then what vault_supported() reads.
  store->credentialBackend = std::make_shared<ac::KeychainCredentialBackend>(
      store->credentialBackend->places(), ac::KeychainAccess{&fake}, store->vaultSupported);
  quelt_lib::account_switch::recover_vault_switch_journal(store);
  EXPECT_TRUE(store->vault_supported());
  // With no journal present, the whole recovery costs a single keychain call, the probe.
  EXPECT_EQ(fake.calls().size(), 1u);
  fake.answer_next({KeychainStatus::NoService, "", ""});
  quelt_lib::account_switch::recover_vault_switch_journal(store);
  EXPECT_FALSE(store->vault_supported());
}

}  // namespace
