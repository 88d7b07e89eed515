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

#include "core/json.hpp"

namespace quelt_lib::index {

// Scans the project's index; `force` reads every file again instead of trusting stored mtimes.
struct ScanProject {
  std::string project;
  bool force = false;
};
// Re-indexes the changed files and drops the rows of gone files and folders (absolute paths).
struct UpdatePaths {
  std::string project;
  std::vector<std::string> paths;
};
// Deletes the project's index database (and its -wal and -shm files) and its status entry.
struct DeleteIndex {
  std::string project;
};
using IndexJob = std::variant<ScanProject, UpdatePaths, DeleteIndex>;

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
  std::optional<std::string> lastError;
  uint64_t updatedAt = 0;  // end of the last scan, Unix ms
};

// Keyed by the project text exactly as the jobs carry it; shared with the indexer thread.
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

namespace mcp_pool {
struct McpPool;
}

// The body of the thread "quelt-indexer": runs the jobs one after another, in the order sent, with
// one tag context for its whole life, until every sender is gone. A deleted index is also dropped
// from `pool` (when given), so agents are not served a file that no longer exists.
void run_indexer(JobReceiver receiver, std::shared_ptr<StatusTable> status,
                 std::shared_ptr<mcp_pool::McpPool> pool = nullptr);

class TagContext;
// One job as the thread runs it (also for measuring a job on its own).
void run_index_job(TagContext& context, StatusTable& status, mcp_pool::McpPool* pool, const IndexJob& job);

// The index status of `project` as `index_status` answers it: the five keys in order, the defaults
// when the project has no status.
core::json::ordered_json index_status_json(StatusTable& table, const std::string& project);

// Deletes every <app data>/index/*.db (with its -wal and -shm) that is no registered project's
// database. Failures are ignored.
void remove_orphan_index_dbs(const std::vector<std::string>& paths);

}  // namespace quelt_lib::index
