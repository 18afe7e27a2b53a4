// libFuzzer entry for received mail: the first byte picks the parser's
// switches (attachments, name line, text) and a header to look for, the
// rest is the message as the server delivered it. Both the MIME parser and
// the header scanner read it; the output must stay within what they wrote.
// Built only with clang (see CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "adapters/email/mime.h"
#include "adapters/email/tests/fuzz_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  LogInfo* log = FuzzTraceLog();
  static const char* const kHeaders[] = {"Subject:", "From:", "To:", "cc:", "Content-Type:", "X:", "", ":"};
  const unsigned flags = data[0];
  tavriobuf source{};
  _tavrio_init(&source, data + 1, static_cast<int32_t>(size - 1));
  tavriobuf card{};
  const long written = ParseFile(&source, &card, flags & 1, (flags >> 1) & 1, (flags & 4) ? "Name:" : "",
                                 (flags >> 3) & 1, log);
  if (written < 0 || written != tavriolenw(&card)) abort();
  tavriokillw(&card);
  _tavrio_reset(&source);
  char out[512];
  int found = 0;
  for (int occurrence = 0; occurrence < 3; ++occurrence)
    FindHeader(&source, out, (flags & 0x80) ? 7 : sizeof out, kHeaders[(flags >> 4) & 7], occurrence, log, &found);
  return 0;
}
