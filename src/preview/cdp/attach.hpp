// The DevTools session on the preview page, made on demand and kept in the shared preview record:
// the connection to the page engine's endpoint and the session of the page target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "preview/cdp/connection.hpp"
#include "preview/preview_state.hpp"

namespace quelt_lib::preview {

struct CdpSession {
  CdpConnection connection;
  std::string sessionId;
};

// The part of the address a page target's URL must contain: without "http://" or "https://", up to
// the first "/".
std::string cdp_target_needle(std::string_view url);

// The id of the first page target whose URL holds the needle; a page of the app's own origin is
// never the preview.
core::Result<std::string> find_cdp_target(const core::json::Value& list, const std::string& needle);

// Copies of the connection and the session, made when missing (a connection the client thread has
// closed is replaced); nothing when the page engine offers no endpoint or a step fails. Attaches
// are serialised by their own mutex; the shared record is locked only to read and to store.
std::optional<CdpSession> attach_cdp_target(PreviewState& state);

}  // namespace quelt_lib::preview
