// LOB locators: length, whole reads, and piecewise writes that a stored LOB
// accepts only under the row lock of a "for update" select.
#include <algorithm>
#include <cstring>

#include "platform/oci/internal.h"

using namespace ocis;

namespace {

bool ValidLob(const OCILobLocator* l) { return l && l->magic == kLobMagic; }

size_t Utf8Chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Places data at 1-based offset in contents and cuts after it.
std::string Splice(std::string contents, ub4 offset, const std::string& data) {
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
  if (at >= c.size()) {
    *amtp = 0;
    return OCI_NO_DATA;
  }
  size_t n = std::min<size_t>({static_cast<size_t>(bufl), c.size() - at,
                               *amtp ? static_cast<size_t>(*amtp) : c.size()});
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
  if (locp->id != 0 &&
      (locp->lockedBy != svchp || locp->serial != svchp->serial || !svchp->inTxn))
    return Fail(errhp, 22920, "row containing the LOB value is not locked");
  std::string data(static_cast<const char*>(bufp), buflen);
  switch (piece) {
    case OCI_ONE_PIECE:
    case OCI_FIRST_PIECE:
      if (offset < 1) return Fail(errhp, 24801, "illegal parameter value in OCI lob function");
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
  if (locp->writing) return OCI_NEED_DATA;
  bool ok;
  std::string c = LobContents(svchp, locp, &ok);
  if (!ok) return Fail(errhp, 22922, "nonexistent LOB value");
  std::string result = Splice(c, locp->wOffset, locp->wBuf);
  locp->wBuf.clear();
  if (locp->id == 0) {
    locp->data = result;
    return OCI_SUCCESS;
  }
  return StoreLob(svchp, errhp, locp, result);
}

}  // extern "C"
