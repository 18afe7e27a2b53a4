// LOB locators: length, whole reads, and piecewise writes that a stored LOB
// accepts only under the row lock of a "for update" select.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "platform/oci/internal.h"
#include "platform/oci_test.h"

using namespace ocis;

namespace {

bool ValidLob(const OCILobLocator* l) { return l && l->magic == kLobMagic; }

// Counts the bytes that start a character by skipping continuation bytes (10xxxxxx), so the bytes
// C3 A9 count as one. It expects valid UTF-8 and checks nothing itself.
size_t Utf8Chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Limits of the test control on reads (0: none).
std::atomic<ub4> gReadPerCall{0}, gReadTotal{0};

// The byte offset of the first byte that is not part of a valid UTF-8
// character (shortest form, no surrogates, at most U+10FFFF), or npos.
size_t FirstInvalidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte fixes the length. C0 and C1 could only begin overlong forms and F5 and above
    // would pass U+10FFFF, so they get 0, as does a stray continuation byte.
    size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
             : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (n == 0 || i + n > s.size()) return i;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return i;
    const auto c1 = static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i]);
    // The second byte closes the gaps the lead byte leaves: E0 80 and F0 80 are overlong, ED A0
    // begins a surrogate, F4 90 lies above U+10FFFF. These leads have a length of at least 3, so
    // c1 is a real second byte here.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 > 0x8F))
      return i;
    i += n;
  }
  return std::string::npos;
}

// Places data at 1-based offset in contents and cuts after it.
std::string Splice(std::string contents, ub4 offset, const std::string& data) {
  // With "abcdef", offset 3 and data "XY" the result is "abXY". An offset past the end fills the
  // gap with zero bytes: "ab", offset 5 and "X" give five bytes.
  size_t at = offset ? offset - 1 : 0;
  if (contents.size() < at) contents.resize(at, '\0');
  contents.resize(at);
  contents += data;
  return contents;
}

}  // namespace

extern "C" {

sword OCILobGetLength(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub4* lenp) {
  if (!ValidLob(locp) || !lenp) return OCI_INVALID_HANDLE;
  ClearErr(errhp);
  if (sword rc = CheckSvc(svchp, errhp)) return rc;
  bool ok;
  std::string c = LobContents(svchp, locp, &ok);
  if (!ok) return Fail(errhp, 22922, "nonexistent LOB value");
  *lenp = static_cast<ub4>(locp->clob ? Utf8Chars(c) : c.size());
  return OCI_SUCCESS;
}

sword OCILobRead(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub4* amtp, ub4 offset,
                 void* bufp, ub4 bufl, void* ctxp, OCICallbackLobRead cbfp, ub2, ub1) {
  if (!ValidLob(locp) || !amtp || !bufp) return OCI_INVALID_HANDLE;
  ClearErr(errhp);
  if (sword rc = CheckSvc(svchp, errhp)) return rc;
  if (cbfp || ctxp) return Fail(errhp, 24801, "illegal parameter value in OCI lob function");
  if (offset < 1) return Fail(errhp, 24801, "illegal parameter value in OCI lob function");
  bool ok;
  std::string c = LobContents(svchp, locp, &ok);
  if (!ok) return Fail(errhp, 22922, "nonexistent LOB value");
  size_t at = offset - 1;
  if (ub4 total = gReadTotal.load(); total != 0 && c.size() > total) c.resize(total);
  if (at >= c.size()) {
    *amtp = 0;
    return OCI_NO_DATA;
  }
  // An amount of 0 asks for as much as fits. For 10 bytes, offset 4, a 5-byte buffer and amount 0
  // this is min(5, 7, 10) = 5.
  size_t n = std::min<size_t>({static_cast<size_t>(bufl), c.size() - at,
                               *amtp ? static_cast<size_t>(*amtp) : c.size()});
  if (ub4 per = gReadPerCall.load(); per != 0) n = std::min<size_t>(n, per);
  memcpy(bufp, c.data() + at, n);
  *amtp = static_cast<ub4>(n);
  return OCI_SUCCESS;
}

sword OCILobWrite(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub4* amtp, ub4 offset,
                  void* bufp, ub4 buflen, ub1 piece, void* ctxp, OCICallbackLobWrite cbfp, ub2,
                  ub1) {
  if (!ValidLob(locp) || !amtp || (!bufp && buflen)) return OCI_INVALID_HANDLE;
  ClearErr(errhp);
  if (sword rc = CheckSvc(svchp, errhp)) return rc;
  if (cbfp || ctxp) return Fail(errhp, 24801, "illegal parameter value in OCI lob function");
  // A locator with id 0 keeps its value in memory and needs no lock. For a stored LOB the lock
  // must belong to this service context, carry its current serial and fall in an open transaction.
  if (locp->id != 0 &&
      (locp->lockedBy != svchp || locp->serial != svchp->serial || !svchp->inTxn))
    return Fail(errhp, 22920, "row containing the LOB value is not locked");
  std::string data(static_cast<const char*>(bufp), buflen);
  switch (piece) {
    case OCI_ONE_PIECE:
    case OCI_FIRST_PIECE:
      if (offset < 1) return Fail(errhp, 24801, "illegal parameter value in OCI lob function");
      // A first piece replaces whatever an unfinished sequence had gathered. Later pieces append
      // to wBuf and ignore their own offset.
      locp->writing = piece == OCI_FIRST_PIECE;
      locp->wOffset = offset;
      locp->wBuf = data;
      break;
    case OCI_NEXT_PIECE:
    case OCI_LAST_PIECE:
      if (!locp->writing) return Fail(errhp, 24801, "illegal parameter value in OCI lob function (no piece sequence open)");
      locp->wBuf += data;
      if (piece == OCI_LAST_PIECE) locp->writing = false;
      break;
    default:
      return Fail(errhp, 24801, "illegal parameter value in OCI lob function");
  }
  *amtp = static_cast<ub4>(locp->wBuf.size());
  // Until the last piece the contents stay as they were; only the locator's buffer grows, and amtp
  // reports the total gathered so far.
  if (locp->writing) return OCI_NEED_DATA;
  bool ok;
  std::string c = LobContents(svchp, locp, &ok);
  if (!ok) return Fail(errhp, 22922, "nonexistent LOB value");
  std::string result = Splice(c, locp->wOffset, locp->wBuf);
  locp->wBuf.clear();
  // The check runs on the joined result, because a character may be split between two pieces. On
  // failure nothing is stored and the gathered text is already dropped.
  if (size_t bad = locp->clob ? FirstInvalidUtf8(result) : std::string::npos; bad != std::string::npos)
    return Fail(errhp, 12713,
                "character data loss in CHAR conversion: CLOB text byte %zu (0x%02X) is not UTF-8, the "
                "database character set",
                bad + 1, static_cast<unsigned>(static_cast<unsigned char>(result[bad])));
  if (locp->id == 0) {
    locp->data = result;
    return OCI_SUCCESS;
  }
  return StoreLob(svchp, errhp, locp, result);
}

}  // extern "C"

void ocisTestLimitLobReads(ub4 perCall, ub4 total) {
  gReadPerCall.store(perCall);
  gReadTotal.store(total);
}
