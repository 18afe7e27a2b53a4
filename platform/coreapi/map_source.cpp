// Map file reading through the I/O table (see map_source.h).
#include "map_source.h"

#include <fcntl.h>

#include "engine_io.h"
#include "journal.h"

namespace qrx::coreapi {

namespace {

constexpr int kCannotOpen = 3;
constexpr int kBadFile = 4;

// Reads the whole handle; false on a read error or an oversized file.
bool ReadAll(EngineIo& io, int32_t h, std::string& text) {
  char buf[65536];
  for (;;) {
    int32_t n = io.Read(h, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    if (text.size() + static_cast<size_t>(n) > kMaxMapBytes) return false;
    text.append(buf, static_cast<size_t>(n));
  }
}

// Why the last load on this thread failed, for GetTavrMapError.
thread_local std::string tLoadError;

int Failed(int rc, std::string why) {
  tLoadError = std::move(why);
  return rc;
}

}  // namespace

const std::string& LastLoadError() { return tLoadError; }

int LoadMapProgram(TavrIO* io, const char* path, std::shared_ptr<const MapProgram>& program) {
  tLoadError.clear();
  EngineIo eio(io, "L");
  if (!path || !*path || !eio.CanReadMap()) return Failed(kCannotOpen, "the map file cannot be opened");
  int32_t h = eio.Open(path, TAVRIO_NOLOCK_FILE, O_RDONLY);
  if (h <= 0) return Failed(kCannotOpen, "the map file cannot be opened");
  // A map image served from memory may keep its own position: start at 0.
  if (io->pfnSeek) eio.Seek(h, 0, SEEK_SET);
  std::string text;
  bool ok = ReadAll(eio, h, text);
  eio.Close(h, 0);
  if (!ok) return Failed(kBadFile, "the map file cannot be read, or is larger than a map may be");
  auto parsed = std::make_shared<MapProgram>();
  std::string error;
  int rc = ParseMap(text, *parsed, error);
  if (rc != 0) {
    if (JournalOn()) JournalWrite("L parse path=" + JournalQuote(path) + " error=" + JournalQuote(error) + " -> " + std::to_string(rc));
    return Failed(rc, error);
  }
  program = std::move(parsed);
  return 0;
}

}  // namespace qrx::coreapi
