// Bounded text copies into the fixed fields of run records: a text that
// does not fit is reported, never cut silently or written past the field.
#ifndef QRX_RUNTIME_COMMANDRUN_BOUNDEDCOPY_H
#define QRX_RUNTIME_COMMANDRUN_BOUNDEDCOPY_H

#include <cstddef>
#include <cstring>

namespace commandrun {

// Copies src into dst[size], always terminated (cut when too long); false
// when it did not fit whole.
inline bool CopyBounded(char* dst, size_t size, const char* src) {
  if (size == 0) return false;
  size_t n = std::strlen(src);
  bool fits = n < size;
  if (!fits) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return fits;
}

}  // namespace commandrun

#endif  // QRX_RUNTIME_COMMANDRUN_BOUNDEDCOPY_H
