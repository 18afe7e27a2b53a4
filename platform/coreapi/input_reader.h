// Reading one input card for a run: whole (integral cards, echo data, filled
// files) or burst by burst. File-like cards deliver a fixed number of records
// per burst, each ending with the card's terminator; bytes read ahead are
// carried to the next burst, so the engine never needs to seek back.
// Adapter cards deliver whatever the adapter fetched for the burst.
#pragma once

#include <cstdint>
#include <string>

#include "engine_io.h"

namespace qrx::coreapi {

class InputReader {
 public:
  enum class Mode { Whole, FileBurst, AdapterBurst };

  // type, integral and fetch come from the run's card array. Handle 0: a
  // card that could not be opened and that the map does without (empty in
  // every burst, at its end from the first).
  InputReader(int32_t handle, uint16_t type, bool integral, int32_t fetch,
              std::string terminator);

  // Reads this burst's data; false on a read error.
  bool ReadBurst(EngineIo& io, int burst);

  // Learns from the burst's EndCard answer (1: the input is at its end).
  void AfterEndCard(int32_t endCardResult);

  bool HasMore() const;
  // This burst's read found the input at its end: a file burst input read
  // to its last byte, or an adapter input the runtime marked exhausted or
  // that brought neither data nor a record. An adapter input that brought
  // an empty record and is not at its end (an empty message) is a burst of
  // empty data, not the end of the bursts.
  bool AtEnd() const { return atEnd_; }

  // Streaming a whole input instead of holding it (see stream_burst.h): the
  // first reading counts its bytes and records chunk by chunk.
  void BeginStream();
  bool CountStreamed(const char* data, size_t size);  // false past 4 GB
  void EndStream();
  bool Streamed() const { return streamed_; }
  // Bytes of this burst's data, held or streamed.
  uint64_t Size() const { return streamed_ ? bytesUsed_ : data_.size(); }
  int32_t Handle() const { return handle_; }
  const std::string& Data() const { return data_; }
  uint32_t BytesUsed() const { return bytesUsed_; }
  int32_t Cut() const { return cut_; }
  uint32_t Records() const { return records_; }
  Mode GetMode() const { return mode_; }

 private:
  bool ReadWhole(EngineIo& io);
  bool ReadRecords(EngineIo& io);
  bool ReadChunk(EngineIo& io);
  bool ClearBurst();  // an input already at its end in a later burst
  uint32_t CountRecords(const std::string& data) const;

  int32_t handle_;
  Mode mode_;
  size_t fetch_;
  std::string terminator_;
  std::string data_;    // this burst's data (whole cards: all of it)
  std::string carry_;   // bytes read ahead of this burst
  bool eof_ = false;
  bool done_ = false;   // no data for later bursts
  bool atEnd_ = false;  // this burst's read found no more data
  uint32_t bytesUsed_ = 0;
  int32_t cut_ = 0;
  uint32_t records_ = 0;
  bool streamed_ = false;
  uint64_t streamBytes_ = 0;
  uint64_t matchEnd_ = 0;  // stream offset just past the last terminator
  std::string edge_;       // last bytes of the stream after matchEnd_ (< terminator)
};

}  // namespace qrx::coreapi
