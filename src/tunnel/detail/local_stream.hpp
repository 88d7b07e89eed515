// The stream workers' side of the local connection and of the session's channels.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/fd.hpp"
#include "core/result.hpp"
#include "tunnel/streams.hpp"

namespace quelt_lib::tunnel::detail {

inline constexpr std::chrono::seconds kConnectLimit{5};
inline constexpr std::chrono::milliseconds kReadWait{20};
inline constexpr std::chrono::milliseconds kPausedSleep{10};
inline constexpr size_t kReadSize = 16384;

// A blocking socket to 127.0.0.1:`port`, connected within kConnectLimit; writes that make no
// progress for as long fail, so a local server that stops reading cannot hold a worker for ever.
core::Result<core::UniqueFd> open_local(uint16_t port);

enum class ReadOutcome { Bytes, Nothing, Ended };
// Waits at most kReadWait; Ended for the end of the stream and for any error but a timeout.
ReadOutcome read_local(int fd, std::string& out);

enum class InputOutcome { Continue, Stop };
// Writes every waiting Data to the socket. Stop (no frame is due) on Abort (the socket is shut
// down), on a failed write, and once the session has dropped the channel.
InputOutcome take_input(const TunnelStreamJob& job, int fd);

}  // namespace quelt_lib::tunnel::detail
