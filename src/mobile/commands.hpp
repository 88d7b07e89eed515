// The gateway's IPC commands: status and pairing for the settings page, unbinding, and the tabs,
// queues and terminal snapshots the desktop front end hands to the phones.
#pragma once

#include <vector>

#include "core/json.hpp"
#include "mobile/mobile_state.hpp"

namespace quelt_lib::mobile {

void install_mobile_commands();

// The argument readers of the two publications; a bad value throws core::json::ReadError.
std::vector<MobileSessionMeta> read_session_metas(const core::json::Value& v);
MobileQueues read_mobile_queues(const core::json::Value& v);

}  // namespace quelt_lib::mobile
