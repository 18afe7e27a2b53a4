// The entry of one query-file reader fuzz target; QDQ_FUZZ_TARGET names
// it (Binary, Keyword, Tagged or Xml) and QDQ_SCHEMA the schema to install.
#include <cstddef>
#include <cstdint>

#include "platform/qdq/fuzz/targets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qdqfuzz::Setup(QDQ_SCHEMA);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qdqfuzz::QDQ_FUZZ_TARGET(data, size);
  return 0;
}
