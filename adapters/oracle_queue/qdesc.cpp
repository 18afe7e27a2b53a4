// Queue metadata: the process-wide cache of queue descriptions keyed by
// user, connect string and queue, filled from the data dictionary once per
// key, and the column definitions of the payload.
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "base/text.h"
#include "taq.h"

namespace {

using Key = std::tuple<std::string, std::string, std::string>;

// Entries are added and never removed while the library is loaded, so a
// pointer to one stays valid without the lock.
struct QdescCache {
  std::mutex mu;
  // Each entry is held through a pointer and owns its column definitions, which are a raw pointer:
  // deleting the description alone would not release them, so the destructor frees them first.
  std::map<Key, std::unique_ptr<CTaqQdesc>> entries;
  // The library is being unloaded: no adapter uses an entry any more.
  ~QdescCache() {
    for (auto& e : entries) FreeColumnDefs(e.second->columns);
  }
};

QdescCache& Cache() {
  // Built on first use, which C++11 makes thread-safe, and destroyed when the library's static
  // objects are.
  static QdescCache cache;
  return cache;
}

// Splits at the first dot only: "SCOTT.ORDERS" gives "SCOTT" and "ORDERS", while "ORDERS" gives an
// empty schema, which _GetQueueInfo takes to mean the user's own queue first.
void SplitSchema(const std::string& text, std::string* schema, std::string* name) {
  size_t dot = text.find('.');
  if (dot == std::string::npos) {
    schema->clear();
    *name = text;
  } else {
    *schema = text.substr(0, dot);
    *name = text.substr(dot + 1);
  }
}

// The user_ views have no owner column, so the owner prefix is built from the login name, bound
// twice because binding is by position.
const char* kOwnQuery =
    "select t.type, t.object_type, upper(:1) || '.' || q.name, upper(:2) || '.' || q.queue_table"
    " from user_queue_tables t, user_queues q where t.queue_table = q.queue_table"
    " and q.queue_type = 'NORMAL_QUEUE' and q.name = :3";
// Queue table names are unique only within an owner, so the join compares the owner as well.
const char* kAnyOwnerQuery =
    "select t.type, t.object_type, q.owner || '.' || q.name, q.owner || '.' || q.queue_table"
    " from sys.dba_queue_tables t, sys.dba_queues q where t.queue_table = q.queue_table"
    " and t.owner = q.owner and q.queue_type = 'NORMAL_QUEUE' and q.name = :1";
const char* kNamedOwnerQuery =
    "select t.type, t.object_type, q.owner || '.' || q.name, q.owner || '.' || q.queue_table"
    " from sys.dba_queue_tables t, sys.dba_queues q where t.queue_table = q.queue_table"
    " and t.owner = q.owner and q.queue_type = 'NORMAL_QUEUE' and q.name = :1 and q.owner = :2";

}  // namespace

// The lock is held across the dictionary queries, so threads that miss on the same key at once run
// them only once. A failure throws before anything is stored, and the next call tries again. The
// key keeps the text as configured: "q1" and "Q1" get separate entries, though both are looked up
// in upper case.
void CTaqAdapter::_LookupQdesc(CTaqConnection& con) {
  Key key{GetText(TAQ_P_USER), GetText(TAQ_P_CONNECT), GetText(TAQ_P_QUEUE)};
  QdescCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  auto it = cache.entries.find(key);
  if (it != cache.entries.end()) {
    m_pQdesc = it->second.get();
    return;
  }
  auto desc = std::make_unique<CTaqQdesc>();
  std::string queueType;
  _GetQueueInfo(con, std::get<0>(key), std::get<2>(key), *desc, queueType);
  desc->columns = _GetColumnDef(con, queueType, desc->objectType);
  // Moving the unique_ptr into the map leaves the description at the same address, so this pointer
  // stays good.
  m_pQdesc = desc.get();
  cache.entries.emplace(key, std::move(desc));
}

void CTaqAdapter::_GetQueueInfo(CTaqConnection& con, const std::string& user,
                                const std::string& queue, CTaqQdesc& out, std::string& queueType) {
  Info("Fetching queue type...");
  std::string schema, name;
  SplitSchema(queue, &schema, &name);
  schema = base::Upper(schema);
  name = base::Upper(name);
  char cols[4][64];
  sb2 inds[4];
  int rc;
  // The schema is already in upper case but the user is as configured, hence the comparison that
  // ignores case.
  if (schema.empty() || strcasecmp(schema.c_str(), user.c_str()) == 0) {
    try {
      rc = _ExecSQL(con, kOwnQuery, {user, user, name}, cols, inds, 4);
    } catch (const CVpiException&) {
      // Finding no row also arrives here as an exception, so a queue the user doesn't own falls
      // through to the search over all owners.
      rc = -1;
    }
    if (rc != 0) _ExecSQL(con, kAnyOwnerQuery, {name}, cols, inds, 4);
  } else {
    // The binds follow this query's own order, name before owner, and there is no fallback: a
    // failure goes to the caller.
    _ExecSQL(con, kNamedOwnerQuery, {name, schema}, cols, inds, 4);
  }
  queueType.assign(cols[0], strnlen(cols[0], 8));
  out.queueName = cols[2];
  out.queueTable = cols[3];
  // An indicator of -1 is Oracle's NULL: the queue has no object type, so its payload is RAW.
  if (inds[1] == -1) {
    out.objectType = "SYS.RAW";
    Info("Queue type: %s", queueType.c_str());
  } else {
    out.objectType = cols[1];
    Info("Queue type: %s, Object type: %s", queueType.c_str(), out.objectType.c_str());
  }
}

