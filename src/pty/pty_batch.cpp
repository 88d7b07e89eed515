#include "pty/pty_batch.hpp"

#include <algorithm>

#include "core/ids.hpp"
#include "core/json.hpp"

namespace quelt_lib::pty {

PtyOutputBatcher::PtyOutputBatcher(std::shared_ptr<core::MonotonicClock> clock, Emit emit)
    : clock_(std::move(clock)), emit_(std::move(emit)) {
  buffer_.reserve(BATCH_MAX_BYTES);
}

void PtyOutputBatcher::emit_now(std::string_view bytes, time_point at) {
  lastEmit_ = at;
  emit_(bytes);
}

void PtyOutputBatcher::on_chunk(std::string_view chunk) {
  const time_point now = clock_->now();
  if (deadline_ && now >= *deadline_ && !buffer_.empty()) flush();
  while (!chunk.empty()) {
    const size_t take = std::min(chunk.size(), BATCH_MAX_BYTES - buffer_.size());
    const std::string_view piece = chunk.substr(0, take);
    chunk.remove_prefix(take);
    const time_point next = lastEmit_ ? *lastEmit_ + BATCH_INTERVAL : now;
    // A whole batch into an empty buffer would go out at once as it is: no need to copy it there.
    if (buffer_.empty() && (now >= next || piece.size() == BATCH_MAX_BYTES)) {
      emit_now(piece, now);
      continue;
    }
    buffer_.append(piece);
    deadline_ = next;
    if (buffer_.size() == BATCH_MAX_BYTES) {
      emit_now(buffer_, now);
      buffer_.clear();
      deadline_.reset();
    }
  }
}

void PtyOutputBatcher::flush() {
  if (buffer_.empty()) return;
  emit_now(buffer_, clock_->now());
  buffer_.clear();
  deadline_.reset();
}

void pty_output_batcher(Channel<std::string>& output, DoneSignal& done, PtyOutputBatcher& batcher) {
  std::string chunk;
  for (;;) {
    Received got;
    if (auto deadline = batcher.deadline()) {
      const auto wait = *deadline - batcher.clock().now();
      got = output.receive(chunk, std::chrono::steady_clock::now() + wait);
      if (got == Received::Timeout) {
        batcher.flush();
        continue;
      }
    } else {
      got = output.receive(chunk);
    }
    if (got == Received::Closed) break;
    batcher.on_chunk(chunk);
  }
  batcher.flush();
  done.notify();
  output.close_receiver();
}

std::string pty_data_payload(const std::string& tabId, std::string_view bytes, uint64_t ptyGen) {
  // Written by hand: the base64 text needs no escaping, and running 87 KB of it through the JSON
  // writer's escaper for every batch is most of the user-space cost of terminal output. The text
  // is encoded straight into the payload.
  std::string payload;
  payload.reserve((bytes.size() + 2) / 3 * 4 + tabId.size() * 6 + 64);
  payload += "{\"tabId\":";
  payload += core::json::to_compact(core::json::ordered_json(tabId));
  payload += ",\"data\":\"";
  core::base64_append(payload, bytes);
  payload += "\",\"ptyGen\":";
  payload += std::to_string(ptyGen);
  payload += "}";
  return payload;
}

}  // namespace quelt_lib::pty
