// Queue watches whose source cannot be reached (see watchsources.h).
#include "launcher/lifecycle/watchsources.h"

#include <cstdio>
#include <string>

#include "launcher/core/globals.h"
#include "launcher/core/shownname.h"
#include "launcher/record/reportlog.h"
#include "platform/tavrrmgr.h"
#include "runtime/foundation/msglog.h"

namespace qrx::launcher {

int ResourceManagerLog(int id, const char* detail, int instance, const char* file, int line) {
  // Once the server stops, it ends the adapters' sessions itself (so that
  // no read keeps the stop waiting): a listener that loses its session then
  // has not failed, and no warning says so.
  if (id == RM_LOG_SOURCE_UNREACHABLE && gnStopLauncher != 0) return 0;
  const int written = ZNLogMsg(id, detail, instance, file, line);
  const std::string text = detail ? detail : "";
  if (id == RM_LOG_SOURCE_UNREACHABLE) {
    (void)fprintf(stderr, "warning: %s\n", text.c_str());
    (void)fflush(stderr);
    LLogWarning(text.c_str());
  } else if (id == RM_LOG_LINK_REFUSED) {
    // A refused input is named whatever the message log's levels.
    LLogNote(("Not run, left in place: " + ShownName(text) + ": a symbolic link is not taken as an input").c_str());
  } else if (id == RM_LOG_NOT_REGULAR) {
    LLogNote(("Not run, left in place: " + ShownName(text) + "; only a regular file is taken as an input").c_str());
  } else if (id == RM_LOG_HARDLINK_REFUSED) {
    // A state that passes: the file runs once it has one name.
    LLogNote(("Not run yet, left in place: " + ShownName(text) + "; it runs once it has one name").c_str());
  } else if (id == RM_LOG_SOURCE_REACHABLE) {
    (void)fprintf(stderr, "%s\n", text.c_str());
    (void)fflush(stderr);
    LLogNote(text.c_str());
  }
  return written;
}

}  // namespace qrx::launcher
