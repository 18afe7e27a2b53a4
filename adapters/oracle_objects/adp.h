// The converter context behind a TAVRADP handle: its element tree, special
// strings, bindings of the current call, and the members of the object text
// walks, the element tree, the value conversions and the LOB pass.
#pragma once

#include <cstddef>
#include <string>

#include "adapters/tavradp.h"

// Error table of this library.
extern const VPI_ERR_MSG gAdpErrLookup[];
extern const int gAdpErrCount;

// Data of one element-tree node: the definition it mirrors and the Oracle
// storage it is bound to in the current walk.
struct CAdpElementData {
  enum : unsigned char { kTop = 1, kMade = 2, kPinned = 4 };
  Column_Def* def = nullptr;
  void* object = nullptr;
  short* indicator = nullptr;
  void* value = nullptr;
  short nullInd = -1;
  OCIType* type = nullptr;
  unsigned char flags = 0;
  OCIIter* iter = nullptr;
  long lobPos = 0;
  long lobLen = 0;

  void ClearOraObjects() {
    object = nullptr;
    indicator = nullptr;
    value = nullptr;
    type = nullptr;
    iter = nullptr;
    nullInd = -1;
    flags &= static_cast<unsigned char>(~(kMade | kPinned));
  }
  bool IsComplex() const { return def && (def->structFlags & DBU_COMPLEX_BEGIN); }
  bool InColl() const { return def && def->occurrences != 0; }
  bool IsColl() const { return IsComplex() && def->next && def->next->occurrences != 0; }
  bool IsAdt() const { return IsComplex() && !(def->next && def->next->occurrences != 0); }
  bool IsNull() const { return indicator ? indicator[0] == -1 : nullInd == -1; }
  bool IsLob() const { return def && (def->extTypeCode == SQLT_CLOB || def->extTypeCode == SQLT_BLOB); }
  bool IsClob() const { return def && def->extTypeCode == SQLT_CLOB; }
  bool IsTopLevel() const { return flags & kTop; }
  bool HasColumnName() const { return !InColl(); }
};

using AdpTree = CVpiTree<CAdpElementData>;
using AdpNode = AdpTree::Node;

class CAdp {
 public:
  explicit CAdp(DB_SPECIAL_STRINGS* special);
  ~CAdp();
  CAdp(const CAdp&) = delete;
  CAdp& operator=(const CAdp&) = delete;

  void ProcessObject(CVpiTrace* trace, CVpiStream* stream, Column_Def*& defs, OCIEnv* env,
                     OCIError* err, OCISvcCtx* svc, void* object, short* ind, short nullInd,
                     OCIType* type);
  int ProcessStream(CVpiTrace* trace, CVpiStream* stream, Column_Def*& defs, OCIEnv* env,
                    OCIError* err, OCISvcCtx* svc, void*& object, short*& ind, short& nullInd,
                    OCIType* type);
  void ProcessStreamWriteLobs(CVpiTrace* trace, const char* select);
  CVpiStream* StreamFromBuffer(const void* data, unsigned long length);
  void _Init(CVpiTrace* trace);
  int _Init(CVpiStream* stream, CVpiTrace* trace, OCIEnv* env, OCIError* err, OCISvcCtx* svc,
            Column_Def* defs);
  CVpiTrace* Trace() { return m_trace; }

  // Checks an OCI status: failures go to adpOraLogError and throw -24.
  void Check(int status, const char* call, const char* scope);
  std::string DatabaseText(int status) const;

  // ---- Object text (writer, reader, scanner) ----
  void _WriteStream(AdpNode* node, bool suppress);
  void _WriteGroupStart();
  void _WriteGroupEnd();
  void _WriteDelimiter();
  size_t _WriteStringAddRelease(const char* data, size_t len, bool text);
  bool _IsSpecialString(const char* pos, const char* end) const;
  static bool _CheckIfStringAtPos(const char* pos, const char* end, const char* s, size_t len);
  void _ReadStream(AdpNode* node);
  bool _ReadGroupStart();
  bool _ReadGroupEnd();
  bool _ReadDelimiter();
  bool _PeekGroupEnd();
  long _ReadElementSize();
  size_t _RemoveReleaseChars(char* text, size_t len) const;

  // ---- Element tree ----
  void _BuildElementTree(AdpNode* node, Column_Def*& r);
  void _DevelopOraObjects(AdpNode* node, bool emptying);
  void _OraGetChild(AdpNode* child, AdpNode* parent);
  bool _OraGetNextCollItem(AdpNode* item, AdpNode* coll);
  void _OraCreateObject(AdpNode* node);
  void _OraDestroyObject(AdpNode* node);
  void _OraEmptyColl(AdpNode* coll);
  void _OraAddCollItem(AdpNode* item, AdpNode* coll);
  void _OraSetIndicator(AdpNode* elem, AdpNode* parent, bool group);
  void _OraSelectObject(const char* select);
  void _DeleteElementAndAfter(AdpNode* node);
  void _DestroySubtree(AdpNode* node);
  // Clears the bindings of a subtree without freeing (a copy owns nothing).
  static void _ForgetBindings(AdpNode* node);
  static bool _HoldsLob(AdpNode* node);
  void _LookupType(AdpNode* node, const char* scope);
  bool _IsNestedColl(AdpNode* node) const;
  void* _FieldToStruct(AdpNode* node);
  void* _StructToField(AdpNode* node);
  void _BindRoot(void* object, short* ind);
  // _Init, then rebuild the tree for a new definition list; frees what the
  // last call made and clears the root's bindings.
  void _Prepare(CVpiStream* stream, CVpiTrace* trace, OCIEnv* env, OCIError* err, OCISvcCtx* svc,
                Column_Def*& defs);

