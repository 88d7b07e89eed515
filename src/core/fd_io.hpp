// Whole reads and writes on a descriptor, past EINTR and short counts. Needs nothing beyond the C
// and C++ runtimes, so that the relays can use it too.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quelt_lib::core {

// Writes every byte of `bytes`: 0, or the errno of the write that failed (EIO for a write that
// took nothing, which would otherwise loop for ever).
int write_all(int fd, std::string_view bytes);

// How write_all treats a socket or a descriptor that may block.
struct WriteAllOptions {
  // send(MSG_NOSIGNAL): a peer that has gone is EPIPE, not a SIGPIPE for the whole process.
  bool socket = false;
  // Called when the descriptor would block: 0 to write again, else the errno to stop with.
  // Without it EAGAIN is returned.
  std::function<int()> wait;
};
int write_all(int fd, std::string_view bytes, const WriteAllOptions& options);

// Appends to `out` what `fd` yields until its end or until `out` holds `limit` bytes: 0, or the
// errno of the read that failed (what came before it stays in `out`). `size_hint` (e.g. the file's
// size plus one) sizes the first read; the buffer grows by doubling after it.
int read_up_to(int fd, std::string& out, size_t limit, size_t size_hint = 0);

// Raises the soft limit on open descriptors to the hard one (a server of many sockets would
// otherwise meet EMFILE at the distribution's small default); false when that failed.
bool raise_open_file_limit();

}  // namespace quelt_lib::core
