// The phone's side of the terminals: viewers, the tail replay, subscriptions and their bounded
// backlog, and phone input.
#include <functional>

#include "core/ids.hpp"
#include "terminals/phone.hpp"
#include "terminals/pty_control.hpp"
#include "terminal_fixture.hpp"

namespace quelt_test {
namespace {

namespace terminals = quelt_lib::terminals;

// Exercises what a phone does with a tab: viewing it, replaying its tail, subscribing to its
// output and typing into it. Much of this runs without a child, on tables keyed by tab id that the
// tests fill directly or through feed(). Attaching leaves the sending end in the subscriber table
// and gives the caller the receiver, and detaching takes that sender out again. A receiver whose
// bounded backlog overflows is owed the tail, which pty_catch_up_tail hands over before live
// chunks go on. The counter test starts real children, and the input test writes to a fake
// session.
class PhoneTest : public TerminalTest {};

TEST_F(PhoneTest, TheLastViewerToLeaveAsksTheDesktopToRefit) {
  terminals::pty_release_viewer(*app, "t");  // no viewer: nothing
  EXPECT_TRUE(ui.events().empty());
  terminals::pty_mark_viewer(*app, "t");
  terminals::pty_mark_viewer(*app, "t");
  {
    std::lock_guard lock(app->phoneViewers->mu);
    // Viewers are counted, not flagged, so two marks need two releases before the tab counts as
    // unwatched.
    EXPECT_EQ(app->phoneViewers->value.at("t"), 2u);
  }
  terminals::pty_release_viewer(*app, "t");
  EXPECT_TRUE(ui.events().empty());
  // This release brings the count to 0: the entry goes and the desktop gets its one refit event.
  terminals::pty_release_viewer(*app, "t");
  ASSERT_EQ(ui.events().size(), 1u);
  EXPECT_EQ(ui.events()[0].name, "mobile-inbound");
  EXPECT_EQ(ui.events()[0].json, R"({"kind":"refit","tabId":"t"})");
  std::lock_guard lock(app->phoneViewers->mu);
  EXPECT_FALSE(app->phoneViewers->value.contains("t"));
}

TEST_F(PhoneTest, TailSnapshotAndItsHalvesInPlace) {
  EXPECT_EQ(terminals::pty_tail_snapshot(*app, "t"), "");
  {
    std::lock_guard lock(app->outputTails->mu);
    app->outputTails->value["t"].append(std::string(262144, 'a'));
    // One byte beyond the full capacity drops the oldest a, so the tail keeps its size and ends in
    // z.
    app->outputTails->value["t"].append("z");
  }
  const std::string tail = terminals::pty_tail_snapshot(*app, "t");
  EXPECT_EQ(tail.size(), 262144u);
  EXPECT_EQ(tail.back(), 'z');
  EXPECT_EQ(terminals::pty_tail_size(*app, "t"), tail.size());
  std::string halves;
  // The tail arrives as two views, the older part first, and joining them gives the snapshot. They
  // are copied inside the callback because a string_view owns nothing.
  EXPECT_TRUE(terminals::pty_read_tail(*app, "t", [&](std::string_view older, std::string_view newer) {
    halves.append(older).append(newer);
  }));
  EXPECT_TRUE(halves == tail);
  EXPECT_EQ(terminals::pty_tail_size(*app, "none"), 0u);
  // For a tab without a tail the callback must not run at all; FAIL() would report it if it did.
  EXPECT_FALSE(terminals::pty_read_tail(*app, "none", [](std::string_view, std::string_view) { FAIL(); }));
}

TEST_F(PhoneTest, DetachRemovesOnlyThatSubscriberAndTheLastTakesTheEntry) {
  terminals::PhoneSubscription a = terminals::pty_attach_subscriber(*app, "t");
  terminals::PhoneSubscription b = terminals::pty_attach_subscriber(*app, "t");
  EXPECT_EQ(b.id, a.id + 1);
  // Neither an unknown id on the right tab nor a real id on another tab may remove anything.
  terminals::pty_detach_subscriber(*app, "t", b.id + 100);
  terminals::pty_detach_subscriber(*app, "other", a.id);
  {
    std::lock_guard lock(app->phoneSubscribers->mu);
    EXPECT_EQ(app->phoneSubscribers->value.at("t").size(), 2u);
  }
  terminals::pty_detach_subscriber(*app, "t", a.id);
  {
    std::lock_guard lock(app->phoneSubscribers->mu);
    ASSERT_EQ(app->phoneSubscribers->value.at("t").size(), 1u);
    EXPECT_EQ(app->phoneSubscribers->value.at("t")[0].id, b.id);
  }
  terminals::pty_detach_subscriber(*app, "t", b.id);
  std::lock_guard lock(app->phoneSubscribers->mu);
  EXPECT_FALSE(app->phoneSubscribers->value.contains("t"));
}

// The receiver is told the output ended only once its subscription has gone from the tab.
TEST_F(PhoneTest, ASubscriptionStaysOpenUntilItIsDetached) {
  terminals::PhoneSubscription sub = terminals::pty_attach_subscriber(*app, "t");
  std::string chunk;
  // Timeout means open but empty, as opposed to Closed, which says that nothing more will come.
  EXPECT_EQ(sub.receiver.try_receive(chunk), quelt_lib::pty::Received::Timeout);
  {
    std::lock_guard lock(app->phoneSubscribers->mu);
    ASSERT_TRUE(app->phoneSubscribers->value.at("t")[0].send("out"));
  }
  // Detaching removes the sending end, but the chunk queued before it is still delivered ahead of
  // Closed.
  terminals::pty_detach_subscriber(*app, "t", sub.id);
  EXPECT_EQ(sub.receiver.try_receive(chunk), quelt_lib::pty::Received::Item);
  EXPECT_EQ(chunk, "out");
  EXPECT_EQ(sub.receiver.try_receive(chunk), quelt_lib::pty::Received::Closed);
}

// Output as the reader hands it on: into the tail, then to every phone, under the tail's lock.
void feed(quelt_lib::AppState& app, const std::string& tab, std::string_view bytes) {
  std::lock_guard tails(app.outputTails->mu);
  app.outputTails->value[tab].append(bytes);
  // Taken inside the tail's lock, in that order. Holding both keeps anyone who takes the tail's
  // lock from seeing bytes there that the phones have not been sent yet.
  std::lock_guard subscribers(app.phoneSubscribers->mu);
  for (auto& s : app.phoneSubscribers->value[tab]) (void)s.send(bytes);
}

// A phone that falls behind by more than its bound costs no more than that: the backlog is
// dropped, and the phone gets the tail as it stands, then exactly the output after it.
TEST_F(PhoneTest, ABacklogPastItsBoundIsDroppedForTheTailAnew) {
  using quelt_lib::pty::Received;
  for (bool endsBehind : {false, true}) {
    SCOPED_TRACE(endsBehind ? "the tab ends while the phone is behind" : "the phone catches up");
    {
      // Clears what the first pass left in the tail, which would otherwise turn up in the second
      // pass's catch-up.
      std::lock_guard lock(app->outputTails->mu);
      app->outputTails->value.erase("t");
    }
    terminals::PhoneSubscription sub = terminals::pty_attach_subscriber(*app, "t", 10);
    std::string chunk;
    feed(*app, "t", "ab\n");
    feed(*app, "t", "cd");
    // Nothing has been dropped yet, so no tail is owed and the queued chunks stay as they are.
    EXPECT_FALSE(terminals::pty_catch_up_tail(*app, "t", sub.receiver));
    ASSERT_EQ(sub.receiver.try_receive(chunk), Received::Item);
    EXPECT_EQ(chunk, "ab\n");
    feed(*app, "t", "0123456789");  // 2 + 10 > 10
    // These 2 bytes would fit the bound by themselves, but while the tail is owed nothing is
    // queued; they reach the phone as part of it.
    feed(*app, "t", "ef");
    EXPECT_EQ(sub.receiver.try_receive(chunk), Received::Timeout);
    if (endsBehind) terminals::pty_detach_subscriber(*app, "t", sub.id);
    EXPECT_EQ(sub.receiver.try_receive(chunk), Received::Timeout);  // the tail is still owed
    // The catch-up holds "cd", which was dropped from the queue, and the two chunks that came
    // after it, but not "ab\n", which the phone had already taken. The debt is paid once: a second
    // call gives nothing.
    EXPECT_EQ(terminals::pty_catch_up_tail(*app, "t", sub.receiver), std::optional<std::string>("cd0123456789ef"));
    EXPECT_FALSE(terminals::pty_catch_up_tail(*app, "t", sub.receiver));
    if (endsBehind) {
      EXPECT_EQ(sub.receiver.try_receive(chunk), Received::Closed);
      // This subscription was detached while it was behind, so the live output below does not
      // apply to it.
      continue;
    }
    feed(*app, "t", "gh");
    // The new chunk comes by itself, with nothing repeated from the tail just handed over.
    ASSERT_EQ(sub.receiver.try_receive(chunk), Received::Item);
    EXPECT_EQ(chunk, "gh");
    EXPECT_EQ(sub.receiver.try_receive(chunk), Received::Timeout);
    terminals::pty_detach_subscriber(*app, "t", sub.id);
  }
}

// A session waits on its socket, not on the backlog: output reaching an empty backlog wakes it
// once, the chunks after it (taken in the same turn) do not, nor does anything after the phone went.
TEST_F(PhoneTest, OutputReachingAnEmptyBacklogWakesTheReceiverOnce) {
  terminals::PhoneSubscription sub = terminals::pty_attach_subscriber(*app, "t", 10);
  int wakes = 0;
  // The callback runs inside send(), here on the test's own thread while feed() holds both locks,
  // so a plain counter will do.
  sub.receiver.backlog().set_wake([&] { ++wakes; });
  std::string chunk;
  struct Step {
    const char* what;
    std::function<void()> act;
    int wakes;
  };
  // Each number is the total of wakes so far, and each step builds on the backlog the one before
  // it left, so their order matters.
  const Step steps[] = {
      {"first chunk", [&] { feed(*app, "t", "ab"); }, 1},
      {"second chunk, not yet taken", [&] { feed(*app, "t", "cd"); }, 1},
      {"taken, then more", [&] {
         // Emptying the backlog arms the wake again: "ef" then meets an empty one and the total
         // goes from 1 to 2.
         while (sub.receiver.try_receive(chunk) == quelt_lib::pty::Received::Item) {
         }
         feed(*app, "t", "ef");
       }, 2},
      {"past the bound", [&] { feed(*app, "t", "0123456789"); }, 2},
      {"overrun taken, then the catch-up and more", [&] {
         (void)terminals::pty_catch_up_tail(*app, "t", sub.receiver);
         feed(*app, "t", "gh");
       }, 3},
      {"the phone went", [&] {
         // Just the receiving end closes here; the subscriber is still in the table, so feed()
         // goes on sending to it without a wake.
         sub.receiver.backlog().close_receiver();
         feed(*app, "t", "ij");
       }, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(wakes, step.wakes);
  }
  terminals::pty_detach_subscriber(*app, "t", sub.id);
}

TEST_F(PhoneTest, SubscriberIdsAndGenerationsShareOneCounter) {
  ScopedEnv exitNow{"QUELT_STANDIN_EXIT", "0"};
  auto first = spawn(request("t", fresh_dir("counter").string()));
  ASSERT_TRUE(first.ok()) << first.error();
  terminals::PhoneSubscription phone = terminals::pty_attach_subscriber(*app, "x");
  auto second = spawn(request("u", fresh_dir("counter").string()));
  ASSERT_TRUE(second.ok()) << second.error();
  // With a first generation of g, the phone gets g + 1 and the second start g + 2, so a subscriber
  // id cannot equal a generation. Nothing else may draw a number in between.
  EXPECT_EQ(phone.id, *first + 1);
  EXPECT_EQ(*second, phone.id + 1);
  ASSERT_TRUE(ui.wait_exit("t", *first));
  ASSERT_TRUE(ui.wait_exit("u", *second));
}

TEST_F(PhoneTest, PhoneInputIsTypedInputAndCtrlCCancelsTheContinuation) {
  put_fake_session("t", false, true);  // even the login terminal of a Codex: typed input goes anywhere
  // Makes the engineering side answer that there was a continuation to cancel.
  engineering.set_cancel_answer(true);
  for (const std::string bytes : {std::string("\x03"), std::string("ls\r")}) {
    terminals::cancel_continuation_on_ctrl_c("t", bytes);
    // The Ctrl-C byte still goes to the terminal after it has cancelled the continuation.
    terminals::pty_write_raw(*app, "t", bytes);
    EXPECT_EQ(read_written("t"), bytes);
  }
  // Two inputs were sent but just one cancel is recorded: "ls\r" holds no Ctrl-C. The successful
  // cancel also publishes the tab's state once.
  EXPECT_EQ(engineering.cancelled(), std::vector<std::string>{"t"});
  EXPECT_EQ(engineering.emitted(), std::vector<std::string>{"t"});
  terminals::pty_write_raw(*app, "gone", "x");  // silently dropped
}

}  // namespace
}  // namespace quelt_test
