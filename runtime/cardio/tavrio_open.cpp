// Open and create callbacks: one handle numbering over descriptor handles
// (card, work, trace, audit and backup files), memory handles (echo,
// database, application and named-adapter cards, work files and audit logs
// kept in memory) and region handles (a window on a parent run's handle).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/qrixpi.h"
#include "runtime/foundation/sysreason.h"
#include "runtime/cardio/eventinput.h"
#include "runtime/cardio/filelock_gate.h"
#include "runtime/cardio/maprun_services.h"
#include "runtime/cardio/memcard.h"
#include "runtime/cardio/runfiles.h"
#include "runtime/cardio/tavrio_internal.h"
#include "runtime/cardio/map_log_lines.h"
#include "runtime/foundation/msgids.h"
#include "runtime/foundation/msglog.h"
#include "sysio/logopen.h"
#include "sysio/own_files.h"
#include "sysio/placement.h"
#include "sysio/opener.h"
#include "sysio/retry_pause.h"

using namespace qrx::cardio;

namespace {

// Outcome of a set-up step: go on, or stop with this result.
struct Step {
  bool done;
  int32_t result;
};
constexpr Step kGoOn{false, 0};
constexpr Step Stop(int32_t r) { return Step{true, r}; }

int32_t ItemIndex(TavrIOState* st) { return st->wHandles; }

// The pause before the next try to open or lock a card: false when a stop
// of the server cut it (no further try: the card fails, and so its run).
bool Sleeper(int seconds) {
  if (sysio::PauseBeforeRetrySeconds(seconds)) return true;
  const int saved = errno;  // the last try's reason stays the card's
  IoDebug("tavrOpen- retries ended: ", sysio::kStopEndedRetries);
  errno = saved;
  return false;
}

// Parses "parent.start.length" (three decimal numbers, nothing else).
bool ParseRegion(const char* path, uint64_t out[3]) {
  const char* p = path;
  for (int i = 0; i < 3; ++i) {
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    errno = 0;
    out[i] = std::strtoull(p, &end, 10);
    if (errno != 0) return false;
    p = end;
    if (i < 2 && *p++ != '.') return false;
  }
  return *p == '\0';
}

// Region handle (I/O type 22): only inside a RUN sub-run, over a valid
// handle of the parent run.
int32_t OpenRegion(TavrIOState* st, TavrIOHandle* item, const char* path) {
  MAPSTORUN* m = MapOf(st);
  RunRequest* rq = RequestOf(st);
  uint64_t v[3];
  if (rq == nullptr || !rq->bSubRun || m == nullptr || m->lpCardRun == nullptr) return -1;
  if (uint32_t(m->nCardsOpened) >= TotalCards(m) || path == nullptr) return -1;
  if (!ParseRegion(path, v) || v[0] == 0 || rq->lpParentIO == nullptr) return -1;
  // The parent handle must exist in the parent run (never trust the text).
  if (v[0] > INT32_MAX || HandleAt(rq->lpParentIO, int32_t(v[0])) == nullptr) return -1;
  if (v[1] > uint64_t(INT64_MAX) || v[2] > uint64_t(INT64_MAX) - v[1]) return -1;
  item->wKind = TAVRIO_KIND_REGION;
  item->lpParentState = rq->lpParentIO;
  item->nParentHandle = int32_t(v[0]);
  item->dwRegionStart = v[1];
  item->dwRegionLen = v[2];
  item->tStamp = time(nullptr);
  item->dwDataSize = v[2];
  item->dwDataPos = 0;
  int64_t parentPos = Seek64(rq->lpParentIO, item->nParentHandle, 0, SEEK_CUR);
  item->dwReportedSize = parentPos < 0 ? 0 : uint64_t(parentPos);
  CardRunRecord& rec = m->lpCardRun[m->nCardsOpened];
  rec.bOpened = 1;
  rec.dwHandleItem = uint32_t(ItemIndex(st));
  item->wCardIndex = st->wNextCard++;
  item->bInputCard = 1;
  m->nCardsOpened++;
  return CommitItem(st);
}

// A card of an adapter that works through platform objects: its data passes
// through the stream of the card's adapter object in the run's map object
// (the adapter's output stream for an input, its input stream for an
// output). Without them the adapter counts as not found.
Step OpenStreamCard(TavrIOState* st, TavrIOHandle* item, uint16_t type, const std::string& path,
                    CardRunRecord& rec) {
  MAPSTORUN* m = MapOf(st);
  int n = m->nCardsOpened;
  bool input = n < m->nInputCards;
  rec.dwHandleItem = uint32_t(ItemIndex(st));
  m->nCardsOpened++;
  VPIOBJ card = nullptr, adapter = nullptr, stream = nullptr;
  int id = input ? VPI_P_OUTPUT_STREAM : VPI_P_INPUT_STREAM;
  if (m->hMapObj == nullptr || vpiMapGetCardObject(static_cast<VPIOBJ>(m->hMapObj), n, &card) != 0 ||
      vpiCardGetAdapterObject(card, &adapter) != 0 || vpiPropertyGetObject(adapter, id, 0, &stream) != 0) {
    SetAdapterMessage(*item, kAdptNotFound, "AdptAdaptNotFound");
    return Stop(-1);
  }
  rec.hCardObj = card;
  rec.hAdapterObj = adapter;
  item->lpStream = stream;
  item->bStream = 1;
  // The card's command: its actual name when it has one, else its text.
  item->lpszCommand = strdup(rec.lpszActualName ? rec.lpszActualName : path.c_str());
  if (type == TAVRIO_DATABASE) std::snprintf(item->szAdapterMsg, sizeof item->szAdapterMsg, "%s", path.c_str());
  item->wKind = TAVRIO_KIND_MEMORY;
  item->dwDataSize = item->dwDataPos = 0;
  return Stop(CommitItem(st));
}

// Registers the next card of the map for a card-kind open. May replace the
// path (a shadow file). Stream adapters end here.
Step RegisterCard(TavrIOState* st, TavrIOHandle* item, uint16_t type, std::string& path) {
  MAPSTORUN* m = MapOf(st);
  if (m == nullptr || uint32_t(m->nCardsOpened) >= TotalCards(m)) return Stop(-1);
  if (m->lpCardRun == nullptr) {
    IoDebug("tavrOpen- no card run records for card open", path.c_str());
    return Stop(-1);
  }
  CardRunRecord& rec = m->lpCardRun[m->nCardsOpened];
  rec.bOpened = 1;
  item->bKeepsData = AdapterCondition(type, 7) ? 1 : 0;
  SetAdapterMessage(*item, 0, "AdptSuccess");
  item->wCardIndex = st->wNextCard++;
  if (type == TAVRIO_CARD_FILE && rec.lpszActualName) path = rec.lpszActualName;
  item->bInputCard = m->nCardsOpened < m->nInputCards ? 1 : 0;
  if (type == TAVRIO_STREAM_CARD) item->tStamp = time(nullptr);
  if (AdapterCondition(type, 6)) return OpenStreamCard(st, item, type, path, rec);
  rec.dwBackupBurst = 0;
  rec.hBackup = 0;
  if (type == TAVRIO_CARD_FILE && !(rec.bInputSide == 0 && rec.wCardScope == 4 && !m->bAnyBurst))
    rec.wCardScope = 1;
  rec.dwHandleItem = uint32_t(ItemIndex(st));
  m->nCardsOpened++;
  return kGoOn;
}

void MemoryHandle(TavrIOHandle* item, uint16_t flags) {
  item->wKind = TAVRIO_KIND_MEMORY;
  item->byOpenFlags = uint8_t(flags & 0xff);
  item->dwDataSize = 0;
  item->dwDataPos = 0;
}

// The card's command text; the handle keeps its own copy (the path given to
// open belongs to the caller and lives only for the call).
const char* CardCommand(TavrIOState* st, const char* fallback) {
  const CardRunRecord* rec = RecordOfItem(st, uint32_t(ItemIndex(st)));
  return rec && rec->lpszActualName ? rec->lpszActualName : fallback;
}

// Memory set-up of echo, database, application and named-adapter cards.
Step MemorySetup(TavrIOState* st, TavrIOHandle* item, uint16_t type, uint16_t flags,
                 const char* path, bool create) {
  MAPSTORUN* m = MapOf(st);
  if (type == TAVRIO_ECHO) {
    if (create || !item->bInputCard) {
      item->wEchoIndex = uint16_t(m->nEchoNext++);
    } else {
      if (m->lpEcho == nullptr || m->nEchoNext >= m->nEcho) return Stop(-1);
      EchoEntry& e = m->lpEcho[m->nEchoNext++];
      item->bHandedOver = e.bNotOwned;
      item->bCallerData = 1;
      if (!MemAddForeignPiece(*item, e.lpData, e.dwSize)) return Stop(-1);
      item->dwReportedSize = e.dwSize;
      item->tStamp = time(nullptr);
      item->wKind = TAVRIO_KIND_MEMORY;
      item->dwDataPos = 0;
      return Stop(CommitItem(st));
    }
    MemoryHandle(item, flags);
    return Stop(CommitItem(st));
  }
  if (type == TAVRIO_DATABASE) {
    item->lpszCommand = strdup(CardCommand(st, ""));
    std::snprintf(item->szAdapterMsg, sizeof item->szAdapterMsg, "%s", path);
    MemoryHandle(item, flags);
    return Stop(CommitItem(st));
  }
  if (IsAdapterMemoryType(type)) {
    item->lpszCommand = strdup(CardCommand(st, path));
    MemoryHandle(item, flags);
    return Stop(CommitItem(st));
  }
  return kGoOn;
}

void RetrySettings(TavrIOState* st, bool card, int* count, int* wait) {
  MAPSTORUN* m = MapOf(st);
  *count = *wait = 0;
  if (m == nullptr) return;
  if (card) {
    if (const CardRunRecord* rec = RecordOfItem(st, uint32_t(ItemIndex(st)))) {
      *count = rec->nCardRetries;
      *wait = rec->nCardRetryWait;
    }
    return;
  }
  *count = m->nRetryCount;
  *wait = m->nRetryInterval;
}

// The "errorno = %d for %s (data is %d)" note of a RUN sub-run.
void NoteSubRunFailure(TavrIOState* st, const char* path, bool card) {
  MAPSTORUN* m = MapOf(st);
  RunRequest* rq = RequestOf(st);
  if (m == nullptr || rq == nullptr || !rq->bSubRun) return;
  std::snprintf(m->szMsgBuf, sizeof m->szMsgBuf, "errorno = %d for %s (data is %d)", errno,
                path, card ? 1 : 0);
  auto log = GetMapRunServices()->LogMsg;
  if (rq->lpThreadParam && log) log(kMsgCardFileNotOpened, rq->lpThreadParam, "tavrio", m->szMsgBuf);
}

// Gives the card index back after a card file failed to open.
void GiveBackCard(TavrIOState* st, uint16_t type) {
  if (type == TAVRIO_CARD_FILE && st->wNextCard > 0) st->wNextCard--;
}

bool IsOutputCardOfMissingFile(TavrIOState* st, bool card, const char* path) {
  const CardRunRecord* rec = card ? RecordOfItem(st, uint32_t(ItemIndex(st))) : nullptr;
  if (rec == nullptr || rec->bInputSide != 0) return false;
  struct stat sb;
  return stat(path, &sb) != 0 && errno == ENOENT;
}

// How a card, work, trace, audit or backup file is opened, from the
// engine's open flags. These names may lie in folders other users can
// write: no link is followed (unless the watch takes links as inputs), no
// pipe or device waited on, an existing file written only when it is the
// server's own and others cannot write it, and a new one given the mode the
// process's mask allows, with fchmod. What is only read (an input) may be
// anyone's file.
sysio::OpenSpec SpecOf(int oflags, bool create, const CardRunRecord* event) {
  const int access = oflags & O_ACCMODE;
  sysio::OpenSpec how = access == O_RDONLY && !create ? sysio::ForInput() : sysio::OpenSpec{};
  how.access = access;
  how.create = create;
  how.exclusive = (oflags & O_EXCL) != 0;
  how.append = (oflags & O_APPEND) != 0;
  how.truncate = (oflags & O_TRUNC) != 0 && access != O_RDONLY;
  how.mode = sysio::UmaskedMode(0666);
  // Write bits the server gives its own new files are no reason to refuse
  // one it made on an earlier run.
  how.shared |= how.mode & (S_IWGRP | S_IWOTH);
  how.followLink = event != nullptr && EventInputOpenFlags(event) != 0 &&
                   (EventInputOpenFlags(event) & O_NOFOLLOW) == 0;
  how.nullDevice = true;  // a card may discard its data into /dev/null
  return how;
}

// The descriptor, or -1 with errno set; a refusal by the opener's checks
// notes its reason for the run's report and sets ENXIO for a read (only a
// file that is not regular is refused for reading: an event input's check
// takes ENXIO so) or EPERM for a write.
// `st`, when given, gets the opened file's status as the opener read it.
// A map's trace file and audit log are logs: the one opener of logs takes
// them (never a file the server reads, a live log or another server's).
const char* LogKindOf(uint16_t type) {
  if (type == TAVRIO_TRACE_FILE) return "map trace file";
  if (type == TAVRIO_AUDIT_LOG) return "map audit log";
  return nullptr;
}

int OpenChecked(const char* path, const sysio::OpenSpec& how, bool* refused, std::string* why,
                struct stat* st = nullptr, const char* logKind = nullptr) {
  sysio::LogRequest req;
  if (logKind != nullptr) {
    req.kind = logKind;
    req.how = how;
    // A trace or an audit log shows a run's data: its reader is the
    // server's user alone, whatever the process's mask.
    req.how.mode = 0600;
    req.how.setMode = true;
    req.how.nullDevice = true;
    // Appended or emptied, an existing log must be an earlier one of its
    // kind; only such a file (or a new one) is given the log's mode.
    req.looksLike = std::strcmp(logKind, "map trace file") == 0 ? qrx::cardio::LooksLikeMapTrace
                                                                 : qrx::cardio::LooksLikeAuditLog;
  }
  sysio::Opened o = logKind != nullptr ? sysio::OpenLog(path, req) : sysio::OpenFile(path, how);
  *refused = !o.ok() && o.error_number == 0;
  if (o.ok() && st != nullptr) *st = o.st;
  if (o.ok()) return o.fd;
  if (*refused || o.error_number == ELOOP || o.error_number == ENXIO) {
    IoDebug("tavrOpen- refused: ", o.error.c_str());
    qrx::runtime::NoteSystemReasonText(o.error);
    *why = o.error;
  }
  errno = o.error_number != 0 ? o.error_number : (how.access == O_RDONLY ? ENXIO : EPERM);
  return -1;
}

// True when a regular file stands at the path itself (a link is not one).
bool RegularAt(const char* path) {
  struct stat sb {};
  return lstat(path, &sb) == 0 && S_ISREG(sb.st_mode);
}

// Why a card file or a backup that this open would make, empty or append
// to may not be written at `path`, or "": the one placement
// (sysio/placement.h) looks at what stands there first. Such a file
// replaces or adds to what earlier runs wrote and may lie in a watched
// folder; a device takes the data where it stands.
// An exclusive create is its own look at the name (only a new file will
// do): `lookAtName` false checks what the name alone says, and the caller
// looks at what stands there when the create finds something.
std::string PlacementProblem(const char* path, const sysio::OpenSpec& how, uint16_t type, bool lookAtName = true) {
  if (how.access == O_RDONLY || !(how.create || how.truncate || how.append)) return "";
  if (type != TAVRIO_BACKUP_FILE && !IsCardKind(type)) return "";
  sysio::Placing placing;
  placing.kind = type == TAVRIO_BACKUP_FILE ? "backup file" : "card file";
  placing.isOutput = true;
  placing.watchedFolderOk = true;
  placing.intoDevice = true;
  return lookAtName ? sysio::PlacementProblemOf(path, placing)
                    : sysio::PlacementProblemAsSeen(AT_FDCWD, path, nullptr, placing);
}

// A refused trace, audit log or backup does not fail the run, and would
// otherwise go unseen: each refusal is named in the message log. A backup
// is a file a card names, so its refusal is said on standard error too.
void SayRefused(const std::string& why, uint16_t type) {
  if (why.empty()) return;
  ZN_LOG_MSG(kMsgCardFileNotOpened, why.c_str(), -1, "tavrio_open");
  if (type == TAVRIO_BACKUP_FILE) (void)std::fprintf(stderr, "backup %s\n", why.c_str());
}

int RefusePlacement(const char* path, const std::string& problem, std::string* why, bool* refusedOut) {
  *why = std::string("file '") + path + "' not opened: " + problem;
  IoDebug("tavrOpen- refused: ", why->c_str());
  qrx::runtime::NoteSystemReasonText(*why);
  if (refusedOut != nullptr) *refusedOut = true;
  errno = EPERM;
  return -1;
}

// Whether this open reads the data of an input card from its file (the
// source of a shadow copy is looked at where the copy is made; a backup
// reads the run's own input, moved aside under a name kept for it).
bool ReadsCardData(bool card, bool create, uint16_t flags) {
  return card && !create && (flags & O_ACCMODE) == O_RDONLY;
}

// A file the server reads or keeps for itself (a map, the INI, a system
// file, a live log, its bookkeeping) is never a card's input, whatever the
// card's name or pattern: a run that took it would consume it. `opened` is
// what the opener read through `fd`: the check asks the system nothing.
// The descriptor, or -1 with the refusal noted for the run's report.
int RefuseOwnFile(const char* path, int fd, const struct stat& opened, std::string* why, bool* refused) {
  const std::string problem = sysio::OwnFileProblem(opened, path);
  if (problem.empty()) return fd;
  (void)close(fd);  // read-only, nothing read yet
  return RefusePlacement(path, problem + "; no card takes it as an input", why, refused);
}

int OpenWithRetries(const char* path, const sysio::OpenSpec& how, uint16_t type, int count,
                    int wait, std::string* why, struct stat* st, bool* refusedOut = nullptr) {
  const bool exclusive = how.create && how.exclusive;
  if (const std::string problem = PlacementProblem(path, how, type, !exclusive); !problem.empty())
    return RefusePlacement(path, problem, why, refusedOut);
  bool refused = false;
  int fd = OpenChecked(path, how, &refused, why, st, LogKindOf(type));
  // Something stands at the name: it is judged as a look first would have.
  if (fd < 0 && !refused && exclusive && errno == EEXIST) {
    if (const std::string problem = PlacementProblem(path, how, type); !problem.empty())
      return RefusePlacement(path, problem, why, refusedOut);
    errno = EEXIST;
  }
  if (refusedOut != nullptr) *refusedOut = refused;
  if (fd >= 0 || refused) return fd;
  if (!how.create && type == TAVRIO_WORK_FILE && errno == ENOENT) return -1;
  for (int i = 0; i < count && fd < 0 && !refused; ++i) {
    if (!Sleeper(wait)) break;  // errno stays the last try's
    fd = OpenChecked(path, how, &refused, why, st, LogKindOf(type));
  }
  return fd;
}

// Takes the registry lock for fd; false when it cannot be had. *waited
// tells whether it was held by another when first asked for.
bool LockDescriptor(TavrIOState* st, TavrIOHandle* item, int fd, uint16_t flags,
                    const char* path, int count, int wait, bool* waited) {
  int result = 0;
  int mode = flags == 0 ? kLockRead : kLockWrite;
  int rc = FileLockRequest(fd, mode, &result, path);
  if (rc == -1) return false;
  *waited = result != kLockGranted;
  if (result == kLockGranted) {
    item->bLocked = FileLockingActive() ? 1 : 0;
    return true;
  }
  RunRequest* rq = RequestOf(st);
  THREADPARAM* tp = rq ? rq->lpThreadParam : nullptr;
  const MapRunServices* svc = GetMapRunServices();
  if (tp) {
    if (svc->SetPendingFile) svc->SetPendingFile(tp, path);
    if (svc->DoStat) svc->DoStat(6, 1, tp);
  } else {
    IoDebug("Info: tavrOpen()- IOPENDING - HIT IT ... ", path);
  }
  for (int i = 0; i < count && result != kLockGranted; ++i) {
    if (!Sleeper(wait)) break;
    if (FileLockRequest(fd, mode, &result, path) == -1) break;
  }
  if (tp) {
    if (svc->DoStat) svc->DoStat(6, -1, tp);
    if (svc->SetPendingFile) svc->SetPendingFile(tp, nullptr);
  }
  item->bLocked = result == kLockGranted ? 1 : 0;
  return result == kLockGranted;
}

int32_t FailOpen(TavrIOState* st, TavrIOHandle* item, uint16_t type, bool card, bool create,
                 const char* path, uint16_t flags, const char* what) {
  int saved = errno;
  GiveBackCard(st, type);
  if (create || what != nullptr) NoteSubRunFailure(st, path, card);
  char line[64];
  std::snprintf(line, sizeof line, "Open File Error - Flags: %ld, File: ", long(flags));
  IoDebug(what ? what : line, path, saved);
  if (const CardRunRecord* rec = card ? RecordOfItem(st, uint32_t(ItemIndex(st))) : nullptr) {
    item->wCardStatus = rec->bInputSide ? 12 : 9;
    // An input that never arrived was not looked for under any name: the
    // system has no reason to give (its own line says why it is missing).
    if (rec->nInputRefused != kInputNeverArrived) qrx::runtime::NoteSystemReason(path, saved);
  }
  CommitItem(st);  // the handle number is used up
  errno = saved;
  return -1;
}

// The event input an open reads: the input card itself (unless it reads a
// shadow copy), or the source of its shadow copy. Null for other opens.
CardRunRecord* EventInputOpened(TavrIOState* st, const char* path, uint16_t type, bool card, bool create) {
  if (create) return nullptr;
  if (!card) return type == TAVRIO_BACKUP_FILE ? EventInputNamed(MapOf(st), path) : nullptr;
  CardRunRecord* rec = RecordOfItem(st, uint32_t(ItemIndex(st)));
  bool direct = rec != nullptr && rec->bInputSide && rec->nEventFile != 0 && rec->lpszActualName == nullptr;
  return direct ? rec : nullptr;
}

// Descriptor handles: the file is opened with retries and locked.
int32_t OpenDescriptor(TavrIOState* st, TavrIOHandle* item, const char* path,
                       uint16_t type, uint16_t flags, bool card) {
  int count = 0, wait = 0;
  RetrySettings(st, card, &count, &wait);
  bool create = (flags & O_CREAT) != 0 || IsOutputCardOfMissingFile(st, card, path);
  if (create) flags |= O_CREAT;
  CardRunRecord* event = EventInputOpened(st, path, type, card, create);
  // An input that never arrived names no file of its own: nothing is opened.
  if (event != nullptr && RefuseMissingEventInput(event))
    return FailOpen(st, item, type, card, create, path, flags, "Input Never Arrived; Card: ");
  std::string why;
  struct stat opened {};  // the status the opener read, for the checks below
  bool refused = false;
  int fd = OpenWithRetries(path, SpecOf(flags, create, event), type, count, wait, &why, &opened, &refused);
  if (fd >= 0 && ReadsCardData(card, create, flags)) fd = RefuseOwnFile(path, fd, opened, &why, &refused);
  const int openErrno = errno;  // the log line must not change what the open left
  SayRefused(why, type);
  errno = openErrno;
  if (event != nullptr && !AcceptEventInputStatus(event, fd, fd < 0 ? errno : 0, fd >= 0 ? &opened : nullptr)) {
    // A regular file the opener refused for a reason of its own (several
    // names in a shared folder, say) is named by that reason, not by a kind.
    if (fd < 0 && refused && RegularAt(path)) event->nInputRefused = kInputRefused;
    if (fd < 0) return FailOpen(st, item, type, card, create, path, flags, nullptr);
    (void)close(fd);
    return FailOpen(st, item, type, card, create, path, flags, "Input Not Read; File: ");
  }
  if (fd < 0 && !create && type == TAVRIO_WORK_FILE && errno == ENOENT) {
    IoDebug("tavrOpen- WARNING: We Have An Open Hit For File: %s.", path);
    bool refused = false;
    fd = OpenChecked(path, SpecOf(flags | O_CREAT, true, nullptr), &refused, &why, &opened);
    const int openErrno = errno;  // the log line must not change what the open left
    SayRefused(why, type);
    errno = openErrno;
    if (fd < 0) {
      char line[80];
      std::snprintf(line, sizeof line, "Redundant Create File Error - Flags: %ld, File: ",
                    long(flags));
      return FailOpen(st, item, type, card, create, path, flags, line);
    }
  }
  if (fd < 0) return FailOpen(st, item, type, card, create, path, flags, nullptr);
  bool lockable = std::strcmp(path, "/dev/null") != 0 && type != TAVRIO_NOLOCK_FILE;
  bool waited = false;
  if (lockable && !LockDescriptor(st, item, fd, flags, path, count, wait, &waited)) {
    (void)close(fd);
    errno = EBUSY;
    return FailOpen(st, item, type, card, true, path, flags, "Lock Not Obtainable; File: ");
  }
  item->fd = fd;
  // The input file this run reads, unless it reads a copy (a shadow): as
  // the opener saw it, or as it is once a lock another held was had (a
  // writer of this server may have changed it meanwhile).
  CardRunRecord* rec = card ? RecordOfItem(st, uint32_t(ItemIndex(st))) : nullptr;
  struct stat& sb = opened;
  if (rec != nullptr && rec->bInputSide && rec->lpszActualName == nullptr && (!waited || fstat(fd, &sb) == 0)) {
    NoteInputFileRead(rec, static_cast<uint64_t>(sb.st_dev), static_cast<uint64_t>(sb.st_ino));
    NoteInputFileVersion(rec, static_cast<uint64_t>(sb.st_size),
                         static_cast<int64_t>(sb.st_ctim.tv_sec) * 1000000000 + sb.st_ctim.tv_nsec);
    rec->tReadMtime = static_cast<int64_t>(sb.st_mtime);
  }
  return CommitItem(st);
}

// Steps shared by open and the card-kind part of create.
Step PathAndCard(TavrIOState* st, TavrIOHandle* item, uint16_t type, std::string& path) {
  MAPSTORUN* m = MapOf(st);
  if (type == TAVRIO_AUDIT_LOG && m && m->lpszAuditFile) path = m->lpszAuditFile;
  if (type == TAVRIO_TRACE_FILE) {
    if (m == nullptr || m->optBlock.lpszTraceFile == nullptr || !*m->optBlock.lpszTraceFile)
      return Stop(-1);
    path = m->optBlock.lpszTraceFile;
  }
  if (IsCardKind(type)) return RegisterCard(st, item, type, path);
  return kGoOn;
}

void SetWorkIndex(TavrIOState* st, TavrIOHandle* item, uint16_t type, const char* path) {
  if (IsCardKind(type)) return;
  item->wCardIndex = TAVRIO_NO_INDEX;
  MAPSTORUN* m = MapOf(st);
  if (type == TAVRIO_WORK_FILE && m) {
    uint16_t n = GetIOfromName(path, m->nInputCards);
    if (n != 0) item->wCardIndex = uint16_t(n - 1);
  }
}

TavrIOHandle* NewItem(TavrIOState* st, const char* path, uint16_t type, const char* who) {
  errno = 0;
  TavrIOHandle* item = st ? PrepareItem(st) : nullptr;
  if (item == nullptr) {
    char line[64];
    IoDebug(who, path);
    std::snprintf(line, sizeof line, "tavrOpen- wIOType: %ld", long(type));
    IoDebug(line);
    return nullptr;
  }
  item->wKind = type;
  item->wIOType = type;
  return item;
}

}  // namespace

