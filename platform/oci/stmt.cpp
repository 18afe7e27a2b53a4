// The statements the stand-in answers: the connection probe and the select
// of a stored payload (optionally locking it for update).
#include <strings.h>

#include <cctype>
#include <cstring>
#include <regex>

#include "base/text.h"
#include "platform/oci/internal.h"

using namespace ocis;

namespace {

// Collapses each run of whitespace to one space, drops it at both ends and removes one closing
// semicolon. OCIStmtPrepare relies on this: its patterns and its "select " test expect single
// spaces.
std::string Squeeze(const std::string& s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (isspace(static_cast<unsigned char>(c))) {
      // A blank is only remembered here and is written when another character follows, so trailing
      // whitespace vanishes. With nothing written yet it isn't remembered at all, which drops
      // leading whitespace.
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

// Rewrites a dictionary query for the store: ":name" placeholders become
// "?" (bound in order) and the "sys." schema prefix goes; quoted text is
// left alone. Sets *dba when a database-wide view is named.
std::string RewriteQuery(const std::string& in, bool* dba) {
  std::string out;
  *dba = false;
  for (size_t i = 0; i < in.size();) {
    char c = in[i];
    if (c == '\'') {
      size_t e = in.find('\'', i + 1);
      // An unclosed quote takes the rest of the text as quoted. A doubled quote needs no special
      // case: 'it''s' is copied as two adjacent literals, 'it' and 's', giving the same text.
      if (e == std::string::npos) e = in.size() - 1;
      out += in.substr(i, e - i + 1);
      i = e + 1;
    } else if (c == ':' && i + 1 < in.size() && isalnum(static_cast<unsigned char>(in[i + 1]))) {
      // Each occurrence becomes its own "?", so a name used twice takes two bind positions. A
      // colon without a letter or digit after it is copied as it stands.
      out += '?';
      ++i;
      while (i < in.size() && (isalnum(static_cast<unsigned char>(in[i])) || in[i] == '_')) ++i;
    } else if ((i == 0 || !isalnum(static_cast<unsigned char>(in[i - 1]))) && in.size() - i > 4 &&
               strncasecmp(in.c_str() + i, "sys.", 4) == 0) {
      // Only the prefix is skipped. For "sys.dba_queues" the next pass starts at "dba_queues" with
      // a dot before it, so the view test below still matches.
      i += 4;
    } else {
      // Matching just the first nine characters covers both dba_queues and dba_queue_tables. The
      // preceding character must not be a letter or digit, so a longer word that merely ends this
      // way doesn't count.
      if ((i == 0 || !isalnum(static_cast<unsigned char>(in[i - 1]))) &&
          strncasecmp(in.c_str() + i, "dba_queue", 9) == 0)
        *dba = true;
      out += c;
      ++i;
    }
  }
  return out;
}

// Dictionary queries read the queue declarations and nothing else.
int Authorize(void*, int action, const char* a, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
      return SQLITE_OK;
    case SQLITE_READ: {
      // For SQLITE_READ the first argument is the table or view being read, compared
      // case-sensitively. A denial makes the prepare fail, and StoreError turns that into error
      // 942.
      static const char* kReadable[] = {"queue_tables", "queues", "dba_queue_tables",
                                        "dba_queues", "user_queue_tables", "user_queues"};
      for (const char* t : kReadable)
        if (a && strcmp(a, t) == 0) return SQLITE_OK;
      return SQLITE_DENY;
    }
    default:
      return SQLITE_DENY;
  }
}

// Maps the connection's latest SQLite error to an Oracle number, mostly by message text. A denied
// table and a missing one give the same 942, so the caller can't tell them apart.
sword StoreError(OCIError* err, sqlite3* db) {
  std::string m = sqlite3_errmsg(db);
  if (m.find("no such table") != std::string::npos || m.find("not authorized") != std::string::npos ||
      m.find("prohibited") != std::string::npos)
    return Fail(err, 942, "table or view does not exist");
  if (m.find("no such column") != std::string::npos) return Fail(err, 904, "invalid identifier (%s)", m.c_str());
  if (sqlite3_errcode(db) == SQLITE_BUSY) return Fail(err, 54, "resource busy");
  return Fail(err, 900, "invalid SQL statement (%s)", m.c_str());
}

// Copies the current row into the defines. Returns OCI_SUCCESS_WITH_INFO
// (ORA-01406) when a value was cut to its buffer.
sword FillDefines(OCIStmt* st, OCIError* err) {
  bool cut = false;
  for (auto& d : st->defines) {
    // Define positions count from 1, SQLite columns from 0.
    int col = static_cast<int>(d->pos) - 1;
    auto* ind = static_cast<sb2*>(d->indp);
    if (col >= sqlite3_column_count(st->query)) return Fail(err, 1007, "variable not in select list");
    // The type is checked before the value is read, because SQLite leaves the reported type
    // undefined once a read has converted the column.
    if (sqlite3_column_type(st->query, col) == SQLITE_NULL) {
      if (ind) *ind = -1;
      if (d->rlenp) *d->rlenp = 0;
      if (d->dty == SQLT_STR && d->valuep && d->size > 0) static_cast<char*>(d->valuep)[0] = 0;
      continue;
    }
    if (ind) *ind = 0;
    if (d->dty == SQLT_STR || d->dty == SQLT_CHR || d->dty == SQLT_AFC) {
      const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st->query, col));
      size_t n = t ? strlen(t) : 0;
      // SQLT_STR keeps one byte for the terminator: a 10-byte buffer holds 9 characters, while
      // SQLT_CHR and SQLT_AFC use all 10.
      size_t room = d->size > 0 ? static_cast<size_t>(d->size) - (d->dty == SQLT_STR ? 1 : 0) : 0;
      size_t k = n < room ? n : room;
      if (k) memcpy(d->valuep, t, k);
      if (d->dty == SQLT_STR && d->size > 0) static_cast<char*>(d->valuep)[k] = 0;
      if (d->rlenp) *d->rlenp = static_cast<ub2>(k);
      if (k < n) {
        cut = true;
        // After a cut the indicator carries the full length, capped at the sb2 maximum, while
        // rlenp holds the bytes actually copied. A 12-character value in a 10-byte SQLT_STR gives
        // 12 and 9.
        if (ind) *ind = static_cast<sb2>(n > 32767 ? 32767 : n);
      }
    } else if (d->dty == SQLT_INT && d->size == 4) {
      int v = sqlite3_column_int(st->query, col);
      memcpy(d->valuep, &v, 4);
    } else {
      return Fail(err, 3115, "unsupported network datatype or representation (%u)", d->dty);
    }
  }
  // Reported after the loop so that one cut value doesn't keep later columns from being filled.
  if (cut) {
    Fail(err, 1406, "fetched column value was truncated");
    return OCI_SUCCESS_WITH_INFO;
  }
  return OCI_SUCCESS;
}

