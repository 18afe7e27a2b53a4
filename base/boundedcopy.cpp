// Bounded copies into fixed fields (see base/boundedcopy.h).
#include "base/boundedcopy.h"

#include <cstring>

namespace base {

bool CopyBounded(char* to, size_t size, std::string_view from) {
  if (size == 0) return false;
  const bool fits = from.size() < size;
  const size_t n = fits ? from.size() : size - 1;
  if (n > 0) std::memcpy(to, from.data(), n);  // an empty view may have no data at all
  to[n] = '\0';
  return fits;
}

bool CopyBounded(char* to, size_t size, const char* from) {
  if (from == nullptr) return CopyBounded(to, size, std::string_view());
  return CopyBounded(to, size, std::string_view(from, strnlen(from, size)));
}

}  // namespace base
