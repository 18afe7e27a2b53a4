// Call journal of the engine (see journal.h). Lines from concurrent runs are
// written whole under one lock, so each line stays intact.
#include "journal.h"

#include "sysio/opener.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qrx::coreapi {

namespace {

std::mutex gMutex;
std::FILE* gFile = nullptr;  // guarded by gMutex
std::atomic<bool> gOn{false};
std::once_flag gEnvOnce;

bool OpenLocked(const char* path) {
  if (gFile) (void)std::fclose(gFile);  // a test journal of the stand-in engine
  gFile = nullptr;
  // The journal's name is an environment setting: no link, pipe or file
  // of another user is written.
  if (path && *path) {
    sysio::OpenSpec how = sysio::ForAppending(0600);
    how.setMode = false;
    std::string why;
    gFile = sysio::OpenStream(path, how, "a", &why);
    if (!gFile) (void)std::fprintf(stderr, "engine journal %s\n", why.c_str());
  }
  gOn.store(gFile != nullptr);
  return gFile != nullptr || !path;
}

void ReadEnvironmentOnce() {
  std::call_once(gEnvOnce, [] {
    const char* path = std::getenv("QRX_ENGINE_JOURNAL");
    if (!path || !*path) return;
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gFile) OpenLocked(path);
  });
}

}  // namespace

bool JournalOn() {
  ReadEnvironmentOnce();
  return gOn.load(std::memory_order_relaxed);
}

void JournalWrite(const std::string& line) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gFile) return;
  (void)std::fwrite(line.data(), 1, line.size(), gFile);  // a test journal of the stand-in engine
  (void)std::fputc('\n', gFile);  // a test journal of the stand-in engine
  (void)std::fflush(gFile);  // a test journal of the stand-in engine
}

std::string JournalQuote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

bool JournalEnable(const char* path) {
  ReadEnvironmentOnce();
  std::lock_guard<std::mutex> lock(gMutex);
  return OpenLocked(path);
}

}  // namespace qrx::coreapi
