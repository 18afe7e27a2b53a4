// The audit log's frame: header, bursts, execution summary and trailer
// (see auditlog.h). The settings sections are in auditsettings.cpp, the
// card reports in auditcards.cpp.
#include "runtime/commandrun/auditlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/foundation/debuglog.h"
#include "runtime/cardio/maprun_services.h"
#include "runtime/cardio/runfiles.h"
#include "runtime/cardio/statuscodes.h"
#include "runtime/cardio/map_log_lines.h"
#include "runtime/commandrun/appendlock.h"
#include "runtime/commandrun/auditout.h"
#include "runtime/commandrun/lockwaits.h"
#include "base/boundedcopy.h"
#include "base/secrets.h"
#include "sysio/folder.h"
#include "sysio/fresh_name.h"
#include "sysio/logopen.h"
#include "sysio/opener.h"
#include "sysio/placement.h"
#include "sysio/aside_book.h"
#include "sysio/write_whole.h"
#include "runtime/foundation/sysreason.h"

extern "C" const char* qrxRuntimeVersion();

namespace commandrun {
namespace {

std::mutex gTitleLock;
std::string gNormalTitle = "Platform API for ";
std::string gRunExitTitle = "RUN Function for ";

// "Linux(<machine>) ": the platform the process really runs on.
std::string PlatformName() {
  struct utsname u;
  std::string machine = uname(&u) == 0 ? u.machine : "unknown";
  return "Linux(" + machine + ") ";
}

std::string Title(const MAPSTORUN* m) {
  std::lock_guard<std::mutex> lock(gTitleLock);
  bool sub = m->lpRunRequest != nullptr && m->lpRunRequest->bSubRun;
  return (sub ? gRunExitTitle : gNormalTitle) + PlatformName();
}

// "hh:mm:ss Month d, yyyy" of t.
std::string TimeAndDate(time_t t) {
  char ct[32] = "";
  ctime_r(&t, ct);
  char date[64] = "";
  GetDate(date, t);
  return std::string(ct + 11, 8) + " " + date;
}

bool BurstAuditOn(const MAPSTORUN* m) { return m->nBurstAudit != 0 || m->nDataAudit != 0; }

// Whether a burst's data audit stays (D) and an ExecutionLog is written (E).
struct BurstDecision {
  bool keep = false;
  bool discard = false;   // seek back over the engine's data audit
  bool log = false;
};

BurstDecision Decide(Outcome o, int dataLevel, int burstLevel) {
  BurstDecision d;
  switch (o) {
    case Outcome::kValid:
      d.keep = dataLevel == 1;
      d.discard = dataLevel == 2 || dataLevel == 3;
      d.log = burstLevel == 1;
      break;
    case Outcome::kWarning:
      d.keep = dataLevel == 1 || dataLevel == 3;
      d.discard = dataLevel == 2;
      d.log = burstLevel == 1 || burstLevel == 3;
      break;
    case Outcome::kError:
      d.keep = dataLevel >= 1 && dataLevel <= 3;
      d.discard = !d.keep;
      d.log = burstLevel >= 1 && burstLevel <= 3;
      break;
  }
  return d;
}

void WriteCardStatus(AuditOut& out, int card, bool input, int number) {
  TavrIOState* st = out.state();
  MAPSTORUN* m = out.map();
  int32_t item = FindIOindex(out.io(), card);
  if (item <= 0 || item >= st->wHandles) return;
  TavrIOHandle& h = st->lpHandles[item];
  if (m->optBlock.lpCards[card].wAdapterType == ADAPTER_FILE && h.nAdapterRC != 0)
    h.nAdapterRC = -1;
  const char* fmt = input
      ? "\n<inputstatus    card=\"%d\"   bytes=\"%d\"   adapterreturn=\"%d\"   contentreturn=\"%d\"/>"
      : "\n<outputstatus   card=\"%d\"   bytes=\"%d\"   adapterreturn=\"%d\"   contentreturn=\"%d\"/>";
  out.Write(Format(fmt, number, static_cast<int>(h.dwBurstBytes), h.nAdapterRC,
                   static_cast<int>(h.wCardStatus)));
}

void WriteCardStatuses(AuditOut& out) {
  MAPSTORUN* m = out.map();
  if (m->lpCardRun == nullptr || m->optBlock.lpCards == nullptr) return;
  int total = static_cast<int>(m->optBlock.dwCardCount);
  for (int i = 0; i < m->nInputCards && i < total; ++i) {
    if (!m->lpCardRun[i].bOpened) break;
    WriteCardStatus(out, i, true, i + 1);
  }
  for (int i = m->nInputCards; i < total; ++i) {
    if (!m->lpCardRun[i].bOpened) break;
    WriteCardStatus(out, i, false, i - m->nInputCards + 1);
  }
}

void WriteExecutionLog(AuditOut& out, int code) {
  MAPSTORUN* m = out.map();
  m->dwBurstStartMs = out.state()->nBursts > 1 ? m->dwEndMs : m->dwStartMs;
  GetMSTick(&m->dwEndMs);
  char elapsed[32];
  GetTimeBuf(m, elapsed, 0, m->dwEndMs - m->dwBurstStartMs);
  out.Write(Format("\n<ExecutionLog   burstreturn=\"%d\" ElapsedSec=\"%s\">\n", code, elapsed));
  WriteCardStatuses(out);
  out.Write("\n\n</ExecutionLog>\n");
}

std::string SummaryOpening(Outcome o, int shown, const char* elapsed, int restarts,
                           const std::string& message, const MAPSTORUN* m) {
  const char* status = o == Outcome::kValid ? "Valid" : o == Outcome::kWarning ? "Warning"
                                                                               : "Error";
  if (shown == 30) {
    std::string result;
    if (m->lpEngineResult != nullptr)
      result.assign(m->lpEngineResult, strnlen(m->lpEngineResult, m->dwEngineResultLen));
    return Format("\n<ExecutionSummary MapStatus=\"Error\" mapreturn=\"%d\" ElapsedSec=\"%s\" "
                  "BurstRestartCount=\"%d\">\n   <Message>%s:",
                  shown, elapsed, restarts, message.c_str()) +
           XmlEscape(result) + "</Message>\n   <CommandLine>";
  }
  return Format("\n<ExecutionSummary MapStatus=\"%s\" mapreturn=\"%d\" ElapsedSec=\"%s\" "
                "BurstRestartCount=\"%d\">\n   <Message>%s</Message>\n   <CommandLine>",
                status, shown, elapsed, restarts, message.c_str());
}

// How the placement takes a map's audit log: one written through its
// shadow never replaces a device; one appended in place may go into the
// null device. Never a link: the name is the log's own file. Appended or
// replaced, an existing file must be an earlier audit log: lines appended
// to an operator's file, a map or another run's output spoil it as much
// as a rename over it would.
sysio::Placing AuditPlacing(const MAPSTORUN* m) {
  sysio::Placing how;
  how.kind = "map audit log";
  how.intoDevice = m->lpszAuditFile == nullptr || m->bAppendAudit != 0;
  how.noLink = true;
  how.looksLike = qrx::cardio::LooksLikeAuditLog;
  return how;
}

// How an appended log's final file is opened: as the one opener of logs
// takes a map's audit log (no link, no pipe, the server user's own, an
// earlier audit log only, or the null device), given the log's mode.
sysio::LogRequest FinalLogRequest() {
  sysio::LogRequest req;
  req.kind = "map audit log";
  req.how.access = O_WRONLY;
  req.how.append = true;
  req.how.mode = 0600;
  req.how.setMode = true;
  req.how.nullDevice = true;
  req.looksLike = qrx::cardio::LooksLikeAuditLog;
  return req;
}

// Takes the append lock of the final log `fin` opened (a regular file; a
// device takes what comes as it comes): other runs appending to it, in this
// process or another, wait until this run's log is in whole. The wait is
// the full bound, never handed back to the event server: no later run
// appends this log for it. False, with *why set, when the lock cannot be had.
bool LockFinal(const MAPSTORUN* m, const sysio::Opened& fin, sysio::Folder* folder, AppendLock* lock,
               std::string* why) {
  if (!S_ISREG(fin.st.st_mode)) return true;
  std::string dir, name;
  sysio::SplitPath(m->szAuditDir, &dir, &name);
  *folder = sysio::Folder::Open(dir);
  std::string reason = folder->why();
  const PutBackLockWaits waitHere(false);
  if (folder->ok() && lock->Take(*folder, name, fin.fd, &reason) == 0) return true;
  *why = std::string("file '") + m->szAuditDir + "' not written: " + reason;
  return false;
}

// Appends the first `length` bytes of the shadow log to the final file,
// all of them under the final file's append lock; false, with *why set,
// when the final file cannot take them all.
bool AppendToFinal(AuditOut& out, int64_t length, std::string* why) {
  MAPSTORUN* m = out.map();
  TavrIO* io = out.io();
  TavrIOState* st = out.state();
  sysio::Placing how = AuditPlacing(m);
  how.intoDevice = true;  // appended in place: a device keeps what it is
  if (const std::string problem = sysio::PlacementProblemOf(m->szAuditDir, how); !problem.empty()) {
    *why = std::string("file '") + m->szAuditDir + "' not written: " + problem;
    return false;
  }
  const sysio::Opened fin = sysio::OpenLog(m->szAuditDir, FinalLogRequest());
  if (!fin.ok()) {
    *why = fin.error;
    return false;
  }
  sysio::Folder folder;  // outlives the lock taken in it
  AppendLock lock;
  bool whole = LockFinal(m, fin, &folder, &lock, why);
  out.SeekTo(0);
  std::string chunk(64 * 1024, '\0');
  int64_t left = whole ? length : -1;
  while (left > 0) {
    uint32_t want = static_cast<uint32_t>(std::min<int64_t>(left, chunk.size()));
    int32_t got = io->pfnRead(st, out.handle(), chunk.data(), want);
    if (got <= 0 || sysio::WriteWhole(fin.fd, std::string_view(chunk.data(), static_cast<size_t>(got))) != 0) break;
    left -= got;
  }
  lock.Release();
  if (whole && left != 0) *why = std::string("file '") + m->szAuditDir + "' not written whole: " + std::strerror(errno);
  whole = close(fin.fd) == 0 && left == 0;
  if (!whole && why->empty()) *why = std::string("file '") + m->szAuditDir + "' not written: " + std::strerror(errno);
  return whole;
}

void CloseAudit(AuditOut& out) {
  out.io()->pfnClose(out.state(), out.handle(), 0);
  out.map()->hAuditFile = -1;
}

// Tells an event-server instance how the audit log's shadow stands against
// the final file (5 about to replace it, 6 replaced or appended). A sub-run's
// log is not the instance's.
void ReportAuditStatus(MAPSTORUN* m, int status) {
  auto report = GetMapRunServices()->OutputStatus;
  if (report == nullptr || m->bSubRun || m->lpThreadParam == nullptr) return;
  report(m->lpThreadParam, status, m->wAuditJournalId);
}

void ReleaseShadowName(MAPSTORUN* m) {
  std::free(m->lpszAuditFile);
  m->lpszAuditFile = nullptr;
}

// The shadow log put at the final name by a rename, which never replaces a
// device. An appended log takes the name only where it is still free (the
// run found no final file): when another run put its log there meanwhile,
// the result is kNameTaken and this run appends to that log instead.
enum class Placed { kDone, kFailed, kNameTaken };

// An appended log's shadow put at the final name only while no file
// stands there (the rename itself refuses to replace one).
Placed PlaceWhereFree(MAPSTORUN* m, int fd, const sysio::Placing& how) {
  std::string fromDir, fromName, toDir, toName;
  sysio::SplitPath(m->lpszAuditFile, &fromDir, &fromName);
  sysio::SplitPath(m->szAuditDir, &toDir, &toName);
  const sysio::Folder from = sysio::Folder::Open(fromDir, false), into = sysio::Folder::Open(toDir, false);
  std::string why = !from.ok() ? from.why() : into.why();
  if (from.ok() && into.ok()) {
    const int rc = sysio::PlaceByRenameAt(from, fromName, fd, into, toName, how, &why);
    if (rc == 0) return Placed::kDone;
    if (rc == EEXIST) return Placed::kNameTaken;
    if (why.empty()) why = std::string("file '") + m->szAuditDir + "' not written: " + std::strerror(rc);
  }
  TAVR_DEBUG(0, "Error - DoAuditLogTrailer(): audit log not placed, kept in: ", m->lpszAuditFile);
  qrx::runtime::NoteSystemReasonText(why);
  return Placed::kFailed;
}

// Gives the finished shadow its final name. The name can be known
// beforehand (a unique log's is the run's) by anyone who may write the
// folder; when an entry the rename may not replace stands there (another
// user's, a folder), the log takes that name with a fresh part no one can
// guess before its ending (sysio/fresh_name.h) rather than stay under the
// shadow's name, which the next start removes as scratch. Placed from `fd`,
// the descriptor the log was written through, while it is still open: a
// file another put at the shadow's name is never placed. kDone when the log
// has a final name.
Placed PlaceAuditLog(MAPSTORUN* m, int fd) {
  sysio::Placing how = AuditPlacing(m);
  how.intoDevice = false;
  how.onlyWhereFree = m->bAppendAudit != 0;
  if (how.onlyWhereFree) return PlaceWhereFree(m, fd, how);
  if (const std::string problem = sysio::PlacementProblemOf(m->szAuditDir, how); !problem.empty()) {
    // Something the placement refuses took the name since the run began:
    // the log stays under its shadow's name, and the run says why.
    TAVR_DEBUG(0, "Error - DoAuditLogTrailer(): audit log not placed, kept in: ", m->lpszAuditFile);
    qrx::runtime::NoteSystemReasonText(std::string("file '") + m->szAuditDir + "' not written: " + problem);
    return Placed::kFailed;
  }
  const sysio::PathResult named = sysio::PlaceByRename(fd, m->lpszAuditFile, m->szAuditDir, how);
  if (named.ok) return Placed::kDone;
  if (named.error_number == EAGAIN || named.error_number == ESTALE) {
    // Its shadow's name leads to another file: nothing of it is placed.
    TAVR_DEBUG(0, "Error - DoAuditLogTrailer(): audit log not placed: ", named.error.c_str());
    qrx::runtime::NoteSystemReasonText(named.error);
    (void)std::fprintf(stderr, "map audit log %s\n", named.error.c_str());
    return Placed::kFailed;
  }
  const std::string fresh = sysio::FreshVariant(m->szAuditDir);
  if (fresh.size() >= sizeof m->szAuditDir ||
      !sysio::PlaceByRename(fd, m->lpszAuditFile, fresh, how).ok)
    return Placed::kFailed;
  TAVR_DEBUG(0, "Audit log name taken, the log is written to: ", fresh.c_str());
  // Where the log went is the operator's to know, at every log level.
  (void)std::fprintf(stderr, "map audit log %s; the log is written to %s\n", named.error.c_str(), fresh.c_str());
  // Whole: its size was checked before the rename.
  return base::CopyBounded(m->szAuditDir, sizeof m->szAuditDir, fresh) ? Placed::kDone : Placed::kFailed;
}

// An appended log that could not go onto its final file (another process
// held the file's lock past the wait's bound, the server stopped during
// the wait, the file would not take it all) takes a fresh name beside the
// final file, whole: under its shadow's name the next start would remove
// it as scratch. Where it went is said in the report at every level.
void KeepBeside(AuditOut& out, int64_t length, const std::string& why) {
  MAPSTORUN* m = out.map();
  // Only the live part: text of discarded bursts past it goes.
  if (out.End() > length) tavrTruncate(out.state(), out.handle(), static_cast<uint64_t>(length));
  sysio::Placing how = AuditPlacing(m);
  how.intoDevice = false;
  how.onlyWhereFree = true;
  const std::string fresh = sysio::FreshVariant(m->szAuditDir);
  const sysio::PathResult named =
      sysio::PlaceByRename(RunFileDescriptor(out.state(), out.handle()), m->lpszAuditFile, fresh, how);
  const std::string note = named.ok ? "An audit log was not appended to " + std::string(m->szAuditDir) + " (" + why +
                                          "); it is kept whole in " + fresh
                                    : "An audit log was not appended to " + std::string(m->szAuditDir) + " (" + why +
                                          ") nor placed beside it (" + named.error + "); it is left in " +
                                          m->lpszAuditFile;
  TAVR_DEBUG(0, "Error - DoAuditLogTrailer(): ", note.c_str());
  sysio::NoteAside(note);
  (void)std::fprintf(stderr, "map audit log: %s\n", note.c_str());
}

// An appended log, written whole in its shadow: it becomes the final file
// where none stands, else its first `length` bytes go onto the end of the
// final file. Where neither can be done it is kept beside the final file.
void AppendShadow(AuditOut& out, int64_t length) {
  MAPSTORUN* m = out.map();
  bool appended = false;
  std::string why;
  if (access(m->szAuditDir, F_OK) != 0) {
    ReportAuditStatus(m, 5);
    const Placed placed = PlaceAuditLog(m, RunFileDescriptor(out.state(), out.handle()));
    if (placed == Placed::kDone) {
      CloseAudit(out);
      ReportAuditStatus(m, 6);
      ReleaseShadowName(m);
      return;
    }
    if (placed == Placed::kNameTaken) appended = AppendToFinal(out, length, &why);
  } else {
    appended = AppendToFinal(out, length, &why);
  }
  if (!appended) {
    if (!why.empty()) qrx::runtime::NoteSystemReasonText(why);
    KeepBeside(out, length, why.empty() ? std::string("it could not be placed") : why);
  }
  CloseAudit(out);
  if (appended) {
    ReportAuditStatus(m, 6);
    out.io()->pfnRemove(out.state(), m->lpszAuditFile, 2);
  }
  ReleaseShadowName(m);
}

}  // namespace
}  // namespace commandrun

