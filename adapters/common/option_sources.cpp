// One pass over the five option sources (internal text, <ADAPTER>_OPT, the
// option file in the work directory and in the map directory, the command
// line), each parsed into the table in turn so that later sources win, and
// the step after each parse that opens the trace and audit logs.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "flags.h"
#include "hooks.h"
#include "jobs.h"
#include "paths.h"
#include "sysio/opener.h"

namespace {

// An option file is read whole or not at all: options cut off at a limit
// (a blind copy, a subject at its end) would be lost while the card runs.
constexpr size_t kOptionFileMax = size_t(1) << 20;

struct Source {
  char** keep;       // where the instance keeps the text
  bool last;
  bool optionFile;   // the text is an option file's, already read
};

std::string MapDirectory(AdapterInstance* inst) {
  const EXITPARAM* r = inst->record;
  std::string path;
  if (r != nullptr) {
    if (r->dwSize == EXITPARAM_SIZE && r->lpszMapDirectory != nullptr) path = r->lpszMapDirectory;
  } else {
    void* card = doGetPropObj(inst->adapterObject, PROP_OWNER);
    const char* p = doGetPropText(doGetPropObj(card, PROP_OWNER), PROP_MAP_PATH);
    if (p != nullptr) path = p;
  }
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  path.resize(slash);
  return path;
}

void AddNote(AdapterInstance* inst, const std::string& note) {
  std::string all = inst->optionNotes ? inst->optionNotes : "";
  if (!all.empty()) all += "\n";
  all += note;
  free(inst->optionNotes);
  inst->optionNotes = strdup(all.c_str());
}

void RefuseOptionFile(AdapterInstance* inst, const char* path, const char* why) {
  const std::string note = std::string("Option file '") + path + "' ignored: " + why +
                           "; only a regular file of the running user that others cannot write "
                           "is read.";
  (void)fprintf(stderr, "%s\n", note.c_str());
  AddNote(inst, note);
}

// Reads an option file: comments from '#' or ';' to the end of their line
// removed, line ends made blanks. Its options could redirect the trace or
// change what the adapter keeps, so it is read through the opener for
// outside-named files: no link followed, no waiting on a FIFO, only a
// regular file of the running user that others cannot write. Null when
// skipped: a missing file silently, a refused one with its reason. A file
// over kOptionFileMax is not read: `tooLarge` gets the card's refusal.
char* ReadOptionFile(AdapterInstance* inst, const char* path, std::string* tooLarge) {
  const sysio::FileText file = sysio::ReadWholeFile(path, kOptionFileMax);
  if (file.ok && file.truncated) {
    const std::string why = std::string("Option file '") + path + "' refused: it is over " +
                            std::to_string(kOptionFileMax) + " bytes, and an option file is read whole or not at all.";
    (void)fprintf(stderr, "%s\n", why.c_str());
    if (tooLarge->empty()) *tooLarge = why;
    return nullptr;
  }
  if (!file.ok) {
    if (!file.missing) RefuseOptionFile(inst, path, file.reason.c_str());
    return nullptr;
  }
  const char* buf = file.text.data();
  const ssize_t n = static_cast<ssize_t>(file.text.size());
  std::string text;
  bool comment = false;
  for (ssize_t i = 0; i < n; ++i) {
    const char c = buf[i];
    if (c == '\n' || c == '\r') {
      comment = false;
      text += ' ';
    } else if (comment) {
      continue;
    } else if (c == '#' || c == ';') {
      comment = true;
    } else {
      text += c == '\0' ? ' ' : c;
    }
  }
  return strdup(text.c_str());
}

uint32_t TraceFlags(const AdapterInstance* inst) {
  uint32_t f = LOG_ADAPTERTRACE;
  if (!inst->traceAppend) f |= LOG_NEWFILE;
  if (inst->traceVerbose) f |= LOG_VERBOSE;
  if (inst->traceShowTime) f |= LOG_SHOWTIME;
  if (inst->traceShowDate) f |= LOG_SHOWDATE;
  if (inst->traceVisual) f |= LOG_VISUAL;
  if (inst->traceErr) f |= LOG_ERRORSONLY | LOG_SHOWDATE | LOG_SHOWTIME;
  if (inst->tracePgmr) f |= LOG_PGMR;
  if (inst->traceExtended) f |= LOG_EXTENDED;
  if (inst->traceShowTid) f |= LOG_SHOWTID;
  if (inst->traceShowPid) f |= LOG_SHOWPID;
  return f;
}

// Trace mode of the call: 3 appends to the caller's trace file; every other
// value leaves tracing to the adapter's own options (see exitparam.h).
int TraceMode(AdapterInstance* inst) {
  const EXITPARAM* r = inst->record;
  if (r != nullptr) return r->dwSize == EXITPARAM_SIZE ? r->wTraceMode : 0;
  void* card = doGetPropObj(inst->adapterObject, PROP_OWNER);
  return doGetPropInt(doGetPropObj(card, PROP_OWNER), PROP_TRACE_MODE);
}

// A relative trace or audit name goes where the default one goes, into the
// map's folder, never into whatever folder the server happens to run in.
// A name that no longer fits its field is emptied, so nothing opens a cut
// path; the note says why.
void ResolveBesideMap(AdapterInstance* inst, char (&name)[ADPT_PATH_MAX], const char* dir) {
  if (dir == nullptr || name[0] == '/' || name[0] == '\0') return;
  const std::string path = std::string(dir) + "/" + name;
  if (path.size() < sizeof name) {
    memcpy(name, path.c_str(), path.size() + 1);
    return;
  }
  const std::string note = "Log file '" + std::string(name) + "' not opened: beside the map its path is longer than " +
                           std::to_string(sizeof name - 1) + " characters.";
  (void)fprintf(stderr, "%s\n", note.c_str());
  AddNote(inst, note);
  name[0] = '\0';
}

void AfterParse(AdapterInstance* inst, FlagDef* table, bool last, TraceHook traceHook,
                AuditHook auditHook, const char* adapterType, const std::string& mapDir) {
  const EXITPARAM* r = inst->record;
  if (TraceMode(inst) == EXITPARAM_TRACE_TO_FILE) {
    inst->traceFound = 1;
    inst->traceAppend = 1;
    if (r != nullptr) snprintf(inst->traceFile, sizeof inst->traceFile, "%.259s", r->szTraceFile);
    else if (const char* f = doGetPropText(doGetPropObj(doGetPropObj(inst->adapterObject, PROP_OWNER), PROP_OWNER), PROP_TRACE_FILE))
      snprintf(inst->traceFile, sizeof inst->traceFile, "%s", f);
  }
  if (!last) return;
  const char* dir = mapDir.empty() ? nullptr : mapDir.c_str();

  if (inst->helpFound) {
    free(inst->helpText);
    inst->helpText = GenerateHelpText(table);
    if (inst->helpText) (void)fputs(inst->helpText, stderr);
    return;
  }
  if (inst->traceFound) {
    if (inst->traceFile[0] == '\0') GetDefaultNameEx(nullptr, inst->traceFile, 260, "qtr", dir);
    else if (TraceMode(inst) != EXITPARAM_TRACE_TO_FILE) ResolveBesideMap(inst, inst->traceFile, dir);
    // A trace that cannot be opened leaves the card without one, but the
    // audit and the keep flags below are still settled: a link planted in
    // the trace's place must not make the card delete mail it keeps.
    if (loOpenLog(&inst->trace, inst->traceFile, TraceFlags(inst), nullptr, nullptr)) {
      SetGlobalLog(&inst->trace);
      if (!inst->deferLog) {
        StartDebugLog(inst, traceHook);
        DumpFlagdefs(inst, table);
        if (inst->optionNotes != nullptr) msg(&inst->trace, "%s", inst->optionNotes);
      }
    }
  }
  if (inst->auditFound) {
    if (inst->auditFile[0] == '\0') GetDefaultNameEx(nullptr, inst->auditFile, 260, "log", dir);
    else ResolveBesideMap(inst, inst->auditFile, dir);
    const uint32_t f = (inst->auditAppend ? 0 : LOG_NEWFILE) | (inst->auditVerbose ? LOG_VERBOSE : 0);
    if (!loOpenLog(&inst->audit, inst->auditFile, f, nullptr, nullptr)) {
      msg(&inst->trace, "Could not open audit log file '%s'.", inst->auditFile);
      return;
    }
    StartAuditLog(inst, adapterType, auditHook);
  }
  if (inst->keepFound) {
    if (strchr(inst->keep, 's') || strchr(inst->keep, 'S')) inst->keepServer = 1;
    if (strchr(inst->keep, 'l') || strchr(inst->keep, 'L')) inst->keepLocal = 1;
    if (!inst->keepServer) inst->keepLocal = 1;
  }
  if (r != nullptr) {
    pmsg(&inst->trace, "EXITPARAM size is %d (extended %d, base %d).", static_cast<int>(r->dwSize),
         EXITPARAM_SIZE, EXITPARAM_BASE_SIZE);
    if (r->dwSize == EXITPARAM_SIZE) {
      pmsg(&inst->trace, "wCleanupAction = %d", r->wCleanupAction);
      if (inst->keepServer)
        msg(&inst->trace, "Warning! 'keep' option is obsolete; select 'Keep Always' in the card options.");
      if (r->wCleanupAction & EXITPARAM_ACTION_KEEP) inst->keepServer = 1;
    }
  } else {
    pmsg(&inst->trace, "OnSuccess = %d", doGetPropInt(inst->adapterObject, PROP_ONSUCCESS));
  }
}

std::string EnvName() {
  char name[ADPT_PATH_MAX];
  _splitpath(GetAdapterName(), nullptr, nullptr, name, nullptr);
  std::string env = _strupr(name);
  env += "_OPT";
  return env;
}

}  // namespace

