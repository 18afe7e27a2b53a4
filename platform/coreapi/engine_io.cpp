// Slot calls of the I/O table with journalling (see engine_io.h).
#include "engine_io.h"

#include <algorithm>

#include "journal.h"

namespace qrx::coreapi {

namespace {

// Widening to 64 bits prints both signed results such as -1 and large unsigned 32-bit lengths at
// their true value.
std::string Num(int64_t v) { return std::to_string(v); }

}  // namespace

// Neither the state nor the seek slot is required here, so a table may serve for reading a map and
// still fail CanRun.
bool EngineIo::CanReadMap() const {
  return io_ && io_->pfnOpen && io_->pfnRead && io_->pfnClose;
}

// The slots behind Enter and Leave are not checked, since both skip a missing one.
bool EngineIo::CanRun() const {
  return CanReadMap() && io_->lpState && io_->pfnCreat && io_->pfnSeek && io_->pfnWrite &&
         io_->pfnEndCard && io_->pfnEndBurst;
}

// Writes one line per call, for example "R1 seek h=3 offset=0 whence=2 -> 0".
void EngineIo::Note(const std::string& call, const std::string& result) const {
  if (JournalOn()) JournalWrite(who_ + " " + call + " -> " + result);
}

// A missing slot yields -1 and is journalled like a call that returned -1. The other wrappers that
// return a number do the same.
int32_t EngineIo::Open(const std::string& path, uint16_t type, uint16_t flags) {
  int32_t h = io_ && io_->pfnOpen ? io_->pfnOpen(io_->lpState, path.c_str(), type, flags) : -1;
  Note("open type=" + Num(type) + " flags=" + Num(flags) + " path=" + JournalQuote(path), Num(h));
  return h;
}

int32_t EngineIo::Creat(const std::string& path, uint16_t type, uint16_t flags) {
  int32_t h = io_ && io_->pfnCreat ? io_->pfnCreat(io_->lpState, path.c_str(), type, flags) : -1;
  Note("creat type=" + Num(type) + " flags=" + Num(flags) + " path=" + JournalQuote(path), Num(h));
  return h;
}

int32_t EngineIo::Seek(int32_t h, uint32_t offset, int32_t whence) {
  int32_t r = io_ && io_->pfnSeek ? io_->pfnSeek(io_->lpState, h, offset, whence) : -1;
  Note("seek h=" + Num(h) + " offset=" + Num(offset) + " whence=" + Num(whence), Num(r));
  return r;
}

int32_t EngineIo::Read(int32_t h, void* buffer, uint32_t length) {
  int32_t r = io_ && io_->pfnRead ? io_->pfnRead(io_->lpState, h, buffer, length) : -1;
  Note("read h=" + Num(h) + " len=" + Num(length), Num(r));
  return r;
}

// Empty data succeeds without any slot call, provided the write slot exists.
bool EngineIo::WriteAll(int32_t h, const char* data, size_t size) {
  if (!io_ || !io_->pfnWrite) return false;
  size_t done = 0;
  // Slots take 32-bit lengths; larger data goes in pieces.
  while (done < size) {
    // The limit of 1073741824 bytes also fits the slot's signed result, which is compared below.
    // 2684354560 bytes go as two full pieces and one of 536870912.
    uint32_t piece = static_cast<uint32_t>(std::min<size_t>(size - done, 1u << 30));
    int32_t r = io_->pfnWrite(io_->lpState, h, data + done, piece);
    Note("write h=" + Num(h) + " len=" + Num(piece), Num(r));
    // A short or failed write ends the loop without a retry; pieces already written stay in the
    // output.
    if (r != static_cast<int32_t>(piece)) return false;
    done += piece;
  }
  return true;
}

int32_t EngineIo::Close(int32_t h, int32_t mode) {
  int32_t r = io_ && io_->pfnClose ? io_->pfnClose(io_->lpState, h, mode) : -1;
  Note("close h=" + Num(h) + " mode=" + Num(mode), Num(r));
  return r;
}

int32_t EngineIo::EndCard(int32_t h, uint32_t bytes, int32_t cut, uint16_t status) {
  int32_t r = io_ && io_->pfnEndCard ? io_->pfnEndCard(io_->lpState, h, bytes, cut, status) : -1;
  Note("endcard h=" + Num(h) + " bytes=" + Num(bytes) + " cut=" + Num(cut) +
           " status=" + Num(status), Num(r));
  return r;
}

int32_t EngineIo::EndBurst(int32_t status, int32_t flag) {
  int32_t r = io_ && io_->pfnEndBurst ? io_->pfnEndBurst(io_->lpState, status, flag) : -1;
  Note("endburst status=" + Num(status) + " flag=" + Num(flag), Num(r));
  return r;
}

std::optional<EngineIo::InputMark> EngineIo::InputState(int32_t h) const {
  const TavrIOState* st = State();
  // Handles count from 1: with wHandles at 3, handles 1 to 3 are accepted and handle 3 reads
  // lpHandles[2].
  if (st == nullptr || st->lpHandles == nullptr || h < 1 || h > int32_t(st->wHandles)) return std::nullopt;
  const TavrIOHandle& item = st->lpHandles[h - 1];
  return InputMark{item.bEndOfData != 0, item.dwRecords};
}

// The note comes after the slot call here and before it in Leave, so both journal lines fall
// between the two calls. The "0" is fixed text, as no result is taken from the slot.
void EngineIo::Enter() {
  if (!io_ || !io_->pfnECS) return;
  io_->pfnECS();
  Note("ecs", "0");
}

void EngineIo::Leave() {
  if (!io_ || !io_->pfnLCS) return;
  Note("lcs", "0");
  io_->pfnLCS();
}

}  // namespace qrx::coreapi
