// Input card reading (see input_reader.h).
#include "input_reader.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>

#include "tavrio.h"

namespace qrx::coreapi {

namespace {

constexpr uint32_t kChunk = 64 * 1024;

bool IsAdapterKind(uint16_t t) { return t == 5 || t == 6 || t >= 100; }

InputReader::Mode ChooseMode(uint16_t type, bool integral, int32_t fetch) {
  // Echo data and adapter-filled files are handed over whole by the runtime.
  if (integral || type == TAVRIO_ECHO || type == TAVRIO_FILLED_FILE) return InputReader::Mode::Whole;
  if (IsAdapterKind(type)) return InputReader::Mode::AdapterBurst;
  return fetch > 0 ? InputReader::Mode::FileBurst : InputReader::Mode::Whole;
}

}  // namespace

InputReader::InputReader(int32_t handle, uint16_t type, bool integral, int32_t fetch,
                         std::string terminator)
    : handle_(handle),
      mode_(ChooseMode(type, integral, fetch)),
      fetch_(fetch > 0 ? static_cast<size_t>(fetch) : 0),
      terminator_(terminator.empty() ? std::string("\n") : std::move(terminator)) {}

bool InputReader::ReadChunk(EngineIo& io) {
  // Reads into a per-thread block and appends only what arrived: growing the
  // carry by a whole chunk first would clear 64 KB for every read, however
  // small the file.
  thread_local std::unique_ptr<char[]> block;
  if (!block) block = std::make_unique<char[]>(kChunk);
  int32_t n = io.Read(handle_, block.get(), kChunk);
  if (n < 0) return false;
  if (n == 0) eof_ = true;
  carry_.append(block.get(), static_cast<size_t>(n));
  return true;
}

uint32_t InputReader::CountRecords(const std::string& data) const {
  uint32_t n = 0;
  size_t pos = 0, last = 0;
  while ((pos = data.find(terminator_, pos)) != std::string::npos) {
    ++n;
    pos += terminator_.size();
    last = pos;
  }
  return last < data.size() ? n + 1 : n;  // an unterminated tail is a record too
}

bool InputReader::ReadWhole(EngineIo& io) {
  carry_.clear();
  eof_ = false;
  while (!eof_)
    if (!ReadChunk(io)) return false;
  data_.swap(carry_);
  carry_.clear();
  if (data_.size() > std::numeric_limits<uint32_t>::max()) return false;
  bytesUsed_ = static_cast<uint32_t>(data_.size());
  records_ = CountRecords(data_);
  return true;
}

bool InputReader::ReadRecords(EngineIo& io) {
  size_t found = 0, used = 0, scan = 0;
  for (;;) {
    size_t p;
    while (found < fetch_ && (p = carry_.find(terminator_, scan)) != std::string::npos) {
      scan = used = p + terminator_.size();
      ++found;
    }
    if (found == fetch_ || eof_) break;
    if (!ReadChunk(io)) return false;
  }
  if (found < fetch_) used = carry_.size();  // the last burst takes the rest
  // Knowing whether more data follows decides the cut flag and the bursts.
  if (used == carry_.size() && !eof_ && !ReadChunk(io)) return false;
  data_ = carry_.substr(0, used);
  carry_.erase(0, used);
  done_ = eof_ && carry_.empty();
  cut_ = done_ ? 0 : 1;
  bytesUsed_ = static_cast<uint32_t>(used);
  records_ = CountRecords(data_);
  return true;
}

bool InputReader::ReadBurst(EngineIo& io, int burst) {
  if (handle_ == 0) return ClearBurst();  // a card the map does without
  switch (mode_) {
    case Mode::Whole:
      // Later bursts see the same whole data again.
      return burst == 0 ? ReadWhole(io) : true;
    case Mode::AdapterBurst: {
      if (done_) return ClearBurst();
      if (!ReadWhole(io)) return false;
      cut_ = 1;  // asks the runtime to fetch the next burst from the adapter
      // Empty data alone cannot tell an empty message from none: the
      // runtime, which made the fetch, can. Empty data is the end unless
      // the runtime says more follows and the adapter reported a record for
      // it (an empty message); an adapter that brings nothing, not even a
      // record, cannot keep the map running for ever. A table whose state
      // cannot say leaves the old reading (empty data is the end).
      const auto mark = io.InputState(handle_);
      atEnd_ = mark ? mark->exhausted || (data_.empty() && mark->records == 0) : data_.empty();
      return true;
    }
    case Mode::FileBurst:
      if (done_) return ClearBurst();
      if (!ReadRecords(io)) return false;
      atEnd_ = done_;
      return true;
  }
  return false;
}

bool InputReader::ClearBurst() {
  atEnd_ = true;
  data_.clear();
  bytesUsed_ = 0;
  records_ = 0;
  cut_ = 0;
  return true;
}

void InputReader::AfterEndCard(int32_t endCardResult) {
  // An adapter ends its bursts through the runtime; empty data at its end
  // ends them too (where the state cannot say, any empty fetch does).
  if (mode_ == Mode::AdapterBurst && (endCardResult == 1 || (data_.empty() && atEnd_))) done_ = true;
}

void InputReader::BeginStream() {
  streamed_ = true;
  streamBytes_ = matchEnd_ = 0;
  edge_.clear();
  records_ = 0;
  bytesUsed_ = 0;
}

// Counts terminators as CountRecords does over the whole data: left to
// right, never overlapping, including one that spans two chunks.
bool InputReader::CountStreamed(const char* data, size_t size) {
  const std::string& t = terminator_;
  std::string_view chunk(data, size);
  size_t from = 0;  // where the search in this chunk starts
  if (!edge_.empty()) {
    std::string joined = edge_ + std::string(chunk.substr(0, t.size() - 1));
    size_t p = joined.find(t);
    if (p != std::string::npos && p < edge_.size()) {
      ++records_;
      from = p + t.size() - edge_.size();
      matchEnd_ = streamBytes_ + from;
    }
  }
  for (size_t p; (p = chunk.find(t, from)) != std::string_view::npos; from = p + t.size()) {
    ++records_;
    matchEnd_ = streamBytes_ + p + t.size();
  }
  streamBytes_ += size;
  // Bytes after the last terminator that could still begin one.
  size_t keepFrom = std::max<uint64_t>(matchEnd_, streamBytes_ - std::min<uint64_t>(streamBytes_, t.size() - 1));
  size_t keep = static_cast<size_t>(streamBytes_ - keepFrom);
  edge_ = keep <= size ? std::string(chunk.substr(size - keep)) : edge_.substr(edge_.size() - (keep - size)) + std::string(chunk);
  return streamBytes_ <= std::numeric_limits<uint32_t>::max();
}

void InputReader::EndStream() {
  if (matchEnd_ < streamBytes_) ++records_;  // an unterminated tail is a record too
  bytesUsed_ = static_cast<uint32_t>(streamBytes_);
}

bool InputReader::HasMore() const { return handle_ != 0 && mode_ != Mode::Whole && !done_; }

}  // namespace qrx::coreapi
