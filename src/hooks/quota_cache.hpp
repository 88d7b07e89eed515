// The account's quota as the agy status line last reported it, kept in `quota-cache.json` in the
// app data folder: the record, its tier order, and the strict reading of the file. The status
// line is its only writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quelt_lib::hooks {

inline constexpr const char* kNoQuotaYet = "打开任意 agy 会话后自动同步账号配额";

struct QuotaTier {
  std::string name;
  double utilization = 0;  // percent
  std::optional<std::string> resetsAt;
};

struct ExtraUsage {
  bool isEnabled = false;
  std::optional<double> monthlyLimit;
  std::optional<double> usedCredits;
  std::optional<double> utilization;
  std::optional<std::string> currency;
};

struct Subscription {
  std::string plan;
  std::string status;
  std::optional<std::string> startedAt;
  std::optional<std::string> trialEndsAt;
  std::optional<std::string> tier;  // the account e-mail the data belongs to
};

struct AccountQuota {
  std::string status;
  std::optional<std::string> message;
  std::vector<QuotaTier> tiers;
  std::optional<ExtraUsage> extraUsage;
  std::optional<Subscription> subscription;
  uint64_t updatedAtMs = 0;
  uint64_t accountObservedAtMs = 0;
};

// app_data_dir()/"quota-cache.json".
std::filesystem::path quota_cache_path();

// 0 for the agy five-hour tier, 1 its weekly tier, 2 to 5 the other families, 10 anything else.
int quota_tier_rank(std::string_view name);

// Trimmed; nothing for an empty text and for the placeholder dates of 1970 and year 1.
std::optional<std::string> clean_reset_time(const std::optional<std::string>& text);

// Cleans every reset time and sorts stably by rank, then by name in byte order.
void normalize_quota_tiers(std::vector<QuotaTier>& tiers);

// The file's record, normalised; nothing when it is missing, unreadable, or not exactly one
// record (a missing required key, a repeated key, a wrong type, or anything after it).
std::optional<AccountQuota> load_quota_cache();
std::optional<AccountQuota> parse_quota_cache(std::string_view text);

// The file form, keys in the record's order.
core::json::ordered_json quota_to_json(const AccountQuota& quota);

// The cached record, read anew; else the placeholder: status "no_credentials", kNoQuotaYet,
// everything else empty.
AccountQuota account_quota_or_placeholder();

// The command account_quota, with which the front end shows the quota; it never fails.
void install_quota_command();

}  // namespace quelt_lib::hooks