extern "C" int32_t tavrOpen(TavrIOState* st, const char* path, uint16_t type, uint16_t flags) {
  TavrIOHandle* item = NewItem(st, path ? path : "", type, "tavrOpen- File: ");
  if (item == nullptr) return -1;
  if (type == TAVRIO_REGION) return OpenRegion(st, item, path);
  std::string name = path ? path : "";
  Step s = PathAndCard(st, item, type, name);
  if (s.done) return s.result;
  SetWorkIndex(st, item, type, name.c_str());
  item->wAssembly = 0;
  s = MemorySetup(st, item, type, flags, name.c_str(), false);
  if (s.done) return s.result;
  return OpenDescriptor(st, item, name.c_str(), type, flags, IsCardKind(type));
}

namespace {

int32_t CreateMemoryHandle(TavrIOState* st, TavrIOHandle* item, uint16_t type, uint16_t flags,
                           const char* path) {
  MemoryHandle(item, flags);
  item->bInputCard = 0;
  item->lpBuffer = nullptr;
  item->dwReportedSize = 0;
  SetWorkIndex(st, item, type, path);
  return CommitItem(st);
}

// Whether the card file that a create of `type` opens next is an output
// written through its shadow: a name made for this run, which the open
// creates whether or not the card's own file exists, so looking that file
// up first does nothing.
bool WritesThroughShadow(const MAPSTORUN* m, uint16_t type) {
  if (type != TAVRIO_CARD_FILE || m == nullptr || m->lpCardRun == nullptr) return false;
  if (m->nCardsOpened < 0 || uint32_t(m->nCardsOpened) >= TotalCards(m)) return false;
  const CardRunRecord& rec = m->lpCardRun[m->nCardsOpened];
  return rec.bInputSide == 0 && rec.lpszActualName != nullptr;
}

// Creates (or empties) a file through open, so that locks and retries apply.
int32_t CreateFile(TavrIOState* st, const std::string& name, uint16_t type) {
  MAPSTORUN* m = MapOf(st);
  if (type == TAVRIO_TRACE_FILE &&
      (m == nullptr || m->optBlock.lpszTraceFile == nullptr || !*m->optBlock.lpszTraceFile ||
       m->optBlock.byTraceFlags == 0))
    return -1;
  std::string target = name;
  if (type == TAVRIO_AUDIT_LOG && m && m->lpszAuditFile) target = m->lpszAuditFile;
  if (type == TAVRIO_TRACE_FILE) target = m->optBlock.lpszTraceFile;
  bool exists = !WritesThroughShadow(m, type) && access(target.c_str(), F_OK) == 0;
  uint16_t before = st->wHandles;
  int32_t h = exists ? tavrOpen(st, name.c_str(), type, O_RDWR)
                     : tavrOpen(st, name.c_str(), type, O_RDWR | O_CREAT | O_EXCL);
  TavrIOHandle* item = HandleAt(st, h);
  // An existing file was opened, nothing written yet: emptying it replaces
  // what it held, which the placement decides first (a backup named after
  // its input may reach the watch's own map). Only a regular file is
  // emptied: the null device a card writes into where it stands holds
  // nothing to empty.
  bool failed = false;
  struct stat opened {};
  // Only an existing file is looked at: a new one was made by this open.
  const bool regular = exists && item && item->fd >= 0 && fstat(item->fd, &opened) == 0 && S_ISREG(opened.st_mode);
  if (item && regular) {
    sysio::OpenSpec emptied;
    emptied.access = O_RDWR;
    emptied.truncate = true;
    if (const std::string problem = PlacementProblem(target.c_str(), emptied, type); !problem.empty()) {
      std::string why;
      (void)RefusePlacement(target.c_str(), problem, &why, nullptr);
      SayRefused(why, type);
      failed = true;
    } else if (ftruncate(item->fd, 0) != 0) {
      IoDebug("Create File Error - truncate failed, File: ", target.c_str(), errno);
      failed = true;
    }
  }
  if (failed) {
    const int error = errno;
    (void)close(item->fd);  // nothing written
    item->fd = -1;
    h = -1;
    errno = error;
  }
  if (h >= 0) return h;
  char line[96];
  std::snprintf(line, sizeof line, "%s File Error - Mode: %s, File: ", exists ? "Open" : "Create",
                exists ? "O_RDWR" : "O_RDWR|O_CREAT|O_EXCL");
  IoDebug(line, target.c_str(), errno);
  if (!exists) {
    std::snprintf(line, sizeof line, "Original Type Was: %ld", long(type));
    IoDebug(line);
  }
  // The failed open used up its handle number: that item carries the reason.
  if (TavrIOHandle* last = HandleAt(st, st->wHandles); last && st->wHandles > before)
    SetAdapterMessage(*last, kAdptCantAccess, "AdptCantAccessFile");
  return -1;
}

}  // namespace

