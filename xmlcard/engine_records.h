// Views of the mapping engine's records that reach the XML card layer behind
// EXITPARAM.lpInternal. The engine owns every one of them; the layer reads
// and writes single fields at fixed byte offsets and frees nothing. The
// offsets are an interface with the engine, so they are named here once and
// every other file goes through these accessors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "exitparam.h"

namespace xmlcard {

// Reads and writes of one field at a byte offset (unaligned-safe).
template <typename T>
inline T peek(const void* base, size_t ofs) {
  T v;
  std::memcpy(&v, static_cast<const char*>(base) + ofs, sizeof v);
  return v;
}
template <typename T>
inline void poke(void* base, size_t ofs, T v) {
  std::memcpy(static_cast<char*>(base) + ofs, &v, sizeof v);
}
inline char* at(void* base, size_t ofs) { return static_cast<char*>(base) + ofs; }

// tagExtParserInfo: the block of one validator call.
namespace pinfo {
constexpr size_t kInstanceSet = 8;       // InstanceSet*
constexpr size_t kDataHandle = 16;       // EngineDataHandle, inline
constexpr size_t kBaseOffset = 28;       // u32 start of the XML text in the card
constexpr size_t kValidation = 40;       // tagExternalValidationInfo
constexpr size_t kOutput = 280;          // output record; first u16 = card number
constexpr size_t kExternalParser = 360;  // tagExternalParser
}  // namespace pinfo

// The output record inside tagExtParserInfo (at pinfo::kOutput), as the
// engine stand-in lays it out: the type, the engine's markup buffers, the
// item data in and the buffer for escaped data out, and the four lengths
// through pointers. The data-out capacity lets the layer refuse escaped data
// that would not fit instead of writing past the engine's buffer.
namespace outrec {
constexpr size_t kType = 0;          // u16
constexpr size_t kStartBuf = 8;      // char*
constexpr size_t kEndBuf = 16;       // char*
constexpr size_t kDataIn = 24;       // const char*
constexpr size_t kDataOut = 32;      // char*
constexpr size_t kStartLen = 40;     // u32*: in the room, out the bytes written
constexpr size_t kEndLen = 48;       // u32*: the same for the end buffer
constexpr size_t kDataInLen = 56;    // u32*
constexpr size_t kDataOutLen = 64;   // u32*: bytes written are added
constexpr size_t kDataOutCap = 72;   // u32: room in the data-out buffer
}  // namespace outrec

// tagExternalValidationInfo, relative to its own start.
namespace vinfo {
constexpr size_t kRootType = 0;    // u16
constexpr size_t kCardIndex = 2;   // u16
constexpr size_t kSimpleItem = 0x08;
constexpr size_t kBeginObject = 0x10;
constexpr size_t kValueRecord = 0x18;
constexpr size_t kEndObject = 0x20;
constexpr size_t kElementName = 0x38;
constexpr size_t kNamespaceUri = 0x40;
constexpr size_t kCardNamespaces = 0x48;
constexpr size_t kAttributeName = 0x50;
constexpr size_t kRole = 0x68;
constexpr size_t kFormDefault = 0xb8;
constexpr size_t kRead = 0xc0;
constexpr size_t kSeek = 0xc8;
constexpr size_t kTell = 0xd0;
}  // namespace vinfo

// tagExternalParser.
namespace xparser {
constexpr size_t kLocation = 0;  // char* metadata location
constexpr size_t kKind = 10;     // i16, 1 = XML Schema
constexpr int16_t kKindSchema = 1;
}  // namespace xparser

// EngineDataHandle (inside tagExtParserInfo).
namespace handle {
constexpr size_t kInstanceSet = 0;
constexpr size_t kComponentsLeft = 16;
constexpr size_t kComponentIndex = 18;
constexpr size_t kPartition0 = 20;
constexpr size_t kPartition1 = 22;
}  // namespace handle

namespace iset {
constexpr size_t kMapSet = 0x808;
constexpr size_t kCardDescriptors = 0x818;  // 64-byte records, u16 id first
constexpr size_t kCurrentDescriptor = 0x820;
constexpr size_t kComponents = 0x830;
constexpr size_t kInputRecord = 0x840;      // pointer; name at +0x8ce
constexpr size_t kSyntaxRecord = 0x848;     // pointer: card record GetXmlSyntax reads
constexpr size_t kCounterChain = 0x888;     // pointer to a cell: first entry
constexpr size_t kOutputIndex = 0xc3c;      // i32, copied to 0xc44 and 0xc48
constexpr size_t kOutputIndexB = 0xc44;
constexpr size_t kOutputIndexC = 0xc48;
constexpr size_t kOutputCard = 0x2458;      // u16 current output card number
constexpr size_t kCardRecords = 0x870;      // 8072-byte records
constexpr size_t kLevelRecords = 0x8b8;     // 84-byte records
constexpr size_t kCardStatus = 0xb0c;       // u16
constexpr size_t kCurrentCard = 0xbc4;      // u16
constexpr size_t kCardCounterA = 0x2178;    // u16
constexpr size_t kCardCounterB = 0x2180;    // u16
constexpr size_t kMapFileName = 0x2218;     // text
constexpr size_t kLogFlags = 0x243a;        // bit 0: write the run log
constexpr size_t kHandlerSlot = 0x3760;
}  // namespace iset

namespace cdesc {
constexpr size_t kSize = 64;
constexpr size_t kId = 0;
constexpr size_t kValidation = 0x10;  // u16, non-zero: fixed scheme
constexpr size_t kFlags = 0x26;       // bit 0: error status 8, else 14
constexpr size_t kVerification = 0x2c;  // u8, 4 = off
}  // namespace cdesc

namespace crec {
constexpr size_t kSize = 8072;
constexpr size_t kOverride = 0x980;
constexpr size_t kInputName = 0x8ce;
constexpr size_t kInputFlags = 0x886;
constexpr size_t kCardOffset = 0x887;  // u8: card number base when kInputFlags bit 5
}  // namespace crec

namespace level {
constexpr size_t kSize = 84;
constexpr size_t kStatus = 0x18;
constexpr size_t kDocumentEnd = 0x28;
constexpr size_t kBaseOffset = 0x2c;
// The name of the encoding the parser read the card in (the one its values
// are in), zero-terminated; empty when the name does not fit.
constexpr size_t kEncoding = 0x30;
constexpr size_t kEncodingRoom = 36;
}  // namespace level

namespace mset {
constexpr size_t kCardDescriptors = 0x38;
constexpr size_t kTypes = 0x40;
constexpr size_t kCardNames = 0x1e8;
constexpr size_t kCardNameShift = 0x204;  // u16: record stride is 1 << this
constexpr size_t kLogFirst = 0x2d8;
constexpr size_t kLogLast = 0x2dc;
constexpr size_t kCardCount = 0x302;
constexpr size_t kDefaultCharset = 0x61a;
constexpr size_t kBridgeSlot = 0x12680;
}  // namespace mset

// EngineTypeRecord, 88 bytes.
namespace trec {
constexpr size_t kSize = 88;
constexpr size_t kParent = 0x04;
constexpr size_t kPartitionLink = 0x08;
constexpr size_t kPartitionWord0 = 0x0a;
constexpr size_t kFirstPartition = 0x0c;
constexpr size_t kOutFlags = 0x1e;  // bit 2 group, bit 7 (negative) no character set
constexpr size_t kFlags = 0x1f;   // bit 1 group with components, bit 7 partitioned
constexpr size_t kCharset = 0x21;
constexpr size_t kRole = 0x28;
constexpr size_t kImporter = 0x2a;
constexpr size_t kFirstComponent = 0x36;
constexpr size_t kComponentCount = 0x38;
constexpr size_t kGroupKind = 0x3c;  // bit 0 choice, bit 1 unordered
constexpr size_t kBits = 0x4e;       // mixed, abstract, substitution, xsi type
constexpr size_t kFormDefault = 0x4f;
}  // namespace trec

// EngineComponentRecord, 16 bytes.
namespace comp {
constexpr size_t kSize = 16;
constexpr size_t kType = 0;
constexpr size_t kRecoverable = 6;
constexpr size_t kMin = 8;
constexpr size_t kMax = 12;
}  // namespace comp

// Callback signatures, as the engine stand-in declares them
// (include/platform/coreapi_xml.h). The first argument is always the
// address of the EngineDataHandle.
using FnSimpleItem = void (*)(void*, uint16_t type, uint32_t ofs, uint32_t len);
using FnBeginObject = int32_t (*)(void*, uint16_t type, uint32_t ofs, uint32_t count);
using FnValueRecord = void* (*)(void*, const char* text, int32_t zero, uint32_t len,
                                uint8_t flag, int32_t ctx);
using FnEndObject = void (*)(void*, int32_t id, uint32_t len, int32_t one);
using FnTypeText = int32_t (*)(void*, uint16_t type, char* buf, int32_t cap);
using FnCardNamespaces = int32_t (*)(void*, void* cardDesc, char* buf, int32_t cap);
using FnRole = uint16_t (*)(void*, uint16_t type);
using FnFormDefault = int32_t (*)(void*, uint16_t type);
using FnRead = int32_t (*)(void*, void* buf, int32_t count);
using FnSeek = int32_t (*)(void*, int32_t ofs, int32_t whence);
using FnTell = int32_t (*)(void*);

// One validator call's block, with the accessors the layer uses.
class ParserInfo {
 public:
  explicit ParserInfo(void* block) : b_(static_cast<char*>(block)) {}
  void* raw() const { return b_; }
  void* instanceSet() const { return peek<void*>(b_, pinfo::kInstanceSet); }
  void* mapSet() const {
    void* is = instanceSet();
    return is ? peek<void*>(is, iset::kMapSet) : nullptr;
  }
  void* dataHandle() const { return b_ + pinfo::kDataHandle; }
  uint32_t baseOffset() const { return peek<uint32_t>(b_, pinfo::kBaseOffset); }
  void* validation() const { return b_ + pinfo::kValidation; }
  uint16_t rootType() const { return peek<uint16_t>(validation(), vinfo::kRootType); }
  uint16_t cardIndex() const { return peek<uint16_t>(validation(), vinfo::kCardIndex); }
  uint16_t outputCardNumber() const { return peek<uint16_t>(b_, pinfo::kOutput); }
  const char* location() const { return peek<const char*>(b_ + pinfo::kExternalParser, xparser::kLocation); }
  int16_t kind() const { return peek<int16_t>(b_ + pinfo::kExternalParser, xparser::kKind); }
  template <typename F>
  F callback(size_t slot) const { return peek<F>(validation(), slot); }

