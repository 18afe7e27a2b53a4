// Confines the adapter trace files that control clients name to plain names
// in the home's trace folder (see tracename.h).
#include "launcher/dispatch/tracename.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/core/shownname.h"
#include "runtime/foundation/debuglog.h"
#include "sysio/paths.h"

namespace qrx::launcher {

namespace {
constexpr size_t kMaxTracePath = 261;  // the run's trace record holds 262 bytes
}

std::string TraceFolder() { return std::string(gszTavrHomeDir) + "/trace"; }

std::string TraceNameProblem(const std::string& name) {
  if (name.empty()) return "no file name given";
  if (name == "." || name == "..") return "not a file name";
  if (name.find('/') != std::string::npos) return "a directory may not be named, only a file in the trace folder";
  if (qrx::launcher::HasControlCharacter(name)) return "it holds a control character";
  if (TraceFolder().size() + 1 + name.size() > kMaxTracePath) return "the name is too long";
  return "";
}

bool MakeTraceFolder(std::string* why) {
  // Whoever may add names to the folder could plant a link where an adapter
  // opens its trace: it must be the server's own, closed to others.
  const sysio::PathResult r = sysio::MakeFolder(TraceFolder(), 0700);
  if (!r.ok) *why = "the trace folder " + TraceFolder() + " cannot be used: " + r.reason;
  return r.ok;
}

std::string TraceFilePath(const char* name) {
  std::string text = name ? name : "";
  if (!TraceNameProblem(text).empty()) return "";
  return TraceFolder() + "/" + text;
}

}  // namespace qrx::launcher
