// The converter context and the library's exported functions: returning
// and throwing forms, Oracle error logging and the connection probe.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "adp.h"
#include "base/entryguard.h"

const VPI_ERR_MSG gAdpErrLookup[] = {
    {ADP_ERR_UNSUPPORTED_TYPE, "Unsupported data type"},
    {ADP_ERR_RELEASE_POSITION, "Invalid relese character position"},
    {ADP_ERR_BAD_FORMAT, "Bad format string"},
};
const int gAdpErrCount = 3;

namespace {

int DecimalField(const char* p, size_t n) {
  char buf[8] = {0};
  memcpy(buf, p, n < sizeof buf - 1 ? n : sizeof buf - 1);
  return atoi(buf);
}

[[noreturn]] void Throw(int rc, const char* scope) {
  throw CVpiException(rc, scope, gAdpErrLookup, gAdpErrCount);
}

// A special string whose length is over the bytes its field holds would be
// read past the field or cut: it is refused, the reason naming the string
// and the limit, both in the trace and as the error's text.
void CheckSpecialLength(CVpiTrace* trace, const char* name, const char (&length)[4], size_t limit) {
  const int n = DecimalField(length, sizeof length);
  if (n >= 0 && static_cast<size_t>(n) <= limit) return;
  const std::string why = std::string("The ") + name + " length " + std::to_string(n) +
                          " is over the limit of " + std::to_string(limit) + " bytes";
  if (trace) trace->Printf(0, "*ERR: %s", why.c_str());
  const VPI_ERR_MSG named[1] = {{ADP_ERR_BAD_FORMAT, why.c_str()}};
  throw CVpiException(ADP_ERR_BAD_FORMAT, "adpCreateContext", named, 1);
}

CAdp* Ctx(TAVRADP* h) { return reinterpret_cast<CAdp*>(h); }

}  // namespace

CAdp::CAdp(DB_SPECIAL_STRINGS* special) {
  memset(&m_rootDef, 0, sizeof m_rootDef);
  m_rootDef.structFlags = DBU_COMPLEX_BEGIN;
  m_tree.Root()->data.def = &m_rootDef;
  m_tree.Root()->data.flags = CAdpElementData::kTop;
  memset(m_delim, 0, sizeof m_delim);
  memset(m_term, 0, sizeof m_term);
  if (special) {
    // A zero length means one byte; adpCreateContext refused a length over
    // its field before this point, so nothing here is cut.
    size_t dl = static_cast<size_t>(DecimalField(special->delimiterLength, 4));
    size_t tl = static_cast<size_t>(DecimalField(special->terminatorLength, 4));
    m_delimLen = dl < 1 ? 1 : dl;
    m_termLen = tl < 1 ? 1 : tl;
    memcpy(m_delim, special->delimiter, sizeof m_delim);
    memcpy(m_term, special->terminator, sizeof m_term);
    m_release = special->release;
  } else {
    m_delim[0] = '|';
    m_delimLen = 1;
    m_term[0] = '\r';
    m_term[1] = '\n';
    m_termLen = 2;
    m_release = '!';
  }
  static const char kGroupEnd[] = "]";
  static const char kGroupStart[] = "[";
  m_itemEnd[0] = {&m_release, 1};
  m_itemEnd[1] = {kGroupEnd, 1};
  m_itemEnd[2] = {m_delim, m_delimLen};
  m_itemEnd[3] = {nullptr, 0};
  m_escapable[0] = {&m_release, 1};
  m_escapable[1] = {kGroupEnd, 1};
  m_escapable[2] = {m_delim, m_delimLen};
  m_escapable[3] = {kGroupStart, 1};
  m_escapable[4] = {m_term, m_termLen};
  m_escapable[5] = {nullptr, 0};
}

CAdp::~CAdp() {
  // Free what the library made; the caller's values are never freed.
  if (m_env) {
    try {
      _DestroySubtree(m_tree.Root());
    } catch (const CVpiException&) {
    }
  }
}

