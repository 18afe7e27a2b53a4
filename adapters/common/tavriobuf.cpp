// The card buffer: a read window with a position and a write side that grows
// by a quarter, rounded up to the next 1024 bytes.
#include "tavriobuf.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "jobs.h"
#include "log.h"
#include "paths.h"
#include "platform/qrixpi_text.h"
#include "sysio/bookkeeping_name.h"
#include "sysio/folder.h"
#include "sysio/opener.h"

namespace {

// A null buffer is reported on the thread's global log and the call does nothing.
#define CHECK_BUF(cond, ret)                                                  \
  do {                                                                        \
    if (!(cond)) {                                                            \
      LogAssert(GetGlobalLog(), 0, "tavriobuf", "adptio", __LINE__);          \
      return ret;                                                             \
    }                                                                         \
  } while (0)

// Grows the write side to at least `capacity` bytes. False when it cannot.
bool Reserve(tavriobuf* b, int64_t capacity) {
  // A request that already fits returns at once, so Reserve never shrinks the block.
  if (capacity <= b->nOutsize) return true;
  // A caller's block is not ours to reallocate, and sizes are kept in int32_t fields, so both
  // cases are refused before anything changes.
  if ((b->flags & TAVRIO_CALLER_WRITE) || capacity > INT32_MAX) return false;
  // The result goes through a local: a null return leaves pOutbuf and nOutsize as they were, still
  // describing the old block.
  void* p = better_realloc(b->pOutbuf, static_cast<size_t>(capacity), static_cast<size_t>(b->nOutsize));
  if (p == nullptr) return false;
  b->pOutbuf = static_cast<unsigned char*>(p);
  b->nOutsize = static_cast<int32_t>(capacity);
  return true;
}

// Returns 0 when every byte was written, otherwise minus the number of bytes missing. A short
// write is tried once more for the remainder: with n = 10, a first write of 6 and a second of 1
// give -3. A null file counts as nothing written.
int32_t Dump(FILE* file, const unsigned char* data, int32_t n) {
  if (file == nullptr) return -n;
  size_t done = fwrite(data, 1, static_cast<size_t>(n), file);
  if (done < static_cast<size_t>(n)) done += fwrite(data + done, 1, static_cast<size_t>(n) - done, file);
  return done == static_cast<size_t>(n) ? 0 : -static_cast<int32_t>(static_cast<size_t>(n) - done);
}

}  // namespace

