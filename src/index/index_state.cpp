#include "index/index_state.hpp"

namespace quelt_lib::index {

class JobQueue {
 public:
  void add_sender() {
    std::lock_guard<std::mutex> lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--senders_ == 0) cv_.notify_all();
  }
  void push(IndexJob job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  std::optional<IndexJob> pop(bool wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (wait) cv_.wait(lock, [this] { return !jobs_.empty() || senders_ == 0; });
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
  std::lock_guard<std::mutex> lock(state.senderMu);
  state.sender.send(std::move(job));
}

void run_indexer(JobReceiver receiver, std::shared_ptr<StatusTable> status) {
  while (receiver.recv()) {
  }
}

}  // namespace quelt_lib::index
