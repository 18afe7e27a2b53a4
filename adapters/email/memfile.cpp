// Memory streams for message files (see memfile.h), built on fopencookie.
#include "memfile.h"

#include <errno.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// Backs a stdio stream with a string held in memory. OpenMemoryStream hands the MemoryFile to
// fopencookie as the cookie, so Read, Write and Seek work on `bytes` at the position `at` without
// a lock of their own. Ownership lies in gOpen, keyed by the stream, until fclose runs Close,
// which erases the entry and frees the contents. gOpenLock guards that map only.
struct MemoryFile {
  std::string bytes;
  size_t at = 0;
  FILE* stream = nullptr;
};

// The streams still open and their contents: TruncateStream looks a stream
// up here, and fclose (through Close) drops it.
std::mutex gOpenLock;
std::unordered_map<FILE*, std::unique_ptr<MemoryFile>> gOpen;

ssize_t Read(void* cookie, char* buffer, size_t size) {
  auto* m = static_cast<MemoryFile*>(cookie);
  // Seek may leave the position past the end; without this test the subtraction below would wrap
  // to a huge count.
  if (m->at >= m->bytes.size()) return 0;
  const size_t n = std::min(size, m->bytes.size() - m->at);
  memcpy(buffer, m->bytes.data() + m->at, n);
  m->at += n;
  return static_cast<ssize_t>(n);
}

// Writing past the end fills the gap with zero bytes, as a file would.
ssize_t Write(void* cookie, const char* buffer, size_t size) {
  auto* m = static_cast<MemoryFile*>(cookie);
  // With 4 bytes held and the position at 10, writing 3 makes 13 bytes, 4 to 9 being zero.
  if (m->at + size > m->bytes.size()) m->bytes.resize(m->at + size);
  memcpy(&m->bytes[m->at], buffer, size);
  m->at += size;
  return static_cast<ssize_t>(size);
}

int Seek(void* cookie, off64_t* offset, int whence) {
  auto* m = static_cast<MemoryFile*>(cookie);
  off64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<off64_t>(m->at);
  else if (whence == SEEK_END) base = static_cast<off64_t>(m->bytes.size());
  else if (whence != SEEK_SET) return errno = EINVAL, -1;
  const off64_t to = base + *offset;
  if (to < 0) return errno = EINVAL, -1;
  m->at = static_cast<size_t>(to);
  *offset = to;
  return 0;
}

int Close(void* cookie) {
  std::lock_guard<std::mutex> hold(gOpenLock);
  gOpen.erase(static_cast<MemoryFile*>(cookie)->stream);
  return 0;
}

}  // namespace

FILE* OpenMemoryStream() {
  auto m = std::make_unique<MemoryFile>();
  FILE* f = fopencookie(m.get(), "w+", cookie_io_functions_t{Read, Write, Seek, Close});
  if (f == nullptr) return nullptr;
  // Close finds the map entry through this field.
  m->stream = f;
  std::lock_guard<std::mutex> hold(gOpenLock);
  gOpen[f] = std::move(m);
  return f;
}

bool TruncateStream(FILE* f, long size) {
  if (size < 0 || fflush(f) != 0) return false;
  const int fd = fileno(f);
  // A cookie stream has no descriptor and fileno gives -1, so only real files are cut here.
  if (fd >= 0) return ftruncate(fd, size) == 0;
  std::lock_guard<std::mutex> hold(gOpenLock);
  const auto found = gOpen.find(f);
  if (found == gOpen.end()) return false;
  found->second->bytes.resize(static_cast<size_t>(size));
  return true;
}
