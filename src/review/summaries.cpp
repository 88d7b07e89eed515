/*
 * Takes one review card of a project, turns it into redacted text and has a detached worker thread
 * fetch a summary through a gateway on this machine. review_summarize checks from the cheapest
 * failure outwards: card, text, a copy of the settings, the address, and then the worker. The
 * answer returns over a shared channel, of which the worker closes the sending end and the caller
 * the receiving end. One deadline, set before the worker starts, bounds both the request and the
 * wait.
 */
#include "review/summaries.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/channel.hpp"
#include "core/thread.hpp"
#include "review/inbox.hpp"
#include "summary/summary.hpp"
#include "wrenko/gateway.hpp"

namespace quelt_lib::review {

namespace {

// Digits with one optional leading plus sign, 1 to 65535; nullopt otherwise.
std::optional<unsigned> port_number(std::string_view text) {
  // One sign only: "+8080" gives 8080, while "++80" still has a plus when the loop starts and is
  // refused there.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Five digits at most keep the sum below 100000, so it cannot overflow. Leading zeros count:
  // "00080" gives 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

core::Result<std::string> summary_material(const evolution::ReviewCard& card) {
  std::vector<std::string_view> parts = {card.title, card.summary};
  for (const std::string& line : card.evidence) {
    if (line.starts_with("任务 ") || line.starts_with("本地提交 ")) continue;
    parts.push_back(line);
  }
  std::string material;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Each part is redacted before it is joined, and one failure drops the whole material, so text
    // that did not pass the rules is not sent.
    core::Result<std::string> kept = evolution::redact_review_text(parts[i]);
    QUELT_RETURN_IF_ERROR(kept);
    if (i > 0) material += '\n';
    material += *kept;
  }
  return material;
}

core::Result<std::string> loopback_gateway_address(std::string_view baseUrl) {
  const std::string normalised = wrenko::gateway_base_url(baseUrl);
  std::string_view rest = normalised;
  if (!rest.starts_with("http://")) return core::fail(kLoopbackOnly);
  rest.remove_prefix(7);
  // The last colon, because an IPv6 host has its own: "[::1]:8080" splits into "[::1]" and "8080".
  // Without a port the split falls inside the brackets and "1]" fails as a number.
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return core::fail(kLoopbackOnly);
  const std::string_view host = rest.substr(0, colon);
  const std::optional<unsigned> port = port_number(rest.substr(colon + 1));
  if (!port) return core::fail(kLoopbackOnly);
  if (host == "localhost" || host == "127.0.0.1") return "http://127.0.0.1:" + std::to_string(*port);
  if (host == "[::1]") return "http://[::1]:" + std::to_string(*port);
  return core::fail(kLoopbackOnly);
}

core::Result<std::string> review_summarize(AppState* state, std::string_view projectPath, std::string_view id,
                                           std::chrono::milliseconds limit) {
  if (state == nullptr) return core::fail(kAppNotReady);
  core::Result<std::string> key = evolution::review_project_key(*state, projectPath);
  QUELT_RETURN_IF_ERROR(key);
  core::Result<core::sqlite::Db> db = evolution::open_review_store();
  QUELT_RETURN_IF_ERROR(db);
  core::Result<std::vector<ReviewCard>> cards = review_cards_query(*db, *key);
  QUELT_RETURN_IF_ERROR(cards);
  const ReviewCard* card = nullptr;
  for (const ReviewCard& c : *cards) {
    // Points into `cards`, which has to stay alive until the material is built.
    if (c.id == id) card = &c;
  }
  if (card == nullptr) return core::fail(kCardNotInProject);
  core::Result<std::string> material = summary_material(*card);
  QUELT_RETURN_IF_ERROR(material);

  // Only tried: a summary never waits behind whoever holds the configuration.
  WrenkoSettings gateway;
  {
    std::unique_lock lock(state->config.mu, std::try_to_lock);
    if (!lock.owns_lock()) return core::fail(kSettingsBusy);
    // Copied so that the lock is free again before the worker starts and the long wait begins.
    gateway = state->config.value.settings.wrenko;
  }
  if (!gateway.enabled) return core::fail(kGatewayDisabled);
  if (material->size() > kMaxMaterialBytes || core::text::trim(*material).empty() ||
      material->find('\0') != std::string::npos) {
    return core::fail(kBadMaterial);
  }
  core::Result<std::string> address = loopback_gateway_address(gateway.baseUrl);
  QUELT_RETURN_IF_ERROR(address);

  summary::SummaryInputs inputs;
  inputs.model = gateway.model;
  inputs.base = *address;
  inputs.material = std::move(*material);
  inputs.deadline = summary::Clock::now() + limit;
  // Taken before `inputs` is moved into the worker's lambda; the wait below still needs both.
  const auto cancel = inputs.cancel;
  const summary::Clock::time_point deadline = inputs.deadline;
  if (core::Result<summary::Clock::duration> left = summary::summary_time_left(*cancel, deadline); !left) {
    return core::fail(left.error());
  }

  // The worker holds its own end of the channel; one that outlives this call ends by its own
  // deadline checks and its answer is dropped.
  auto channel = std::make_shared<pty::Channel<summary::SummaryAnswer>>();
  core::Status started = core::spawn_named_detached("quelt-summary", [inputs = std::move(inputs), channel]() mutable {
    // Runs however the lambda ends, so a worker that fails without an answer wakes the caller with
    // Closed instead of leaving it to wait out the deadline.
    struct CloseOnExit {
      std::shared_ptr<pty::Channel<summary::SummaryAnswer>> c;
      ~CloseOnExit() { c->close_sender(); }
    } closer{channel};
    try {
      summary::summary_worker(std::move(inputs), channel);
    } catch (const std::exception&) {
      // No answer: the receiver reports the interrupted task.
    }
  });
  if (!started) return core::fail(kWorkerFailed);
  struct DropOnExit {
    std::shared_ptr<pty::Channel<summary::SummaryAnswer>> c;
    ~DropOnExit() { c->close_receiver(); }
  } dropper{channel};

  summary::SummaryAnswer answer;
  while (true) {
    core::Result<summary::Clock::duration> left = summary::summary_time_left(*cancel, deadline);
    QUELT_RETURN_IF_ERROR(left);
    // With 25 ms left it waits 25, otherwise 40 at most; a slice that ends with nothing goes round
    // to check the cancel state and the deadline again.
    const summary::Clock::duration slice = std::min<summary::Clock::duration>(*left, kWaitSlice);
    const pty::Received got = channel->receive(answer, summary::Clock::now() + slice);
    if (got == pty::Received::Closed) return core::fail(kWorkerEnded);
    if (got == pty::Received::Item) break;
  }
  // An answer that came at the deadline is as late as none.
  if (core::Result<summary::Clock::duration> left = summary::summary_time_left(*cancel, deadline); !left) {
    return core::fail(left.error());
  }
  // A failed answer carries its message in `text`.
  if (!answer.ok) return core::fail(answer.text);
  return answer.text;
}

}  // namespace quelt_lib::review
