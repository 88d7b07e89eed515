// The page's calls as the window hands them over: through the command thread to the dispatcher and
// the real bodies. A terminal whose program stopped reading holds up its own writes only.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "account_switch/account_switch_store.hpp"
#include "app/settings_commands.hpp"
#include "core/fs.hpp"
#include "ipc/command_table.hpp"
#include "ipc/ipc_host.hpp"
#include "terminals/commands.hpp"
#include "terminals/pty_control.hpp"
#include "pty/pty_session.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"
#include "support/temp_home.hpp"

namespace quelt_lib {
namespace {

using namespace std::chrono_literals;

// Settlements by label, waited for with a deadline.
class Settled {
 public:
  platform::Settle settle(std::string label) {
    return [this, label](std::string text) {
      std::lock_guard lock(mu_);
      texts_[label] = std::move(text);
      cv_.notify_all();
    };
  }
  bool wait(const std::string& label, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return texts_.contains(label); });
  }
  std::string text(const std::string& label) {
    std::lock_guard lock(mu_);
    return texts_[label];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> texts_;
};

class StalledTerminal : public ::testing::Test {
 protected:
  StalledTerminal() {
    registry_->manage(app_);
    registry_->manage(account_switch::make_account_switch_store(core::app_data_dir(), core::home_dir()));
    previous_ = replace_app_registry(registry_);
    terminals::install_terminal_commands();
    install_settings_commands();
  }
  ~StalledTerminal() override {
    terminals::stop_all_ptys(*app_);
    for (const CommandEntry& e : command_table()) install_command_body(e.name, nullptr);
    replace_app_registry(previous_);
    if (reader_ >= 0) ::close(reader_);
  }

  // A terminal whose input goes into a pipe that nothing reads until `drain`.
  void put_terminal(const std::string& tabId) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    reader_ = fds[0];
    auto session = std::make_shared<pty::PtySession>();
    session->writer = std::make_shared<pty::PtyWriter>(core::UniqueFd(fds[1]));
    session->ptyGen = pty::next_pty_gen();
    std::lock_guard lock(app_->sessions->mu);
    app_->sessions->value[tabId] = session;
  }

  // Reads the pipe until `size` bytes came or two seconds passed.
  std::string drain(size_t size) {
    std::string got;
    char buffer[65536];
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (got.size() < size && std::chrono::steady_clock::now() < until) {
      ssize_t n = ::read(reader_, buffer, sizeof buffer);
      if (n > 0) {
        got.append(buffer, static_cast<size_t>(n));
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return got;
  }

  quelt_test::TempHome home_;
  std::shared_ptr<AppState> app_ = std::make_shared<AppState>(Config{});
  std::shared_ptr<StateRegistry> registry_ = std::make_shared<StateRegistry>();
  std::shared_ptr<StateRegistry> previous_;
  int reader_ = -1;
};

TEST_F(StalledTerminal, OtherCallsAnswerAtOnceAndItsWritesLandInOrderAfterwards) {
  put_terminal("stalled");
  const std::string fill(1 << 20, 'x');  // far more than a pipe holds
  Settled settled;
  platform::CommandThread commands(dispatch_command);
  commands.submit({"main", "pty_write", R"({"tabId":"stalled","data":")" + fill + R"("})", false},
                  settled.settle("fill"));
  commands.submit({"main", "pty_write", R"({"tabId":"stalled","data":"B"})", false}, settled.settle("after"));
  commands.submit({"main", "get_config", "{}", false}, settled.settle("config"));

  ASSERT_TRUE(settled.wait("config", 1s)) << "get_config waited behind the stalled terminal";
  EXPECT_TRUE(settled.text("config").starts_with(R"({"ok":true,"value":{)")) << settled.text("config");
  EXPECT_FALSE(settled.wait("fill", 0ms));

  // Once the program reads again, the writes go through in the order they were made.
  const std::string got = drain(fill.size() + 1);
  EXPECT_EQ(got.size(), fill.size() + 1);
  EXPECT_TRUE(got == fill + "B") << "the second write cut into the first";
  ASSERT_TRUE(settled.wait("fill", 2s));
  ASSERT_TRUE(settled.wait("after", 2s));
  EXPECT_EQ(settled.text("fill"), R"({"ok":true,"value":null})");
  EXPECT_EQ(settled.text("after"), R"({"ok":true,"value":null})");
}

}  // namespace
}  // namespace quelt_lib
