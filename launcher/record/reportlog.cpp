// The report log (launcher.txt by default): an operator-readable file with
// the header, the configuration of every watch (config/reportconfig.cpp),
// the start-up result, the runs that ended with errors or warnings
// (dispatch/runreport.cpp) and the exit statistics, each written only when
// its kind was asked for. Every text
// comes from the resource bundle by key. Blocks are appended whole under
// gmtLauncherLog, so blocks of concurrent runs never interleave.
#include "launcher/record/reportlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/text.h"
#include "launcher/core/globals.h"
#include "launcher/core/support.h"
#include "launcher/record/reportformat.h"
#include "launcher/record/stats.h"
#include "platform/tavradpt.h"
#include "runtime/foundation/sysreason.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/msglog.h"
#include "runtime/foundation/resstrings.h"
#include "runtime/cardio/statuscodes.h"
#include "sysio/folder.h"
#include "sysio/logopen.h"
#include "sysio/opener.h"
#include "runtime/foundation/msgids.h"
#include "sysio/paths.h"
#include "sysio/placement.h"

namespace record {

const char kReportSeparator[79] =
    "==============================================================================";

namespace {

// How every report log begins (LLogHeader).
constexpr char kHeaderStart[] = "***\t\tEvent Server ";
constexpr char kNotice[] = "Report log of the event server: configuration, start-up, map errors and warnings.";
constexpr uint16_t kStartupCause = 11;  // a cause no other kind names
constexpr uint16_t kStartupWarning = 12;  // a setting or folder the operator should look at
constexpr uint16_t kStartupNote = 13;     // a fact of this start the operator needs (a port the system chose)

struct StartupError {
  std::string text;
  uint16_t kind;
};

unsigned wLLogType = 0;
std::string szLLogLoc;
std::string szyes = "yes", szno = "no", sznone = "none";
// Written during start-up only; never destroyed (workers may log at exit).
auto& pLLogSUerr = *new std::vector<StartupError>;
// Set, under gmtLauncherLog, once a successful start-up block is written:
// a warning found later gets a line of its own.
bool bStartupWritten = false;

unsigned KindOf(char c) {
  switch (c) {
    case 'E': case 'e': return kReportErrors;
    case 'W': case 'w': return kReportWarnings;
    case 'C': case 'c': return kReportConfig;
    case 'S': case 's': return kReportStartup;
    case 'H': case 'h': return kReportExit;
    default: return 0;
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The letters add kinds; '=' starts a path, single-quoted (a doubled quote
// stands for one), else up to the next white space on the command line and
// to the end of the value in the INI file (`wholeRest`): a path there is
// read whole, blanks and all, and double quotes around it go as they do
// around the INI's other paths. Characters that are no kind go to *unknown.
std::string ParseOptions(const std::string& text, unsigned* kinds, std::string* unknown, bool wholeRest) {
  std::string path;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      const unsigned kind = KindOf(text[i]);
      if (kind == 0 && !IsBlank(text[i])) *unknown += text[i];
      *kinds |= kind;
      continue;
    }
    path.clear();
    ++i;
    if (i < text.size() && text[i] == '\'') {
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\'') {
          if (i + 1 < text.size() && text[i + 1] == '\'') {
            path += '\'';
            ++i;
            continue;
          }
          break;
        }
        path += text[i];
      }
    } else if (wholeRest) {
      size_t end = text.size();
      while (end > i && IsBlank(text[end - 1])) --end;
      path = base::Unquoted(std::string_view(text).substr(i, end - i));
      break;
    } else {
      while (i < text.size() && !IsBlank(text[i])) path += text[i++];
    }
  }
  return path;
}

// A name without '/' lies in the home; a folder gets launcher.txt in it.
std::string ResolvePath(const std::string& given) {
  std::string home = gszTavrHomeDir;
  if (given.empty()) return home + "/launcher.txt";
  const std::string path = given.find('/') == std::string::npos ? home + "/" + given : given;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path + "/launcher.txt";
  return path;
}

// The last reason the report log could not be opened or written, under
// gmtLauncherLog: the log cannot tell its own trouble, so standard error
// does, once for each new reason.
std::string gLastLogTrouble;

// What is wrong with the LauncherLog setting and -L, said at start-up.
std::vector<std::string> gLogOptionFindings;
// The settings that were given without an unknown letter: named when no
// kind is on in the end.
std::vector<std::string> gLogOptionsWithoutKind;

// REQUIRES gmtLauncherLog.
void TellLogTrouble(const std::string& why) {
  if (why != gLastLogTrouble) {
    (void)fprintf(stderr, "report log %s\n", why.c_str());
    (void)fflush(stderr);
  }
  gLastLogTrouble = why;
}

// The report log as opened at start-up, all under gmtLauncherLog: its
// folder, held so that a folder removed and made anew at the same path is
// never written by this server; its name there; and the file itself, open
// and locked (flock) for the life of the server, so that no second server
// empties it or writes into it.
sysio::Folder gLogFolder;
std::string gLogFolderFor;  // the report-log path the folder was opened for
std::string gLogName;
int gLogFd = -1;
// Blocks written before the log is started in earnest (LLogCommit): the
// file is emptied only once the server knows every file it reads, so that
// a report-log name that is one of them empties nothing.
bool gLogPending = false;
std::string gPendingBlocks;
// The last block went only part way into the file (a full disk, a quota):
// the next one starts on a line of its own, not glued to the cut text.
bool gLogCutShort = false;
mode_t LogMode() { return static_cast<mode_t>(logFilePermissions & 07777); }

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens the report log in its held folder through the one opener of logs,
// which refuses a file the server reads or keeps, a live log of another
// kind and one another server holds, and takes the lock for the log's
// life: the open descriptor, or -1 with *why. A file of the server's user
// left at a looser mode by an earlier start is taken (it is emptied
// anyway, and given the configured mode by GiveLogItsMode once every file
// the server reads is known). REQUIRES gmtLauncherLog.
bool IsAReportLog(int fd);

int OpenLogLocked(std::string* why) {
  sysio::LogRequest req;
  req.kind = "report log";
  req.how = sysio::ForAppending(LogMode());
  req.how.access = O_RDWR;  // its first bytes are read (IsAReportLog)
  req.how.setMode = false;  // a new file still gets it
  req.how.shared = S_IWGRP | S_IWOTH;
  req.lock = sysio::LogLock::kExclusive;
  req.watchedFolderOk = true;  // named at start-up when a watch would take it
  // It is emptied at every start: an existing file that is no earlier
  // report log (a sub-map, an output, an append target, an operator's
  // file, none of which the server knows before its runs) stays as it is.
  req.looksLike = IsAReportLog;
  const sysio::Opened o = sysio::OpenLogAt(gLogFolder.fd(), gLogName, szLLogLoc, req);
  if (!o.ok()) {
    *why = o.error + (o.error_number == 0 && !o.missing() ? "; no report log is written" : "");
    return -1;
  }
  return o.fd;
}

// Closes the report log's file, which is no live log of the server then.
void CloseLog(int fd) {
  sysio::ForgetLog(fd);
  (void)close(fd);  // every block was written whole before
}

// Whether the open file is empty or a report log of this server (its
// header first): a file that may be emptied before the server knows every
// file it reads, since it is none of them.
bool IsAReportLog(int fd) {
  char head[sizeof kHeaderStart - 1] = {};
  const ssize_t n = pread(fd, head, sizeof head, 0);
  return n == 0 || (n == static_cast<ssize_t>(sizeof head) && memcmp(head, kHeaderStart, sizeof head) == 0);
}

// The configured mode, for the server's own report log: "" or why not.
std::string GiveLogItsMode(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return strerror(errno);
  if ((st.st_mode & 07777) == LogMode()) return "";
  return fchmod(fd, LogMode()) == 0 ? "" : strerror(errno);
}

// Whether the file's last byte ends no line (a block was cut short there).
bool EndsMidLine(int fd) {
  struct stat st {};
  char last = '\n';
  return fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// The report log may be moved away while the server runs: the next block
// starts a new file at its name, in the folder opened at start-up. When
// that folder itself is gone, the file held open is all there is, and a
// folder made anew at its path is never written. False when no file can
// take the block. REQUIRES gmtLauncherLog.
bool FollowMovedLog() {
  // A host that sets the log up without starting it anew (LLogInit alone)
  // appends to it: its folder is opened at the first block.
  if (!gLogFolder.ok() || gLogFolderFor != szLLogLoc) {
    if (gLogFd >= 0) CloseLog(gLogFd);
    gLogFd = -1;
    std::string folder;
    sysio::SplitPath(szLLogLoc, &folder, &gLogName);
    gLogFolderFor = szLLogLoc;
    gLogFolder = sysio::Folder::Open(folder.empty() ? "." : folder);
    if (!gLogFolder.ok()) {
      TellLogTrouble("file '" + szLLogLoc + "' not opened: " + gLogFolder.why());
      return false;
    }
  }
  struct stat held {}, named {}, folder {};
  if (gLogFd >= 0 && fstat(gLogFd, &held) == 0) {
    if (gLogFolder.Status(gLogName, &named) == 0 && SameFile(held, named)) return true;
    if (fstat(gLogFolder.fd(), &folder) == 0 && folder.st_nlink == 0) return true;
  }
  // What now stands at the name may be a file the server reads (a link
  // made to it): the opener of logs never writes it.
  std::string why;
  const int fd = OpenLogLocked(&why);
  if (fd >= 0) {
    if (const std::string error = GiveLogItsMode(fd); !error.empty()) {
      CloseLog(fd);  // nothing written through it
      why = "file '" + szLLogLoc + "' not opened: its mode cannot be set (" + error + ")";
      TellLogTrouble(why);
      return false;
    }
  }
  if (fd < 0) {
    TellLogTrouble(why);
    return false;
  }
  if (gLogFd >= 0) CloseLog(gLogFd);
  gLogFd = fd;
  gLogCutShort = EndsMidLine(fd);  // a block cut short before it was opened here
  return true;
}

// REQUIRES gmtLauncherLog.
bool LLogWrite(const std::string& block) {
  if (szLLogLoc.empty() || block.empty()) return false;
  if (gLogPending) {
    gPendingBlocks += block;
    return true;
  }
  if (!FollowMovedLog()) return false;
  const std::string text = gLogCutShort ? "\n" + block : block;
  size_t done = 0;
  bool ok = true;
  int error = 0;
  while (done < text.size()) {
    ssize_t n = write(gLogFd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok) gLogCutShort = false;
  if (!ok && done > 0) gLogCutShort = true;
  // A block that is lost (a full disk, a quota) is said where the operator
  // still looks, once until the log can be written again.
  if (!ok) {
    TellLogTrouble("file '" + szLLogLoc + "' could not be written (" + strerror(error) +
                   "): what the report log should show is lost until it can be written again");
  } else {
    gLastLogTrouble.clear();
  }
  return ok;
}

// No report log after all: the name is said on standard error. REQUIRES
// gmtLauncherLog.
void GiveUpLog(const std::string& why) {
  TellLogTrouble(why);
  if (gLogFd >= 0) CloseLog(gLogFd);  // nothing written through it
  gLogFd = -1;
  gLogPending = false;
  gPendingBlocks.clear();
  szLLogLoc.clear();
}

int AddStartupError(const char* text, uint16_t kind) {
  std::string t = text ? text : "";
  try {
    pthread_mutex_lock(&gmtLauncherLog);
    pLLogSUerr.push_back({t, kind});
    pthread_mutex_unlock(&gmtLauncherLog);
  } catch (const std::bad_alloc&) {
    pthread_mutex_unlock(&gmtLauncherLog);
    ReportError(BundleText("LnchLogAllocationError").c_str());
    return 0;
  }
  return 1;
}

const char* StartupErrorKey(uint16_t kind) {
  switch (kind) {
    case 1: return "LnchLogStartupNoMap";
    case 2: return "LnchLogStartupNoDir";
    case 3: return "LnchLogStartupMismatch";
    case 4: return "LnchLogStatupAdapInit";
    case 5: return "LnchLogStartupInvQSL";
    case 6: return "LnchLogStartupReadQSL";
    case 7: return "LnchLogStartupOpenQSL";
    default: return nullptr;
  }
}

// One start-up error as the report log shows it (inReport) or as one line
// on standard error.
ReportBlock StartupErrorText(const StartupError& e, bool inReport) {
  ReportBlock text;
  if (const char* key = StartupErrorKey(e.kind)) {
    text = inReport ? Line(key, 1) + FormatText("\t\t%s\n", {e.text})
                    : FormatText(BundleText(key) + " %s", {e.text});
  } else if (e.kind == 8) {
    text = Line("LnchLogStartupNoSystems", inReport ? 2 : 0, {e.text});
  } else if (e.kind == 9) {
    text = Line("LnchLogStartupCardCount", inReport ? 2 : 0, {e.text});
  } else if (e.kind == 10) {
    text = Line("LnchLogStartupNoINI", inReport ? 2 : 0, {e.text});
  } else if (e.kind == kStartupCause) {
    text = FormatText(inReport ? "cause: %s\n\n" : "cause: %s", {e.text});
  } else if (e.kind == kStartupWarning) {
    text = FormatText(inReport ? "\twarning: %s\n" : "warning: %s", {e.text});
  } else if (e.kind == kStartupNote) {
    text = FormatText(inReport ? "\t%s\n" : "%s", {e.text});
  } else {
    text = Line("LnchLogStartupUnknown", inReport ? 2 : 0);
  }
  return text;
}

}  // namespace

bool ReportKindOn(unsigned kind) { return (wLLogType & kind) != 0; }

std::string ReturnText(int code) {
  // Codes 101 to 191 are the runtime's own (a map folder gone, a card file
  // that cannot be reached, ...): their texts are in the runtime's table,
  // not among the engine's return codes.
  if (code >= 101 && code <= 191) {
    char runtime[128] = "";
    GetMessage(code, runtime);
    return runtime;
  }
  char text[300] = "";
  if (GetStatusString(code, text, sizeof text) == 0) return BundleText("LnchLogUnknown");
  return text;
}

namespace {

// The lines of the budget's spells that are over (all, when `all`), as
// written. REQUIRES gmtLauncherLog.
std::string LeftOutLines(bool all) {
  std::string lines;
  for (const std::string& line : RunBlockBudget().Due(ReportBudget::Clock::now(), all))
    lines += (ReportBlock::Inserted(line) + "\n").Render();
  return lines;
}

}  // namespace

bool WriteReportBlock(const ReportBlock& block) {
  const std::string bytes = block.Render();
  pthread_mutex_lock(&gmtLauncherLog);
  bool ok = LLogWrite(LeftOutLines(false) + bytes);
  pthread_mutex_unlock(&gmtLauncherLog);
  return ok;
}

bool WriteRunBlock(const ReportBlock& block, const ReportSource& source) {
  const std::string bytes = block.Render();
  pthread_mutex_lock(&gmtLauncherLog);
  std::string text = LeftOutLines(false);
  const bool whole = RunBlockBudget().Admit(source, ReportBudget::Clock::now());
  if (whole) text += bytes;
  const bool ok = text.empty() || LLogWrite(text);
  pthread_mutex_unlock(&gmtLauncherLog);
  return ok;
}

void SayLeftOutBlocks(bool all) {
  pthread_mutex_lock(&gmtLauncherLog);
  if (const std::string lines = LeftOutLines(all); !lines.empty()) (void)LLogWrite(lines);
  pthread_mutex_unlock(&gmtLauncherLog);
}

std::string YesNo(bool yes) { return yes ? szyes : szno; }
std::string NoneWord() { return sznone; }

std::string TypeName(int type) {
  switch (type) {
    case 0: return "File";
    case 5: return "Database";
    case 6: return "Application";
    default: {
      char name[41] = "";
      if (GetAdptString(name, type, 0, sizeof name, nullptr) == nullptr || name[0] == '\0')
        return BundleText("LnchLogUnknown");
      return name;
    }
  }
}

std::string CtimeNow() {
  char buf[32];
  ctimeString(buf);
  return buf;
}

std::string LLogGetSeconds(uint64_t ms) {
  std::string digits = std::to_string(ms);
  if (digits.size() < 4) return "0." + std::string(3 - digits.size(), '0') + digits;
  return digits.substr(0, digits.size() - 3) + "." + digits.substr(digits.size() - 3);
}

std::string FormatTimeString(uint64_t s) {
  char buf[64];
  uint64_t days = s / 86400, hours = s / 3600 % 24, minutes = s / 60 % 60, seconds = s % 60;
  if (days) {
    snprintf(buf, sizeof buf, "%lu:%02lu:%02lu:%02lu", static_cast<unsigned long>(days),
             static_cast<unsigned long>(hours), static_cast<unsigned long>(minutes), static_cast<unsigned long>(seconds));
  } else if (hours) {
    snprintf(buf, sizeof buf, "%2lu:%02lu:%02lu", static_cast<unsigned long>(hours),
             static_cast<unsigned long>(minutes), static_cast<unsigned long>(seconds));
  } else {
    snprintf(buf, sizeof buf, "%2lu:%02lu", static_cast<unsigned long>(minutes), static_cast<unsigned long>(seconds));
  }
  // One leading blank is removed, and only a blank.
  return buf[0] == ' ' ? buf + 1 : buf;
}

}  // namespace record

using namespace record;

const char* LLogPath() { return szLLogLoc.c_str(); }

std::string LLogInEffect() {
  if (wLLogType == 0) return "";
  std::string letters;
  for (char c : {'C', 'S', 'E', 'W', 'H'})
    if (ReportKindOn(KindOf(c))) letters += c;
  return letters + "=" + szLLogLoc;
}

// Start-up error of kind 8, recorded by the systems-folder search.
int LLogAddNoSystemsToStartup(const char* folder) { return AddStartupError(folder ? folder : "", 8); }

extern "C" int LLogInit(const char* options, int fromIni) {
  MarkStartTime();
  if (fromIni) wLLogType = 0;
  szyes = BundleText("LnchLogYes");
  szno = BundleText("LnchLogNo");
  sznone = BundleText("LnchLogNone");
  unsigned kinds = wLLogType;
  std::string unknown;
  const std::string text = options ? options : "";
  std::string path = ParseOptions(text, &kinds, &unknown, fromIni != 0);
  // A setting that asks for a report log it does not get is named at
  // start-up (LLogStartAnew), not passed over.
  const std::string given = fromIni ? "[Launcher] LauncherLog=" + text : "-L" + text;
  if (fromIni) {
    gLogOptionFindings.clear();
    gLogOptionsWithoutKind.clear();
  }
  if (!unknown.empty())
    gLogOptionFindings.push_back(given + ": '" + unknown +
                                 "' names no report-log kind (C configuration, S start-up, E errors, W warnings, "
                                 "H exit statistics); not used");
  // Without a kind, from here or elsewhere, the setting gives no report log.
  if (unknown.empty() && text.find_first_not_of(" \t\r\n") != std::string::npos)
    gLogOptionsWithoutKind.push_back(given + ": no report-log kind (C, S, E, W, H) given");
  wLLogType = kinds;
  szLLogLoc = ResolvePath(path);
  // The INI file's start-up warnings stay when the command line adds kinds.
  if (fromIni) {
    pthread_mutex_lock(&gmtLauncherLog);
    pLLogSUerr.clear();
    pthread_mutex_unlock(&gmtLauncherLog);
  }
  return 1;
}

bool LLogStartAnew(const std::vector<std::string>& notThese) {
  std::vector<std::string> findings = gLogOptionFindings;
  if (wLLogType == 0) findings.insert(findings.end(), gLogOptionsWithoutKind.begin(), gLogOptionsWithoutKind.end());
  for (std::string finding : findings) {
    if (wLLogType == 0) finding += ": no report log is written";
    (void)fprintf(stderr, "warning: %s\n", finding.c_str());
    LLogAddWarningToStartup(finding.c_str());
  }
  (void)fflush(stderr);
  if (wLLogType == 0) return true;
  pthread_mutex_lock(&gmtLauncherLog);
  // The path is a setting: it may name any file. A file the server keeps
  // for itself (its home's lock, its INI file) is never made a report log;
  // the files it reads are checked once they are known (LLogCommit).
  for (const std::string& file : notThese) sysio::NoteServerFile(file, "file");
  std::string folder, why;
  sysio::SplitPath(szLLogLoc, &folder, &gLogName);
  gLogFolder = sysio::Folder::Open(folder.empty() ? "." : folder);
  gLogFolderFor = szLLogLoc;
  if (!gLogFolder.ok()) {
    why = "file '" + szLLogLoc + "' not opened: " + gLogFolder.why();
    sysio::NoteRefusedLog("report log " + szLLogLoc + ": " + gLogFolder.why());
  }
  // Opened and locked now, before anything is written: a second server
  // given the same report log is refused here and empties nothing. Whatever
  // stands at the name that the opener refuses (a link, a pipe, a device,
  // another user's file, a file the server keeps) stays as it is.
  if (gLogFd >= 0) CloseLog(gLogFd);  // a log set up before: nothing pending in it
  gLogFd = -1;
  if (why.empty()) gLogFd = OpenLogLocked(&why);
  gLogCutShort = false;
  const bool ok = why.empty();
  if (ok) {
    gLogPending = true;
    gPendingBlocks.clear();
    gLastLogTrouble.clear();
    // The last start's own report log is emptied at once, so that its
    // "Start-up: success" never passes for this start's while the watches
    // are read; anything else waits for LLogCommit.
    // Only a log held alone: another process's lock over its mark (a
    // reader's) may hide a second server whose live log it is.
    if (IsAReportLog(gLogFd) && sysio::HoldsLiveLogAlone(gLogFd))
      (void)ftruncate(gLogFd, 0);  // LLogCommit empties it again, and says so if it cannot
  } else {
    GiveUpLog(why);
  }
  pthread_mutex_unlock(&gmtLauncherLog);
  return ok;
}

void LLogNoteServerFile(const char* path) {
  if (path == nullptr || *path == '\0') return;
  try {
    sysio::NoteServerFile(path, "launcher system file");
  } catch (const std::bad_alloc&) {
    // Not noted: the check at LLogCommit still has the files it is given.
  }
}

void LLogCommit(const std::vector<std::string>& alsoThese) {
  pthread_mutex_lock(&gmtLauncherLog);
  if (!gLogPending) {
    pthread_mutex_unlock(&gmtLauncherLog);
    return;
  }
  for (const std::string& file : alsoThese) sysio::NoteServerFile(file, "file");
  std::string why;
  bool notAlone = false;
  if (const std::string problem = sysio::LogProblemNow(gLogFd, szLLogLoc, "report log", true); !problem.empty()) {
    why = "file '" + szLLogLoc + "' not opened: " + problem + "; no report log is written";
    sysio::NoteRefusedLog("report log " + szLLogLoc + ": " + problem);
  } else if (const std::string error = GiveLogItsMode(gLogFd); !error.empty()) {
    why = "file '" + szLLogLoc + "' not opened: its mode cannot be set (" + error + "); no report log is written";
  } else if (!sysio::HoldsLiveLogAlone(gLogFd)) {
    // Another process holds a lock over the log's mark, and no lock file
    // of the server's own could take it: what stands may be a running
    // server's live log, so this start's lines follow it.
    gLogCutShort = EndsMidLine(gLogFd);
    notAlone = true;
  } else if (ftruncate(gLogFd, 0) != 0) {
    // The log of a former run is emptied in place, never removed.
    why = "file '" + szLLogLoc + "' could not be emptied (" + strerror(errno) + "); no report log is written";
  }
  if (!why.empty()) {
    GiveUpLog(why);
    pthread_mutex_unlock(&gmtLauncherLog);
    return;
  }
  gLogPending = false;
  std::string blocks;
  blocks.swap(gPendingBlocks);
  (void)LLogWrite(blocks);  // a failure is said on standard error there
  pthread_mutex_unlock(&gmtLauncherLog);
  if (notAlone)
    LLogNote(("The report log " + szLLogLoc +
              " is not emptied: another process holds a lock over its mark and no lock file of the server's own "
              "can be kept beside it, so a second server given this log would not be kept from it; this start's "
              "lines follow what stands")
                 .c_str());
}

extern "C" void LLogHeader() {
  if (wLLogType == 0) return;
  ReportBlock b = FormatText("***\t\t%s %s\n\n", {szAppName, szTitleName});
  b += Line("LnchLogVersion", 0, {szVersion});
  b += "\n\t\t";
  b += kNotice;
  b += "\n\n";
  b += Line("LnchLogStarted", 1, {CtimeNow()});
  b += Line("LnchLogComputer", 2, {szComputerName});
  std::string kinds;
  if (ReportKindOn(kReportConfig)) kinds += BundleText("LnchLogConfig");
  if (ReportKindOn(kReportStartup)) kinds += BundleText("LnchLogStartup");
  if (ReportKindOn(kReportErrors)) kinds += BundleText("LnchLogErrors");
  if (ReportKindOn(kReportWarnings)) kinds += BundleText("LnchLogWarnings");
  if (ReportKindOn(kReportExit)) kinds += BundleText("LnchLogExit");
  if (kinds.size() >= 2) kinds.resize(kinds.size() - 2);
  b += Line("LnchLogLogging", 2, {ReportBlock::Layout(kinds)});
  b += Line("LnchLogNote", 2);
  b += kReportSeparator;
  b += "\n\n";
  WriteReportBlock(b);
}

void record::WriteStartupResult(bool success, ReportBlock (*watchPaths)()) {
  if (!success) {
    pthread_mutex_lock(&gmtLauncherLog);
    std::vector<StartupError> errors = pLLogSUerr;
    pthread_mutex_unlock(&gmtLauncherLog);
    // Without a report log that shows the start-up (its path comes from the
    // INI file), the operator reads the causes on standard error.
    if (!ReportKindOn(kReportStartup)) {
      ReportBlock text = "Start-up failed\n";
      for (const StartupError& e : errors) text += "  " + StartupErrorText(e, false) + "\n";
      if (errors.empty()) text += FormatText("  %s\n", {ReportBlock::Layout(BundleText("LnchLogStartupMemory"))});
      (void)fputs(text.Render().c_str(), stderr);
      (void)fflush(stderr);
      return;
    }
    // A service manager shows standard error only: the reason goes there
    // too, the last one first, then the errors that led to it (which map,
    // and why), so that the operator need not open the report log.
    std::vector<ReportBlock> reasons;
    for (const StartupError& e : errors)
      if (e.kind != kStartupWarning && e.kind != kStartupNote) reasons.push_back(StartupErrorText(e, false));
    ReportBlock text = "Start-up failed: ";
    text += reasons.empty() ? ReportBlock::Layout(BundleText("LnchLogStartupMemory")) : reasons.back();
    text += FormatText(" (report log: %s)\n", {szLLogLoc});
    for (size_t i = 0; i + 1 < reasons.size(); ++i) text += "  " + reasons[i] + "\n";
    (void)fputs(text.Render().c_str(), stderr);
    (void)fflush(stderr);
    ReportBlock b = Line("LnchLogStartupStatus", 2);
    b += Line("LnchLogStartupState", 1, {BundleText("LnchLogStartupFailure")});
    b += Line("LnchLogCfgTime", 2, {CtimeNow()});
    b += Line("LnchLogStartupErrors", 1);
    for (const StartupError& e : errors) b += StartupErrorText(e, true);
    if (errors.empty()) b += Line("LnchLogStartupMemory", 1);
    b += "\n";
    b += kReportSeparator;
    b += "\n\n";
    WriteReportBlock(b);
    return;
  }
  pthread_mutex_lock(&gmtLauncherLog);
  bStartupWritten = true;  // later warnings are lines of their own
  pthread_mutex_unlock(&gmtLauncherLog);
  const ReportBlock paths = watchPaths ? watchPaths() : ReportBlock();
  if (!ReportKindOn(kReportStartup)) return;
  ReportBlock b = Line("LnchLogStartupStatus", 2);
  b += Line("LnchLogStartupState", 1, {BundleText("LnchLogStartupSuccess")});
  b += Line("LnchLogCfgTime", 2, {CtimeNow()});
  pthread_mutex_lock(&gmtLauncherLog);
  for (const StartupError& e : pLLogSUerr)
    if (e.kind == kStartupWarning || e.kind == kStartupNote) b += StartupErrorText(e, true);
  pthread_mutex_unlock(&gmtLauncherLog);
  b += paths;
  b += "\n";
  b += kReportSeparator;
  b += "\n\n";
  WriteReportBlock(b);
}

// A line of its own, whichever kinds were asked for (what the server did to
// the operator's files on its own).
void LLogNote(const char* text) {
  if (wLLogType != 0) WriteReportBlock(ReportBlock::Inserted(text ? text : "") + "\n");
}

void LLogWarning(const char* text) {
  std::string t = text ? text : "";
  pthread_mutex_lock(&gmtLauncherLog);
  const bool later = bStartupWritten;
  if (!later) {
    try {
      pLLogSUerr.push_back({t, kStartupWarning});
    } catch (const std::bad_alloc&) {
      // The warning still reaches standard error and the message log.
    }
  }
  pthread_mutex_unlock(&gmtLauncherLog);
  if (later) LLogNote(("warning: " + t).c_str());
}

extern "C" void LLogExitStatistics() {
  if (!ReportKindOn(kReportExit)) return;
  const uint64_t up = UpSeconds();
  ReportBlock b = Line("LnchLogExitStatus", 2);
  b += Line("LnchLogCfgTime", 2, {CtimeNow()});
  b += Line("LnchLogUpTime", 1, {FormatTimeString(up)});
  b += Line("LnchLogTotalMaps", 1, {static_cast<long>(tavrStat.dwStarted)});
  b += Line("LnchLogFailures", 1, {static_cast<long>(tavrStat.dwFailed)});
  b += Line("LnchLogSuccessTime", 1, {FormatTimeString(static_cast<uint32_t>(tavrStat.dwSucceededSecs))});
  WriteReportBlock(b);
}

extern "C" void LLogFree() {
  pthread_mutex_lock(&gmtLauncherLog);
  pLLogSUerr.clear();
  pthread_mutex_unlock(&gmtLauncherLog);
}

extern "C" int LLogAddNoIniToStartup(const char* t) { return AddStartupError(t, 10); }
int LLogAddCauseToStartup(const char* t) { return AddStartupError(t, kStartupCause); }
int LLogAddWarningToStartup(const char* t) { return AddStartupError(t, kStartupWarning); }
int LLogAddNoteToStartup(const char* t) { return AddStartupError(t, kStartupNote); }
extern "C" int LLogAddVerErrorToStartup(const char* t) { return AddStartupError(t, 3); }
extern "C" int LLogAddInvalidQSLErrorToStartup(const char* t) { return AddStartupError(t, 5); }
extern "C" int LLogAddCantReadQSLErrorToStartup(const char* t) { return AddStartupError(t, 6); }
extern "C" int LLogAddCantOpenQSLErrorToStartup(const char* t) { return AddStartupError(t, 7); }
extern "C" int LLogAddMapErrorToStartup(const char* t) { return AddStartupError(t, 1); }
extern "C" int LLogAddMapIOcountErrorToStartup(const char* t) { return AddStartupError(t, 9); }
extern "C" int LLogAddAdptErrorToStartup(const char* t) { return AddStartupError(t, 4); }

extern "C" void ReportError(const char* text) { ZN_LOG_MSG(kMsgServerError, text ? text : "", -1, "launcher"); }

void ReportKeyError(const char* key) {
  char text[2000] = "";
  GetStringFromResource(nullptr, key, text, sizeof text);
  ReportError(text[0] ? text : key);
}
