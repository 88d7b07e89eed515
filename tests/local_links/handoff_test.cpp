#include "local_links/handoff.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "artifacts/brain_fixture.hpp"
#include "local_links/links.hpp"

namespace quelt_lib::local_links {
namespace {

namespace fs = std::filesystem;
using quelt_test::BrainHome;

TEST(EditorUrl, EncodesEachComponent) {
  struct Case {
    std::string path;
    uint32_t line;
    std::string url;
  } cases[] = {
      {"/home/u/a b/ü.md", 3, "vscode://file/home/u/a%20b/%C3%BC.md:3:1"},
      {"/x/#%?{}`\"<>\\.txt", 1, "vscode://file/x/%23%25%3F%7B%7D%60%22%3C%3E%5C.txt:1:1"},
      {"/c:/a+b=c&d;e@f!$'()*,~", 12, "vscode://file/c:/a+b=c&d;e@f!$'()*,~:12:1"},
      {std::string("/t/\x01\x7f"), 2, "vscode://file/t/%01%7F:2:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(*editor_url("vscode", c.path, c.line), c.url) << c.path;
  EXPECT_EQ(editor_url("cursor", "relative.txt", 1).error(), kEditorPathInvalid);
  ASSERT_NE(find_editor("cursor"), nullptr);
  // Editor ids match by exact case: "code" is accepted in the next test, "Code" is not.
  EXPECT_EQ(find_editor("Code"), nullptr);
}

TEST(EditorHandOff, RefusedBeforeAnythingStarts) {
  quelt_test::TempDir tmp;
  BrainHome::write(tmp / "a.txt", "a");
  // Same contents as a.txt: only the execute bits set next make it a program.
  BrainHome::write(tmp / "run", "a");
  ::chmod((tmp / "run").c_str(), 0755);
  // Never marked executable here, so the extension alone gets it refused.
  BrainHome::write(tmp / "x.pkg", "a");
  fs::create_directories(tmp / "Foo.app");
  // The file itself is acceptable, so the error can come only from the editor's id.
  EXPECT_EQ(open_in_editor((tmp / "a.txt").string(), "Code", 1).error(), kEditorUnknown);
  // The empty name leaves the temporary folder itself, which covers an ordinary directory next to
  // the Foo.app bundle.
  for (const char* name : {"run", "x.pkg", "Foo.app", ""}) {
    EXPECT_EQ(open_in_editor((tmp / name).string(), "code", 1).error(), kEditorPlainFilesOnly) << name;
  }
  // A path that does not exist reports the system's own error, not the plain-files refusal.
  EXPECT_EQ(open_in_editor((tmp / "missing").string(), "code", 1).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(open_in_editor("//server/a", "code", 1).error(), kLocalPathsOnly);
  // The scheme is matched literally: upper case or a leading space is enough to be refused.
  for (const char* url : {"HTTP://example.com", " https://example.com", "ftp://example.com", "file:///etc"}) {
    EXPECT_EQ(open_external(url).error(), kWebLinksOnly) << url;
  }
}

// The desktop's handlers, as GIO finds them, live only in this test's XDG folders: stand-ins that
// write their arguments to a file. GIO reads those folders once per process (CTest runs each test
// in its own), so all are written before the first launch.
TEST(DesktopHandOff, LaunchesThroughTheDefaultHandlers) {
  quelt_test::TempHome home;
  const fs::path root = home.root();
  // Neither system folder is ever created, which keeps the machine's installed handlers out.
  // Without this the http link below could find a real browser.
  quelt_test::ScopedEnv dataDirs("XDG_DATA_DIRS", (root / "no-system-data").string());
  quelt_test::ScopedEnv configDirs("XDG_CONFIG_DIRS", (root / "no-system-config").string());
  const fs::path log = root / "launched.log";
  // One argument goes on each line, and >> keeps the lines of earlier launches, so the log grows
  // by one line per hand-off.
  const fs::path standin = BrainHome::write(root / "bin" / "standin", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() + "'\n");
  ::chmod(standin.c_str(), 0755);
  const fs::path apps = home.data_home() / "applications";
  // Schemes are bound to programs through x-scheme-handler MIME types; %u asks for a single URL or
  // file per start.
  auto desktop = [&](const std::string& name, const fs::path& program, const std::string& types) {
    BrainHome::write(apps / (name + ".desktop"), "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" +
                                                     program.string() + " %u\nMimeType=" + types + "\n");
  };
  desktop("standin-editor", standin, "x-scheme-handler/vscode;");
  desktop("standin-cursor", standin, "x-scheme-handler/cursor;");
  // Only https gets a browser. The failing http launch below depends on that gap.
  desktop("standin-browser", standin, "x-scheme-handler/https;");
  desktop("standin-files", standin, "inode/directory;");
  BrainHome::write(home.config_home() / "mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/vscode=standin-editor.desktop\n"
                   "x-scheme-handler/cursor=standin-cursor.desktop\nx-scheme-handler/https=standin-browser.desktop\n"
                   "inode/directory=standin-files.desktop\n");
  // The space in the name makes the editor URL need escaping: "a b.md" arrives as "a%20b.md".
  const fs::path file = BrainHome::write(root / "work" / "a b.md", "x");
  // Waits until the log holds at least the given number of lines, counted from the start of the
  // test, not since the last call. It tries 200 times, 25 ms apart, so about five seconds at most,
  // and gives an empty list on timeout.
  auto launched = [&](size_t lines) {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(log);
      std::vector<std::string> got;
      for (std::string line; std::getline(in, line);) got.push_back(line);
      if (got.size() >= lines) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::vector<std::string>{};
  };

  ASSERT_TRUE(open_in_editor(file.string(), "code", 0));
  // The editor is given the canonical path, which can differ from the one passed in if the
  // temporary folder is reached through a link.
  const std::string canonical = fs::canonical(file).string();
  EXPECT_EQ(launched(1), std::vector<std::string>{*editor_url("vscode", canonical, 1)});
  ASSERT_TRUE(open_in_editor(file.string(), "cursor", 7));
  EXPECT_EQ(launched(2).back(), *editor_url("cursor", canonical, 7));

  ASSERT_TRUE(open_external("https://example.com/?q=1"));
  EXPECT_EQ(launched(3).back(), "https://example.com/?q=1");
  // http passes the web-link check, then fails for want of a handler. Only the start of the
  // message is compared; what follows it is left open.
  core::Status http = open_external("http://example.com");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().rfind(kBrowserFailed, 0), 0u) << http.error();

  ASSERT_TRUE(open_folder(root / "work"));
  EXPECT_EQ(launched(4).back(), (root / "work").string());  // GIO hands local files over as paths
}

// No handler for an editor's scheme is a missing editor; a handler that cannot be started is a
// failed start. GIO starts handlers through its launch helper, whose path it reads once.
TEST(DesktopHandOff, MissingAndFailingEditors) {
  quelt_test::TempHome home;
  quelt_test::ScopedEnv dataDirs("XDG_DATA_DIRS", (home.root() / "none").string());
  quelt_test::ScopedEnv configDirs("XDG_CONFIG_DIRS", (home.root() / "none").string());
  // A handler is found for vscode, but the helper that should start it does not exist. It must be
  // set before the first launch in the process.
  quelt_test::ScopedEnv helper("GIO_LAUNCH_DESKTOP", (home.root() / "missing-helper").string());
  const fs::path standin = BrainHome::write(home.root() / "bin" / "standin", "#!/bin/sh\n");
  ::chmod(standin.c_str(), 0755);
  BrainHome::write(home.data_home() / "applications" / "standin.desktop",
                   "[Desktop Entry]\nType=Application\nName=s\nExec=" + standin.string() +
                       " %u\nMimeType=x-scheme-handler/vscode;\n");
  BrainHome::write(home.config_home() / "mimeapps.list", "[Default Applications]\nx-scheme-handler/vscode=standin.desktop\n");
  const fs::path file = BrainHome::write(home.root() / "a.txt", "x");
  // With no handler the message is complete in itself, so it is compared whole. The failed start
  // below ends in a colon and a reason, so only its beginning is.
  EXPECT_EQ(open_in_editor(file.string(), "cursor", 3).error(), "无法用 Cursor 打开文件，请检查是否已安装");
  core::Status code = open_in_editor(file.string(), "code", 3);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().rfind("无法启动 Visual Studio Code，请检查是否已安装：", 0), 0u) << code.error();
}

}  // namespace
}  // namespace quelt_lib::local_links
