// Confines the adapter trace files that control clients name to plain names
// in the home's trace folder (see tracename.h).
#include "launcher/monitor/tracename.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/core/shownname.h"
#include "runtime/foundation/debuglog.h"

namespace monitor {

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
  const std::string folder = TraceFolder();
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = "the trace folder " + folder + " cannot be made: " + strerror(errno);
    return false;
  }
  struct stat st{};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = "the trace folder " + folder + " is not a directory";
    return false;
  }
  // Whoever may add names to the folder could plant a link where an adapter
  // opens its trace: it must be the server's own.
  if (st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    *why = "the trace folder " + folder + " may be written by others than the server's user";
    return false;
  }
  return true;
}

std::string TraceFilePath(const char* name) {
  std::string text = name ? name : "";
  if (!TraceNameProblem(text).empty()) return "";
  return TraceFolder() + "/" + text;
}

}  // namespace monitor
