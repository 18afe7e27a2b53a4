// Environments, handles, error records, attributes and descriptors, and the
// session calls: attach to a declared database, check the user's password,
// commit and roll back.
#include <cstdarg>
#include <cstring>
#include <strings.h>
#include <algorithm>

#include "platform/oci/internal.h"
#include "platform/oci_test.h"

namespace ocis {

// A null handle or one without the magic gets no record, just the return value. A new error
// replaces the old one, so errs holds one record at most. fmt is a printf format: text from
// outside must go through %s.
sword Fail(void* errh, int code, const char* fmt, ...) {
  auto* h = static_cast<HandleBase*>(errh);
  if (!h || h->magic != kHandleMagic) return OCI_ERROR;
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  char line[600];
  snprintf(line, sizeof line, "ORA-%05d: %s\n", code, buf);
  h->errs.clear();
  h->errs.push_back({code, line});
  return OCI_ERROR;
}

// Null is tolerated, so entry points can call this before they know errhp is good.
void ClearErr(void* errh) {
  auto* h = static_cast<HandleBase*>(errh);
  if (h && h->magic == kHandleMagic) h->errs.clear();
}

// Reads h as a HandleBase, so handle types must keep that base at their start. The type must match
// as well as the magic: a service context passed as a session fails.
bool ValidHandle(const void* h, ub4 type) {
  auto* b = static_cast<const HandleBase*>(h);
  return b && b->magic == kHandleMagic && b->type == type;
}

// The first failing test names the error, so a detached server gives 3114 even if a session is
// still set. A bad svc leaves no record.
sword CheckSvc(const OCISvcCtx* svc, OCIError* err) {
  if (!ValidHandle(svc, OCI_HTYPE_SVCCTX)) return OCI_INVALID_HANDLE;
  if (!svc->srv || !svc->srv->db) return Fail(err, 3114, "not connected to ORACLE");
  if (svc->srv->Lost()) return Fail(err, 3113, "end-of-file on communication channel");
  if (!svc->ses || !svc->ses->active) return Fail(err, 1012, "not logged on");
  return OCI_SUCCESS;
}

}  // namespace ocis

using namespace ocis;

// The rollback comes before the gate is left, so the next writer does not enter while this
// transaction is open. sqlite3_close_v2 accepts a connection with unfinalized statements, which
// matters when an environment deletes a service context before its statements.
OCISvcCtx::~OCISvcCtx() {
  if (store) {
    if (inTxn) {
      sqlite3_exec(store, "ROLLBACK", nullptr, nullptr, nullptr);
      ocis::LeaveWriterGate(this);
    }
    sqlite3_close_v2(store);
  }
}

