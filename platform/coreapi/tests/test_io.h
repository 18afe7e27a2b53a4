// A small I/O table for driving the engine in tests: plain files for file
// kinds, memory for echo (type 4) and adapter kinds, an optional map image
// served from memory, an event log of every call in order, and switches to
// make an open, a write or the end of a burst fail.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tavrio.h"

namespace qrx::coreapi::test {

class TestIo {
 public:
  TestIo();
  ~TestIo();
  TestIo(const TestIo&) = delete;
  TestIo& operator=(const TestIo&) = delete;

  TavrIO* Table() { return &table_; }

  // Echo inputs handed to type-4 input opens, in order.
  std::vector<std::string> echoInputs;
  // Adapter inputs (types 5, 6, >= 100) by path: one piece per burst.
  std::map<std::string, std::vector<std::string>> adapterBursts;
  // Map images served for a path instead of the file system.
  std::map<std::string, std::string> mapImages;
  // Failure switches.
  std::string failOpenPath;        // open/creat of this path returns -1
  std::string failWritePath;       // writes to this path return -1
  int32_t endBurstAnswer = 0;      // EndBurst returns this

  // Every call in order: "open <path>", "creat <path>", "endcard <path>",
  // "endburst <status> <flag>", "close <path>", "ecs", "lcs".
  std::vector<std::string> events;
  // EndCard arguments per call: path, bytes, cut, status.
  struct EndCardCall {
    std::string path;
    uint32_t bytes;
    int32_t cut;
    uint16_t status;
  };
  std::vector<EndCardCall> endCards;

  // Data collected by memory outputs (echo and adapter kinds), by path.
  std::map<std::string, std::string> memoryOutputs;

  // Handles opened and not yet closed.
  int OpenHandles() const;
  // Handles closed more than once (a fault of the caller).
  int DoubleCloses() const { return doubleCloses_; }

 private:
  struct Handle {
    std::string path;
    uint16_t type = 0;
    bool memory = false;
    bool closed = false;
    bool endOfData = false;
    int fd = -1;
    std::string data;  // memory handles
    size_t pos = 0;
    bool input = false;
  };
  struct State {
    TavrIOState base;  // first, so the engine's pointer converts back
    TestIo* self;
  };

  static TestIo& Self(TavrIOState* st) { return *reinterpret_cast<State*>(st)->self; }
  Handle* Get(int32_t h);
  int32_t Add(Handle h);
  int32_t DoOpen(const char* path, uint16_t type, uint16_t flags, bool create);

  static int32_t Open(TavrIOState*, const char*, uint16_t, uint16_t);
  static int32_t Creat(TavrIOState*, const char*, uint16_t, uint16_t);
  static int32_t Seek(TavrIOState*, int32_t, uint32_t, int32_t);
  static int32_t Read(TavrIOState*, int32_t, void*, uint32_t);
  static int32_t Write(TavrIOState*, int32_t, const void*, uint32_t);
  static int32_t Close(TavrIOState*, int32_t, int32_t);
  static int32_t EndCard(TavrIOState*, int32_t, uint32_t, int32_t, uint16_t);
  static int32_t EndBurst(TavrIOState*, int32_t, int32_t);
  static void Ecs();
  static void Lcs();

  TavrIO table_{};
  State state_{};
  std::vector<Handle> handles_;  // handle n is item n-1; item 0 reserved
  size_t echoNext_ = 0;
  std::map<std::string, size_t> adapterNext_;
  int doubleCloses_ = 0;
};

// Writes a file (whole) and reads one back; empty on failure.
void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);

// A fresh directory under the system temporary directory, removed at exit.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qrx::coreapi::test
