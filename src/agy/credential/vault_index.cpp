#include "agy/credential/vault_index.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace quelt_lib::agy_credential {

namespace {

namespace json = core::json;
using json::ordered_json;

VaultQuotaTier read_tier(const json::Value& v) {
  VaultQuotaTier tier;
  json::RecordReader r(v, "struct VaultQuotaTier");
  r.each({"name", "utilization"}, [&](std::string_view key, const json::Value& value) {
    if (key == "name") tier.name = json::read_string(value);
    else tier.utilization = json::read_f64(value);
  });
  r.require({"name", "utilization"});
  return tier;
}

VaultQuotaSnapshot read_quota(const json::Value& v) {
  VaultQuotaSnapshot quota;
  json::RecordReader r(v, "struct VaultQuotaSnapshot");
  r.each({"sampledAtMs", "status", "plan", "tiers"}, [&](std::string_view key, const json::Value& value) {
    if (key == "sampledAtMs") quota.sampledAtMs = json::read_u64(value);
    else if (key == "status") quota.status = json::read_string(value);
    else if (key == "plan") quota.plan = json::read_string(value);
    else for (const json::Value& t : json::read_array(value)) quota.tiers.push_back(read_tier(t));
  });
  r.require({"sampledAtMs", "status"});
  return quota;
}

VaultIndexEntry read_entry(const json::Value& v) {
  VaultIndexEntry entry;
  json::RecordReader r(v, "struct VaultIndexEntry");
  r.each({"email", "savedAtMs", "fingerprintShort", "note", "tags", "lastQuota"},
         [&](std::string_view key, const json::Value& value) {
           if (key == "email") entry.email = json::read_string(value);
           else if (key == "savedAtMs") entry.savedAtMs = json::read_u64(value);
           else if (key == "fingerprintShort") entry.fingerprintShort = json::read_string(value);
           else if (key == "note") entry.note = json::read_string(value);
           else if (key == "tags") entry.tags = json::read_string_list(value);
           else if (!value.is_null()) entry.lastQuota = read_quota(value);
         });
  r.require({"email", "savedAtMs", "fingerprintShort"});
  return entry;
}

VaultIndexFile read_index(const json::Value& v) {
  VaultIndexFile index;
  json::RecordReader r(v, "struct VaultIndexFile");
  r.each({"schemaVersion", "entries"}, [&](std::string_view key, const json::Value& value) {
    if (key == "schemaVersion") index.schemaVersion = json::read_u32(value);
    else for (const json::Value& e : json::read_array(value)) index.entries.push_back(read_entry(e));
  });
  r.require({"schemaVersion"});
  return index;
}

}  // namespace

bool emails_match(std::string_view a, std::string_view b) { return core::text::ascii_iequals(a, b); }

VaultIndexEntry* find_vault_entry(VaultIndexFile& index, std::string_view email) {
  for (VaultIndexEntry& entry : index.entries) {
    if (emails_match(entry.email, email)) return &entry;
  }
  return nullptr;
}

std::string credential_fingerprint(std::string_view value) { return core::sha256_hex(value).substr(0, 8); }

core::Result<VaultIndexFile> load_vault_index(const std::filesystem::path& path) {
  core::Result<std::string> text = core::read_file(path);
  if (!text) {
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return VaultIndexFile{};
    return core::fail(kIndexUnreadable);
  }
  if (!core::text::is_valid_utf8(*text)) return core::fail(kIndexUnreadable);
  if (core::text::is_blank(*text)) return VaultIndexFile{};
  core::Result<json::Value> parsed = json::parse(*text, {.track_positions = false});
  if (!parsed) return core::fail(kIndexUnreadable);
  try {
    VaultIndexFile index = read_index(*parsed);
    if (index.schemaVersion > 1) return core::fail(kIndexUnreadable);
    return index;
  } catch (const json::ReadError&) {
    return core::fail(kIndexUnreadable);
  }
}

ordered_json vault_quota_json(const VaultQuotaSnapshot& q) {
  ordered_json j;
  j["sampledAtMs"] = q.sampledAtMs;
  j["status"] = q.status;
  j["plan"] = q.plan;
  j["tiers"] = json::array_of(q.tiers, [](const VaultQuotaTier& t) {
    ordered_json tier;
    tier["name"] = t.name;
    tier["utilization"] = t.utilization;
    return tier;
  });
  return j;
}

std::string vault_index_text(const VaultIndexFile& index) {
  ordered_json file;
  file["schemaVersion"] = index.schemaVersion;
  file["entries"] = json::array_of(index.entries, [](const VaultIndexEntry& e) {
    ordered_json j;
    j["email"] = e.email;
    j["savedAtMs"] = e.savedAtMs;
    j["fingerprintShort"] = e.fingerprintShort;
    j["note"] = e.note;
    j["tags"] = e.tags;
    j["lastQuota"] = e.lastQuota ? vault_quota_json(*e.lastQuota) : ordered_json(nullptr);
    return j;
  });
  return json::to_pretty(file);
}

core::Status save_vault_index(const std::filesystem::path& path, const VaultIndexFile& index) {
  // The index names the saved logins: readable by its owner only.
  if (!core::atomic_write(path, vault_index_text(index), 0600)) return core::fail(kIndexWriteFailed);
  return {};
}

std::mutex& vault_index_lock() {
  static auto* mu = new std::mutex;
  return *mu;
}

core::Status change_vault_index(const std::filesystem::path& path, const std::function<bool(VaultIndexFile&)>& change) {
  std::lock_guard lock(vault_index_lock());
  core::Result<VaultIndexFile> index = load_vault_index(path);
  QUELT_RETURN_IF_ERROR(index);
  if (!change(*index)) return {};
  return save_vault_index(path, *index);
}

}  // namespace quelt_lib::agy_credential
