// `delivery.sqlite`: every delivery task as one JSON record, the groups and their node attempts,
// and the revision tasks made from review cards. Each operation opens its own connection, so that
// the runners, command bodies, bridge threads and the scheduler are ordered by SQLite's file lock
// alone; none keeps a connection between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "engineering/delivery/records.hpp"

namespace quelt_lib::engineering::delivery {

inline constexpr int kDeliveryBusyTimeoutMs = 3000;
inline constexpr const char* kDeliveryStoreFile = "delivery.sqlite";
inline constexpr const char* kCannotReadTask = "无法读取自动任务：";
inline constexpr const char* kNoSuchTask = "没有这个任务";
inline constexpr const char* kNoSuchRequestKey = "没有以此请求键创建的任务";

// The admission's insert: ?1 task id, ?2 project, ?3 request key, ?4 the record's JSON. A key that
// exists already changes nothing (the caller then reads the first task back).
inline constexpr const char* kInsertTaskIfNewSql =
    "INSERT INTO tasks (id, project, request_key, data) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(request_key) DO NOTHING";

// Creates the folder when missing, opens `<folder>/delivery.sqlite` with a 3000 ms busy timeout
// and runs the three schema batches (CREATE … IF NOT EXISTS only: an existing file is never altered).
core::Result<core::sqlite::Db> open_delivery_store(const std::filesystem::path& folder);
// The same in the application data folder; every operation below opens the store this way.
core::Result<core::sqlite::Db> open_app_delivery_store();

// Every record of one project (all projects when none), group node attempts left out, newest
// first. One record that cannot be read fails the whole listing with the reader's text.
core::Result<std::vector<Record>> list_delivery_tasks(const std::optional<std::string>& project);
// The task views of the first five records of the project's listing.
core::Result<std::vector<Task>> recent_delivery_tasks(const std::string& project);
// One task's record; database errors, no row included, carry kCannotReadTask in front.
core::Result<Record> load_delivery_task(const std::string& taskId);
// The data text of the task created under `key`, on the caller's connection.
core::Result<std::string> find_delivery_by_request_key(core::sqlite::Db& db, const std::string& key);
// The request key the task was stored under.
core::Result<std::string> delivery_request_key(const std::string& taskId);
// Replaces the task's document; a task without a row stores nothing and still succeeds.
core::Status write_delivery_record(const Record& record);

// "rev-" and a new UUID v4.
std::string new_review_key();
// Sets the stage and detail and saves. Reaching ready or completed gives a task that is neither a
// group node nor scheduled a new review key, replacing an older one.
core::Status set_task_stage(Record& record, std::string_view stage, std::string detail);
// The same for a run's end, with the new review key only on completed.
core::Status finish_delivery_task(Record& record, std::string_view stage, std::string detail);

}  // namespace quelt_lib::engineering::delivery
