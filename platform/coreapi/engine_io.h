// The engine's side of the I/O table: one object per run (or per map read)
// that calls the TavrIO slots by position, refuses a missing slot instead of
// jumping through a null pointer, and writes each call to the journal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavrio.h"

namespace qrx::coreapi {

class EngineIo {
 public:
  // who: the journal tag of the caller ("L" or "R<n>").
  EngineIo(TavrIO* io, std::string who) : io_(io), who_(std::move(who)) {}

  // True when the table has a state and every slot a run needs.
  bool CanRun() const;
  // True when the slots needed to read a map file are present.
  bool CanReadMap() const;

  TavrIOState* State() const { return io_ ? io_->lpState : nullptr; }
  const std::string& Who() const { return who_; }

  int32_t Open(const std::string& path, uint16_t type, uint16_t flags);
  int32_t Creat(const std::string& path, uint16_t type, uint16_t flags);
  int32_t Seek(int32_t h, uint32_t offset, int32_t whence);
  int32_t Read(int32_t h, void* buffer, uint32_t length);
  // Writes all of data; returns false when the slot reports a short write.
  bool WriteAll(int32_t h, const std::string& data) { return WriteAll(h, data.data(), data.size()); }
  bool WriteAll(int32_t h, const char* data, size_t size);
  int32_t Close(int32_t h, int32_t mode);
  int32_t EndCard(int32_t h, uint32_t bytes, int32_t cut, uint16_t status);
  int32_t EndBurst(int32_t status, int32_t flag);
  // What the run's state (slot 12) says of an input handle's data after a
  // fetch: exhausted (the runtime marks an adapter input so when its fetch
  // found no more) and the records the adapter reported for it. nullopt
  // when the state keeps no item for the handle, as a caller's own table
  // may not.
  struct InputMark {
    bool exhausted;
    uint32_t records;
  };
  std::optional<InputMark> InputState(int32_t h) const;
  void Enter();  // slot 10, when present
  void Leave();  // slot 11, when present

 private:
  void Note(const std::string& call, const std::string& result) const;

  TavrIO* io_;
  std::string who_;
};

}  // namespace qrx::coreapi
