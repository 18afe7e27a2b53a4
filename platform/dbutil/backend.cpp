// Small helpers shared by the backends.
#include "platform/dbutil/backend.h"

namespace dbu {

bool IsBlank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace dbu
