/*
 * Keeps one process-wide set of callbacks through which the hook routes reach other subsystems,
 * and makes sure that each callback in it can be called. Each setter stores its part through
 * with_defaults, which fills empty functions, so callers of hook_neighbours() need no null check.
 * A reader takes a shared pointer to the set and calls through that.
 */
#include "hooks/neighbours.hpp"

#include "core/replaceable.hpp"
#include "hooks/hook_server.hpp"

namespace quelt_lib::hooks {

namespace {

// Only empty functions are replaced, so parts already installed pass through unchanged and a
// second pass alters nothing.
HookNeighbours with_defaults(HookNeighbours n) {
  if (!n.engineeringGate) {
    n.engineeringGate = [](const std::string&, const std::string&, const std::string&, const core::json::Value&) {
      return GateReply{};
    };
  }
  if (!n.identityCheck) {
    n.identityCheck = [](const std::string&, uint64_t, const std::string&, const std::string&, const std::string&,
                         int) { return std::optional<account_switch::AccountSwitchSnapshot>(); };
  }
  if (!n.deliveryBridge) {
    // Without engineering records no terminal is registered for the bridge.
    n.deliveryBridge = [](core::http::Exchange& request, const std::string&, uint64_t, const std::string&) {
      bridge_json_response(request, 401, {{"error", kUnknownTerminal}});
    };
  }
  if (!n.mcpPool) {
    // No pool: the index server answers from its own database when the pool does not.
    n.mcpPool = [](core::http::Exchange& request, const std::string&) { request.respond({503, {}, ""}); };
  }
  if (!n.pickerToken) n.pickerToken = [] { return std::optional<std::string>(); };
  if (!n.pickedElement) n.pickedElement = [](const std::string&) {};
  if (!n.pickerOff) n.pickerOff = [] {};
  if (!n.vaultQuotaRefresh) n.vaultQuotaRefresh = [] { return false; };
  return n;
}

// Never destroyed: hook requests may still read it while the process exits.
core::Replaceable<HookNeighbours>& installed() {
  // Built on first use, already filled with defaults, so a request that arrives before any
  // subsystem has installed its part still finds callable functions.
  static auto* n = new core::Replaceable<HookNeighbours>(with_defaults({}));
  return *n;
}

// The refill after the change means that a setter given an empty function puts that part back to
// its default. Without it, the next call of that part would throw std::bad_function_call.
template <class Change>
void change_neighbours(Change change) {
  installed().update([&](HookNeighbours& n) {
    change(n);
    n = with_defaults(std::move(n));
  });
}

}  // namespace

void set_hook_neighbours(HookNeighbours neighbours) { installed().set(with_defaults(std::move(neighbours))); }

void set_engineering_gate(decltype(HookNeighbours::engineeringGate) gate) {
  // The lambda moves from the argument, so it must run only once for each call; the other setters
  // work the same way.
  change_neighbours([&](HookNeighbours& n) { n.engineeringGate = std::move(gate); });
}

void set_identity_check(decltype(HookNeighbours::identityCheck) check) {
  change_neighbours([&](HookNeighbours& n) { n.identityCheck = std::move(check); });
}

void set_mcp_pool_handler(decltype(HookNeighbours::mcpPool) handler) {
  change_neighbours([&](HookNeighbours& n) { n.mcpPool = std::move(handler); });
}

void set_delivery_bridge(decltype(HookNeighbours::deliveryBridge) bridge) {
  change_neighbours([&](HookNeighbours& n) { n.deliveryBridge = std::move(bridge); });
}

void set_picker_routes(decltype(HookNeighbours::pickerToken) token, decltype(HookNeighbours::pickedElement) picked,
                       decltype(HookNeighbours::pickerOff) off) {
  // The three parts go in through one update, and an empty one among them falls back to its own
  // default.
  change_neighbours([&](HookNeighbours& n) {
    n.pickerToken = std::move(token);
    n.pickedElement = std::move(picked);
    n.pickerOff = std::move(off);
  });
}

// The returned pointer keeps its set alive while the caller holds it.
std::shared_ptr<const HookNeighbours> hook_neighbours() { return installed().get(); }

}  // namespace quelt_lib::hooks
