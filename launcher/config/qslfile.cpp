// Reader of launcher system files. A file is read whole into memory and then
// walked section by section with a cursor that checks every offset, count and
// text against the file before use: a damaged or hostile file fails start-up
// with a clear report instead of being read past its end.
#include "launcher/config/qslfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/core/globals.h"
#include "launcher/config/settings.h"
#include "base/boundedcopy.h"
#include "launcher/core/support.h"
#include "launcher/record/reportlog.h"
#include "launcher/config/reportconfig.h"
#include "runtime/foundation/foundation.h"
#include "launcher/core/triggertable.h"
#include "sysio/folder.h"
#include "sysio/opener.h"
#include "runtime/foundation/msgids.h"

extern "C" {
SYSTEM_EVENTS se;
}

namespace {

// Largest old on-disk records (version 24 watch, version 24 cards).
constexpr size_t kOldBufferSize = 2400;

enum class QslError { None, Open, Seek, Read, Invalid, Version, Memory, TooMany, Path, CardPath, SystemName, FilePath };

// Reports a failure the way start-up expects: start-up error, end of the
// configuration block and the error key's text.
void Report(QslError e, const std::string& name) {
  switch (e) {
    case QslError::Open:
      LLogAddCantOpenQSLErrorToStartup(name.c_str());
      LLogConfigEnd();
      ReportKeyError("UnableToOpenLDF");
      break;
    case QslError::Seek: ReportKeyError("SeekErrorLDF"); break;
    case QslError::Read:
      LLogAddCantReadQSLErrorToStartup(name.c_str());
      LLogConfigEnd();
      ReportKeyError("UnableToReadLDF");
      break;
    case QslError::Invalid:
      LLogAddInvalidQSLErrorToStartup(name.c_str());
      LLogConfigEnd();
      ReportKeyError("InvalidLDF");
      break;
    case QslError::Version:
      ReportKeyError("LDFVersionMismatch");
      LLogAddVerErrorToStartup(name.c_str());
      LLogConfigEnd();
      break;
    case QslError::Memory: ReportKeyError("LauncherMemoryAllocationError"); break;
    case QslError::TooMany: {
      std::string text = "More than 5000 watches in the launcher system files: " + name;
      LLogAddInvalidQSLErrorToStartup(name.c_str());
      LLogConfigEnd();
      ReportError(text.c_str());
      break;
    }
    case QslError::Path: {
      std::string text = "Map path too long in launcher system file: " + name;
      LLogAddInvalidQSLErrorToStartup(name.c_str());
      LLogConfigEnd();
      ReportError(text.c_str());
      break;
    }
    case QslError::SystemName:
    case QslError::FilePath: {
      // The fields are fixed; a name cut to fit would run as another.
      std::string text = e == QslError::SystemName
                             ? "System name longer than " + std::to_string(sizeof TIMETORUN{}.szSystemName - 1) +
                                   " characters in launcher system file: " + name
                             : "Launcher system file path longer than " +
                                   std::to_string(sizeof TIMETORUN{}.szQslPath - 1) + " characters: " + name;
      LLogAddInvalidQSLErrorToStartup(name.c_str());
      LLogConfigEnd();
      ReportError(text.c_str());
      break;
    }
    case QslError::CardPath:
      // The watch's loader reported which path does not fit.
      LLogAddInvalidQSLErrorToStartup(name.c_str());
      LLogConfigEnd();
      break;
    case QslError::None: break;
  }
}

// `folder`: the folder listed, whose entry `path` names (null: a path).
bool ReadWholeFile(const sysio::Folder* folder, const std::string& path, std::vector<char>* data,
                   QslError* err) {
  // The system file's name is a command-line argument: a pipe there would
  // hold start-up, and a file others may write could change every watch.
  const sysio::Opened o = folder != nullptr ? folder->OpenFile(path, sysio::ForReading())
                                            : sysio::OpenFile(path, sysio::ForReading());
  if (!o.ok()) {
    if (!o.missing()) {
      (void)fprintf(stderr, "launcher system %s\n", o.error.c_str());
      LLogAddWarningToStartup(("launcher system " + o.error).c_str());
    }
    *err = QslError::Open;
    return false;
  }
  const int fd = o.fd;
  struct stat st {};
  bool statOk = fstat(fd, &st) == 0;
  if (!statOk || !S_ISREG(st.st_mode)) {
    *err = statOk ? QslError::Read : QslError::Seek;
    (void)close(fd);
    return false;
  }
  data->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data->size()) {
    ssize_t n = read(fd, data->data() + got, data->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  (void)close(fd);
  if (got != data->size()) {
    *err = QslError::Read;  // a short read is a failed read
    return false;
  }
  return true;
}

// A bounds-checked view of one section's bytes.
class Cursor {
 public:
  Cursor(const std::vector<char>& data, size_t pos, size_t end) : data_(data), pos_(pos), end_(end) {}
  bool Take(void* out, size_t n) {
    if (n > end_ - pos_) return false;
    memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  size_t Left() const { return end_ - pos_; }

 private:
  const std::vector<char>& data_;
  size_t pos_, end_;
};

bool Terminated(const char* text, size_t size) { return memchr(text, '\0', size) != nullptr; }

bool WatchTextsOk(const EVENT_TRIGGER& e) {
  return Terminated(e.szMapFile, sizeof e.szMapFile) && Terminated(e.szMapName, sizeof e.szMapName) &&
         Terminated(e.eo.szAuditLocation, sizeof e.eo.szAuditLocation) &&
         Terminated(e.eo.szTraceLocation, sizeof e.eo.szTraceLocation) &&
         Terminated(e.eo.szWorkDir, sizeof e.eo.szWorkDir);
}

bool ReadWatchRecord(Cursor* c, uint16_t version, const QslRecordSizes& sz, EVENT_TRIGGER* out) {
  uint32_t prefix = 0;
  if (!c->Take(&prefix, sizeof prefix)) return false;
  memset(out, 0, sizeof *out);
  if (version == 25) return c->Take(out, sz.watch);
  std::vector<char> old(kOldBufferSize, 0);
  if (!c->Take(old.data(), sz.watch)) return false;
  if (version == 24)
    ConvertET81toET(old.data(), out);
  else
    ConvertET75toET(old.data(), out);
  return true;
}

bool ReadInputCard(Cursor* c, uint16_t version, const QslRecordSizes& sz, MAPINPUTCARDS* out) {
  if (version == 25) return c->Take(out, sz.input);
  std::vector<char> old(kOldBufferSize + 600, 0);
  if (!c->Take(old.data(), sz.input)) return false;
  if (version == 24)
    ConvertMIC81toMIC(old.data(), out);
  else
    ConvertMIC75toMIC(old.data(), out);
  return true;
}

bool ReadOutputCard(Cursor* c, uint16_t version, const QslRecordSizes& sz, MAPOUTPUTCARDS* out) {
  if (version == 25) return c->Take(out, sz.output);
  std::vector<char> old(kOldBufferSize + 600, 0);
  if (!c->Take(old.data(), sz.output)) return false;
  if (version == 24)
    ConvertMOC81toMOC(old.data(), out);
  else
    ConvertMOC75toMOC(old.data(), out);
  return true;
}

// A relative map path is taken from the home directory ("./" dropped).
bool MakeMapPathAbsolute(EVENT_TRIGGER* e) {
  if (e->szMapFile[0] == '/') return true;
  const char* rel = e->szMapFile;
  if (strncmp(rel, "./", 2) == 0) rel += 2;
  std::string full = std::string(gszTavrHomeDir) + "/" + rel;
  return base::CopyBounded(e->szMapFile, sizeof e->szMapFile, full);
}

bool GrowWatchArray(SYSTEM_EVENTS* s, uint32_t more) {
  if (!s->lpWatches) s->lpWatches = static_cast<EVENT_TRIGGER**>(calloc(1, sizeof(EVENT_TRIGGER*)));
  if (!s->lpWatches) return false;
  size_t count = s->dwCount + static_cast<size_t>(more);
  auto* grown = static_cast<EVENT_TRIGGER*>(realloc(*s->lpWatches, count * sizeof(EVENT_TRIGGER)));
  if (!grown) return false;
  memset(grown + s->dwCount, 0, more * sizeof(EVENT_TRIGGER));
  *s->lpWatches = grown;
  return true;
}

QslError FinishWatchEntry(uint32_t w, const std::string& name, const std::string& path,
                          const char* system, SYSTEM_EVENTS* s) {
  TIMETORUN& t = ttr[w];
  pthread_mutex_init(&t.csPending, nullptr);
  pthread_mutex_init(&t.csInstances, nullptr);
  LLogCfg(&(*s->lpWatches)[w], name.c_str(), system, w);
  if (!base::CopyBounded(t.szSystemName, sizeof t.szSystemName, system)) return QslError::SystemName;
  // The header's field (checked to end with its zero) is smaller than ours.
  static_assert(sizeof LauncherFileHeader{}.szSystem <= sizeof s->szSystem);
  if (!base::CopyBounded(s->szSystem, sizeof s->szSystem, system)) return QslError::Invalid;
  if (!base::CopyBounded(t.szQslPath, sizeof t.szQslPath, path)) return QslError::FilePath;
  return QslError::None;
}

// Reads the cards of watch w and finishes it; the cursor is the section's.
QslError ReadWatch(Cursor* c, uint16_t version, const QslRecordSizes& sz, uint32_t w,
                   const std::string& path, SYSTEM_EVENTS* s) {
  EVENT_TRIGGER staging;
  if (!ReadWatchRecord(c, version, sz, &staging)) return QslError::Read;
  if (!WatchTextsOk(staging)) return QslError::Invalid;
  uint64_t cardBytes = uint64_t(staging.wInputCount) * sz.input + uint64_t(staging.wOutputCount) * sz.output;
  if (cardBytes > c->Left()) return QslError::Read;  // checked before allocating
  if (!MakeMapPathAbsolute(&staging)) return QslError::Path;
  EVENT_TRIGGER* e = &(*s->lpWatches)[w];
  *e = staging;
  e->lpInputCards = nullptr;
  e->lpOutputCards = nullptr;
  int made = processQslWatch(e, path.c_str(), w);
  if (made <= 0) return made < 0 ? QslError::CardPath : QslError::Memory;
  for (uint16_t i = 0; i < e->wInputCount; ++i) {
    MAPINPUTCARDS* card = &e->lpInputCards[i];
    if (!ReadInputCard(c, version, sz, card)) return QslError::Read;
    if (!Terminated(card->szSource, sizeof card->szSource) || !Terminated(card->szBackup, sizeof card->szBackup))
      return QslError::Invalid;
    if (!processQslInput(e, path.c_str(), w, i)) return QslError::CardPath;
  }
  for (uint16_t j = 0; j < e->wOutputCount; ++j) {
    MAPOUTPUTCARDS* card = &e->lpOutputCards[j];
    if (!ReadOutputCard(c, version, sz, card)) return QslError::Read;
    if (!Terminated(card->szTarget, sizeof card->szTarget) || !Terminated(card->szBackup, sizeof card->szBackup))
      return QslError::Invalid;
    if (!processQslOutput(e, path.c_str(), w, j)) return QslError::CardPath;
  }
  return QslError::None;
}

// One section at `offset`; *next receives the next header's offset.
QslError ReadSection(const std::vector<char>& data, size_t offset, size_t* next, const std::string& name,
                     const std::string& path, SYSTEM_EVENTS* s) {
  LauncherFileHeader h;
  if (data.size() - offset < sizeof h) return QslError::Read;
  memcpy(&h, data.data() + offset, sizeof h);
  if (memcmp(h.szMagic, kQslMagic, 16) != 0) return QslError::Invalid;
  QslRecordSizes sz;
  if (!QslSizesForVersion(h.wVersion, &sz)) return QslError::Version;
  if (h.dwNextHeader <= offset) return QslError::Invalid;  // the chain must move forward
  if (!Terminated(h.szSystem, sizeof h.szSystem)) return QslError::Invalid;
  *next = h.dwNextHeader;
  size_t end = h.dwNextHeader < data.size() ? h.dwNextHeader : data.size();
  Cursor c(data, offset + sizeof h, end);
  uint64_t least = uint64_t(h.dwWatches) * (4 + sz.watch);
  if (least > c.Left()) return QslError::Read;  // checked before anything is allocated
  if (uint64_t(s->dwCount) + h.dwWatches > kMaxWatches) return QslError::TooMany;
  if (h.dwWatches && !GrowWatchArray(s, h.dwWatches)) return QslError::Memory;
  uint32_t first = s->dwCount;
  s->dwCount += h.dwWatches;
  LauncherLogMsg(kMsgTimeTrigger,
                 "wft: 0 = normal, 1 = unique, 2 = memory tt: on, interval, interval type (1 min, 2 hour, 3 day) "
                 "options - 0x1 = only once - 0x10 = allornone, skip if busy");
  for (uint32_t k = 0; k < h.dwWatches; ++k) {
    QslError e = ReadWatch(&c, h.wVersion, sz, first + k, path, s);
    if (e != QslError::None) return e;
    e = FinishWatchEntry(first + k, name, path, h.szSystem, s);
    if (e != QslError::None) return e;
  }
  // Records that were all there, in a section whose chain points past the
  // end of the file: the file is not what its header says.
  if (h.dwNextHeader > data.size()) return QslError::Invalid;
  return QslError::None;
}

}  // namespace

extern "C" bool QslSizesForVersion(uint16_t version, QslRecordSizes* sizes) {
  switch (version) {
    case 25: *sizes = {1628, 2620, 2616}; return true;
    case 24: *sizes = {1624, 2356, 2352}; return true;
    case 23: *sizes = {1356, 568, 564}; return true;
    case 22: *sizes = {1348, 564, 560}; return true;
    default: return false;
  }
}

extern "C" int processQslFile(const char* directory, const char* name, SYSTEM_EVENTS* s) {
  return processQslFileIn(nullptr, directory, name, s);
}

int processQslFileIn(const sysio::Folder* folder, const char* directory, const char* name, SYSTEM_EVENTS* s) {
  std::string path = directory && *directory ? std::string(directory) + "/" + name : std::string(name);
  std::vector<char> data;
  QslError err = QslError::None;
  LLogNoteServerFile(path.c_str());  // never to be made the report log, read or not
  if (!ReadWholeFile(folder, folder != nullptr ? std::string(name) : path, &data, &err)) {
    Report(err, name);
    return 0;
  }
  LauncherLogMsg(kMsgReadingSystemFile, name);
  LauncherLogMsg(kMsgReadingSystemFileDebug, name);
  LauncherLogMsg(kMsgReadingSystemFileTrace, name);
  size_t offset = 0;
  while (offset != data.size()) {
    size_t next = 0;
    err = ReadSection(data, offset, &next, name, path, s);
    if (err != QslError::None) {
      Report(err, name);
      return 0;
    }
    offset = next;
  }
  LLogConfigEnd();
  return 1;
}

extern "C" int ReadLauncherFile(SYSTEM_EVENTS* s) {
  s->dwCount = 0;
  if (!s->lpWatches) s->lpWatches = static_cast<EVENT_TRIGGER**>(calloc(1, sizeof(EVENT_TRIGGER*)));
  if (!s->lpWatches) {
    ReportKeyError("LauncherMemoryAllocationError");
    return 0;
  }
  if (dwQSLCount > 0) {
    for (uint32_t i = 0; i < dwQSLCount; ++i) {
      if (!processQslFile("", pszQSL[i], s)) {
        ReportKeyError("UnableToProcessSystemDir");
        return 0;
      }
    }
    return 1;
  }
  std::string dir = std::string(gszTavrHomeDir) + "/systems";
  if (tavrFindQslFiles(dir.c_str(), "*.qsl", s) == -1) {
    ReportKeyError("UnableToProcessSystemDir");
    return 0;
  }
  return 1;
}