 private:
  char* b_;
};

// Engine per-instance record.
class InstanceView {
 public:
  explicit InstanceView(void* is) : p_(static_cast<char*>(is)) {}
  void* raw() const { return p_; }
  void* mapSet() const { return peek<void*>(p_, iset::kMapSet); }
  char* descriptors() const { return peek<char*>(p_, iset::kCardDescriptors); }
  char* currentDescriptor() const { return peek<char*>(p_, iset::kCurrentDescriptor); }
  uint16_t cardStatus() const { return peek<uint16_t>(p_, iset::kCardStatus); }
  void setCardStatus(uint16_t v) const { poke<uint16_t>(p_, iset::kCardStatus, v); }
  char* levelRecords() const { return peek<char*>(p_, iset::kLevelRecords); }
  uint16_t currentCard() const { return peek<uint16_t>(p_, iset::kCurrentCard); }
  uint16_t bridgeCardIndex() const {
    return static_cast<uint16_t>(peek<uint16_t>(p_, iset::kCardCounterA) +
                                 peek<uint16_t>(p_, iset::kCardCounterB) - 1);
  }
  const char* mapFileName() const { return p_ + iset::kMapFileName; }
  bool runLogWanted() const { return (peek<uint8_t>(p_, iset::kLogFlags) & 1) != 0; }
  char* inputRecord() const { return peek<char*>(p_, iset::kInputRecord); }
  char* cardRecords() const { return peek<char*>(p_, iset::kCardRecords); }
  void* handlerSlot() const { return p_ + iset::kHandlerSlot; }

