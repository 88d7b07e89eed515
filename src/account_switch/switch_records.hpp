// The records of account-switch.json, read and written from one field table each.
#pragma once

#include "account_switch/account_switch_store.hpp"
#include "account_switch/switch_file.hpp"
#include "core/json.hpp"

namespace quelt_lib::account_switch {

// Throws core::json::ReadError in the reader's words.
PersistedAccountSwitchFile read_switch_file(const core::json::Value& v);

core::json::ordered_json source_to_json(const AccountSwitchSource& source);
core::json::ordered_json recovery_to_json(const QueueRecovery& recovery);
// The file for this state, at the version this build writes.
core::json::ordered_json switch_file_json(const AccountSwitchState& state);

}  // namespace quelt_lib::account_switch
