#include "hooks/quota_cache.hpp"

#include <algorithm>
#include <utility>

#include "ipc/command_table.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace quelt_lib::hooks {

namespace {

namespace json = core::json;
using json::ordered_json;

QuotaTier read_tier(const json::Value& v) {
  QuotaTier t;
  json::RecordReader r(v, "struct QuotaTier");
  r.each({"name", "utilization", "resetsAt"}, [&](std::string_view key, const json::Value& value) {
    if (key == "name") t.name = json::read_string(value);
    else if (key == "utilization") t.utilization = json::read_f64(value);
    else t.resetsAt = json::read_nullable(value, json::read_string);
  });
  r.require({"name", "utilization"});
  return t;
}

ExtraUsage read_extra_usage(const json::Value& v) {
  ExtraUsage e;
  json::RecordReader r(v, "struct ExtraUsage");
  r.each({"isEnabled", "monthlyLimit", "usedCredits", "utilization", "currency"},
         [&](std::string_view key, const json::Value& value) {
           if (key == "isEnabled") e.isEnabled = json::read_bool(value);
           else if (key == "monthlyLimit") e.monthlyLimit = json::read_nullable(value, json::read_f64);
           else if (key == "usedCredits") e.usedCredits = json::read_nullable(value, json::read_f64);
           else if (key == "utilization") e.utilization = json::read_nullable(value, json::read_f64);
           else e.currency = json::read_nullable(value, json::read_string);
         });
  r.require({"isEnabled"});
  return e;
}

Subscription read_subscription(const json::Value& v) {
  Subscription s;
  json::RecordReader r(v, "struct Subscription");
  r.each({"plan", "status", "startedAt", "trialEndsAt", "tier"}, [&](std::string_view key, const json::Value& value) {
    if (key == "plan") s.plan = json::read_string(value);
    else if (key == "status") s.status = json::read_string(value);
    else if (key == "startedAt") s.startedAt = json::read_nullable(value, json::read_string);
    else if (key == "trialEndsAt") s.trialEndsAt = json::read_nullable(value, json::read_string);
    else s.tier = json::read_nullable(value, json::read_string);
  });
  r.require({"plan", "status"});
  return s;
}

AccountQuota read_quota(const json::Value& v) {
  AccountQuota q;
  json::RecordReader r(v, "struct AccountQuota");
  r.each({"status", "message", "tiers", "extraUsage", "subscription", "updatedAtMs", "accountObservedAtMs"},
         [&](std::string_view key, const json::Value& value) {
           if (key == "status") {
             q.status = json::read_string(value);
           } else if (key == "message") {
             q.message = json::read_nullable(value, json::read_string);
           } else if (key == "tiers") {
             for (const json::Value& t : json::read_array(value)) q.tiers.push_back(read_tier(t));
           } else if (key == "extraUsage") {
             if (!value.is_null()) q.extraUsage = read_extra_usage(value);
           } else if (key == "subscription") {
             if (!value.is_null()) q.subscription = read_subscription(value);
           } else if (key == "updatedAtMs") {
             q.updatedAtMs = json::read_u64(value);
           } else {
             q.accountObservedAtMs = json::read_u64(value);
           }
         });
  r.require({"status", "tiers"});
  return q;
}

CommandResult account_quota_command(CommandCall&) { return quota_to_json(account_quota_or_placeholder()); }

}  // namespace

std::filesystem::path quota_cache_path() { return core::app_data_dir() / "quota-cache.json"; }

int quota_tier_rank(std::string_view name) {
  if (name == "gemini-5h" || name == "gemini-five-hour") return 0;
  if (name == "gemini-weekly") return 1;
  if (name == "claude-5h" || name == "claude-five-hour" || name == "3p-5h") return 2;
  if (name == "claude-weekly" || name == "3p-weekly") return 3;
  if (name == "five_hour") return 4;
  if (name == "seven_day") return 5;
  return 10;
}

std::optional<std::string> clean_reset_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = core::text::trim(*text);
  if (t.empty()) return std::nullopt;
  if (t.size() >= 5 && (t.substr(0, 5) == "1970-" || t.substr(0, 5) == "0001-")) return std::nullopt;
  return std::string(t);
}

void normalize_quota_tiers(std::vector<QuotaTier>& tiers) {
  for (QuotaTier& t : tiers) t.resetsAt = clean_reset_time(t.resetsAt);
  std::stable_sort(tiers.begin(), tiers.end(), [](const QuotaTier& a, const QuotaTier& b) {
    const int ra = quota_tier_rank(a.name), rb = quota_tier_rank(b.name);
    if (ra != rb) return ra < rb;
    return a.name < b.name;
  });
}

std::optional<AccountQuota> parse_quota_cache(std::string_view text) {
  core::Result<json::Value> parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  try {
    AccountQuota q = read_quota(*parsed);
    normalize_quota_tiers(q.tiers);
    return q;
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
}

std::optional<AccountQuota> load_quota_cache() {
  core::Result<std::string> text = core::read_file(quota_cache_path());
  if (!text) return std::nullopt;
  return parse_quota_cache(*text);
}

ordered_json quota_to_json(const AccountQuota& q) {
  ordered_json j;
  j["status"] = q.status;
  j["message"] = json::or_null(q.message);
  ordered_json tiers = ordered_json::array();
  for (const QuotaTier& t : q.tiers) {
    ordered_json one;
    one["name"] = t.name;
    one["utilization"] = json::finite_or_null(t.utilization);
    one["resetsAt"] = json::or_null(t.resetsAt);
    tiers.push_back(std::move(one));
  }
  j["tiers"] = std::move(tiers);
  if (q.extraUsage) {
    ordered_json e;
    e["isEnabled"] = q.extraUsage->isEnabled;
    e["monthlyLimit"] = json::finite_or_null(q.extraUsage->monthlyLimit);
    e["usedCredits"] = json::finite_or_null(q.extraUsage->usedCredits);
    e["utilization"] = json::finite_or_null(q.extraUsage->utilization);
    e["currency"] = json::or_null(q.extraUsage->currency);
    j["extraUsage"] = std::move(e);
  } else {
    j["extraUsage"] = nullptr;
  }
  if (q.subscription) {
    ordered_json s;
    s["plan"] = q.subscription->plan;
    s["status"] = q.subscription->status;
    s["startedAt"] = json::or_null(q.subscription->startedAt);
    s["trialEndsAt"] = json::or_null(q.subscription->trialEndsAt);
    s["tier"] = json::or_null(q.subscription->tier);
    j["subscription"] = std::move(s);
  } else {
    j["subscription"] = nullptr;
  }
  j["updatedAtMs"] = q.updatedAtMs;
  j["accountObservedAtMs"] = q.accountObservedAtMs;
  return j;
}

AccountQuota account_quota_or_placeholder() {
  if (std::optional<AccountQuota> cached = load_quota_cache()) return std::move(*cached);
  AccountQuota placeholder;
  placeholder.status = "no_credentials";
  placeholder.message = kNoQuotaYet;
  return placeholder;
}

void install_quota_command() { install_command_body("account_quota", account_quota_command); }

}  // namespace quelt_lib::hooks
