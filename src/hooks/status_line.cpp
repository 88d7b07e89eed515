/*
 * Handles one posted status line from answer to report. handle_status_line replies first, checks
 * that the terminal is still current, and writes the quota files without the terminal table's
 * lock. It then checks the terminal again and, under the lock, updates the agent state and runs
 * the identity check. The outcome goes to the ReportQueue, either as a full report taken from the
 * agent state or as an early one built from the payload alone. write_quota_cache merges the
 * payload with the cached quota, and refresh_vault_quota copies the result to the account's vault
 * entry.
 */
#include "hooks/status_line.hpp"

#include <algorithm>
#include <mutex>

#include "account_switch/account_switch_store.hpp"
#include "agy/credential/vault_index.hpp"
#include "agent_state/agent_state_store.hpp"
#include "agent_state/transitions.hpp"
#include "state/app_state.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "hooks/hook_server.hpp"
#include "hooks/neighbours.hpp"
#include "notify/notify.hpp"
#include "hooks/session_status.hpp"
#include "pty/pty_session.hpp"

namespace quelt_lib::hooks {

namespace {

namespace json = core::json;
namespace text = core::text;
using json::bool_member;
using json::member;
using json::number_member;
using json::object_member;
using json::ordered_json;
using json::string_member;

constexpr size_t kSeenLimit = 2048;
constexpr const char* kDefaultPlan = "Antigravity";

// The payload is looked up member by member and not read through a strict record, so repeated keys
// and text positions are not kept.
json::ParseOptions loose() {
  json::ParseOptions options;
  options.keep_duplicates = false;
  options.track_positions = false;
  return options;
}


// Turns either form of fraction into percent used, preferring the remaining one:
// remaining_fraction 0.25 gives 0.75 and so 75. An entry with neither number yields no tier.
std::optional<QuotaTier> tier_from(const std::string& name, const json::Value& v) {
  // Only a literal true drops the tier; a missing or non-boolean value leaves it in.
  if (bool_member(v, "disabled") == true) return std::nullopt;
  double used;
  if (std::optional<double> remaining = number_member(v, "remaining_fraction")) {
    used = 1.0 - *remaining;
  } else if (std::optional<double> u = number_member(v, "used_fraction")) {
    used = *u;
  } else {
    return std::nullopt;
  }
  // Fractions outside the range are cut off, so used_fraction 1.2 is stored as 100 and
  // remaining_fraction 1.1 as 0.
  used = std::clamp(used, 0.0, 1.0);
  QuotaTier tier;
  tier.name = name;
  tier.utilization = used * 100.0;
  if (const std::string* reset = string_member(v, "reset_time")) tier.resetsAt = clean_reset_time(*reset);
  return tier;
}

// /workspace/project_dir, else the payload's cwd: the early report takes either as given.
std::string posted_folder(const json::Value& payload) {
  if (const json::Value* workspace = member(payload, "workspace")) {
    if (const std::string* dir = string_member(*workspace, "project_dir")) return *dir;
  }
  const std::string* cwd = string_member(payload, "cwd");
  return cwd ? *cwd : "";
}

// Unlike posted_folder, this trims the cwd. A project_dir is taken as posted in both.
std::string full_report_folder(const json::Value& payload) {
  if (const json::Value* workspace = member(payload, "workspace")) {
    if (const std::string* dir = string_member(*workspace, "project_dir")) return *dir;
  }
  return json::trimmed_string_member(payload, "cwd");
}

}  // namespace

std::optional<AccountQuota> write_quota_cache(const json::Value& payload, const std::string& email) {
  const json::Value* quotaObject = object_member(payload, "quota");
  const std::string planTier = json::trimmed_string_member(payload, "plan_tier");
  // Nothing about the account in this status line: the cache stays as it is.
  if (quotaObject == nullptr && planTier.empty() && email.empty()) return std::nullopt;

  // With an e-mail, the cached record counts only if its subscription holds the same address,
  // ignoring ASCII case; a record without an address is dropped as well. Without an e-mail there
  // is nothing to compare, and the cached record is used.
  std::optional<AccountQuota> base = load_quota_cache();
  // Another account's data is never carried over.
  if (base && !email.empty() &&
      !(base->subscription && base->subscription->tier && text::ascii_iequals(*base->subscription->tier, email))) {
    base.reset();
  }

  AccountQuota quota;
  quota.status = "ok";
  // A quota object replaces the cached tiers completely, even when it is empty or all its entries
  // are disabled. The cached tiers are carried over only when the payload has no such object.
  if (quotaObject != nullptr) {
    std::vector<const json::Member*> members;
    for (const json::Member& m : quotaObject->members()) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
    for (const json::Member* m : members) {
      if (std::optional<QuotaTier> tier = tier_from(m->key, m->value)) quota.tiers.push_back(std::move(*tier));
    }
  } else if (base) {
    quota.tiers = base->tiers;
  }
  normalize_quota_tiers(quota.tiers);

  const uint64_t now = core::now_ms();
  quota.updatedAtMs = now;
  // This time moves only when the payload names an account. An e-mail at 1000 followed by a line
  // with only a quota at 5000 leaves updatedAtMs at 5000 and accountObservedAtMs at 1000.
  quota.accountObservedAtMs = !email.empty() ? now : base ? base->accountObservedAtMs : 0;

  // A reported plan wins and keeps the cached address if none was posted. An e-mail alone keeps
  // the plan cached for that account, or takes kDefaultPlan. With neither, the cached subscription
  // is carried over as it is.
  if (!planTier.empty()) {
    Subscription s;
    s.plan = planTier;
    s.status = "active";
    if (!email.empty()) {
      s.tier = email;
    } else if (base && base->subscription) {
      s.tier = base->subscription->tier;
    }
    quota.subscription = std::move(s);
  } else if (!email.empty()) {
    Subscription s;
    s.plan = base && base->subscription ? base->subscription->plan : kDefaultPlan;
    s.status = "active";
    s.tier = email;
    quota.subscription = std::move(s);
  } else if (base) {
    quota.subscription = base->subscription;
  }

  (void)core::atomic_write(quota_cache_path(), json::to_pretty(quota_to_json(quota)));
  return quota;
}

void refresh_vault_quota(const std::filesystem::path& indexPath, const std::string& email, const AccountQuota& quota,
                         const std::string& reportedPlan) {
  namespace ac = agy_credential;
  ac::VaultQuotaSnapshot last;
  last.sampledAtMs = quota.updatedAtMs != 0 ? quota.updatedAtMs : core::now_ms();
  last.status = quota.status;
  // Uses the plan from this payload, not quota.subscription, whose plan may be the default or come
  // from the cache.
  last.plan = reportedPlan;
  for (const QuotaTier& t : quota.tiers) last.tiers.push_back({t.name, t.utilization});
  // A failure only means the quota was not kept; the route answers as usual.
  (void)ac::change_vault_index(indexPath, [&](ac::VaultIndexFile& index) {
    ac::VaultIndexEntry* entry = ac::find_vault_entry(index, email);
    // Returning false reports that nothing was changed. The snapshot is moved into the entry, so
    // this callback must run only once.
    if (entry == nullptr) return false;
    entry->lastQuota = std::move(last);
    return true;
  });
}

void handle_status_line(StateRegistry& registry, core::http::Exchange& request, SeenStatusLines& seen,
                        ReportQueue& reports) {
  const std::string tab = query_value(request.target(), "tab");
  const uint64_t gen = parse_generation(query_value(request.target(), "gen"));
  if (request.body_too_large()) return request.respond({413, {}, ""});
  // Text that is not valid UTF-8 is treated as an empty body: the sender still gets 200, and the
  // parse below ends the work.
  const std::string body = text::is_valid_utf8(request.body()) ? request.body() : std::string();
  request.respond({200, {}, ""});

  core::Result<json::Value> parsed = json::parse(body, loose());
  if (!parsed) return;
  const json::Value& payload = *parsed;

  auto app = require_state<AppState>(registry);
  // The result holds the terminal table's lock while it lives. In the first check it is a
  // temporary that dies with the condition, so the lock is free again before the files are
  // written.
  auto is_current = [&] { return pty::lock_session_if_current(app->sessions->mu, app->sessions->value, tab, gen); };
  // The files are written outside the terminal table's lock: a disk that is slow to sync must
  // not hold up typing into every terminal.
  if (!is_current()) return;
  // One set serves the whole request, so the quota refresh and the identity check come from the
  // same installation even if a part is replaced in between.
  auto neighbours = hook_neighbours();

  const std::string email = json::trimmed_string_member(payload, "email");
  std::optional<AccountQuota> quota = write_quota_cache(payload, email);
  // The e-mail is the key to the vault entry, so without one there is nothing to look up.
  if (!email.empty() && quota && neighbours->vaultQuotaRefresh()) {
    auto switchStore = require_state<account_switch::AccountSwitchStore>(registry);
    refresh_vault_quota(switchStore->vaultIndexPath, email, *quota, json::trimmed_string_member(payload, "plan_tier"));
  }

  // Taken anew: the terminal may have ended while the files were written.
  auto current = is_current();
  // The terminal table's lock is held from here to current.reset(), and the agent state lock is
  // taken inside it. Other code that needs both must take them in the same order or risk a
  // deadlock.
  if (!current) return;

  const std::string label = agent_state::statusline_agent_state(payload);
  std::string sessionId = json::trimmed_string_member(payload, "conversation_id");
  if (sessionId.empty()) sessionId = json::trimmed_string_member(payload, "session_id");
  std::optional<SessionStatus> full;
  agent_state::Outcome outcome;
  // Without a session id the state is kept under the tab id, so such a terminal still has a state
  // of its own.
  const std::string key = sessionId.empty() ? tab : sessionId;
  // An empty label leaves the agent state untouched, and the request can then produce only an
  // early report.
  if (!label.empty() && !key.empty()) {
    auto agentStates = require_state<agent_state::AgentStateStore>(registry);
    std::lock_guard lock(agentStates->mu);
    agent_state::AgentState& state = agent_state::agent_state_default(*agentStates, key);
    outcome = agent_state::apply_status_line(*agentStates, state, payload, tab);
    if (outcome.report) {
      full.emplace();
      full->event = "StatusLine";
      full->tabId = tab;
      full->sessionId = sessionId;
      full->cwd = full_report_folder(payload);
      // Must stay inside the lock's scope, since state refers to an entry in the shared store.
      fill_from_state(*full, state);
      full->ptyGen = gen;
      full->email = email;
    }
  }

  const std::string* conversation = string_member(payload, "conversation_id");
  const std::string* session = string_member(payload, "session_id");
  const std::string sid = conversation ? *conversation : session ? *session : "";
  auto snapshot = neighbours->identityCheck(tab, gen, sid, label, email, 1);
  // Released before anything is posted, because post() can wait on a full queue and would hold up
  // every user of the terminal table meanwhile.
  current.reset();
  // The reports go out in order with the hook posts' ones.
  if (snapshot) reports.post([snapshot = std::move(*snapshot)] { account_switch::emit_account_switch_state(snapshot); });

  bool firstOfIncarnation = false;
  if (!tab.empty()) {
    // The size is tested before the insert, so the set can reach 2049 pairs before it is emptied.
    // A terminal seen earlier then counts as new again, which at most brings one extra early
    // report.
    if (seen.size() > kSeenLimit) seen.clear();
    firstOfIncarnation = seen.insert({tab, gen}).second;
  }

  if (!full) {
    // After the first line of a terminal's generation, one without e-mail and label has nothing
    // new to tell and sends no report.
    if (tab.empty() || !(firstOfIncarnation || !email.empty() || !label.empty())) return;
    SessionStatus early;
    early.event = "StatusLine";
    early.tabId = tab;
    early.sessionId = sid;
    early.cwd = posted_folder(payload);
    early.state = label;
    // A pending tool confirmation takes precedence over the label, so it gives "permission" even
    // when the label is not "waiting".
    early.waitingKind = bool_member(payload, "tool_confirmation_pending") == true ? "permission"
                        : label == "waiting"                                      ? "notice"
                                                                                  : "";
    early.ptyGen = gen;
    early.email = email;
    reports.post([early = std::move(early)] { emit_session_status(early); });
    return;
  }

  std::optional<std::string> transcript;
  // Only a finished turn needs the transcript, from which the worker takes the summary.
  if (outcome.kind == agent_state::NotifyKind::Done) {
    if (const std::string* path = string_member(payload, "transcript_path")) transcript = *path;
  }
  std::shared_ptr<NotifyCooldowns> cooldowns;
  if (outcome.kind != agent_state::NotifyKind::None) cooldowns = require_state<NotifyCooldowns>(registry);
  // Everything is captured by value or shared pointer, because the task may run after this
  // function has returned and the request is gone.
  reports.post([full = std::move(*full), transcript = std::move(transcript), kind = outcome.kind, app,
                cooldowns = std::move(cooldowns), tab]() mutable {
    // The summary must be read before the event is sent, as both the event and the notification
    // carry it.
    if (transcript) {
      if (std::optional<sessions::TranscriptMeta> meta = transcript_meta(*transcript)) full.summary = meta->summary;
    }
    emit_session_status(full);
    if (cooldowns) {
      notify_from_hook(*app, *cooldowns, full.sessionId.empty() ? tab : full.sessionId, full.cwd, kind, "", full.summary);
    }
  });
}

}  // namespace quelt_lib::hooks
