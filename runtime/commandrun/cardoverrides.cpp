// Card overrides and shadow files (see cardoverrides.h).
#include "sysio/consume.h"
#include "runtime/commandrun/cardoverrides.h"
#include "runtime/foundation/msgids.h"
#include "runtime/foundation/msglog.h"
#include "runtime/foundation/sysreason.h"

#include <fcntl.h>
#include <cassert>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/qrixpi.h"
#include "platform/qresname.h"
#include "platform/tavradpt.h"
#include "runtime/cardio/resalias.h"
#include "runtime/cardio/runfiles.h"
#include "base/boundedcopy.h"
#include "runtime/exits/adapterio.h"
#include "runtime/commandrun/cmdparser.h"
#include "sysio/fresh_name.h"
#include "sysio/own_files.h"
#include "sysio/placement.h"

namespace commandrun {
namespace {

constexpr size_t kCopyBlock = 32768;

int TotalCards(const MAPSTORUN* m) { return static_cast<int>(m->optBlock.dwCardCount); }
bool IsInput(const CARDINFO& c) { return (c.byCardFlags & CARD_FLAG_INPUT) != 0; }

// Says in the message log why a run's card text was refused: a text cut
// to fit its field would name another resource than the one asked for.
void Refused(const MAPSTORUN*, const std::string& text, const char* what, size_t field) {
  const std::string why = text + ": the " + what + " is longer than " + std::to_string(field - 1) + " characters";
  ZN_LOG_MSG(kMsgEventNameUnusable, why.c_str(), -1, "cardovr");
}

// Stores a whole text in a card field; false (said) when it does not fit.
template <size_t N>
bool StoreWhole(const MAPSTORUN* m, char (&to)[N], const std::string& text, const char* what) {
  if (base::CopyBounded(to, N, text)) return true;
  Refused(m, text, what, N);
  return false;
}

CardOverrideBlock BlockOf(const CARDINFO& c) {
  CardOverrideBlock b;
  std::memcpy(&b, c.abyOverride, sizeof b);
  return b;
}

void MergeOne(MAPSTORUN* m, int i, const CARDINFO& o, bool* failed) {
  CARDINFO& c = m->optBlock.lpCards[i];
  if (o.szResource[0] != '\0' && std::strcmp(o.szResource, ".") != 0) {
    if (o.wAdapterType == ADAPTER_DATABASE) {
      if (!DoDBoverride(m, i, o.szResource)) *failed = true;
    } else {
      std::memcpy(c.szResource, o.szResource, sizeof c.szResource);
    }
  }
  c.wAdapterType = o.wAdapterType;
  if (BlockOf(o).bCardFlagsGiven) c.byCardFlags = o.byCardFlags;
  if (o.wAdapterType != ADAPTER_FILE) c.byCardFlags &= static_cast<uint8_t>(~CARD_FLAG_APPEND);
  std::memcpy(c.abyOverride, o.abyOverride, sizeof c.abyOverride);
  c.wOverrideMask = o.wOverrideMask;
  if (o.wOverrideMask & CARD_OVR_SCOPE) c.wScopeSetting = o.wScopeSetting;
  if (o.wOverrideMask & CARD_OVR_E) c.byOverrideE = o.byOverrideE;
  if (o.wOverrideMask & CARD_OVR_WARNINGS) c.bIgnoreWarnings = o.bIgnoreWarnings;
  if (o.wOverrideMask & CARD_OVR_MODE) c.bIntegral = o.bIntegral;
  if (o.wOverrideMask & CARD_OVR_FETCH) c.dwFetchUnit = o.dwFetchUnit;
  if (o.wOverrideMask & CARD_OVR_BACKUP) {
    c.bBackup = o.bBackup;
    c.bBackupAlways = o.bBackupAlways;
    c.bBackupAppend = o.bBackupAppend;
    c.bBackupUnique = o.bBackupUnique;
    c.bBackupMapDir = o.bBackupMapDir;
  }
  if (o.szBackupPath[0] != '\0') std::memcpy(c.szBackupPath, o.szBackupPath, sizeof c.szBackupPath);
}

// An override of output card n applies to the card numbered n + inputs.
bool MergeOverrides(MAPSTORUN* m) {
  bool failed = false;
  for (int k = 0; k < m->nOverrides; ++k) {
    const CARDINFO& o = m->lpOverrides[k];
    bool input = IsInput(o);
    int number = o.wCardNumber + (input ? 0 : m->nInputCards);
    for (int i = 0; i < TotalCards(m); ++i) {
      const CARDINFO& c = m->optBlock.lpCards[i];
      if (IsInput(c) == input && c.wCardNumber == number) MergeOne(m, i, o, &failed);
    }
  }
  return !failed;
}

// A map's own echo input text becomes echo data for the card.
bool EchoFromCardText(MAPSTORUN* m, int i) {
  CARDINFO& c = m->optBlock.lpCards[i];
  if (!IsInput(c) || c.wAdapterType != ADAPTER_ECHO) return true;
  if (std::strcmp(c.szResource, ECHO_PLACEHOLDER) == 0) return true;
  return AddEchoInput(m, i) != 0;
}

}  // namespace
}  // namespace commandrun

