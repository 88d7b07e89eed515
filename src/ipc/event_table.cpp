/*
 * Holds the list of UI events in one compile-time array and tests whether a JSON payload matches
 * what an event declares.
 */
#include "ipc/event_table.hpp"

#include <array>

namespace quelt_lib::ipc {

namespace {

constexpr std::array kTable = {
    events::kPtyData,          events::kPtyExit,          events::kSessionStatus, events::kAccountSwitchState,
    events::kMobileInbound,    events::kEngineeringState, events::kDeliveryChanged, events::kDeliveryProposal,
    events::kSchedulerChanged,
    events::kFsChanged,        events::kOpenProject,      events::kAppQuitting,     events::kImagenTask,
    events::kPreviewUiRefresh, events::kDesignPicked,      events::kImagenSettingsUpdated,
};

}  // namespace

std::span<const UiEvent> event_table() { return kTable; }

bool payload_fits(const UiEvent& event, const core::json::ordered_json& payload) {
  switch (event.shape) {
    case PayloadShape::Null: return payload.is_null();
    case PayloadShape::Number: return payload.is_number();
    case PayloadShape::Object: break;
  }
  // Equal sizes are established first, so that fields[i++] below cannot run past the end.
  // ordered_json iterates in insertion order, so for mobile-inbound an object written as tabId,
  // kind fails although both keys are present.
  if (!payload.is_object() || payload.size() != event.fields.size()) return false;
  size_t i = 0;
  for (const auto& [key, value] : payload.items()) {
    if (key != event.fields[i++]) return false;
  }
  return true;
}

}  // namespace quelt_lib::ipc