extern "C" {

// Borrows `data` without copying it, so it must outlive the window. The struct is wiped without
// freeing anything, which also makes this fit for a struct that was never initialised; one that
// owns memory has to be killed first.
QRX_EXPORT void _tavrio_init(tavriobuf* buf, const void* data, int32_t length) {
  CHECK_BUF(buf, );
  memset(buf, 0, sizeof *buf);
  buf->pInbuf = buf->pInpos = static_cast<unsigned char*>(const_cast<void*>(data));
  buf->nInlen = buf->nIntotal = data ? length : 0;
}

// Turns the bytes written so far into the read window, without a copy, and leaves an empty write
// side. The previous read pointers are simply overwritten, so an owned read side must be released
// before the call.
QRX_EXPORT void _tavrio_initw(tavriobuf* buf) {
  CHECK_BUF(buf, );
  const bool callers = (buf->flags & TAVRIO_CALLER_WRITE) != 0;
  buf->pInbuf = buf->pInpos = buf->pOutbuf;
  buf->nInlen = buf->nIntotal = buf->nOutlen;
  buf->pOutbuf = nullptr;
  buf->nOutsize = buf->nOutlen = 0;
  // Ownership follows the block to the read side: a block grown here will be freed by tavriokillr,
  // a caller's block will not. Clearing TAVRIO_CALLER_WRITE lets the new write side grow.
  buf->flags = callers ? 0 : TAVRIO_OWNS_READ;
}

// Collects the file in the write side, then flips it into an owned read window. The caller gets no
// result; a null file ends as an empty window.
QRX_EXPORT void _tavrio_initf(tavriobuf* buf, FILE* file) {
  CHECK_BUF(buf, );
  memset(buf, 0, sizeof *buf);
  tavrwritefp(buf, file);
  _tavrio_initw(buf);
}

// Drops what was written and makes the whole read window unread again, ready for a second pass
// over the same input.
QRX_EXPORT void _tavrio_reset(tavriobuf* buf) {
  CHECK_BUF(buf, );
  tavriokillw(buf);
  buf->pInpos = buf->pInbuf;
  buf->nInlen = buf->nIntotal;
}

// Hands both sides and their ownership flags to `dst`, whose own memory is released first. `dst`
// must therefore be zeroed or initialised, not raw memory.
QRX_EXPORT void _tavrio_move(tavriobuf* src, tavriobuf* dst) {
  CHECK_BUF(src && dst, );
  // Moving a buffer onto itself would otherwise free the very data being moved.
  if (src == dst) return;
  tavriokillrw(dst);
  *dst = *src;
  // With `src` emptied, only `dst` still owns the blocks, so they are freed once.
  memset(src, 0, sizeof *src);
}

// Directs writes into the caller's fixed block. The old write side is released before the flag is
// set, because tavriokillw uses the flag to decide whether to free. A null `memory` gives size 0,
// and a write of one byte or more then returns -1.
QRX_EXPORT void tavrallocw(tavriobuf* buf, void* memory, int32_t size) {
  CHECK_BUF(buf, );
  tavriokillw(buf);
  buf->pOutbuf = static_cast<unsigned char*>(memory);
  buf->nOutsize = memory ? size : 0;
  buf->nOutlen = 0;
  buf->flags |= TAVRIO_CALLER_WRITE;
}

// Gives up the write block without freeing it; a grown block is then the receiver's to free. The
// flag is cleared so that a later write can allocate a new block.
QRX_EXPORT void* tavriodetachw(tavriobuf* buf) {
  CHECK_BUF(buf, nullptr);
  void* p = buf->pOutbuf;
  buf->pOutbuf = nullptr;
  buf->nOutsize = buf->nOutlen = 0;
  buf->flags &= ~TAVRIO_CALLER_WRITE;
  return p;
}

// The length is taken first because tavriodetachw sets nOutlen to 0. The two variants below differ
// only in the width of the length.
QRX_EXPORT void* tavriodetachwl(tavriobuf* buf, int32_t* length) {
  CHECK_BUF(buf, nullptr);
  if (length) *length = buf->nOutlen;
  return tavriodetachw(buf);
}

QRX_EXPORT void* tavriodetachwL(tavriobuf* buf, int64_t* length) {
  CHECK_BUF(buf, nullptr);
  if (length) *length = buf->nOutlen;
  return tavriodetachw(buf);
}

QRX_EXPORT void* tavriodetachwDW(tavriobuf* buf, uint32_t* length) {
  CHECK_BUF(buf, nullptr);
  if (length) *length = static_cast<uint32_t>(buf->nOutlen);
  return tavriodetachw(buf);
}

// Returns the start of the block rather than the read position, since only the start can be passed
// to free.
QRX_EXPORT void* tavriodetachr(tavriobuf* buf) {
  CHECK_BUF(buf, nullptr);
  void* p = buf->pInbuf;
  buf->pInbuf = buf->pInpos = nullptr;
  buf->nInlen = buf->nIntotal = 0;
  buf->flags &= ~TAVRIO_OWNS_READ;
  return p;
}

QRX_EXPORT void tavriokillw(tavriobuf* buf) {
  CHECK_BUF(buf, );
  // Read the flag before detaching, which clears it. A second call finds a null pointer, and free
  // ignores that.
  const bool callers = (buf->flags & TAVRIO_CALLER_WRITE) != 0;
  void* p = tavriodetachw(buf);
  if (!callers) free(p);
}

QRX_EXPORT void tavriokillr(tavriobuf* buf) {
  CHECK_BUF(buf, );
  // The defaults differ between the sides: read memory is freed only when its flag is set, write
  // memory unless its flag is set.
  const bool owned = (buf->flags & TAVRIO_OWNS_READ) != 0;
  void* p = tavriodetachr(buf);
  if (owned) free(p);
}

QRX_EXPORT void tavriokillrw(tavriobuf* buf) {
  CHECK_BUF(buf, );
  tavriokillr(buf);
  tavriokillw(buf);
}

// This is the start of the block, while tavriolenr counts from the read position; the two describe
// the same range only while nothing has been read.
QRX_EXPORT void* tavriogetptrr(tavriobuf* buf) { CHECK_BUF(buf, nullptr); return buf->pInbuf; }
QRX_EXPORT void* tavriogetptrw(tavriobuf* buf) { CHECK_BUF(buf, nullptr); return buf->pOutbuf; }
QRX_EXPORT int32_t tavriolenr(tavriobuf* buf) { CHECK_BUF(buf, 0); return buf->nInlen; }
QRX_EXPORT int32_t tavriolenw(tavriobuf* buf) { CHECK_BUF(buf, 0); return buf->nOutlen; }

// Moves the read position by up to `n` bytes and returns the signed distance moved. A positive `n`
// copies forward, or just skips when `dst` is null; a negative one steps back and leaves `dst`
// untouched.
QRX_EXPORT int32_t tavrread(tavriobuf* buf, void* dst, int32_t n) {
  CHECK_BUF(buf, 0);
  if (n > 0) {
    const int32_t k = n < buf->nInlen ? n : buf->nInlen;
    if (k <= 0) return 0;
    if (dst != nullptr) memcpy(dst, buf->pInpos, static_cast<size_t>(k));
    buf->pInpos += k;
    buf->nInlen -= k;
    return k;
  }
  if (n < 0) {
    // Stepping back is limited to what was already read, so pInpos cannot pass pInbuf: with 3
    // bytes read, n = -5 moves 3 back and returns -3.
    const int32_t readSoFar = buf->nIntotal - buf->nInlen;
    const int32_t k = -n < readSoFar ? -n : readSoFar;
    buf->pInpos -= k;
    buf->nInlen += k;
    return -k;
  }
  return 0;
}

QRX_EXPORT int32_t tavrunread(tavriobuf* buf, int32_t n) {
  CHECK_BUF(buf, 0);
  return n > 0 ? -tavrread(buf, nullptr, -n) : 0;
}

QRX_EXPORT int tavrreadchar(tavriobuf* buf) {
  CHECK_BUF(buf, -1);
  unsigned char c;
  // The byte comes back as 0 to 255, so 0xFF stays distinct from the -1 that means the window is
  // empty.
  return tavrread(buf, &c, 1) == 1 ? c : -1;
}

// Returns the offset just past the first match, counted from the read position, which does not
// move; 0 means not found. In "abc\r\nrest" the text "\r\n" gives 3 + 2 = 5, the bytes to read to
// get past it.
QRX_EXPORT int32_t tavrfindstrr(tavriobuf* buf, const char* text) {
  CHECK_BUF(buf, 0);
  if (text == nullptr || text[0] == '\0' || buf->pInpos == nullptr) return 0;
  const char* hit = vpi_memstr(buf->pInpos, text, buf->nInlen);
  if (hit == nullptr) return 0;
  return static_cast<int32_t>(hit - reinterpret_cast<char*>(buf->pInpos) + strlen(text));
}

QRX_EXPORT int32_t tavrfindcharr(tavriobuf* buf, int c) {
  CHECK_BUF(buf, 0);
  const char text[2] = {static_cast<char>(c), '\0'};
  // A zero byte would make an empty search text, which tavrfindstrr answers with 0, so it is
  // looked up with memchr under the same past-the-match rule.
  if (c == 0) {
    if (buf->pInpos == nullptr) return 0;
    const void* hit = memchr(buf->pInpos, 0, static_cast<size_t>(buf->nInlen));
    return hit ? static_cast<int32_t>(static_cast<const unsigned char*>(hit) - buf->pInpos + 1) : 0;
  }
  return tavrfindstrr(buf, text);
}

// Reads up to the delimiter and returns the bytes placed in `dst`, with no NUL added. Option bit 1
// stores the delimiter after the data if it fits; bit 2 takes it out of the window. For
// "abc\r\nrest", size 100 and option 2, k is 5 and d is 2, so 3 bytes are placed and "rest"
// remains.
QRX_EXPORT int32_t tavrreaddelim(tavriobuf* buf, void* dst, int32_t size, const char* delimiter,
                                 int options) {
  CHECK_BUF(buf, 0);
  if (dst == nullptr || size < 0) return 0;
  const int32_t k = tavrfindstrr(buf, delimiter);
  int32_t d = delimiter ? static_cast<int32_t>(strlen(delimiter)) : 0;
  int32_t got;
  if (k > 0 && k <= size) {
    got = tavrread(buf, dst, k - d);
  } else {
    got = tavrread(buf, dst, size);
    // Here `size` cut the piece short and the delimiter lies further on, so d = 0 turns both
    // options off. At k = size + 1 a one-byte delimiter comes right after the data: "abcd;" with
    // size 4 reads "abcd", and option 2 can still consume the ";".
    if (k > size + 1) d = 0;
  }
  if (got < 0) got = 0;
  int32_t placed = got;
  if ((options & 1) && d > 0 && got + d <= size) {
    memcpy(static_cast<char*>(dst) + got, delimiter, static_cast<size_t>(d));
    placed += d;
  }
  if ((options & 2) && d > 0) {
    int32_t taken = 0;
    bool matched = true;
    for (int32_t i = 0; i < d; ++i) {
      const int c = tavrreadchar(buf);
      if (c < 0) {
        matched = false;
        break;
      }
      // Counted before the comparison, so that a byte that does not match is put back too.
      ++taken;
      if (c != static_cast<unsigned char>(delimiter[i])) {
        matched = false;
        break;
      }
    }
    if (!matched) tavrunread(buf, taken);
  }
  return placed;
}

// Picks the delimiter whose first match ends earliest; on a tie the one listed first stays. When
// none is found, the first entry is passed on and tavrreaddelim reads up to `size` bytes.
QRX_EXPORT int32_t tavrreaddelims(tavriobuf* buf, void* dst, int32_t size,
                                  const char* const* delimiters, int count, int options) {
  CHECK_BUF(buf, 0);
  if (delimiters == nullptr || count <= 0) return 0;
  int best = 0;
  int32_t bestEnd = 0;
  for (int i = 0; i < count; ++i) {
    const int32_t k = tavrfindstrr(buf, delimiters[i]);
    if (k > 0 && (bestEnd == 0 || k < bestEnd)) {
      best = i;
      bestEnd = k;
    }
  }
  return tavrreaddelim(buf, dst, size, delimiters[best], options);
}

// Appends all `n` bytes and returns `n`, or returns -1 with the contents unchanged. A negative `n`
// removes bytes from the end instead and returns minus the number removed.
QRX_EXPORT int32_t tavrwrite(tavriobuf* buf, const void* data, int32_t n) {
  CHECK_BUF(buf, -1);
  if (n < 0) return -tavrunwrite(buf, -n);
  if (n == 0) return 0;
  // Added in 64 bits, since two int32_t values can overflow their own type.
  const int64_t needed = static_cast<int64_t>(buf->nOutlen) + n;
  if (needed > buf->nOutsize) {
    // For 1 byte this gives (1 + 0) / 1024 + 1 = 1 block, 1024 bytes; for 1024 bytes, 1280 / 1024
    // + 1 = 2 blocks, 2048. If that much is refused, the exact size is tried.
    const int64_t grown = ((needed + needed / 4) / 1024 + 1) * 1024;
    if (!Reserve(buf, grown) && !Reserve(buf, needed)) return -1;
  }
  // Null data is a request for `n` zero bytes.
  if (data != nullptr) memcpy(buf->pOutbuf + buf->nOutlen, data, static_cast<size_t>(n));
  else memset(buf->pOutbuf + buf->nOutlen, 0, static_cast<size_t>(n));
  buf->nOutlen += n;
  return n;
}

QRX_EXPORT int32_t tavrunwrite(tavriobuf* buf, int32_t n) {
  CHECK_BUF(buf, 0);
  if (n <= 0) return 0;
  const int32_t k = n < buf->nOutlen ? n : buf->nOutlen;
  buf->nOutlen -= k;
  return k;
}

QRX_EXPORT int32_t tavrwritestr(tavriobuf* buf, const char* text) {
  CHECK_BUF(buf, -1);
  return text ? tavrwrite(buf, text, static_cast<int32_t>(strlen(text))) : 0;
}

QRX_EXPORT int32_t tavrwritew(tavriobuf* dst, tavriobuf* src) {
  CHECK_BUF(dst, -1);
  if (src == nullptr) {
    LogAssert(GetGlobalLog(), 0, "source", "adptio", __LINE__);
    return -1;
  }
  return tavrwrite(dst, src->pOutbuf, src->nOutlen);
}

// Makes room for `n` more bytes, without the extra quarter, and returns the free space. On failure
// the result is minus the shortfall: a caller's 16-byte block holding 10, asked for 10 more, gives
// 16 - 20 = -4.
QRX_EXPORT int32_t tavrwritesize(tavriobuf* buf, int32_t n) {
  CHECK_BUF(buf, 0);
  const int64_t needed = static_cast<int64_t>(buf->nOutlen) + n;
  if (!Reserve(buf, needed)) return static_cast<int32_t>(buf->nOutsize - needed);
  return buf->nOutsize - buf->nOutlen;
}

// Appends from the file's current position to its end and returns the byte count. On -1, blocks
// appended before the error stay in the buffer.
QRX_EXPORT int32_t tavrwritefp(tavriobuf* buf, FILE* file) {
  CHECK_BUF(buf, -1);
  if (file == nullptr) return -1;
  unsigned char block[4096];
  int32_t total = 0;
  while (true) {
    const size_t n = fread(block, 1, sizeof block, file);
    if (n > 0 && tavrwrite(buf, block, static_cast<int32_t>(n)) < 0) return -1;
    total += static_cast<int32_t>(n);
    // A short block means end of file or an error, and ferror tells which. A file of exactly 4096
    // bytes needs a second, empty read to get here.
    if (n < sizeof block) return ferror(file) ? -1 : total;
  }
}

QRX_EXPORT int32_t tavrwritefpx(tavriobuf* buf, FILE* file) {
  CHECK_BUF(buf, -1);
  if (file == nullptr) return -1;
  if (fseek(file, 0, SEEK_END) == 0) {
    const long size = ftell(file);
    // Reserving the size up front saves repeated growth. Its result can be ignored, because
    // tavrwrite asks for the room again and reports a failure.
    if (size > 0 && size < INT32_MAX) tavrwritesize(buf, static_cast<int32_t>(size));
    rewind(file);
  }
  return tavrwritefp(buf, file);
}

namespace {

// One file of a folder held, as tavrwritef writes a file named by a path.
int32_t WriteEntry(tavriobuf* buf, const sysio::Folder& folder, const char* name) {
  const sysio::Opened o = folder.OpenFile(name, sysio::ForInput());
  if (!o.ok()) return -1;
  FILE* f = fdopen(o.fd, "rb");
  // Without a stream nothing else owns the descriptor; after success fclose closes it as well.
  if (f == nullptr) {
    (void)close(o.fd);  // opened for reading: nothing to lose
    return -1;
  }
  const int32_t n = tavrwritefpx(buf, f);
  (void)fclose(f);  // opened for reading: nothing to lose
  return n;
}

}  // namespace

QRX_EXPORT int32_t tavrwritef(tavriobuf* buf, const char* path) {
  CHECK_BUF(buf, -1);
  // A data file, possibly in a folder others can write: a regular file
  // reached without a link, never a pipe.
  FILE* f = path ? sysio::OpenStream(path, sysio::ForInput(), "rb", nullptr) : nullptr;
  if (f == nullptr) return -1;
  const int32_t n = tavrwritefpx(buf, f);
  (void)fclose(f);  // opened for reading: nothing to lose
  return n;
}

QRX_EXPORT int32_t tavrwritefpvpi(tavriobuf* buf, FILE* file) { return tavrwritefp(buf, file); }
QRX_EXPORT int32_t tavrwritefpxvpi(tavriobuf* buf, FILE* file) { return tavrwritefpx(buf, file); }

// Reads until read returns 0, so short reads from a pipe are fine. An error after some data
// returns the count so far, and -1 appears only when nothing was appended. The descriptor stays
// open.
QRX_EXPORT int32_t tavrwritefpfd(tavriobuf* buf, int fd) {
  CHECK_BUF(buf, -1);
  unsigned char block[4096];
  int32_t total = 0;
  while (true) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n < 0) return total == 0 ? -1 : total;
    if (n == 0) return total;
    if (tavrwrite(buf, block, static_cast<int32_t>(n)) < 0) return total == 0 ? -1 : total;
    total += static_cast<int32_t>(n);
  }
}

