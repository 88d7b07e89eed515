// What a state emission tells the lesson-candidate worker about an approved batch with no check in
// flight. The worker filters repeats; until it exists the posts go nowhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quelt_lib::engineering {

struct BatchOutcome {
  std::string root;
  std::string batchId;
  std::string verification;  // the outcomes' status texts
  std::string review;
  uint64_t removalGeneration = 0;  // memory_removal_generation when posted
  bool reviewHasFindings = false;
};

// Never blocks; with no worker installed the post is dropped.
void post_batch_outcome(BatchOutcome outcome);

// The worker's receiving end (the lesson candidates install theirs; tests record).
void set_batch_outcome_sink(std::function<void(BatchOutcome)> sink);

}  // namespace quelt_lib::engineering