extern "C" int AddEchoInput(MAPSTORUN* m, int i) {
  CARDINFO& c = m->optBlock.lpCards[i];
  size_t n = strnlen(c.szResource, sizeof c.szResource);
  void* grown = UGlobalReAllocPtr(m->lpEcho, (static_cast<size_t>(m->nEcho) + 1) * sizeof(EchoEntry), 1);
  if (grown == nullptr) return 0;
  m->lpEcho = static_cast<EchoEntry*>(grown);
  EchoEntry& e = m->lpEcho[m->nEcho];
  std::memset(&e, 0, sizeof e);
  e.lpData = static_cast<char*>(GlobalAllocPtr(1, n + 1));
  if (e.lpData == nullptr) return 0;
  std::memcpy(e.lpData, c.szResource, n);
  e.dwSize = n;
  e.bInput = 1;
  e.wCard = static_cast<uint16_t>(i + 1);
  m->nEcho++;
  static_assert(sizeof ECHO_PLACEHOLDER <= sizeof c.szResource);
  const bool fits = base::CopyBounded(c.szResource, sizeof c.szResource, ECHO_PLACEHOLDER);
  assert(fits);
  (void)fits;
  return 1;
}

namespace commandrun {
namespace {

uint16_t ActionFromOnSuccess(uint16_t on) {
  switch (on) {
    case 2: return 1;
    case 4: return 2;
    case 8: return 4;
    default: return 0;
  }
}

uint16_t OnSuccessFromAction(uint16_t a) {
  switch (a) {
    case 1: return 2;
    case 2: return 4;
    case 4: return 8;
    default: return 1;
  }
}

std::string GeneratedName(const MAPSTORUN* m, const CardRunRecord& r, const char* ext) {
  char buf[600];
  std::snprintf(buf, sizeof buf, "%s_%s%s%d.%s%d.%s", m->bSubRun ? "Run" : "Tav", m->szMapBase,
                szPIDandTIME, m->nUniqueFile, r.bInputSide ? "I" : "O", r.nSideNumber + 1, ext);
  return buf;
}

// Directory + "/" + file name of a card's backup; false when there is no
// file name to compose (a location that names only a directory).
// What composing a backup path gave: a path, no file name (no backup), or a
// path longer than its field (the run fails; said).
enum class Composed { kPath, kNoFile, kTooLong };

Composed ComposeBackupPath(MAPSTORUN* m, CARDINFO& c, const CardRunRecord& r) {
  std::string path = c.szBackupPath;
  size_t slash = path.rfind('/');
  std::string file = c.bBackupUnique ? GeneratedName(m, r, "bak")
                                     : (slash == std::string::npos ? path : path.substr(slash + 1));
  std::string dir = (c.bBackupMapDir || slash == std::string::npos) ? "" : path.substr(0, slash);
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) dir = m->szMapDir;
  if (file.empty()) return Composed::kNoFile;
  return StoreWhole(m, c.szBackupPath, dir + "/" + file, "backup path") ? Composed::kPath : Composed::kTooLong;
}

// The alias table of a run: its RUN parent's (with the parent's context
// when that is an event-server run), else the process table.
HRESALIAS AliasTable(const MAPSTORUN* m, const char** context) {
  const RunRequest* rq = m->lpRunRequest;
  *context = nullptr;
  if (rq != nullptr && rq->bSubRun) {
    if (rq->bEventServer) *context = static_cast<const char*>(rq->lpAliasCtx);
    return static_cast<HRESALIAS>(rq->hAlias);
  }
  return mrah;
}

// The card's masked texts (resource, backup path), made on first use.
bool SetMasked(CARDINFO& c, int which, const char* masked) {
  if (masked[0] == '\0') return true;
  auto* pair = static_cast<char**>(c.lpMasked);
  if (pair == nullptr) {
    pair = static_cast<char**>(GlobalAllocPtr(1, 2 * sizeof(char*)));
    if (pair == nullptr) return false;
    c.lpMasked = pair;
  }
  std::free(pair[which]);
  pair[which] = strdup(masked);
  return pair[which] != nullptr;
}

// Resolves ${NAME} references of text in place (capacity bytes); the shown
// form with secrets masked goes to the card's pair. The card's type follows
// an alias that names one.
bool ResolveAliases(MAPSTORUN* m, CARDINFO& c, char* text, uint32_t capacity, int which,
                    uint16_t* type) {
  const char* context = nullptr;
  HRESALIAS table = AliasTable(m, &context);
  if (table == nullptr || text == nullptr) return true;
  std::string masked(capacity, '\0');
  uint16_t failure = 0;
  ResolveCommandLineAlias(table, context, text, text, masked.data(), &capacity, type, &failure);
  return SetMasked(c, which, masked.c_str());
}

// The card's backup mode (1 always, 2 on error, +4 append) and its path.
// A backup without a file name to write is switched off rather than aimed
// at the map directory itself.
bool SettleBackup(MAPSTORUN* m, CARDINFO& c, CardRunRecord& r) {
  r.wBackupMode = 0;
  if (!c.bBackup) return true;
  uint16_t type = c.wBackupType;
  if (!ResolveAliases(m, c, c.szBackupPath, sizeof c.szBackupPath, 1, &type)) return false;
  c.wBackupType = type;
  const Composed composed = ComposeBackupPath(m, c, r);
  if (composed == Composed::kTooLong) return false;
  if (composed == Composed::kNoFile) {
    c.szBackupPath[0] = '\0';
    return true;
  }
  r.wBackupMode = static_cast<uint16_t>((c.bBackupAlways ? 1 : 2) | (c.bBackupAppend ? 4 : 0));
  return true;
}

bool SettleCard(MAPSTORUN* m, int i) {
  CARDINFO& c = m->optBlock.lpCards[i];
  CardRunRecord& r = m->lpCardRun[i];
  CardOverrideBlock b = BlockOf(c);
  if (m->bWorkInMemory) c.byCardFlags &= static_cast<uint8_t>(~CARD_FLAG_REUSE_WORK);
  if (c.wAdapterType != ADAPTER_ECHO) {
    bool db = c.wAdapterType == ADAPTER_DATABASE && r.lpszActualName != nullptr;
    uint16_t type = c.wAdapterType;
    if (!ResolveAliases(m, c, db ? r.lpszActualName : c.szResource, db ? 2050 : sizeof c.szResource,
                        0, &type))
      return false;
    c.wAdapterType = type;
  }
  if (!EchoFromCardText(m, i)) return false;
  if (c.wOverrideMask & CARD_OVR_ONSUCCESS) {
    r.wActionIndex = b.wDeleteMode;
    c.wOnSuccess = OnSuccessFromAction(b.wDeleteMode);
  } else {
    r.wActionIndex = ActionFromOnSuccess(c.wOnSuccess);
  }
  if (c.wOverrideMask & CARD_OVR_ROLLBACK) c.bRollback = static_cast<int32_t>(b.bRollback);
  r.bRollback = c.bRollback;
  if (c.wOverrideMask & CARD_OVR_RETRY) {
    c.wRetryCount = static_cast<uint16_t>(b.nRetryCount);
    c.wRetryInterval = static_cast<uint16_t>(b.nRetryInterval);
    c.bRetry = 1;
  }
  r.nCardRetries = c.bRetry ? c.wRetryCount : 0;
  r.nCardRetryWait = c.bRetry ? c.wRetryInterval : 0;
  r.wCardScope = c.wScopeSetting;
  r.dwUnitSize = static_cast<uint32_t>(c.dwFetchUnit);
  r.bBurstMode = c.bIntegral == 0;
  // Outputs after the first burst card are written burst by burst too.
  if (m->bAnyBurst && !r.bInputSide) r.bBurstMode = 1;
  if (r.bBurstMode) m->bAnyBurst = 1;
  r.bWarnFail = c.bIgnoreWarnings == 0;
  if (!SettleBackup(m, c, r)) return false;
  r.lpfnDelete = &DummyDelete;
  std::string mapDir = m->szMapDir;
  if (r.wBackupMode != 0 && c.wBackupType == ADAPTER_BACKUP_FILE && c.szBackupPath[0] != '/' &&
      !StoreWhole(m, c.szBackupPath, mapDir + "/" + c.szBackupPath, "backup path"))
    return false;
  // A card file named relatively lies beside the map: the process's working
  // directory is shared by every run and means nothing to one of them. That
  // holds for the file an adapter fills (kind 32) as much as for a file card.
  const bool fileCard = c.wAdapterType == ADAPTER_FILE || c.wAdapterType == ADAPTER_FILLED_FILE;
  if (fileCard && c.szResource[0] != '/' && c.szResource[0] != '\0' &&
      !StoreWhole(m, c.szResource, mapDir + "/" + c.szResource, "card file path"))
    return false;
  if (c.wAdapterType == ADAPTER_DATABASE)
    r.bObjectAdapter = AdptTestCondition(ADAPTER_DATABASE, ADPT_COND_OBJECTS) != 0;
  if (c.wAdapterType == ADAPTER_STREAM) r.bObjectAdapter = 1;
  if (qrx::exits::IsRecordAdapterKind(c.wAdapterType)) {
    // No library of their own: the resource manager serves them.
    r.bObjectAdapter = 1;
  } else if (c.wAdapterType >= ADAPTER_NAMED_FIRST) {
    if (!GetAdapterShadow(m, i, c.wAdapterType)) return false;
    if (c.wAdapterType != ADAPTER_NO_OBJECTS)
      r.bObjectAdapter = AdptTestCondition(c.wAdapterType, ADPT_COND_OBJECTS) != 0;
  }
  return true;
}

bool Use83Names() {
  static std::once_flag once;
  static bool use = false;
  std::call_once(once, [] {
    const char* v = std::getenv("QRX_USE83SHADOWFILES");
    use = v != nullptr && strcasecmp(v, "TRUE") == 0;
  });
  return use;
}

// The name of a card's shadow in its file's folder, which others may write:
// the run's own name with a fresh part no one can guess (sysio/fresh_name.h),
// so that entries planted under the names coming next cannot fail the run.
// The long form keeps the run's prefix and marker, by which a later start
// removes what a killed run left, and ends in ".tmp", which watches skip;
// the short form is the side letter and seven fresh characters.
// Whether `path` names the null device itself (a link to it is no such
// name: the placement judges a link by what it leads to, and refuses it).
bool IsNullDevice(const char* path) {
  struct stat st {};
  return lstat(path, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

std::string ShadowName(const MAPSTORUN* m, const CardRunRecord& r, bool input) {
  if (Use83Names()) return sysio::FreshShortName(input ? "I" : "O", 7, ".tmp");
  const std::string run = std::string(m->bSubRun ? "Run" : "Tav") + "_" + m->szMapBase + szPIDandTIME +
                          std::to_string(m->nUniqueFile) + "_";
  return sysio::FreshName(run, std::string(r.bInputSide ? ".I" : ".O") + std::to_string(r.nSideNumber + 1) + ".tmp");
}

// Closes an I/O handle when it goes out of scope.
class IoHandle {
 public:
  IoHandle(TavrIOState* st, int32_t h) : st_(st), h_(h) {}
  ~IoHandle() {
    if (h_ > 0) tavrClose(st_, h_, 0);
  }
  IoHandle(const IoHandle&) = delete;
  IoHandle& operator=(const IoHandle&) = delete;
  int32_t get() const { return h_; }
  bool ok() const { return h_ > 0; }

 private:
  TavrIOState* st_;
  int32_t h_;
};

}  // namespace
}  // namespace commandrun

using namespace commandrun;

extern "C" int DummyDelete(EXITPARAM*) { return 0; }

extern "C" int OverrideCards(MAPSTORUN* m, TavrIO*) {
  const int n = TotalCards(m);
  if (m->optBlock.lpCards == nullptr || n == 0) return 0;
  std::free(m->lpCardRun);
  m->lpCardRun = static_cast<CardRunRecord*>(GlobalAllocPtr(1, n * sizeof(CardRunRecord)));
  if (m->lpCardRun == nullptr) return 0;
  int inputs = 0;
  for (int i = 0; i < n; ++i) {
    CARDINFO& c = m->optBlock.lpCards[i];
    CardRunRecord& r = m->lpCardRun[i];
    r.bInputSide = IsInput(c);
    r.nSideNumber = r.bInputSide ? i : i - inputs;
    if (r.bInputSide) ++inputs;
    std::memset(c.abyOverride, 0, sizeof c.abyOverride);
    c.lpMasked = nullptr;
  }
  m->nInputCards = inputs;
  m->nEchoNext = 0;
  m->nCardsOpened = 0;
  if (!MergeOverrides(m)) return 0;
  m->bAnyBurst = 0;
  for (int i = 0; i < n; ++i)
    if (!SettleCard(m, i)) return 0;
  return 1;
}

extern "C" int DoDBoverride(MAPSTORUN* m, int card, const char* text) {
  CardRunRecord& r = m->lpCardRun[card];
  std::free(r.lpszActualName);
  r.lpszActualName = static_cast<char*>(GlobalAllocPtr(1, 2051));
  if (r.lpszActualName == nullptr) return 0;
  if (base::CopyBounded(r.lpszActualName, 2051, text)) return 1;
  Refused(m, text != nullptr ? text : "", "database card text", 2051);
  return 0;
}

extern "C" int GetAdapterShadow(MAPSTORUN* m, int card, int type) {
  CardRunRecord& r = m->lpCardRun[card];
  const CARDINFO& c = m->optBlock.lpCards[card];
  char base[2050] = "", fn[2050] = "";
  if (GetAdptString(base, type, ADPT_NAME_LIBRARY, sizeof base, nullptr) == nullptr ||
      GetAdptString(fn, type, r.bInputSide ? ADPT_NAME_GET : ADPT_NAME_PUT, sizeof fn,
                    nullptr) == nullptr)
    return 0;
  std::string text = std::string(base) + "," + fn + "," + c.szResource;
  std::free(r.lpszActualName);
  r.lpszActualName = static_cast<char*>(GlobalAllocPtr(1, 2150));
  if (r.lpszActualName == nullptr) return 0;
  if (base::CopyBounded(r.lpszActualName, 2150, text)) return 1;
  Refused(m, text, "adapter text", 2150);
  return 0;
}

extern "C" int CheckForShadowFile(MAPSTORUN* m, TavrIOState* st, int i) {
  const CARDINFO& c = m->optBlock.lpCards[i];
  CardRunRecord& r = m->lpCardRun[i];
  bool input = IsInput(c);
  // A file the run reads, and a target it will replace or append to: no
  // trace or audit log of this run, or of a later one, may take it. An
  // event's input is the file its event was raised for, the only one the
  // run reads; a target is looked at only if a log is placed before the
  // run notes the file it places there. Another input is the file at its
  // name itself: a link there is never read, and what it leads to (a log
  // of the server's, say) is not the run's.
  struct stat sb;
  if (input && r.nEventFile != 0 && r.bEventFileKnown)
    sysio::NoteRunFile(static_cast<dev_t>(r.dwEventDev), static_cast<ino_t>(r.dwEventIno), sysio::kRunInput,
                       c.szResource);
  else if (input && lstat(c.szResource, &sb) == 0 && S_ISREG(sb.st_mode))
    sysio::NoteRunFile(sb.st_dev, sb.st_ino, sysio::kRunInput, c.szResource);
  else if (!input)
    sysio::NoteRunTarget(c.szResource,
                         (c.byCardFlags & CARD_FLAG_APPEND) != 0 ? "append target of a run" : "output of a run");
  if (input && !(c.byCardFlags & CARD_FLAG_SHADOWED)) return 1;
  // A card into the null device, replacing or appending, writes where it
  // stands: it discards its data, so there is nothing to place, and no
  // shadow is made beside it (in /dev, which the server may not write).
  if (!input && IsNullDevice(c.szResource)) {
    std::free(r.lpszActualName);
    r.lpszActualName = nullptr;
    return 1;
  }
  std::string target = c.szResource;
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = ShadowName(m, r, input);
  std::free(r.lpszActualName);
  r.lpszActualName = strdup((dir + name).c_str());
  if (r.lpszActualName == nullptr) return 0;
  // The run reads the copy; the source it stands for is the file as it is
  // now (an event's input: the file of its event, which alone is copied).
  if (input && r.nEventFile != 0 && r.bEventFileKnown)
    NoteInputFileRead(&r, r.dwEventDev, r.dwEventIno);
  else if (input && r.nEventFile == 0 && stat(c.szResource, &sb) == 0)
    NoteInputFileRead(&r, static_cast<uint64_t>(sb.st_dev), static_cast<uint64_t>(sb.st_ino));
  // A failed copy would let the map read a partial input: the card fails.
  bool before = input && stat(c.szResource, &sb) == 0;
  // So does a file the server reads or keeps (a map, the INI): no card
  // takes it as an input, through a copy or not.
  if (before && S_ISREG(sb.st_mode))
    if (const std::string own = sysio::OwnFileProblem(sb, c.szResource); !own.empty()) {
      qrx::runtime::NoteSystemReasonText(std::string("file '") + c.szResource + "' not opened: " + own +
                                         "; no card takes it as an input");
      return 0;
    }
  if (input && !CopyShadowFile(m, st, c.szResource, r.lpszActualName)) {
    tavrRemove(st, r.lpszActualName, 2);
    return 0;
  }
  // The version copied: the file as it stood before and after the copy (one
  // written to meanwhile was read as no one version, and is not consumed).
  struct stat after;
  if (before && stat(c.szResource, &after) == 0) {
    NoteInputFileVersion(&r, static_cast<uint64_t>(sb.st_size), sysio::VersionOf(sb).ctimeNs);
    NoteInputFileVersion(&r, static_cast<uint64_t>(after.st_size), sysio::VersionOf(after).ctimeNs);
    r.tReadMtime = static_cast<int64_t>(after.st_mtime);
  }
  return 1;
}

extern "C" void DropShadows(MAPSTORUN* m, TavrIO* io) {
  if (m->lpCardRun == nullptr) return;
  for (int i = 0; i < TotalCards(m); ++i) {
    CardRunRecord& r = m->lpCardRun[i];
    if (r.lpszActualName == nullptr) continue;
    if (IsInput(m->optBlock.lpCards[i]) && m->optBlock.lpCards[i].wAdapterType == ADAPTER_FILE)
      tavrRemove(io->lpState, r.lpszActualName, 2);
    std::free(r.lpszActualName);
    r.lpszActualName = nullptr;
  }
}

extern "C" int DoShadows(MAPSTORUN* m, TavrIO* io) {
  for (int i = 0; i < TotalCards(m); ++i) {
    if (m->optBlock.lpCards[i].wAdapterType != ADAPTER_FILE) continue;
    if (!CheckForShadowFile(m, io->lpState, i)) return 0;
  }
  return 1;
}

extern "C" int CopyShadowFile(MAPSTORUN*, TavrIOState* st, const char* from, const char* to) {
  tavrRemove(st, to, 0);
  IoHandle out(st, tavrCreat(st, to, TAVRIO_BACKUP_FILE, O_RDWR));
  if (!out.ok()) return 0;
  IoHandle in(st, tavrOpen(st, from, TAVRIO_BACKUP_FILE, O_RDONLY));
  if (!in.ok()) return 0;
  std::string buf(kCopyBlock, '\0');
  for (;;) {
    int32_t got = tavrRead(st, in.get(), buf.data(), kCopyBlock);
    if (got < 0) return 0;
    if (got > 0 && tavrWrite(st, out.get(), buf.data(), static_cast<uint32_t>(got)) != got)
      return 0;
    if (static_cast<size_t>(got) < kCopyBlock) return 1;
  }
}

extern "C" void FreeMaskedAliasesCommandLines(MAPSTORUN* m) {
  for (char*& text : m->lpszCmdCopy) {
    std::free(text);
    text = nullptr;
  }
  for (int i = 0; m->optBlock.lpCards && i < TotalCards(m); ++i) {
    CARDINFO& c = m->optBlock.lpCards[i];
    auto* pair = static_cast<char**>(c.lpMasked);
    if (pair == nullptr) continue;
    std::free(pair[0]);
    std::free(pair[1]);
    std::free(pair);
    c.lpMasked = nullptr;
  }
}
