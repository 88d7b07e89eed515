// The second writer of a bulk scan and its scratch database beside the index. Private to index.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "index/tags.hpp"

namespace quelt_lib::index::detail {

using core::sqlite::Db;
using core::sqlite::Stmt;

inline constexpr const char* kScanCacheSize = "PRAGMA cache_size = -262144";  // KiB: up to 256 MiB

// One stored file's rows outside the full-text table, with their ids.
struct SideFile {
  int64_t id = 0;
  std::string rel;
  int64_t mtime = 0;
  ParsedFile parsed;
  int64_t firstSymbol = 0, firstImport = 0, firstInherit = 0;
  // The file's text, already in the full-text table: carried along only to be freed on this
  // writer's thread rather than the scan's one writer.
  std::string source;
};

// The second writer of a scan that replaces nearly every row: on a thread and connection of its
// own it fills a copy of the row tables with the new files' rows, then adds the old rows that stay,
// read from the index as it was when the scan began; the scan then moves each table over whole.
class SideWriter {
 public:
  static core::Result<std::unique_ptr<SideWriter>> open(const std::filesystem::path& path,
                                                        const std::filesystem::path& index);

  ~SideWriter();

  core::Status push(SideFile file);

  // Waits for every row; `dropped`: the old files whose rows go.
  core::Status finish(std::vector<int64_t> dropped);

 private:
  explicit SideWriter(Db db) : db_(std::move(db)) {}

  void run();
  core::Status write_all();
  core::Status write(const SideFile& f);

  Db db_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<SideFile> queue_;
  size_t queuedSourceBytes_ = 0;
  std::vector<int64_t> dropped_;
  bool ended_ = false, aborted_ = false, done_ = false;
  core::Status result_;
  std::optional<Stmt> insertFile_, insertSymbol_, insertSymbols_, insertImport_, insertInherit_, insertCount_;
};

// The scratch database of one scan beside the index: a name no other scan uses, and the files of
// scans that died with their process cleared away.
std::filesystem::path side_db_path(const std::filesystem::path& index);

// The main connection's side of a scan with a second writer: the scratch database attached, the
// foreign keys off (the scan removes the rows itself), freed pages not zeroed (this library's build
// zeroes them by default, so dropping the old full-text table would write all its pages once more),
// and all of it undone at the end.
class SideAttachment {
 public:
  SideAttachment(Db& db, std::filesystem::path path) : db_(&db), path_(std::move(path)) {}
  SideAttachment(const SideAttachment&) = delete;
  SideAttachment& operator=(const SideAttachment&) = delete;
  ~SideAttachment();

  core::Status attach();


 private:
  Db* db_;
  std::filesystem::path path_;
  bool attached_ = false;
  std::optional<int64_t> secureDelete_;
};

}  // namespace quelt_lib::index::detail