using namespace commandrun;

// Why the final file of an appended log, where one stands, would not take
// the run's log at its end, or "": the opener that appends it is asked now,
// so that a run whose log could not go where it is told does not start.
static std::string FinalLogProblem(const MAPSTORUN* m) {
  if (!m->bAppendAudit || m->lpszAuditFile == nullptr || access(m->szAuditDir, F_OK) != 0) return "";
  const sysio::Opened o = sysio::OpenLog(m->szAuditDir, FinalLogRequest());
  if (o.ok()) {
    (void)close(o.fd);  // a probe: nothing was written
    return "";
  }
  // The reason alone: the caller names the file.
  const std::string said = " not opened: ";
  const size_t at = o.error.find(said);
  return at == std::string::npos ? o.error : o.error.substr(at + said.size());
}

extern "C" int AuditNamePlaced(MAPSTORUN* m) {
  if (m->bAuditInMemory || !m->exeOpts.bAudit) return 1;
  const sysio::Placing how = AuditPlacing(m);
  std::string problem = sysio::PlacementProblemOf(m->szAuditDir, how);
  if (problem.empty()) problem = FinalLogProblem(m);
  if (problem.empty()) return 1;
  const std::string error = std::string("file '") + m->szAuditDir + "' not opened: " + problem;
  sysio::NoteRefusedLog(how.kind + " " + m->szAuditDir + ": " + problem);
  qrx::runtime::NoteSystemReasonText(error);
  TAVR_DEBUG(0, "Audit log refused: ", error.c_str());
  // Said at once: a sub-map's failure may not fail the run that RUNs it.
  (void)std::fprintf(stderr, "map audit log %s\n", error.c_str());
  return 0;
}

