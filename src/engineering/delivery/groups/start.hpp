// A confirmed preview becomes a stored group: one group row and one waiting attempt per node,
// written in one transaction under the group lock, then handed to the dispatcher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/policy.hpp"
#include "engineering/delivery/records.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::engineering::delivery::groups {

inline constexpr const char* kConfirmDependenciesAndBase = "请确认任务依赖关系及来源基线";
inline constexpr const char* kAcknowledgeEveryFlag = "请逐项确认所有危险项";
inline constexpr const char* kPreviewChanged = "基线、未纳入的文件或危险项有变，请重新预览";
inline constexpr const char* kSourcePathNotUtf8 = "来源路径编码无效";
inline constexpr const char* kWaitingForDispatch = "等待任务组派发";

bool same_text_list(const std::vector<std::string>& a, const std::vector<std::string>& b);
bool same_flag_list(const std::vector<Flag>& a, const std::vector<Flag>& b);

// "group:<group id>:<position>:<attempt>"
std::string group_node_request_key(const std::string& groupId, uint64_t position, uint64_t attempt);

// Marks the record a waiting attempt of the group and inserts its task and node rows.
core::Status insert_group_node(core::sqlite::Db& db, const std::string& groupId, uint64_t position,
                               uint64_t attempt, Record& record);

// Re-validates the preview's group, compares it with what the user saw and writes it in one
// BEGIN IMMEDIATE transaction; a group that exists already is left as it is.
core::Status create_delivery_group(core::sqlite::Db& db, const GroupPreviewEntry& entry,
                                   const std::vector<std::string>& ackFlags, const core::MonotonicClock& clock);

// Idempotent by token: a second start of a created group only dispatches. A refused start keeps
// the preview so the user can correct the acknowledgements. Answers the group id.
core::Result<std::string> start_delivery_group(AppState& app, Delivery& delivery, const std::string& token,
                                               const std::vector<std::string>& ackFlags, bool independent,
                                               bool baseline);

}  // namespace quelt_lib::engineering::delivery::groups
