// tavriobuf: the byte buffer through which an adapter reads a card's data (a
// read window with a moving position) and builds the data it hands back (a
// write side that grows). No terminating NUL is kept on either side.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "qrx_export.h"

extern "C" {

static const uint32_t TAVRIO_OWNS_READ = 0x1;     // the read side is freed with the buffer
static const uint32_t TAVRIO_CALLER_WRITE = 0x2;  // the write side is the caller's block

// A zeroed struct is a valid empty buffer, and its write side allocates at the first write.
// Reading and writing use separate fields, so output can be built while input is still being read.
typedef struct tavriobuf {
  uint32_t flags;
  // Start of the read block, kept apart from the position for rewinding and freeing.
  unsigned char* pInbuf;
  // Next byte to read; pInpos - pInbuf equals nIntotal - nInlen.
  unsigned char* pInpos;
  // Bytes still unread, not the length of the block; it falls with each read and rises when bytes
  // are put back.
  int32_t nInlen;
  int32_t nIntotal;
  // Null until the first write or tavrallocw. Growth may move the block, so a pointer from
  // tavriogetptrw is good only until the next write.
  unsigned char* pOutbuf;
  int32_t nOutsize;
  // Bytes written, at most nOutsize; the next write starts here.
  int32_t nOutlen;
} tavriobuf;

QRX_EXPORT void _tavrio_init(tavriobuf* buf, const void* data, int32_t length);
QRX_EXPORT void _tavrio_initw(tavriobuf* buf);
QRX_EXPORT void _tavrio_initf(tavriobuf* buf, FILE* file);
QRX_EXPORT void _tavrio_reset(tavriobuf* buf);
QRX_EXPORT void _tavrio_move(tavriobuf* src, tavriobuf* dst);
QRX_EXPORT void tavrallocw(tavriobuf* buf, void* memory, int32_t size);
// The detach calls pass the block on without freeing it, whoever allocated it.
QRX_EXPORT void* tavriodetachw(tavriobuf* buf);
QRX_EXPORT void* tavriodetachwl(tavriobuf* buf, int32_t* length);
QRX_EXPORT void* tavriodetachwL(tavriobuf* buf, int64_t* length);
QRX_EXPORT void* tavriodetachwDW(tavriobuf* buf, uint32_t* length);
QRX_EXPORT void* tavriodetachr(tavriobuf* buf);
QRX_EXPORT void tavriokillw(tavriobuf* buf);
QRX_EXPORT void tavriokillr(tavriobuf* buf);
QRX_EXPORT void tavriokillrw(tavriobuf* buf);
QRX_EXPORT void* tavriogetptrr(tavriobuf* buf);
QRX_EXPORT void* tavriogetptrw(tavriobuf* buf);
QRX_EXPORT int32_t tavriolenr(tavriobuf* buf);
QRX_EXPORT int32_t tavriolenw(tavriobuf* buf);

QRX_EXPORT int32_t tavrread(tavriobuf* buf, void* dst, int32_t n);
QRX_EXPORT int32_t tavrunread(tavriobuf* buf, int32_t n);
QRX_EXPORT int tavrreadchar(tavriobuf* buf);
QRX_EXPORT int32_t tavrfindstrr(tavriobuf* buf, const char* text);
QRX_EXPORT int32_t tavrfindcharr(tavriobuf* buf, int c);
// `options` is a bit set: 1 stores the delimiter in `dst`, 2 removes it from the window, 3 does
// both.
QRX_EXPORT int32_t tavrreaddelim(tavriobuf* buf, void* dst, int32_t size, const char* delimiter,
                                 int options);
QRX_EXPORT int32_t tavrreaddelims(tavriobuf* buf, void* dst, int32_t size,
                                  const char* const* delimiters, int count, int options);

// The result is `n` or -1, never a partial count.
QRX_EXPORT int32_t tavrwrite(tavriobuf* buf, const void* data, int32_t n);
QRX_EXPORT int32_t tavrunwrite(tavriobuf* buf, int32_t n);
QRX_EXPORT int32_t tavrwritestr(tavriobuf* buf, const char* text);
QRX_EXPORT int32_t tavrwritew(tavriobuf* dst, tavriobuf* src);
QRX_EXPORT int32_t tavrwritesize(tavriobuf* buf, int32_t n);
QRX_EXPORT int32_t tavrwritefp(tavriobuf* buf, FILE* file);
QRX_EXPORT int32_t tavrwritefpx(tavriobuf* buf, FILE* file);
QRX_EXPORT int32_t tavrwritef(tavriobuf* buf, const char* path);
QRX_EXPORT int32_t tavrwritefpvpi(tavriobuf* buf, FILE* file);
QRX_EXPORT int32_t tavrwritefpxvpi(tavriobuf* buf, FILE* file);
QRX_EXPORT int32_t tavrwritefpfd(tavriobuf* buf, int fd);
QRX_EXPORT int32_t tavrwritemf(tavriobuf* buf, const char* pattern);

// The FILE* dumps return 0 on success and a negative number otherwise, whereas the two descriptor
// versions return what write returned.
QRX_EXPORT int32_t tavriodumpw(FILE* file, tavriobuf* buf);
QRX_EXPORT int32_t tavriodumpwvpi(FILE* file, tavriobuf* buf);
QRX_EXPORT int32_t tavriodumpr(FILE* file, tavriobuf* buf);
QRX_EXPORT int32_t tavriodumprvpi(FILE* file, tavriobuf* buf);
QRX_EXPORT long tavriodumpwfd(int fd, tavriobuf* buf);
QRX_EXPORT long tavriodumprfd(int fd, tavriobuf* buf);

}  // extern "C"
