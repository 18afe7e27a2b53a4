// Memory handle data as a list of pieces (see memcard.h).
#include "runtime/cardio/memcard.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qrx::cardio {
namespace {

constexpr uint64_t kMinPiece = 4096;
constexpr uint64_t kMaxPiece = uint64_t(64) << 20;

bool ReserveSegments(TavrIOHandle& h, uint32_t need) {
  if (need <= h.dwSegCap) return true;
  uint32_t cap = std::max<uint32_t>(need, h.dwSegCap ? h.dwSegCap * 2 : 4);
  void* p = std::realloc(h.lpSegments, size_t(cap) * sizeof(TavrIOSegment));
  if (p == nullptr) return false;
  h.lpSegments = static_cast<TavrIOSegment*>(p);
  h.dwSegCap = cap;
  return true;
}

// Appends a new owned piece with room for at least len bytes.
TavrIOSegment* NewPiece(TavrIOHandle& h, uint64_t len) {
  if (!ReserveSegments(h, h.dwSegments + 1)) return nullptr;
  uint64_t cap = std::max(len, std::clamp(h.dwDataSize / 4, kMinPiece, kMaxPiece));
  char* piece = static_cast<char*>(std::malloc(cap));
  if (piece == nullptr && cap > len) piece = static_cast<char*>(std::malloc(cap = len));
  if (piece == nullptr) return nullptr;
  TavrIOSegment& s = h.lpSegments[h.dwSegments++];
  s.lpPiece = piece;
  s.dwPieceLen = 0;
  s.dwFirst = h.dwDataSize;
  s.dwLast = h.dwDataSize - 1;  // empty until bytes arrive
  s.dwPieceCap = cap;
  return &s;
}

// Grows the last piece in place (doubling) so that it holds len more bytes.
// Large blocks are moved by remapping, small ones are copied a logarithmic
// number of times, so n appends cost O(n) either way.
bool GrowLast(TavrIOSegment& last, uint64_t len) {
  uint64_t need = last.dwPieceLen + len;
  uint64_t cap = std::max(need, std::min(last.dwPieceCap * 2, last.dwPieceCap + kMaxPiece));
  void* p = std::realloc(last.lpPiece, cap);
  if (p == nullptr) return false;
  last.lpPiece = static_cast<char*>(p);
  last.dwPieceCap = cap;
  return true;
}

// Appends at the end of the data.
bool Append(TavrIOHandle& h, const char* data, uint64_t len) {
  if (len == 0) return true;
  TavrIOSegment* last = h.dwSegments ? &h.lpSegments[h.dwSegments - 1] : nullptr;
  bool owned = last != nullptr && last->dwPieceCap != 0;
  if (!owned || last->dwPieceCap - last->dwPieceLen < len) {
    if (!(owned && GrowLast(*last, len))) last = NewPiece(h, len);
  }
  if (last == nullptr) return false;
  std::memcpy(last->lpPiece + last->dwPieceLen, data, len);
  last->dwPieceLen += len;
  last->dwLast = last->dwFirst + last->dwPieceLen - 1;
  h.dwDataSize += len;
  return true;
}

// Index of the piece holding offset pos (pieces are ordered and contiguous).
uint32_t FindPiece(const TavrIOHandle& h, uint64_t pos) {
  uint32_t lo = 0, hi = h.dwSegments;
  while (hi - lo > 1) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (h.lpSegments[mid].dwFirst <= pos) lo = mid; else hi = mid;
  }
  return lo;
}

bool RangeIsOwned(const TavrIOHandle& h, uint64_t pos, uint64_t end) {
  for (uint32_t i = FindPiece(h, pos); i < h.dwSegments && h.lpSegments[i].dwFirst < end; ++i) {
    const TavrIOSegment& s = h.lpSegments[i];
    if (s.dwPieceCap == 0 && s.lpPiece != h.lpBuffer) return false;
    if (s.lpPiece == h.lpBuffer && (h.bHandedOver || !h.bOwnsBuffer)) return false;
  }
  return true;
}

void Overwrite(TavrIOHandle& h, uint64_t pos, const char* data, uint64_t len) {
  for (uint32_t i = FindPiece(h, pos); len > 0 && i < h.dwSegments; ++i) {
    TavrIOSegment& s = h.lpSegments[i];
    uint64_t off = pos - s.dwFirst;
    uint64_t n = std::min(len, s.dwPieceLen - off);
    std::memcpy(s.lpPiece + off, data, n);
    pos += n;
    data += n;
    len -= n;
  }
}

}  // namespace

bool MemWrite(TavrIOHandle& h, const void* data, uint64_t len) {
  if (len == 0) return true;
  const char* bytes = static_cast<const char*>(data);
  uint64_t pos = std::min(h.dwDataPos, h.dwDataSize);
  uint64_t inside = std::min(len, h.dwDataSize - pos);
  if (inside > 0 && !RangeIsOwned(h, pos, pos + inside)) return false;
  // The part past the current end goes first so that a failure changes
  // nothing that was there before.
  if (!Append(h, bytes + inside, len - inside)) return false;
  if (inside > 0) Overwrite(h, pos, bytes, inside);
  h.dwDataPos = pos + len;
  return true;
}