// Advances the cursor by one row and delivers it. Execute and fetch share this, so each call
// continues where the other stopped.
sword StepQuery(OCIStmt* st, OCIError* err) {
  int rc = sqlite3_step(st->query);
  if (rc == SQLITE_DONE) return OCI_NO_DATA;
  if (rc != SQLITE_ROW) return StoreError(err, sqlite3_db_handle(st->query));
  return FillDefines(st, err);
}

}  // namespace

extern "C" {

sword OCIStmtPrepare(OCIStmt* stmtp, OCIError* errhp, const OraText* stmt, ub4 stmt_len, ub4,
                     ub4) {
  if (!ValidHandle(stmtp, OCI_HTYPE_STMT) || !stmt) return OCI_INVALID_HANDLE;
  ClearErr(errhp);
  std::string text = Squeeze(std::string(reinterpret_cast<const char*>(stmt), stmt_len));
  // Reset first, so that a statement refused below leaves a handle that OCIStmtExecute rejects
  // with 24337.
  stmtp->kind = OCIStmt::None;
  // The statement owns its defines, so define handles obtained before this prepare are no longer
  // valid.
  stmtp->defines.clear();
  static const std::regex dual("select 1 from dual", std::regex::icase);
  // The groups are the optional owner, the table, the 32 hex digits of the message id and the
  // optional lock clause.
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
    sqlite3_finalize(stmtp->query);
    stmtp->query = nullptr;
    stmtp->kind = OCIStmt::UserData;
    // Empty when the statement names no owner.
    stmtp->owner = base::Upper(m[1].str());
    stmtp->table = base::Upper(m[2].str());
    stmtp->msgid = base::Upper(m[3].str());
    stmtp->forUpdate = m[4].matched;
    return OCI_SUCCESS;
  }
  sqlite3_finalize(stmtp->query);
  stmtp->query = nullptr;
  // Binds belong to one prepared text and must be made again after each prepare.
  stmtp->binds.clear();
  if (strncasecmp(text.c_str(), "select ", 7) == 0) {
    bool dba = false;
    // Only the rewritten text is kept here. SQLite compiles it in OCIStmtExecute, where the
    // service context supplies the connection, so errors in the query surface there.
    stmtp->sql = RewriteQuery(text, &dba);
    stmtp->kind = OCIStmt::Query;
    stmtp->needsDba = dba;
    return OCI_SUCCESS;
  }
  return Fail(errhp, 900, "invalid SQL statement");
}

