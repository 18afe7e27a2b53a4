// Streams of platform objects (see qrixpi.h): bytes in memory with a
// position; pages are references to the caller's bytes until written.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "objects_internal.h"

using namespace qrx::vpi;

namespace {

// A borrowed range. The record itself is heap memory that vpiStreamWritePage releases.
struct Page {
  const void* data;
  uint32_t length;
};

}  // namespace

// Writes at the position, overwriting what is there and growing the stream only by what reaches
// past the end. With 10 bytes and position 8, writing 5 replaces 2 and ends at size 13.
extern "C" int vpiStreamWrite(VPIOBJ stream, const void* data, uint32_t length) {
  VpiObject* s = Live(stream, VPI_OBJ_STREAM);
  if (s == nullptr || (data == nullptr && length > 0)) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(s->lock);
  try {
    // Growing comes before the copy, so when memory runs out the contents and the position are as
    // they were.
    if (s->position + length > s->data.size()) s->data.resize(size_t(s->position + length));
  } catch (const std::bad_alloc&) {
    return VPI_E_MEMORY;
  }
  // The guard matters at the end of the data, where an empty write has no element to point at and
  // data may be null.
  if (length) std::memcpy(&s->data[size_t(s->position)], data, length);
  s->position += length;
  return 0;
}

extern "C" int vpiStreamRead(VPIOBJ stream, void* buffer, uint32_t size, uint32_t* count) {
  VpiObject* s = Live(stream, VPI_OBJ_STREAM);
  if (s == nullptr || count == nullptr || (buffer == nullptr && size > 0)) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(s->lock);
  // Cannot wrap, because write, seek and resize all keep position at or below the size. At the end
  // the call succeeds with a count of 0.
  uint64_t left = s->data.size() - s->position;
  uint32_t n = static_cast<uint32_t>(left < size ? left : size);
  if (n) std::memcpy(buffer, s->data.data() + s->position, n);
  s->position += n;
  *count = n;
  return 0;
}

extern "C" int vpiStreamSeek(VPIOBJ stream, int64_t offset, int whence) {
  VpiObject* s = Live(stream, VPI_OBJ_STREAM);
  if (s == nullptr) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(s->lock);
  int64_t base = whence == 0 ? 0 : whence == 1 ? int64_t(s->position) : int64_t(s->data.size());
  // A target outside the data is refused and the position stays as it was: from position 4, an
  // offset of -5 with whence 1 gives -1 and fails. The end itself is a valid target.
  if (whence < 0 || whence > 2 || base + offset < 0 || uint64_t(base + offset) > s->data.size())
    return VPI_E_ARGUMENT;
  s->position = uint64_t(base + offset);
  return 0;
}

extern "C" int vpiStreamTell(VPIOBJ stream, uint64_t* position) {
  VpiObject* s = Live(stream, VPI_OBJ_STREAM);
  if (s == nullptr || position == nullptr) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(s->lock);
  *position = s->position;
  return 0;
}

extern "C" int vpiStreamGetSize(VPIOBJ stream, uint32_t* size) {
  VpiObject* s = Live(stream, VPI_OBJ_STREAM);
  if (s == nullptr || size == nullptr) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(s->lock);
  *size = static_cast<uint32_t>(s->data.size());
  return 0;
}

extern "C" int vpiStreamSetSize(VPIOBJ stream, uint32_t size) {
  VpiObject* s = Live(stream, VPI_OBJ_STREAM);
  if (s == nullptr) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(s->lock);
  try {
    // Growth fills the new bytes with zeros.
    s->data.resize(size);
  } catch (const std::bad_alloc&) {
    return VPI_E_MEMORY;
  }
  // A shrink pulls the position back to the new end, which the subtraction in vpiStreamRead
  // depends on.
  if (s->position > size) s->position = size;
  return 0;
}

// The contents live in memory, so there is nothing to push out and only the handle is checked.
extern "C" int vpiStreamFlush(VPIOBJ stream) { return Live(stream, VPI_OBJ_STREAM) ? 0 : VPI_E_ARGUMENT; }

// No bytes are copied yet; data must stay valid until the page is written. The stream is checked
// but not remembered in the page.
extern "C" int vpiStreamNewPageRef(VPIOBJ stream, const void* data, uint32_t length, void** page) {
  if (Live(stream, VPI_OBJ_STREAM) == nullptr || page == nullptr || (data == nullptr && length > 0))
    return VPI_E_ARGUMENT;
  *page = new (std::nothrow) Page{data, length};
  return *page ? 0 : VPI_E_MEMORY;
}

// The page is used up even when the write fails, so the caller must not pass it again. A failed
// write needs a new page.
extern "C" int vpiStreamWritePage(VPIOBJ stream, void* page) {
  auto* p = static_cast<Page*>(page);
  if (p == nullptr) return VPI_E_ARGUMENT;
  int rc = vpiStreamWrite(stream, p->data, p->length);
  delete p;
  return rc;
}

// Writes the whole contents regardless of the position, which does not move.
extern "C" int vpiStreamToFile(VPIOBJ stream, const char* path, int append) {
  VpiObject* s = Live(stream, VPI_OBJ_STREAM);
  if (s == nullptr || path == nullptr) return VPI_E_ARGUMENT;
  // O_NOFOLLOW makes open fail when the last part of the path is a symbolic link. Only append == 1
  // appends; any other value empties the file at once, so a later write error leaves it
  // incomplete.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append == 1 ? O_APPEND : O_TRUNC);
  int fd = open(path, flags, 0666);
  if (fd < 0) return VPI_E_IO;
  std::lock_guard<std::mutex> g(s->lock);
  const char* p = s->data.data();
  size_t left = s->data.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop goes on with the rest and repeats a call
    // that a signal interrupted.
    ssize_t w = write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      close(fd);
      return VPI_E_IO;
    }
    p += w;
    left -= size_t(w);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  return close(fd) == 0 ? 0 : VPI_E_IO;
}
