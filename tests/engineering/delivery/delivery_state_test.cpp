// The running table, quit's stop and the pending proposals' expiry on an injected clock.
#include <gtest/gtest.h>

#include <thread>

#include "engineering/delivery/delivery.hpp"

namespace quelt_test {
namespace {

namespace d = quelt_lib::engineering::delivery;
using namespace std::chrono_literals;
using quelt_lib::core::ManualClock;

TEST(DeliveryState, ARunIsRegisteredOnceUntilItEndsAndCancelReachesItsFlag) {
  d::Delivery delivery;
  auto run = d::register_running_delivery(delivery, "t1");
  ASSERT_TRUE(run.ok());
  // The handle leads to a flag shared with the table: it reads false here and true after the
  // cancel below, without being fetched again.
  EXPECT_FALSE((*run)->load());
  auto twice = d::register_running_delivery(delivery, "t1");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), d::kTaskAlreadyRunning);
  // Another key is accepted while "t1" is running, so uniqueness holds per key. This entry is
  // never finished, which is why the count at the end is 2.
  ASSERT_TRUE(d::register_running_delivery(delivery, "group-draft:r1").ok());

  EXPECT_FALSE(d::cancel_running_delivery(delivery, "t2"));
  EXPECT_TRUE(d::cancel_running_delivery(delivery, "t1"));
  EXPECT_TRUE((*run)->load());

  // Finishing frees the key. Without this call the next registration of "t1" would be refused like
  // the second one above.
  d::finish_running_task(delivery, "t1");
  auto again = d::register_running_delivery(delivery, "t1");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE((*again)->load());  // a fresh flag, not the cancelled one
  EXPECT_EQ(d::running_task_count(delivery), 2u);
}

TEST(DeliveryState, StopAllWithNothingRunningOnlySetsStoppingAndRefusesEveryLaterRegistration) {
  d::Delivery delivery;
  d::delivery_stop_all(delivery);
  EXPECT_TRUE(delivery.stopping.load());
  EXPECT_EQ(d::running_task_count(delivery), 0u);
  for (const char* key : {"never-seen", "group-draft:x"}) {
    auto late = d::register_running_delivery(delivery, key);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), d::kClientQuitting);
  }
}

// A registration racing with quit may come out in two ways: it is accepted and its flag gets set,
// or it is refused. The test fails if a run is handed a flag that stays false.
TEST(DeliveryState, NoRunRegisteredDuringQuitEscapesItsCancellation) {
  d::Delivery delivery;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  // The outer vector has its full size before the threads start and each thread appends only to
  // its own inner list, so the lists need no lock.
  std::vector<std::vector<d::CancelFlag>> flags(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread and loop index make each of the 800 keys unique, such as "2-17", so no refusal
        // can come from a duplicate key.
        auto flag = d::register_running_delivery(delivery, std::to_string(t) + "-" + std::to_string(i));
        if (flag.ok()) flags[t].push_back(*flag);
      }
    });
  }
  d::delivery_stop_all(delivery);
  // Joining first makes the lists complete and readable without a race.
  for (std::thread& th : threads) th.join();
  size_t registered = 0;
  for (const auto& list : flags) {
    for (const d::CancelFlag& f : list) EXPECT_TRUE(f->load());
    registered += list.size();
  }
  EXPECT_EQ(d::running_task_count(delivery), registered);  // entries stay until each run ends
}

d::DeliveryProposal proposal(const std::string& id, const std::string& tab, ManualClock& clock) {
  d::DeliveryProposal p;
  p.id = id;
  p.tab_id = tab;
  p.project_path = "/p";
  p.created = clock.now();
  return p;
}

// Keeps the list's order, so the comparisons below check the order of the survivors as well as
// which ones remain.
std::vector<std::string> ids(const std::vector<d::DeliveryProposal>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}

TEST(DeliveryState, ProposalsExpireAtThirtyMinutesOnTheInjectedClock) {
  auto clock = std::make_shared<ManualClock>();
  d::Delivery delivery(clock);
  clock->advance(1h);
  // A reference, not a copy: pruning through it changes the delivery's own list.
  std::vector<d::DeliveryProposal>& list = delivery.proposals.value;
  list.push_back(proposal("old", "t1", *clock));
  clock->advance(1s);
  list.push_back(proposal("mid", "t2", *clock));
  clock->advance(1s);
  list.push_back(proposal("new", "t3", *clock));
  d::DeliveryProposal future = proposal("future", "t4", *clock);
  future.created += 10min;  // an age that cannot be measured
  list.push_back(future);

  // Ages at this prune, counted from each creation: "old" 29:59, "mid" 29:58, "new" 29:57. All are
  // under the limit, so nothing goes.
  clock->advance(30min - 2s - 1s);  // "old" is 29:59
  d::prune_expired_proposals(list, *delivery.clock);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"old", "mid", "new", "future"}));
  clock->advance(1s);  // "old" is exactly 30:00
  d::prune_expired_proposals(list, *delivery.clock);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"mid", "new", "future"}));
  // "mid" reaches exactly 30:00 and goes, while "new" is at 29:59 and stays.
  clock->advance(1s);
  d::prune_expired_proposals(list, *delivery.clock);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"new", "future"}));
  // "new" is now 39:59 old. "future" was stamped ten minutes later, so it stands at 29:59 and
  // survives by one second.
  clock->advance(10min);
  d::prune_expired_proposals(list, *delivery.clock);
  EXPECT_EQ(ids(list), std::vector<std::string>{"future"});
}

TEST(DeliveryState, RemovingAProposalTakesEveryEntryOfItsIdAndAnUnknownOneIsNoError) {
  auto clock = std::make_shared<ManualClock>();
  d::Delivery delivery(clock);
  // The id "a" appears twice with "b" between, so a removal that stopped at the first match would
  // leave an "a" behind.
  delivery.proposals.value = {proposal("a", "t1", *clock), proposal("b", "t2", *clock), proposal("a", "t3", *clock)};
  d::remove_pending_proposal(delivery, "zzz");
  EXPECT_EQ(ids(delivery.proposals.value), (std::vector<std::string>{"a", "b", "a"}));
  d::remove_pending_proposal(delivery, "a");
  EXPECT_EQ(ids(delivery.proposals.value), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace quelt_test