extern "C" {

// Handles come from new, so a caller's own memory functions are refused instead of being silently
// ignored.
sword OCIInitialize(ub4, void*, void* (*m)(void*, size_t), void* (*r)(void*, void*, size_t),
                    void (*f)(void*, void*)) {
  return (m || r || f) ? OCI_ERROR : OCI_SUCCESS;
}

sword OCIEnvInit(OCIEnv** envp, ub4, size_t, void**) {
  if (!envp) return OCI_INVALID_HANDLE;
  auto* e = new OCIEnv;
  e->type = OCI_HTYPE_ENV;
  // Pointing at itself gives the environment the same usable env field as the handles
  // OCIHandleAlloc makes.
  e->env = e;
  *envp = e;
  return OCI_SUCCESS;
}

// The environment becomes the owner through children. An unknown type is recorded on the
// environment, as the call has no error handle, and *hndlpp stays untouched.
sword OCIHandleAlloc(const void* parenth, void** hndlpp, ub4 type, size_t, void**) {
  if (!ValidHandle(parenth, OCI_HTYPE_ENV) || !hndlpp) return OCI_INVALID_HANDLE;
  auto* env = const_cast<OCIEnv*>(static_cast<const OCIEnv*>(parenth));
  HandleBase* h = nullptr;
  switch (type) {
    case OCI_HTYPE_ERROR: h = new OCIError; break;
    case OCI_HTYPE_SVCCTX: h = new OCISvcCtx; break;
    case OCI_HTYPE_STMT: h = new OCIStmt; break;
    case OCI_HTYPE_SERVER: h = new OCIServer; break;
    case OCI_HTYPE_SESSION: h = new OCISession; break;
    case OCI_HTYPE_SUBSCRIPTION: h = new OCISubscription; break;
    default: return Fail(env, 24315, "illegal attribute type");
  }
  h->type = type;
  h->env = env;
  env->children.push_back(h);
  *hndlpp = h;
  return OCI_SUCCESS;
}

sword OCIHandleFree(void* hndlp, ub4 type) {
  auto* h = static_cast<HandleBase*>(hndlp);
  if (type == OCI_HTYPE_DEFINE || type == OCI_HTYPE_DESCRIBE) {
    // Defines belong to their statement and go with it.
    return h ? OCI_SUCCESS : OCI_INVALID_HANDLE;
  }
  if (!ValidHandle(h, type)) return OCI_INVALID_HANDLE;
  if (type == OCI_HTYPE_ENV) {
    auto* env = static_cast<OCIEnv*>(h);
    // Children are deleted directly, since OCIHandleFree would erase from the list being walked.
    // Handles the caller still holds from this environment are dead afterwards.
    for (HandleBase* c : env->children) {
      c->magic = 0;
      delete c;
    }
    env->magic = 0;
    delete env;
    return OCI_SUCCESS;
  }
  auto& kids = h->env->children;
  // The handle leaves the list first, or freeing the environment later would delete it again.
  kids.erase(std::remove(kids.begin(), kids.end(), h), kids.end());
  h->magic = 0;
  delete h;
  return OCI_SUCCESS;
}

// Records count from 1. As Fail keeps one, record 2 gives OCI_NO_DATA, which ends a caller's
// reading loop.
sword OCIErrorGet(void* hndlp, ub4 recordno, OraText* sqlstate, sb4* errcodep, OraText* bufp,
                  ub4 bufsiz, ub4 type) {
  auto* h = static_cast<HandleBase*>(hndlp);
  if (!h || h->magic != kHandleMagic || (type != OCI_HTYPE_ERROR && type != OCI_HTYPE_ENV) ||
      h->type != type)
    return OCI_INVALID_HANDLE;
  if (recordno < 1 || recordno > h->errs.size()) return OCI_NO_DATA;
  const ErrRec& r = h->errs[recordno - 1];
  if (sqlstate) sqlstate[0] = 0;
  if (errcodep) *errcodep = r.code;
  if (bufp && bufsiz) {
    // One byte is kept for the closing zero: a 10-byte buffer gets at most 9 bytes of text. The
    // test above stops a bufsiz of 0 from wrapping.
    size_t n = std::min<size_t>(r.text.size(), bufsiz - 1);
    memcpy(bufp, r.text.data(), n);
    bufp[n] = 0;
  }
  return OCI_SUCCESS;
}

// Picks the types whose attributes go to the Aq functions. A subscription is a HandleBase and the
// others are plain descriptors, so both callers treat it apart.
static bool IsAqTarget(ub4 type) {
  return type == OCI_HTYPE_SUBSCRIPTION || type == OCI_DTYPE_AQENQ_OPTIONS ||
         type == OCI_DTYPE_AQDEQ_OPTIONS || type == OCI_DTYPE_AQMSG_PROPERTIES ||
         type == OCI_DTYPE_AQAGENT || type == OCI_DTYPE_AQNFY_DESCRIPTOR;
}

sword OCIAttrSet(void* trgthndlp, ub4 trghndltyp, void* attributep, ub4 size, ub4 attrtype,
                 OCIError* errhp) {
  if (trghndltyp == OCI_HTYPE_SUBSCRIPTION && !ValidHandle(trgthndlp, trghndltyp))
    return OCI_INVALID_HANDLE;
  if (IsAqTarget(trghndltyp)) return AqAttrSet(trgthndlp, trghndltyp, attributep, size, attrtype, errhp);
  if (!ValidHandle(trgthndlp, trghndltyp)) return OCI_INVALID_HANDLE;
  if (trghndltyp == OCI_HTYPE_SVCCTX) {
    auto* svc = static_cast<OCISvcCtx*>(trgthndlp);
    if (attrtype == OCI_ATTR_SERVER && ValidHandle(attributep, OCI_HTYPE_SERVER)) {
      // The pointer is borrowed, as is the session's below: both must outlive their use through
      // svc.
      svc->srv = static_cast<OCIServer*>(attributep);
      return OCI_SUCCESS;
    }
    if (attrtype == OCI_ATTR_SESSION && ValidHandle(attributep, OCI_HTYPE_SESSION)) {
      svc->ses = static_cast<OCISession*>(attributep);
      return OCI_SUCCESS;
    }
  } else if (trghndltyp == OCI_HTYPE_SESSION &&
             (attrtype == OCI_ATTR_USERNAME || attrtype == OCI_ATTR_PASSWORD)) {
    auto* ses = static_cast<OCISession*>(trgthndlp);
    const char* p = static_cast<const char*>(attributep);
    // A size of 0 means zero-terminated text, and a null pointer sets an empty value. The session
    // keeps a copy, so the caller may reuse its buffer.
    std::string v = p ? std::string(p, size ? size : strlen(p)) : std::string();
    (attrtype == OCI_ATTR_USERNAME ? ses->user : ses->password) = v;
    return OCI_SUCCESS;
  }
  return Fail(errhp, 24315, "illegal attribute type");
}

sword OCIAttrGet(const void* trgthndlp, ub4 trghndltyp, void* attributep, ub4* sizep,
                 ub4 attrtype, OCIError* errhp) {
  if (IsAqTarget(trghndltyp) && trghndltyp != OCI_HTYPE_SUBSCRIPTION)
    return attributep ? AqAttrGet(trgthndlp, trghndltyp, attributep, sizep, attrtype, errhp)
                      : OCI_INVALID_HANDLE;
  if (!ValidHandle(trgthndlp, trghndltyp) || !attributep) return OCI_INVALID_HANDLE;
  if (trghndltyp == OCI_HTYPE_SVCCTX) {
    auto* svc = static_cast<const OCISvcCtx*>(trgthndlp);
    if (attrtype == OCI_ATTR_SERVER) {
      *static_cast<void**>(attributep) = svc->srv;
      return OCI_SUCCESS;
    }
    if (attrtype == OCI_ATTR_SESSION) {
      *static_cast<void**>(attributep) = svc->ses;
      return OCI_SUCCESS;
    }
  } else if (trghndltyp == OCI_HTYPE_SESSION && attrtype == OCI_ATTR_USERNAME) {
    // The caller gets a pointer into the session's own string. It can go stale when the name is
    // set again, when a logon rewrites it in capitals, or when the session is freed.
    auto* ses = static_cast<const OCISession*>(trgthndlp);
    *static_cast<const char**>(attributep) = ses->user.c_str();
    if (sizep) *sizep = static_cast<ub4>(ses->user.size());
    return OCI_SUCCESS;
  }
  return Fail(errhp, 24315, "illegal attribute type");
}

// Date-time, interval and LOB descriptors are not added to the environment's children, so freeing
// the environment leaves them; they need OCIDescriptorFree.
sword OCIDescriptorAlloc(const void* parenth, void** descpp, ub4 type, size_t, void**) {
  if (!ValidHandle(parenth, OCI_HTYPE_ENV) || !descpp) return OCI_INVALID_HANDLE;
  switch (type) {
    case OCI_DTYPE_LOB: *descpp = new OCILobLocator; return OCI_SUCCESS;
    case OCI_DTYPE_TIMESTAMP: case OCI_DTYPE_TIMESTAMP_TZ: case OCI_DTYPE_TIMESTAMP_LTZ: {
      auto* d = new OCIDateTime;
      d->code = type == OCI_DTYPE_TIMESTAMP ? SQLT_TIMESTAMP
                : type == OCI_DTYPE_TIMESTAMP_TZ ? SQLT_TIMESTAMP_TZ : SQLT_TIMESTAMP_LTZ;
      *descpp = d;
      return OCI_SUCCESS;
    }
    case OCI_DTYPE_INTERVAL_YM: case OCI_DTYPE_INTERVAL_DS: {
      auto* d = new OCIInterval;
      d->ym = type == OCI_DTYPE_INTERVAL_YM;
      *descpp = d;
      return OCI_SUCCESS;
    }
    default:
      return AqDescriptorAlloc(type, descpp) ? OCI_SUCCESS : OCI_INVALID_HANDLE;
  }
}

// type picks the cast, so it must name the family the descriptor was made with, and the magic word
// confirms it. Within a family the exact type is not compared.
sword OCIDescriptorFree(void* descp, ub4 type) {
  if (!descp) return OCI_INVALID_HANDLE;
  switch (type) {
    case OCI_DTYPE_LOB: {
      auto* l = static_cast<OCILobLocator*>(descp);
      if (l->magic != kLobMagic) return OCI_INVALID_HANDLE;
      l->magic = 0;
      delete l;
      return OCI_SUCCESS;
    }
    case OCI_DTYPE_TIMESTAMP: case OCI_DTYPE_TIMESTAMP_TZ: case OCI_DTYPE_TIMESTAMP_LTZ: {
      auto* d = static_cast<OCIDateTime*>(descp);
      if (d->magic != kDtMagic) return OCI_INVALID_HANDLE;
      d->magic = 0;
      delete d;
      return OCI_SUCCESS;
    }
    case OCI_DTYPE_INTERVAL_YM: case OCI_DTYPE_INTERVAL_DS: {
      auto* d = static_cast<OCIInterval*>(descp);
      if (d->magic != kIvMagic) return OCI_INVALID_HANDLE;
      d->magic = 0;
      delete d;
      return OCI_SUCCESS;
    }
    default:
      return AqDescriptorFree(descp, type);
  }
}

OCIEnv* xaoEnv(OraText*) { return nullptr; }
OCISvcCtx* xaoSvcCtx(OraText*) { return nullptr; }

sword OCIServerAttach(OCIServer* srvhp, OCIError* errhp, const OraText* dblink, sb4 dblink_len,
                      ub4) {
  if (!ValidHandle(srvhp, OCI_HTYPE_SERVER)) return OCI_INVALID_HANDLE;
  ClearErr(errhp);
  // If a reload turned generation 4 into 5 between here and the lookup, the server would keep 4
  // and Lost() would report it. Read afterwards, 5 could be paired with a database of generation 4
  // and hide the loss.
  const uint64_t generation = CatalogueGeneration();  // before the lookup: never newer than db
  const Catalogue& cat = GetCatalogue();
  if (!cat.error.empty()) return Fail(errhp, 12154, "TNS:could not resolve the connect identifier specified (%s)", cat.error.c_str());
  std::string link = dblink ? std::string(reinterpret_cast<const char*>(dblink),
                                          dblink_len > 0 ? static_cast<size_t>(dblink_len) : 0)
                            : std::string();
  Database* db = FindDatabase(link);
  if (!db) return Fail(errhp, 12154, "TNS:could not resolve the connect identifier specified");
  // Set once the lookup has succeeded, so a failed attach leaves the earlier state alone. Clearing
  // broken lets a lost server be used again.
  srvhp->db = db;
  srvhp->generation = generation;
  srvhp->broken = false;
  return OCI_SUCCESS;
}

// Just the database is dropped: an open session and its store stay, and CheckSvc reports 3114
// until the next attach.
sword OCIServerDetach(OCIServer* srvhp, OCIError*, ub4) {
  if (!ValidHandle(srvhp, OCI_HTYPE_SERVER)) return OCI_INVALID_HANDLE;
  srvhp->db = nullptr;
  return OCI_SUCCESS;
}

// Passwords are compared without regard to letter case, as the database's
// older default logon did: the queue adapter upper-cases a password given
// inline on its command line, and that password must still log on.
static bool SamePassword(const std::string& declared, const std::string& given) {
  if (declared.size() != given.size()) return false;
  for (size_t i = 0; i < declared.size(); ++i)
    if (toupper(static_cast<unsigned char>(declared[i])) != toupper(static_cast<unsigned char>(given[i])))
      return false;
  return true;
}

// Needs an attached server, and a session whose name and password were set through OCIAttrSet. An
// unknown user and a wrong password give the same error. A match also ties the session to svchp
// before the store is opened.
sword OCISessionBegin(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp, ub4 credt, ub4) {
  if (!ValidHandle(svchp, OCI_HTYPE_SVCCTX) || !ValidHandle(usrhp, OCI_HTYPE_SESSION))
    return OCI_INVALID_HANDLE;
  ClearErr(errhp);
  if (!svchp->srv || !svchp->srv->db) return Fail(errhp, 3114, "not connected to ORACLE");
  if (svchp->srv->Lost()) return Fail(errhp, 3113, "end-of-file on communication channel");
  if (credt != OCI_CRED_RDBMS) return Fail(errhp, 1017, "invalid username/password; logon denied");
  Database* db = svchp->srv->db;
  std::string user = usrhp->user;
  // Works on a copy, so a refused logon leaves the session's name as given. Declared names are
  // compared as they stand: scott matches SCOTT but not a declared Scott.
  for (auto& c : user) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const Database::User* found = nullptr;
  for (auto& u : db->users)
    if (u.name == user && SamePassword(u.password, usrhp->password)) found = &u;
  if (!found) return Fail(errhp, 1017, "invalid username/password; logon denied");
  usrhp->dba = found->dba;
  usrhp->user = user;
  usrhp->active = true;
  usrhp->db = db;
  svchp->ses = usrhp;
  return OpenStore(svchp, errhp);
}

sword OCISessionEnd(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp, ub4) {
  if (!ValidHandle(svchp, OCI_HTYPE_SVCCTX)) return OCI_INVALID_HANDLE;
  OCISession* ses = usrhp ? usrhp : svchp->ses;
  if (!ValidHandle(ses, OCI_HTYPE_SESSION)) return OCI_INVALID_HANDLE;
  // Uncommitted work is rolled back, and this must happen while the store is still open. Lost() is
  // not tested, so a session on a lost connection can still be ended.
  if (svchp->inTxn) EndTxn(svchp, errhp, false);
  if (svchp->store) {
    sqlite3_close_v2(svchp->store);
    svchp->store = nullptr;
  }
  ses->active = false;
  svchp->ses = nullptr;
  return OCI_SUCCESS;
}

sword OCITransCommit(OCISvcCtx* svchp, OCIError* errhp, ub4) {
  ClearErr(errhp);
  // Relies on OCI_SUCCESS being 0. After a lost connection this returns with the transaction still
  // marked open; OCITransRollback or OCISessionEnd then ends it.
  if (sword rc = CheckSvc(svchp, errhp)) return rc;
  return EndTxn(svchp, errhp, true);
}

sword OCITransRollback(OCISvcCtx* svchp, OCIError* errhp, ub4) {
  ClearErr(errhp);
  if (!ValidHandle(svchp, OCI_HTYPE_SVCCTX)) return OCI_INVALID_HANDLE;
  if (svchp->srv && svchp->srv->Lost()) {
    // The server rolls back what a lost connection left open.
    if (svchp->inTxn) EndTxn(svchp, errhp, false);
    // Comes after EndTxn so that this is the record the caller finds, as Fail replaces what was
    // there.
    return Fail(errhp, 3113, "end-of-file on communication channel");
  }
  return EndTxn(svchp, errhp, false);
}

// ---- Test controls ----------------------------------------------------------

void ocisTestBreakConnection(OCISvcCtx* svc, int broken) {
  // The flag sits on the server, so service contexts that share it are lost together.
  if (ValidHandle(svc, OCI_HTYPE_SVCCTX) && svc->srv) svc->srv->broken = broken != 0;
}

void ocisTestBreakDatabase(const char* name, int down) {
  // Lost() reads down through the server's db, so servers already attached notice at once, and
  // recover when it is cleared.
  for (auto& db : GetCatalogue().dbs)
    if (name && strcasecmp(db->name.c_str(), name) == 0) db->down = down != 0;
}

// Servers attached earlier keep their old generation and count as lost until they attach again.
void ocisTestReloadDeclarations(void) { ResetCatalogue(); }

}  // extern "C"
