// The stored delivery task and its parts: the record in the `data` column of `tasks`, the task view
// the front end lists, the request as confirmed, and a group node's graph entry. Readers are strict
// (a repeated known key, a wrong type, `null` where no value is not allowed, a number out of range
// and trailing text all fail); writers emit the keys in one fixed order, compact, UTF-8 unescaped,
// because the request's bytes are also the key that makes a start idempotent.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::engineering::delivery {

// `DeliveryStage`: the texts that `Task::stage` takes.
namespace stage {
inline constexpr const char* kWaiting = "waiting";
inline constexpr const char* kQueued = "queued";
inline constexpr const char* kCoding = "coding";
inline constexpr const char* kVerifying = "verifying";
inline constexpr const char* kReviewing = "reviewing";
inline constexpr const char* kCommitting = "committing";
inline constexpr const char* kReady = "ready";
inline constexpr const char* kCompleted = "completed";
inline constexpr const char* kIntegrated = "integrated";
inline constexpr const char* kPaused = "paused";
inline constexpr const char* kCanceled = "canceled";
inline constexpr const char* kInterrupted = "interrupted";
}  // namespace stage

// The stages in which a runner owns the task; the store's SQL lists the same five.
inline constexpr std::array<std::string_view, 5> kActiveStages = {"queued", "coding", "verifying", "reviewing",
                                                                  "committing"};
bool is_active_stage(std::string_view stage);

// A group node's graph entry (`dag`); every key required and written.
struct Step {
  std::vector<uint64_t> dependencies;  // positions from 0 of nodes that must be ready first
  bool integration = false;
  std::string input;     // git tree the node starts from
  std::string output;    // git tree of its reviewed change
  std::string verified;  // version proof at which the handed-off change was verified
};

// The view the front end lists and the task commands answer with.
struct Task {
  std::string id;
  std::string projectPath;
  std::string goal;
  std::string stage;
  std::string detail;
  // Written as null when absent.
  std::optional<std::string> worktree;
  std::optional<std::string> commit;
  std::optional<std::string> verification;
  std::optional<std::string> review;
  // Left out when absent.
  std::optional<std::string> implementation;
  std::optional<std::string> sourceSessionId;
  std::optional<std::string> base;
  bool scheduled = false;
  std::optional<bool> groupActive;
  std::optional<std::string> codingEngine;
  std::optional<std::string> reviewEngine;
  std::optional<uint8_t> repairs;
  std::optional<uint64_t> durationMs;
  std::optional<std::string> lastError;
};

// What was asked for.
struct Request {
  std::string goal;
  std::vector<std::string> scope;                  // project-relative; a trailing "/" names a folder
  std::vector<std::vector<std::string>> commands;  // argument lists, program first, no shell
  bool autoCommit = false;
  // Written as null when absent.
  std::optional<std::string> codingModel;
  std::optional<std::string> reviewModel;
  std::optional<std::string> codingFallbackModel;
  std::optional<std::string> reviewFallbackModel;
  // Left out when absent (acceptance: when empty).
  std::optional<std::string> codingEngine;
  std::optional<std::string> reviewEngine;
  std::optional<std::string> sourceSessionId;
  std::vector<std::string> acceptance;
  std::optional<std::string> sessionModel;
};

// The stored document.
struct Record {
  std::optional<std::string> group_id;
  std::optional<Step> dag;
  Task task;
  Request request;
  std::filesystem::path source;  // the work tree the task started from; must be UTF-8 to be written
  std::string base;              // full commit hash
  bool implemented = false;
  uint8_t repairs = 0;
  std::optional<std::string> last_failure_fingerprint;
  std::optional<std::string> review_key;
  std::optional<std::string> approved_tree;
  std::string feedback;
  std::optional<std::string> commit_tree;  // written as null when absent
  // Collected by a run for its review card; never stored, empty after reading.
  std::vector<std::string> evidence;
};

// Readers of a JSON value; they throw core::json::ReadError with the reader's text (the missing or
// repeated key named), so that command argument readers can use them as they are.
Record read_delivery_record(const core::json::Value& v);
Task read_delivery_task(const core::json::Value& v);
Request read_delivery_request(const core::json::Value& v);

// Readers of a JSON text: white space may surround the object, nothing else may follow it.
core::Result<Record> deserialize_delivery_record(std::string_view text);
core::Result<Task> deserialize_delivery_task(std::string_view text);
core::Result<Request> deserialize_delivery_request(std::string_view text);
core::Result<Request> deserialize_delivery_request(const core::json::Value& v);

inline constexpr const char* kSourceNotUtf8 = "来源工作区路径不是有效的 UTF-8：";

// Writers, in the fixed key order. The record writer fails only for a `source` that is not UTF-8.
core::json::ordered_json delivery_task_json(const Task& task);
core::json::ordered_json request_json(const Request& request);
core::Result<std::string> serialize_delivery_record(const Record& record);
std::string serialize_delivery_task(const Task& task);
std::string serialize_request(const Request& request);

// The request key of a task confirmed from the panel or from an agent's proposal: the compact
// array [project, source, base, request], so that the same request confirmed twice for the same
// project, source and base makes one task, and any change to it makes another.
std::string confirmed_request_key(std::string_view projectPath, std::string_view source, std::string_view base,
                                  const Request& request);

}  // namespace quelt_lib::engineering::delivery
