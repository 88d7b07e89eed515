// artifacts.db: the artifact centre's index of agent-written files and up to five snapshots of
// each, which stay readable after the agent overwrote or deleted the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::artifacts {

// Run on every open. Snapshots hang off their file row with a cascade, so deleting a file row
// takes its versions along; that only works with foreign keys on, hence the pragma here.
inline constexpr const char* kArtifactsSchema =
    "PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS files("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "project TEXT NOT NULL,"
    "session TEXT NOT NULL,"
    "source TEXT NOT NULL,"
    "rel TEXT NOT NULL,"
    "kind TEXT NOT NULL,"
    "updated INTEGER NOT NULL,"
    "size INTEGER NOT NULL,"
    "summary TEXT NOT NULL,"
    "stamp TEXT NOT NULL,"
    "body TEXT,"
    "favorite INTEGER NOT NULL DEFAULT 0,"
    "UNIQUE(project,session,source,rel));"
    "CREATE TABLE IF NOT EXISTS versions("
    "id INTEGER PRIMARY KEY,"
    "file INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,"
    "captured INTEGER NOT NULL,"
    "body TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS versions_file ON versions(file,id);";

// <app data>/artifacts.db, the folder and file created when missing, a 5000 ms lock wait, the
// schema ensured. Errors: the OS error text for the folder, else SQLite's.
core::Result<core::sqlite::Db> open_artifacts_db();

// The process-wide refresh generation, 0 at start. A refresh runs while the counter still holds
// the value it took; moving it on (a cancel, a newer refresh, a project purge) stops it.
uint64_t advance_refresh_generation();  // adds 1, returns the new value
uint64_t current_refresh_generation();

// The project's file rows; their versions go with them.
core::Status delete_project_artifacts(core::sqlite::Db& db, std::string_view project);

// "<source>" of "<…>/<source>/brain/<session id>" (invalid UTF-8 replaced); "" without one.
std::string artifact_source_of(const std::filesystem::path& sessionDir);

// "<seconds>.<nanoseconds>:<size>": any change of the modification time or the size changes it.
// Only ever compared for equality.
std::string artifact_stamp(int64_t seconds, int64_t nanoseconds, uint64_t size);

// Bodies are kept for text files up to this size.
inline constexpr size_t kBodyLimit = 262144;
inline constexpr int kRefreshBatch = 32;
inline constexpr int kSnapshotsKept = 5;

// The file's text for a snapshot: at most kBodyLimit bytes of a regular file, valid UTF-8 without
// NUL, read with the bound; nullopt otherwise (a FIFO put in its place does not block).
std::optional<std::string> capture_artifact_body(const std::filesystem::path& path);
// The same from a descriptor already open (from its offset; left open).
std::optional<std::string> capture_artifact_body(int fd);

struct RefreshHooks {
  // After each committed batch, with the number of files stepped in it (tests stop a run there).
  std::function<void(size_t)> after_batch;
};

// Brings artifacts.db up to date with every brain folder of the registered projects, in batches of
// kRefreshBatch files, each its own BEGIN IMMEDIATE transaction. True when the run ended while still
// current; false when a cancel or a newer refresh moved the generation on (committed batches stay).
core::Result<bool> artifact_refresh(AppState& state, bool scratch, const RefreshHooks& hooks = {});

// Stops a running refresh at its next check; never waits for it.
void artifact_cancel();

}  // namespace quelt_lib::artifacts
