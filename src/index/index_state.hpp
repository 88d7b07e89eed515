// The indexer's job channel and the per-project index status. Jobs are queued from any thread
// and done one after another by the thread "quelt-indexer".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quelt_lib::index {

// Scans the project's index; `full` reads every file again instead of trusting stored mtimes.
struct Scan {
  std::string projectPath;
  bool full = false;
};
// Deletes the project's index database (and its -wal and -shm files) and its status entry.
struct Drop {
  std::string projectPath;
};
// Files the file watcher saw change in the project.
struct Changed {
  std::string projectPath;
  std::vector<std::string> paths;
};
using IndexJob = std::variant<Scan, Drop, Changed>;

// An unbounded queue with many senders and one receiver. The receiver sees the end once every
// sender is gone and the queue is empty.
class JobQueue;

class JobSender {
 public:
  explicit JobSender(std::shared_ptr<JobQueue> queue);
  JobSender(const JobSender& other);
  JobSender& operator=(const JobSender&) = delete;
  ~JobSender();
  void send(IndexJob job) const;  // never blocks
 private:
  std::shared_ptr<JobQueue> queue_;
};

class JobReceiver {
 public:
  explicit JobReceiver(std::shared_ptr<JobQueue> queue) : queue_(std::move(queue)) {}
  std::optional<IndexJob> recv();      // waits; nullopt at the end
  std::optional<IndexJob> try_recv();  // nullopt when nothing is queued now
 private:
  std::shared_ptr<JobQueue> queue_;
};

struct JobChannel {
  JobSender sender;
  JobReceiver receiver;
};
JobChannel make_job_channel();

struct IndexStatus {
  bool indexing = false;
  uint64_t files = 0;
  uint64_t symbols = 0;
  std::string lastError;
  uint64_t updatedAt = 0;
};

// Shared with the indexer thread.
struct StatusTable {
  std::mutex mu;
  std::unordered_map<std::string, IndexStatus> byProject;
};

struct IndexState {
  IndexState(JobSender sender, std::shared_ptr<StatusTable> status)
      : sender(std::move(sender)), status(std::move(status)) {}

  std::mutex senderMu;
  JobSender sender;
  std::shared_ptr<StatusTable> status;
  // The last index refresh on window focus, Unix ms; its own lock, apart from the channel's.
  std::mutex focusMu;
  uint64_t lastFocusRefreshMs = 0;
};

// Queues one job for the indexer without waiting; the outcome is not reported.
void index_queue_send(IndexState& state, IndexJob job);

// The body of the thread "quelt-indexer": takes jobs until the channel ends. For now it only
// drains them; the scans come with the code index.
void run_indexer(JobReceiver receiver, std::shared_ptr<StatusTable> status);

}  // namespace quelt_lib::index
