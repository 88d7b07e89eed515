// libFuzzer's entry, handed to the target's own entry function (QUELT_FUZZ_ENTRY).
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quelt_fuzz::QUELT_FUZZ_ENTRY(data, size);
}
