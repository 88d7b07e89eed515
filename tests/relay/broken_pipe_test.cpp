// A write into a pipe whose reader has gone must fail where it happens, in every mode: the
// process ignores SIGPIPE before it picks a mode, so even the first message it can print (the
// application library is missing) into a closed stderr ends in its exit status, not a signal.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/quelt_runner.hpp"

namespace quelt_test {
namespace {

TEST(BrokenPipe, AWriteToAReaderThatLeftDoesNotEndTheProcess) {
  for (const char* mode : {"", "--mcp-index"}) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);  // the reader is gone before anything is written
    const std::string home = scratch_home().string();
    std::vector<std::string> env_text = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                         "PATH=/usr/bin:/bin",
                                         "QUELT_APP_PATH=" + home + "/missing/libquelt-app.so"};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env_text.push_back(std::string("ASAN_OPTIONS=") + asan);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string bin = QUELT_BIN;
    std::string arg = mode;
    std::vector<char*> argv = {bin.data()};
    if (!arg.empty()) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // What the process was started with must not decide the outcome.
      ::signal(SIGPIPE, SIG_DFL);
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::dup2(pipe_fds[1], STDERR_FILENO);
      ::execve(bin.c_str(), argv.data(), env.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFSIGNALED(status)) << mode << ": ended by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status)) << mode;
    EXPECT_EQ(WEXITSTATUS(status), 1) << mode << ": the missing library is reported in the status";
  }
}

}  // namespace
}  // namespace quelt_test
