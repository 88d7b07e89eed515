// The shell's own commands: clipboard text with its retries, the pasted image's file (where, with
// which mode, never shared or overwritten), and the context-menu answers of this platform.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_commands.hpp"
#include "ipc/command_table.hpp"
#include "core/fs.hpp"
#include "platform/headless/headless_services.hpp"
#include "shell_fixture.hpp"

namespace quelt_lib::shell_test {
namespace {

namespace fs = std::filesystem;

// Tests the clipboard, pasted image, context menu and keep-awake commands on headless platform
// services, so no real desktop is touched. Some tests call the functions behind the commands,
// others go through the command table by name to check the arguments and the JSON that comes back.
// The fixture installs the command bodies before a test looks one up. The vector here collects the
// pauses that the clipboard retries ask for.
std::vector<int> g_pauses;
// Stands in for sleeping, so the retry test takes no real time and can compare the lengths. It has
// no object of its own to write to, hence the global list.
void record_pause(int ms) { g_pauses.push_back(ms); }

// Makes four bytes per pixel that differ from one pixel to the next: pixel 1 is 1, 2, 254, 200. A
// width or height of 0 gives an image without pixels.
platform::RgbaImage image(uint32_t w, uint32_t h) {
  platform::RgbaImage img;
  img.width = w;
  img.height = h;
  for (uint32_t i = 0; i < w * h; ++i) img.pixels += std::string{char(i), char(2 * i), char(255 - i), char(200)};
  return img;
}

// Reads four bytes with the highest first, as PNG stores its numbers: 00 00 00 03 gives 3. The
// cast to uint8_t comes before widening, because a char of 0x80 or more may be negative and would
// fill the upper bits. The caller makes sure that at + 3 lies inside the text.
uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

class AppCommands : public ShellTest {
 protected:
  AppCommands() {
    install_app_commands();
    // The list outlives a single test, so it is emptied before each one.
    g_pauses.clear();
  }
  // Runs the body that the table holds for this name at the moment, with an empty object as
  // arguments unless the test gives some.
  CommandResult call(const std::string& name, core::json::Value args = core::json::Value::object({})) {
    CommandCall c(name, std::move(args), *registry);
    const CommandEntry* entry = find_command(name);
    EXPECT_NE(entry, nullptr) << name;
    return current_body(*entry)(c);
  }
  platform::headless::HeadlessClipboard& board() { return app.headless_clipboard(); }
  fs::path paste_dir() const { return home.runtime_dir() / "quelt"; }
};

TEST_F(AppCommands, WriteRetriesEightTimesWithGrowingPauses) {
  struct Case {
    int failures;
    bool ok;
    std::vector<int> pauses;
  };
  // Pauses grow by 20 ms and lie between attempts. Three failures cost 20, 40 and 60 before the
  // fourth try succeeds; eight failures use up all the tries, with seven pauses and none after the
  // last.
  const Case cases[] = {
      {0, true, {}},
      {3, true, {20, 40, 60}},
      {7, true, {20, 40, 60, 80, 100, 120, 140}},
      {8, false, {20, 40, 60, 80, 100, 120, 140}},
  };
  for (const Case& c : cases) {
    g_pauses.clear();
    platform::headless::HeadlessClipboard fresh;
    fresh.fail_writes(c.failures, "busy");
    core::Status s = write_clipboard_text(fresh, "路径 /a", record_pause);
    EXPECT_EQ(s.ok(), c.ok) << c.failures;
    EXPECT_EQ(g_pauses, c.pauses) << c.failures;
    if (c.ok) {
      EXPECT_EQ(fresh.text(), "路径 /a");
    } else {
      // The error quotes the last failure, number 8, not the first.
      EXPECT_EQ(s.error(), "剪贴板写入失败(重试 8 次仍被占用): busy #8");
    }
  }
}

TEST_F(AppCommands, ReadTextIsNullForNothingEmptyOrUnreadable) {
  EXPECT_FALSE(read_clipboard_text(board()).has_value());
  board().hold_text("");
  EXPECT_FALSE(read_clipboard_text(board()).has_value());
  board().hold_image(image(1, 1));
  EXPECT_FALSE(read_clipboard_text(board()).has_value());
  board().hold_text("hello");
  EXPECT_EQ(read_clipboard_text(board()), "hello");
  // The failure stays set for the command call below, which shows that an unreadable clipboard
  // gives null there as well and not an error.
  board().fail_reads("cannot open");
  EXPECT_FALSE(read_clipboard_text(board()).has_value());

  CommandResult r = call("clipboard_get_text");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_null());
}

TEST_F(AppCommands, TextCommandsGoThroughTheClipboard) {
  CommandResult set = call("clipboard_set_text",
                           core::json::Value::object({{"text", core::json::Value::string("x y"), {}}}));
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE(set->is_null());
  EXPECT_EQ(board().text(), "x y");
  CommandResult get = call("clipboard_get_text");
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(*get, "x y");
}

TEST_F(AppCommands, ImageBecomesAPrivateUniquePngFile) {
  board().hold_image(image(3, 2));
  // A set drops equal paths, so a size of 3 proves that no name was used twice.
  std::set<fs::path> files;
  for (int i = 0; i < 3; ++i) {  // same millisecond or not: never the same file
    auto saved = clipboard_image_to_temp(board());
    ASSERT_TRUE(saved.ok()) << saved.error();
    ASSERT_TRUE(saved->has_value());
    files.insert(**saved);
  }
  ASSERT_EQ(files.size(), 3u);
  for (const fs::path& f : files) {
    EXPECT_EQ(f.parent_path(), paste_dir());
    EXPECT_TRUE(std::regex_match(f.filename().string(),
                                 std::regex(R"(paste-[0-9]+-[0-9a-f]{16}\.png)")))
        << f;
    struct stat st {};
    // lstat doesn't follow links, so a symbolic link in place of the file would fail the next
    // check.
    ASSERT_EQ(::lstat(f.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The wider mask also covers the set-user, set-group and sticky bits, which must be off.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto bytes = core::read_file(f);
    ASSERT_TRUE(bytes.ok());
    // 33 bytes are the 8 of the signature plus the IHDR chunk: 4 for its length, 4 for its name,
    // 13 of data and 4 of checksum. The offsets read below all lie inside them.
    ASSERT_GE(bytes->size(), 33u);
    EXPECT_EQ(bytes->substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(bytes->substr(12, 4), "IHDR");
    EXPECT_EQ(be32(*bytes, 16), 3u);   // width
    EXPECT_EQ(be32(*bytes, 20), 2u);   // height
    EXPECT_EQ((*bytes)[24], 8);        // bits per channel
    EXPECT_EQ((*bytes)[25], 6);        // RGBA
    EXPECT_EQ((*bytes)[28], 0);        // no interlacing
  }
  struct stat dir {};
  ASSERT_EQ(::lstat(paste_dir().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);

  CommandResult r = call("clipboard_image_to_temp");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->is_string());
  EXPECT_EQ(fs::path(r->get<std::string>()).parent_path(), paste_dir());
}

// Having no image is a normal outcome and no error. The folder is made only once there is
// something to store, so it must still be missing here.
TEST_F(AppCommands, NoImageMeansNullAndNoFolder) {
  board().hold_text("only text");
  auto saved = clipboard_image_to_temp(board());
  ASSERT_TRUE(saved.ok());
  EXPECT_FALSE(saved->has_value());
  CommandResult r = call("clipboard_image_to_temp");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_null());
  EXPECT_FALSE(fs::exists(paste_dir()));
}

// An unreadable clipboard is an error for images, whereas reading text turns the same failure into
// null.
TEST_F(AppCommands, ImageFailuresAreReportedAndLeaveNoFile) {
  board().fail_reads("clipboard unavailable");
  auto unreadable = clipboard_image_to_temp(board());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "clipboard unavailable");

  board().fail_reads(std::nullopt);
  // A width of 0 can't become a PNG, and the refusal has to come before the folder is made.
  board().hold_image(image(0, 5));
  auto empty = clipboard_image_to_temp(board());
  EXPECT_FALSE(empty.ok());
  EXPECT_FALSE(fs::exists(paste_dir()));
}

// Installing and removing give an error that names the platform, but asking for the status
// succeeds with false, so a caller can ask without handling a failure.
TEST_F(AppCommands, ContextMenuIsNotOfferedHere) {
  for (const char* name : {"install_context_menu", "uninstall_context_menu"}) {
    CommandResult r = call(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "文件管理器右键菜单目前仅支持 Windows") << name;
  }
  CommandResult status = call("context_menu_status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, false);
}

TEST_F(AppCommands, AwakeSyncReadsBothFlagsFirst) {
  // A missing argument arrives as an exception, not as a failed result, so it needs a catch.
  // Enabled is present and true; the call must still stop at the missing active.
  try {
    (void)call("awake_sync",
               core::json::Value::object({{"enabled", core::json::Value::boolean(true), {}}}));
    FAIL() << "no argument error";
  } catch (const ParamError& e) {
    EXPECT_STREQ(e.what(),
                 "invalid args `active` for command `awake_sync`: command awake_sync missing "
                 "required key active");
  }
  // Both off: nothing to start, nothing to stop.
  CommandResult off = call("awake_sync", core::json::Value::object(
                                             {{"enabled", core::json::Value::boolean(false), {}},
                                              {"active", core::json::Value::boolean(false), {}}}));
  ASSERT_TRUE(off.ok());
  EXPECT_TRUE(off->is_null());
}

TEST(AwakeSync, HoldsOnlyWhileBothFlagsAreOnAndNeverAfterTheStop) {
  platform::headless::HeadlessServices services;
  platform::headless::ScopedServices installed(services);
  platform::headless::HeadlessKeepAwake& awake = services.headless_keep_awake();
  // With either flag off nothing is held. The case with both on follows separately, and then
  // active goes off to show that the hold is released.
  const std::pair<bool, bool> off[] = {{false, false}, {false, true}, {true, false}};
  for (auto [enabled, active] : off) {
    ASSERT_TRUE(awake_sync(enabled, active).ok());
    EXPECT_FALSE(awake.held()) << enabled << active;
  }
  ASSERT_TRUE(awake_sync(true, true).ok());
  EXPECT_TRUE(awake.held());
  ASSERT_TRUE(awake_sync(true, false).ok());
  EXPECT_FALSE(awake.held());

  // A failure to keep the machine awake reaches the caller with its own text. It is cleared again
  // so that it can't explain the result after the stop.
  awake.fail_with("no inhibitor");
  core::Status failed = awake_sync(true, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no inhibitor");
  awake.fail_with(std::nullopt);

  // The stop is final: a later request with both flags on still returns success but holds nothing.
  // That is why it comes last in this test.
  stop_awake_process();
  ASSERT_TRUE(awake_sync(true, true).ok());
  EXPECT_TRUE(awake.shut());
  EXPECT_FALSE(awake.held());
}

}  // namespace
}  // namespace quelt_lib::shell_test
