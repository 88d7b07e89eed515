/*
 * Carries index work from any thread to one worker and keeps a status per project for others to
 * read. A JobSender pushes into the shared JobQueue, run_indexer pops until the senders are gone,
 * and run_index_job picks the scan, update or delete routine by the job's type. Those routines
 * write the StatusTable under its mutex, and index_status_json reads it under the same one. The
 * table is not locked during the indexing itself, so status queries need not wait for a long scan.
 */
#include "index/index_state.hpp"

#include <filesystem>
#include <set>
#include <system_error>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "index/index_rpc.hpp"
#include "index/mcp_pool_evict.hpp"
#include "index/scan.hpp"
#include "index/tags.hpp"

namespace quelt_lib::index {

// Ends by counting senders, not by a close call. The count starts at zero, so a sender must exist
// before the receiver first waits, or it would see the end at once.
class JobQueue {
 public:
  void add_sender() {
    std::lock_guard<std::mutex> lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the step to zero can end a wait, so earlier drops wake nobody.
    if (--senders_ == 0) cv_.notify_all();
  }
  void push(IndexJob job) {
    {
      // The inner scope frees the mutex before the notify, so the woken receiver need not wait for
      // it.
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  std::optional<IndexJob> pop(bool wait) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers spurious wake-ups and jobs pushed before the wait began.
    if (wait) cv_.wait(lock, [this] { return !jobs_.empty() || senders_ == 0; });
    // Checked after the wait, so queued jobs outlive their senders: with two jobs left and no
    // sender, two pops return jobs and the third returns nullopt.
    if (jobs_.empty()) return std::nullopt;
    IndexJob job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<IndexJob> jobs_;
  int senders_ = 0;
};

JobSender::JobSender(std::shared_ptr<JobQueue> queue) : queue_(std::move(queue)) {
  queue_->add_sender();
}
// Declaring this copy constructor suppresses the implicit move, so std::move on a sender copies it
// and raises the count. The source keeps its queue, and its destructor's drop stays balanced.
JobSender::JobSender(const JobSender& other) : queue_(other.queue_) { queue_->add_sender(); }
JobSender::~JobSender() { queue_->drop_sender(); }
void JobSender::send(IndexJob job) const { queue_->push(std::move(job)); }

std::optional<IndexJob> JobReceiver::recv() { return queue_->pop(true); }
std::optional<IndexJob> JobReceiver::try_recv() { return queue_->pop(false); }

JobChannel make_job_channel() {
  auto queue = std::make_shared<JobQueue>();
  return JobChannel{JobSender(queue), JobReceiver(queue)};
}

void index_queue_send(IndexState& state, IndexJob job) {
  // Lock order is senderMu, then the queue's own mutex inside send.
  std::lock_guard<std::mutex> lock(state.senderMu);
  state.sender.send(std::move(job));
}

namespace {

// Creates a default entry when there is none. The caller must hold table.mu for as long as it uses
// the reference.
IndexStatus& status_of(StatusTable& table, const std::string& project) { return table.byProject[project]; }

void scan_job(TagContext& context, StatusTable& table, const ScanProject& job) {
  {
    std::lock_guard<std::mutex> lock(table.mu);
    status_of(table, job.project).indexing = true;
  }
  core::Result<IndexCounts> counts = scan_project_files(context, job.project, job.force);
  std::lock_guard<std::mutex> lock(table.mu);
  // Looked up afresh, because the lock was released during the scan.
  IndexStatus& status = status_of(table, job.project);
  if (counts) {
    status.files = counts->files;
    status.symbols = counts->definitions;
    status.lastError.reset();
  } else {
    // The counts of the last good scan stay visible beside the error.
    status.lastError = counts.error();
  }
  status.indexing = false;
  // Stamped after a failed scan as well.
  status.updatedAt = core::now_ms();
}

void update_job(TagContext& context, StatusTable& table, const UpdatePaths& job) {
  core::Result<std::optional<IndexCounts>> counts = update_project_paths(context, job.project, job.paths);
  // Two layers: the Result tells of failure, the inner optional of a project without an index.
  if (counts && !*counts) return;  // never scanned: no status either
  std::lock_guard<std::mutex> lock(table.mu);
  IndexStatus& status = status_of(table, job.project);
  if (!counts) {
    status.lastError = counts.error();
    return;
  }
  // Only the counts change here; lastError and updatedAt stay as they were.
  status.files = (*counts)->files;
  status.symbols = (*counts)->definitions;
}

// The side files belong to the database's state, so they go with it. Errors are dropped, and a
// missing file is not one.
void remove_db_files(const std::filesystem::path& db) {
  std::error_code ec;
  std::filesystem::remove(db, ec);
  std::filesystem::remove(std::filesystem::path(db.string() + "-wal"), ec);
  std::filesystem::remove(std::filesystem::path(db.string() + "-shm"), ec);
}

void delete_job(StatusTable& table, mcp_pool::McpPool* pool, const DeleteIndex& job) {
  remove_db_files(index_db_path(job.project));
  // A pooled connection would go on serving the deleted file, and after indexing is switched on
  // again it would keep reading it instead of the new one.
  if (pool != nullptr) mcp_pool::mcp_pool_evict(*pool, job.project);
  std::lock_guard<std::mutex> lock(table.mu);
  // From here index_status_json answers the defaults for this project.
  table.byProject.erase(job.project);
}

}  // namespace

void run_index_job(TagContext& context, StatusTable& status, mcp_pool::McpPool* pool, const IndexJob& job) {
  if (const auto* scan = std::get_if<ScanProject>(&job)) return scan_job(context, status, *scan);
  if (const auto* update = std::get_if<UpdatePaths>(&job)) return update_job(context, status, *update);
  if (const auto* drop = std::get_if<DeleteIndex>(&job)) return delete_job(status, pool, *drop);
}

// The by-value shared pointers keep the table and the pool alive until the loop ends.
void run_indexer(JobReceiver receiver, std::shared_ptr<StatusTable> status, std::shared_ptr<mcp_pool::McpPool> pool) {
  TagContext context;
  while (std::optional<IndexJob> job = receiver.recv()) run_index_job(context, *status, pool.get(), *job);
}

core::json::ordered_json index_status_json(StatusTable& table, const std::string& project) {
  IndexStatus status;
  {
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.byProject.find(project);
    // Copied out so that the JSON is built without the lock. Using find rather than status_of
    // keeps a mere query from adding an entry.
    if (it != table.byProject.end()) status = it->second;
  }
  core::json::ordered_json j = core::json::ordered_json::object();
  j["indexing"] = status.indexing;
  j["files"] = status.files;
  j["symbols"] = status.symbols;
  j["lastError"] = core::json::or_null(status.lastError);
  j["updatedAt"] = status.updatedAt;
  return j;
}

// Needs the full list of registered projects: with an empty list every .db file in the folder
// counts as an orphan.
void remove_orphan_index_dbs(const std::vector<std::string>& paths) {
  std::set<std::filesystem::path> kept;
  for (const std::string& p : paths) kept.insert(index_db_path(p));
  const std::filesystem::path folder = core::app_data_dir() / "index";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  // A missing folder ends here with nothing to delete.
  if (ec) return;
  // Collected first and deleted after the walk, since removing files under a live
  // directory_iterator leaves it unspecified what it still visits.
  std::vector<std::filesystem::path> orphans;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& entry = it->path();
    // Both sides are built from the same app data folder, so whole paths compare equal. "x.db-wal"
    // has the extension ".db-wal" and is not matched by itself; it goes along with "x.db".
    if (entry.extension() == ".db" && kept.count(entry) == 0) orphans.push_back(entry);
  }
  for (const std::filesystem::path& orphan : orphans) remove_db_files(orphan);
}

}  // namespace quelt_lib::index
