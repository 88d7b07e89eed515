// One publish and revoke through a real sshd on a loopback port, with a throw-away host key and
// a known_hosts in the test HOME.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/loopback.hpp"
#include "core/process.hpp"
#include "publish_fixture.hpp"
#include "sketch/publish.hpp"

namespace {

using namespace quelt_test;
using namespace quelt_lib::sketch;
namespace core = quelt_lib::core;
namespace fs = std::filesystem;

// An absolute path is needed twice: fs::exists takes it as it stands, and sshd refuses to start
// when it is run by a relative name.
constexpr const char kSshd[] = "/usr/sbin/sshd";

class RealSshdTest : public PublishTest {
 protected:
  void SetUp() override {
    // Skipping here, before anything is created, leaves sshd empty, which TearDown has to cope
    // with.
    if (!fs::exists(kSshd) || !core::find_in_path("ssh-keygen") || !core::find_in_path("rsync")) {
      GTEST_SKIP() << "sshd, ssh-keygen or rsync is not installed";
    }
    keygen(keys / "host");
    keygen(keys / "client");
    fs::copy_file(keys / "client.pub", keys / "authorized");
    // The inner braces end the life of held before sshd starts, so sshd itself can listen on the
    // port number left in port.
    uint16_t port = 0;
    {
      auto held = core::bind_free_loopback_port(port);
      ASSERT_TRUE(held.ok()) << held.error();
    }
    // With password and keyboard-interactive logins off, the client key is the way in. StrictModes
    // no stops sshd from rejecting the key file over the modes of temporary folders, and
    // prohibit-password still lets root log in by key.
    write_file(keys / "sshd_config", "ListenAddress 127.0.0.1\nPort " + std::to_string(port) +
                                         "\nHostKey " + (keys / "host").string() +
                                         "\nAuthorizedKeysFile " + (keys / "authorized").string() +
                                         "\nPidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                         "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n");
    fs::create_directories("/run/sshd");  // sshd's privilege-separation folder
    // -D keeps sshd in the foreground, so the spawned child is the process TearDown signals. -e
    // sends its log to descriptor 2, which goes to the sshd.log quoted in failure messages.
    auto child = core::spawn_child({.argv = {kSshd, "-D", "-e", "-f", (keys / "sshd_config").string()},
                                    .fds = {core::ChildFd::open(2, (keys / "sshd.log").string(),
                                                                O_WRONLY | O_CREAT | O_TRUNC)}});
    ASSERT_TRUE(child.ok()) << child.error();
    sshd = *child;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!core::loopback_port_answers(port, std::chrono::milliseconds(200))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_file_text(keys / "sshd.log");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // host.pub reads type, key, comment; cutting at the last space drops the comment. A port other
    // than 22 needs the bracketed host form in known_hosts.
    const std::string hostKey = read_file_text(keys / "host.pub");
    write_file(home.home() / ".ssh" / "known_hosts",
               "[127.0.0.1]:" + std::to_string(port) + " " + hostKey.substr(0, hostKey.rfind(' ')) + "\n");
    // ssh finds ~/.ssh through the password database, not HOME: point it at the test HOME's file.
    write_file(bin / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -o UserKnownHostsFile=\"$HOME/.ssh/known_hosts\" \"$@\"\n");
    // write_file makes a plain file, so the execute bit must be added. The wrapper comes first in
    // PATH and calls /usr/bin/ssh by full path, so it can't run itself.
    fs::permissions(bin / "ssh", fs::perms::owner_all);
    realPath.emplace("PATH", bin.string() + ":/usr/bin:/bin");

    // An sshd without root rights can log in just the account it runs as, hence the current user.
    server().sshHost = std::string(getpwuid(getuid())->pw_name) + "@127.0.0.1";
    server().sshPort = port;
    server().identityFile = (keys / "client").string();
  }
  void TearDown() override {
    if (sshd) {
      (void)sshd->signal(SIGTERM);
      sshd->wait();
    }
  }
  // ssh-keygen writes the private key to file and the public one to file.pub, but doesn't create
  // the folder.
  void keygen(const fs::path& file) {
    fs::create_directories(file.parent_path());
    auto run = core::run_process({.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", file.string()}});
    ASSERT_TRUE(run.ok() && run->status.success());
  }

  fs::path keys = root / "keys";
  fs::path bin = root / "bin";
  std::optional<core::Child> sshd;
  std::optional<ScopedEnv> realPath;
};

// The token from the plan authorises the deploy of the same request, and the deploy's receipt is
// what revoke needs.
TEST_F(RealSshdTest, DeployAndRevoke) {
  const PrototypePlanReq req{"srv_test", "real", local.string()};
  auto plan = prototype_plan(*state, req);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(plan->probeAnswer, "absent");
  auto deployed = prototype_deploy(*state, {plan->token, req});
  ASSERT_TRUE(deployed.ok()) << deployed.error() << read_file_text(keys / "sshd.log");
  EXPECT_EQ(read_file_text(remote / "real" / "pages" / "a.html"), "a");
  EXPECT_FALSE(fs::exists(remote / "real" / ".env"));
  // The marker is 64 hex digits, a dot and 64 more: 129 bytes.
  EXPECT_EQ(fs::file_size(remote / "real" / ".quelt-prototype"), 129u);
  auto revoked = prototype_revoke(*state, "srv_test", "real", deployed->receipt);
  ASSERT_TRUE(revoked.ok()) << revoked.error();
  EXPECT_FALSE(fs::exists(remote / "real"));
  EXPECT_FALSE(fs::exists(remote / ".quelt-lock-real"));
}

}  // namespace
