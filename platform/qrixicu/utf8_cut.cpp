// UTF-8 aware truncation for the fixed buffers the runtime hands in.
#include "platform/qrixicu/utf8_cut.h"

#include <cstring>

namespace qrx::icu {

namespace {
bool IsContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
}  // namespace

std::size_t Utf8CutLength(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return text.size();
  // text[n] is the first byte left out; when it continues a character, that
  // character started inside the kept part and must go too.
  std::size_t n = cap;
  while (n > 0 && IsContinuation(text[n])) --n;
  return n;
}

std::size_t CopyUtf8Bounded(std::string_view text, char* buf, std::size_t size,
                            bool* cut) {
  const std::size_t n = Utf8CutLength(text, size - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  if (cut != nullptr) *cut = n < text.size();
  return n;
}

}  // namespace qrx::icu
