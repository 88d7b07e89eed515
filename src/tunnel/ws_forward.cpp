#include <chrono>
#include <optional>

#include "tunnel/detail/local_stream.hpp"
#include "tunnel/frames.hpp"
#include "tunnel/http_forward.hpp"
#include "tunnel/streams.hpp"

namespace quelt_lib::tunnel {

// Raw bytes both ways once the upgrade request is written: the local server's handshake answer
// and its frames travel as they are.
void forward_tunnel_websocket(TunnelStreamJob job) {
  core::UniqueFd fd = detail::open_stream(job, build_tunnel_upgrade_request(job.request, job.port), WS_CLOSE);
  if (!fd.open()) return;
  std::string bytes;
  // Set once a write to the local server failed: what it had sent (its close, say) still goes
  // out until then, and the visitor is then told the socket closed.
  std::optional<std::chrono::steady_clock::time_point> drainUntil;
  for (bool go = true; go && job.current();) {
    if (drainUntil && std::chrono::steady_clock::now() >= *drainUntil) {
      job.queue(send_tunnel_frame_header(WS_CLOSE, job.id));
      break;
    }
    switch (detail::worker_turn(job, fd.get(), bytes, !drainUntil)) {
      case detail::Turn::Stop:
        go = false;
        break;
      case detail::Turn::Idle:
        break;
      case detail::Turn::WriteFailed:
        if (detail::answer_waiting(fd.get())) {
          drainUntil = std::chrono::steady_clock::now() + detail::kDrainLimit;
        } else {
          job.queue(send_tunnel_frame_header(WS_CLOSE, job.id));
          go = false;
        }
        break;
      case detail::Turn::Ended:
        job.queue(send_tunnel_frame_header(WS_CLOSE, job.id));
        go = false;
        break;
      case detail::Turn::Bytes:
        go = job.queue(tunnel_frame(WS_DATA, job.id, bytes));
        break;
    }
  }
  job.post_finished();
}

}  // namespace quelt_lib::tunnel
