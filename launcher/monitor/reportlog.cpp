// The report log (launcher.txt by default): an operator-readable file with
// the server's configuration, start-up result, run errors and warnings and
// exit statistics, each part written only when its letter was asked for
// (C configuration, E errors, H exit statistics, S start-up, W warnings).
// This version writes plain lines; the detailed block layout comes later.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/core/globals.h"
#include "launcher/core/support.h"
#include "launcher/monitor/monitoring.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/msglog.h"

namespace {

// Keeps the operator's report file: LLogInit turns an option text into the wanted kinds (gKinds)
// and the path (gPath), and the other entry points test the kinds before they hand a line to
// Write. Start-up errors can arise before the path is known, so they are collected in
// gStartupErrors until LLogStartUp reports them to the file or to standard error. gLogMutex covers
// the list and the appends, but LLogInit sets the kinds and path without it, so it has to run
// before other threads log.
enum : unsigned { kC = 1, kE = 2, kH = 4, kS = 8, kW = 16 };

struct StartupError {
  std::string text;
  int kind;
};

std::mutex gLogMutex;
unsigned gKinds = 0;
std::string gPath;
std::vector<StartupError> gStartupErrors;

// These bits belong to this file alone; ReportKind in reportlog.h numbers the kinds differently (1
// is errors there, configuration here). An unknown letter gives 0, so it adds nothing when
// LLogInit combines the letters.
unsigned KindOf(char c) {
  switch (c) {
    case 'C': case 'c': return kC;
    case 'E': case 'e': return kE;
    case 'H': case 'h': return kH;
    case 'S': case 's': return kS;
    case 'W': case 'w': return kW;
    default: return 0;
  }
}

// A path that may be single-quoted with doubled quotes inside.
std::string Unquote(const std::string& text) {
  if (text.empty() || text[0] != '\'') return text;
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    // A doubled quote stands for one and a single quote ends the path, so 'a''b' gives a'b and
    // whatever follows the closing quote is ignored. Without a closing quote the rest of the text
    // is taken.
    if (text[i] == '\'') {
      if (i + 1 < text.size() && text[i + 1] == '\'') {
        out += '\'';
        ++i;
        continue;
      }
      break;
    }
    out += text[i];
  }
  return out;
}

