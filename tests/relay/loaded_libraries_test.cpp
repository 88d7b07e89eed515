// The relays start for every hook event of every agent: a run may load the C and C++ runtimes and
// nothing else (the sanitizer runtimes too in the sanitizer build), and never the application
// library, whose absence must not touch them.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"
#include "support/quelt_runner.hpp"

namespace quelt_test {
namespace {

// Every library the dynamic loader looked for or initialised, by file name, from LD_DEBUG=libs.
std::set<std::string> loaded_libraries(const std::string& log) {
  std::set<std::string> names;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    for (const std::string marker : {"find library=", "calling init: "}) {
      const size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      std::string name = line.substr(at + marker.size());
      name = name.substr(0, name.find_first_of(" \t["));
      names.insert(name.substr(name.rfind('/') + 1));
    }
  }
  return names;
}

bool allowed(const std::string& name) {
  std::vector<std::string> prefixes = {"ld-linux", "libc.so", "libm.so", "libstdc++.so", "libgcc_s.so"};
  if (QUELT_SANITIZED) prefixes.insert(prefixes.end(), {"libasan.so", "libubsan.so"});
  for (const std::string& prefix : prefixes) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

struct RelayRun {
  const char* mode;
  const char* out;  // what it prints for empty input without the application
};
constexpr RelayRun kRelays[] = {{"--hook-relay", "{}"}, {"--statusline-relay", ""}};

TEST(RelayLibraries, ARunLoadsTheCAndCxxRuntimesAlone) {
  ClosedPort closed;
  for (const RelayRun& relay : kRelays) {
    QueltResult r = run_quelt({relay.mode, "--port", std::to_string(closed.port())}, "", {{"LD_DEBUG", "libs"}});
    EXPECT_TRUE(r.status.success()) << relay.mode << ": " << r.status.to_string();
    EXPECT_EQ(r.out, relay.out) << relay.mode;
    const std::set<std::string> names = loaded_libraries(r.err);
    // The log was read: a change of its form must not pass for a clean run.
    EXPECT_TRUE(names.count("libc.so.6")) << relay.mode << "\n" << r.err;
    for (const std::string& name : names) EXPECT_TRUE(allowed(name)) << relay.mode << " loads " << name;
  }
}

TEST(RelayLibraries, TheRelaysRunWithoutTheApplicationLibrary) {
  ClosedPort closed;
  for (const RelayRun& relay : kRelays) {
    QueltResult r = run_quelt({relay.mode, "--port", std::to_string(closed.port())}, "",
                              {{"QUELT_APP_PATH", "/nonexistent/libquelt-app.so"}});
    EXPECT_TRUE(r.status.success()) << relay.mode << ": " << r.status.to_string();
    EXPECT_EQ(r.out, relay.out) << relay.mode;
    EXPECT_EQ(r.err, "") << relay.mode;
  }
}

// Every other mode needs the library: without it the run says why and fails.
TEST(AppLibrary, AModeThatCannotLoadItSaysWhyAndFails) {
  struct Case {
    std::vector<std::string> args;
    std::string library;
    std::string message;
  } cases[] = {
      {{"--mcp-index"}, "/nonexistent/libquelt-app.so", "无法加载应用组件 /nonexistent/libquelt-app.so: "},
      {{"--mcp-image"}, "/nonexistent/libquelt-app.so", "无法加载应用组件 /nonexistent/libquelt-app.so: "},
      {{"--index-scan"}, "/nonexistent/libquelt-app.so", "无法加载应用组件 /nonexistent/libquelt-app.so: "},
      {{}, "/nonexistent/libquelt-app.so", "无法加载应用组件 /nonexistent/libquelt-app.so: "},
      // A library that loads but is not ours.
      {{"--mcp-index"}, "libz.so.1", "应用组件无入口: libz.so.1\n"},
  };
  for (const Case& c : cases) {
    QueltResult r = run_quelt(c.args, "", {{"QUELT_APP_PATH", c.library}});
    const std::string what = c.args.empty() ? "desktop" : c.args[0];
    EXPECT_TRUE(r.status.exited && r.status.code == 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << what << ": " << r.err;
  }
}

}  // namespace
}  // namespace quelt_test
