/*
 * Keeps the services' state in memory, each service behind its own mutex, so that a test can
 * script and inspect it while the application calls in from other threads. The keychain sends
 * read, write and remove through one opening step that records the call and may answer it before
 * the store is touched. Its scripted answers are used up one by one, while the failure text of the
 * other services stays in force until it is replaced or cleared with nullopt. A file watch belongs
 * to whoever asked for it; the watcher keeps a bare pointer to its data, which the watch's
 * destructor takes out again.
 */
#include "platform/headless/headless_services.hpp"

#include <algorithm>

namespace quelt_lib::platform::headless {

namespace {

KeychainResult refused(const char* message) { return KeychainResult{KeychainStatus::Error, {}, message}; }

// Searches the full length of the view, so a NUL in the middle is found: three characters a, NUL,
// b are caught, where a C string would seem to end after the a.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

// ---- HeadlessKeychain -------------------------------------------------------------------------

void HeadlessKeychain::answer_next(KeychainResult result) {
  std::lock_guard lock(mu_);
  scripted_.push_back(std::move(result));
}

// The lock is released before the notify, so a woken caller can take the mutex at once. Switching
// the hang on wakes waiters too, but they test the flag again and sleep on.
void HeadlessKeychain::hang(bool on) {
  {
    std::lock_guard lock(mu_);
    hanging_ = on;
  }
  hang_cv_.notify_all();
}

void HeadlessKeychain::outside_write(const std::string& service, const std::string& account,
                                     const std::string& secret, KeychainLayout layout) {
  std::lock_guard lock(mu_);
  // Goes past begin(), so the change is not recorded, waits for no hang and uses up no scripted
  // answer. An item that exists is overwritten.
  items_[{layout, service, account}] = secret;
}

void HeadlessKeychain::outside_remove(const std::string& service, const std::string& account,
                                      KeychainLayout layout) {
  std::lock_guard lock(mu_);
  items_.erase({layout, service, account});
}

std::optional<std::string> HeadlessKeychain::stored(const std::string& service, const std::string& account,
                                                    KeychainLayout layout) const {
  std::lock_guard lock(mu_);
  auto it = items_.find({layout, service, account});
  // nullopt means that there is no such item; an item with an empty secret comes back as an empty
  // string.
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::vector<HeadlessKeychain::Call> HeadlessKeychain::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The caller must hold `lock` on mu_. The wait lets go of it and takes it back, so on return the
// caller still holds it and can use the store. nullopt means go on to the store; a value is the
// final answer, and the store stays as it is.
std::optional<KeychainResult> HeadlessKeychain::begin(std::unique_lock<std::mutex>& lock, Op op,
                                                      std::string_view service, std::string_view account,
                                                      std::string_view secret, Deadline deadline,
                                                      KeychainLayout layout) {
  // Recorded before any check, so refused and timed-out calls appear in calls() as well.
  calls_.push_back(Call{op, std::string(service), std::string(account), layout});
  // Tested before the wait and the script, so a text with a NUL is refused at once even during a
  // hang, and the next scripted answer stays in the queue.
  if (holds_nul(service) || holds_nul(account) || holds_nul(secret)) return refused(kKeychainTextHoldsNul);
  // The flag is tested before any sleep, so without a hang a call passes even when its deadline is
  // already over. False means that the hang was still on at the deadline.
  if (hang_cv_.wait_until(lock, deadline, [&] { return !hanging_; }) == false) {
    return KeychainResult{KeychainStatus::Timeout, {}, kKeychainTimedOut};
  }
  // Looked at only after the wait: a timed-out call uses up no answer, and one queued during a
  // hang can still reach a call that was waiting.
  if (!scripted_.empty()) {
    KeychainResult next = std::move(scripted_.front());
    scripted_.pop_front();
    return next;
  }
  return std::nullopt;
}

KeychainResult HeadlessKeychain::read(std::string_view service, std::string_view account, Deadline deadline,
                                      KeychainLayout layout) {
  std::unique_lock lock(mu_);
  if (std::optional<KeychainResult> answer = begin(lock, Op::Read, service, account, {}, deadline, layout)) {
    return *answer;
  }
  auto it = items_.find({layout, std::string(service), std::string(account)});
  if (it == items_.end()) return KeychainResult{KeychainStatus::Absent, {}, {}};
  return KeychainResult{KeychainStatus::Ok, it->second, {}};
}

KeychainResult HeadlessKeychain::write(std::string_view service, std::string_view account, std::string_view secret,
                                       Deadline deadline, KeychainLayout layout) {
  std::unique_lock lock(mu_);
  if (std::optional<KeychainResult> answer = begin(lock, Op::Write, service, account, secret, deadline, layout)) {
    return *answer;
  }
  // Adds the item or replaces its secret. A refused, timed-out or scripted write has returned
  // above, so even a scripted Ok stores nothing.
  items_[{layout, std::string(service), std::string(account)}] = std::string(secret);
  return KeychainResult{KeychainStatus::Ok, {}, {}};
}

KeychainResult HeadlessKeychain::remove(std::string_view service, std::string_view account, Deadline deadline,
                                        KeychainLayout layout) {
  std::unique_lock lock(mu_);
  if (std::optional<KeychainResult> answer = begin(lock, Op::Remove, service, account, {}, deadline, layout)) {
    return *answer;
  }
  // erase returns the number of items removed, here 0 or 1, so removing the same item twice
  // answers Ok and then Absent.
  if (items_.erase({layout, std::string(service), std::string(account)}) == 0) {
    return KeychainResult{KeychainStatus::Absent, {}, {}};
  }
  return KeychainResult{KeychainStatus::Ok, {}, {}};
}

// ---- HeadlessKeepAwake ------------------------------------------------------------------------

bool HeadlessKeepAwake::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

bool HeadlessKeepAwake::shut() const {
  std::lock_guard lock(mu_);
  return shut_;
}

std::vector<bool> HeadlessKeepAwake::holds() const {
  std::lock_guard lock(mu_);
  return holds_;
}

void HeadlessKeepAwake::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}

// Only the step from free to held can fail. With an error set while held, hold(true) still
// succeeds, hold(false) succeeds and lets go, and the next hold(true) returns the error.
core::Status HeadlessKeepAwake::hold(bool wanted) {
  std::lock_guard lock(mu_);
  holds_.push_back(wanted);
  if (!wanted || shut_) {
    held_ = false;
    return {};
  }
  if (held_) return {};
  if (error_) return core::fail(*error_);
  held_ = true;
  return {};
}

// Final, as nothing resets shut_: later holds are recorded and succeed, but held() stays false.
void HeadlessKeepAwake::shut_down() {
  std::lock_guard lock(mu_);
  shut_ = true;
  held_ = false;
}

// ---- HeadlessTrash ----------------------------------------------------------------------------

std::vector<std::string> HeadlessTrash::trashed() const {
  std::lock_guard lock(mu_);
  return trashed_;
}

void HeadlessTrash::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}

core::Status HeadlessTrash::trash(const std::string& path) {
  std::lock_guard lock(mu_);
  // Checked before the path is noted, so a failed request is missing from trashed(); the launcher
  // records first and fails after.
  if (error_) return core::fail(*error_);
  trashed_.push_back(path);
  return {};
}

// ---- HeadlessLauncher -------------------------------------------------------------------------

std::vector<std::string> HeadlessLauncher::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void HeadlessLauncher::handle_scheme(std::string scheme) {
  std::lock_guard lock(mu_);
  schemes_.insert(std::move(scheme));
}

void HeadlessLauncher::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}

