// The executable's half of the IPC bridge: calls from the page go to the dispatcher on a command
// thread of their own, never on the UI thread, and each gets exactly one settlement back.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "ipc/invoke.hpp"
#include "platform/platform.hpp"

namespace quelt_lib::platform {

// What the page's bridge reads back: {"ok":true,"value":<result>} resolves its promise with the
// result, {"ok":false,"error":"<message>"} rejects it with the message.
// A large answer's text is wrapped in its own buffer when that has room.
std::string settlement_text(InvokeAnswer answer);

// "Command <name> not found"
std::string command_not_found(std::string_view name);

// The page's native file and folder picker. A call of the bridge, not a command of the table:
// args {directory: bool, title?: string, defaultPath?: string}; answers the chosen path as a
// JSON string, or null when the dialog was cancelled.
inline constexpr std::string_view kDialogOpenCall = "plugin:dialog|open";

// One call as the page sent it: the arguments' JSON text, or the base64 text of raw bytes.
struct PageCall {
  std::string window_label;
  std::string name;
  std::string args;
  bool args_are_bytes = false;
};

using Dispatch = std::function<bool(Invoke)>;
using Settle = std::function<void(std::string settlement)>;

class CommandThread {
 public:
  // `dialogs` answers kDialogOpenCall and must outlive every call; without it that call is
  // handed to `dispatch` like any other name.
  explicit CommandThread(Dispatch dispatch, Dialogs* dialogs = nullptr);
  // Runs what is queued, then ends the thread.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Returns at once. `settle` is called exactly once, from whichever thread ends the call: with
  // the command's answer, "Command <name> not found", the reason the arguments cannot be read, or
  // an error when the command dropped the call without answering.
  void submit(PageCall call, Settle settle);

 private:
  struct Job {
    PageCall call;
    Settle settle;
  };
  void loop();
  void run(Job job);

  Dispatch dispatch_;
  Dialogs* dialogs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quelt_lib::platform
