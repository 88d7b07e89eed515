#include "engineering/batch_outcome.hpp"

#include "core/replaceable.hpp"

namespace quelt_lib::engineering {

namespace {

using Sink = std::function<void(BatchOutcome)>;

// Never destroyed: emissions may still run on detached threads while the process exits.
core::Replaceable<Sink>& sink() {
  static auto* s = new core::Replaceable<Sink>;
  return *s;
}

}  // namespace

void post_batch_outcome(BatchOutcome outcome) {
  if (auto send = sink().get(); send && *send) (*send)(std::move(outcome));
}

void set_batch_outcome_sink(Sink receive) { sink().set(std::move(receive)); }

}  // namespace quelt_lib::engineering
