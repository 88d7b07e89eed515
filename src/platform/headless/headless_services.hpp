// In-memory stand-ins for the system's services: they record what the application asks and answer
// from a script, so tests can drive the keychain, keep-awake, the Trash, the desktop's handlers and
// folder watches without touching the machine.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/services.hpp"

namespace quelt_lib::platform::headless {

class HeadlessKeychain : public Keychain {
 public:
  enum class Op { Read, Write, Remove };
  struct Call {
    Op op;
    std::string service;
    std::string account;  // the secret is never recorded
    KeychainLayout layout = KeychainLayout::Own;
  };

  // The next calls answer these, in order, instead of touching the store.
  void answer_next(KeychainResult result);
  // While on, calls answer nothing until their deadline, then Timeout, as a store that hangs.
  void hang(bool on);
  // Another program changing the store between our calls.
  // Items of the two layouts are apart, as they are in a real store.
  void outside_write(const std::string& service, const std::string& account, const std::string& secret,
                     KeychainLayout layout = KeychainLayout::Own);
  void outside_remove(const std::string& service, const std::string& account,
                      KeychainLayout layout = KeychainLayout::Own);
  std::optional<std::string> stored(const std::string& service, const std::string& account,
                                    KeychainLayout layout = KeychainLayout::Own) const;
  std::vector<Call> calls() const;

  KeychainResult read(std::string_view service, std::string_view account, Deadline deadline,
                      KeychainLayout layout = KeychainLayout::Own) override;
  KeychainResult write(std::string_view service, std::string_view account, std::string_view secret,
                       Deadline deadline, KeychainLayout layout = KeychainLayout::Own) override;
  KeychainResult remove(std::string_view service, std::string_view account, Deadline deadline,
                        KeychainLayout layout = KeychainLayout::Own) override;

 private:
  using Key = std::tuple<KeychainLayout, std::string, std::string>;
  // Records the call; the scripted, refused or timed-out answer when there is one.
  std::optional<KeychainResult> begin(std::unique_lock<std::mutex>& lock, Op op, std::string_view service,
                                      std::string_view account, std::string_view secret, Deadline deadline,
                                      KeychainLayout layout);

  mutable std::mutex mu_;
  std::condition_variable hang_cv_;
  std::map<Key, std::string> items_;
  std::deque<KeychainResult> scripted_;
  bool hanging_ = false;
  std::vector<Call> calls_;
};

class HeadlessKeepAwake : public KeepAwake {
 public:
  bool held() const;
  bool shut() const;
  std::vector<bool> holds() const;  // every hold(wanted), in order
  void fail_with(std::optional<std::string> error);  // later holds of true fail; nothing is held

  core::Status hold(bool wanted) override;
  void shut_down() override;

 private:
  mutable std::mutex mu_;
  bool held_ = false;
  bool shut_ = false;
  std::vector<bool> holds_;
  std::optional<std::string> error_;
};

class HeadlessTrash : public Trash {
 public:
  std::vector<std::string> trashed() const;  // successful ones, in order; the files stay
  void fail_with(std::optional<std::string> error);

  core::Status trash(const std::string& path) override;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> trashed_;
  std::optional<std::string> error_;
};

class HeadlessLauncher : public Launcher {
 public:
  // "open_uri <uri>", "open_path <path>", "reveal <item> <folder>", in call order, failed ones too.
  std::vector<std::string> calls() const;
  void handle_scheme(std::string scheme);  // none is handled until named here
  void fail_with(std::optional<std::string> error);

  core::Status open_uri(const std::string& uri) override;
  core::Status open_path(const std::string& path) override;
  bool handles_scheme(std::string_view scheme) override;
  core::Status reveal(const std::string& item, const std::string& folder) override;

 private:
  core::Status record(std::string call);

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::set<std::string, std::less<>> schemes_;
  std::optional<std::string> error_;
};

// Its watches must end before it does.
class HeadlessFileWatcher : public FileWatcher {
 public:
  // The roots of the watches that run now, in start order.
  std::vector<std::string> watching() const;
  // Hands `event` to the handler of every running watch of `root`, on the calling thread as if
  // from the watch's own. False when none runs.
  bool fire(const std::string& root, const WatchEvent& event);
  void fail_with(std::optional<std::string> error);

  core::Result<std::unique_ptr<FileWatch>> watch(std::string root, SkipFolder skip, Handler handler) override;

 private:
  struct Running {
    std::string root;
    Handler handler;
  };
  class Watch;

  // Held while a handler runs, so that a watch that ends waits for it.
  mutable std::mutex mu_;
  std::vector<Running*> running_;
  std::optional<std::string> error_;
};

// Answers the text it was last given ("" until then).
class HeadlessSystemProxy : public SystemProxy {
 public:
  void set_text(std::string text);
  std::string settings_text() override;

 private:
  std::mutex mu_;
  std::string text_;
};

class HeadlessServices : public ServiceSet<HeadlessKeychain, HeadlessKeepAwake, HeadlessTrash, HeadlessLauncher,
                                           HeadlessFileWatcher, HeadlessSystemProxy> {
 public:
  HeadlessKeychain& headless_keychain() { return keychain_; }
  HeadlessKeepAwake& headless_keep_awake() { return keep_awake_; }
  HeadlessTrash& headless_trash() { return trash_; }
  HeadlessLauncher& headless_launcher() { return launcher_; }
  HeadlessFileWatcher& headless_file_watcher() { return file_watcher_; }
  HeadlessSystemProxy& headless_system_proxy() { return system_proxy_; }
};

// Installs `services` for its lifetime, then puts back the system's own.
class ScopedServices {
 public:
  explicit ScopedServices(Services& services) { install_services(&services); }
  ~ScopedServices() { install_services(nullptr); }
  ScopedServices(const ScopedServices&) = delete;
  ScopedServices& operator=(const ScopedServices&) = delete;
};

}  // namespace quelt_lib::platform::headless
