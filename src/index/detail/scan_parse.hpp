// The parse threads of a scan: every walked file read and parsed ahead of the one writer, which
// takes the results in walk order. Private to index.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/thread.hpp"
#include "index/detail/scan_walk.hpp"
#include "index/tags.hpp"

namespace quelt_lib::index::detail {

struct StoredFile {
  int64_t id;
  int64_t mtime;
};

// What a parsing thread hands the writer for one file.
struct Prepared {
  enum class Kind { Unchanged, Issue, Parsed } kind = Kind::Unchanged;
  const char* reason = nullptr;
  int64_t mtime = 0;
  std::string source;
  ParsedFile parsed;
};

// Parses the walked files on `threads` threads, each with its own context (the caller's serves the
// first), and hands the results to `consume` in walk order on the calling thread. `consume`
// returning an error stops the parsing threads.
class ParsePipeline {
 public:
  ParsePipeline(const std::vector<WalkedFile>& files, const std::unordered_map<std::string, StoredFile>& stored,
                bool force)
      : files_(files), stored_(stored), force_(force), slots_(files.size()) {}

  template <class Consume>
  core::Status run(TagContext& context, unsigned threads, Consume consume) {
    std::vector<std::thread> workers;
    std::deque<TagContext> contexts;
    for (unsigned i = 0; i < threads && threads > 1; ++i) {
      TagContext* mine = &context;
      if (i > 0) mine = &contexts.emplace_back();
      core::Result<std::thread> t = core::spawn_named("quelt-index-parse", [this, mine] { work(*mine); });
      if (!t) break;  // fewer threads parse the same files
      workers.push_back(std::move(*t));
    }
    core::Status result;
    for (size_t i = 0; i < files_.size(); ++i) {
      Prepared prepared;
      if (workers.empty()) {
        prepared = prepare(context, i);
      } else {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return slots_[i].has_value(); });
        prepared = std::move(*slots_[i]);
        slots_[i].reset();
        written_ = i + 1;
        room_.notify_all();
      }
      result = consume(files_[i], std::move(prepared));
      if (!result) break;
    }
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    room_.notify_all();
    for (std::thread& t : workers) t.join();
    return result;
  }

 private:
  Prepared prepare(TagContext& context, size_t i);
  void work(TagContext& context);

  const std::vector<WalkedFile>& files_;
  const std::unordered_map<std::string, StoredFile>& stored_;
  const bool force_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::vector<std::optional<Prepared>> slots_;
  std::atomic<size_t> next_{0};
  size_t written_ = 0;
  bool stop_ = false;
};

}  // namespace quelt_lib::index::detail
