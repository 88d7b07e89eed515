// --index-scan run as the process the user starts.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "index/index_rpc.hpp"
#include "support/quelt_runner.hpp"
#include "support/temp_home.hpp"

namespace quelt_lib::index {
namespace {

namespace fs = std::filesystem;
using quelt_test::QueltResult;
using quelt_test::run_quelt;

// Runs the scan command as a child process and checks its output streams, exit codes and the files
// it leaves behind. One test goes through three runs: a missing argument, a good scan of a
// two-file project, and a scan whose data folder cannot be made. Each scan gets its own
// XDG_DATA_HOME, so the results stay inside the temporary folder.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(IndexScanProcess, UsageSuccessLineAndFailure) {
  // --project has no value here, which is a usage error: exit code 2, with the text on stderr
  // only.
  QueltResult usage = run_quelt({"--index-scan", "--project"});
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err, "用法: quelt --index-scan --project <项目路径>\n");
  EXPECT_TRUE(usage.status.exited && usage.status.code == 2) << usage.status.to_string();

  quelt_test::TempDir dir;
  const std::string project = (dir / "proj").string();
  write(dir / "proj/src/a.ts", "export function a() {}\nexport class B {}\n");
  write(dir / "proj/lib.py", "def c():\n    pass\n");
  const fs::path data = dir / "data";
  QueltResult done = run_quelt({"--index-scan", "--project", project}, "", {{"XDG_DATA_HOME", data.string()}});
  // The three definitions are a and B from a.ts and c from lib.py.
  EXPECT_EQ(done.out, "索引完成: 2 文件 / 3 符号定义 -> " + project + "\n");
  EXPECT_EQ(done.err, "");
  EXPECT_TRUE(done.status.success()) << done.status.to_string();
  {
    // index_db_path runs in this process, so it needs the same variable the child was given to
    // arrive at the same path.
    quelt_test::ScopedEnv env("XDG_DATA_HOME", data.string());
    EXPECT_TRUE(fs::is_regular_file(index_db_path(project)));
    // A scan before the desktop app ever ran makes the data folder and the index private.
    const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(data / "quelt"), fs::perms::owner_all);
    EXPECT_EQ(mode(index_db_path(project).parent_path()), fs::perms::owner_all);
    EXPECT_EQ(mode(index_db_path(project)), fs::perms::owner_read | fs::perms::owner_write);
  }

  // The data folder cannot be made: the scan fails with the system's reason.
  write(dir / "blocked", "a file where the data folder would go");
  // The variable names a regular file, so creating a folder beneath it fails with the system's
  // "Not a directory".
  QueltResult failed = run_quelt({"--index-scan", "--project", project}, "", {{"XDG_DATA_HOME", (dir / "blocked").string()}});
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err.rfind("索引失败: ", 0), 0u) << failed.err;
  EXPECT_NE(failed.err.find("Not a directory"), std::string::npos) << failed.err;
  EXPECT_TRUE(failed.status.exited && failed.status.code == 1) << failed.status.to_string();
}

}  // namespace
}  // namespace quelt_lib::index