extern "C" {

QRX_EXPORT int ProcessFlagsEx(AdapterInstance* instance, FlagDef* table, TraceHook traceHook) {
  return ProcessFlagsEx2(instance, table, traceHook, nullptr, nullptr);
}

QRX_EXPORT int ProcessFlagsEx2(AdapterInstance* inst, FlagDef* table, TraceHook traceHook,
                               AuditHook auditHook, const char* adapterType) {
  if (inst == nullptr || table == nullptr) return 0;
  const std::string mapDir = MapDirectory(inst);
  // Texts of an earlier pass are released: that pass's tables are gone.
  for (char** p : {&inst->intText, &inst->envText, &inst->iniText, &inst->iniText2, &inst->cmdText}) {
    free(*p);
    *p = nullptr;
  }
  inst->intText = CopyInternalFlags();
  if (const char* env = getenv(EnvName().c_str())) inst->envText = strdup(env);
  if (inst->optionFilesKept) {
    // A later pass of the same call: the files as the first pass read them
    // (parsing cuts its text up, so each pass gets a fresh copy).
    if (inst->keptIniText != nullptr) inst->iniText = strdup(inst->keptIniText);
    if (inst->keptIniText2 != nullptr) inst->iniText2 = strdup(inst->keptIniText2);
  } else {
    free(inst->optionNotes);
    inst->optionNotes = nullptr;
    free(inst->optionFileRefusal);
    inst->optionFileRefusal = nullptr;
    char ini[ADPT_PATH_MAX];
    char ini2[ADPT_PATH_MAX];
    GetDefaultName(nullptr, ini, sizeof ini, "ini");
    GetDefaultNameEx(nullptr, ini2, sizeof ini2, "ini", mapDir.empty() ? nullptr : mapDir.c_str());
    std::string tooLarge;
    inst->iniText = ReadOptionFile(inst, ini, &tooLarge);
    // Without a map directory of its own both names are the work
    // directory's file: one read of it serves.
    if (strcmp(ini2, ini) != 0) inst->iniText2 = ReadOptionFile(inst, ini2, &tooLarge);
    ForgetOptionFiles(inst);
    if (!tooLarge.empty()) inst->optionFileRefusal = strdup(tooLarge.c_str());
    inst->keptIniText = inst->iniText != nullptr ? strdup(inst->iniText) : nullptr;
    inst->keptIniText2 = inst->iniText2 != nullptr ? strdup(inst->iniText2) : nullptr;
  }

  // The command line: a NUL inside its length makes it bytes of that length.
  int cmdLength = -1;
  const EXITPARAM* r = inst->record;
  if (r != nullptr) {
    if (r->lpszCmdLine != nullptr) {
      inst->cmdText = strdup(r->lpszCmdLine);
    } else if (r->lpDataToApp != nullptr && r->dwToLen > 0) {
      const char* data = static_cast<const char*>(r->lpDataToApp);
      const bool hasNul = memchr(data, 0, r->dwToLen) != nullptr;
      inst->cmdText = static_cast<char*>(malloc(r->dwToLen + 1));
      if (inst->cmdText != nullptr) {
        memcpy(inst->cmdText, data, r->dwToLen);
        inst->cmdText[r->dwToLen] = '\0';
        if (hasNul) cmdLength = static_cast<int>(r->dwToLen);
      }
    }
  } else if (const char* t = doGetPropText(inst->adapterObject, PROP_COMMAND_LINE)) {
    inst->cmdText = strdup(t);
  }

  const Source sources[] = {{&inst->intText, false, false},
                            {&inst->envText, false, false},
                            {&inst->iniText, false, true},
                            {&inst->iniText2, false, true},
                            {&inst->cmdText, true, false}};
  bool first = true;
  // An option file too large to read refuses the card, whatever the others say.
  std::string refusal = inst->optionFileRefusal != nullptr ? inst->optionFileRefusal : "";
  for (const Source& s : sources) {
    char*& text = *s.keep;
    int length = s.last ? cmdLength : -1;
    if (!s.optionFile && text != nullptr && text[0] == '@') {
      char* read = ReadOptionFile(inst, text + 1, &refusal);
      free(text);
      text = read;
      length = -1;
    }
    const bool hasText = text != nullptr && (length > 0 || (length < 0 && text[0] != '\0'));
    if (hasText) {
      DoFlagsEx(text, length, 1, table,
                first ? DOFLAGS_RESET | DOFLAGS_WRAP_SINGLE | DOFLAGS_WRAP_MULTI
                      : DOFLAGS_WRAP_SINGLE | DOFLAGS_WRAP_MULTI);
      first = false;
      if (refusal.empty()) refusal = FlagsLastRefusal();
    }
    if (hasText || s.last) AfterParse(inst, table, s.last, traceHook, auditHook, adapterType, mapDir);
  }
  if (!refusal.empty()) {
    // The card's result carries the refusal; the trace, when open, too.
    rmsg(&inst->trace, FLAGS_OPTION_REFUSED, "%s", refusal.c_str());
    return 0;
  }
  return 5;
}

}  // extern "C"

void ForgetOptionFiles(AdapterInstance* inst) {
  free(inst->keptIniText);
  free(inst->keptIniText2);
  inst->keptIniText = inst->keptIniText2 = nullptr;
  inst->optionFilesKept = 0;
}
