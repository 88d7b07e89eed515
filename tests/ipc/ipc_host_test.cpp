// The executable's half of the bridge: every call of the page reaches the dispatcher on the
// command thread and is settled exactly once, whatever the dispatcher does with it.
#include "ipc/ipc_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/thread.hpp"
#include "platform/headless/headless_app.hpp"

namespace quelt_lib::platform {
namespace {

namespace json = core::json;

// Collects settlements; waits with a generous bound so that a lost call fails instead of hanging.
class Settlements {
 public:
  // The callback keeps a pointer to this object, so the tests declare Settlements ahead of the
  // block that holds the CommandThread.
  Settle settle(std::string label) {
    return [this, label](std::string text) {
      {
        // The inner scope releases the mutex before the notify, so a woken waiter does not run
        // straight into a lock that is still held.
        std::lock_guard lock(mu_);
        got_.push_back({label, std::move(text)});
      }
      cv_.notify_all();
    };
  }
  // Returns false when the time runs out. It accepts more than `count` settlements, so a call
  // settled twice does not show here but in the size of all().
  bool wait_for(size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= count; });
  }
  // Returns a copy in order of arrival, so callers can go through it without the lock.
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> got_;
};

// The final false marks the arguments as JSON text; true would mark them as base64 for raw bytes.
PageCall call(std::string name, std::string args = "{}") {
  return PageCall{"main", std::move(name), std::move(args), false};
}

TEST(Settlement, CarriesTheAnswerForThePage) {
  struct Case {
    InvokeAnswer answer;
    const char* text;
  };
  // A successful payload is already JSON and goes in unchanged, with an empty one becoming null.
  // An error is plain text, so it is quoted and escaped, and a byte that is not valid UTF-8 is
  // replaced by U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {{true, R"({"a":[1,2]})"}, R"({"ok":true,"value":{"a":[1,2]}})"},
      {{true, "null"}, R"({"ok":true,"value":null})"},
      {{true, ""}, R"({"ok":true,"value":null})"},
      {{true, R"("text")"}, R"({"ok":true,"value":"text"})"},
      {{false, "未选择项目"}, R"({"ok":false,"error":"未选择项目"})"},
      {{false, "say \"no\"\n"}, R"({"ok":false,"error":"say \"no\"\n"})"},
      {{false, std::string("bad \xFF byte")}, "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(settlement_text(c.answer), c.text) << c.answer.payload;
  // A payload with room to spare is wrapped inside its own buffer: the same text.
  std::string roomy = R"(["a"])";
  // The wrapped text is 25 characters: 19 before the payload, 5 of payload and the closing brace.
  // It fits in 64, and the std::move below hands over that buffer, where a copy need not keep the
  // spare capacity.
  roomy.reserve(64);
  EXPECT_EQ(settlement_text(InvokeAnswer{true, std::move(roomy)}), R"({"ok":true,"value":["a"]})");
  EXPECT_EQ(command_not_found("get_config"), "Command get_config not found");
}

// What the fake dispatcher does with a call, and what the page must get back.
struct DispatchCase {
  const char* what;
  PageCall call;
  // Returning false means there is no such command. Returning true promises nothing about an
  // answer, which travels through the Invoke's resolve.
  std::function<bool(Invoke)> dispatch;
  std::string settlement;
};

