// The output files, log tails and argument rendering shared by the headless runs and acceptance commands.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agy/worker/run_utils.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace worker = quelt_lib::runtime::worker;

TEST(ReadLogTail, KeepsTheLast16KiBTrimmed) {
  TempHome home;
  const fs::path log = home.root() / "log";
  // The file has 20000 bytes: 3616 of a, then 2 spaces, 16380 of b and 2 newlines, which together
  // make exactly 16384. Reading one byte more would bring in an a, and trimming leaves only the b
  // run.
  std::string text(20000 - 16384, 'a');
  text += "  " + std::string(16380, 'b') + "\n\n";
  std::ofstream(log, std::ios::binary) << text;
  EXPECT_EQ(worker::read_log_tail(log), std::string(16380, 'b'));
  EXPECT_EQ(worker::read_log_tail(home.root() / "missing"), "");
  EXPECT_EQ(worker::read_log_tail(home.root()), "");  // a folder cannot be read
}

TEST(RenderArgvLists, QuotesAndEscapesEachArgument) {
  struct Case {
    std::vector<std::vector<std::string>> lists;
    std::string text;
  };
  // The expected texts are raw strings, so their backslashes are literal. The explicit length of 2
  // keeps the NUL byte, which would otherwise end the string after z.
  const std::vector<Case> cases = {
      {{{"cargo", "test"}}, R"([["cargo", "test"]])"},
      {{{"echo", "say \"hi\""}, {"make"}}, R"([["echo", "say \"hi\""], ["make"]])"},
      {{{"a\\b", "t\tr\rn\n", std::string("z\0", 2), "\x01", "中"}}, R"([["a\\b", "t\tr\rn\n", "z\0", "\u{1}", "中"]])"},
      {{}, "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(worker::render_argv_lists(c.lists), c.text);
}

TEST(CommandSpec, IsThePathAsTextWithoutLeadingArguments) {
  // The byte 0xFF is never valid in UTF-8, so it comes back as U+FFFD, three bytes long.
  auto [program, args] = worker::command_spec("/usr/bin/agy\xff");
  EXPECT_EQ(program, "/usr/bin/agy\xEF\xBF\xBD");
  EXPECT_TRUE(args.empty());
}

}  // namespace
}  // namespace quelt_test
