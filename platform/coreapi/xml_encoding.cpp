// Encodings of XML card text: see xml_encoding.h.
#include "xml_encoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <cstring>
#include <memory>
#include <vector>

namespace qrx::coreapi {

namespace {

// Works out which encoding XML text is in and converts text between encodings through ICU.
// SniffXmlEncoding compares the opening bytes with the wide forms first; if none fits, it skips a
// byte-order mark and reads the declaration as one-byte text. ConvertText opens a converter for
// each side and moves the text through a UTF-16 pivot in pieces. Text shorter than a signature
// does not match it, so very short input ends up as UTF-8.
bool StartsWith(const char* data, size_t n, std::initializer_list<int> sig) {
  if (n < sig.size()) return false;
  size_t i = 0;
  for (int v : sig)
    if (static_cast<unsigned char>(data[i++]) != v) return false;
  return true;
}

// The value of encoding="..." in a one-byte declaration at the start.
std::string DeclaredEncoding(const char* data, size_t n) {
  // Only the first 200 bytes are searched, so a name whose closing quote lies beyond them counts
  // as not declared.
  const std::string head(data, n < 200 ? n : 200);
  if (head.rfind("<?xml", 0) != 0) return {};
  const size_t close = head.find("?>");
  const size_t at = head.find("encoding");
  // An "encoding" after the closing "?>" belongs to the document's content, not to the
  // declaration.
  if (at == std::string::npos || (close != std::string::npos && at > close)) return {};
  size_t q = head.find_first_of("\"'", at);
  if (q == std::string::npos) return {};
  // The value ends at the same kind of quote that opened it.
  const size_t e = head.find(head[q], q + 1);
  if (e == std::string::npos) return {};
  return head.substr(q + 1, e - q - 1);
}

struct Closer {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, Closer>;

Converter Open(const std::string& name, std::string& why) {
  UErrorCode status = U_ZERO_ERROR;
  Converter c(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status) || !c) {
    why = "the encoding \"" + name + "\" is not known";
    return nullptr;
  }
  // Stop at a character that cannot be read or written, never substitute.
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(c.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setFromUCallBack(c.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  return c;
}

}  // namespace

size_t ByteOrderMarkLength(const char* data, size_t n) {
  // The four-byte marks go first: FF FE 00 00 also begins with FF FE and would otherwise be
  // measured as 2.
  if (StartsWith(data, n, {0x00, 0x00, 0xFE, 0xFF}) || StartsWith(data, n, {0xFF, 0xFE, 0x00, 0x00})) return 4;
  if (StartsWith(data, n, {0xEF, 0xBB, 0xBF})) return 3;
  if (StartsWith(data, n, {0xFE, 0xFF}) || StartsWith(data, n, {0xFF, 0xFE})) return 2;
  return 0;
}

std::string SniffXmlEncoding(const char* data, size_t n) {
  if (StartsWith(data, n, {0x00, 0x00, 0xFE, 0xFF}) || StartsWith(data, n, {0x00, 0x00, 0x00, 0x3C})) return "UTF-32BE";
  // Must precede the UTF-16LE test, because both of these patterns begin with one of its two-byte
  // patterns.
  if (StartsWith(data, n, {0xFF, 0xFE, 0x00, 0x00}) || StartsWith(data, n, {0x3C, 0x00, 0x00, 0x00})) return "UTF-32LE";
  if (StartsWith(data, n, {0xFE, 0xFF}) || StartsWith(data, n, {0x00, 0x3C})) return "UTF-16BE";
  if (StartsWith(data, n, {0xFF, 0xFE}) || StartsWith(data, n, {0x3C, 0x00})) return "UTF-16LE";
  const size_t bom = ByteOrderMarkLength(data, n);
  std::string declared = DeclaredEncoding(data + bom, n - bom);
  return declared.empty() ? "UTF-8" : declared;
}

bool ConvertText(const std::string& from, const std::string& to, const char* data, size_t n, std::string& out,
                 std::string& why) {
  out.clear();
  // ICU compares names loosely, so "utf8" and "UTF-8" match. The bytes are then copied as they
  // are, without a check that they are valid.
  if (ucnv_compareNames(from.c_str(), to.c_str()) == 0) {
    out.assign(data, n);
    return true;
  }
  Converter source = Open(from, why);
  Converter target = source ? Open(to, why) : nullptr;
  if (!source || !target) return false;
  std::vector<UChar> pivot(1024);
  // Both pivot pointers live across the rounds, since units already read but not yet written may
  // wait between them.
  UChar* pivotSource = pivot.data();
  UChar* pivotTarget = pivot.data();
  const char* in = data;
  const char* inEnd = data + n;
  std::vector<char> buffer(4096);
  // One conversion over the whole text, taken out in pieces of the buffer.
  for (bool first = true;; first = false) {
    char* o = buffer.data();
    // Fresh in each round, because ICU calls do nothing when handed a failure status.
    UErrorCode status = U_ZERO_ERROR;
    ucnv_convertEx(target.get(), source.get(), &o, buffer.data() + buffer.size(), &in, inEnd, pivot.data(),
                   &pivotSource, &pivotTarget, pivot.data() + pivot.size(), first ? 1 : 0, 1, &status);
    out.append(buffer.data(), size_t(o - buffer.data()));
    // The buffer is full but nothing is wrong: its bytes are already in out, and the next round
    // goes on from in without resetting the converters.
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(status)) {
      why = "a character of the text (before byte " + std::to_string(in - data) + ") cannot be converted from " +
            from + " to " + to;
      // By now out may hold the part converted so far, so callers must test the result before
      // using it.
      return false;
    }
    break;
  }
  return true;
}

}  // namespace qrx::coreapi
