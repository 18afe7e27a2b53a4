// The per-map bridge: see bridge.h.
#include "bridge.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <xercesc/util/XMLString.hpp>

#include "card.h"
#include "doc_handler.h"
#include "layer_lock.h"
#include "transcoder.h"
#include "xml_text.h"

namespace xmlcard {

using namespace xercesc;

// Keeps one map's shared state behind atomics: cached engine answers, transcoders and cards.
// Lookups read a slot without the lock; a missing transcoder or card is made under the layer's
// lock after a second look, then published with a release store. Cached type answers take no lock.
// Type queries store nothing here: they follow pointers from the data handle into the engine's
// records, and walks over components and partitions keep their cursor in that handle. The
// constructor must therefore leave every slot at "not asked" or null before the bridge itself is
// published.
CoreEngineXSDHandler::CoreEngineXSDHandler(EXITPARAM* record)
    : roles_(std::make_unique<std::atomic<int32_t>[]>(kTypeSlots)),
      forms_(std::make_unique<std::atomic<int64_t>[]>(kTypeSlots)) {
  for (size_t i = 0; i < kTypeSlots; ++i) {
    roles_[i].store(-1, std::memory_order_relaxed);
    forms_[i].store(-1, std::memory_order_relaxed);
  }
  for (auto& t : transcoders_) t.store(nullptr, std::memory_order_relaxed);
  // Slot 0 is UTF-8, made here without locking (the caller holds the lock).
  transcoders_[0].store(new QrixXMLTranscoder(this, "UTF-8"), std::memory_order_release);
  if (record && record->lpInternal) {
    if (void* ms = ParserInfo(record->lpInternal).mapSet()) {
      cardCount_ = peek<uint16_t>(ms, mset::kCardCount);
      // Atomics cannot be moved, so the vector gets its full size here and is never resized. That
      // is why later index checks need no lock. Without a map set it stays empty and card lookups
      // return null.
      cards_ = std::vector<std::atomic<QrixCard*>>(cardCount_);
      for (auto& c : cards_) c.store(nullptr, std::memory_order_relaxed);
    }
  }
}

// The slots own their objects as raw pointers, and deleting a null slot does nothing. Transcoders,
// cards and document handlers were all given this bridge's pointer, so none may be used
// afterwards.
CoreEngineXSDHandler::~CoreEngineXSDHandler() {
  for (auto& t : transcoders_) delete t.load();
  for (auto& c : cards_) delete c.load();
}

// Makes a new handler on each call and keeps no reference to it; the caller owns it and stores it
// in the instance's slot.
std::unique_ptr<QrixXMLDocHandlerImpl> CoreEngineXSDHandler::GetQrixXMLDocHandlerImpl(EXITPARAM* record) {
  void* ms = record && record->lpInternal ? ParserInfo(record->lpInternal).mapSet() : nullptr;
  return std::make_unique<QrixXMLDocHandlerImpl>(ms, this);
}

void CoreEngineXSDHandler::StartCriticalSection() const { lockLayer(); }
void CoreEngineXSDHandler::EndCriticalSection() const { unlockLayer(); }

uint16_t CoreEngineXSDHandler::GetTypeDocumentType(void* vinfoBlock, void* h, uint16_t type) {
  if (type >= kTypeSlots) return 0;
  int32_t v = roles_[type].load(std::memory_order_acquire);
  // Two threads may both find -1 and ask the engine; no lock is taken, and the later store simply
  // replaces the earlier one. A missing callback is cached as role 0.
  if (v < 0) {
    auto fn = peek<FnRole>(vinfoBlock, vinfo::kRole);
    v = fn ? fn(h, type) : 0;
    roles_[type].store(v, std::memory_order_release);
  }
  return uint16_t(v);
}

int32_t CoreEngineXSDHandler::GetFormDefault(void* vinfoBlock, void* h, uint16_t type) {
  if (type >= kTypeSlots) return 0;
  int64_t v = forms_[type].load(std::memory_order_acquire);
  if (v < 0) {
    auto fn = peek<FnFormDefault>(vinfoBlock, vinfo::kFormDefault);
    // Going through uint32_t keeps the cached value non-negative in its 64-bit slot. An engine
    // answer of -1 is stored as 4294967295, distinct from the "not asked" -1, and turns back into
    // -1 on return.
    v = uint32_t(fn ? fn(h, type) : 0);
    forms_[type].store(v, std::memory_order_release);
  }
  return int32_t(uint32_t(v));
}

// Follows handle, instance set, map set and type table; a null at any step gives null, which
// typeField turns into a zero field.
const char* CoreEngineXSDHandler::typeRecord(void* h, uint16_t type) const {
  void* is = h ? peek<void*>(h, handle::kInstanceSet) : nullptr;
  void* ms = is ? peek<void*>(is, iset::kMapSet) : nullptr;
  const char* types = ms ? peek<const char*>(ms, mset::kTypes) : nullptr;
  return types ? types + size_t(type) * trec::kSize : nullptr;
}

// Unlike the type table, the component table hangs off the instance set, so the map set is not
// needed here.
const char* CoreEngineXSDHandler::component(void* h, uint16_t index) const {
  void* is = h ? peek<void*>(h, handle::kInstanceSet) : nullptr;
  const char* comps = is ? peek<const char*>(is, iset::kComponents) : nullptr;
  return comps ? comps + size_t(index) * comp::kSize : nullptr;
}

int CoreEngineXSDHandler::IsTypeAChoiceGroup(void* h, uint16_t t) const {
  // The group kind counts only when flag bit 0x02 is set; other types answer 0.
  return (typeField<uint8_t>(h, t, trec::kFlags) & 0x02) ? (typeField<uint8_t>(h, t, trec::kGroupKind) & 0x01) : 0;
}

int CoreEngineXSDHandler::IsTypeAnUnorderedGroup(void* h, uint16_t t) const {
  // The answer is 0 or 2, not 0 or 1, so callers must test for non-zero.
  return (typeField<uint8_t>(h, t, trec::kFlags) & 0x02) ? (typeField<uint8_t>(h, t, trec::kGroupKind) & 0x02) : 0;
}

int CoreEngineXSDHandler::DoesTypeHaveComponents(void* h, uint16_t t) const {
  return (typeField<uint8_t>(h, t, trec::kFlags) & 0x02) && typeField<uint16_t>(h, t, trec::kComponentCount) ? 1 : 0;
}

// Starts a walk whose cursor lives in the data handle. A handle has a single component cursor, so
// starting another walk on it loses the first one's place. A return of 0 means there is no
// component.
uint16_t CoreEngineXSDHandler::GetFirstTypeComponent(void* h, uint16_t t) const {
  if (!(typeField<uint8_t>(h, t, trec::kFlags) & 0x02)) {
    poke<uint16_t>(h, handle::kComponentsLeft, 0);
    poke<uint16_t>(h, handle::kComponentIndex, 0);
    return 0;
  }
  uint16_t count = typeField<uint16_t>(h, t, trec::kComponentCount);
  uint16_t first = typeField<uint16_t>(h, t, trec::kFirstComponent);
  if (count == 0) {
    poke<uint16_t>(h, handle::kComponentsLeft, 0);
    poke<uint16_t>(h, handle::kComponentIndex, first);
    return 0;
  }
  // The count left excludes the component returned now. With 3 components from index 10, the
  // cursor reads 2 left at 10, then 1 at 11, then 0 at 12, and the next call returns 0.
  poke<uint16_t>(h, handle::kComponentsLeft, uint16_t(count - 1));
  poke<uint16_t>(h, handle::kComponentIndex, first);
  const char* c = component(h, first);
  return c ? peek<uint16_t>(c, comp::kType) : 0;
}

uint16_t CoreEngineXSDHandler::GetNextTypeComponent(void* h, uint16_t t) const {
  if (!(typeField<uint8_t>(h, t, trec::kFlags) & 0x02)) {
    poke<uint16_t>(h, handle::kComponentsLeft, 0);
    poke<uint16_t>(h, handle::kComponentIndex, 0);
    return 0;
  }
  uint16_t left = peek<uint16_t>(h, handle::kComponentsLeft);
  // At the end the index stays on the last component, so the occurrence queries still answer for
  // that one.
  if (left == 0) return 0;
  uint16_t index = uint16_t(peek<uint16_t>(h, handle::kComponentIndex) + 1);
  poke<uint16_t>(h, handle::kComponentsLeft, uint16_t(left - 1));
  poke<uint16_t>(h, handle::kComponentIndex, index);
  const char* c = component(h, index);
  return c ? peek<uint16_t>(c, comp::kType) : 0;
}

// The type argument is ignored: the answer belongs to the component under the handle's cursor, so
// call this after GetFirstTypeComponent or GetNextTypeComponent.
int32_t CoreEngineXSDHandler::GetTypeComponentMinOccurance(void* h, uint16_t) const {
  const char* c = component(h, peek<uint16_t>(h, handle::kComponentIndex));
  return c ? peek<int32_t>(c, comp::kMin) : 0;
}

int32_t CoreEngineXSDHandler::GetTypeComponentMaxOccurance(void* h, uint16_t) const {
  const char* c = component(h, peek<uint16_t>(h, handle::kComponentIndex));
  return c ? peek<int32_t>(c, comp::kMax) : 0;
}

bool CoreEngineXSDHandler::componentRecoverable(void* h) const {
  const char* c = component(h, peek<uint16_t>(h, handle::kComponentIndex));
  return c && (peek<uint8_t>(c, comp::kRecoverable) & 1);
}

// Moves the handle's component cursor, so a caller in the middle of its own walk loses its place.
// On a hit the cursor stays on the component found.
int CoreEngineXSDHandler::HasSubstitutionGroups(void* h, uint16_t t) const {
  for (uint16_t c = GetFirstTypeComponent(h, t); c != 0; c = GetNextTypeComponent(h, t))
    if (IsSubstitutionGroup(h, c)) return 1;
  return 0;
}

// Partitions: the cursor's second word is the current partition; each
// partition's record links to the next one (+0x08), 0 after the last.
uint16_t CoreEngineXSDHandler::GetFirstTypePartition(void* h, uint16_t t) const {
  if (!IsTypePartitioned(h, t)) {
    poke<uint16_t>(h, handle::kPartition0, 0);
    poke<uint16_t>(h, handle::kPartition1, 0);
    return 0;
  }
  uint16_t first = typeField<uint16_t>(h, t, trec::kFirstPartition);
  poke<uint16_t>(h, handle::kPartition0, typeField<uint16_t>(h, t, trec::kPartitionWord0));
  poke<uint16_t>(h, handle::kPartition1, first);
  return first;
}

uint16_t CoreEngineXSDHandler::GetNextTypePartition(void* h, uint16_t) const {
  uint16_t cur = peek<uint16_t>(h, handle::kPartition1);
  if (cur == 0) return 0;
  // A partition is itself a type number: the link is read from the current partition's own type
  // record, not from the type that was asked about.
  uint16_t next = typeField<uint16_t>(h, cur, trec::kPartitionLink);
  poke<uint16_t>(h, handle::kPartition1, next);
  return next;
}

QrixXMLTranscoder* CoreEngineXSDHandler::findTranscoder(const XMLCh* name, unsigned from) const {
  for (unsigned i = from; i < kMaxTranscoders; ++i) {
    QrixXMLTranscoder* t = transcoders_[i].load(std::memory_order_acquire);
    // Slots are filled from 0 upwards and never emptied while the bridge lives, so the first null
    // ends the search.
    if (!t) return nullptr;
    if (t->GetEncodingName() && XMLString::compareIString(t->GetEncodingName(), name) == 0) return t;
  }
  return nullptr;
}

QrixXMLTranscoder* CoreEngineXSDHandler::GetTranscoder(const XMLCh* name) {
  if (!name) return transcoders_[0].load(std::memory_order_acquire);
  if (QrixXMLTranscoder* t = findTranscoder(name, 0)) return t;
  StartCriticalSection();
  // Another thread may have added this encoding between the unlocked search and taking the lock;
  // without this second look it would get two slots.
  QrixXMLTranscoder* found = findTranscoder(name, 0);
  if (!found) {
    unsigned slot = 0;
    while (slot < kMaxTranscoders && transcoders_[slot].load(std::memory_order_acquire)) ++slot;
    if (slot < kMaxTranscoders) {
      auto t = std::make_unique<QrixXMLTranscoder>(this, name);
      // A transcoder that is not ok is destroyed and takes no slot, so the same name is tried
      // again on the next call.
      if (t->ok()) {
        found = t.release();
        transcoders_[slot].store(found, std::memory_order_release);
      }
    }
  }
  EndCriticalSection();
  // A thirtieth encoding, or one the library lacks: the UTF-8 transcoder.
  return found ? found : transcoders_[0].load(std::memory_order_acquire);
}

QrixXMLTranscoder* CoreEngineXSDHandler::GetTranscoder(const char* name) {
  XmlChars x(name ? name : "UTF-8");
  return GetTranscoder(x.get());
}

std::string CoreEngineXSDHandler::transcodeDataToUtf8(const XMLCh* text, size_t count) {
  std::string out;
  if (!text) return out;
  // Names are mostly ASCII: one byte each, as many as fit.
  size_t ascii = 0;
  while (ascii < count && text[ascii] < 0x80) ++ascii;
  if (ascii == count) {
    out.resize(std::min<size_t>(count, 1023));
    for (size_t i = 0; i < out.size(); ++i) out[i] = char(text[i]);
    return out;
  }
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // Joins a surrogate pair: D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600 in hex, which is
      // written below as F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    char b[4];
    size_t n;
    if (c < 0x80) { b[0] = char(c); n = 1; }
    else if (c < 0x800) { b[0] = char(0xC0 | c >> 6); b[1] = char(0x80 | (c & 0x3F)); n = 2; }
    else if (c < 0x10000) { b[0] = char(0xE0 | c >> 12); b[1] = char(0x80 | (c >> 6 & 0x3F)); b[2] = char(0x80 | (c & 0x3F)); n = 3; }
    else { b[0] = char(0xF0 | c >> 18); b[1] = char(0x80 | (c >> 12 & 0x3F)); b[2] = char(0x80 | (c >> 6 & 0x3F)); b[3] = char(0x80 | (c & 0x3F)); n = 4; }
    // Stopping before the append keeps a character from being cut: with 1022 bytes held, a
    // two-byte character ends the text at 1022.
    if (out.size() + n > 1023) break;  // characters that do not fit are left out
    out.append(b, n);
  }
  return out;
}