extern "C" int32_t tavrCreat(TavrIOState* st, const char* path, uint16_t type, uint16_t flags) {
  std::string name = path ? path : "";
  MAPSTORUN* m = MapOf(st);
  bool memWork = type == TAVRIO_WORK_FILE && m && m->bWorkInMemory;
  bool memAudit = type == TAVRIO_AUDIT_LOG && m && m->bAuditInMemory;
  bool memCard = IsCardKind(type) && type != TAVRIO_CARD_FILE && type != TAVRIO_STREAM_CARD &&
                 type != TAVRIO_FILLED_FILE;
  if (type == TAVRIO_REGION || memWork || memAudit || memCard) {
    TavrIOHandle* item = NewItem(st, name.c_str(), type, "tavrCreat- File: ");
    if (item == nullptr) return -1;
    if (type == TAVRIO_REGION) return OpenRegion(st, item, path);
    if (memWork || memAudit) return CreateMemoryHandle(st, item, type, flags, name.c_str());
    Step s = RegisterCard(st, item, type, name);
    if (s.done) return s.result;
    item->wAssembly = 0;
    s = MemorySetup(st, item, type, flags, name.c_str(), true);
    return s.done ? s.result : -1;
  }
  if (st == nullptr) return -1;
  // Files (types 31 and 32 included) are registered once, by the open below.
  return CreateFile(st, name, type);
}
