// Who may use the control port (see portusers.h).
#include "launcher/monitor/portusers.h"

#include <netdb.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/core/shownname.h"
#include "launcher/core/support.h"
#include "launcher/monitor/logthrottle.h"
#include "launcher/monitor/peeruser.h"
#include "launcher/record/reportbudget.h"
#include "launcher/record/reportlog.h"
#include "runtime/foundation/msglog.h"
#include "runtime/foundation/msgids.h"

namespace monitor {

namespace {

// Written once at start-up before the listeners run, read by them after.
std::vector<uid_t>& gUsers = *new std::vector<uid_t>;

// The uid a ControlUsers entry names: a number, or a user name this host
// knows.
bool UidOf(const std::string& entry, uid_t* uid) {
  if (std::all_of(entry.begin(), entry.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    errno = 0;
    const unsigned long long n = strtoull(entry.c_str(), nullptr, 10);
    // (uid_t)-1 stands for "no user" in the system's calls.
    if (errno != 0 || n >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return false;
    *uid = static_cast<uid_t>(n);
    return true;
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    passwd entryRecord{};
    passwd* found = nullptr;
    const int rc = getpwnam_r(entry.c_str(), &entryRecord, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return false;
    *uid = found->pw_uid;
    return true;
  }
}

bool Served(uid_t uid) {
  if (uid == 0 || uid == geteuid()) return true;
  return std::find(gUsers.begin(), gUsers.end(), uid) != gUsers.end();
}

// Refusals are said once per spell for each port and user (or reason), the
// count of the others on the next line said: a user reconnecting in a loop
// adds one line a spell.
LogThrottle& RefusalLines() {
  static LogThrottle& throttle = *new LogThrottle(record::kReportSpell, 1);  // outlives detached threads
  return throttle;
}

// Said in the report log's warnings too: the message log is off unless the
// operator names one, and a client refused with no word anywhere would leave
// its user guessing why the port hangs up.
void SayRefused(const std::string& key, const std::string& text) {
  uint64_t heldBack = 0;
  if (!RefusalLines().Admit(key, &heldBack)) return;
  std::string line = text;
  if (heldBack > 0)
    line += " (and " + std::to_string(heldBack) + " more connections refused for this reason since the last one said)";
  if (bqrixLogClosed == 0 && GetLogMessageOffset(kMsgRequestRefused, &loggingFlags) >= 0)
    LauncherLogMsg(kMsgRequestRefused, line.c_str());
  LLogWarning(line.c_str());
}

std::string WhoIsServed() {
  return "only the server's user (uid " + std::to_string(geteuid()) + "), root and the users of ControlUsers in "
         "[Launcher] may use it";
}

}  // namespace

void SetPortUsers(const std::string& setting, std::vector<std::string>* warnings) {
  gUsers.clear();
  std::string entry;
  for (size_t i = 0; i <= setting.size(); ++i) {
    const char c = i < setting.size() ? setting[i] : ',';
    if (c != ',' && c != ' ' && c != '\t') {
      entry += c;
      continue;
    }
    if (entry.empty()) continue;
    uid_t uid = 0;
    if (UidOf(entry, &uid))
      gUsers.push_back(uid);
    else
      warnings->push_back("ControlUsers: \"" + qrx::launcher::ShownName(entry) +
                          "\" is no user of this host and no user number; it is not served");
    entry.clear();
  }
}

std::vector<uid_t> PortUsers() { return gUsers; }

bool AdmitClient(const PeerUser& who, const char* port, const sockaddr_storage& from, socklen_t length) {
  if (who.kind == PeerUser::Kind::kRemote) return true;  // not identifiable: the operator opened the port
  if (who.kind == PeerUser::Kind::kUser && !who.heldHere && Served(who.uid)) return true;
  char host[NI_MAXHOST] = "?";
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&from), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    host[0] = '?', host[1] = '\0';
  const std::string peer = host;
  std::string key = std::string(port) + " ";
  std::string text = std::string("the ") + port + " port refused the connection from " + peer + ": ";
  if (who.kind == PeerUser::Kind::kUser && who.heldHere) {
    key += "own connection";
    text += who.why.empty() ? "the server itself made the connection (a card or adapter of one of its runs), and "
                              "no run may command the server"
                            : who.why + "; " + WhoIsServed();
  } else if (who.kind == PeerUser::Kind::kUser) {
    key += "uid " + std::to_string(who.uid);
    text += "its socket belongs to user " + std::to_string(who.uid) + ", and " + WhoIsServed();
  } else {
    key += who.why;
    text += who.why + "; " + WhoIsServed();
  }
  SayRefused(key, text);
  return false;
}

}  // namespace monitor
