// The desktop's two links to the relay: the host link, which carries the phone protocol, and the
// video link. Each registers with the room and token of the pairing as it stands at each
// connection, runs the phone session on the link, and reconnects by fixed pauses until the relay
// generation it was started under moves on. How the host link's last attempt ended is kept in
// MobileState::relayError for the settings page.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/result.hpp"
#include "mobile/mobile_state.hpp"
#include "mobile/published.hpp"
#include "mobile/session.hpp"

namespace quelt_lib::net::ws {
class Connection;
}

namespace quelt_lib::mobile {

using OnlineFlag = std::shared_ptr<std::atomic<bool>>;

struct RelayLinkOptions {
  SessionOptions session;
  // The pauses before the next attempt, taken in steps, each followed by a look at the generation.
  std::chrono::milliseconds afterError{3000};
  std::chrono::milliseconds afterDisplaced{60'000};
  std::chrono::milliseconds afterEnd{3000};
  std::chrono::milliseconds pauseStep{100};
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  // wss://: certificate authorities trusted besides the system's (tests).
  std::filesystem::path extraCaFile;
};

inline constexpr const char* kHostRole = "host";
inline constexpr const char* kVideoRole = "host-video";

// The reconnect loops, one per role; each ends once `relayGen` no longer holds `generation`.
void mobile_relay_host_thread(const GatewayHandles& handles, std::string url, Generation relayGen,
                              OnlineFlag hostOnline, uint64_t generation, const RelayLinkOptions& options = {});
void mobile_relay_video_thread(const GatewayHandles& handles, std::string url, Generation relayGen,
                               uint64_t generation, const RelayLinkOptions& options = {});

// One connection from connect to close: the WebSocket client's failure text, or whether the relay
// displaced this desktop. `hostOnline` is the host link's flag, null for the video link.
core::Result<bool> mobile_relay_session(const GatewayHandles& handles, const std::string& url, std::string_view role,
                                        const Generation& relayGen, uint64_t generation, const OnlineFlag& hostOnline,
                                        const RelayLinkOptions& options = {});

// The phone session on a registered relay link; true only when the relay closed it with 4000.
bool mobile_relay_dispatch(const GatewayHandles& handles, net::ws::Connection& link, const Generation& relayGen,
                           uint64_t generation, const SessionOptions& options = {});

// Starts both links under the current relay generation, once per generation however many
// callers race; a blank URL starts nothing.
void start_relay_links(const GatewayHandles& handles, const std::string& url, const RelayLinkOptions& options = {});
// Moves the relay generation on and, with a URL, starts the links under the new one, as one step.
void restart_relay_links(const GatewayHandles& handles, const std::string& url, const RelayLinkOptions& options = {});

inline constexpr const char* kRelayEndedLine = "移动端中继连接结束：";
inline constexpr const char* kVideoEndedLine = "移动端中继视频连接结束：";
inline constexpr const char* kRelayClosed = "中继关闭了连接，正在重连";

}  // namespace quelt_lib::mobile
