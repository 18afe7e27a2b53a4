// Backup copies of file, adapter and stream cards (see cardbackup.h).
#include "runtime/commandrun/cardbackup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/boundedcopy.h"
#include "platform/qrixpi.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/msgids.h"
#include "runtime/foundation/msglog.h"
#include "sysio/fresh_name.h"
#include "sysio/placement.h"

namespace commandrun {
namespace {

constexpr uint32_t kBackupBlock = 57344;
constexpr uint16_t kAlways = 1, kOnError = 2, kAppend = 4;

bool SameFile(const char* a, const char* b) {
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The card's backup file, opened at its end (append) or created empty.
int32_t OpenBackup(TavrIOState* st, const CardRunRecord& r, const char* path) {
  if ((r.wBackupMode & kAppend) && access(path, F_OK) == 0) {
    // Opened to append: the placement judges it as it judges a new one.
    int32_t h = tavrOpen(st, path, TAVRIO_BACKUP_FILE, O_RDWR | O_APPEND);
    if (h > 0) Seek64(st, h, 0, SEEK_END);
    return h;
  }
  return tavrCreat(st, path, TAVRIO_BACKUP_FILE, O_RDWR);
}

bool CopyInto(TavrIOState* st, const char* source, int32_t out) {
  int32_t in = tavrOpen(st, source, TAVRIO_BACKUP_FILE, O_RDONLY);
  if (in <= 0) return false;
  std::string buf(kBackupBlock, '\0');
  bool ok = true;
  for (;;) {
    int32_t got = tavrRead(st, in, buf.data(), kBackupBlock);
    if (got < 0) { ok = false; break; }
    if (got > 0 && tavrWrite(st, out, buf.data(), static_cast<uint32_t>(got)) != got) {
      ok = false;
      break;
    }
    if (static_cast<uint32_t>(got) < kBackupBlock) break;
  }
  tavrClose(st, in, 0);
  return ok;
}

}  // namespace

// Runs never change directory: a relative location is the map's.
std::string BackupPath(const MAPSTORUN* m, int card) {
  std::string where = m->optBlock.lpCards[card].szBackupPath;
  if (where.empty() || where[0] != '/') where = std::string(m->szMapDir) + "/" + where;
  return where;
}

namespace {

// Why the placement refuses a backup at path, or "".
std::string BackupPlacementProblem(const std::string& path) {
  sysio::Placing placing;
  placing.kind = "backup file";
  placing.isOutput = true;
  placing.watchedFolderOk = true;
  placing.intoDevice = true;
  return sysio::PlacementProblemOf(path, placing);
}

// A backup left out is said where the operator looks: the file and the
// reason on standard error and as a card-file warning in the message log.
// The run goes on without it.
void SayBackupLeftOut(const std::string& path, const std::string& reason) {
  const std::string why = "file '" + path + "' not written: " + reason;
  (void)std::fprintf(stderr, "backup %s\n", why.c_str());
  ZN_LOG_MSG(kMsgCardFileNotOpened, why.c_str(), -1, "cardbackup");
}

// Ends the card's backup for this run, saying why with `reason` unless it
// is "" (the card-file layer said it already, see tavrio_open.cpp).
bool Fail(MAPSTORUN* m, TavrIOState* st, int card, const char* why, const std::string& reason) {
  CardRunRecord& r = m->lpCardRun[card];
  TAVR_DEBUG(0, why, m->optBlock.lpCards[card].szBackupPath);
  if (!reason.empty()) SayBackupLeftOut(BackupPath(m, card), reason);
  CloseBackup(m, st, card);
  r.wSavedBackupMode = r.wBackupMode;
  r.wBackupMode = 0;
  return false;
}

}  // namespace

bool BackupDue(const CardRunRecord& r, int32_t bursts, int result) {
  if (r.wBackupMode == 0 || static_cast<uint64_t>(bursts) == r.dwBackupBurst) return false;
  return (r.wBackupMode & kAlways) || (result != 0 && (r.wBackupMode & kOnError));
}

bool EnsureBackupOpen(MAPSTORUN* m, TavrIOState* st, int card, const std::string& path) {
  CardRunRecord& r = m->lpCardRun[card];
  if (r.hBackup != 0) return true;
  int32_t h = OpenBackup(st, r, path.c_str());
  CARDINFO& c = m->optBlock.lpCards[card];
  if (h <= 0 && c.bBackupUnique) {
    // A unique backup's name is the run's, which anyone who may write the
    // folder can know beforehand: when an entry the server may not write
    // stands there (another user's, a folder), the backup goes beside it
    // under that name with a fresh part (sysio/fresh_name.h).
    const std::string fresh = sysio::FreshVariant(path);
    // The name must fit the card's field whole before the file is made.
    if (fresh.size() < sizeof c.szBackupPath && (h = tavrCreat(st, fresh.c_str(), TAVRIO_BACKUP_FILE, O_RDWR)) > 0 &&
        !base::CopyBounded(c.szBackupPath, sizeof c.szBackupPath, fresh))
      return Fail(m, st, card, "Backup File Name Too Long: ", "the fresh name beside it is too long for the card");
  }
  if (h <= 0) {
    // A name the card-file layer refused is said there with its reason;
    // any other failure is the system's.
    const int err = errno;
    const bool refused = err == EPERM || err == ELOOP || err == ENXIO;
    return Fail(m, st, card, "Unable To Open Backup File: ", refused ? "" : std::strerror(err));
  }
  r.hBackup = h;
  return true;
}

bool BackupFileCard(MAPSTORUN* m, TavrIOState* st, int card, const char* source) {
  std::string path = BackupPath(m, card);
  if (SameFile(source, path.c_str()))
    return Fail(m, st, card, "Backup refused, it is the card's own file: ", "it is the card's own file");
  if (!EnsureBackupOpen(m, st, card, path)) return false;
  if (!CopyInto(st, source, m->lpCardRun[card].hBackup))
    return Fail(m, st, card, "Unable To Write Backup File: ", "the card's data could not be copied into it");
  return true;
}

bool BackupCardData(MAPSTORUN* m, TavrIOState* st, int card, const char* data, uint64_t length) {
  if (!EnsureBackupOpen(m, st, card, BackupPath(m, card))) return false;
  int32_t h = m->lpCardRun[card].hBackup;
  while (length > 0 && data != nullptr) {
    uint32_t piece = static_cast<uint32_t>(length > kBackupBlock ? kBackupBlock : length);
    if (tavrWrite(st, h, data, piece) != static_cast<int32_t>(piece))
      return Fail(m, st, card, "Unable To Write Backup File: ", "the card's data could not be written to it");
    data += piece;
    length -= piece;
  }
  return true;
}

bool BackupStreamCard(MAPSTORUN* m, int card, void* stream) {
  CardRunRecord& r = m->lpCardRun[card];
  // The platform writes the stream itself, so no backup file is held open.
  const std::string path = BackupPath(m, card);
  if (vpiStreamToFile(static_cast<VPIOBJ>(stream), path.c_str(), (r.wBackupMode & kAppend) ? 1 : 0) == 0)
    return true;
  TAVR_DEBUG(0, "Unable To Write Backup File: ", m->optBlock.lpCards[card].szBackupPath);
  const std::string problem = BackupPlacementProblem(path);
  SayBackupLeftOut(path, problem.empty() ? "the stream could not be written to it" : problem);
  r.wSavedBackupMode = r.wBackupMode;
  r.wBackupMode = 0;
  return false;
}

void CloseBackup(MAPSTORUN* m, TavrIOState* st, int card) {
  CardRunRecord& r = m->lpCardRun[card];
  if (r.hBackup != 0 && r.hBackup != -1) tavrClose(st, r.hBackup, 0);
  r.hBackup = 0;
}

}  // namespace commandrun
