/*
 * Converts the login vault's index between JSON text and structs, and guards its edits. One set of
 * record tables serves both directions, so a field added to a table is read and written alike. An
 * edit goes through change_vault_index, which locks, loads, applies the caller's change and saves;
 * the load and save functions take no lock themselves.
 */
#include "agy/credential/vault_index.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/json_fields.hpp"
#include "core/text.hpp"

namespace quelt_lib::agy_credential {

namespace {

namespace json = core::json;
using json::ordered_json;

constexpr json::Presence kRequired = json::Presence::Required;

// The tables stand innermost first, because each later one names an earlier one as a template
// argument.
const json::Record<VaultQuotaTier> kTier{"struct VaultQuotaTier",
                                         {
                                             json::field<&VaultQuotaTier::name>("name", kRequired),
                                             json::field<&VaultQuotaTier::utilization>("utilization", kRequired),
                                         }};

using Q = VaultQuotaSnapshot;
const json::Record<Q> kQuota{"struct VaultQuotaSnapshot",
                             {
                                 json::field<&Q::sampledAtMs>("sampledAtMs", kRequired),
                                 json::field<&Q::status>("status", kRequired),
                                 json::field<&Q::plan>("plan"),
                                 json::field<&Q::tiers, json::ListOf<json::RecordOf<kTier>>>("tiers"),
                             }};

using E = VaultIndexEntry;
const json::Record<E> kEntry{"struct VaultIndexEntry",
                             {
                                 json::field<&E::email>("email", kRequired),
                                 json::field<&E::savedAtMs>("savedAtMs", kRequired),
                                 json::field<&E::fingerprintShort>("fingerprintShort", kRequired),
                                 json::field<&E::note>("note"),
                                 json::field<&E::tags>("tags"),
                                 json::field<&E::lastQuota, json::Nullable<json::RecordOf<kQuota>>>("lastQuota"),
                             }};

const json::Record<VaultIndexFile> kIndex{
    "struct VaultIndexFile",
    {
        json::field<&VaultIndexFile::schemaVersion>("schemaVersion", kRequired),
        json::field<&VaultIndexFile::entries, json::ListOf<json::RecordOf<kEntry>>>("entries"),
    }};

}  // namespace

bool emails_match(std::string_view a, std::string_view b) { return core::text::ascii_iequals(a, b); }

// The pointer leads into index.entries, so adding or removing entries can leave it dangling.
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
    // Asks again why the read failed, and takes errno straight after the call. Only ENOENT means
    // an empty index; a file that exists but can't be read must fail, or the next save would
    // replace its entries with an empty list.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return VaultIndexFile{};
    return core::fail(kIndexUnreadable);
  }
  if (!core::text::is_valid_utf8(*text)) return core::fail(kIndexUnreadable);
  if (core::text::is_blank(*text)) return VaultIndexFile{};
  core::Result<json::Value> parsed = json::parse(*text, {.track_positions = false});
  if (!parsed) return core::fail(kIndexUnreadable);
  try {
    VaultIndexFile index = kIndex.read(*parsed);
    // Versions 0 and 1 pass. A newer one is refused here, so change_vault_index never rewrites a
    // layout these tables don't describe.
    if (index.schemaVersion > 1) return core::fail(kIndexUnreadable);
    return index;
  } catch (const json::ReadError&) {
    return core::fail(kIndexUnreadable);
  }
}

ordered_json vault_quota_json(const VaultQuotaSnapshot& q) { return kQuota.write(q); }

std::string vault_index_text(const VaultIndexFile& index) { return json::to_pretty(kIndex.write(index)); }

core::Status save_vault_index(const std::filesystem::path& path, const VaultIndexFile& index) {
  // The index names the saved logins: readable by its owner only.
  if (!core::atomic_write(path, vault_index_text(index), 0600)) return core::fail(kIndexWriteFailed);
  return {};
}

// Allocated once and never freed, so the mutex is still usable by code that runs while static
// objects are destroyed.
std::mutex& vault_index_lock() {
  static auto* mu = new std::mutex;
  return *mu;
}

// The lock is held while `change` runs, and std::mutex is not recursive: `change` must not take
// the index lock or call this function again.
core::Status change_vault_index(const std::filesystem::path& path, const std::function<bool(VaultIndexFile&)>& change) {
  std::lock_guard lock(vault_index_lock());
  core::Result<VaultIndexFile> index = load_vault_index(path);
  QUELT_RETURN_IF_ERROR(index);
  // On false the edited copy is dropped and the file stays untouched, yet the status is still
  // success.
  if (!change(*index)) return {};
  return save_vault_index(path, *index);
}

}  // namespace quelt_lib::agy_credential
