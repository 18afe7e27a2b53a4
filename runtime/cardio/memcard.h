// Data of a memory handle (echo data, adapter data, work files and audit logs
// kept in memory) as a list of pieces. Appends fill the spare room of the
// last piece, which grows geometrically (doubling; large blocks are remapped,
// not copied), so many small writes cost linear time and usually leave a
// single piece. A piece that is not the handle's own (caller data) is never
// grown: the next bytes start a new piece. At end of card the pieces are
// joined into one buffer; a single owned piece is taken over without a copy.
//
// Ownership: a piece whose dwPieceCap is not 0 belongs to the handle; a piece
// with dwPieceCap 0 is someone else's (the caller's echo data, or the handle's
// own lpBuffer) and is never freed or grown here.
// Threads: the run's thread only.
#ifndef QRX_RUNTIME_CARDIO_MEMCARD_H
#define QRX_RUNTIME_CARDIO_MEMCARD_H

#include <cstdint>

#include "tavrio.h"

namespace qrx::cardio {

// Writes len bytes at the handle's position (appending or overwriting),
// advances the position and the size. False when memory ran out or the write
// would change data the handle does not own.
bool MemWrite(TavrIOHandle& h, const void* data, uint64_t len);

// Reads up to len bytes from the handle's position; returns the count.
uint64_t MemRead(TavrIOHandle& h, void* buffer, uint64_t len);

// Adds a piece the handle does not own (caller data); false on no memory.
bool MemAddForeignPiece(TavrIOHandle& h, char* data, uint64_t len);

// Joins the pieces into lpBuffer and leaves one piece over it. With no pieces
// lpBuffer becomes NULL. False when memory ran out (nothing is lost then).
bool MemAssemble(TavrIOHandle& h);

// Cuts the data to length bytes (never grows it); the position follows.
void MemTruncate(TavrIOHandle& h, uint64_t length);

// Frees the pieces the handle owns (never lpBuffer) and the piece list.
void MemFreePieces(TavrIOHandle& h);

// Frees lpBuffer when the I/O layer owns it and nobody took it over.
void MemFreeBuffer(TavrIOHandle& h);

}  // namespace qrx::cardio

#endif
