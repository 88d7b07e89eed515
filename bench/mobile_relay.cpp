// A phone's ping→pong through the relay stand-in into the desktop's relay session (net's client,
// the registration, the session loop and its outbound queue) beside the same message echoed by a
// bare WebSocket peer registered as the host through the same relay, in turns. Per round the p50
// and p99 of 2,000 trips of each; the relay's two hops are in both, so what is left is the
// session's own cost, which must never include a wait for its 20 ms read limit. A third figure:
// a frame queued by another thread (a broadcast) until the phone has it, against the bare peer's
// whole round trip: the queue wakes the session's read rather than wait it out.
//   bench_mobile_relay [rounds]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mobile/creds.hpp"
#include "mobile/published.hpp"
#include "mobile/relay_link.hpp"
#include "relay_phones.hpp"
#include "rounds.hpp"
#include "support/test_relay.hpp"

namespace {

namespace mobile = quelt_lib::mobile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kTrips = 2000;
const std::string kPing = R"({"type":"ping"})";
const std::string kPong = R"({"type":"pong"})";

struct Percentiles {
  double p50 = 0, p99 = 0;
};

Percentiles trips(quelt_test::RelayPhone& phone, const std::string& answer) {
  std::vector<double> us;
  us.reserve(kTrips);
  for (int i = 0; i < kTrips; ++i) {
    const auto start = Clock::now();
    if (!phone.send(kPing) || phone.next_text(5s) != answer) {
      std::fprintf(stderr, "no answer\n");
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// From the broadcast to the phone's read, p50 of 2,000.
double queued_p50(mobile::MobileState& state, quelt_test::RelayPhone& phone) {
  const std::string frame = R"({"type":"queued"})";
  std::vector<double> us;
  us.reserve(kTrips);
  for (int i = 0; i < kTrips; ++i) {
    const auto start = Clock::now();
    mobile::broadcast_to_mobile(state, frame);
    if (phone.next_text(5s) != frame) {
      std::fprintf(stderr, "no queued frame\n");
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  // The pairing the links and the session read goes to a folder of the bench's own.
  char dir[] = "/tmp/quelt-bench-relay-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  ::setenv("XDG_DATA_HOME", dir, 1);
  {
    quelt_test::TestRelay relay;
    // Ours: the desktop's host link, and a phone past its hello.
    mobile::GatewayHandles handles{std::make_shared<mobile::MobileState>(), nullptr, nullptr, nullptr};
    auto phone = quelt_bench::desktop_phone(relay, handles);

    // The baseline: a bare peer as the host of another room.
    quelt_test::RelayEcho echo(relay.url(), "bare-room");
    if (!relay.wait_registrations("host", 2)) return 1;
    auto barePhone = quelt_bench::joined(relay, "bare-room");

    quelt_bench::Pairs p50, p99, queued;
    Percentiles ours, bare;
    auto once = [&](quelt_test::RelayPhone& who, const std::string& answer, Percentiles& into) {
      into = trips(who, answer);
      return into.p50;
    };
    (void)once(*barePhone, kPing, bare);
    (void)once(*phone, kPong, ours);
    for (int i = 0; i < rounds; ++i) {
      once(*barePhone, kPing, bare);
      once(*phone, kPong, ours);
      p50.baseline.push_back(bare.p50);
      p50.ours.push_back(ours.p50);
      p99.baseline.push_back(bare.p99);
      p99.ours.push_back(ours.p99);
      queued.baseline.push_back(bare.p50);
      queued.ours.push_back(queued_p50(*handles.mobile, *phone));
    }
    std::printf("mobile relay: session p50 %.1f us p99 %.1f us, bare peer p50 %.1f us p99 %.1f us (medians of %d rounds)\n",
                quelt_bench::median_of(p50.ours), quelt_bench::median_of(p99.ours),
                quelt_bench::median_of(p50.baseline), quelt_bench::median_of(p99.baseline), rounds);
    quelt_bench::print_ratio("mobile_relay_ping_p50", p50, 1.5, quelt_bench::Better::Lower);
    quelt_bench::print_ratio("mobile_relay_ping_p99", p99, 1.5, quelt_bench::Better::Lower);
    std::printf("mobile relay: a queued frame reaches the phone in %.1f us (median p50)\n",
                quelt_bench::median_of(queued.ours));
    quelt_bench::print_ratio("mobile_relay_queued_p50", queued, 1.5, quelt_bench::Better::Lower);
    handles.mobile->relayGen->fetch_add(1);
    std::this_thread::sleep_for(100ms);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