// The database's first text for a failed call, read before the trace's
// look at the same records; "" when it gave none.
std::string CAdp::DatabaseText(int status) const {
  if (m_err == nullptr || status == OCI_SUCCESS || status == OCI_SUCCESS_WITH_INFO) return {};
  OraText buf[512] = {};
  sb4 code = 0;
  if (OCIErrorGet(m_err, 1, nullptr, &code, buf, sizeof buf, OCI_HTYPE_ERROR) != OCI_SUCCESS) return {};
  std::string text(reinterpret_cast<const char*>(buf), strnlen(reinterpret_cast<const char*>(buf), sizeof buf));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A failed call fails the conversion with -24. The library's table has no
// text for a database failure, so the exception carries the database's own
// (for example "ORA-01481: invalid number format model") and the call: the
// adapter gives it as the card's reason, not only to the trace.
void CAdp::Check(int status, const char* call, const char* scope) {
  if (status == OCI_SUCCESS) return;
  const std::string dbText = DatabaseText(status);
  if (adpOraLogError(m_trace, m_env, m_err, m_svc, call, status) == 0) return;
  if (dbText.empty()) Throw(-24, scope);
  const std::string why = dbText + " (in " + call + ")";
  const VPI_ERR_MSG row[1] = {{-24, why.c_str()}};
  throw CVpiException(-24, scope, row, 1);
}

void CAdp::_Init(CVpiTrace* trace) {
  m_lobPending = 0;
  m_trace = trace ? trace : &m_ownTrace;
}

int CAdp::_Init(CVpiStream* stream, CVpiTrace* trace, OCIEnv* env, OCIError* err, OCISvcCtx* svc,
                Column_Def* defs) {
  _Init(trace);
  m_stream = stream;
  if (!env || !err || !svc || !defs) Throw(-8, "CAdp::_Init");
  m_env = env;
  m_err = err;
  m_svc = svc;
  m_rootDef.next = defs;
  m_rootDef.extTypeCode = defs->occurrences != 0 ? SQLT_NCO : SQLT_NTY;
  if (defs != m_defsInUse) {
    m_defsInUse = defs;
    return 1;
  }
  return 0;
}

void CAdp::_Prepare(CVpiStream* stream, CVpiTrace* trace, OCIEnv* env, OCIError* err,
                    OCISvcCtx* svc, Column_Def*& defs) {
  AdpNode* root = m_tree.Root();
  // What the last call made (stored or written by now) is freed first.
  _DestroySubtree(root);
  if (_Init(stream, trace, env, err, svc, defs)) {
    AdpTree::DeleteChildren(root);
    Column_Def* r = defs;
    _BuildElementTree(root, r);
    defs = r;
  }
  root->data.ClearOraObjects();
}

void CAdp::_BindRoot(void* object, short* ind) {
  CAdpElementData& r = m_tree.Root()->data;
  if (r.IsColl()) {
    r.value = object;
    r.object = &r.value;
  } else {
    r.object = object;
  }
  r.indicator = ind;
}

void CAdp::ProcessObject(CVpiTrace* trace, CVpiStream* stream, Column_Def*& defs, OCIEnv* env,
                         OCIError* err, OCISvcCtx* svc, void* object, short* ind, short nullInd,
                         OCIType* type) {
  CVpiTraceFunc tf(trace, "CAdp::ProcessObject");
  AdpNode* root = m_tree.Root();
  _Prepare(stream, trace, env, err, svc, defs);
  _BindRoot(object, ind);
  root->data.nullInd = nullInd;
  root->data.type = type;
  _DevelopOraObjects(root, false);
  _WriteStream(root, root->data.IsNull());
}

int CAdp::ProcessStream(CVpiTrace* trace, CVpiStream* stream, Column_Def*& defs, OCIEnv* env,
                        OCIError* err, OCISvcCtx* svc, void*& object, short*& ind, short& nullInd,
                        OCIType* type) {
  CVpiTraceFunc tf(trace, "CAdp::ProcessStream");
  AdpNode* root = m_tree.Root();
  _Prepare(stream, trace, env, err, svc, defs);
  root->data.indicator = ind;
  root->data.nullInd = nullInd;
  root->data.type = type;
  _OraCreateObject(root);
  _DevelopOraObjects(root, true);
  // The root's text has no brackets of its own, but an operator may write
  // it as every embedded object is written ("[Main St|12345]"). When the
  // root's first child is a scalar, an unreleased "[" at the start can only
  // open such a group (the writer releases a "[" that begins a text value,
  // and numbers, dates and byte counts never begin with one): it is read as
  // the root's group and must be closed, instead of becoming part of the
  // first value while the closing "]" is left over.
  if (!AdpTree::FirstChild(root)) {
    Column_Def* r = root->data.def->next;
    _BuildElementTree(root, r);
  }
  const AdpNode* first = AdpTree::FirstChild(root);
  const bool bracketed = first != nullptr && !first->data.IsComplex() && _ReadGroupStart();
  _ReadStream(root);
  if (bracketed && !_ReadGroupEnd()) Throw(1, "CAdp::ProcessStream");
  CAdpElementData& r = root->data;
  object = r.IsColl() ? r.value : r.object;
  ind = r.indicator;
  nullInd = r.nullInd;
  return m_lobPending;
}

void CAdp::ProcessStreamWriteLobs(CVpiTrace* trace, const char* select) {
  CVpiTraceFunc tf(trace, "CAdp::ProcessStreamWriteLobs");
  _Init(trace);
  if (!m_env || !m_stream || !m_defsInUse) Throw(-8, "CAdp::ProcessStreamWriteLobs");
  _OraSelectObject(select);
  _DevelopOraObjects(m_tree.Root(), false);
  _ReadStreamLobs(m_tree.Root());
}

CVpiStream* CAdp::StreamFromBuffer(const void* data, unsigned long length) {
  m_ownStream.SetSize(0);
  m_ownStream.AppendPage(data, length);
  m_ownStream.Seek(0, 0);
  return &m_ownStream;
}

// ---- Exports ------------------------------------------------------------------

namespace {

// The returning forms fail by their result: an exception other than the
// platform's (no memory, a text out of range) is recorded as the thread's
// last one with its reason, like theirs, and never leaves the library.
constexpr int kOtherException = -2;

int FailedByOther(CVpiTraceFunc& tf, const char* entry) {
  const std::string reason = base::CaughtReason(entry);
  const VPI_ERR_MSG row[] = {{kOtherException, reason.c_str()}};
  VpiSetLastException(CVpiException(kOtherException, entry, row, 1));
  tf.SetResult(-2);
  return kOtherException;
}

}  // namespace

extern "C" {

int adpCreateContext(TAVRADP** out, CVpiTrace* trace, DB_SPECIAL_STRINGS* special) {
  CVpiTraceFunc tf(trace, "adpCreateContext");
  try {
    if (!out) Throw(-8, "adpCreateContext");
    if (special) {
      CheckSpecialLength(trace, "delimiter", special->delimiterLength, sizeof special->delimiter);
      CheckSpecialLength(trace, "terminator", special->terminatorLength, sizeof special->terminator);
    }
    CAdp* c = new (std::nothrow) CAdp(special);
    if (!c) Throw(-10, "adpCreateContext");
    *out = reinterpret_cast<TAVRADP*>(c);
    return 0;
  } catch (const CVpiException& e) {
    VpiSetLastException(e);
    tf.SetResult(-2);
    return e.GetRC();
  } catch (...) {
    return FailedByOther(tf, "adpCreateContext");
  }
}

int adpDestroyContext(TAVRADP* ctx, CVpiTrace* trace) {
  CVpiTraceFunc tf(trace, "adpDestroyContext");
  if (!ctx) {
    CVpiException e(-8, "adpDestroyContext", gAdpErrLookup, gAdpErrCount);
    VpiSetLastException(e);
    tf.SetResult(-2);
    return -8;
  }
  delete Ctx(ctx);
  return 0;
}

void AdpProcessObject(TAVRADP* ctx, CVpiTrace* trace, CVpiStream& out, Column_Def*& defs,
                      OCIEnv* env, OCIError* err, OCISvcCtx* svc, void* object, short* ind,
                      short nullInd, OCIType* type) {
  CVpiTraceFunc tf(trace, "AdpProcessObject");
  if (!ctx || !object || !type) Throw(-8, "AdpProcessObject");
  Ctx(ctx)->ProcessObject(trace, &out, defs, env, err, svc, object, ind, nullInd, type);
}

int AdpProcessStream(TAVRADP* ctx, CVpiTrace* trace, CVpiStream& in, Column_Def*& defs,
                     OCIEnv* env, OCIError* err, OCISvcCtx* svc, void*& object, short*& ind,
                     short& nullInd, OCIType* type) {
  CVpiTraceFunc tf(trace, "AdpProcessStream");
  if (!ctx || !type) Throw(-8, "AdpProcessStream");
  return Ctx(ctx)->ProcessStream(trace, &in, defs, env, err, svc, object, ind, nullInd, type);
}

int AdpProcessBuffer(TAVRADP* ctx, CVpiTrace* trace, const void* data, unsigned long length,
                     Column_Def*& defs, OCIEnv* env, OCIError* err, OCISvcCtx* svc,
                     void*& object, short*& ind, short& nullInd, OCIType* type) {
  CVpiTraceFunc tf(trace, "AdpProcessBuffer");
  if (!ctx || !type) Throw(-8, "AdpProcessBuffer");
  CVpiStream* s = Ctx(ctx)->StreamFromBuffer(data, length);
  return Ctx(ctx)->ProcessStream(trace, s, defs, env, err, svc, object, ind, nullInd, type);
}

void AdpWriteLobs(TAVRADP* ctx, CVpiTrace* trace, const char* select) {
  CVpiTraceFunc tf(trace, "AdpProcessStreamWriteLobs");
  if (!ctx) Throw(-8, "AdpProcessStreamWriteLobs");
  Ctx(ctx)->ProcessStreamWriteLobs(trace, select);
}

int adpProcessObject(TAVRADP* ctx, CVpiTrace* trace, CVpiStream* out, Column_Def** defs,
                     OCIEnv* env, OCIError* err, OCISvcCtx* svc, void* object, short* ind,
                     short nullInd, OCIType* type) {
  CVpiTraceFunc tf(trace, "adpProcessObject");
  try {
    if (!ctx || !object || !type || !out || !defs) Throw(-8, "adpProcessObject");
    Ctx(ctx)->ProcessObject(trace, out, *defs, env, err, svc, object, ind, nullInd, type);
    return 0;
  } catch (const CVpiException& e) {
    VpiSetLastException(e);
    tf.SetResult(-2);  // the scope was left by a failure
    return e.GetRC();
  } catch (...) {
    return FailedByOther(tf, "adpProcessObject");
  }
}

int adpProcessStream(TAVRADP* ctx, CVpiTrace* trace, CVpiStream* in, Column_Def** defs,
                     OCIEnv* env, OCIError* err, OCISvcCtx* svc, void** object, short** ind,
                     short* nullInd, OCIType* type, int* lobPending) {
  CVpiTraceFunc tf(trace, "adpProcessStream");
  try {
    if (!ctx || !in || !object || !ind || !nullInd || !type || !defs) Throw(-8, "adpProcessStream");
    int p = Ctx(ctx)->ProcessStream(trace, in, *defs, env, err, svc, *object, *ind, *nullInd, type);
    if (lobPending) *lobPending = p;
    return 0;
  } catch (const CVpiException& e) {
    VpiSetLastException(e);
    tf.SetResult(-2);  // the scope was left by a failure
    return e.GetRC();
  } catch (...) {
    return FailedByOther(tf, "adpProcessStream");
  }
}

int adpProcessBuffer(TAVRADP* ctx, CVpiTrace* trace, const void** data, unsigned long length,
                     Column_Def** defs, OCIEnv* env, OCIError* err, OCISvcCtx* svc, void** object,
                     short** ind, short* nullInd, OCIType* type, int* lobPending) {
  CVpiTraceFunc tf(trace, "adpProcessBuffer");
  try {
    if (!ctx || !data || !object || !ind || !nullInd || !type || !defs) Throw(-8, "adpProcessBuffer");
    CVpiStream* s = Ctx(ctx)->StreamFromBuffer(*data, length);
    int p = Ctx(ctx)->ProcessStream(trace, s, *defs, env, err, svc, *object, *ind, *nullInd, type);
    if (lobPending) *lobPending = p;
    *data = static_cast<const char*>(*data) + s->Tell();
    return 0;
  } catch (const CVpiException& e) {
    VpiSetLastException(e);
    tf.SetResult(-2);  // the scope was left by a failure
    return e.GetRC();
  } catch (...) {
    return FailedByOther(tf, "adpProcessBuffer");
  }
}

int adpWriteLobs(TAVRADP* ctx, CVpiTrace* trace, const char* select) {
  CVpiTraceFunc tf(trace, "adpWriteLobs");
  try {
    if (!ctx) Throw(-8, "adpWriteLobs");
    Ctx(ctx)->ProcessStreamWriteLobs(trace, select);
    return 0;
  } catch (const CVpiException& e) {
    VpiSetLastException(e);
    tf.SetResult(-2);  // the scope was left by a failure
    return e.GetRC();
  } catch (...) {
    return FailedByOther(tf, "adpWriteLobs");
  }
}

int adpOraLogError(CVpiTrace* trace, OCIEnv* env, OCIError* err, OCISvcCtx* svc, const char* call,
                   int status) {
  if (status == OCI_SUCCESS) return 0;
  const char* label = status == OCI_SUCCESS_WITH_INFO ? "Success with info"
                      : status == OCI_NO_DATA         ? "No data condition"
                                                      : "Error";
  void* h = err ? static_cast<void*>(err) : static_cast<void*>(env);
  ub4 htype = err ? OCI_HTYPE_ERROR : OCI_HTYPE_ENV;
  int oraCode = 0;
  bool anyText = false;
  for (ub4 rec = 1;; ++rec) {
    OraText buf[512];
    memset(buf, 0, sizeof buf);
    sb4 code = 0;
    if (OCIErrorGet(h, rec, nullptr, &code, buf, sizeof buf, htype) != OCI_SUCCESS) break;
    char* text = reinterpret_cast<char*>(buf);
    if (!*text) continue;
    size_t n = strlen(text);
    if (n && text[n - 1] == '\n') text[n - 1] = 0;
    if (!anyText) {
      if (trace) trace->Printf(0, "%s (%d) returned by %s, errcode=%d\n%s", label, status, call, code, text);
      oraCode = code;
      anyText = true;
    } else if (trace) {
      trace->Printf(0, "\n  Next errcode=%d\n%s", code, text);
    }
  }
  if (trace && !anyText) {
    const char* text;
    switch (status) {
      case OCI_ERROR: text = "Error"; break;
      case OCI_INVALID_HANDLE: text = "Invalid handle"; break;
      case OCI_SUCCESS_WITH_INFO: text = "No extended error information available"; break;
      case OCI_NEED_DATA: text = "Need data"; break;
      case OCI_NO_DATA: text = "No data"; break;
      case OCI_STILL_EXECUTING: text = "Still executing"; break;
      case OCI_CONTINUE: text = "Continue"; break;
      default: text = "Unexpected condition encountered"; break;
    }
    trace->Printf(0, "%s (%d) returned by %s\nORA-%d: %s", label, status, call, status, text);
  }
  // Success with information is success: its records are traced above.
  if (status == OCI_SUCCESS_WITH_INFO) return 0;
  if (!anyText) oraCode = status;
  if (oraCode == 25228 || oraCode == 25237) return oraCode;
  if (status != OCI_ERROR) oraCode = status;
  if (oraCode == 12154) return -13;
  return adpOraCheckConnection(env, err, svc) != 0 ? -13 : -24;
}

int adpOraCheckConnection(OCIEnv* env, OCIError* err, OCISvcCtx* svc) {
  OCIStmt* st = nullptr;
  sword rc = OCIHandleAlloc(env, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr);
  if (rc == OCI_SUCCESS) {
    static const char kProbe[] = "select 1 from dual";
    rc = OCIStmtPrepare(st, err, reinterpret_cast<const OraText*>(kProbe), sizeof kProbe - 1,
                        OCI_NTV_SYNTAX, OCI_DEFAULT);
    if (rc == OCI_SUCCESS) rc = OCIStmtExecute(svc, st, err, 0, 0, nullptr, nullptr, OCI_DEFAULT);
  }
  if (st) OCIHandleFree(st, OCI_HTYPE_STMT);
  return rc == OCI_SUCCESS ? 0 : -13;
}

}  // extern "C"
