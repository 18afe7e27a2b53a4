// CVpiException and the per-thread record of the last exception.
#include <optional>

#include "platform/qrixpi_classes.h"

// Builds an exception from a return code, taking its text from the first table entry with that
// code and a non-null text, and keeps a copy of the last exception per thread.
CVpiException::CVpiException(int code, const char* func, const VPI_ERR_MSG* table, int count)
    : rc_(code), func_(func ? func : "") {
  for (int i = 0; table && i < count; ++i) {
    if (table[i].code == code && table[i].text) {
      text_ = table[i].text;
      break;
    }
  }
}

namespace {
thread_local std::optional<CVpiException> tLast;
}

void VpiSetLastException(const CVpiException& e) { tLast = e; }

const CVpiException* VpiGetLastException() { return tLast ? &*tLast : nullptr; }