extern "C" void SetAuditTitles(const char* normal, const char* runExit) {
  std::lock_guard<std::mutex> lock(gTitleLock);
  if (normal) gNormalTitle = normal;
  if (runExit) gRunExitTitle = runExit;
}

extern "C" int DoAuditLogHeader(TavrIO* io) {
  AuditOut out(io);
  if (!out.ok()) return 1;
  MAPSTORUN* m = out.map();
  out.Write(Format("<MapAudit StartTime=\"%s\">\n\n<Platform>%s - Version %s</Platform>\n",
                   TimeAndDate(time(nullptr)).c_str(), XmlEscape(Title(m)).c_str(),
                   XmlEscape(qrxRuntimeVersion()).c_str()));
  if (BurstAuditOn(m)) DoBurstHeader(io);
  m->bAuditWritten = 0;
  return 1;
}

extern "C" int DoBurstHeader(TavrIO* io) {
  AuditOut out(io);
  if (!out.ok() || out.state()->bBurstHeader) return 1;
  out.state()->bBurstHeader = 1;
  MAPSTORUN* m = out.map();
  m->dwAuditPos[0] = static_cast<uint64_t>(std::max<int64_t>(out.Pos(), 0));
  out.Write(Format("\n<Burst count=\"%d\">\n", out.state()->nBursts + 1));
  m->dwAuditPos[1] = static_cast<uint64_t>(std::max<int64_t>(out.Pos(), 0));
  return 1;
}

