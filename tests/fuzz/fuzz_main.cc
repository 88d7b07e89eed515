// libFuzzer's entry, handed to the target's own entry function (QUELT_FUZZ_ENTRY).
#include "fuzz_support.hpp"

// A target sets up what it keeps for the process (a scanned index, installed handlers) on its
// first call; an empty input here does that before the per-input timeout starts to count.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const uint8_t none = 0;
  quelt_fuzz::QUELT_FUZZ_ENTRY(&none, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quelt_fuzz::QUELT_FUZZ_ENTRY(data, size);
}
