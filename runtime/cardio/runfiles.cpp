// Run file names, directories and work files (see runfiles.h).
#include "runtime/cardio/runfiles.h"
#include "runtime/commandrun/handedup.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/resstrings.h"
#include "runtime/foundation/sysreason.h"
#include "runtime/cardio/maprun_services.h"
#include "runtime/cardio/resalias.h"
#include "runtime/cardio/statuscodes.h"
#include "runtime/cardio/tavrio_internal.h"
#include "sysio/paths.h"
#include "sysio/consume.h"
#include "sysio/folder.h"
#include "sysio/fresh_name.h"

// Process-wide run marker and counter (declared in runfiles.h); the event
// server's start-up sets the marker.
extern "C" {
char szPIDandTIME[64] = "";
uint32_t uUniqueFile = 0;
}

namespace {

constexpr size_t kPath = MAPSTORUN_PATH;

// Copies text into a 260-byte field; false (field untouched) when too long.
bool Put(char* field, const std::string& text) {
  if (text.size() >= kPath) return false;
  std::memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

const char* Prefix(const MAPSTORUN* m) { return m->bSubRun ? "Run" : "Tav"; }

std::string UniqueName(const MAPSTORUN* m) {
  char buf[kPath * 2];
  std::snprintf(buf, sizeof buf, "%s_%s%s%d", Prefix(m), m->szMapBase, szPIDandTIME,
                m->nUniqueFile);
  return buf;
}

// The base of a run's own work files, "<run's unique name>_<fresh>.": work
// files are made in a folder others may write, and a fresh part no one can
// guess (sysio/fresh_name.h) keeps entries planted under the names of the
// next runs from failing them.
std::string UniqueWorkBase(const MAPSTORUN* m) { return sysio::FreshName(UniqueName(m) + "_", "."); }

// A location names a directory when stat says so, or, when stat cannot see
// it, when it is the root of a network share ("//host/share").
bool NamesDirectory(const char* path) {
  struct stat sb;
  if (stat(path, &sb) == 0) return S_ISDIR(sb.st_mode);
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (!(sep(path[0]) && sep(path[1]))) return false;
  int more = 0;
  for (const char* p = path + 2; *p; ++p) more += sep(*p) ? 1 : 0;
  return more == 1;
}

bool Use83ShadowNames() {
  static std::once_flag once;
  static bool use = false;
  std::call_once(once, [] {
    const char* v = std::getenv("QRX_USE83SHADOWFILES");
    use = v && strcasecmp(v, "TRUE") == 0;
  });
  return use;
}

bool FixWork(MAPSTORUN* m) {
  if (!ResolvePath(m, m->szWorkDir, m->szMapDir, 3)) return false;
  std::string base = std::string(m->szWorkDir) + "/" +
                     (m->bUniqueWork ? UniqueWorkBase(m) : std::string(m->szMapBase) + ".");
  if (!Put(m->szWorkDir, base)) return false;
  if (m->bUniqueWork) m->bDeleteWork = 1;
  m->optBlock.lpszWorkPrefix = m->bWorkInMemory ? nullptr : m->szWorkDir;
  return true;
}

bool FixTrace(MAPSTORUN* m) {
  if (m->optBlock.byTraceFlags != 0) {
    if (!ResolvePath(m, m->szTraceDir, m->szMapDir, 2)) return false;
    if (NamesDirectory(m->szTraceDir) &&
        !Put(m->szTraceDir, std::string(m->szTraceDir) + "/" + m->szMapBase + ".qtr"))
      return false;
  }
  m->optBlock.lpszTraceFile = m->szTraceDir;
  return true;
}

bool FixAudit(MAPSTORUN* m) {
  if (!m->exeOpts.bAudit) return true;
  if (!ResolvePath(m, m->szAuditDir, m->szMapDir, 1)) return false;
  if (NamesDirectory(m->szAuditDir)) {
    std::string name = m->bUniqueAudit ? UniqueName(m) : std::string(m->szMapBase);
    if (!Put(m->szAuditDir, std::string(m->szAuditDir) + "/" + name + ".log")) return false;
  }
  if (m->bUniqueAudit) m->bAppendAudit = 0;
  m->bConditionalAudit = 0;
  m->dwAuditPos[0] = m->dwAuditPos[1] = 0;
  std::free(m->lpszAuditFile);
  m->lpszAuditFile = nullptr;
  m->bConditionalAudit = m->nExecAudit > 1 || m->nDataAudit > 1 || m->nMapSettingsAudit > 1 ||
                         m->nCardSettingsAudit > 1 || m->nBurstAudit > 1;
  // Every log in a file is written in a shadow first: an appended one then
  // goes onto the final file whole, under that file's lock, so that runs
  // appending at once never interleave their lines.
  if (!m->bAuditInMemory) CreateAuditShadow(m);
  return true;
}

void KeepMasked(MAPSTORUN* m, int which, const char* masked) {
  if (masked[0] == '\0' || which < 1 || which > 3) return;
  std::free(m->lpszCmdCopy[which - 1]);
  m->lpszCmdCopy[which - 1] = strdup(masked);
}

}  // namespace

extern "C" void _splitpath(const char* path, char* drive, char* dir, char* name, char* ext) {
  if (drive) drive[0] = '\0';
  std::string p = path ? path : "";
  size_t slash = p.rfind('/');
  std::string d = slash == std::string::npos ? "" : p.substr(0, slash + 1);
  std::string rest = slash == std::string::npos ? p : p.substr(slash + 1);
  size_t dot = rest.rfind('.');
  std::string e = dot == std::string::npos ? "" : rest.substr(dot);
  std::string n = dot == std::string::npos ? rest : rest.substr(0, dot);
  if (dir) std::snprintf(dir, kPath, "%s", d.c_str());
  if (name) std::snprintf(name, kPath, "%s", n.c_str());
  if (ext) std::snprintf(ext, kPath, "%s", e.c_str());
}

extern "C" int SplitMapPath(MAPSTORUN* m) {
  char dir[kPath], name[kPath];
  _splitpath(m->szMapPath, nullptr, dir, name, nullptr);
  std::snprintf(m->szMapBase, kPath, "%s", name);
  if (dir[0] == '\0') return 0;
  size_t n = std::strlen(dir);
  if (n > 1 && dir[n - 1] == '/') dir[n - 1] = '\0';
  std::snprintf(m->szMapDir, kPath, "%s", dir);
  return 1;
}

extern "C" int GotoMapDirectory(MAPSTORUN* m) {
  if (!SplitMapPath(m)) return 0;
  // The directory is checked, never entered: the run resolves its paths
  // against szMapDir instead of the process's working directory.
  struct stat sb;
  return stat(m->szMapDir, &sb) == 0 && S_ISDIR(sb.st_mode) ? 1 : 0;
}

extern "C" int ResolvePath(MAPSTORUN* m, char* path, const char* dir, int which) {
  char masked[kPath] = "";
  if (auto alias = GetMapRunServices()->ResolveLocationAlias) alias(m, path, masked);
  else ResolveRunLocation(m->lpRunRequest, path, masked);
  path[kPath - 1] = '\0';
  masked[kPath - 1] = '\0';
  KeepMasked(m, which, masked);
  if (path[0] == '\0') return Put(path, dir) ? 1 : 0;
  if (path[0] != '/') return Put(path, std::string(dir) + "/" + path) ? 1 : 0;
  return 1;
}

extern "C" int FixDirectories(MAPSTORUN* m) {
  if (!FixWork(m)) return 0;
  std::string hfn = std::string(m->szMapDir) + "/" + UniqueName(m) + ".hfn";
  if (!Put(m->szHfnPath, hfn)) return 0;
  m->optBlock.lpszHfnPath = m->szHfnPath;
  if (!FixTrace(m)) return 0;
  if (!FixAudit(m)) return 0;
  auto trace = GetMapRunServices()->EventServerTrace;
  if (!m->bSubRun && m->lpThreadParam && trace) trace(m);
  return 1;
}

extern "C" int UseUniqueWorkName(MAPSTORUN* m) {
  if (m->bUniqueWork || m->bWorkInMemory) return 0;
  // FixWork left "<directory>/<map base>." in szWorkDir.
  const std::string prefix = m->szWorkDir;
  const std::string plain = "/" + std::string(m->szMapBase) + ".";
  if (prefix.size() < plain.size() || prefix.compare(prefix.size() - plain.size(), plain.size(), plain) != 0)
    return 0;
  const std::string dir = prefix.substr(0, prefix.size() - plain.size() + 1);
  if (!Put(m->szWorkDir, dir + UniqueWorkBase(m))) return 0;
  m->bUniqueWork = 1;
  m->bDeleteWork = 1;
  return 1;
}

extern "C" int CreateAuditShadow(MAPSTORUN* m) {
  std::string audit = m->szAuditDir;
  size_t slash = audit.rfind('/');
  std::string dir = slash == std::string::npos ? "" : audit.substr(0, slash + 1);
  // The shadow lies in the audit log's folder, which others may write: a
  // fresh part no one can guess keeps planted entries from standing in its
  // way (sysio/fresh_name.h).
  const std::string name = Use83ShadowNames() ? sysio::FreshShortName("A", 7, ".tmp")
                                              : sysio::FreshName(UniqueName(m) + "_", ".log.tmp");
  std::free(m->lpszAuditFile);
  m->lpszAuditFile = strdup((dir + name).c_str());
  return m->lpszAuditFile ? 1 : 0;
}

extern "C" int32_t GetMSTick(uint32_t* out) {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return -1;
  uint32_t ms = uint32_t(uint64_t(tv.tv_sec) * 1000u + uint64_t(tv.tv_usec) / 1000u);
  if (out) *out = ms;
  return int32_t(ms);
}

extern "C" int GetTimeBuf(MAPSTORUN*, char* out, uint32_t, uint32_t milliseconds) {
  char secs[16], frac[8];
  std::snprintf(secs, sizeof secs, "%u", milliseconds / 1000u);
  std::snprintf(frac, sizeof frac, "%03u", milliseconds % 1000u);
  std::snprintf(out, 32, "%s.%s", secs, frac);
  return 1;
}

extern "C" void DoReturnCode(MAPSTORUN* m, TavrIO* io, int code, uint32_t seconds, uint32_t ms) {
  char time[32];
  GetTimeBuf(m, time, seconds, ms);
  auto audit = GetMapRunServices()->WriteAuditMsg;
  if (m->nExecAudit != 0 && audit) audit(io, time, code, m->dwFailMask);
  RunRequest* rq = m->lpRunRequest;
  if (!rq || !rq->lpRunParent || rq->lpRunParent->bConsole != 1 || !m->bHasInterval) return;
  char text[100];
  GetMessage(code, text);
  int16_t shown = 0;
  const char* key = IsSuccess(&shown, m->dwFailMask, int16_t(code)) ? "MapCompletedSec"
                    : shown < 0 ? "MapFailedWarningSec" : "MapCouldNotCompleteSec";
  char format[200] = "";
  GetStringFromResource(nullptr, key, format, sizeof format);
  // The bundle text is a format taking an integer and two texts.
  char summary[600];
  std::snprintf(summary, sizeof summary, "%d %s %s", int(shown), text, time);
  if (std::strstr(format, "%d") && std::strstr(format, "%s")) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(summary, sizeof summary, format, int(shown), text, time);
#pragma GCC diagnostic pop
  }
  char line[700];
  std::snprintf(line, sizeof line, "%s%s%s%s", "\n", summary, "\n", "\n");
  tavr_printf(line);
}