TEST(CommandThread, SettlesEachCallExactlyOnce) {
  // Declared ahead of the cases because one of their lambdas captures it by reference.
  std::vector<std::thread> late;  // answers that come from elsewhere, after dispatch returned
  const DispatchCase cases[] = {
      {"answered at once", call("get_config"),
       [](Invoke i) {
         i.resolve({true, R"({"projects":[]})"});
         return true;
       },
       R"({"ok":true,"value":{"projects":[]}})"},
      {"failed", call("add_project"),
       [](Invoke i) {
         i.resolve({false, "目录不存在"});
         return true;
       },
       R"({"ok":false,"error":"目录不存在"})"},
      {"answered later from another thread", call("slow"),
       [&late](Invoke i) {
         // The thread takes its own copy of resolve, since the Invoke ends with this lambda. The
         // dropped case below also returns true, but keeps no copy, and so is settled with an
         // error.
         late.emplace_back([r = i.resolve] { r({true, "42"}); });
         return true;
       },
       R"({"ok":true,"value":42})"},
      {"no such command", call("nope"), [](Invoke) { return false; },
       R"({"ok":false,"error":"Command nope not found"})"},
      {"answered twice", call("twice"),
       [](Invoke i) {
         // The second answer has to be swallowed: the page sees 1, and the settlement count stays
         // at one.
         i.resolve({true, "1"});
         i.resolve({true, "2"});
         return true;
       },
       R"({"ok":true,"value":1})"},
      {"answered and then reported unknown", call("confused"),
       [](Invoke i) {
         // The answer already given wins over the false that follows, so no "not found" error may
         // be sent after it.
         i.resolve({true, "1"});
         return false;
       },
       R"({"ok":true,"value":1})"},
      {"dropped without an answer", call("dropped"), [](Invoke) { return true; },
       R"({"ok":false,"error":"Command dropped ended without an answer"})"},
      {"dispatcher threw", call("thrower"),
       [](Invoke) -> bool { throw std::runtime_error("boom"); },
       R"({"ok":false,"error":"boom"})"},
  };
  for (const DispatchCase& c : cases) {
    Settlements settled;
    {
      // The CommandThread lives only in this block, and the count is taken after it is gone, so a
      // second settlement made up to that point is counted too.
      CommandThread commands(c.dispatch);
      commands.submit(c.call, settled.settle(c.what));
      ASSERT_TRUE(settled.wait_for(1)) << c.what;
      // A std::thread destroyed while still joinable terminates the program, so the threads are
      // joined before the vector is cleared for the next case.
      for (std::thread& t : late) t.join();
      late.clear();
    }
    std::vector<std::pair<std::string, std::string>> all = settled.all();
    ASSERT_EQ(all.size(), 1u) << c.what;
    EXPECT_EQ(all[0].second, c.settlement) << c.what;
  }
}

TEST(CommandThread, HandsTheDispatcherReadArguments) {
  std::mutex mu;
  std::vector<Invoke> seen;
  auto record = [&](Invoke i) {
    // Resolving comes first because the Invoke is moved into `seen` afterwards. The second
    // settlement can therefore arrive before its push_back, which is why `seen` is read only once
    // the CommandThread has been destroyed.
    i.resolve({true, "null"});
    std::lock_guard lock(mu);
    seen.push_back(std::move(i));
    return true;
  };
  Settlements settled;
  {
    CommandThread commands(record);
    commands.submit(PageCall{"main", "rename", R"({"title":"a","title":"b","n":3})", false},
                    settled.settle("json"));
    // "\x89PNG" in base64: the page sent raw bytes.
    commands.submit(PageCall{"main", "upload", "iVBORw==", true}, settled.settle("bytes"));
    ASSERT_TRUE(settled.wait_for(2));
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "rename");
  EXPECT_EQ(seen[0].window_label, "main");
  // The arguments are a variant: a json::Value for JSON text, a std::string for raw bytes. get_if
  // gives null for the other alternative, so each pointer is asserted before it is used.
  const auto* args = std::get_if<json::Value>(&seen[0].args);
  ASSERT_NE(args, nullptr);
  ASSERT_TRUE(args->is_object());
  // A key written twice keeps its last value, as the command layer expects.
  ASSERT_EQ(args->members().size(), 2u);
  EXPECT_EQ(args->find("title")->str(), "b");
  EXPECT_EQ(args->find("n")->uint_value(), 3u);
  const auto* bytes = std::get_if<std::string>(&seen[1].args);
  ASSERT_NE(bytes, nullptr);
  // Eight base64 characters with two of padding decode to four bytes: 0x89, P, N and G.
  EXPECT_EQ(*bytes, "\x89PNG");
}

