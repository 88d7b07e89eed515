/*
 * Checks moving items to the trash and showing them in a file manager, both against the sandbox
 * and against recording platform services. Showing an item first asks a file manager over the
 * session bus and falls back to opening the enclosing folder, which the sandbox writes to a log.
 * That log is shared, so the tests that read it delete it first. The bus test starts its own bus
 * and file manager and must wait for each before going on.
 */
#include "fsx/trash.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fsx/paths.hpp"
#include "gitdiff/test_sandbox.hpp"
#include "platform/headless/headless_services.hpp"

// posix_spawnp takes the environment explicitly, and POSIX leaves this declaration to the program.
// It stands outside the namespaces because inside one it would name a different variable.
extern char** environ;

namespace quelt_lib::fsx {
namespace {

namespace fs = std::filesystem;
using quelt_test::read_file;
using quelt_test::Sandbox;
using quelt_test::ScopedEnv;
using quelt_test::write_file;

// Polls up to 200 times with 50 ms between, about 10 seconds, and checks once more after the last
// sleep.
bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

TEST(TrashPath, MovesTheItemToTheTrashWithItsRecord) {
  fs::path dir = Sandbox::get().fresh("trash");
  write_file(dir / "unique-trash-item.txt", "bye");
  ASSERT_TRUE(trash_path((dir / "unique-trash-item.txt").string()));
  EXPECT_FALSE(fs::exists(dir / "unique-trash-item.txt"));
  fs::path trash = Sandbox::get().data_home() / "Trash";
  EXPECT_EQ(read_file(trash / "files/unique-trash-item.txt"), "bye");
  std::string info = read_file(trash / "info/unique-trash-item.txt.trashinfo");
  // Searches for the Path line instead of comparing the whole record, which also carries the time
  // of deletion.
  EXPECT_NE(info.find("Path=" + (dir / "unique-trash-item.txt").string()), std::string::npos) << info;
}

TEST(TrashPath, Refusals) {
  // A bare name has no folder part, and it gets the same refusal as the root.
  for (const std::string& p : {std::string("/"), std::string("bare.txt")}) {
    auto r = trash_path(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kRootRefused);
  }
  auto missing = trash_path((Sandbox::get().fresh("trash-missing") / "gone").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Error during a `trash` operation: ", 0), 0u) << missing.error();
}

// What reaches the platform: the checked item, its own folder for the fallback, and the
// platform's failure under this module's wording.
TEST(TrashAndReveal, GoThroughThePlatformServices) {
  // Declared before the guard built from it, so it is still alive when the guard is destroyed.
  platform::headless::HeadlessServices services;
  platform::headless::ScopedServices installed(services);
  fs::path dir = Sandbox::get().fresh("trash-seam");
  write_file(dir / "a.txt", "kept");
  ASSERT_TRUE(trash_path((dir / "a.txt").string()));
  EXPECT_EQ(services.headless_trash().trashed(), std::vector<std::string>{(dir / "a.txt").string()});
  // The headless trash only records the request, so the file stays and can be used again below.
  EXPECT_TRUE(fs::exists(dir / "a.txt"));
  EXPECT_EQ(trash_path("/").error(), kRootRefused);
  services.headless_trash().fail_with("Trash is full");
  EXPECT_EQ(trash_path((dir / "a.txt").string()).error(), "Error during a `trash` operation: Trash is full");

  ASSERT_TRUE(reveal_in_finder((dir / "a.txt").string()));
  EXPECT_EQ(services.headless_launcher().calls(),
            std::vector<std::string>{"reveal " + (dir / "a.txt").string() + " " + dir.string()});
}

TEST(RevealInFinder, MissingPath) {
  auto r = reveal_in_finder((Sandbox::get().fresh("reveal-missing") / "gone").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "路径不存在: No such file or directory (os error 2)");
}

TEST(RevealInFinder, WithoutAFileManagerOpensTheEnclosingFolder) {
  fs::path dir = Sandbox::get().fresh("reveal-fallback");
  write_file(dir / "shown.txt", "");
  fs::remove(Sandbox::get().opened_log());
  ASSERT_TRUE(reveal_in_finder((dir / "shown.txt").string()));
  // The opener may write its line after the call has returned. Waiting for the newline, not just
  // for the file, avoids reading half a line.
  ASSERT_TRUE(wait_for([] { return read_file(Sandbox::get().opened_log()).find('\n') != std::string::npos; }));
  EXPECT_EQ(read_file(Sandbox::get().opened_log()), dir.string() + "\n");
}

// Returns the child's pid, or -1 if it could not be started. The argument pointers refer to the
// strings in argv, which live until the call is over, and the list must end with a null pointer.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

void stop(pid_t pid) {
  // A failed spawn gives -1, and kill with -1 would signal every process this user may signal; 0
  // would hit the test's own process group.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// A file manager of our own on a private bus, recording the items it is asked to show.
constexpr const char* kFakeFileManager = R"py(
import sys
from gi.repository import Gio, GLib
address, log, ready = sys.argv[1:4]
xml = ("<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
       "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
       "</method></interface></node>")
node = Gio.DBusNodeInfo.new_for_xml(xml)
flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
def call(conn, sender, path, iface, method, params, invocation):
    uris, startup = params.unpack()
    with open(log, "a") as f:
        f.write("\n".join(uris) + "\n")
    invocation.return_value(None)
conn.register_object("/org/freedesktop/FileManager1", node.interfaces[0], call, None, None)
conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
               GLib.Variant("(su)", ("org.freedesktop.FileManager1", 4)), None, 0, -1, None)
open(ready, "w").close()
GLib.MainLoop().run()
)py";

TEST(RevealInFinder, AsksTheFileManagerOverTheSessionBus) {
  if (quelt_test::run({"/usr/bin/python3", "-c", "from gi.repository import Gio"}).code != 0 ||
      !core::find_in_path("dbus-daemon")) {
    GTEST_SKIP() << "needs dbus-daemon and python3-gi for the stand-in file manager";
  }
  fs::path dir = Sandbox::get().fresh("reveal-dbus");
  std::string address = "unix:path=" + (dir / "bus").string();
  // With --nofork the spawned pid is the daemon itself, so stop() can end it and collect its exit
  // status.
  pid_t bus = spawn({"dbus-daemon", "--session", "--nofork", "--nosyslog", "--address=" + address});
  ASSERT_GT(bus, 0);
  // The socket file appears once the bus has set up its address; the file manager would fail to
  // connect before that.
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "bus"); }));
  write_file(dir / "fm.py", kFakeFileManager);
  pid_t fm = spawn({"/usr/bin/python3", (dir / "fm.py").string(), address, (dir / "shown.log").string(),
                    (dir / "ready").string()});
  ASSERT_GT(fm, 0);
  // Kept in a variable instead of asserted at once, because a failing ASSERT leaves the test and
  // would skip the two stop() calls below. The script creates this file only after asking for its
  // bus name.
  bool ready = wait_for([&] { return fs::exists(dir / "ready"); });

  write_file(dir / "item with space.txt", "");
  fs::remove(Sandbox::get().opened_log());
  core::Status shown;
  {
    // The private address is set only for this block, so later tests do not look for a bus that
    // has been stopped.
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", address.c_str());
    if (ready) shown = reveal_in_finder((dir / "item with space.txt").string());
  }
  stop(fm);
  stop(bus);
  // Checked before shown, which has been filled in only if the file manager was ready.
  ASSERT_TRUE(ready);
  ASSERT_TRUE(shown) << shown.error();
  // Items travel as file URIs, so each space in the name arrives as %20.
  EXPECT_EQ(read_file(dir / "shown.log"), "file://" + dir.string() + "/item%20with%20space.txt\n");
  EXPECT_FALSE(fs::exists(Sandbox::get().opened_log())) << "no fallback when the file manager answered";
}

}  // namespace
}  // namespace quelt_lib::fsx
