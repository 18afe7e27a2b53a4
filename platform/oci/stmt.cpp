// The statements the stand-in answers: the connection probe and the select
// of a stored payload (optionally locking it for update).
#include <cctype>
#include <regex>

#include "platform/oci/internal.h"

using namespace ocis;

namespace {

std::string Squeeze(const std::string& s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (isspace(static_cast<unsigned char>(c))) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  if (!out.empty() && out.back() == ';') out.pop_back();
  return out;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

extern "C" {

sword OCIStmtPrepare(OCIStmt* stmtp, OCIError* errhp, const OraText* stmt, ub4 stmt_len, ub4,
                     ub4) {
  if (!ValidHandle(stmtp, OCI_HTYPE_STMT) || !stmt) return OCI_INVALID_HANDLE;
  ClearErr(errhp);
  std::string text = Squeeze(std::string(reinterpret_cast<const char*>(stmt), stmt_len));
  stmtp->kind = OCIStmt::None;
  stmtp->defines.clear();
  static const std::regex dual("select 1 from dual", std::regex::icase);
  static const std::regex userData(
      "select user_data from (?:([A-Za-z][A-Za-z0-9_$#]*)\\.)?([A-Za-z][A-Za-z0-9_$#]*) "
      "where msgid ?= ?'([0-9A-Fa-f]{32})'( for update)?",
      std::regex::icase);
  std::smatch m;
  if (std::regex_match(text, dual)) {
    stmtp->kind = OCIStmt::Dual;
    return OCI_SUCCESS;
  }
  if (std::regex_match(text, m, userData)) {
    stmtp->kind = OCIStmt::UserData;
    stmtp->owner = Upper(m[1].str());
    stmtp->table = Upper(m[2].str());
    stmtp->msgid = Upper(m[3].str());
    stmtp->forUpdate = m[4].matched;
    return OCI_SUCCESS;
  }
  return Fail(errhp, 900, "invalid SQL statement");
}

sword OCIStmtExecute(OCISvcCtx* svchp, OCIStmt* stmtp, OCIError* errhp, ub4, ub4,
                     const OCISnapshot*, OCISnapshot*, ub4) {
  if (!ValidHandle(stmtp, OCI_HTYPE_STMT)) return OCI_INVALID_HANDLE;
  ClearErr(errhp);
  if (sword rc = CheckSvc(svchp, errhp)) return rc;
  switch (stmtp->kind) {
    case OCIStmt::Dual:
      return OCI_SUCCESS;
    case OCIStmt::UserData: {
      OCIDefine* def = nullptr;
      for (auto& d : stmtp->defines)
        if (d->pos == 1) def = d.get();
      void* inst = nullptr;
      void* ind = nullptr;
      sword rc = LoadPayload(svchp, errhp, stmtp, def ? def->tdo : nullptr, &inst, &ind);
      if (rc != OCI_SUCCESS) return rc;
      if (def && def->objpp) {
        *def->objpp = inst;
        if (def->indpp) *def->indpp = ind;
      } else {
        OCIObjectFree(stmtp->env, errhp, inst, OCI_OBJECTFREE_FORCE);
      }
      return OCI_SUCCESS;
    }
    default:
      return Fail(errhp, 24337, "statement handle not prepared");
  }
}

sword OCIDefineByPos(OCIStmt* stmtp, OCIDefine** defnp, OCIError* errhp, ub4 position,
                     void* valuep, sb4 value_sz, ub2 dty, void* indp, ub2* rlenp, ub2*, ub4) {
  if (!ValidHandle(stmtp, OCI_HTYPE_STMT) || !defnp) return OCI_INVALID_HANDLE;
  ClearErr(errhp);
  if (position < 1) return Fail(errhp, 1007, "variable not in select list");
  auto d = std::make_unique<OCIDefine>();
  d->type = OCI_HTYPE_DEFINE;
  d->env = stmtp->env;
  d->pos = position;
  d->valuep = valuep;
  d->size = value_sz;
  d->dty = dty;
  d->indp = indp;
  d->rlenp = rlenp;
  *defnp = d.get();
  stmtp->defines.push_back(std::move(d));
  return OCI_SUCCESS;
}

sword OCIDefineObject(OCIDefine* defnp, OCIError* errhp, const OCIType* type, void** pgvpp,
                      ub4*, void** indpp, ub4*) {
  if (!ValidHandle(defnp, OCI_HTYPE_DEFINE) || !pgvpp) return OCI_INVALID_HANDLE;
  ClearErr(errhp);
  if (defnp->dty != SQLT_NTY) return Fail(errhp, 32109, "invalid column or attribute type for an object define");
  defnp->tdo = type;
  defnp->objpp = pgvpp;
  defnp->indpp = indpp;
  return OCI_SUCCESS;
}

sword OCIStmtFetch(OCIStmt* stmtp, OCIError* errhp, ub4, ub2, ub4) {
  if (!ValidHandle(stmtp, OCI_HTYPE_STMT)) return OCI_INVALID_HANDLE;
  ClearErr(errhp);
  // Every served query returns at most one row, fetched by OCIStmtExecute.
  return OCI_NO_DATA;
}

}  // extern "C"
