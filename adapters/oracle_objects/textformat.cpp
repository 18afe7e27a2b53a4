// Object text: the writer and reader walks over the element tree, escaping
// with the release character, the item scanner, and the page-wise release
// parser used when LOB contents are written in the second pass.
#include <cstdio>
#include <cstring>

#include "adp.h"

namespace {
[[noreturn]] void Throw(int rc, const char* scope) {
  throw CVpiException(rc, scope, gAdpErrLookup, gAdpErrCount);
}
}  // namespace

// ---- Writing ------------------------------------------------------------------

void CAdp::_WriteGroupStart() { m_stream->Write("[", 1); }
void CAdp::_WriteGroupEnd() { m_stream->Write("]", 1); }
void CAdp::_WriteDelimiter() { m_stream->Write(m_delim, m_delimLen); }

// Compares lengths before memcmp, so a string cut off by end never matches and nothing past end is
// read. pos must not lie beyond end, since the negative difference would turn into a huge size_t.
bool CAdp::_CheckIfStringAtPos(const char* pos, const char* end, const char* s, size_t len) {
  return static_cast<size_t>(end - pos) >= len && memcmp(pos, s, len) == 0;
}

// EscapedLength tests the same five strings on the reading side of the LOB pass, so a string added
// here has to be added there too, or the parser refuses its escaped form.
bool CAdp::_IsSpecialString(const char* pos, const char* end) const {
  return _CheckIfStringAtPos(pos, end, "[", 1) || _CheckIfStringAtPos(pos, end, "]", 1) ||
         _CheckIfStringAtPos(pos, end, m_delim, m_delimLen) ||
         _CheckIfStringAtPos(pos, end, &m_release, 1) ||
         _CheckIfStringAtPos(pos, end, m_term, m_termLen);
}

// Returns the size for the trace: the plain length for binary data, without the count and
// delimiter, and the length plus one per release character for text. With delimiter "|", the text
// "a|b" goes out as "a", the release character and "|b", and gives 4.
size_t CAdp::_WriteStringAddRelease(const char* data, size_t len, bool text) {
  if (!text) {
    // The count ends at the delimiter, where the reader ends its item.
    char count[24];
    int n = snprintf(count, sizeof count, "%zu", len);
    m_stream->Write(count, static_cast<size_t>(n));
    _WriteDelimiter();
    if (len) m_stream->Write(data, len);
    return len;
  }
  const char* end = data + len;
  const char* run = data;
  size_t written = len;
  for (const char* p = data; p < end; ++p) {
    if (_IsSpecialString(p, end)) {
      if (p > run) m_stream->Write(run, static_cast<size_t>(p - run));
      m_stream->Write(&m_release, 1);
      written += 1;
      // The special string itself stays unwritten here and opens the next run, so it lands right
      // behind its release character.
      run = p;
    }
  }
  if (end > run) m_stream->Write(run, static_cast<size_t>(end - run));
  return written;
}

void CAdp::_WriteStream(AdpNode* node, bool suppress) {
  for (AdpNode* c = AdpTree::FirstChild(node); c; c = AdpTree::NextSibling(c)) {
    CAdpElementData& e = c->data;
    if (e.IsComplex()) {
      // A null object or collection puts out no brackets and no inner delimiters, because suppress
      // is passed down the whole subtree. Only the delimiter after it remains: 1, a null object
      // and 3 become "1||3" with delimiter "|".
      if (suppress || e.IsNull()) {
        _WriteStream(c, true);
      } else {
        _WriteGroupStart();
        // A collection of one null item would read back as an empty one.
        if (e.IsColl() && AdpTree::FirstChild(c) && !AdpTree::NextSibling(AdpTree::FirstChild(c)) &&
            AdpTree::FirstChild(c)->data.IsNull() && !AdpTree::FirstChild(c)->data.IsLob() &&
            AdpTree::FirstChild(c)->data.def->extTypeCode != SQLT_BIN &&
            AdpTree::FirstChild(c)->data.def->extTypeCode != SQLT_LBI)
          m_trace->Printf(0, "*WARN: collection '%s' of one null item is written as empty",
                          e.def->name ? e.def->name : "");
        _WriteStream(c, e.IsNull());
        _WriteGroupEnd();
      }
    } else if (!suppress) {
      _OraFieldToStream(c);
    }
    if (!suppress && AdpTree::NextSibling(c)) _WriteDelimiter();
  }
}

// ---- Reading ------------------------------------------------------------------