uint64_t MemRead(TavrIOHandle& h, void* buffer, uint64_t len) {
  if (h.dwDataPos >= h.dwDataSize || h.dwSegments == 0) return 0;
  len = std::min(len, h.dwDataSize - h.dwDataPos);
  char* out = static_cast<char*>(buffer);
  uint64_t pos = h.dwDataPos, left = len;
  for (uint32_t i = FindPiece(h, pos); left > 0 && i < h.dwSegments; ++i) {
    const TavrIOSegment& s = h.lpSegments[i];
    uint64_t off = pos - s.dwFirst;
    uint64_t n = std::min(left, s.dwPieceLen - off);
    std::memcpy(out, s.lpPiece + off, n);
    out += n;
    pos += n;
    left -= n;
  }
  h.dwDataPos += len - left;
  return len - left;
}

bool MemAddForeignPiece(TavrIOHandle& h, char* data, uint64_t len) {
  if (!ReserveSegments(h, h.dwSegments + 1)) return false;
  TavrIOSegment& s = h.lpSegments[h.dwSegments++];
  s.lpPiece = data;
  s.dwPieceLen = len;
  s.dwFirst = h.dwDataSize;
  s.dwLast = h.dwDataSize + len - 1;
  s.dwPieceCap = 0;
  h.dwDataSize += len;
  return true;
}

void MemTruncate(TavrIOHandle& h, uint64_t length) {
  if (length >= h.dwDataSize) return;
  // Drop the pieces that start at or past the cut, then trim the last one.
  while (h.dwSegments > 0 && h.lpSegments[h.dwSegments - 1].dwFirst >= length) {
    TavrIOSegment& s = h.lpSegments[--h.dwSegments];
    if (s.dwPieceCap != 0 && s.lpPiece != h.lpBuffer) std::free(s.lpPiece);
  }
  if (h.dwSegments > 0) {
    TavrIOSegment& s = h.lpSegments[h.dwSegments - 1];
    s.dwPieceLen = length - s.dwFirst;
    s.dwLast = length - 1;
  }
  h.dwDataSize = length;
  h.dwDataPos = std::min(h.dwDataPos, length);
}

void MemFreePieces(TavrIOHandle& h) {
  for (uint32_t i = 0; i < h.dwSegments; ++i) {
    TavrIOSegment& s = h.lpSegments[i];
    if (s.dwPieceCap != 0 && s.lpPiece != h.lpBuffer) std::free(s.lpPiece);
  }
  std::free(h.lpSegments);
  h.lpSegments = nullptr;
  h.dwSegments = 0;
  h.dwSegCap = 0;
}

void MemFreeBuffer(TavrIOHandle& h) {
  if (h.bOwnsBuffer && !h.bHandedOver) std::free(h.lpBuffer);
  h.lpBuffer = nullptr;
  h.bOwnsBuffer = 0;
}

bool MemAssemble(TavrIOHandle& h) {
  if (h.dwSegments == 0) {
    if (h.bOwnsBuffer && !h.bHandedOver) std::free(h.lpBuffer);
    h.lpBuffer = nullptr;
    return true;
  }
  TavrIOSegment& first = h.lpSegments[0];
  if (first.lpPiece == nullptr || h.bHandedOver) {
    h.lpBuffer = first.lpPiece;
    h.bOwnsBuffer = 1;
    return true;
  }
  char* joined = nullptr;
  if (h.dwSegments == 1 && first.dwPieceCap != 0) {
    joined = first.lpPiece;  // one owned piece: take it over, no copy
  } else if (h.dwSegments == 1 && first.lpPiece == h.lpBuffer && h.bOwnsBuffer) {
    return true;  // already one buffer
  } else {
    joined = static_cast<char*>(std::malloc(std::max<uint64_t>(h.dwDataSize, 1)));
    if (joined == nullptr) return false;
    for (uint32_t i = 0; i < h.dwSegments; ++i) {
      const TavrIOSegment& s = h.lpSegments[i];
      if (s.dwPieceLen) std::memcpy(joined + s.dwFirst, s.lpPiece, s.dwPieceLen);
    }
  }
  char* old = (h.bOwnsBuffer && !h.bHandedOver) ? h.lpBuffer : nullptr;
  for (uint32_t i = 0; i < h.dwSegments; ++i) {
    TavrIOSegment& s = h.lpSegments[i];
    if (s.dwPieceCap != 0 && s.lpPiece != joined) std::free(s.lpPiece);
  }
  if (old != joined) std::free(old);
  h.lpBuffer = joined;
  h.bOwnsBuffer = 1;
  h.bCallerData = 0;  // the caller's piece is no longer referenced
  // One piece over the joined buffer keeps reads working after end of card.
  h.dwSegments = 1;
  first.lpPiece = joined;
  first.dwPieceLen = h.dwDataSize;
  first.dwFirst = 0;
  first.dwLast = h.dwDataSize - 1;
  first.dwPieceCap = 0;
  return true;
}

}  // namespace qrx::cardio