TEST(CommandThread, RefusesArgumentsItCannotRead) {
  // Written on the command thread if at all, and read after the block, once that thread's owner is
  // gone.
  bool dispatched = false;
  Settlements settled;
  {
    CommandThread commands([&](Invoke i) {
      dispatched = true;
      i.resolve({true, "null"});
      return true;
    });
    // The JSON breaks off after the colon, and the second call's text has a space and an
    // exclamation mark, which are outside the base64 alphabet. Both must be settled with an error
    // without reaching the dispatcher.
    commands.submit(PageCall{"main", "broken", "{\"a\":", false}, settled.settle("json"));
    commands.submit(PageCall{"main", "broken_bytes", "not base64!", true}, settled.settle("b64"));
    ASSERT_TRUE(settled.wait_for(2));
  }
  EXPECT_FALSE(dispatched);
  for (const auto& [label, text] : settled.all()) {
    // rfind with position 0 tests for a prefix. The prefix stops after "broken", which also begins
    // "broken_bytes", so one check serves both calls and leaves the parser's own wording open.
    EXPECT_EQ(text.rfind(R"({"ok":false,"error":"invalid args for command broken)", 0), 0u)
        << label << ": " << text;
  }
}

TEST(CommandThread, RunsCallsInOrderOffTheSubmittingThread) {
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::string> threads;
  // Taken on the test's thread, the one that submits, so that the dispatcher can compare its own
  // thread with it.
  std::thread::id submitter = std::this_thread::get_id();
  bool on_submitter = false;
  Settlements settled;
  {
    CommandThread commands([&](Invoke i) {
      {
        // The lock is dropped before resolve, so the settlement callback does not run with the
        // test's mutex held.
        std::lock_guard lock(mu);
        order.push_back(i.name);
        threads.push_back(core::current_thread_name());
        if (std::this_thread::get_id() == submitter) on_submitter = true;
      }
      i.resolve({true, "null"});
      return true;
    });
    for (const char* name : {"first", "second", "third", "fourth"}) {
      commands.submit(call(name), settled.settle(name));
    }
    ASSERT_TRUE(settled.wait_for(4));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "fourth"}));
  EXPECT_FALSE(on_submitter);
  for (const std::string& name : threads) EXPECT_EQ(name, "quelt-ipc");
}

TEST(CommandThread, RealDispatcherReportsUnknownCommands) {
  Settlements settled;
  {
    // With the real command table behind it, a false return from dispatch_command has to become
    // the same "not found" error as with the fake dispatchers.
    CommandThread commands(dispatch_command);
    commands.submit(call("no_such_command_here"), settled.settle("unknown"));
    ASSERT_TRUE(settled.wait_for(1));
  }
  EXPECT_EQ(settled.all().at(0).second,
            R"({"ok":false,"error":"Command no_such_command_here not found"})");
}

// The page's picker goes to the platform's dialogs, never to the command table.
TEST(DialogCall, AsksThePlatformAndAnswersThePathOrNull) {
  using Kind = headless::HeadlessDialogs::Kind;
  struct Case {
    const char* what;
    std::string args;
    std::optional<std::string> scripted;  // nullopt: the user cancels
    Kind kind;
    std::string title;
    std::string start_folder;
    std::string settlement;
  };
  // Cancelling is a success with the value null, not an error. A title that is null or left out
  // reaches the dialog as an empty string, and `multiple` still yields a single path, not an
  // array.
  const Case cases[] = {
      {"a folder, with title and start", R"({"directory":true,"title":"选择项目文件夹","defaultPath":"/srv"})",
       "/home/u/my \"proj\"/项目", Kind::Folder, "选择项目文件夹", "/srv",
       R"({"ok":true,"value":"/home/u/my \"proj\"/项目"})"},
      {"a folder, cancelled", R"({"directory":true})", std::nullopt, Kind::Folder, "", "",
       R"({"ok":true,"value":null})"},
      {"a file", R"({"directory":false,"title":null})", "/tmp/notes.md", Kind::File, "", "",
       R"({"ok":true,"value":"/tmp/notes.md"})"},
      {"no directory member picks a file", R"({"defaultPath":"/opt","multiple":true})", "/opt/a",
       Kind::File, "", "/opt", R"({"ok":true,"value":"/opt/a"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    headless::HeadlessDialogs dialogs;
    // The answer is scripted before the call is submitted, because the dialog may be asked as soon
    // as submit runs. A new HeadlessDialogs for each case keeps calls() to that case's single
    // entry.
    dialogs.answer_pick(c.kind, c.scripted);
    Settlements settled;
    bool dispatched = false;
    {
      // The assignment is also the return value, so a call that went astray would set the flag and
      // be claimed without an answer, failing the settlement check as well.
      CommandThread commands([&](Invoke) { return dispatched = true; }, &dialogs);
      commands.submit(call(std::string(kDialogOpenCall), c.args), settled.settle(c.what));
      ASSERT_TRUE(settled.wait_for(1));
    }
    EXPECT_EQ(settled.all().at(0).second, c.settlement);
    EXPECT_FALSE(dispatched);
    std::vector<headless::HeadlessDialogs::Call> asked = dialogs.calls();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, c.kind);
    EXPECT_EQ(asked[0].pick.title, c.title);
    EXPECT_EQ(asked[0].pick.start_folder, c.start_folder);
  }
}

