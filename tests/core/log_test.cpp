/*
 * Captures what log_line writes to standard error and compares it byte for byte. Both tests
 * redirect the descriptor to a file in a temporary directory, run their logging, and read the file
 * once the descriptor is restored. One looks at formatting and long text, the other at lines
 * written by several threads at once.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"

namespace {

using quelt_lib::core::log_line;

// Runs body with descriptor 2 sent to a file (the stream itself untouched) and returns what it
// wrote.
template <class Body>
std::string captured_stderr(const std::filesystem::path& file, Body body) {
  // Text buffered earlier must go to the old target, not into the file.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  body();
  // Flushed before the descriptor is restored, or buffered output would miss the file.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  return text.str();
}

TEST(LogLine, WritesTheFormattedTextAndOneNewline) {
  quelt_test::TempDir dir;
  const std::string long_detail(2000, 'x');
  std::string out = captured_stderr(dir.path() / "err.txt", [&] {
    log_line("无法启动退出线程：%s", "原因");
    log_line("%s: %d", "端口", 7);
    log_line("%s", long_detail.c_str());
  });
  EXPECT_EQ(out, "无法启动退出线程：原因\n端口: 7\n" + long_detail + "\n");
}

TEST(LogLine, LinesFromManyThreadsStayWhole) {
  quelt_test::TempDir dir;
  // The reader below takes the thread number from one digit, so kThreads must not exceed 10.
  constexpr int kThreads = 8, kLines = 200;
  std::string out = captured_stderr(dir.path() / "err.txt", [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string body(700, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) log_line("%d:%s", t, body.c_str());
      });
    }
    for (std::thread& th : threads) th.join();
  });
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ASSERT_GE(line.size(), 2u);
    const int t = line[0] - '0';
    // Each thread repeats its own letter, so a mixed or cut line cannot match.
    EXPECT_EQ(line, std::to_string(t) + ":" + std::string(700, static_cast<char>('a' + t)));
    ++count;
  }
  // Catches lines that were lost entirely: 8 * 200 = 1600 are expected.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
