// The start-up result of the report log with the folders the watches read
// from or write to that are missing: each is a line of the start-up block
// and a warning on standard error, which the operator sees with or without
// a report log.
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/config/qslfile.h"
#include "launcher/config/reportconfig.h"
#include "launcher/core/triggertable.h"
#include "launcher/record/reportformat.h"
#include "launcher/record/reportlog.h"
#include "runtime/foundation/msglog.h"
#include "sysio/own_files.h"

using namespace record;

namespace {

// The directory part of a path: before its last '/'; none without one or
// when the only '/' starts it.
std::string DirectoryOf(const char* path) {
  std::string p = path ? path : "";
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  return p.substr(0, slash);
}

// A folder a watch writes to or reads from that is missing: in the block,
// and on standard error, which the operator sees with or without a report
// log.
void CheckPath(ReportBlock& block, uint32_t watch, const std::string& dir, const char* kindKey) {
  if (dir.empty() || dir[0] == '.' || access(dir.c_str(), F_OK) == 0) return;
  const ReportBlock said = FormatText(BundleText("LnchLogUnknownPath"),
                                      {static_cast<long>(watch + 1), ReportBlock::Layout(BundleText(kindKey))});
  block += said;
  block += FormatText("\n%s\n", {dir});
  std::string line = (said + FormatText(" %s", {dir})).Render();
  if (line.rfind("Warning: ", 0) == 0) line.erase(0, 9);
  (void)fprintf(stderr, "warning: %s\n", line.c_str());
  (void)fflush(stderr);
}

// A file card's full path as the watch resolved it (an alias's result, or
// the name made full from the map's folder), "" when it is not full.
std::string CardPath(uint32_t w, uint32_t card, const char* resolved) {
  const TIMETORUN& t = ttr[w];
  const char* name = t.lpCardNames != nullptr && t.lpCardNames[card].lpszName != nullptr ? t.lpCardNames[card].lpszName
                                                                                         : resolved;
  if (name == nullptr || name[0] != '/') return "";
  return std::filesystem::path(name).lexically_normal().string();
}

// Whether some file name could match both patterns of one folder: a name
// made from either (each wildcard standing for one letter) matches the other.
bool Overlap(const std::string& a, const std::string& b) {
  const size_t sa = a.rfind('/'), sb = b.rfind('/');
  if (sa == std::string::npos || sb == std::string::npos || a.compare(0, sa, b, 0, sb) != 0 || sa != sb) return false;
  auto sample = [](std::string name) {
    for (char& c : name)
      if (c == '*' || c == '?') c = 'x';
    return name;
  };
  const std::string na = a.substr(sa + 1), nb = b.substr(sb + 1);
  return fnmatch(na.c_str(), sample(nb).c_str(), 0) == 0 || fnmatch(nb.c_str(), sample(na).c_str(), 0) == 0;
}

void Warn(ReportBlock& block, const std::string& text) {
  block += FormatText("\twarning: %s\n", {text});
  (void)fprintf(stderr, "warning: %s\n", text.c_str());
  (void)fflush(stderr);
}

// An output card with '*' in a watch whose trigger inputs have no wildcard:
// there is no text for the '*' to take, so each run writes a file named
// with the '*' itself ("*.out").
void WildcardOutputWarnings(ReportBlock& block) {
  for (uint32_t w = 0; w < se.dwCount && w < kMaxWatches; ++w) {
    const EVENT_TRIGGER& e = (*se.lpWatches)[w];
    bool wildInput = false;
    for (uint16_t i = 0; i < e.wInputCount && e.lpInputCards; ++i) {
      const MAPINPUTCARDS& c = e.lpInputCards[i];
      const std::string source(c.szSource, strnlen(c.szSource, sizeof c.szSource));
      wildInput = wildInput || (c.bTrigger && source.find_first_of("*?") != std::string::npos);
    }
    for (uint16_t o = 0; o < e.wOutputCount && e.lpOutputCards && !wildInput; ++o) {
      if (e.lpOutputCards[o].wTargetType != 0) continue;
      const std::string target = CardPath(w, e.wInputCount + o, e.lpOutputCards[o].szTarget);
      if (target.find('*') != std::string::npos)
        Warn(block, "watch " + std::to_string(w + 1) + ": its output card " + std::to_string(o + 1) + " " + target +
                        " has a '*' but no trigger input of the watch has a wildcard to give it: each run writes a "
                        "file named with the '*' itself");
    }
  }
}

// Watches whose files meet: a watch that writes into its own trigger
// pattern starts itself again with every run, for ever; two watches that
// both consume the files of one pattern may both run a file: the run that
// takes it first stands, the other's outputs are put back and it fails (75),
// or it fails to open the file already gone (12).
void PatternWarnings(ReportBlock& block) {
  struct Trigger {
    uint32_t watch;
    std::string pattern;
    bool consumes;
  };
  std::vector<Trigger> triggers;
  for (uint32_t w = 0; w < se.dwCount && w < kMaxWatches; ++w) {
    const EVENT_TRIGGER& e = (*se.lpWatches)[w];
    for (uint16_t i = 0; i < e.wInputCount && e.lpInputCards; ++i)
      if (e.lpInputCards[i].wSourceType == 0 && e.lpInputCards[i].bTrigger)
        if (const std::string p = CardPath(w, i, e.lpInputCards[i].szSource); !p.empty()) triggers.push_back({w, p, e.lpInputCards[i].wDelete != 0});
  }
  for (uint32_t w = 0; w < se.dwCount && w < kMaxWatches; ++w) {
    const EVENT_TRIGGER& e = (*se.lpWatches)[w];
    for (uint16_t o = 0; o < e.wOutputCount && e.lpOutputCards; ++o) {
      if (e.lpOutputCards[o].wTargetType != 0) continue;
      const std::string target = CardPath(w, e.wInputCount + o, e.lpOutputCards[o].szTarget);
      for (const Trigger& t : triggers)
        if (t.watch == w && !target.empty() && Overlap(target, t.pattern))
          Warn(block, "watch " + std::to_string(w + 1) + " writes its output " + target +
                          " where its own trigger input " + t.pattern +
                          " takes it: every run starts the watch again, for ever");
    }
  }
  // Two trigger inputs of one watch over one file: each file fills both
  // cards, so the run pairs the file with itself.
  for (size_t a = 0; a < triggers.size(); ++a)
    for (size_t b = a + 1; b < triggers.size(); ++b)
      if (triggers[a].watch == triggers[b].watch && Overlap(triggers[a].pattern, triggers[b].pattern))
        Warn(block, "watch " + std::to_string(triggers[a].watch + 1) + " has two trigger inputs over one file, " +
                        triggers[a].pattern +
                        (triggers[a].pattern == triggers[b].pattern ? "" : " and " + triggers[b].pattern) +
                        ": a file that arrives fills both, and its run reads that one file as both inputs");
  WildcardOutputWarnings(block);
  // The report log where a watch takes its files (LauncherLog=CSEWH=in
  // writes in/launcher.txt): the watch never takes it, as no card takes the
  // server's own files, but the operator meant something else.
  const char* log = LLogPath();
  for (const Trigger& t : triggers)
    if (log != nullptr && *log == '/' && Overlap(log, t.pattern))
      Warn(block, std::string("the report log ") + log + " lies where the trigger input " + t.pattern + " of watch " +
                      std::to_string(t.watch + 1) + " covers it: the watch never takes it, the server's own file");
  for (size_t a = 0; a < triggers.size(); ++a)
    for (size_t b = a + 1; b < triggers.size(); ++b)
      if (triggers[a].watch != triggers[b].watch && triggers[a].consumes && triggers[b].consumes &&
          Overlap(triggers[a].pattern, triggers[b].pattern))
        Warn(block, "watches " + std::to_string(triggers[a].watch + 1) + " and " +
                        std::to_string(triggers[b].watch + 1) + " both consume the files of " + triggers[a].pattern +
                        (triggers[a].pattern == triggers[b].pattern ? "" : " and " + triggers[b].pattern) +
                        ": a file both run stands once: the run that takes it first keeps its outputs, the other fails "
                        "(MAP ERROR 75, its outputs put back, or 12 when the file was gone before it opened it)");
}

// Whether the file card of full path `card` (a name or a pattern) reaches
// the server's own `own`: a file its pattern covers in the same folder, or
// anything in a folder the server keeps to itself.
bool Reaches(const std::string& card, const sysio::OwnName& own) {
  if (own.folder) return DirectoryOf(card.c_str()) == own.path || card.rfind(own.path + "/", 0) == 0;
  return Overlap(card, own.path);
}

// Whether the file at `path` is a log this server writes.
bool LiveLog(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && !sysio::OwnFileProblem(st, path).empty();
}

// Cards whose name or pattern covers a file the server reads or keeps (a
// map, the INI, a system file, a log, its journals): such a file is never
// taken, deleted or replaced by a run, which says so when it meets one,
// and the start-up names each card here.
void OwnFileWarnings(ReportBlock& block) {
  std::vector<sysio::OwnName> own = sysio::OwnFileNames();
  // The logs written, known to the runs by identity (a log that yielded to
  // a watch is not written, and said so); a trigger over the report log is
  // named above already.
  const char* log = LLogPath();
  const bool reportLog = log != nullptr && *log == '/' && LiveLog(log);
  if (reportLog) own.push_back({std::filesystem::path(log).lexically_normal().string(), "report log", false});
  if (gszQelsDebugFile[0] == '/' && LiveLog(gszQelsDebugFile))
    own.push_back({std::filesystem::path(gszQelsDebugFile).lexically_normal().string(), "message log", false});
  auto check = [&](uint32_t w, const std::string& card, const char* kind, uint16_t number, const char* done,
                   bool trigger) {
    for (const sysio::OwnName& o : own)
      if (!card.empty() && Reaches(card, o) && !(trigger && reportLog && o.what == "report log"))
        Warn(block, "watch " + std::to_string(w + 1) + ": its " + kind + " card " + std::to_string(number) + " " +
                        card + (o.folder ? " lies in" : " covers") + " the server's own " + o.what + " " + o.path +
                        ", which no run " + done);
  };
  for (uint32_t w = 0; w < se.dwCount && w < kMaxWatches; ++w) {
    const EVENT_TRIGGER& e = (*se.lpWatches)[w];
    for (uint16_t i = 0; i < e.wInputCount && e.lpInputCards; ++i)
      if (e.lpInputCards[i].wSourceType == 0)
        check(w, CardPath(w, i, e.lpInputCards[i].szSource), "input", static_cast<uint16_t>(i + 1),
              "takes as an input or deletes", e.lpInputCards[i].bTrigger != 0);
    for (uint16_t o = 0; o < e.wOutputCount && e.lpOutputCards; ++o)
      if (e.lpOutputCards[o].wTargetType == 0)
        check(w, CardPath(w, e.wInputCount + o, e.lpOutputCards[o].szTarget), "output",
              static_cast<uint16_t>(o + 1), "replaces, appends to or deletes", false);
  }
}

// An output card's folder that stands but cannot take the run's file: a
// regular file (or anything else but a folder) in its place, or a folder
// the server may not write. Each run of the watch would fail on it.
void OutputFolderWarnings(ReportBlock& block) {
  for (uint32_t w = 0; w < se.dwCount && w < kMaxWatches; ++w) {
    const EVENT_TRIGGER& e = (*se.lpWatches)[w];
    for (uint16_t o = 0; o < e.wOutputCount && e.lpOutputCards; ++o) {
      if (e.lpOutputCards[o].wTargetType != 0) continue;
      const std::string dir = DirectoryOf(CardPath(w, e.wInputCount + o, e.lpOutputCards[o].szTarget).c_str());
      struct stat st {};
      if (dir.empty() || stat(dir.c_str(), &st) != 0) continue;  // a missing one is named below
      std::string why;
      if (!S_ISDIR(st.st_mode)) why = "is not a folder";
      else if (access(dir.c_str(), W_OK | X_OK) != 0)
        why = std::string("cannot be written by the server (") + strerror(errno) + ")";
      if (!why.empty())
        Warn(block, "watch " + std::to_string(w + 1) + ": the folder " + dir + " of its output card " +
                        std::to_string(o + 1) + " " + why + ": its runs fail until it can take their files");
    }
  }
}

ReportBlock WatchPathWarnings() {
  ReportBlock block;
  PatternWarnings(block);
  OwnFileWarnings(block);
  OutputFolderWarnings(block);
  for (uint32_t w = 0; w < se.dwCount && w < kMaxWatches; ++w) {
    const EVENT_TRIGGER& e = (*se.lpWatches)[w];
    for (uint16_t i = 0; i < e.wInputCount && e.lpInputCards; ++i) {
      const MAPINPUTCARDS& c = e.lpInputCards[i];
      if (c.wSourceType == 0 && !c.bTrigger) CheckPath(block, w, DirectoryOf(c.szSource), "LnchLogWarningInput");
    }
    for (uint16_t i = 0; i < e.wOutputCount && e.lpOutputCards; ++i) {
      const MAPOUTPUTCARDS& c = e.lpOutputCards[i];
      if (c.wTargetType == 0) CheckPath(block, w, DirectoryOf(c.szTarget), "LnchLogWarningOutput");
    }
    const EXEOPTS& o = e.eo;
    if (o.bAudit && !o.bAuditLocFlag1 && !o.bAuditInMemory &&
        ((o.nDataAudit & 0xFFFF) || o.nExecAudit || o.nMapSettingsAudit || o.nCardSettingsAudit))
      CheckPath(block, w, DirectoryOf(o.szAuditLocation), "LnchLogWarningAudit");
    if (!o.bNoWorkDir && o.nWorkFileMode != 2) CheckPath(block, w, o.szWorkDir, "LnchLogWarningWorkfile");
    if (o.bTrace && !o.bTraceLocFlag1 && (o.bTraceInputs || o.bTraceOutputs || o.bTraceSummary))
      CheckPath(block, w, DirectoryOf(o.szTraceLocation), "LnchLogWarningTrace");
  }
  return block;
}

}  // namespace

extern "C" void LLogStartUp(int success) { WriteStartupResult(success != 0, WatchPathWarnings); }
