// What every bench shares: the baseline and ours timed in turns (A B A B ...), so that a slow
// moment of the machine falls on both, and the ratio of each pair summarised by its min and
// median beside its goal. Each figure also prints one line that bench/run.sh gathers:
//   RATIO <name> <min> <median> <goal> <better: lower|higher>
// with "-" for a figure that cannot be had (no baseline in this bench).
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace quelt_bench {

enum class Better { Lower, Higher };

struct Pairs {
  std::vector<double> ours, baseline;  // one of each per round, same order

  // ours / baseline of each round.
  std::vector<double> ratios() const {
    std::vector<double> out;
    for (size_t i = 0; i < ours.size() && i < baseline.size(); ++i) {
      out.push_back(baseline[i] > 0 ? ours[i] / baseline[i] : 0.0);
    }
    return out;
  }
};

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Keeps this process (and every thread it starts afterwards) on two CPUs of those it may use. A
// round trip of a few microseconds costs twice as much when its two ends land on CPUs that sleep
// deeply as when the scheduler keeps them close, and where it puts them changes from run to run:
// on the same two CPUs, ours and the baseline meet the same wake-ups. Call before any thread.
inline void keep_on_two_cpus() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && taken < 2; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof two, &two) == 0) std::printf("  (ours and the baseline on the same two CPUs)\n");
}

inline double min_of(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// One warming run of each (page cache, first-use costs), not counted, then `rounds` pairs taken
// baseline first, then ours. Each function returns its figure of one run.
inline Pairs run_pairs(int rounds, const std::function<double()>& ours, const std::function<double()>& baseline,
                       bool warm = true) {
  if (warm) {
    (void)baseline();
    (void)ours();
  }
  Pairs pairs;
  for (int i = 0; i < rounds; ++i) {
    pairs.baseline.push_back(baseline());
    pairs.ours.push_back(ours());
  }
  return pairs;
}

namespace detail {
inline void print_line(const char* name, const std::vector<double>& ratios, const double* goal, Better better) {
  const double lo = min_of(ratios), mid = median_of(ratios);
  const bool lower = better == Better::Lower;
  char goal_text[64] = "-";
  char verdict[96] = "no goal";
  if (goal) {
    std::snprintf(goal_text, sizeof goal_text, "%.2f", *goal);
    const bool met = lower ? mid <= *goal : mid >= *goal;
    std::snprintf(verdict, sizeof verdict, "goal: %s %.2f, %s", lower ? "<=" : ">=", *goal, met ? "met" : "NOT met");
  }
  std::printf("  ratio %-34s min %7.3f   median %7.3f   (%s, %zu pairs)\n", name, lo, mid, verdict, ratios.size());
  std::printf("RATIO %s %.3f %.3f %s %s\n", name, lo, mid, goal_text, lower ? "lower" : "higher");
  std::fflush(stdout);
}
}  // namespace detail

// A human line and the RATIO line of one figure; `name` has no spaces.
inline void print_ratio(const char* name, const std::vector<double>& ratios, double goal, Better better) {
  detail::print_line(name, ratios, &goal, better);
}

inline void print_ratio(const char* name, const Pairs& pairs, double goal, Better better) {
  print_ratio(name, pairs.ratios(), goal, better);
}

// A figure shown for reference, with no goal of its own.
inline void print_figure(const char* name, const Pairs& pairs, Better better) {
  detail::print_line(name, pairs.ratios(), nullptr, better);
}

// A figure whose baseline this bench does not have: ours and the goal are shown, no ratio is
// made up.
inline void print_missing(const char* name, double ours, const char* unit, double goal, Better better,
                          const char* why) {
  std::printf("  ratio %-34s ours %.3f %s, baseline missing: %s\n", name, ours, unit, why);
  std::printf("RATIO %s - - %.2f %s\n", name, goal, better == Better::Lower ? "lower" : "higher");
  std::fflush(stdout);
}

}  // namespace quelt_bench
