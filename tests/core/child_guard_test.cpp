// A child killed with its process group.
#include "core/child_guard.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace qc = quelt_lib::core;
using namespace std::chrono_literals;

// The third field of the stat file is the process state. A zombie counts as dead, since a killed
// orphan stays in state Z until its new parent reaps it.
bool dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  return !(stat >> pidText >> name >> state) || state == "Z";
}

TEST(KillProcessTree, EndsTheGrandchildrenAndOnlyReapsAnExitedChild) {
  TempHome home;
  const fs::path pidFile = home.root() / "pid";
  qc::SpawnSpec spec;
  // The shell stays in `wait` after writing the pid of `sleep`, so both processes are alive when
  // the kill comes.
  spec.argv = {"/bin/sh", "-c", "sleep 30 & echo $! > " + pidFile.string() + "; wait"};
  auto child = qc::spawn_child(spec);
  ASSERT_TRUE(child.ok());
  while (!fs::exists(pidFile) || fs::file_size(pidFile) == 0) std::this_thread::sleep_for(10ms);
  pid_t grandchild = 0;
  std::ifstream(pidFile) >> grandchild;
  qc::kill_process_tree(*child);
  ASSERT_TRUE(child->status());
  EXPECT_EQ(child->status()->signal, SIGKILL);
  bool gone = false;
  // The grandchild is not ours to wait for, so it is polled for about a second.
  for (int i = 0; i < 100 && !gone; ++i, std::this_thread::sleep_for(10ms)) gone = dead(grandchild);
  EXPECT_TRUE(gone);

  qc::SpawnSpec quick;
  quick.argv = {"/bin/sh", "-c", "exit 5"};
  auto done = qc::spawn_child(quick);
  ASSERT_TRUE(done.ok());
  // Lets the shell exit first, so the status must be its own code 5.
  std::this_thread::sleep_for(100ms);
  qc::kill_process_tree(*done);
  ASSERT_TRUE(done->status());
  EXPECT_EQ(done->status()->code, 5);
}

}  // namespace
}  // namespace quelt_test