std::string CoreEngineXSDHandler::transcodeToUtf8(const XMLCh* text) {
  return transcodeDataToUtf8(text, text ? XMLString::stringLen(text) : 0);
}

std::u16string CoreEngineXSDHandler::transcodeToPlatform(const std::string& utf8) {
  std::u16string out;
  size_t i = 0;
  while (i < utf8.size() && out.size() < 1024) {
    uint8_t b = uint8_t(utf8[i]);
    uint32_t c;
    size_t n;
    if (b < 0x80) { c = b; n = 1; }
    else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; n = 2; }
    else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; n = 3; }
    else if ((b & 0xF8) == 0xF0) { c = b & 0x07; n = 4; }
    else { c = 0xFFFD; n = 1; }
    // A sequence cut off by the end of the text becomes one FFFD and uses up the remaining bytes,
    // so E2 82 at the end yields a single character.
    if (i + n > utf8.size()) { c = 0xFFFD; n = utf8.size() - i; }
    else for (size_t k = 1; k < n; ++k) c = (c << 6) | (uint8_t(utf8[i + k]) & 0x3F);
    i += n;
    if (c >= 0x10000) {
      // Splits into a surrogate pair: 1F600 less 10000 is F600 in hex, giving D83D and DE00.
      c -= 0x10000;
      out.push_back(char16_t(0xD800 + (c >> 10)));
      out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
  }
  return out;
}