QRX_EXPORT int32_t tavrwritemf(tavriobuf* buf, const char* pattern) {
  CHECK_BUF(buf, -1);
  char dir[ADPT_PATH_MAX], name[ADPT_PATH_MAX], ext[ADPT_PATH_MAX];
  _splitpath(pattern, nullptr, dir, name, ext);
  std::string directory(dir[0] != '\0' ? dir : ".");
  // The length test keeps "/" itself from becoming empty.
  if (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  const std::string filePattern = std::string(name) + ext;
  // The folder is reached once along a trusted path and its files are
  // opened in it: a folder on the way swapped for a link meanwhile cannot
  // send the reads to another folder's files.
  const sysio::Folder folder = sysio::Folder::Open(directory);
  DIR* d = folder.ok() ? folder.List() : nullptr;
  if (d == nullptr) return -3;
  int32_t total = 0;
  // readdir gives no sorted order, so the files' contents may follow each other in any order.
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (sysio::IsBookkeepingName(e->d_name)) continue;  // the server's records, an input being removed
    if (vpiCompareWildcard(filePattern.c_str(), -1, e->d_name, -1) != 0) continue;
    const int32_t n = WriteEntry(buf, folder, e->d_name);
    if (n < 0) {
      closedir(d);
      return n;
    }
    total += n;
  }
  closedir(d);
  return total;
}

