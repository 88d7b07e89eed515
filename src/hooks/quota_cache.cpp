/*
 * Translates the account quota between its struct and its JSON file, and serves it to the front
 * end as a command. The record tables describe the keys once and drive both directions:
 * parse_quota_cache reads through kQuota and quota_to_json writes through it. What is read passes
 * through normalize_quota_tiers, so its tiers come out in display order whatever order the file
 * had. A failed read ends as an empty optional, which account_quota_or_placeholder turns into a
 * record the front end can show.
 */
#include "hooks/quota_cache.hpp"

#include <algorithm>
#include <utility>

#include "ipc/command_table.hpp"
#include "core/fs.hpp"
#include "core/json_fields.hpp"
#include "core/text.hpp"

namespace quelt_lib::hooks {

namespace {

namespace json = core::json;
using json::ordered_json;

constexpr json::Presence kRequired = json::Presence::Required;

// A tier without a name or utilization makes the whole file unreadable, while one without resetsAt
// is accepted.
const json::Record<QuotaTier> kTier{"struct QuotaTier",
                                    {
                                        json::field<&QuotaTier::name>("name", kRequired),
                                        json::field<&QuotaTier::utilization, json::FiniteOrNull>("utilization", kRequired),
                                        json::field<&QuotaTier::resetsAt>("resetsAt"),
                                    }};

using Finite = json::Nullable<json::FiniteOrNull>;
const json::Record<ExtraUsage> kExtraUsage{"struct ExtraUsage",
                                           {
                                               json::field<&ExtraUsage::isEnabled>("isEnabled", kRequired),
                                               json::field<&ExtraUsage::monthlyLimit, Finite>("monthlyLimit"),
                                               json::field<&ExtraUsage::usedCredits, Finite>("usedCredits"),
                                               json::field<&ExtraUsage::utilization, Finite>("utilization"),
                                               json::field<&ExtraUsage::currency>("currency"),
                                           }};

// The tier field carries the account's e-mail, which write_quota_cache compares to decide whether
// the cached data may be reused.
const json::Record<Subscription> kSubscription{"struct Subscription",
                                               {
                                                   json::field<&Subscription::plan>("plan", kRequired),
                                                   json::field<&Subscription::status>("status", kRequired),
                                                   json::field<&Subscription::startedAt>("startedAt"),
                                                   json::field<&Subscription::trialEndsAt>("trialEndsAt"),
                                                   json::field<&Subscription::tier>("tier"),
                                               }};

using Q = AccountQuota;
// Uses the three tables above as template arguments, so they must be defined first. Only status
// and tiers are required: an empty tiers list is accepted, a missing one is not.
const json::Record<Q> kQuota{
    "struct AccountQuota",
    {
        json::field<&Q::status>("status", kRequired),
        json::field<&Q::message>("message"),
        json::field<&Q::tiers, json::ListOf<json::RecordOf<kTier>>>("tiers", kRequired),
        json::field<&Q::extraUsage, json::Nullable<json::RecordOf<kExtraUsage>>>("extraUsage"),
        json::field<&Q::subscription, json::Nullable<json::RecordOf<kSubscription>>>("subscription"),
        json::field<&Q::updatedAtMs>("updatedAtMs"),
        json::field<&Q::accountObservedAtMs>("accountObservedAtMs"),
    }};

CommandResult account_quota_command(CommandCall&) { return quota_to_json(account_quota_or_placeholder()); }

}  // namespace

std::filesystem::path quota_cache_path() { return core::app_data_dir() / "quota-cache.json"; }

// Names are compared exactly, so a different spelling or letter case gets 10 and sorts last. Names
// that share a rank are ordered by normalize_quota_tiers: "3p-5h" and "claude-5h" both get 2, and
// "3p-5h" comes first because '3' sorts before 'c'.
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
  // Trimming comes before the date test, so " 1970-01-01T00:00:00Z" is dropped too. The view
  // points into the caller's text, hence the copy on return.
  std::string_view t = core::text::trim(*text);
  if (t.empty()) return std::nullopt;
  if (t.size() >= 5 && (t.substr(0, 5) == "1970-" || t.substr(0, 5) == "0001-")) return std::nullopt;
  return std::string(t);
}

void normalize_quota_tiers(std::vector<QuotaTier>& tiers) {
  for (QuotaTier& t : tiers) t.resetsAt = clean_reset_time(t.resetsAt);
  // For example, five_hour, other, gemini-weekly have ranks 4, 10, 1 and become gemini-weekly,
  // five_hour, other. Stability matters only for tiers with the same name, which keep their given
  // order.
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
    // Valid JSON of the wrong shape throws ReadError here and is reported like a syntax error, so
    // callers have a single failure case to handle.
    AccountQuota q = kQuota.read(*parsed);
    normalize_quota_tiers(q.tiers);
    return q;
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
}

std::optional<AccountQuota> load_quota_cache() {
  // The file is read on each call and nothing is kept in memory, so a new status line shows up at
  // the next read.
  core::Result<std::string> text = core::read_file(quota_cache_path());
  if (!text) return std::nullopt;
  return parse_quota_cache(*text);
}

ordered_json quota_to_json(const AccountQuota& q) { return kQuota.write(q); }

AccountQuota account_quota_or_placeholder() {
  if (std::optional<AccountQuota> cached = load_quota_cache()) return std::move(*cached);
  // The tiers stay empty and both timestamps stay 0, so the status and message alone tell the
  // front end that there is no data yet.
  AccountQuota placeholder;
  placeholder.status = "no_credentials";
  placeholder.message = kNoQuotaYet;
  return placeholder;
}

void install_quota_command() { install_command_body("account_quota", account_quota_command); }

}  // namespace quelt_lib::hooks