namespace {

CARDINFO* Cards(MAPSTORUN* m) { return m->optBlock.lpCards; }

bool IsEmptyExistingFile(const char* path) {
  struct stat sb;
  return stat(path, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size == 0;
}

// A file card's source is consumed through the one function that consumes
// inputs (sysio/consume.h): only while it is still the file the run read
// (device and inode, size and change time). One changed in place while the
// run was in flight is marked so, and stays to run again; another file that
// took the name stays too. Output cards (and inputs of a console run) are
// not checked. A removal that fails leaves its errno in nConsumeError.
void ConsumeFileCard(CardRunRecord& r, const char* path) {
  if (!r.bInputSide) {
    // An output this run made is the server's user's; one of another user
    // at the target was never written by it and stays theirs.
    // The server's own file at the name (a map, the INI) is refused with
    // the reason and stays.
    const sysio::PathResult rc = sysio::RemoveCardFile(path);
    if (!rc.ok && !rc.missing()) {
      if (!rc.reason.empty()) qrx::runtime::NoteSystemReasonText(rc.error);
      r.nConsumeError = rc.error_number != 0 ? rc.error_number : EPERM;
    }
    return;
  }
  // Settled by the run's commit already (outputplacement.h).
  if (r.nReadFile != 1 || r.bInputConsumed || r.nConsumeError != 0) return;
  if (!r.bReadVersion) {
    r.bInputChanged = 1;
    return;
  }
  const sysio::ConsumeResult c = sysio::ConsumeInput(path, {r.dwReadDev, r.dwReadIno, r.dwReadSize, r.nReadCtimeNs});
  if (c.what == sysio::Consumed::kChanged) r.bInputChanged = 1;
  if (c.what == sysio::Consumed::kFailed) r.nConsumeError = c.error;
  if (c.what == sysio::Consumed::kRemoved || c.what == sysio::Consumed::kGone) r.bInputConsumed = 1;
}

void DeleteCard(MAPSTORUN* m, uint32_t i, bool console) {
  CARDINFO& c = Cards(m)[i];
  CardRunRecord& r = m->lpCardRun[i];
  if (c.wAdapterType == ADAPTER_FILE && !console && commandrun::IsSubMapLevel(m)) {
    // A RUN sub-map's input is consumed by the run's outermost map, once
    // every output of the run stands; one it did not read as one file stays.
    commandrun::HandedUp* up = commandrun::HandedUpOf(m, true);
    if (r.nReadFile == 1 && r.bReadVersion && up != nullptr)
      up->inputs.push_back({c.szResource, r.dwReadDev, r.dwReadIno, r.dwReadSize, r.nReadCtimeNs});
    return;
  }
  if (c.wAdapterType == ADAPTER_FILE && !console) {
    // A source that cannot be removed would run again at every start: the
    // host names it with the system's reason.
    ConsumeFileCard(r, c.szResource);
    return;
  }
  if (r.lpfnDelete == nullptr) return;
  EXITPARAM ep;
  ExitParamInit(&ep);
  ep.lpv = r.lpSavedInst;
  ep.lpszCmdLine = c.szResource;
  r.lpfnDelete(&ep);
}

}  // namespace

extern "C" int DoDelFlagsForRM(TavrIO* io, uint8_t* flags) {
  MAPSTORUN* m = qrx::cardio::MapOf(io ? io->lpState : nullptr);
  uint32_t n = qrx::cardio::TotalCards(m);
  if (n) std::memset(flags, 0, n);
  for (uint32_t i = 0; m && m->lpCardRun && i < n; ++i)
    flags[i] = (m->lpCardRun[i].wActionIndex & 3) ? 1 : 0;
  return 1;
}

extern "C" void NoteInputFileRead(CardRunRecord* r, uint64_t dev, uint64_t ino) {
  if (r == nullptr || r->nReadFile < 0) return;
  if (r->nReadFile == 1 && (r->dwReadDev != dev || r->dwReadIno != ino)) {
    r->nReadFile = -1;
    return;
  }
  r->dwReadDev = dev;
  r->dwReadIno = ino;
  r->nReadFile = 1;
}

extern "C" void NoteInputFileVersion(CardRunRecord* r, uint64_t size, int64_t ctimeNs) {
  if (r == nullptr || r->nReadFile != 1) return;
  if (r->bReadVersion && (r->dwReadSize != size || r->nReadCtimeNs != ctimeNs)) {
    r->nReadFile = -1;  // read as two different versions: no one file
    return;
  }
  r->dwReadSize = size;
  r->nReadCtimeNs = ctimeNs;
  r->bReadVersion = 1;
}

extern "C" int DeleteIOfiles(TavrIO* io, int success) {
  MAPSTORUN* m = qrx::cardio::MapOf(io ? io->lpState : nullptr);
  if (m == nullptr || m->lpCardRun == nullptr || Cards(m) == nullptr) return 1;
  RunRequest* rq = m->lpRunRequest;
  bool console = rq && rq->lpRunParent && rq->lpRunParent->bConsole == 1;
  for (uint32_t i = 0; i < qrx::cardio::TotalCards(m); ++i) {
    const CardRunRecord& r = m->lpCardRun[i];
    if ((!success && r.bRollback) || r.bUnsettled) continue;
    const CARDINFO& c = Cards(m)[i];
    bool del = (r.wActionIndex & 1) != 0 ||
               (c.wAdapterType == ADAPTER_FILE && (r.wActionIndex & 2) &&
                IsEmptyExistingFile(c.szResource));
    if (del) DeleteCard(m, i, console);
  }
  return 1;
}

extern "C" int ConsumeInputFile(const char* path, uint64_t dev, uint64_t ino, uint64_t size, int64_t ctimeNs) {
  if (path == nullptr) return 0;
  sysio::FileVersion read;
  read.dev = dev;
  read.ino = ino;
  read.size = size;
  read.ctimeNs = ctimeNs;
  // A new arrival or a file changed since it was read stays; only a failed
  // removal of the file read is an error.
  const sysio::ConsumeResult r = sysio::ConsumeInput(path, read);
  return r.what == sysio::Consumed::kFailed ? (r.error != 0 ? r.error : EIO) : 0;
}

extern "C" void WorkFileSuffix(int input, int k, char out[4]) {
  out[0] = input ? 'I' : 'O';
  if (k >= 1 && k <= 99) {
    out[1] = char('0' + k / 10);
    out[2] = char('0' + k % 10);
  } else if (k == 100) {
    out[1] = out[2] = '0';
  } else {
    int n = k - 101;
    out[1] = char('0' + (n / 26) % 10);
    out[2] = char('A' + n % 26);
  }
  out[3] = '\0';
}

extern "C" uint16_t GetIOfromName(const char* name, int inputs) {
  size_t len = name ? std::strlen(name) : 0;
  if (len <= 2) return 0;
  char side = len >= 3 ? name[len - 3] : 'O';
  if (side == 'F' || side == 'f') return 0;
  int base = (side == 'I' || side == 'i') ? 1 : inputs + 1;
  char a = name[len - 2], b = name[len - 1];
  int k;
  if (std::isdigit((unsigned char)a) && std::isdigit((unsigned char)b))
    k = (a == '0' && b == '0') ? 100 : (a - '0') * 10 + (b - '0');
  else if (std::isdigit((unsigned char)a) && b >= 'A' && b <= 'Z')
    k = 101 + (a - '0') * 26 + (b - 'A');
  else
    return 0;
  return uint16_t(base + k - 1);
}

// The card look-up shared with the card I/O callbacks and the audit reports.
extern "C" int32_t FindIOindex(TavrIO* io, int32_t card) {
  TavrIOState* st = io ? io->lpState : nullptr;
  MAPSTORUN* m = qrx::cardio::MapOf(st);
  if (m == nullptr || m->lpCardRun == nullptr) return 0;
  for (uint32_t i = 0; i < qrx::cardio::TotalCards(m); ++i) {
    const CardRunRecord& r = m->lpCardRun[i];
    int32_t number = r.bInputSide ? r.nSideNumber : r.nSideNumber + m->nInputCards;
    if (number == card) return r.bOpened ? int32_t(r.dwHandleItem) : 0;
  }
  return 0;
}

extern "C" void DeleteWorkFiles(MAPSTORUN* m) {
  if (m->bWorkInMemory || Cards(m) == nullptr) return;
  uint32_t n = qrx::cardio::TotalCards(m);
  char suffix[4];
  int k = 0;
  for (uint32_t i = 0; i < n; ++i) {  // inputs without a reused work area
    if (!(Cards(m)[i].byCardFlags & CARD_FLAG_INPUT)) continue;
    ++k;
    if (Cards(m)[i].byCardFlags & CARD_FLAG_REUSE_WORK) continue;
    WorkFileSuffix(1, k, suffix);
    (void)sysio::RemoveFile(std::string(m->szWorkDir) + suffix);  // scratch: one left costs only space
  }
  k = 0;
  for (uint32_t i = 0; i < n; ++i) {  // then every output
    if (Cards(m)[i].byCardFlags & CARD_FLAG_INPUT) continue;
    WorkFileSuffix(0, ++k, suffix);
    (void)sysio::RemoveFile(std::string(m->szWorkDir) + suffix);  // scratch: one left costs only space
  }
}

extern "C" int HasReuseWFOn(const char* name, TavrIOState* st) {
  size_t len = name ? std::strlen(name) : 0;
  MAPSTORUN* m = qrx::cardio::MapOf(st);
  if (len < 3 || m == nullptr || Cards(m) == nullptr) return 0;
  char side = name[len - 3];
  if (side != 'I' && side != 'i') return 0;
  char last = char(std::toupper((unsigned char)name[len - 1]));
  int card;
  if (last >= '1' && last <= '9') card = last - '0';
  else if (last == '0') card = 10;
  else if (last >= 'A' && last <= 'Z') card = 11 + (last - 'A');
  else return 0;
  if (uint32_t(card) > qrx::cardio::TotalCards(m)) return 0;
  return (Cards(m)[card - 1].byCardFlags & CARD_FLAG_REUSE_WORK) ? 1 : 0;
}
