#include <thread>

#include "core/fd_io.hpp"
#include "tunnel/detail/local_stream.hpp"
#include "tunnel/frames.hpp"
#include "tunnel/http_forward.hpp"
#include "tunnel/streams.hpp"

namespace quelt_lib::tunnel {

// Raw bytes both ways once the upgrade request is written: the local server's handshake answer
// and its frames travel as they are.
void forward_tunnel_websocket(TunnelStreamJob job) {
  auto close = [&] {
    job.queue(send_tunnel_frame_header(WS_CLOSE, job.id));
    job.post_finished();
  };
  core::Result<std::string> upgrade = build_tunnel_upgrade_request(job.request, job.port);
  if (!upgrade) return close();
  core::Result<core::UniqueFd> local = detail::open_local(job.port);
  if (!local) return close();
  const int fd = local->get();
  if (core::write_all(fd, *upgrade) != 0) return close();

  std::string bytes;
  bool open = true;
  while (open && job.current()) {
    if (detail::take_input(job, fd) == detail::InputOutcome::Stop) break;
    if (job.holding()) {
      std::this_thread::sleep_for(detail::kPausedSleep);
      continue;
    }
    switch (detail::read_local(fd, bytes)) {
      case detail::ReadOutcome::Nothing:
        break;
      case detail::ReadOutcome::Ended:
        job.queue(send_tunnel_frame_header(WS_CLOSE, job.id));
        open = false;
        break;
      case detail::ReadOutcome::Bytes:
        open = job.queue(tunnel_frame(WS_DATA, job.id, bytes));
        break;
    }
  }
  job.post_finished();
}

}  // namespace quelt_lib::tunnel
