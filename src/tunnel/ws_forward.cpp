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
  for (bool go = true; go && job.current();) {
    switch (detail::worker_turn(job, fd.get(), bytes)) {
      case detail::Turn::Stop:
        go = false;
        break;
      case detail::Turn::Idle:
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