std::string ReportPath(const std::string& given) {
  std::string home = gszTavrHomeDir;
  if (given.empty()) return home + "/launcher.txt";
  struct stat st {};
  // The folder test comes before the bare-name test, and stat resolves a relative name against the
  // current directory. A name that is a folder there gets /launcher.txt added, while any other
  // name without a slash, such as run.log, goes under the home folder.
  if (stat(given.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return given + "/launcher.txt";
  if (given.find('/') == std::string::npos) return home + "/" + given;
  return given;
}

// The file is opened and closed for each line, so no descriptor is held between calls. The mutex
// is not recursive: a caller that already holds gLogMutex would deadlock here. A line that cannot
// be written is dropped without notice.
void Write(const std::string& text) {
  if (gPath.empty()) return;
  std::lock_guard<std::mutex> lock(gLogMutex);
  int fd = open(gPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // The mode given to open is cut by the umask and counts only when the file is created, so the
  // configured permissions are set here each time.
  fchmod(fd, static_cast<mode_t>(logFilePermissions));
  std::string line = text + "\n";
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

bool On(unsigned kind) { return (gKinds & kind) != 0; }

int AddStartupError(const char* text, int kind) {
  std::string t = text ? text : "";
  if (t.size() > 261) t.resize(261);
  std::lock_guard<std::mutex> lock(gLogMutex);
  gStartupErrors.push_back({t, kind});
  return 1;
}

// The numbers are those the LLogAdd functions below pass to AddStartupError, so a new kind needs a
// case here too. Kind 0, which LLogStartUp uses when nothing was recorded, falls to the default
// text.
const char* StartupErrorName(int kind) {
  switch (kind) {
    case 1: return "map cannot be loaded";
    case 3: return "launcher system file version mismatch";
    case 4: return "adapter initialisation failed";
    case 5: return "invalid launcher system file";
    case 6: return "launcher system file cannot be read";
    case 7: return "launcher system file cannot be opened";
    case 8: return "no launcher system files";
    case 9: return "card count differs from the map";
    case 10: return "missing INI file";
    case 11: return "cause";
    default: return "start-up error";
  }
}

std::string Now() {
  time_t t = time(nullptr);
  char buf[64] = "";
  ctime_r(&t, buf);
  if (char* nl = strchr(buf, '\n')) *nl = '\0';
  return buf;
}

}  // namespace

// The pointer leads into gPath and may dangle once LLogInit sets another path, so callers should
// not keep it.
const char* LLogPath() { return gPath.c_str(); }

// Start-up error of kind 8, recorded by the systems-folder search.
int LLogAddNoSystemsToStartup(const char* text) { return AddStartupError(text, 8); }

// Takes "letters=path", where the path may be left out. INI options replace the kinds and path,
// others add to them: "EC=run.log" from the INI file gives kinds 3, and a later "S" from elsewhere
// gives 11 and keeps run.log.
extern "C" int LLogInit(const char* options, int fromIni) {
  std::string text = options ? options : "";
  auto eq = text.find('=');
  std::string letters = text.substr(0, eq);
  if (fromIni) gKinds = 0;
  for (char c : letters) gKinds |= KindOf(c);
  std::string path = eq == std::string::npos ? std::string() : Unquote(text.substr(eq + 1));
  if (gKinds == 0) return 1;
  if (fromIni || !path.empty() || gPath.empty()) gPath = ReportPath(path);
  // Each start begins a new file. A further call with kinds set also removes what was written so
  // far, whereas the return above leaves an old file alone when no kind is wanted.
  unlink(gPath.c_str());
  return 1;
}

extern "C" void LLogHeader() {
  if (gKinds) Write(std::string(szTitleName) + szAppName + " report log, started " + Now());
}

extern "C" void LLogConfigEnd() {
  if (On(kC)) Write("---- end of configuration ----");
}

extern "C" void LLogExitStatistics() {
  if (!On(kH)) return;
  Write("Exit statistics: maps started " + std::to_string(tavrStat.dwStarted) + ", failed " +
        std::to_string(tavrStat.dwFailed) + ", pending high mark " + std::to_string(tavrStat.nPendingHigh));
}

extern "C" void LLogFree() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gStartupErrors.clear();
}

extern "C" int LLogCfg(EVENT_TRIGGER* watch, const char* fileName, const char* systemName, uint32_t index) {
  if (!On(kC)) return 0;
  Write("Watch " + std::to_string(index) + " of system " + systemName + " (" + fileName + "): map " +
        watch->szMapFile + " (" + watch->szMapName + "), " + std::to_string(watch->wInputCount) + " inputs, " +
        std::to_string(watch->wOutputCount) + " outputs");
  return 1;
}

extern "C" void LLogStartUp(int success) {
  if (success) {
    if (On(kS)) Write("Start-up: success");
    return;
  }
  std::vector<StartupError> errors;
  {
    std::lock_guard<std::mutex> lock(gLogMutex);
    // The list is copied so that the lock is released before Write, which takes the same mutex.
    errors = gStartupErrors;
  }
  if (errors.empty()) errors.push_back({"no cause was recorded", 0});
  // Without a report log (its path comes from the INI file), or one that
  // leaves start-up out, the operator reads the causes on standard error.
  if (gPath.empty() || !On(kS)) {
    std::string text = "Start-up failed\n";
    for (const auto& e : errors) text += std::string("  ") + StartupErrorName(e.kind) + ": " + e.text + "\n";
    fputs(text.c_str(), stderr);
    fflush(stderr);
    return;
  }
  Write("Start-up: failed");
  for (const auto& e : errors) Write(std::string("  ") + StartupErrorName(e.kind) + ": " + e.text);
}

// A note has no letter of its own; it is written as soon as one kind is on.
void LLogNote(const char* text) {
  if (gKinds) Write(text ? text : "");
}

extern "C" int LLogAddNoIniToStartup(const char* t) { return AddStartupError(t, 10); }
int LLogAddCauseToStartup(const char* t) { return AddStartupError(t, 11); }
extern "C" int LLogAddVerErrorToStartup(const char* t) { return AddStartupError(t, 3); }
extern "C" int LLogAddInvalidQSLErrorToStartup(const char* t) { return AddStartupError(t, 5); }
extern "C" int LLogAddCantReadQSLErrorToStartup(const char* t) { return AddStartupError(t, 6); }
extern "C" int LLogAddCantOpenQSLErrorToStartup(const char* t) { return AddStartupError(t, 7); }
extern "C" int LLogAddMapErrorToStartup(const char* t) { return AddStartupError(t, 1); }
extern "C" int LLogAddMapIOcountErrorToStartup(const char* t) { return AddStartupError(t, 9); }
extern "C" int LLogAddAdptErrorToStartup(const char* t) { return AddStartupError(t, 4); }

extern "C" int LLogWarningsAndErrors(THREADPARAM*, uint32_t elapsedMs, int errors, int status) {
  if (gnStopLauncher) return 0;
  // A run with errors needs E and one without needs W, so with W alone a failed run leaves no line
  // here.
  if (!On(errors ? kE : kW)) return 0;
  Write(std::string(errors ? "Map error" : "Map warning") + ": status " + std::to_string(status) + ", run time " +
        std::to_string(elapsedMs) + " ms");
  return 1;
}

// This goes to the message log, not the report log, and __LINE__ is the line of this function, not
// of its caller.
extern "C" void ReportError(const char* text) { ZNLogMsg(5116, text ? text : "", -1, "launcher", __LINE__); }