extern "C" int DoBurstEnd(TavrIO* io) {
  AuditOut out(io);
  if (!out.ok() || !out.state()->bBurstHeader) return 1;
  out.state()->bBurstHeader = 0;
  out.Write("\n</Burst>\n");
  return 1;
}

extern "C" int DropUnrunBurstHeader(TavrIO* io) {
  AuditOut out(io);
  // Before the first burst ended an open header is the first burst's own.
  if (!out.ok() || !out.state()->bBurstHeader || out.state()->nBursts == 0) return 1;
  out.SeekTo(static_cast<int64_t>(out.map()->dwAuditPos[0]));
  out.state()->bBurstHeader = 0;
  return 1;
}

extern "C" int DoBurstStatus(TavrIO* io, int16_t code) {
  AuditOut out(io);
  if (!out.ok() || !BurstAuditOn(out.map())) return 1;
  MAPSTORUN* m = out.map();
  Outcome o = Classify(m->wResult, m->dwFailMask);
  BurstDecision d = Decide(o, m->nDataAudit & 0xffff, m->nBurstAudit);
  if (d.discard) out.SeekTo(static_cast<int64_t>(m->dwAuditPos[1]));
  if (!d.keep && !d.log) {
    // Nothing of this burst stays: its header goes too.
    out.SeekTo(static_cast<int64_t>(m->dwAuditPos[0]));
    out.state()->bBurstHeader = 0;
    return 1;
  }
  m->bAuditWritten = 1;
  if (d.log) WriteExecutionLog(out, code);
  DoBurstEnd(io);
  return 1;
}

