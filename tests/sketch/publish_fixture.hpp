// A configured test server whose "remote" side is a folder here: the stand-in ssh of
// tests/fixtures/bin runs the remote text with sh, and the real rsync reaches it through -e.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "sketch/test_servers.hpp"
#include "sketch_fixture.hpp"
#include "state/app_state.hpp"
#include "support/standin.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {

// What `sha256sum` prints for these bytes: the golden values, made apart from our hasher.
inline std::string sha256sum_of(const std::string& bytes) {
  TempDir dir;
  write_file(dir / "in", bytes);
  const std::string command = "sha256sum '" + (dir / "in").string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  char out[65] = {};
  if (!pipe || fread(out, 1, 64, pipe.get()) != 64) return "";
  return std::string(out, 64);
}

class PublishTest : public ::testing::Test {
 protected:
  PublishTest() {
    sk_fs::create_directories(remote);
    write_file(local / "index.html", "<h1>hi</h1>");
    write_file(local / "pages" / "a.html", "a");
    write_file(local / ".env", "SECRET=1");
    write_file(local / "node_modules" / "x.js", "x");
    quelt_lib::Config config = quelt_lib::default_config();
    quelt_lib::PrototypeServerTarget s;
    s.id = "srv_test";
    s.name = "测试服";
    s.sshHost = "tester@box";
    s.sshPort = 22;
    s.remoteRoot = remote.string();
    s.publicBaseUrl = "https://p.example.com//";
    config.settings.prototypeServers.push_back(s);
    state.emplace(std::move(config));
  }

  // Every call through the stand-in, counted.
  size_t ssh_calls() const {
    const std::string log = read_bytes(sshLog);
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  std::vector<std::string> last_ssh_argv() const { return split_nul(read_bytes(record.string() + ".ssh.argv")); }
  quelt_lib::PrototypeServerTarget& server() { return state->config.value.settings.prototypeServers.front(); }
  quelt_lib::sketch::PublishTarget target(const std::string& slug = "demo") {
    return quelt_lib::sketch::resolve_publish_target(*state, "srv_test", slug).value();
  }

  TempHome home;
  sk_fs::path root = sk_fs::canonical(home.root());
  sk_fs::path remote = root / "remote";
  sk_fs::path local = root / "local";
  sk_fs::path sshLog = root / "ssh.log";
  sk_fs::path record = root / "record";
  ScopedEnv path{"PATH", std::string(QUELT_FIXTURES) + "/bin:/usr/bin:/bin"};
  ScopedEnv logEnv{"QUELT_STANDIN_SSH_LOG", sshLog.string()};
  ScopedEnv recordEnv{"QUELT_STANDIN_RECORD", record.string()};
  std::optional<quelt_lib::AppState> state;
};

}  // namespace quelt_test
