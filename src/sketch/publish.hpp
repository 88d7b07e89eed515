// Publishing a prototype folder to an SSH test server: the plan (ownership probe, tree
// fingerprint, rsync dry run, token), the deploy under the remote lock and the revoke by receipt.
// Nothing is stored here: the page keeps the receipt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "sketch/test_servers.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::sketch {

struct PrototypePlanReq {
  std::string serverId;
  std::string slug;
  std::string localDir;
};

struct PrototypeDeployReq {
  std::string token;
  PrototypePlanReq plan;
};

struct PublishPlan {
  std::string token;
  std::string target;  // "<sshHost>:<sshPort>:<targetPath>"
  uint64_t overwrite = 0;
  uint64_t remove = 0;
  std::string ownerHash;
  std::string probeAnswer;
};

struct PrototypeDeployResult {
  std::string receipt;
  std::string serverId;
  std::string slug;
  std::string publicUrl;
  std::string log;
};

// Object or [serverId, slug, localDir]; throws core::json::ReadError.
PrototypePlanReq read_plan_req(const core::json::Value& v);
PrototypeDeployReq read_deploy_req(const core::json::Value& v);
core::json::ordered_json plan_json(const PublishPlan& plan);
core::json::ordered_json deploy_result_json(const PrototypeDeployResult& result);

// Hidden names and these, at every depth: neither hashed nor sent.
bool is_skipped_publish_name(std::string_view name);

std::string publish_identity(const PublishTarget& target);
std::string owner_hash(const std::string& identity, const std::string& canonicalDir);
core::Result<std::string> check_publish_dir(std::string_view localDir);
core::Result<std::string> scan_publish_tree(const std::string& folder);
// What a dry run's itemized lines would overwrite and remove.
void count_itemized(std::string_view output, uint64_t& overwrite, uint64_t& remove);
std::vector<std::string> rsync_args(const PublishTarget& target, const std::string& canonicalDir, bool dryRun);
core::Result<std::string> run_rsync(const PublishTarget& target, const std::string& canonicalDir, bool dryRun);
core::Result<PublishPlan> build_publish_plan(const PublishTarget& target, const std::string& canonicalDir);
core::Result<std::string> seal_receipt(std::string_view receipt, const std::string& identity);

inline constexpr const char kUnlockFailed[] = "远端发布锁释放失败，请检查发布状态及锁目录";

core::Result<PublishPlan> prototype_plan(AppState& state, const PrototypePlanReq& req);
core::Result<PrototypeDeployResult> prototype_deploy(AppState& state, const PrototypeDeployReq& req);
core::Result<std::string> prototype_revoke(AppState& state, const std::string& serverId, const std::string& slug,
                                           const std::string& receipt);

}  // namespace quelt_lib::sketch
