// A group goal split by agy into 2 to 8 node drafts with dependencies, integration commands and
// open questions, checked as a group would be, for the user to edit before the preview. Nothing
// is stored and no task starts; a running draft is found by its request id to be cancelled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "engineering/agy_headless/agy_headless.hpp"
#include "engineering/delivery/delivery.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::engineering::delivery::groups {

inline constexpr const char* kDraftGoalLimits = "请填写任务组目标，最多 4096 字节";
inline constexpr const char* kBadDraftRequestId = "拆解请求编号无效";
inline constexpr const char* kGroupDraftFailed = "AI 拆解失败：";
inline constexpr const char* kGroupDraftNotStructured = "模型未返回结构化草稿，请补充需求后重试";
inline constexpr const char* kGroupDraftTooLarge = "拆解结果超过 128 KiB，请缩小目标";
inline constexpr const char* kGroupDraftBadFormat = "任务草稿格式无效：";
inline constexpr const char* kBadQuestions = "待澄清问题格式无效";
inline constexpr const char* kSplitTwoToEight = "请将目标拆为 2 至 8 个可独立验收的任务";
inline constexpr const char* kDependencyFromOne = "前置任务编号必须从 1 开始";
inline constexpr const char* kNoIntegrationCommands = "缺少集成验收命令";
inline constexpr const char* kGroupDraftRunKeyPrefix = "group-draft:";

inline constexpr size_t kGroupDraftAnswerLimit = 131072;  // bytes of compact JSON
inline constexpr size_t kMaxDraftQuestions = 8;
inline constexpr size_t kMaxDraftQuestionBytes = 2048;

struct DraftNode {
  std::string goal;
  std::vector<std::string> scope;
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> acceptance;
  std::vector<uint64_t> dependencies;  // 1-based as answered, 0-based once checked
};

struct Proposal {
  std::vector<DraftNode> nodes;
  std::vector<std::vector<std::string>> integrationCommands;
  std::vector<std::string> questions;
};

struct GroupDraftReply {
  std::string base;
  Proposal proposal;
};

// Strict readers: every key required, unknown and repeated keys refused, or the values as a
// sequence in key order. Throw core::json::ReadError.
DraftNode read_draft_node(const core::json::Value& v);
Proposal read_proposal(const core::json::Value& v);

// base, nodes, integrationCommands, questions.
core::json::ordered_json group_draft_reply_json(const GroupDraftReply& reply);

// The lower-case hyphenated form of a UUID given hyphenated, as 32 digits, in braces or as a URN,
// in any letter case; none for anything else.
std::optional<std::string> read_draft_request_id(std::string_view text);
// "group-draft:" and the id's lower-case hyphenated form.
std::optional<std::string> group_draft_run_key(std::string_view requestId);

// The read-only agy run that surveys `source` and answers with a Proposal.
AgyRunRequest group_draft_schema(const std::filesystem::path& source, const std::filesystem::path& runFolder,
                                 const std::string& goal, const std::string& base);

// The answer checked as a group would be; dependencies come back 0-based.
core::Result<Proposal> parse_group_proposal(const core::json::ordered_json& answer, const std::filesystem::path& source);

// Blocking for as long as agy runs: call it on a thread of its own. Registered in
// `delivery.running` under the run key from start to end, whatever way it ends; `agyConfig` is
// asked once, after the checks.
core::Result<GroupDraftReply> delivery_group_draft(AppState& app, Delivery& delivery, const std::string& projectPath,
                                                   const std::string& sourcePath, const std::string& goal,
                                                   const std::string& requestId,
                                                   const std::function<AgyHeadlessConfig()>& agyConfig);

// Sets the draft's cancel flag when it runs; an id not running is no error.
core::Status delivery_group_draft_cancel(Delivery& delivery, const std::string& requestId);

// delivery_group_draft and delivery_group_draft_cancel.
void install_group_draft_commands();

}  // namespace quelt_lib::engineering::delivery::groups
