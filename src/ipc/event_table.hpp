// Every event the backend sends to the page: its name, the shape of its payload and, for an
// object, its keys in the order the backend writes them. ui/src/events.ts mirrors this table and
// tests/ipc holds the two together, so a name or a key changes in both or the build goes red.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/json.hpp"

namespace quelt_lib::ipc {

enum class PayloadShape : uint8_t { Object, Number, Null };

struct UiEvent {
  std::string_view name;
  PayloadShape shape;
  std::span<const std::string_view> fields;  // an object's keys; empty otherwise
};

namespace events {

namespace fields {
inline constexpr std::string_view kPtyData[] = {"tabId", "data", "ptyGen"};
inline constexpr std::string_view kPtyExit[] = {"tabId", "exitCode", "ptyGen"};
inline constexpr std::string_view kSessionStatus[] = {
    "event",   "tabId",   "sessionId", "cwd",        "state",    "waitingKind", "decision",
    "subagents", "bgTasks", "interrupted", "message", "summary", "model",     "effort",
    "contextPct", "thinking", "title",   "ptyGen",   "email"};
inline constexpr std::string_view kAccountSwitchState[] = {"revision", "hostAccount", "active", "pausedTabIds",
                                                           "recoveries"};
inline constexpr std::string_view kMobileInbound[] = {"kind", "tabId"};
inline constexpr std::string_view kEngineeringState[] = {"tabId", "snapshot"};
inline constexpr std::string_view kDeliveryChanged[] = {"id", "projectPath", "stage"};
inline constexpr std::string_view kDeliveryProposal[] = {"projectPath", "proposalId"};
inline constexpr std::string_view kOpenProject[] = {"path", "isNew"};
inline constexpr std::string_view kImagenTask[] = {
    "id",         "prompt",    "model",        "size",       "quality",    "n",         "status",
    "images",     "error",     "source",       "createdAt",  "finishedAt", "resolvedSize", "sizeAdjusted",
    "resultUrls", "refImages", "styleName",    "conversationId", "ownerId"};
inline constexpr std::string_view kDesignPicked[] = {
    "id",   "targetTabId", "url",  "selector",   "tag",          "text",
    "html", "styles",      "rect", "screenshot", "screenshotPath", "screenshotError"};
inline constexpr std::string_view kImagenSettingsUpdated[] = {
    "baseUrl",  "apiKey",          "hasApiKey", "apiKeyMask", "model", "size",  "quality",     "defaultN", "mode",
    "proxyUrl", "extraBody",       "activeProfileId", "profiles", "mcpEnabled", "port", "token", "hasToken",
    "tokenMask", "stylePresets"};
}  // namespace fields

// A terminal's output, base64, of one incarnation (`ptyGen`) of a tab.
inline constexpr UiEvent kPtyData{"pty-data", PayloadShape::Object, fields::kPtyData};
inline constexpr UiEvent kPtyExit{"pty-exit", PayloadShape::Object, fields::kPtyExit};
inline constexpr UiEvent kSessionStatus{"session-status", PayloadShape::Object, fields::kSessionStatus};
inline constexpr UiEvent kAccountSwitchState{"account-switch-state", PayloadShape::Object,
                                             fields::kAccountSwitchState};
inline constexpr UiEvent kMobileInbound{"mobile-inbound", PayloadShape::Object, fields::kMobileInbound};
inline constexpr UiEvent kEngineeringState{"engineering-state", PayloadShape::Object, fields::kEngineeringState};
// A task or a group changed; `id` is a task id or "group:<id>", "groups" for all of them.
inline constexpr UiEvent kDeliveryChanged{"delivery-changed", PayloadShape::Object, fields::kDeliveryChanged};
inline constexpr UiEvent kDeliveryProposal{"delivery-proposal", PayloadShape::Object, fields::kDeliveryProposal};
// Stored scheduled tasks or runs changed; the page lists them again.
inline constexpr UiEvent kSchedulerChanged{"scheduler-changed", PayloadShape::Null, {}};
// A watched project's files changed; the page reads again what it shows.
inline constexpr UiEvent kFsChanged{"fs-changed", PayloadShape::Null, {}};
inline constexpr UiEvent kOpenProject{"open-project", PayloadShape::Object, fields::kOpenProject};
// An image task changed: the whole task (`ownerId` only when it has one).
inline constexpr UiEvent kImagenTask{"imagen-task", PayloadShape::Object, fields::kImagenTask};
// The image settings changed: their view, every key masked.
inline constexpr UiEvent kImagenSettingsUpdated{"imagen:settings-updated", PayloadShape::Object,
                                               fields::kImagenSettingsUpdated};
// The quit attempt's number; the page answers `quit_ready` with it.
inline constexpr UiEvent kAppQuitting{"app-quitting", PayloadShape::Number, {}};
// The preview changed; its toolbar reads `preview_get_state` again.
inline constexpr UiEvent kPreviewUiRefresh{"preview-ui-refresh", PayloadShape::Null, {}};
// An element picked in the preview, for the dialog of its target tab.
inline constexpr UiEvent kDesignPicked{"design-picked", PayloadShape::Object, fields::kDesignPicked};

}  // namespace events

// Every event above, once each.
std::span<const UiEvent> event_table();

// Whether `payload` has the event's shape and, for an object, exactly its keys in its order.
bool payload_fits(const UiEvent& event, const core::json::ordered_json& payload);

}  // namespace quelt_lib::ipc
