// quindo_fuzz: the core checks (fuzz_core.h) under libFuzzer. Run by
// scripts/fuzz; clang only.
#include <stddef.h>
#include <stdint.h>

#include "tests/fuzz/fuzz_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_core_one(data, size);
  return 0;
}
