// Encoding of markup and names: see transcoder.h.
#include "transcoder.h"

#include <algorithm>

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

#include "bridge.h"
#include "engine_records.h"
#include "xml_text.h"

namespace xmlcard {

using namespace xercesc;

namespace {
// The position of each entry is the index callers pass to getSpecialChars, so entries must not be
// reordered. The list must also fill all kTokenCount places, because a missing one would be a null
// pointer that init() reads through.
const char* const kTokens[QrixXMLTranscoder::kTokenCount] = {":", "<", ">", "</", " ", "=\"",
                                                               "\"", "=", "xmlns", "xsi", "\n", "?>"};
// One slot for each value a uint16_t can hold, so the table never grows and a slot can be read
// without a lock.
constexpr size_t kTypeSlots = 65536;
}  // namespace

// A null encoding means UTF-8. When the library has no transcoder for the name, xt_ stays null and
// ok() reports it; rc is not consulted.
QrixXMLTranscoder::QrixXMLTranscoder(CoreEngineXSDHandler* bridge, const char* encoding) : bridge_(bridge) {
  XmlChars name(encoding ? encoding : "UTF-8");
  XMLTransService::Codes rc;
  xt_.reset(XMLPlatformUtils::fgTransService->makeNewTranscoderFor(name.get(), rc, kBlockSize));
  init();
}

QrixXMLTranscoder::QrixXMLTranscoder(CoreEngineXSDHandler* bridge, const XMLCh* encoding) : bridge_(bridge) {
  XMLTransService::Codes rc;
  xt_.reset(XMLPlatformUtils::fgTransService->makeNewTranscoderFor(encoding, rc, kBlockSize));
  init();
}

QrixXMLTranscoder::~QrixXMLTranscoder() {
  // The slots own their strings. Relaxed loads are enough because no other thread may still use
  // the object while it is being destroyed.
  if (names_)
    for (size_t i = 0; i < kTypeSlots; ++i) delete names_[i].load(std::memory_order_relaxed);
}

// Must run after xt_ is set, since the tokens are made with encode(). The name slots are allocated
// before the check of xt_, so GetElementName can index them even when there is no transcoder.
void QrixXMLTranscoder::init() {
  names_ = std::make_unique<std::atomic<const std::string*>[]>(kTypeSlots);
  for (size_t i = 0; i < kTypeSlots; ++i) names_[i].store(nullptr, std::memory_order_relaxed);
  if (!xt_) return;
  for (unsigned i = 0; i < kTokenCount; ++i) {
    std::u16string u;
    for (const char* p = kTokens[i]; *p; ++p) u.push_back(char16_t(*p));
    tokens_[i] = encode(reinterpret_cast<const XMLCh*>(u.c_str()), u.size());
  }
  // A probe of the 127 characters 1 to 0x7F. asciiIdentity_ is still false here, so encode()
  // really asks the library. UTF-16 gives at least 254 bytes and fails on size; an EBCDIC page
  // fails on the byte values.
  std::u16string ascii;
  for (char16_t c = 1; c < 0x80; ++c) ascii.push_back(c);
  const std::string bytes = encode(reinterpret_cast<const XMLCh*>(ascii.c_str()), ascii.size());
  asciiIdentity_ = bytes.size() == ascii.size() &&
                   std::equal(bytes.begin(), bytes.end(), ascii.begin(),
                              [](char b, char16_t c) { return uint8_t(b) == c; });
}

const XMLCh* QrixXMLTranscoder::GetEncodingName() const { return xt_ ? xt_->getEncodingName() : nullptr; }

std::string QrixXMLTranscoder::encode(const XMLCh* text, size_t count) {
  std::string out;
  encodeInto(text, count, out);
  return out;
}

// The result tells whether the text was ASCII, not whether encoding worked. It can be true after
// the slow path too: ASCII text going to UTF-16 needs the library but is still ASCII.
bool QrixXMLTranscoder::encodeInto(const XMLCh* text, size_t count, std::string& out) {
  bool ascii = false;
  size_t bad = 0;
  out.clear();
  if (!xt_ || !text) return false;
  // The shortcut uses no library state, so it runs before the lock is taken.
  if (copyAscii(text, count, out, &ascii)) return true;
  std::lock_guard<std::mutex> g(mu_);
  transcodeLocked(text, count, out, true, &bad);
  return ascii;
}

bool QrixXMLTranscoder::encodeExact(const XMLCh* text, size_t count, std::string& out, bool* ascii, size_t* bad) {
  out.clear();
  *ascii = false;
  *bad = 0;
  // With no transcoder or no text, only an empty request counts as written.
  if (!xt_ || !text) return count == 0;
  if (copyAscii(text, count, out, ascii)) return true;
  std::lock_guard<std::mutex> g(mu_);
  return transcodeLocked(text, count, out, false, bad);
}

// ASCII text in an encoding that writes every ASCII character as its own
// byte is its own bytes: copied (and checked) in one pass. True when done.
bool QrixXMLTranscoder::copyAscii(const XMLCh* text, size_t count, std::string& out, bool* ascii) const {
  // Copied as bytes while checked: kept when all of it was ASCII.
  out.resize(count);
  // Through a plain pointer the loop is vectorized.
  char* d = out.data();
  // Collects the bits of all units, so it stays below 0x80 only if each unit does: 0x41 | 0xE9 is
  // 0xE9, which is not ASCII.
  XMLCh seen = 0;
  for (size_t i = 0; i < count; ++i) {
    seen |= text[i];
    d[i] = char(text[i]);
  }
  *ascii = seen < 0x80;
  if (*ascii && asciiIdentity_) return true;
  out.clear();
  return false;
}

// The caller empties `out` and holds mu_. Text goes through in blocks; a block that fails as a
// whole is redone one character at a time, to find the culprit or to save the rest.
bool QrixXMLTranscoder::transcodeLocked(const XMLCh* text, size_t count, std::string& out, bool substitute,
                                        size_t* bad) {
  XMLByte buf[kBlockSize * 4 + 8];
  const XMLCh* const first = text;
  const auto unrep = substitute ? XMLTranscoder::UnRep_RepChar : XMLTranscoder::UnRep_Throw;
  // Never hand the library more characters than its block size, nor a
  // block that ends inside a surrogate pair.
  while (count > 0) {
    XMLSize_t eaten = 0;
    XMLSize_t chunk = std::min<size_t>(count, kBlockSize);
    // If unit 135 of a longer text is a high surrogate, the block shrinks to 135 units and the
    // pair opens the next block.
    if (chunk < count && chunk > 1 && (text[chunk - 1] & 0xFC00) == 0xD800) --chunk;
    XMLSize_t n = 0;
    bool failed = false;
    try {
      n = xt_->transcodeTo(text, chunk, buf, sizeof buf, eaten, unrep);
      // The block fits the buffer: a converter that stops short without
      // throwing stopped at a character it cannot write.
      failed = !substitute && eaten < chunk;
    } catch (const XMLException&) {
      // Nothing of this block has been appended yet, so the retry below cannot write a character
      // twice.
      failed = true;
    }
    if (failed) {
      // Which character it was: each one of the block on its own.
      for (size_t i = 0; i < chunk;) {
        // A surrogate pair is one character of two units and must be handed over together; a lone
        // surrogate goes alone.
        const size_t w = (i + 1 < chunk && (text[i] & 0xFC00) == 0xD800 && (text[i + 1] & 0xFC00) == 0xDC00) ? 2 : 1;
        XMLSize_t one = 0, k = 0;
        try {
          k = xt_->transcodeTo(text + i, w, buf, sizeof buf, one, unrep);
        } catch (const XMLException&) {
          one = 0;
        }
        // The index counts UTF-16 units from the start of the text: a failure at i = 4 after one
        // full block of 136 gives 140.
        if (one == 0) {
          *bad = size_t(text - first) + i;
          return false;
        }
        out.append(reinterpret_cast<const char*>(buf), k);
        i += w;
      }
      text += chunk;
      count -= chunk;
      continue;
    }
    out.append(reinterpret_cast<const char*>(buf), n);
    // Reached only when substituting, as the exact mode has already treated a short block as
    // failed. Without it a converter that takes nothing would loop forever.
    if (eaten == 0) break;
    text += eaten;
    count -= eaten;
  }
  return true;
}

std::u16string QrixXMLTranscoder::decode(const uint8_t* bytes, size_t count) {
  std::u16string out;
  decodeRun(bytes, count, out, nullptr);
  return out;
}

bool QrixXMLTranscoder::decodeSized(const uint8_t* bytes, size_t count, std::u16string& out,
                                    std::vector<uint32_t>& sizes) {
  return decodeRun(bytes, count, out, &sizes);
}

bool QrixXMLTranscoder::decodeRun(const uint8_t* bytes, size_t count, std::u16string& out,
                                  std::vector<uint32_t>* sizes) {
  out.clear();
  if (sizes) sizes->clear();
  if (!xt_ || !bytes) return false;
  std::lock_guard<std::mutex> g(mu_);
  XMLCh buf[kBlockSize];
  unsigned char cs[kBlockSize];
  bool exact = true;
  while (count > 0) {
    XMLSize_t eaten = 0;
    // All remaining bytes are offered and only the output is limited to a block, so no multi-byte
    // character is cut at a block edge; `eaten` says where to go on.
    XMLSize_t n = xt_->transcodeFrom(bytes, count, buf, kBlockSize, eaten, cs);
    out.append(reinterpret_cast<const char16_t*>(buf), n);
    if (sizes) {
      size_t sum = 0;
      for (XMLSize_t i = 0; i < n; ++i) sum += cs[i];
      // One mismatch makes the result false for good, but decoding continues so that `out` is
      // still filled. Without `sizes` nothing is compared.
      exact = exact && sum == eaten;
      sizes->insert(sizes->end(), cs, cs + n);
    }
    // A character cut off at the end of the input can leave the library unable to advance; the
    // bytes left in `count` then make the result false.
    if (eaten == 0) break;
    bytes += eaten;
    count -= eaten;
  }
  return exact && count == 0;
}

const std::string& QrixXMLTranscoder::GetElementName(void* validationInfo, void* dataHandle, uint16_t type) {
  static const std::string kNone;
  if (type >= kTypeSlots) return kNone;
  // Pairs with the release store below: a thread that sees the pointer also sees the finished
  // string.
  if (const std::string* hit = names_[type].load(std::memory_order_acquire)) return *hit;
  bridge_->StartCriticalSection();
  // Another thread may have filled the slot while this one waited. Storing a second string would
  // leak the first, to which callers may already hold references.
  const std::string* name = names_[type].load(std::memory_order_acquire);
  if (!name) {
    std::string utf8(16390, '\0');
    // Stays -1 when the engine offers no function. That or a failed call gives an empty name,
    // which is cached as well, so the engine is not asked again.
    int32_t n = -1;
    if (auto fn = peek<FnTypeText>(validationInfo, vinfo::kElementName))
      n = fn(dataHandle, type, utf8.data(), int32_t(utf8.size()));
    utf8.resize(n > 0 ? size_t(n) : 0);
    std::u16string u = bridge_->transcodeToPlatform(utf8);
    // The string is not replaced or freed before the destructor, so returned references live as
    // long as this object. encode() may take mu_ inside the critical section; entering the section
    // while holding mu_ could deadlock.
    auto* s = new std::string(encode(reinterpret_cast<const XMLCh*>(u.c_str()), u.size()));
    names_[type].store(s, std::memory_order_release);
    name = s;
  }
  bridge_->EndCriticalSection();
  return *name;
}

// The name is cached under the parent's own index, so all children of one parent share a single
// entry.
const std::string& QrixXMLTranscoder::GetParentElementName(void* validationInfo, void* dataHandle, uint16_t type) {
  uint16_t parent = bridge_->typeField<uint16_t>(dataHandle, type, trec::kParent);
  return GetElementName(validationInfo, dataHandle, parent);
}

}  // namespace xmlcard
