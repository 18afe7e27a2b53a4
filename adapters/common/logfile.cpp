// Opening log files through the one opener of logs (see logfile.h).
#include "logfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "sysio/logopen.h"

namespace {

// The first line of every adapter log or trace this opener starts.
constexpr char kHeading[] = "qrx adapter log started";

// A log an earlier version started: a trace's first line (after its date,
// time and id prefix, when one was asked) is the log writer's opening line,
// the adapter's version line or its build line; an audit log starts with its
// BEGIN line or a status block.
bool LooksLikeEarlierAdapterLog(int fd) {
  const auto head = sysio::LogHead(fd, 199);
  if (!head || head->empty()) return head.has_value();
  const std::string& text = *head;
  if (text.rfind("\nStatus: ", 0) == 0) return true;
  // The map's own trace, which a card's trace joins in the map's trace mode.
  if (sysio::LooksLikeMapTrace(fd)) return true;
  const std::string line = text.substr(0, text.find('\n'));
  for (const char* part : {"[OpenLog: logfile ", ", Version ", "Built for LINUX on ", " AUDIT - VERSION "})
    if (line.find(part) != std::string::npos) return true;
  constexpr char kBuild[] = ", Developer Build.";
  const size_t len = sizeof kBuild - 1;
  return line.size() > len && line.compare(line.size() - len, len, kBuild) == 0;
}

}  // namespace

FILE* OpenLogFile(const char* path, bool empty, std::string* why) {
  // Emptied only once the file is known to be a regular file of ours that
  // is no file the server reads and no live log, and given mode 0600
  // whether new or not. An existing file is written only when it is an
  // earlier adapter log: an operator's file, another run's output or a
  // copy of a system file is left as it was.
  sysio::LogRequest req;
  req.kind = "adapter log";
  req.how = sysio::ForAppending(0600);
  req.how.access = O_RDWR;
  req.how.truncate = empty;
  // An appended log may be discarded into the null device, where it stands
  // (its mode kept); one started anew would empty what stands at its name.
  req.how.nullDevice = !empty;
  req.heading = kHeading;
  req.looksLike = LooksLikeEarlierAdapterLog;
  sysio::Opened o = sysio::OpenLog(path ? path : "", req);
  if (!o.ok()) {
    *why = o.reason;
    return nullptr;
  }
  if (FILE* f = fdopen(o.fd, "a+")) return f;
  *why = "it cannot be used as a stream";
  (void)close(o.fd);
  return nullptr;
}