bool CAdp::_ReadGroupStart() {
  long at = m_stream->Tell();
  char c = 0;
  if (m_stream->Read(&c, 1) == 1 && c == '[') return true;
  // A failed match, including a read at the end of the stream, puts the position back, so the
  // caller can try another reading from the same place.
  m_stream->Seek(at, 0);
  return false;
}

bool CAdp::_PeekGroupEnd() {
  long at = m_stream->Tell();
  char c = 0;
  bool yes = m_stream->Read(&c, 1) == 1 && c == ']';
  m_stream->Seek(at, 0);
  return yes;
}

bool CAdp::_ReadGroupEnd() {
  long at = m_stream->Tell();
  char c = 0;
  if (m_stream->Read(&c, 1) == 1 && c == ']') return true;
  m_stream->Seek(at, 0);
  return false;
}

bool CAdp::_ReadDelimiter() {
  long at = m_stream->Tell();
  // This overwrites the start of m_scratch, so a value still needed there must be used before the
  // next delimiter is read.
  size_t n = m_stream->Read(m_scratch, m_delimLen);
  if (n == m_delimLen && memcmp(m_scratch, m_delim, m_delimLen) == 0) return true;
  m_stream->Seek(at, 0);
  return false;
}

// Measures the item at the current position without consuming it. The length still counts the
// release characters. With release character "\" and delimiter "|", "a\|b|c" stops at 1, steps
// over "\" and "|" to 3, finds the real end one byte on and returns 4.
long CAdp::_ReadElementSize() {
  long p = m_stream->Tell();
  long size = m_stream->GetSize();
  int idx = -1;
  long l = m_stream->GetDelimitedLength(m_itemEnd, &idx);
  // No end string was found, so the item runs to the end of the stream.
  if (l < 0) l = size - p;
  while (idx == 0) {
    l += 1;
    m_stream->Seek(p + l, 0);
    int j = -1;
    long d = m_stream->GetDelimitedLength(m_escapable, &j);
    // An escapable string must follow the release character at once; both a gap and no match at
    // all are errors.
    if (d != 0) {
      m_trace->Printf(0, "*ERR: at offset %ld", p + l);
      m_stream->Seek(p, 0);
      Throw(ADP_ERR_RELEASE_POSITION, "CAdp::_ReadElementSize");
    }
    l += static_cast<long>(m_escapable[j].len);
    m_stream->Seek(p + l, 0);
    idx = -1;
    long d2 = m_stream->GetDelimitedLength(m_itemEnd, &idx);
    if (d2 < 0) d2 = size - (p + l);
    l += d2;
  }
  m_stream->Seek(p, 0);
  return l;
}

// Works in place and returns the new length without adding a terminator. The byte after each
// removed release character is skipped, so a doubled one keeps its second half: "a\\b" shrinks
// from 4 bytes to 3, "a\b".
size_t CAdp::_RemoveReleaseChars(char* text, size_t len) const {
  size_t i = 0;
  while (i < len) {
    char* hit = static_cast<char*>(memchr(text + i, m_release, len - i));
    if (!hit) break;
    size_t at = static_cast<size_t>(hit - text);
    memmove(hit, hit + 1, len - at - 1);
    --len;
    i = at + 1;
  }
  return len;
}

void CAdp::_ReadStream(AdpNode* node) {
  // Children are built only on the first visit; a node read again for a later item reuses them.
  if (!AdpTree::FirstChild(node)) {
    Column_Def* r = node->data.def->next;
    _BuildElementTree(node, r);
  }
  AdpNode* e = AdpTree::FirstChild(node);
  while (e) {
    CAdpElementData& d = e->data;
    if (d.InColl() && !d.object) {
      _OraCreateObject(e);
      _DevelopOraObjects(e, false);
    }
    if (!d.IsComplex()) {
      long l = _ReadElementSize();
      _OraStreamToField(e, l);
      _OraSetIndicator(e, node, false);
    } else if (_ReadGroupStart()) {
      // "[]" is an empty collection: no item is read.
      if (!(d.IsColl() && _PeekGroupEnd())) _ReadStream(e);
      if (!_ReadGroupEnd()) Throw(1, "CAdp::_ReadStream");
      if (!d.InColl()) _OraSetIndicator(e, node, true);
    } else if ((d.def->structFlags & DBU_COLLECTION_INLINE) && d.InColl() && _IsNestedColl(e)) {
      _ReadStream(e);
    } else if (d.InColl() && d.object) {
      // A complex item that does not open with "[" has no content to read, so the object created
      // for it above is destroyed before the item is added.
      _OraDestroyObject(e);
    } else if ((d.def->structFlags & DBU_COLLECTION_INLINE) && d.IsColl()) {
      _ReadStream(e);
    }
    if (d.InColl()) _OraAddCollItem(e, node);
    AdpNode* next = AdpTree::NextSibling(e);
    if (!d.InColl() || next) _ReadDelimiter();
    if (!next && d.InColl()) {
      // A delimiter after the last item node means one more item follows. "1|2|3" thus passes
      // through a single node three times, each value being added to the collection before the
      // next is read.
      if (_ReadDelimiter()) {
        // The same node takes the next item, in a fresh object of its own;
        // an item holding a LOB keeps its node, whose recorded LOB text
        // the second pass needs, and the next item gets a copy.
        if (d.IsComplex() && d.object) _OraDestroyObject(e);
        if (_HoldsLob(e)) {
          AdpNode* copy = AdpTree::Clone(e);
          _ForgetBindings(copy);
          AdpTree::InsertAfter(e, copy);
          e = copy;
        }
        continue;
      }
      break;
    }
    e = next;
  }
}