  // Bit 0 of the current descriptor's flags selects card status 8, else 14.
  uint16_t rejectStatus() const {
    const char* d = currentDescriptor();
    return (d && (peek<uint8_t>(d, cdesc::kFlags) & 1)) ? 8 : 14;
  }
  bool verificationOff() const {
    const char* d = currentDescriptor();
    return d && peek<uint8_t>(d, cdesc::kVerification) == 4;
  }
  uint16_t validationWord() const {
    const char* d = currentDescriptor();
    return d ? peek<uint16_t>(d, cdesc::kValidation) : 0;
  }
  // The card record that belongs to the current descriptor (matched by id).
  char* currentCardRecord(uint16_t cardCount) const;

  // Marks the card rejected: status word and the first level record.
  void rejectCard() const {
    setCardStatus(rejectStatus());
    if (char* lv = levelRecords()) poke<uint8_t>(lv, level::kStatus, ' ');
  }

 private:
  char* p_;
};

inline char* InstanceView::currentCardRecord(uint16_t cardCount) const {
  char* all = descriptors();
  char* cur = currentDescriptor();
  char* recs = cardRecords();
  if (!all || !cur || !recs) return nullptr;
  uint16_t id = peek<uint16_t>(cur, cdesc::kId);
  for (uint16_t i = 0; i < cardCount; ++i)
    if (peek<uint16_t>(all + i * cdesc::kSize, cdesc::kId) == id) return recs + size_t{i} * crec::kSize;
  return nullptr;
}

}  // namespace xmlcard