  // ---- Values ----
  void _OraFieldToStream(AdpNode* node);
  // Writers of the field of node to the stream, one per family of external
  // types (valueconv.cpp binds each type to its writer).
  void _TextToStream(AdpNode* node, bool isNull);
  void _NumberToStream(AdpNode* node, bool isNull);
  void _DateToStream(AdpNode* node, bool isNull);
  void _RawToStream(AdpNode* node, bool isNull);
  void _LobToStream(AdpNode* node, bool isNull);
  void _ReadWholeLob(OCILobLocator* loc, size_t expect, std::string* out);
  void _TimestampToStream(AdpNode* node, bool isNull);
  void _IntervalToStream(AdpNode* node, bool isNull);
  void _NumberToText(const Column_Def* d, OCINumber* num);
  void _NumberToReal(const Column_Def* d, OCINumber* num);
  void _OraStreamToField(AdpNode* node, long len);
  // Readers of one item of len bytes into the field of node, one per family
  // of external types (valueconv.cpp binds each type to its reader).
  void _TextFromStream(AdpNode* node, size_t len);
  void _NumberFromStream(AdpNode* node, size_t len);
  void _DateFromStream(AdpNode* node, size_t len);
  void _RawFromStream(AdpNode* node, size_t len);
  void _LobFromStream(AdpNode* node, size_t len);
  void _TimestampFromStream(AdpNode* node, size_t len);
  void _IntervalFromStream(AdpNode* node, size_t len);
  // Their shared steps.
  bool _NullFromStream(AdpNode* node, size_t len, const char* what);
  void _ReadScratch(size_t len);
  void _SkipDelimiter();
  void _ReadCountText(size_t len, char* count);
  void _NumberFromText(const Column_Def* d, OCINumber* num, size_t len);
  void _NumberFromReal(const Column_Def* d, OCINumber* num, size_t len);

  // ---- LOB pass ----
  void _ReadStreamLobs(AdpNode* node);
  void _OraStreamToLobField(AdpNode* node);
  size_t _OraWriteLobElementFromPage(OCILobLocator* loc, const char* data, size_t len,
                                     bool last, bool clob);

  // Special strings and lookup lists (read by the release parser). The
  // strings hold as much as the record's fields do, so none is cut.
  char m_delim[sizeof DB_SPECIAL_STRINGS::delimiter];
  size_t m_delimLen;
  char m_term[sizeof DB_SPECIAL_STRINGS::terminator];
  size_t m_termLen;
  char m_release;
  VPI_DELIM m_itemEnd[4];
  VPI_DELIM m_escapable[6];

 private:
  CVpiTrace* m_trace = nullptr;
  CVpiStream* m_stream = nullptr;
  OCIEnv* m_env = nullptr;
  OCIError* m_err = nullptr;
  OCISvcCtx* m_svc = nullptr;
  Column_Def* m_defsInUse = nullptr;
  Column_Def m_rootDef;
  AdpTree m_tree;
  int m_lobPending = 0;
  CVpiStream m_ownStream;
  CVpiTrace m_ownTrace;
  char m_scratch[1024];
  // Piece state of the LOB being written in the second pass.
  int m_piece = OCI_FIRST_PIECE;
  bool m_escapeCarried = false;
};

// The second-pass parser over one stream page: blocks of LOB text between
// release characters. carried says the previous page ended with a release
// character whose escaped string opens this page.
class CAdpReleaseDataBlock {
 public:
  const char* GetData() const { return data_; }
  size_t GetSize() const { return size_; }
  const char* data_ = nullptr;
  size_t size_ = 0;
};

class CAdpReleseParser {
 public:
  CAdpReleseParser(CAdp* adp, const char* page, size_t len, bool interpret, bool carried);
  // Fills the block; true while more blocks of this page follow.
  bool GetNextBlock(CVpiTrace* trace, CAdpReleaseDataBlock* block);
  // The page ended with a release character still to be matched.
  bool EndsWithRelease() const { return endsWithRelease_; }

 private:
  size_t EscapedLength(size_t at) const;
  CAdp* adp_;
  const char* page_;
  const char* search_;
  const char* blockStart_;
  const char* end_;
  size_t len_;
  bool interpret_;
  bool endsWithRelease_ = false;
};