// ---- Release parser of the LOB pass --------------------------------------------

CAdpReleseParser::CAdpReleseParser(CAdp* adp, const char* page, size_t len, bool interpret,
                                   bool carried)
    : adp_(adp), page_(page), search_(page), blockStart_(page), end_(page + len), len_(len),
      interpret_(interpret) {
  if (carried && interpret && len > 0) {
    // The escaped string that a release character at the end of the last
    // page announced opens this page: the block starts with it.
    size_t n = EscapedLength(0);
    // Only the search moves past the escaped string; blockStart_ stays at the page start. An
    // escaped release character is therefore delivered as data and not taken for a new one.
    search_ = page + (n ? n : 1);
  }
}

size_t CAdpReleseParser::EscapedLength(size_t at) const {
  const char* p = page_ + at;
  if (CAdp::_CheckIfStringAtPos(p, end_, "[", 1) || CAdp::_CheckIfStringAtPos(p, end_, "]", 1)) return 1;
  if (CAdp::_CheckIfStringAtPos(p, end_, adp_->m_delim, adp_->m_delimLen)) return adp_->m_delimLen;
  if (CAdp::_CheckIfStringAtPos(p, end_, &adp_->m_release, 1)) return 1;
  if (CAdp::_CheckIfStringAtPos(p, end_, adp_->m_term, adp_->m_termLen)) return adp_->m_termLen;
  // A multi-byte string cut by the page end counts when its start matches.
  size_t rest = static_cast<size_t>(end_ - p);
  // With delimiter "||" and a page ending after its first "|", rest is 1 and 1 is returned, where
  // 0 would make GetNextBlock throw.
  if (rest > 0 && rest < adp_->m_delimLen && memcmp(p, adp_->m_delim, rest) == 0) return rest;
  if (rest > 0 && rest < adp_->m_termLen && memcmp(p, adp_->m_term, rest) == 0) return rest;
  return 0;
}

// Hands out the page as pieces between release characters, pointing into the page, which must
// outlive them. False comes with the last block, which still has to be used and may be empty. For
// "ab\|cd" the first call gives "ab" and true, the second "|cd" and false.
bool CAdpReleseParser::GetNextBlock(CVpiTrace* trace, CAdpReleaseDataBlock* block) {
  const char* f = nullptr;
  if (interpret_ && search_ < end_)
    f = static_cast<const char*>(memchr(search_, adp_->m_release, static_cast<size_t>(end_ - search_)));
  if (!f) {
    block->data_ = blockStart_;
    block->size_ = static_cast<size_t>(end_ - blockStart_);
    blockStart_ = search_ = end_;
    return false;
  }
  block->data_ = blockStart_;
  block->size_ = static_cast<size_t>(f - blockStart_);
  blockStart_ = f + 1;
  size_t at = static_cast<size_t>(f + 1 - page_);
  if (at == len_) {
    // The escaped string is on the next page.
    endsWithRelease_ = true;
    search_ = end_;
    return true;
  }
  size_t n = EscapedLength(at);
  if (n == 0) {
    if (trace) trace->Printf(0, "*ERR: at offset %zu", at);
    Throw(ADP_ERR_RELEASE_POSITION, "CAdpReleseParser::GetNextBlock");
  }
  // The next block begins at the escaped string, while the search resumes behind it.
  search_ = f + 1 + n;
  return true;
}
