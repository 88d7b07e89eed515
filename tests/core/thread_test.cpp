/*
 * Tests threads that carry a name: spawn_named returns a thread to join, spawn_named_detached one
 * that runs on its own. Both put the full name in a registry for as long as the thread runs, while
 * the system gets a shortened copy. Promises hold the threads in place, so the registry is read at
 * a known moment.
 */
#include "core/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <future>

namespace {

using namespace quelt_lib::core;

// Looks at the names at this moment only; the answer stays true just as long as the thread is held
// from ending.
bool listed(const std::string& name) {
  auto names = running_thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(SpawnNamed, OsNameIsCutAtUtf8BoundaryFullNameKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"short", "short"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"a-much-longer-thread-name", "a-much-longer-t"},
      {"网络监听线程名字", "网络监听线"},      // 3-byte characters: 15 bytes exactly
      {"ab日本語テキスト", "ab日本語テ"},      // 14 bytes: the next character would be cut
      {"abcdefghijklmn😀", "abcdefghijklmn"},  // a 4-byte character that starts at byte 14
  };
  for (const auto& [name, os_name] : cases) {
    std::string seen_full, seen_os;
    auto t = spawn_named(name, [&] {
      seen_full = current_thread_name();
      char buf[64] = {};
      // Linux keeps at most 15 bytes plus the NUL, so this returns the shortened name, unlike
      // current_thread_name().
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen_os = buf;
    });
    ASSERT_TRUE(t.ok()) << t.error();
    // The join must come first: the thread writes both strings through references, and reading
    // them earlier would be a data race.
    t->join();
    EXPECT_EQ(seen_full, name);
    EXPECT_EQ(seen_os, os_name) << name;
  }
}

TEST(SpawnNamed, ListedWhileRunningAndGoneAfterJoin) {
  const std::string name = "registry-check-worker-thread";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto t = spawn_named(name, [released] { released.wait(); });
  ASSERT_TRUE(t.ok()) << t.error();
  // No waiting here: the name must already be registered when spawn_named returns. The thread
  // cannot have ended, since it waits for the release.
  EXPECT_TRUE(listed(name));
  release.set_value();
  t->join();
  EXPECT_FALSE(listed(name));
}

TEST(SpawnNamed, DetachedThreadLeavesRegistryWhenItEnds) {
  const std::string name = "detached-registry-check";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::string> name_seen;
  auto s = spawn_named_detached(name, [released, &name_seen] {
    name_seen.set_value(current_thread_name());
    released.wait();
  });
  ASSERT_TRUE(s.ok()) << s.error();
  // get() blocks until the thread has started and reported its own name, so the registry check
  // after it does not depend on timing.
  EXPECT_EQ(name_seen.get_future().get(), name);
  EXPECT_TRUE(listed(name));
  release.set_value();
  // The entry goes as the thread's last act; there is nothing to join, so wait for it.
  for (int i = 0; i < 10000 && listed(name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop gives up after 10000 sleeps, so an entry that never goes away fails here instead of
  // hanging the test.
  EXPECT_FALSE(listed(name));
}

TEST(SpawnNamed, UnnamedThreadsHaveNoName) {
  EXPECT_EQ(current_thread_name(), "");
  // A starting value other than the empty string, so the last check also proves that the thread
  // wrote its result.
  std::string seen = "unset";
  std::thread plain([&] { seen = current_thread_name(); });
  plain.join();
  EXPECT_EQ(seen, "");
}

}  // namespace
