// The account files on the text of each: the switch journal of the login vault, the account
// switch file (read, and restored into a store as at start), and the login vault's index. A record
// that reads must write back to a text that reads to the same record, or the next save would lose
// or change it; a restore leaves a file that reads.
#include <filesystem>
#include <fstream>
#include <string>

#include "account_switch/account_switch_store.hpp"
#include "account_switch/journal_recovery.hpp"
#include "account_switch/switch_file.hpp"
#include "account_switch/vault_switch.hpp"
#include "agy/credential/vault_index.hpp"
#include "core/fs.hpp"
#include "fuzz_support.hpp"

namespace quelt_fuzz {

namespace {

namespace fs = std::filesystem;
namespace ql = quelt_lib;
namespace as = ql::account_switch;
namespace cred = ql::agy_credential;

void journal(std::string_view text) {
  auto read = as::read_intent_journal(text);
  if (!read) return;
  const std::string written = as::intent_journal_text(*read);
  auto again = as::read_intent_journal(written);
  if (!again) property_failed("a written journal does not read back", again.error());
  if (as::intent_journal_text(*again) != written) property_failed("a written journal reads back changed", written);
}

std::string switch_text(const as::PersistedAccountSwitchFile& file) {
  as::AccountSwitchState state;
  state.record = file.record;
  state.recoveries = file.recoveries;
  return as::account_switch_file_text(state);
}

void switch_file(std::string_view text) {
  if (auto read = as::parse_account_switch_file(text)) {
    const std::string written = switch_text(*read);
    auto again = as::parse_account_switch_file(written);
    if (!again) property_failed("a written switch file does not read back", again.error());
    if (switch_text(*again) != written) property_failed("a written switch file reads back changed", written);
  }
  // Restored at start from that file: whatever is written over it reads.
  const fs::path data = scratch_root() / "switch-data";
  const fs::path home = scratch_root() / "switch-home";
  auto store = as::make_account_switch_store(data, home);
  std::error_code ec;
  if (write_whole(store->switchPath, text)) {
    as::restore_account_switch_state(*store);
    auto after = ql::core::read_file(store->switchPath);
    if (after && *after != text && !as::parse_account_switch_file(*after)) {
      property_failed("a restore wrote a switch file that does not read", *after);
    }
  }
  fs::remove_all(data, ec);
  fs::remove_all(home, ec);
}

void vault_index(std::string_view text) {
  const fs::path path = scratch_root() / "vault" / "vault-index.json";
  if (!write_whole(path, text)) return;
  auto read = cred::load_vault_index(path);
  if (!read) return;
  const std::string written = cred::vault_index_text(*read);
  if (!cred::save_vault_index(path, *read)) property_failed("an index that read does not save");
  auto again = cred::load_vault_index(path);
  if (!again) property_failed("a saved index does not read back", again.error());
  if (cred::vault_index_text(*again) != written) property_failed("a saved index reads back changed", written);
  for (const cred::VaultIndexEntry& entry : read->entries) {
    if (cred::find_vault_entry(*read, entry.email) == nullptr) property_failed("an entry is not found by its own e-mail", entry.email);
  }
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

int accounts_entry(const uint8_t* data, size_t size) {
  scratch_root();
  InputReader in(data, size);
  const uint8_t which = in.take_byte();
  switch (which % 3) {
    case 0: journal(in.rest()); break;
    case 1: switch_file(in.rest()); break;
    case 2: vault_index(in.rest()); break;
  }
  return 0;
}

}  // namespace quelt_fuzz