extern "C" int WriteAuditMsg(TavrIO* io, const char* elapsed, int code, uint32_t failMask) {
  AuditOut out(io);
  if (!out.ok()) return 1;
  MAPSTORUN* m = out.map();
  char status[61] = "";
  GetStatusString(code, status, sizeof status);
  if (BurstAuditOn(m)) DoBurstEnd(io);
  m->wResult = static_cast<int16_t>(code);
  Outcome o = Classify(code, failMask);
  if (!SectionOn(m->nExecAudit, o)) return DoAuditPlus(io, 0);
  m->bAuditWritten = 1;
  int16_t shown = 0;
  IsSuccess(&shown, failMask, static_cast<int16_t>(code));
  out.Write(SummaryOpening(o, shown, elapsed ? elapsed : "", out.state()->nBurstRestarts,
                           XmlEscape(status), m));
  // Masked before it is escaped: an escaped quote would hide the option
  // word from the masker (a RUN's override "'-PASSWORD x'").
  out.Write(XmlEscape(base::MaskSecretsKeepingLength(m->lpszArgs != nullptr ? m->lpszArgs : m->szMapPath)));
  // Object counts come only from a console status display, which no run of
  // this system has: the element is never written.
  out.Write("</CommandLine>\n");
  DoAuditPlus(io, 1);
  out.Write("\n</ExecutionSummary>\n");
  return 1;
}

