// The keychain: the in-memory one with its script, and the libsecret one. The SecretService cases
// need a real store and run inside tests/platform/with_secret_service.sh, which starts
// gnome-keyring on a private session bus; elsewhere they skip.
#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "platform/headless/headless_services.hpp"
#include "platform/os/os_services.hpp"
#include "support/temp_home.hpp"

namespace quelt_lib::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using headless::HeadlessKeychain;

Deadline in(std::chrono::milliseconds ms) { return Clock::now() + ms; }

// What every keychain does with items: a write read back, replaced, removed, and the absent item
// told apart from a failure.
void round_trip(Keychain& keychain, const std::string& service) {
  const std::string account = "someone@example.com";
  KeychainResult missing = keychain.read(service, account, in(10s));
  EXPECT_EQ(missing.status, KeychainStatus::Absent) << missing.message;

  ASSERT_EQ(keychain.write(service, account, "first secret", in(10s)).status, KeychainStatus::Ok);
  KeychainResult first = keychain.read(service, account, in(10s));
  ASSERT_EQ(first.status, KeychainStatus::Ok) << first.message;
  EXPECT_EQ(first.value, "first secret");

  ASSERT_EQ(keychain.write(service, account, "{\"token\":\"ü second\"}", in(10s)).status, KeychainStatus::Ok);
  EXPECT_EQ(keychain.read(service, account, in(10s)).value, "{\"token\":\"ü second\"}");
  EXPECT_EQ(keychain.read(service, "another account", in(10s)).status, KeychainStatus::Absent);

  EXPECT_EQ(keychain.remove(service, account, in(10s)).status, KeychainStatus::Ok);
  EXPECT_EQ(keychain.read(service, account, in(10s)).status, KeychainStatus::Absent);
  EXPECT_EQ(keychain.remove(service, account, in(10s)).status, KeychainStatus::Absent);

  // Refused before the store sees it; the message names no part of the secret.
  KeychainResult refused = keychain.write(service, account, std::string("hidden\0part", 11), in(10s));
  EXPECT_EQ(refused.status, KeychainStatus::Error);
  EXPECT_EQ(refused.message, kKeychainTextHoldsNul);
  EXPECT_EQ(keychain.read(service, account, in(10s)).status, KeychainStatus::Absent);
}

TEST(HeadlessKeychainTest, RoundTripAndTheCallsItRecords) {
  HeadlessKeychain keychain;
  round_trip(keychain, "quelt-test");
  std::vector<HeadlessKeychain::Call> calls = keychain.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[1].op, HeadlessKeychain::Op::Write);
  EXPECT_EQ(calls[1].account, "someone@example.com");
}

TEST(HeadlessKeychainTest, ScriptedAnswersComeBeforeTheStore) {
  HeadlessKeychain keychain;
  keychain.outside_write("svc", "acct", "kept");
  keychain.answer_next(KeychainResult{KeychainStatus::Error, {}, "store broke"});
  keychain.answer_next(KeychainResult{KeychainStatus::NoService, {}, kKeychainNoService});
  KeychainResult error = keychain.read("svc", "acct", in(1s));
  EXPECT_EQ(error.status, KeychainStatus::Error);
  EXPECT_EQ(error.message, "store broke");
  EXPECT_EQ(keychain.write("svc", "acct", "new", in(1s)).status, KeychainStatus::NoService);
  EXPECT_EQ(keychain.stored("svc", "acct"), "kept");  // neither answer touched the store
  EXPECT_EQ(keychain.read("svc", "acct", in(1s)).value, "kept");
  EXPECT_EQ(keychain.read("svc", "none", in(1s)).status, KeychainStatus::Absent);
}

TEST(HeadlessKeychainTest, AHungStoreTimesOutAtTheDeadline) {
  HeadlessKeychain keychain;
  keychain.hang(true);
  const auto start = Clock::now();
  KeychainResult hung = keychain.write("svc", "acct", "s", start + 300ms);
  const auto waited = Clock::now() - start;
  EXPECT_EQ(hung.status, KeychainStatus::Timeout);
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(keychain.stored("svc", "acct"), std::nullopt);

  // Released while a call waits: that call goes on to the store.
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    keychain.hang(false);
  });
  EXPECT_EQ(keychain.write("svc", "acct", "s", in(10s)).status, KeychainStatus::Ok);
  release.join();
}

