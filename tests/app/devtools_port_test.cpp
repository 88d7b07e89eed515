// The DevTools port: which port of the range is taken, and how the environment variable settles.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "app/states.hpp"
#include "state/app_state.hpp"

namespace quelt_lib {
namespace {

// One fake state of the port range: the test's probe answers from taken, and chosen is the port
// that must come out.
struct ProbeCase {
  const char* what;
  std::map<uint16_t, PortProbe> taken;  // every other port of the range is Bindable
  uint16_t chosen;
};

TEST(DevtoolsPort, PicksTheFirstBindablePortOfTheRange) {
  // Two ways for the whole range to be taken. In mixed, even ports answer and odd ones cannot be
  // bound, so 49813 is Unbindable and 49814 Answers; both maps must lead back to the first port.
  std::map<uint16_t, PortProbe> all_answer;
  std::map<uint16_t, PortProbe> mixed;
  for (uint16_t p = kDevtoolsFirstPort; p <= kDevtoolsLastPort; ++p) {
    all_answer[p] = PortProbe::Answers;
    mixed[p] = (p % 2 == 0) ? PortProbe::Answers : PortProbe::Unbindable;
  }
  const ProbeCase cases[] = {
      {"all free", {}, 49813},
      {"first two answer", {{49813, PortProbe::Answers}, {49814, PortProbe::Answers}}, 49815},
      {"refuses but cannot be bound", {{49813, PortProbe::Unbindable}}, 49814},
      {"only the last is free", [] {
         // Fills 49813 to 49823 and leaves out 49824, so the search has to reach the very end of
         // the range.
         std::map<uint16_t, PortProbe> m;
         for (uint16_t p = kDevtoolsFirstPort; p < kDevtoolsLastPort; ++p) m[p] = PortProbe::Answers;
         return m;
       }(), 49824},
      {"all twelve answer", all_answer, 49813},
      {"all taken one way or the other", mixed, 49813},
  };
  for (const ProbeCase& c : cases) {
    std::vector<uint16_t> probed;
    // The fake probe also records each port it is asked about. The checks below use that to
    // require a walk from the first port upwards, one at a time, without skips and without passing
    // the last port.
    uint16_t port = pick_devtools_port([&](uint16_t p) {
      probed.push_back(p);
      auto it = c.taken.find(p);
      return it == c.taken.end() ? PortProbe::Bindable : it->second;
    });
    EXPECT_EQ(port, c.chosen) << c.what;
    ASSERT_FALSE(probed.empty()) << c.what;
    EXPECT_EQ(probed.front(), kDevtoolsFirstPort) << c.what;
    for (size_t i = 1; i < probed.size(); ++i) EXPECT_EQ(probed[i], probed[i - 1] + 1) << c.what;
    EXPECT_LE(probed.back(), kDevtoolsLastPort) << c.what;
  }
}

// One starting value of the variable, with the port and the new value that must result from it.
struct EnvCase {
  const char* what;
  const char* value;  // nullptr: not set
  uint16_t port;
  const char* newValue;  // nullptr: left unchanged
};

TEST(DevtoolsPort, EnvironmentVariableRules) {
  const uint16_t probed = 49815;
  // An option that is already there is never rewritten, even when its number cannot be read; then
  // the probed port is reported and the value stays. Without the option it is appended after a
  // space, which is why an empty value gains a leading space, while an unset or non-UTF-8 one is
  // replaced outright.
  const EnvCase cases[] = {
      {"not set", nullptr, 49815, "--remote-debugging-port=49815"},
      {"not UTF-8", "--x=\xff", 49815, "--remote-debugging-port=49815"},
      {"another option only", "--enable-features=A", 49815,
       "--enable-features=A --remote-debugging-port=49815"},
      {"empty", "", 49815, " --remote-debugging-port=49815"},
      {"names 9333, another option follows", "--remote-debugging-port=9333 --foo", 9333, nullptr},
      {"plus sign", "--remote-debugging-port=+9222", 9222, nullptr},
      {"white space before the number", "--remote-debugging-port= \t9444", 9444, nullptr},
      {"Unicode white space before the number", "--remote-debugging-port=\u30009555", 9555, nullptr},
      {"number then Unicode white space", "--remote-debugging-port=9666\u3000--x", 9666, nullptr},
      {"leading zeros", "--remote-debugging-port=009333", 9333, nullptr},
      {"largest", "--remote-debugging-port=65535", 65535, nullptr},
      {"too large", "--remote-debugging-port=70000", 49815, nullptr},
      {"a letter", "--remote-debugging-port=x", 49815, nullptr},
      {"digits then a letter", "--remote-debugging-port=93x", 49815, nullptr},
      {"two plus signs", "--remote-debugging-port=++9", 49815, nullptr},
      {"minus sign", "--remote-debugging-port=-9", 49815, nullptr},
      {"nothing after it", "--a --remote-debugging-port=", 49815, nullptr},
      {"first occurrence counts", "--remote-debugging-port=1111 --remote-debugging-port=2222", 1111,
       nullptr},
      {"first occurrence unreadable", "--remote-debugging-port=x --remote-debugging-port=2222",
       49815, nullptr},
  };
  for (const EnvCase& c : cases) {
    DevtoolsSetting s = settle_devtools_env(probed, c.value);
    EXPECT_EQ(s.port, c.port) << c.what;
    if (c.newValue == nullptr) {
      EXPECT_FALSE(s.newValue.has_value()) << c.what;
    } else {
      // Must stop the test here, because the next line dereferences the optional.
      ASSERT_TRUE(s.newValue.has_value()) << c.what;
      EXPECT_EQ(*s.newValue, c.newValue) << c.what;
    }
  }
}

// Real sockets on ports the system hands out, so nothing else on the machine is disturbed.
class Socket {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads back which.
  // Without listen the socket holds its port but refuses connections, the state the Unbindable
  // case needs.
  explicit Socket(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listen) EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Socket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the descriptor makes a second close harmless: the released socket is closed by
    // hand and again by its destructor, when the number might already belong to another file.
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(DevtoolsPort, ProbesRealLoopbackPorts) {
  Socket listening(true);
  Socket bound_only(false);  // refuses connections, yet cannot be bound again
  // Opened while the other two still hold their ports, so the port it later frees differs from
  // theirs.
  Socket released(false);
  const uint16_t free_port = released.port();
  released.close();

  EXPECT_EQ(probe_port(listening.port()), PortProbe::Answers);
  EXPECT_EQ(probe_port(bound_only.port()), PortProbe::Unbindable);
  EXPECT_EQ(probe_port(free_port), PortProbe::Bindable);
  // Probing closes what it opened: the free port can be probed free again.
  EXPECT_EQ(probe_port(free_port), PortProbe::Bindable);
}

TEST(DevtoolsPort, ChooseSetsTheVariableInTheEnvironment) {
  ::unsetenv(kDevtoolsEnvVar);
  // Which port is free depends on the machine, so only the range is checked, and then that the
  // variable names the same port as the return value.
  uint16_t port = choose_devtools_port();
  EXPECT_GE(port, kDevtoolsFirstPort);
  EXPECT_LE(port, kDevtoolsLastPort);
  const char* value = std::getenv(kDevtoolsEnvVar);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::string(value), "--remote-debugging-port=" + std::to_string(port));

  ::setenv(kDevtoolsEnvVar, "--remote-debugging-port=9333 --foo", 1);
  // 9333 lies outside the probed range, so it can only have come from the variable, which must
  // stay exactly as it was, trailing option included.
  EXPECT_EQ(choose_devtools_port(), 9333);
  EXPECT_STREQ(std::getenv(kDevtoolsEnvVar), "--remote-debugging-port=9333 --foo");
  ::unsetenv(kDevtoolsEnvVar);
}

}  // namespace
}  // namespace quelt_lib
