// The per-session model relay: a small HTTP server on 127.0.0.1 between an agy terminal and the
// model gateway. It forwards every request unchanged except that the search model name that agy
// asks for is replaced by a model the gateway serves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pty/pty_session.hpp"
#include "wrenko/gateway.hpp"

namespace quelt_lib::terminals {

inline constexpr std::string_view SEARCH_MODEL_NAME = "gemini-3.1-flash-lite-preview";
inline constexpr std::string_view PREFERRED_SEARCH_MODEL = "codex/gpt-6.2-sol";
inline constexpr int UPSTREAM_CONNECT_TIMEOUT_S = 2;
inline constexpr int UPSTREAM_READ_TIMEOUT_S = 300;

// PREFERRED_SEARCH_MODEL when listed, else the first entry; leading "wrenko/" removed
// (repeatedly). Nothing for an empty catalogue.
std::optional<std::string> choose_search_model(const std::vector<wrenko::WrenkoModel>& catalogue);

// Every occurrence of SEARCH_MODEL_NAME replaced by `searchModel`. A body that is not valid UTF-8
// is left exactly as it is.
std::string substitute_search_model(std::string_view text, std::string_view searchModel);

// Binds 127.0.0.1 on a free port and serves on the threads "quelt-search-proxy" (forwarding, one
// request at a time) and "quelt-search-proxy-io"; nothing when any step fails (the terminal then
// talks to the gateway directly).
std::optional<pty::RelayHandle> start_session_model_relay(const std::string& baseUrl,
                                                     const std::vector<wrenko::WrenkoModel>& catalogue);

}  // namespace quelt_lib::terminals
