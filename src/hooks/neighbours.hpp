// What the hook server asks of the subsystems around it: the engineering write gate, the account
// switch's identity check, the delivery bridge, the shared MCP pool, the element picker and the
// account vault's quota copy. Each subsystem installs its part at start; until it does, its part
// answers as if it had nothing to say (no gate decision, no switch to verify, no registered
// terminal, no pool, no picker window, no vault to refresh).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account_switch/account_switch_store.hpp"
#include "core/json.hpp"
#include "core/http_server.hpp"
#include "hooks/quota_cache.hpp"

namespace quelt_lib::hooks {

inline constexpr const char* kUnknownTerminal = "该终端未登记或令牌无效";

// The write gate's answer: a reply that replaces the default, and whether the tab's engineering
// record changed (then `engineering-state` is emitted).
struct GateReply {
  std::optional<core::json::ordered_json> reply;
  bool changed = false;
};

struct HookNeighbours {
  std::function<GateReply(const std::string& tabId, const std::string& token, const std::string& event,
                          const core::json::Value& payload)>
      engineeringGate;
  // source 0: a hook post (no e-mail); 1: a status line. A snapshot when the switch record changed.
  std::function<std::optional<account_switch::AccountSwitchSnapshot>(
      const std::string& tabId, uint64_t ptyGen, const std::string& sessionId, const std::string& label,
      const std::string& email, int source)>
      identityCheck;
  // Runs on a "quelt-delivery-http" thread and answers the request; the server gives the in-flight
  // slot back when it returns, also when it throws.
  std::function<void(core::http::Exchange& request, const std::string& tabId, uint64_t ptyGen, const std::string& token)>
      deliveryBridge;
  // Runs on a thread of its own and answers the request.
  std::function<void(core::http::Exchange& request, const std::string& token)> mcpPool;
  // The token that the preview window's picker script sends; nothing while no picker exists.
  std::function<std::optional<std::string>()> pickerToken;
  std::function<void(const std::string& body)> pickedElement;
  std::function<void()> pickerOff;
  // Whether the status line may copy the quota into the saved login's entry of the vault index.
  std::function<bool()> vaultQuotaRefresh;
};

// Replaces what was installed; a part left unset answers with its default.
void set_hook_neighbours(HookNeighbours neighbours);
// Replaces the engineering gate alone, keeping the other parts in force.
void set_engineering_gate(decltype(HookNeighbours::engineeringGate) gate);
// Replaces the account switch's identity check alone, keeping the other parts in force.
void set_identity_check(decltype(HookNeighbours::identityCheck) check);
// Replaces the MCP pool's handler alone, keeping the other parts in force.
void set_mcp_pool_handler(decltype(HookNeighbours::mcpPool) handler);
// Replaces the element picker's three parts alone, keeping the other parts in force.
void set_picker_routes(decltype(HookNeighbours::pickerToken) token, decltype(HookNeighbours::pickedElement) picked,
                       decltype(HookNeighbours::pickerOff) off);
// Replaces the delivery bridge alone, keeping the other parts in force.
void set_delivery_bridge(decltype(HookNeighbours::deliveryBridge) bridge);
// The parts in force now, every one callable.
std::shared_ptr<const HookNeighbours> hook_neighbours();

}  // namespace quelt_lib::hooks