// Writes without consuming: the buffer stays as it was. A null buffer returns this fixed number
// and, unlike most calls here, logs nothing.
QRX_EXPORT int32_t tavriodumpw(FILE* file, tavriobuf* buf) {
  if (buf == nullptr) return -2147483647;
  return Dump(file, buf->pOutbuf, buf->nOutlen);
}
QRX_EXPORT int32_t tavriodumpwvpi(FILE* file, tavriobuf* buf) { return tavriodumpw(file, buf); }

QRX_EXPORT int32_t tavriodumpr(FILE* file, tavriobuf* buf) {
  if (buf == nullptr) return -2147483647;
  // Only the unread part goes out, starting at the read position.
  return Dump(file, buf->pInpos, buf->nInlen);
}
QRX_EXPORT int32_t tavriodumprvpi(FILE* file, tavriobuf* buf) { return tavriodumpr(file, buf); }

// Passes on the result of a single write, which may cover fewer bytes than asked; there is no
// second attempt as in Dump.
QRX_EXPORT long tavriodumpwfd(int fd, tavriobuf* buf) {
  if (buf == nullptr) return -1;
  return write(fd, buf->pOutbuf, static_cast<size_t>(buf->nOutlen));
}

QRX_EXPORT long tavriodumprfd(int fd, tavriobuf* buf) {
  if (buf == nullptr) return -1;
  return write(fd, buf->pInpos, static_cast<size_t>(buf->nInlen));
}

}  // extern "C"