extern "C" int DoAuditLogTrailer(TavrIO* io) {
  AuditOut out(io);
  if (!out.ok()) return 1;
  MAPSTORUN* m = out.map();
  bool written = m->bAuditWritten != 0;
  if (!written && m->bConditionalAudit && m->lpszAuditFile != nullptr) {
    // Only the header: no audit file is produced or changed.
    CloseAudit(out);
    io->pfnRemove(out.state(), m->lpszAuditFile, 2);
    ReleaseShadowName(m);
    return 1;
  }
  out.Write("\n</MapAudit>\n");
  const int64_t pos = out.Pos();
  if (m->lpszAuditFile != nullptr && !m->bAuditInMemory && m->bAppendAudit) {
    // Only the live part goes on, never text of discarded bursts past it.
    AppendShadow(out, pos);
    return 1;
  }
  // Text of discarded bursts past the end of the log goes.
  if (m->bConditionalAudit && out.End() > pos) tavrTruncate(out.state(), out.handle(), static_cast<uint64_t>(pos));
  if (m->lpszAuditFile != nullptr && !m->bAuditInMemory) {
    // rename replaces the final file in one step, so a failure keeps it.
    ReportAuditStatus(m, 5);
    const bool placed = PlaceAuditLog(m, RunFileDescriptor(out.state(), out.handle())) == Placed::kDone;
    CloseAudit(out);
    if (placed) ReportAuditStatus(m, 6);
    ReleaseShadowName(m);
    return 1;
  }
  CloseAudit(out);
  return 1;
}