int CTaqAdapter::_ExecSQL(CTaqConnection& con, const char* sql,
                          const std::vector<std::string>& binds, char (*cols)[64], sb2* inds,
                          int ncols) {
  const char* scope = "_ExecSQL";
  CVpiTraceFunc fscope(m_pTrace, scope);
  OCIStmt* stmt = nullptr;
  // It refers to stmt rather than copying it, so it sees the handle allocated afterwards and frees
  // it on every exit, exceptions included.
  struct Free {
    OCIStmt*& s;
    ~Free() {
      if (s) OCIHandleFree(s, OCI_HTYPE_STMT);
    }
  } release{stmt};
  _CheckOciCall(
      con, "OCIHandleAlloc",
      OCIHandleAlloc(con.m_pEnv, reinterpret_cast<void**>(&stmt), OCI_HTYPE_STMT, 0, nullptr),
      scope);
  _CheckOciCall(con, "OCIStmtPrepare",
                OCIStmtPrepare(stmt, con.m_pErr, reinterpret_cast<const OraText*>(sql),
                               static_cast<ub4>(strlen(sql)), OCI_NTV_SYNTAX, OCI_DEFAULT),
                scope);
  // OCI positions start at 1, and the length counts the terminating zero that SQLT_STR expects.
  // OCI keeps the addresses, so the strings must live until the execute.
  for (size_t i = 0; i < binds.size(); ++i) {
    OCIBind* b = nullptr;
    _CheckOciCall(
        con, "OCIBindByPos",
        OCIBindByPos(stmt, &b, con.m_pErr, static_cast<ub4>(i + 1),
                     const_cast<char*>(binds[i].c_str()), static_cast<sb4>(binds[i].size() + 1),
                     SQLT_STR, nullptr, nullptr, nullptr, 0, nullptr, OCI_DEFAULT),
        scope);
  }
  // Zero iterations run the select without fetching, which lets the output columns be defined
  // afterwards.
  _CheckOciCall(con, "OCIStmtExecute",
                OCIStmtExecute(con.m_pSvc, stmt, con.m_pErr, 0, 0, nullptr, nullptr, OCI_DEFAULT),
                scope);
  // The dictionary's name columns are 30 characters; the buffers leave room.
  for (int i = 0; i < ncols; ++i) {
    OCIDefine* d = nullptr;
    cols[i][0] = 0;
    // The sizes include the terminator: OWNER.NAME needs at most 30 + 1 + 30 characters plus a
    // zero, 62 bytes.
    int size = i == 0 ? 8 : 62;
    _CheckOciCall(con, "OCIDefineByPos",
                  OCIDefineByPos(stmt, &d, con.m_pErr, static_cast<ub4>(i + 1), cols[i], size,
                                 SQLT_STR, &inds[i], nullptr, nullptr, OCI_DEFAULT),
                  scope);
  }
  sword st = OCIStmtFetch(stmt, con.m_pErr, 1, OCI_FETCH_NEXT, OCI_DEFAULT);
  // Tested before the general check so that a missing row is reported as a queue error, not as a
  // failed Oracle call.
  if (st == OCI_NO_DATA) TaqThrow(TAQ_E_QUEUE, scope);
  _CheckOciCall(con, "OCIStmtFetch", st, scope);
  fscope.SetResult(0);
  return 0;
}

Column_Def* CTaqAdapter::_GetColumnDef(CTaqConnection& con, const std::string& queueType,
                                       const std::string& objectType) {
  int status = 0;
  bool raw = queueType == "RAW";
  Column_Def* defs =
      BuildTypeDef(raw ? nullptr : objectType.c_str(), "ORACLE", &con.m_DbContext, &status, 2);
  // A null result always throws, but it is traced only when status carries an error. On success
  // the caller stores the definitions in the cached description, which then owns them.
  if (!defs) {
    if (status != 0) {
      _ReopenErrorTrace();
      Err(raw ? "*ERR: BuildTypeDef(RAW) failed" : "*ERR: BuildTypeDef(ADT) failed");
    }
    TaqThrow(-24, "CTaqAdapter::_GetColumnDef");
  }
  return defs;
}
