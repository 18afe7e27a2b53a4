// Names kept for bookkeeping (see include/sysio/bookkeeping_name.h).
#include "sysio/bookkeeping_name.h"

namespace sysio {

bool IsBookkeepingName(std::string_view leaf) {
  // Whole names, then the beginnings of names the server numbers.
  for (const std::string_view whole : {".launcherJournals", ".launcherLock", ".launcherExitStatus", ".qrxAppendUndo"})
    if (leaf == whole) return true;
  for (const std::string_view begin : {".qrxundo-", ".tavrConsume.", ".qrxAppendUndo"})
    if (leaf.substr(0, begin.size()) == begin) return true;
  return false;
}

}  // namespace sysio
