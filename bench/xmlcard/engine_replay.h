// Measures the stand-in engine's report writing apart from the XML card
// layer: a recording pass puts wrappers in front of the engine's four report
// callbacks (simple item, begin object, value record, end object) and keeps
// every call with its arguments and the bytes the layer put into value
// records; a replay then makes the same calls straight on the engine, with no
// parse around them, so its time is the engine's share of a typed card.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/coreapi_xml.h"

namespace xmlbench {

class EngineReplay {
 public:
  // Offsets in the parser-information block: the callbacks start at +40.
  static constexpr size_t kCallbacks = 40, kSimple = 0x08, kBegin = 0x10, kValue = 0x18, kEnd = 0x20;

  using Simple = void (*)(void*, uint16_t, uint32_t, uint32_t);
  using Begin = int32_t (*)(void*, uint16_t, uint32_t, uint32_t);
  using Value = void* (*)(void*, const char*, int32_t, uint32_t, uint8_t, int32_t);
  using End = void (*)(void*, int32_t, uint32_t, int32_t);

  // Puts the wrappers in place of `inst`'s report callbacks; restore() puts
  // the engine's own back. Calls recorded so far are dropped.
  void install(CoreXmlInstance* inst);
  void restore();

  // Makes the recorded calls again on `inst`'s own callbacks (the card must
  // have been set again first, so that object ids count from the start).
  void replay(CoreXmlInstance* inst) const;
  size_t calls() const { return calls_.size(); }

 private:
  enum Kind : uint8_t { kItem, kBeginObj, kValueRec, kEndObj };
  struct Call {
    Kind kind;
    uint8_t flag;
    uint16_t type;
    uint32_t a, b;       // offset/length, offset/count, length, id/length
    int32_t c;           // value context, end's last argument
    uint32_t valueAt;    // value bytes recorded at the end after a value record
    uint32_t valueLen;
    uint8_t valueFlags;
  };
  static EngineReplay* active_;  // the engine finds its own instance through the
                                 // block, so the wrappers find the recorder here
  static void onSimple(void* h, uint16_t type, uint32_t ofs, uint32_t len);
  static int32_t onBegin(void* h, uint16_t type, uint32_t ofs, uint32_t count);
  static void* onValue(void* h, const char* text, int32_t zero, uint32_t len, uint8_t flag, int32_t ctx);
  static void onEnd(void* h, int32_t id, uint32_t len, int32_t one);

  char* block_ = nullptr;
  Simple simple_ = nullptr;
  Begin begin_ = nullptr;
  Value value_ = nullptr;
  End end_ = nullptr;
  void* pendingRecord_ = nullptr;  // the last value record handed out
  uint32_t pendingRoom_ = 0;       // and the bytes it has room for
  std::vector<Call> calls_;
  std::string values_;
};

}  // namespace xmlbench
