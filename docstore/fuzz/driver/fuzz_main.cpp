// libFuzzer entry; DOCSTORE_FUZZ_FEED names the function of fuzz_inputs.h.
#include "docstore/fuzz/fuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  docstore::fuzz::DOCSTORE_FUZZ_FEED(data, size);
  return 0;
}
