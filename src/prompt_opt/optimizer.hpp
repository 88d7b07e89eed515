// The prompt optimiser: one headless agy run, every tool denied, that rewrites a developer's
// rough idea into a complete instruction (and, with feedback, revises the previous result). Through
// the local model gateway when the chosen model is one of its models.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::prompt_opt {

inline constexpr const char* kRawMissing = "请先填写原始想法";
inline constexpr const char* kNoText = "agy 未返回优化文本，请确认已完成 Google 账号登录";
inline constexpr size_t kContextChars = 12000;
inline constexpr size_t kDetailChars = 240;
// agy is asked to give up after 90 s by itself; past this the run's group is killed.
inline constexpr std::chrono::milliseconds kRunTimeLimit{120000};
inline constexpr size_t kOutputCap = size_t{1} << 20;

struct OptimizeReq {
  std::string raw;
  std::string feedback;
  std::string context;
  std::string model;
  std::string previous;
};

// `raw` required, the others empty when absent; a repeated member or a non-string is refused
// (core::json::ReadError).
OptimizeReq read_optimize_req(const core::json::Value& v);

// What a run takes from the settings, copied under the configuration lock.
struct OptimizerSettings {
  std::string agyPath;
  std::string promptOptimizerModel;
  std::optional<std::string> gateway;  // the normalised base URL while the gateway is enabled
};

std::string optimizer_prompt(const OptimizeReq& req);

core::Result<std::string> run_prompt_optimizer(const OptimizeReq& req, const std::string& promptOptimizerModel,
                                               const std::string& agyPath, const std::optional<std::string>& gateway,
                                               std::chrono::milliseconds timeLimit = kRunTimeLimit);

// The sending end of a phone connection's outbound queue; a closed connection drops the frame.
class OutboundQueue {
 public:
  virtual ~OutboundQueue() = default;
  virtual void send(std::string frame) = 0;
};

// The phone's variant: runs the optimiser and puts {"type":"optimizeResult","reqId",…} on `queue`.
void optimize_result_job(const std::shared_ptr<OutboundQueue>& queue, const OptimizeReq& request,
                         const std::string& reqId, const OptimizerSettings& settings);

// The optimize_prompt command.
void install_prompt_opt_commands();

}  // namespace quelt_lib::prompt_opt