QrixCard* CoreEngineXSDHandler::GetCurrentCard(void* instanceSet) {
  uint16_t index = InstanceView(instanceSet).bridgeCardIndex();
  if (index >= cards_.size()) return nullptr;
  if (QrixCard* c = cards_[index].load(std::memory_order_acquire)) return c;
  StartCriticalSection();
  QrixCard* c = cards_[index].load(std::memory_order_acquire);
  if (!c) {
    // The card takes its map set from whichever instance asks first, is then shared by the map's
    // instances, and lives until the bridge is deleted.
    c = new QrixCard(index, InstanceView(instanceSet).mapSet(), this);
    cards_[index].store(c, std::memory_order_release);
  }
  EndCriticalSection();
  return c;
}

// Only looks up: a card that GetCurrentCard has not made yet gives null.
QrixCard* CoreEngineXSDHandler::GetCard(uint16_t index) const {
  return index < cards_.size() ? cards_[index].load(std::memory_order_acquire) : nullptr;
}

void CoreEngineXSDHandler::GetXMLCardErrorMsg(EXITPARAM* record) const {
  if (!record || !record->lpInternal) return;
  uint16_t number = ParserInfo(record->lpInternal).outputCardNumber();
  if (number == 0) return;
  // The record counts cards from 1, with 0 for none, while the slots count from 0: number 1 reads
  // slot 0.
  QrixCard* card = GetCard(uint16_t(number - 1));
  if (!card) return;
  std::string text = card->message();
  if (text.empty()) return;
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  // The pointer is set even when malloc fails, so the record then holds null and its length is
  // left untouched.
  record->lpDataFromApp = copy;
  if (!copy) return;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  // The length leaves out the terminator that was copied: a 5-character message takes 6 bytes and
  // reports 5.
  record->dwFromLen = uint32_t(text.size());
}

