// The stand-in engine's writer of XML output cards: walks a card's type tree
// over the map's type and component records and asks the XML card layer's
// entries for the markup of each group and item (see coreapi_xml.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exitparam_text.h"
#include "platform/coreapi_xml.h"
#include "xml_encoding.h"
#include "xml_output.h"

namespace {

template <typename T>
void put(void* base, size_t ofs, T v) { std::memcpy(static_cast<char*>(base) + ofs, &v, sizeof v); }
template <typename T>
T get(const void* base, size_t ofs) { T v; std::memcpy(&v, static_cast<const char*>(base) + ofs, sizeof v); return v; }

constexpr size_t kOutput = 280, kTypeSize = 88, kCompSize = 16;

struct Writer {
  CoreXmlInstance* inst;
  const CoreXmlOutputEntries* entries;
  const char* const* values;
  const uint32_t* lengths;
  size_t count;
  EXITPARAM ep;
  char* out;
  std::vector<char> start, end, dataOut;
  uint32_t startLen = 0, endLen = 0, dataInLen = 0, dataOutLen = 0;
  std::string text;
  std::string why;  // the engine's own reason for stopping, if any
  bool failed = false;
  const std::vector<std::string>* sourceEncodings = nullptr;
  std::string converted;

  // The value of `type` in the output card's encoding: a value copied from
  // another card is converted from that card's encoding; false (the run
  // fails with the reason) when it cannot be.
  bool valueInOutputEncoding(uint16_t type, const char*& data, uint32_t& len) {
    if (!sourceEncodings || type >= sourceEncodings->size() || (*sourceEncodings)[type].empty() || len == 0)
      return true;
    if (text.empty()) {
      // The card's encoding shows in the markup written before the value.
      why = "-3 XML output: the encoding of card text copied into a card whose root is an item is not known";
      failed = true;
      return false;
    }
    const std::string to = qrx::coreapi::SniffXmlEncoding(text.data(), text.size());
    std::string reason;
    if (!qrx::coreapi::ConvertText((*sourceEncodings)[type], to, data, len, converted, reason)) {
      why = "-3 XML output: the value of type " + std::to_string(type) + " copied from the input card: " + reason;
      failed = true;
      return false;
    }
    data = converted.data();
    len = uint32_t(converted.size());
    return true;
  }

  char* is() { return static_cast<char*>(CoreXmlInstanceSet(inst)); }
  const char* typeRecord(uint16_t t) { return get<const char*>(get<char*>(is(), 0x808), 0x40) + size_t(t) * kTypeSize; }

  int call(CoreXmlExitEntry fn, uint16_t type, const char* data, uint32_t len) {
    uint32_t room = entries->markupRoom ? entries->markupRoom : 65536;
    start.assign(room, 0);
    end.assign(room, 0);
    dataOut.assign(size_t(len) * 12 + 16, 0);
    startLen = endLen = room;
    dataInLen = len;
    dataOutLen = 0;
    char* o = out;
    put<uint16_t>(o, 0, type);
    put<char*>(o, 8, start.data());
    put<char*>(o, 16, end.data());
    put<const char*>(o, 24, data);
    put<char*>(o, 32, dataOut.data());
    put<uint32_t*>(o, 40, &startLen);
    put<uint32_t*>(o, 48, &endLen);
    put<uint32_t*>(o, 56, &dataInLen);
    put<uint32_t*>(o, 64, &dataOutLen);
    put<uint32_t>(o, 72, uint32_t(dataOut.size()));
    int rc = fn(&ep);
    if (rc != 0) {
      failed = true;
    } else if (startLen == room && endLen == room) {
      // Every entry sets the lengths it is given; untouched lengths mean no
      // layer answered (its library could not be loaded), and the buffers
      // hold nothing to write.
      why = "-3 XML output: no answer from the XML card layer";
      failed = true;
      rc = -1;
    }
    return rc;
  }

  void walk(uint16_t type, int depth) {
    if (failed) return;
    if (depth > 256 || type == 0 || type >= CoreXmlInstanceTypeCount(inst)) {
      why = depth > 256 ? "-3 XML output: type tree deeper than 256"
                        : "-3 XML output: type " + std::to_string(type) + " is not declared";
      failed = true;
      return;
    }
    const char* rec = typeRecord(type);
    uint16_t first = get<uint16_t>(rec, 0x36), n = get<uint16_t>(rec, 0x38);
    if (n > 0) {
      put<int32_t>(is(), 0xc3c, int32_t(text.size()));
      if (call(entries->groupStart, type, nullptr, 0) != 0) return;
      int32_t back = get<int32_t>(is(), 0xc3c);
      if (back >= 0 && size_t(back) < text.size()) text.resize(size_t(back));
      text.append(start.data(), startLen);
      const char* comps = get<const char*>(is(), 0x830);
      for (uint16_t i = 0; i < n; ++i) walk(get<uint16_t>(comps + size_t(first + i) * kCompSize, 0), depth + 1);
      if (failed || call(entries->groupEnd, type, nullptr, 0) != 0) return;
      text.append(end.data(), endLen);
    } else {
      const char* data = type < count && values[type] ? values[type] : "";
      uint32_t len = type < count && values[type] ? lengths[type] : 0;
      if (!valueInOutputEncoding(type, data, len)) return;
      if (call(entries->itemData, type, data, len) != 0) return;
      if (len == 0 && emptyTag(type)) return;
      text.append(start.data(), startLen);
      if (dataOutLen) text.append(dataOut.data(), dataOutLen);
      else text.append(data, len);
      text.append(end.data(), endLen);
    }
  }

