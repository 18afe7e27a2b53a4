// The LOB pass after an enqueue: the stored object is selected for update
// and each LOB is written from its recorded place in the card stream, page
// by page, without the release characters, as one piece sequence.
#include <algorithm>

#include "adp.h"

namespace {
[[noreturn]] void Throw(int rc, const char* scope) {
  throw CVpiException(rc, scope, gAdpErrLookup, gAdpErrCount);
}
}  // namespace

// The tree must already be bound to the selected object, since the locators are read from it. Each
// LOB seeks to its own place, so the order of the walk does not matter.
void CAdp::_ReadStreamLobs(AdpNode* node) {
  for (AdpNode* c = AdpTree::FirstChild(node); c; c = AdpTree::NextSibling(c)) {
    if (c->data.IsComplex()) _ReadStreamLobs(c);
    else if (c->data.IsLob()) _OraStreamToLobField(c);
  }
}

void CAdp::_OraStreamToLobField(AdpNode* node) {
  const char* scope = "CAdp::_OraStreamToLobField";
  CVpiTraceFunc tf(m_trace, scope);
  CAdpElementData& e = node->data;
  m_trace->Printf(2, "Processing LOB field - second pass...");
  // A recorded length of zero means null, and nothing is written to the locator.
  if (e.lobLen == 0) {
    m_trace->Printf(2, "LOB: NULL");
    e.nullInd = -1;
    return;
  }
  OCILobLocator* loc = e.object ? *static_cast<OCILobLocator**>(e.object) : nullptr;
  m_stream->Seek(e.lobPos, 0);
  long remaining = e.lobLen;
  size_t total = 0;
  // Piece state and a pending release character carry over from page to page, so both must start
  // fresh for each LOB.
  m_piece = OCI_FIRST_PIECE;
  m_escapeCarried = false;
  while (remaining > 0) {
    const char* data = nullptr;
    size_t len = 0;
    if (m_stream->IsEnd() || !m_stream->ReadPage(&data, &len)) Throw(-21, scope);
    // A page may reach past the LOB. With pages of 4096 bytes and a lobLen of 5000, the writes
    // take 4096 and then 904 bytes, the second flagged as last. lobLen includes release
    // characters, so total can come out smaller.
    size_t n = std::min(len, static_cast<size_t>(remaining));
    remaining -= static_cast<long>(n);
    total += _OraWriteLobElementFromPage(loc, data, n, remaining == 0, e.IsClob());
  }
  // A release character at the very end has nothing left to release.
  if (m_escapeCarried) {
    m_trace->Printf(0, "*ERR: at offset %ld", e.lobPos + e.lobLen);
    Throw(ADP_ERR_RELEASE_POSITION, "CAdpReleseParser::GetNextBlock");
  }
  m_trace->Printf(2, "LOB: size %zu", total);
  e.nullInd = 0;
}

size_t CAdp::_OraWriteLobElementFromPage(OCILobLocator* loc, const char* data, size_t len,
                                         bool last, bool clob) {
  // If the previous page ended in a release character, the parser is told so, as the character it
  // releases opens this page.
  CAdpReleseParser parser(this, data, len, clob, m_escapeCarried);
  m_escapeCarried = false;
  size_t total = 0;
  bool more;
  do {
    CAdpReleaseDataBlock b;
    more = parser.GetNextBlock(m_trace, &b);
    bool finalBlock = !more && last;
    // Empty runs (between two escapes) need no piece of their own.
    if (b.GetSize() == 0 && !finalBlock) continue;
    ub1 piece;
    // One run goes out as a single piece; three runs go out as first, next and last. An empty
    // final run is still written, because the sequence has to be closed.
    if (finalBlock) piece = m_piece == OCI_FIRST_PIECE ? OCI_ONE_PIECE : OCI_LAST_PIECE;
    else piece = static_cast<ub1>(m_piece);
    // Zero tells OCI that the total length is not known in advance, as in a piecewise write.
    ub4 amt = piece == OCI_ONE_PIECE ? static_cast<ub4>(b.GetSize()) : 0;
    sword rc = OCILobWrite(m_svc, m_err, loc, &amt, 1, const_cast<char*>(b.GetData()),
                           static_cast<ub4>(b.GetSize()), piece, nullptr, nullptr, 0, 1);
    // OCI_NEED_DATA is the normal answer while more pieces are due; after a last or single piece
    // it is an error.
    if (rc != OCI_SUCCESS && !(rc == OCI_NEED_DATA && (piece == OCI_FIRST_PIECE || piece == OCI_NEXT_PIECE)))
      Check(rc, "OCILobWrite", "CAdp::_OraWriteLobElementFromPage");
    total += b.GetSize();
    if (piece == OCI_FIRST_PIECE) m_piece = OCI_NEXT_PIECE;
  } while (more);
  m_escapeCarried = parser.EndsWithRelease();
  return total;
}