// Takes mu_ itself, so it must be called without the lock.
core::Status HeadlessLauncher::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  if (error_) return core::fail(*error_);
  return {};
}

core::Status HeadlessLauncher::open_uri(const std::string& uri) { return record("open_uri " + uri); }

core::Status HeadlessLauncher::open_path(const std::string& path) { return record("open_path " + path); }

bool HeadlessLauncher::handles_scheme(std::string_view scheme) {
  std::lock_guard lock(mu_);
  // The set's std::less<> compares the view directly, without building a string. The match is
  // exact: after "http" is named, "HTTP" is still not handled.
  return schemes_.find(scheme) != schemes_.end();
}

core::Status HeadlessLauncher::reveal(const std::string& item, const std::string& folder) {
  return record("reveal " + item + " " + folder);
}

// ---- HeadlessFileWatcher ----------------------------------------------------------------------

class HeadlessFileWatcher::Watch : public FileWatch {
 public:
  Watch(HeadlessFileWatcher& owner, std::unique_ptr<Running> running)
      : owner_(owner), running_(std::move(running)) {}
  // Takes the entry out of the list before running_ frees it, so fire() cannot meet a dead
  // pointer. A handler must not end a watch of this watcher on its own thread: fire() already
  // holds the mutex, which cannot be locked twice.
  ~Watch() override {
    std::lock_guard lock(owner_.mu_);
    std::erase(owner_.running_, running_.get());
  }

 private:
  HeadlessFileWatcher& owner_;
  std::unique_ptr<Running> running_;
};

std::vector<std::string> HeadlessFileWatcher::watching() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> roots;
  for (const Running* r : running_) roots.push_back(r->root);
  return roots;
}

bool HeadlessFileWatcher::fire(const std::string& root, const WatchEvent& event) {
  std::lock_guard lock(mu_);
  bool any = false;
  for (Running* r : running_) {
    // Roots are compared as text, so "/a" and "/a/" are different. Two watches of the same root
    // both get the event, in start order.
    if (r->root != root) continue;
    r->handler(event);
    any = true;
  }
  return any;
}

void HeadlessFileWatcher::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}

// The skip rule is not consulted; fire() passes on the event it is given, whatever folder it
// names.
core::Result<std::unique_ptr<FileWatch>> HeadlessFileWatcher::watch(std::string root, SkipFolder, Handler handler) {
  std::lock_guard lock(mu_);
  if (error_) return core::fail(*error_);
  // Lives on the heap so that its address, kept in running_, stays the same while the owning
  // pointer moves into the Watch.
  auto running = std::make_unique<Running>(Running{std::move(root), std::move(handler)});
  running_.push_back(running.get());
  return std::unique_ptr<FileWatch>(std::make_unique<Watch>(*this, std::move(running)));
}

void HeadlessSystemProxy::set_text(std::string text) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
}

std::string HeadlessSystemProxy::settings_text() {
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace quelt_lib::platform::headless
