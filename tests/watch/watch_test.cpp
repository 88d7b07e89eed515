/*
 * Tests change watching in layers: the burst rules alone, the loop that applies them on a
 * hand-moved clock, the filter for raw notifications, and watches on sandbox folders. A change
 * passes the filter into a channel, and the loop groups what it receives into bursts, each
 * reported both as an event and as a project with its paths. Recorder takes both reports on the
 * delivering thread while the test waits on it, so its lists share one mutex. Moving the test
 * clock signals nobody, so a test has to wake the channel after advancing it.
 */
#include "watch/watch.hpp"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "gitdiff/test_sandbox.hpp"

namespace quelt_lib::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quelt_test::Sandbox;
using quelt_test::write_file;

// A clock moved by hand that the batching thread may read while the test moves it.
class TestClock : public core::MonotonicClock {
 public:
  // The time is an offset from the clock's epoch and starts at zero; the atomic lets the loop read
  // it without a lock.
  time_point now() const override { return time_point{} + std::chrono::nanoseconds(ns_.load()); }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<int64_t> ns_{0};
};

// Collects what the batching thread delivers.
class Recorder {
 public:
  // The returned function keeps a pointer to this recorder, so the recorder must outlive whatever
  // calls it.
  EmitFn emit() {
    return [this](std::string name, std::string json) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(name + " " + json);
    };
  }
  BatchFn on_batch() {
    return [this](const std::string& project, const std::vector<std::string>& paths) {
      std::lock_guard<std::mutex> lock(mu_);
      projects_.push_back(project);
      batches_.push_back(paths);
      // Only bursts wake the waiters, since both wait methods look at batches_ alone; emit() has
      // nothing to signal.
      cv_.notify_all();
    };
  }
  // Waits until `count` bursts have arrived (real time, generous).
  bool wait_batches(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    // The condition is checked before sleeping, so bursts that came in earlier count. Returns
    // false if it still fails after 10 seconds.
    return cv_.wait_for(lock, 10s, [&] { return batches_.size() >= count; });
  }
  // Waits until some burst holds `path`.
  bool wait_path(const std::string& path) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return holds(path); });
  }
  // Answers for this moment without waiting, so a false result means something only after a wait
  // for a later change.
  bool saw(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return holds(path);
  }
  bool saw_below(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& b : batches_) {
      for (const std::string& p : b) {
        // The added slash keeps a sibling such as /a/bc from counting as below /a/b.
        if (p.rfind(dir + "/", 0) == 0 || p == dir) return true;
      }
    }
    return false;
  }
  std::vector<std::vector<std::string>> batches() {
    // Returns a copy, so the caller can look through it while the thread goes on adding.
    std::lock_guard<std::mutex> lock(mu_);
    return batches_;
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::string> projects() {
    std::lock_guard<std::mutex> lock(mu_);
    return projects_;
  }

 private:
  // Takes no lock: callers already hold mu_, which is not recursive, so locking it again here
  // would hang.
  bool holds(const std::string& path) const {
    for (const auto& b : batches_) {
      for (const std::string& p : b) {
        if (p == path) return true;
      }
    }
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::string> projects_;
  std::vector<std::vector<std::string>> batches_;
};

TEST(ChangeBatcher, QuietWindowAndLongestBurst) {
  TimePoint t0{};
  ChangeBatcher b;
  EXPECT_FALSE(b.due(t0 + 10s)) << "nothing to deliver";
  b.add({"/p/a", t0});
  b.add({"/p/b", t0 + 300ms});
  // A repeated path is listed once but restarts the quiet window: the last change at 400 ms plus
  // 500 ms of quiet makes the burst due at 900 ms.
  b.add({"/p/a", t0 + 400ms});
  EXPECT_FALSE(b.due(t0 + 899ms));
  EXPECT_TRUE(b.due(t0 + 900ms));
  EXPECT_EQ(b.take(), (std::vector<std::string>{"/p/a", "/p/b"}));
  EXPECT_TRUE(b.empty());

  // A writer that never pauses for 500 ms still gets a refresh every 2 s.
  TimePoint t1 = t0 + 10s;
  // Changes run from 0 to 3600 ms, so quiet alone would hold them until 4100 ms. The limit counted
  // from the first change comes sooner, at 2000 ms.
  for (int i = 0; i < 10; ++i) b.add({"/p/steady", t1 + i * 400ms});
  EXPECT_FALSE(b.due(t1 + 1999ms));
  EXPECT_TRUE(b.due(t1 + 2000ms));
  EXPECT_EQ(b.deadline(), t1 + kLongestBurst);
}

TEST(RunIndexWatcher, BurstsFollowTheInjectedClock) {
  auto clock = std::make_shared<TestClock>();
  auto channel = std::make_shared<ChangeChannel>();
  Recorder rec;
  std::thread loop([&] { run_index_watcher(channel, clock, "/proj", rec.emit(), rec.on_batch()); });

  channel->send({"/proj/a", clock->now()});
  clock->advance(400ms);
  channel->send({"/proj/b", clock->now()});
  clock->advance(400ms);
  channel->send({"/proj/a", clock->now()});
  // The changes came at 0, 400 and 800 ms, so the clock now stands at 1300 ms, exactly the end of
  // the quiet window.
  clock->advance(500ms);
  // Makes the loop look at the clock again, as advance() only changes a number.
  channel->wake();
  ASSERT_TRUE(rec.wait_batches(1));
  EXPECT_EQ(rec.batches()[0], (std::vector<std::string>{"/proj/a", "/proj/b"}));

  // Steady changes 400 ms apart: delivered once the burst is 2 s old.
  for (int i = 0; i < 5; ++i) {
    channel->send({"/proj/steady" + std::to_string(i), clock->now()});
    clock->advance(400ms);
    channel->wake();
  }
  ASSERT_TRUE(rec.wait_batches(2));
  EXPECT_EQ(rec.batches()[1].size(), 5u);

  // Closing delivers the burst in hand, then the thread ends.
  channel->send({"/proj/last", clock->now()});
  channel->close();
  // Once the thread has ended nothing is added any more, so events and bursts can be compared one
  // to one.
  loop.join();
  EXPECT_TRUE(rec.saw("/proj/last"));
  std::vector<std::string> events = rec.events();
  EXPECT_EQ(events.size(), rec.batches().size());
  for (const std::string& e : events) EXPECT_EQ(e, "fs-changed null");
  for (const std::string& p : rec.projects()) EXPECT_EQ(p, "/proj");
}

TEST(ForwardWatchEvent, SkipListBelowTheWatchedFolderOnly) {
  struct Case {
    std::string root;
    std::string path;
    bool forwarded;
  };
  // A name counts only as a whole path component, in exact case and below the root: "outside" and
  // "Target" pass, and so does a root that itself lies under "out". The last case is dropped for
  // its second "target", not the one inside the root.
  for (const Case& c : std::vector<Case>{
           {"/p", "/p/src/a.ts", true},
           {"/p", "/p/node_modules/x/index.js", false},
           {"/p", "/p/target/debug/app", false},
           {"/p", "/p/dist", false},
           {"/p", "/p/sub/out/file", false},
           {"/p", "/p/.git/index", false},
           {"/p", "/p/Target/file", true},
           {"/p", "/p/outside/file", true},
           {"/work/out/proj", "/work/out/proj/src/main.rs", true},
           {"/home/u/target/app", "/home/u/target/app/x", true},
           {"/home/u/target/app", "/home/u/target/app/target/x", false},
       }) {
    ChangeChannel ch;
    forward_watch_event(WatchEvent{false, {c.path}}, c.root, ch, TimePoint{});
    std::vector<Change> got;
    // Closed before receive, which gets no time limit, so that the cases that forward nothing
    // return as well.
    ch.close();
    ch.receive(got, std::nullopt);
    EXPECT_EQ(got.size(), c.forwarded ? 1u : 0u) << c.root << " | " << c.path;
  }
  ChangeChannel ch;
  // The path alone would be forwarded, so only the error flag can drop this one.
  forward_watch_event(WatchEvent{true, {"/p/a"}}, "/p", ch, TimePoint{});
  std::vector<Change> got;
  ch.close();
  ch.receive(got, std::nullopt);
  EXPECT_TRUE(got.empty()) << "error notifications are dropped";
}

class FsWatch : public ::testing::Test {
 protected:
  core::Status watch(const fs::path& dir) { return fs_watch(state_, dir.string(), rec_.emit(), {nullptr, rec_.on_batch()}); }
  Recorder rec_;  // outlives the watch, whose thread reports into it
  WatchState state_;
};

TEST_F(FsWatch, ReportsChangesRecursivelyAndNotInsideSkippedFolders) {
  fs::path dir = Sandbox::get().fresh("watch");
  fs::create_directories(dir / "src");
  fs::create_directories(dir / "node_modules/pkg");
  ASSERT_TRUE(watch(dir));
  // Written before the other files, so that a wrongly reported change has had time to show up by
  // the check at the end.
  write_file(dir / "node_modules/pkg/index.js", "x");
  write_file(dir / "src/a.ts", "a");
  ASSERT_TRUE(rec_.wait_path((dir / "src/a.ts").string()));

  // A folder made after the watch started is watched too, even when it arrives with content.
  fs::create_directories(dir / "fresh/inner");
  write_file(dir / "fresh/inner/b.ts", "b");
  ASSERT_TRUE(rec_.wait_path((dir / "fresh/inner/b.ts").string()));
  // Written only after b.ts was reported, so this needs a live watch on the new folder, not just a
  // look at what it held on arrival.
  write_file(dir / "fresh/inner/c.ts", "c");
  ASSERT_TRUE(rec_.wait_path((dir / "fresh/inner/c.ts").string()));
  write_file(dir / "Target/kept.txt", "k");
  ASSERT_TRUE(rec_.wait_path((dir / "Target/kept.txt").string()));
  // Checked after all the waits, because saw_below() does not wait by itself.
  EXPECT_FALSE(rec_.saw_below((dir / "node_modules").string()));
  for (const std::string& e : rec_.events()) EXPECT_EQ(e, "fs-changed null");
}

TEST_F(FsWatch, ProjectBelowASkippedFolderNameStillReports) {
  // The skipped name is above the watched root here, so it must not silence the whole project.
  fs::path dir = Sandbox::get().fresh("watch-out") / "out" / "proj";
  fs::create_directories(dir);
  ASSERT_TRUE(watch(dir));
  write_file(dir / "main.rs", "fn main() {}");
  ASSERT_TRUE(rec_.wait_path((dir / "main.rs").string()));
}

TEST_F(FsWatch, NewWatchReplacesTheOldOneAndFailuresKeepIt) {
  fs::path a = Sandbox::get().fresh("watch-a");
  fs::path b = Sandbox::get().fresh("watch-b");
  ASSERT_TRUE(watch(a));
  ASSERT_TRUE(watch(b));
  // The write to the old folder comes first; once the later write to b has arrived, a still
  // running watch on a would have had its chance to report.
  write_file(a / "ignored.txt", "a");
  write_file(b / "seen.txt", "b");
  ASSERT_TRUE(rec_.wait_path((b / "seen.txt").string()));
  EXPECT_FALSE(rec_.saw_below(a.string()));

  std::string missing = (a / "missing").string();
  core::Status failed = watch(a / "missing");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No path was found. about [\"" + missing + "\"]");
  // The failed call must leave the watch on b in place, and the write below proves that it still
  // delivers and is not merely recorded as active.
  EXPECT_TRUE(state_.watching());
  write_file(b / "still.txt", "b");
  ASSERT_TRUE(rec_.wait_path((b / "still.txt").string())) << "the previous watch keeps running";
}

}  // namespace
}  // namespace quelt_lib::watch
