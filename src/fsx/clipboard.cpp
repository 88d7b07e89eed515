#include "fsx/clipboard.hpp"

#include <thread>

namespace quelt_lib::fsx {

core::Status write_clipboard_text(const std::string& text, const ClipboardAttempt& attempt,
                                  const Sleeper& sleep) {
  core::Status last = attempt(text);
  if (last) return last;
  for (int k = 1; k <= 7; ++k) {
    std::chrono::milliseconds pause(20 * k);
    if (sleep) {
      sleep(pause);
    } else {
      // sleep_for resumes after a signal for the rest of the time.
      std::this_thread::sleep_for(pause);
    }
    last = attempt(text);
    if (last) return last;
  }
  return core::fail(kClipboardWriteFailed + last.error());
}

}  // namespace quelt_lib::fsx
