// Plain text onto the system clipboard, retried while another application holds it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/result.hpp"

namespace quelt_lib::fsx {

inline constexpr const char* kClipboardWriteFailed = "剪贴板写入失败(重试 8 次仍被占用): ";

// One attempt of the platform clipboard: clear it and put the text on as one plain-text item.
using ClipboardAttempt = std::function<core::Status(const std::string& text)>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Up to eight attempts, 20, 40 … 140 ms apart (560 ms at most). After the last failure:
// kClipboardWriteFailed and the last failure. `sleep` defaults to a real sleep.
core::Status write_clipboard_text(const std::string& text, const ClipboardAttempt& attempt,
                                  const Sleeper& sleep = {});

}  // namespace quelt_lib::fsx