TEST(HeadlessKeychainTest, OutsideRewritesBetweenCallsAreSeen) {
  HeadlessKeychain keychain;
  ASSERT_EQ(keychain.write("svc", "acct", "ours", in(1s)).status, KeychainStatus::Ok);
  keychain.outside_write("svc", "acct", "theirs");
  EXPECT_EQ(keychain.read("svc", "acct", in(1s)).value, "theirs");
  keychain.outside_remove("svc", "acct");
  EXPECT_EQ(keychain.read("svc", "acct", in(1s)).status, KeychainStatus::Absent);
}

// ---- libsecret ----------------------------------------------------------------------------------

bool secret_service_running() { return std::getenv("QUELT_TEST_SECRET_SERVICE") != nullptr; }

TEST(SecretService, RoundTrip) {
  if (!secret_service_running()) GTEST_SKIP() << "runs in with_secret_service.sh";
  os::SecretKeychain keychain;
  round_trip(keychain, "quelt-test-" + core::random_hex(8));
}

TEST(SecretService, AbsentAgainstError) {
  if (!secret_service_running()) GTEST_SKIP() << "runs in with_secret_service.sh";
  os::SecretKeychain keychain;
  const std::string service = "quelt-test-" + core::random_hex(8);
  EXPECT_EQ(keychain.read(service, "nobody", in(10s)).status, KeychainStatus::Absent);
  EXPECT_EQ(keychain.remove(service, "nobody", in(10s)).status, KeychainStatus::Absent);
  // A deadline already gone: given up before the store is asked, nothing written.
  EXPECT_EQ(keychain.write(service, "nobody", "s", Clock::now() - 1ms).status, KeychainStatus::Timeout);
  EXPECT_EQ(keychain.read(service, "nobody", in(10s)).status, KeychainStatus::Absent);
  KeychainResult refused = keychain.read(service + std::string("\0x", 2), "nobody", in(10s));
  EXPECT_EQ(refused.status, KeychainStatus::Error);
}

// Locks the default collection, as after a session's idle lock; it cannot be unlocked again here.
void lock_default_collection() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariant* alias = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.freedesktop.Secret.Service", "ReadAlias",
                                                g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  ASSERT_NE(alias, nullptr);
  const gchar* path = nullptr;
  g_variant_get(alias, "(&o)", &path);
  const gchar* paths[] = {path, nullptr};
  GVariant* locked = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                 "org.freedesktop.Secret.Service", "Lock",
                                                 g_variant_new("(^ao)", paths), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                 10000, nullptr, nullptr);
  ASSERT_NE(locked, nullptr);
  g_variant_unref(locked);
  g_variant_unref(alias);
  g_object_unref(bus);
}

// With no way to ask for the password (no display), the store refuses: an error, not an absent
// item, and one that does not quote the secret.
TEST(SecretService, ALockedStoreIsAnError) {
  if (!secret_service_running()) GTEST_SKIP() << "runs in with_secret_service.sh";
  os::SecretKeychain keychain;
  const std::string service = "quelt-test-" + core::random_hex(8);
  ASSERT_EQ(keychain.write(service, "acct", "before the lock", in(10s)).status, KeychainStatus::Ok);
  lock_default_collection();
  KeychainResult write = keychain.write(service, "acct", "after the lock", in(20s));
  EXPECT_EQ(write.status, KeychainStatus::Error) << write.message;
  EXPECT_FALSE(write.message.empty());
  EXPECT_EQ(write.message.find("after the lock"), std::string::npos);
}

// Without a store the answer is NoService, and at once rather than at the deadline.
void expect_no_service(const std::string& bus) {
  quelt_test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.c_str());
  os::SecretKeychain keychain;
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    KeychainResult r = keychain.write("quelt-test", "acct", "secret text", in(20s));
    EXPECT_EQ(r.status, KeychainStatus::NoService) << r.message;
    EXPECT_EQ(r.message.find("secret text"), std::string::npos);
    EXPECT_EQ(keychain.read("quelt-test", "acct", in(20s)).status, KeychainStatus::NoService);
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

TEST(NoSecretService, NoBusAtTheAddress) {
  quelt_test::TempDir dir;
  expect_no_service("unix:path=" + (dir.path() / "no-bus").string());
}

TEST(NoSecretService, ABusWithoutAKeyring) {
  const char* bare = std::getenv("QUELT_TEST_BARE_BUS");
  if (bare == nullptr) GTEST_SKIP() << "runs in with_secret_service.sh";
  expect_no_service(bare);
}

}  // namespace
}  // namespace quelt_lib::platform