sword OCIStmtExecute(OCISvcCtx* svchp, OCIStmt* stmtp, OCIError* errhp, ub4 iters, ub4,
                     const OCISnapshot*, OCISnapshot*, ub4) {
  if (!ValidHandle(stmtp, OCI_HTYPE_STMT)) return OCI_INVALID_HANDLE;
  ClearErr(errhp);
  if (sword rc = CheckSvc(svchp, errhp)) return rc;
  switch (stmtp->kind) {
    case OCIStmt::Dual:
      return OCI_SUCCESS;
    case OCIStmt::UserData: {
      OCIDefine* def = nullptr;
      // If position 1 was defined more than once, the last define wins.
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
        // Without an object define nobody would receive the instance, so it is freed here.
        // Otherwise the caller gets the pointer.
        OCIObjectFree(stmtp->env, errhp, inst, OCI_OBJECTFREE_FORCE);
      }
      return OCI_SUCCESS;
    }
    case OCIStmt::Query: {
      if (stmtp->needsDba && !svchp->ses->dba) return Fail(errhp, 942, "table or view does not exist");
      // Executing again discards the earlier cursor and starts from a new one.
      sqlite3_finalize(stmtp->query);
      stmtp->query = nullptr;
      sqlite3* db = svchp->store;
      // The authorizer is set on the whole connection, so it is removed right after the prepare.
      // Left in place, it would restrict other statements compiled on that connection.
      sqlite3_set_authorizer(db, Authorize, nullptr);
      int rc = sqlite3_prepare_v2(db, stmtp->sql.c_str(), -1, &stmtp->query, nullptr);
      sqlite3_set_authorizer(db, nullptr, nullptr);
      if (rc != SQLITE_OK) return StoreError(errhp, db);
      for (auto& b : stmtp->binds) {
        // SQLite numbers its "?" parameters from 1, so the bind position is used unshifted.
        int i = static_cast<int>(b->pos);
        auto* ind = static_cast<sb2*>(b->indp);
        if (ind && *ind == -1) {
          sqlite3_bind_null(stmtp->query, i);
        } else if (b->dty == SQLT_STR) {
          // Values are read from the caller's buffers now, not when they were bound.
          // SQLITE_TRANSIENT makes SQLite copy the text, so a buffer may change once this call
          // returns.
          sqlite3_bind_text(stmtp->query, i, static_cast<const char*>(b->valuep), -1, SQLITE_TRANSIENT);
        } else if (b->dty == SQLT_CHR || b->dty == SQLT_AFC) {
          sqlite3_bind_text(stmtp->query, i, static_cast<const char*>(b->valuep), b->size, SQLITE_TRANSIENT);
        } else if (b->dty == SQLT_INT && b->size == 4) {
          int v;
          memcpy(&v, b->valuep, 4);
          sqlite3_bind_int(stmtp->query, i, v);
        } else {
          return Fail(errhp, 3115, "unsupported network datatype or representation (%u)", b->dty);
        }
      }
      // With zero iterations the cursor stays before row one and the first fetch returns it.
      // Otherwise row one goes to the defines here, and an empty result returns OCI_NO_DATA.
      if (iters == 0) return OCI_SUCCESS;
      return StepQuery(stmtp, errhp);
    }
    default:
      return Fail(errhp, 24337, "statement handle not prepared");
  }
}

// Records where a column should go. Nothing is written until a row is delivered, so the buffers
// must stay valid through execute and fetch.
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

// Completes a define made by OCIDefineByPos with type SQLT_NTY. It must come before
// OCIStmtExecute, which stores the payload instance through pgvpp; indpp may be null.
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

sword OCIStmtFetch(OCIStmt* stmtp, OCIError* errhp, ub4 nrows, ub2, ub4) {
  if (!ValidHandle(stmtp, OCI_HTYPE_STMT)) return OCI_INVALID_HANDLE;
  ClearErr(errhp);
  // The cursor exists only after a successful execute, so fetching from a query that was merely
  // prepared also ends here.
  if (stmtp->kind != OCIStmt::Query || !stmtp->query) {
    // The payload select returns its one row through OCIStmtExecute.
    return OCI_NO_DATA;
  }
  if (nrows != 1) return Fail(errhp, 24801, "illegal parameter value: one row per fetch");
  return StepQuery(stmtp, errhp);
}

sword OCIBindByPos(OCIStmt* stmtp, OCIBind** bindp, OCIError* errhp, ub4 position, void* valuep,
                   sb4 value_sz, ub2 dty, void* indp, ub2*, ub2*, ub4, ub4*, ub4) {
  if (!ValidHandle(stmtp, OCI_HTYPE_STMT) || !bindp) return OCI_INVALID_HANDLE;
  ClearErr(errhp);
  if (position < 1) return Fail(errhp, 1036, "illegal variable name/number");
  auto b = std::make_unique<OCIBind>();
  b->type = OCI_HTYPE_BIND;
  b->env = stmtp->env;
  b->pos = position;
  b->valuep = valuep;
  b->size = value_sz;
  b->dty = dty;
  b->indp = indp;
  *bindp = b.get();
  // The statement owns the bind, and the handle given to the caller lasts until a later prepare
  // clears the list.
  stmtp->binds.push_back(std::move(b));
  return OCI_SUCCESS;
}

}  // extern "C"
