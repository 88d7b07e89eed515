#include "tunnel/detail/local_stream.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/fd_io.hpp"
#include "core/loopback.hpp"
#include "tunnel/frames.hpp"

namespace quelt_lib::tunnel {

bool TunnelStreamJob::queue(std::string frame) const {
  const size_t size = frame.size();
  queued->fetch_add(size);
  if (!outgoing->frames.send(OutgoingFrame{std::move(frame), queued})) {
    queued->fetch_sub(size);
    return false;
  }
  if (outgoing->wake && !outgoing->wakePending.exchange(true)) outgoing->wake();
  return true;
}

void TunnelStreamJob::post_finished() const { finished->send(FinishedStream{id, serial}); }

namespace detail {

core::Result<core::UniqueFd> open_local(uint16_t port, std::chrono::milliseconds writeStall) {
  core::UniqueFd fd = QUELT_TRY(core::connect_loopback(port, std::chrono::steady_clock::now() + kConnectLimit));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return core::fail("fcntl failed");
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(writeStall).count();
  timeval limit{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // The relay's pieces go on as they come: a small write after the head (a body, a WebSocket
  // frame) must not wait for the server's delayed acknowledgement.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

core::UniqueFd open_stream(const TunnelStreamJob& job, const core::Result<std::string>& head, uint8_t refusal) {
  core::Result<core::UniqueFd> local =
      head ? open_local(job.port, job.writeStall) : core::Result<core::UniqueFd>(core::fail(head.error()));
  if (local && core::write_all(local->get(), *head) == 0) return std::move(*local);
  job.queue(send_tunnel_frame_header(refusal, job.id));
  job.post_finished();
  return {};
}

namespace {

enum class Taken { All, Stop, WriteFailed };

Taken take_input(const TunnelStreamJob& job, int fd, bool writing) {
  TunnelStreamInput in;
  for (;;) {
    switch (job.input->try_receive(in)) {
      case pty::Received::Timeout:
        return Taken::All;
      case pty::Received::Closed:
        return Taken::Stop;
      case pty::Received::Item:
        break;
    }
    if (in.kind == TunnelStreamInput::Kind::Abort) {
      ::shutdown(fd, SHUT_RDWR);
      return Taken::Stop;
    }
    if (in.kind == TunnelStreamInput::Kind::Data) {
      const bool failed = writing && core::write_all(fd, in.bytes) != 0;
      // Written or dropped, the bytes no longer wait: the session must not end the stream as
      // stalled while its answer is read.
      job.inputQueued->fetch_sub(in.bytes.size());
      if (failed) return Taken::WriteFailed;
    }
  }
}

}  // namespace

bool answer_waiting(int fd) {
  char c = 0;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

Turn worker_turn(const TunnelStreamJob& job, int fd, std::string& bytes, bool writing) {
  switch (take_input(job, fd, writing)) {
    case Taken::Stop:
      return Turn::Stop;
    case Taken::WriteFailed:
      return Turn::WriteFailed;
    case Taken::All:
      break;
  }
  if (job.holding()) {
    // Over its budget the stream waits for the session, which hands frames on within a turn.
    std::this_thread::sleep_for(job.paused->load() ? kPausedSleep : kBudgetSleep);
    return Turn::Idle;
  }
  bytes.resize(kReadSize);
  // While a response streams its bytes are mostly there already: the wait comes only when the
  // read finds none.
  ssize_t n = ::recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(kReadWait.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) return Turn::Idle;
    if (ready < 0) return Turn::Ended;
    n = ::read(fd, bytes.data(), bytes.size());
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Turn::Idle;
  if (n <= 0) return Turn::Ended;
  bytes.resize(static_cast<size_t>(n));
  return Turn::Bytes;
}

}  // namespace detail

}  // namespace quelt_lib::tunnel
