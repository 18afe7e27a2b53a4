// The C calls on stream objects (see qrixpi.h), over the library's paged
// stream class: a write appends and leaves the position at the end, a read
// consumes from the position.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "objects_internal.h"
#include "sysio/opener.h"
#include "sysio/placement.h"

using namespace qrx::vpi;

namespace {

struct Page {
  const void* data;
  uint32_t length;
};

VpiObject* Stream(VPIOBJ obj) { return Live(obj, VPI_OBJ_STREAM); }

}  // namespace

extern "C" int vpiStreamWrite(VPIOBJ stream, const void* data, uint32_t length) {
  VpiObject* s = Stream(stream);
  if (s == nullptr || (data == nullptr && length > 0)) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(s->lock);
  try {
    s->stream.Write(data, length);
  } catch (const std::bad_alloc&) {
    return VPI_E_MEMORY;
  }
  return 0;
}

extern "C" int vpiStreamRead(VPIOBJ stream, void* buffer, uint32_t size, uint32_t* count) {
  VpiObject* s = Stream(stream);
  if (s == nullptr || count == nullptr || (buffer == nullptr && size > 0)) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(s->lock);
  *count = static_cast<uint32_t>(s->stream.Read(buffer, size));
  return 0;
}

extern "C" int vpiStreamSeek(VPIOBJ stream, int64_t offset, int whence) {
  VpiObject* s = Stream(stream);
  if (s == nullptr || whence < 0 || whence > 2) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(s->lock);
  int64_t base = whence == 0 ? 0 : whence == 1 ? s->stream.Tell() : s->stream.GetSize();
  if (base + offset < 0 || base + offset > s->stream.GetSize()) return VPI_E_ARGUMENT;
  s->stream.Seek(static_cast<long>(base + offset), 0);
  return 0;
}

extern "C" int vpiStreamTell(VPIOBJ stream, uint64_t* position) {
  VpiObject* s = Stream(stream);
  if (s == nullptr || position == nullptr) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(s->lock);
  *position = static_cast<uint64_t>(s->stream.Tell());
  return 0;
}

extern "C" int vpiStreamGetSize(VPIOBJ stream, uint32_t* size) {
  VpiObject* s = Stream(stream);
  if (s == nullptr || size == nullptr) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(s->lock);
  *size = static_cast<uint32_t>(s->stream.GetSize());
  return 0;
}

extern "C" int vpiStreamSetSize(VPIOBJ stream, uint32_t size) {
  VpiObject* s = Stream(stream);
  if (s == nullptr) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(s->lock);
  if (static_cast<long>(size) > s->stream.GetSize()) return VPI_E_ARGUMENT;
  s->stream.SetSize(static_cast<long>(size));
  return 0;
}

extern "C" int vpiStreamFlush(VPIOBJ stream) { return Stream(stream) ? 0 : VPI_E_ARGUMENT; }

extern "C" int vpiStreamNewPageRef(VPIOBJ stream, const void* data, uint32_t length, void** page) {
  if (Stream(stream) == nullptr || page == nullptr || (data == nullptr && length > 0)) return VPI_E_ARGUMENT;
  *page = new (std::nothrow) Page{data, length};
  return *page ? 0 : VPI_E_MEMORY;
}

extern "C" int vpiStreamWritePage(VPIOBJ stream, void* page) {
  auto* p = static_cast<Page*>(page);
  if (p == nullptr) return VPI_E_ARGUMENT;
  int rc = vpiStreamWrite(stream, p->data, p->length);
  delete p;
  return rc;
}

namespace {

// How a stream's copy is placed: as a card's backup, written into a device
// where it stands.
sysio::Placing StreamCopyPlacing() {
  sysio::Placing placing;
  placing.kind = "backup file";
  placing.isOutput = true;
  placing.watchedFolderOk = true;
  placing.intoDevice = true;
  return placing;
}

}  // namespace

extern "C" int vpiStreamToFile(VPIOBJ stream, const char* path, int append) {
  VpiObject* s = Stream(stream);
  if (s == nullptr || path == nullptr) return VPI_E_ARGUMENT;
  // The name comes from a setting (a card's backup): whatever the file is
  // replaced or appended to, the one placement decides first, so that it
  // never reaches a file the process reads or keeps (a watch's map).
  if (!sysio::PlacementProblemOf(path, StreamCopyPlacing()).empty()) return VPI_E_IO;
  // A backup in a folder others may write: never through a link or into a
  // pipe, an existing file only when it is ours, a new one with the mode the
  // process's mask allows.
  sysio::OpenSpec how;
  how.access = O_WRONLY;
  how.create = true;
  how.append = append == 1;
  how.truncate = append != 1;
  how.mode = sysio::UmaskedMode(0666);
  how.shared = how.mode & (S_IWGRP | S_IWOTH);
  const int fd = sysio::OpenFile(path, how).fd;
  if (fd < 0) return VPI_E_IO;
  std::lock_guard<std::mutex> g(s->lock);
  long keep = s->stream.Tell();
  s->stream.Seek(0, 0);
  const char* data = nullptr;
  size_t len = 0;
  bool ok = true;
  while (ok && s->stream.ReadPage(&data, &len)) {
    while (len > 0) {
      ssize_t w = write(fd, data, len);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      data += w;
      len -= size_t(w);
    }
  }
  s->stream.Seek(keep, 0);
  return close(fd) == 0 && ok ? 0 : VPI_E_IO;
}