// The trace file for appending (emptied first when `empty`), opened as any
// file named by a map is: no link followed, regular files only, an existing
// one only when it is the server user's and closed to others. A new one is
// readable by the server's user alone whatever the umask.
static FILE* OpenTraceFile(const char* path, bool empty) {
  sysio::LogRequest req;
  req.kind = "map adapter trace";
  req.how = sysio::ForAppending(0600);
  req.how.truncate = empty;
  req.looksLike = qrx::cardio::LooksLikeMapTrace;
  std::string why;
  FILE* f = sysio::OpenLogStream(path, req, "a", &why);
  if (f == nullptr) (void)std::fprintf(stderr, "map adapter trace %s\n", why.c_str());
  return f;
}

extern "C" int WriteMapAdapterTrace(const MapAdapterTraceRecord* rec, int instance,
                                    const char* mapPath, int topLevel, int start) {
  if (rec == nullptr || rec->byMode != 3) return 0;
  char path[sizeof rec->szFile + 1];
  std::memcpy(path, rec->szFile, sizeof rec->szFile);
  path[sizeof rec->szFile] = '\0';
  bool empty = topLevel && start && rec->bySwitch != 2;
  FILE* f = OpenTraceFile(path, empty);
  if (f == nullptr) return 0;
  static const char* const kBanners[2][2] = {
      {"\n-------- Ornek Solvane QRIX Map Adapter Trace File (RUN-END)--------\n%sInstance: %d  Map: %s\n\n",
       "-------- Ornek Solvane QRIX Map Adapter Trace File (RUN-START) --------\n%sInstance: %d  Map: %s\n\n"},
      {"\n******** Ornek Solvane QRIX Map Adapter Trace File (EXE-END)********\n%sInstance: %d  Map: %s\n\n",
       "******** Ornek Solvane QRIX Map Adapter Trace File (EXE-START) ********\n%sInstance: %d  Map: %s\n\n"}};
  time_t now = time(nullptr);
  char ct[32] = "";
  ctime_r(&now, ct);
  (void)std::fprintf(f, kBanners[topLevel ? 1 : 0][start ? 1 : 0], ct, instance,  // the audit log cannot report its own failed write
               mapPath ? mapPath : "");
  (void)std::fclose(f);  // the audit log cannot report its own failed write
  return 1;
}
