// The official model list: callers that miss the cache together share one run of `agy models`.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agy/official_models.hpp"
#include "core/fs.hpp"
#include "support/temp_home.hpp"

namespace {

namespace as = quelt_lib::account_switch;
namespace fs = std::filesystem;

// A stand-in agy that counts its runs, takes a while, and prints `output`.
fs::path slow_agy(const quelt_test::TempDir& dir, const std::string& output, int exitCode = 0) {
  const fs::path script = dir / "agy";
  const std::string body = "#!/bin/sh\necho run >> '" + (dir / "runs").string() + "'\nsleep 0.4\nprintf '" + output +
                           "'\nexit " + std::to_string(exitCode) + "\n";
  EXPECT_TRUE(quelt_lib::core::atomic_write(script, body, 0700).ok());
  return script;
}

size_t runs(const quelt_test::TempDir& dir) {
  auto read = quelt_lib::core::read_file(dir / "runs");
  std::string text = read ? *read : "";
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(OfficialModels, CallersThatMissTogetherShareOneRun) {
  struct Case {
    std::string name, output;
    int exitCode;
    size_t entries;
    bool ok;
  };
  const Case cases[] = {
      {"a list", "Fetching models...\\nm-1  Model One\\nwrenko/x  Gateway\\n", 0, 1, true},
      {"nothing listed", "Fetching models...\\n(none)\\n", 0, 0, true},
      {"a failing CLI", "", 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quelt_test::TempDir dir;
    const std::string agy = slow_agy(dir, c.output, c.exitCode).string();
    std::vector<std::future<quelt_lib::core::Result<std::vector<as::OfficialModel>>>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, [&] { return as::list_official_models(agy); }));
    for (auto& f : calls) {
      auto r = f.get();
      ASSERT_EQ(r.ok(), c.ok);
      if (r) EXPECT_EQ(r->size(), c.entries);
    }
    EXPECT_EQ(runs(dir), 1u);
    // A filled cache answers without a run; an empty or failed one runs again.
    auto again = as::list_official_models(agy);
    EXPECT_EQ(runs(dir), c.entries > 0 ? 1u : 2u);
  }
}

}  // namespace