TEST(DialogCall, UnreadableOptionsAreRefusedWithoutADialog) {
  struct Case {
    PageCall call;
    std::string settlement;
  };
  const std::string name(kDialogOpenCall);
  // One case for each refusal: a wrong type for `directory`, a wrong type for `title`, JSON that
  // is not an object, and raw bytes. The first two errors name the member, the others name
  // `options` as a whole.
  const Case cases[] = {
      {call(name, R"({"directory":"yes"})"),
       R"({"ok":false,"error":"invalid args `directory` for command `plugin:dialog|open`: invalid type: string \"yes\", expected a boolean"})"},
      {call(name, R"({"directory":true,"title":7})"),
       R"({"ok":false,"error":"invalid args `title` for command `plugin:dialog|open`: invalid type: integer `7`, expected a string"})"},
      {call(name, "[true]"),
       R"({"ok":false,"error":"invalid args `options` for command `plugin:dialog|open`: expected an object"})"},
      {PageCall{"main", name, "AAEC", true},
       R"({"ok":false,"error":"invalid args `options` for command `plugin:dialog|open`: expected an object"})"},
  };
  headless::HeadlessDialogs dialogs;
  // A path is scripted so that a dialog opened by mistake would settle with a value and not with
  // the expected error.
  dialogs.answer_pick(headless::HeadlessDialogs::Kind::Folder, "/never/shown");
  Settlements settled;
  {
    CommandThread commands([](Invoke) { return false; }, &dialogs);
    for (const Case& c : cases) commands.submit(c.call, settled.settle(c.call.args));
    ASSERT_TRUE(settled.wait_for(std::size(cases)));
  }
  // Compares by position, so the refusals must also arrive in the order the calls were submitted.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(settled.all().at(i).second, cases[i].settlement) << cases[i].call.args;
  }
  EXPECT_TRUE(dialogs.calls().empty());
}

// The queue is not held up while the user looks at a dialog.
TEST(DialogCall, CommandsRunWhileADialogIsOpen) {
  // Stands in for a user who leaves the folder dialog open: the pick does not return until
  // release() is called.
  class BlockingDialogs : public headless::HeadlessDialogs {
   public:
    std::optional<std::string> pick_folder(const PickOptions&) override {
      std::unique_lock lock(mu);
      // The wait is bounded, so a test that stops at a failed assertion before release() still
      // lets the pick finish. The result is ignored, and "/picked" is returned either way.
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
      return "/picked";
    }
    void release() {
      {
        std::lock_guard lock(mu);
        released = true;
      }
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  // Declared outside the block because the CommandThread is given a pointer to it.
  BlockingDialogs dialogs;
  Settlements settled;
  {
    CommandThread commands(
        [](Invoke i) {
          i.resolve(InvokeAnswer{true, "1"});
          return true;
        },
        &dialogs);
    commands.submit(call(std::string(kDialogOpenCall), R"({"directory":true})"),
                    settled.settle("dialog"));
    commands.submit(call("get_config"), settled.settle("command"));
    // The dialog was submitted first, yet the first settlement must be the command's. If the pick
    // held up the queue, get_config could not be answered before release(), and this wait would
    // run towards its limit.
    ASSERT_TRUE(settled.wait_for(1));
    EXPECT_EQ(settled.all().at(0).first, "command");
    dialogs.release();
    // The count includes the command's settlement, so 2 means that the dialog has now answered as
    // well, at index 1.
    ASSERT_TRUE(settled.wait_for(2));
  }
  EXPECT_EQ(settled.all().at(1).second, R"({"ok":true,"value":"/picked"})");
}

TEST(DialogCall, WithoutDialogsTheNameIsJustAnUnknownCommand) {
  Settlements settled;
  {
    // No dialogs are passed here, so the picker's name gets no special treatment and goes to the
    // dispatcher like any other call.
    CommandThread commands(dispatch_command);
    commands.submit(call(std::string(kDialogOpenCall), R"({"directory":true})"),
                    settled.settle("no dialogs"));
    ASSERT_TRUE(settled.wait_for(1));
  }
  EXPECT_EQ(settled.all().at(0).second,
            R"({"ok":false,"error":"Command plugin:dialog|open not found"})");
}

}  // namespace
}  // namespace quelt_lib::platform