// Name and namespace run through one hash without a separator, so "ab" with "c" hashes like "abc"
// alone; NameKey therefore compares the strings too. An empty name gives 0 whatever the namespace.
int32_t CoreEngineXSDHandler::hash2(const XMLCh* name, const XMLCh* uri) {
  if (!name || !*name) return 0;
  // 32-bit wrapping arithmetic with an arithmetic right shift.
  uint32_t h = name[0];
  auto step = [&h](XMLCh c) {
    int32_t s = int32_t(h);
    // For "ab" this is 97 * 38 + 0 + 98 = 3784. The top byte is added as a signed value, so
    // FF000000 contributes -1, not 255.
    h = h * 38u + uint32_t(s >> 24) + c;
  };
  for (const XMLCh* p = name + 1; *p; ++p) step(*p);
  if (uri)
    for (const XMLCh* p = uri; *p; ++p) step(*p);
  int32_t r = int32_t(h);
  // -INT_MIN is not representable: that one hash stays as it is.
  return r >= 0 ? r : (r == INT32_MIN ? r : -r);
}

// The key copies both strings, so it does not depend on the caller's buffers. A null namespace and
// an empty one give equal keys.
NameKey NameKey::of(const XMLCh* name, const XMLCh* uri) {
  NameKey k;
  k.hash = CoreEngineXSDHandler::hash2(name, uri);
  if (name) k.name = reinterpret_cast<const char16_t*>(name);
  if (uri) k.uri = reinterpret_cast<const char16_t*>(uri);
  return k;
}

}  // namespace xmlcard