  // An element copied from an input card that wrote it as an empty-element
  // tag is written as one: the item's start tag (as HandleItemData gave it,
  // in `start`) with "/>" for its '>', and what follows its end tag. The
  // syntax entry answers for the element's input offset; true when the tag
  // was written.
  bool emptyTag(uint16_t type) {
    if (!entries->syntax || !entries->offsets || type >= count || entries->offsets[type] < 0) return false;
    const std::string s(start.data(), startLen), e(end.data(), endLen);
    uint32_t room = entries->markupRoom ? entries->markupRoom : 65536;
    std::vector<char> tag(room, 0), tail(room, 0);
    uint32_t tagLen = room, tailLen = room, offset = uint32_t(entries->offsets[type]), none = 0;
    char* o = out;
    put<uint16_t>(o, 0, type);
    put<char*>(o, 8, tag.data());
    put<char*>(o, 16, tail.data());
    put<const char*>(o, 24, nullptr);
    put<char*>(o, 32, nullptr);
    put<uint32_t*>(o, 40, &tagLen);
    put<uint32_t*>(o, 48, &tailLen);
    put<uint32_t*>(o, 56, &offset);
    put<uint32_t*>(o, 64, &none);
    put<uint32_t>(o, 72, 0);
    if (entries->syntax(&ep) != 0 || tailLen != 2 || tagLen == 0 || tagLen > room) return false;
    // The start tag "<name>" sits at the end of the item's start markup; its
    // end tag "</name>" opens the end markup. w is the width of a character
    // of the card's encoding, found where the two agree.
    const std::string t(tag.data(), tagLen);
    if (s.size() < t.size() || s.compare(s.size() - t.size(), t.size(), t) != 0) return false;
    for (size_t w : {size_t(1), size_t(2), size_t(4)}) {
      if (t.size() <= 2 * w || e.size() < t.size() + w) continue;
      if (e.compare(0, w, t, 0, w) != 0 || e.compare(2 * w, t.size() - w, t, w, t.size() - w) != 0) continue;
      text.append(s, 0, s.size() - w);      // up to the '>'
      text.append(e, w, w);                 // '/'
      text.append(s, s.size() - w, w);      // '>'
      text.append(e, t.size() + w, std::string::npos);  // what follows the end tag
      return true;
    }
    return false;
  }
};

}  // namespace

namespace qrx::coreapi {

bool WriteXmlCard(CoreXmlInstance* inst, uint16_t card, uint16_t rootType, const CoreXmlOutputEntries* entries,
                  const char* const* values, const uint32_t* lengths, size_t count, std::string& text,
                  std::string& err, const std::vector<std::string>* sourceEncodings) {
  if (!inst || !entries || !entries->groupStart || !entries->itemData || !entries->groupEnd) {
    err = "-3 XML output: no instance or entries";
    return false;
  }
  if (card == 0 || card > CoreXmlInstanceCardCount(inst)) {
    err = "-3 XML output: card " + std::to_string(card) + " is not declared";
    return false;
  }
  Writer w{};
  w.inst = inst;
  w.entries = entries;
  w.values = values;
  w.lengths = lengths;
  w.count = count;
  w.sourceEncodings = sourceEncodings;
  CoreXmlInstanceFillRecord(inst, &w.ep);
  w.out = static_cast<char*>(CoreXmlInstanceParserInfo(inst)) + kOutput;
  put<uint16_t>(w.is(), 0x2458, card);
  w.walk(rootType, 0);
  std::free(w.ep.lpDataFromApp);  // a trace text an entry may have left
  // The buffers and lengths the record pointed to end with this call.
  std::memset(w.out + 8, 0, 72 - 8 + sizeof(uint32_t));
  if (w.failed) {
    if (!w.why.empty()) {
      err = w.why;
    } else {
      err = std::to_string(w.ep.nReturn) + " " + ExitParamMessageText(w.ep);
    }
    return false;
  }
  text = std::move(w.text);
  return true;
}

}  // namespace qrx::coreapi

extern "C" long CoreXmlInstanceWriteCard(CoreXmlInstance* inst, uint16_t card, uint16_t rootType,
                                         const CoreXmlOutputEntries* entries, const char* const* values,
                                         const uint32_t* lengths, size_t count, char* out, size_t cap, char* err,
                                         size_t errlen) {
  std::string text, why;
  if (!qrx::coreapi::WriteXmlCard(inst, card, rootType, entries, values, lengths, count, text, why)) {
    if (err && errlen) std::snprintf(err, errlen, "%s", why.c_str());
    return -1;
  }
  if (text.size() > cap) return -1;
  std::memcpy(out, text.data(), text.size());
  return long(text.size());
}
