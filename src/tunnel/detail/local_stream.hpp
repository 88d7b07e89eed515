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
inline constexpr std::chrono::milliseconds kBudgetSleep{1};
inline constexpr size_t kReadSize = 16384;
// After a failed write, how long what the local server had begun to answer is still read.
inline constexpr std::chrono::milliseconds kDrainLimit{2000};

// A blocking socket to 127.0.0.1:`port`, connected within kConnectLimit; writes that make no
// progress for `writeStall` fail, so a local server that stops reading cannot hold a worker for ever.
core::Result<core::UniqueFd> open_local(uint16_t port, std::chrono::milliseconds writeStall = kWriteStall);

// The local connection with `head` written to it. When the head was refused (nothing then
// reaches the local server) or connecting or writing fails: `refusal` queued, the id posted and
// no socket.
core::UniqueFd open_stream(const TunnelStreamJob& job, const core::Result<std::string>& head, uint8_t refusal);

enum class Turn { Stop, Idle, Bytes, Ended, WriteFailed };
// One turn of a worker: every waiting input written to the socket (or, when not `writing`, its
// data dropped), then (unless the stream is held: paused, or over its budget) one read of at most
// kReadSize with a kReadWait wait. Stop (no frame is due): Abort (the socket is shut down) or the
// session dropped the channel. WriteFailed: the local server closed or took nothing for the job's
// writeStall; what it had sent may still be read. Ended: the local side closed or failed. Bytes:
// `bytes` holds what was read.
Turn worker_turn(const TunnelStreamJob& job, int fd, std::string& bytes, bool writing = true);

// The local server has sent bytes not yet read (after a failed write: it had begun to answer).
bool answer_waiting(int fd);

}  // namespace quelt_lib::tunnel::detail
