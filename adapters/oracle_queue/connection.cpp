// Connections (an Oracle session of their own, or the global transaction's),
// their comparison and validation, transactions, and the start and stop
// notifications of get, put and listen.
#include <cstring>
#include <functional>

#include "taq.h"
#include "taq_session_pool.h"
#include "sysio/retry_pause.h"

// Gets an Oracle session for an adapter, either logged on here, taken from a pool or borrowed from
// the global transaction, and later pools or ends it. Connect copies the card's settings and the
// handles into the connection; the adapter's methods then compare, check, commit or roll back
// through those copies. A failure noted in m_bFailed and a listener noted in m_bListened both
// decide what Disconnect does with the session. The notifications tie a get to the claimed
// messages: GETSTART collects them, EndTransaction settles the ones taken, and GETSTOP gives back
// the rest.
CTaqConnection::CTaqConnection() {
  m_nInstanceId = static_cast<int>(++m_lInstanceCount);
  gDebugTrace.Printf(0, "Instance ID = %d", m_nInstanceId);
}

// Only the password is wiped here. Ending the session and freeing its handles is the work of
// Disconnect, which has to run before the object goes.
CTaqConnection::~CTaqConnection() {
  std::fill(m_strPassword.begin(), m_strPassword.end(), '\0');
  // Trace mode 0 is the full trace; the -TE and -TE+ options set 1 and 2, and these routine lines
  // are then left out.
  if (m_nTraceMode == 0)
    gDebugTrace.Printf(0,
                       "Instance ID = %d host:user=%s:%s m_pEnv=0x%p m_pErr=0x%p m_pSrv=0x%p"
                       " m_pSvc=0x%p m_pUsr=0x%p",
                       m_nInstanceId, m_strHost.c_str(), m_strUser.c_str(),
                       static_cast<void*>(m_pEnv), static_cast<void*>(m_pErr),
                       static_cast<void*>(m_pSrv), static_cast<void*>(m_pSvc),
                       static_cast<void*>(m_pUsr));
}

// The answer can change during a connection's life: LISTENSTART sets m_bListened, so a session
// that came from the pool is ended, not given back, once it has listened. A global transaction's
// environment and service context are borrowed, so they cannot be pooled either.
bool CTaqConnection::Poolable() const { return !m_bGlobalTxn && !m_bListened; }

// Tries pooled sessions for this host, user and password until one answers or Take has no more.
// The members are set only from a session that passed the check, so after a false return Connect
// can build a new one from the start.
bool CTaqConnection::TakePooledSession(CTaqAdapter& ad) {
  TaqSession s;
  while (taqpool::Take(m_strHost, m_strUser, m_strPassword, &s)) {
    // A session kept idle may have lost its database meanwhile.
    if (adpOraCheckConnection(s.env, s.err, s.svc) != 0) {
      // The dead session is still held in the local s, so it is ended here; FreeHandles would not
      // reach it.
      EndTaqSession(s);
      taqpool::Drop(m_strHost, m_strUser);
      continue;
    }
    m_pEnv = s.env;
    m_pErr = s.err;
    m_pSrv = s.srv;
    m_pSvc = s.svc;
    m_pUsr = s.usr;
    ad.Info("Reusing a logged-on session (con = %d).", m_nInstanceId);
    return true;
  }
  return false;
}

// Frees just the handles that are set, so it also serves a Connect that failed halfway. The
// environment goes last because the others were allocated from it. In a global transaction the
// environment and service context belong to the XA library and stay, while the error handle was
// allocated here and is freed.
void CTaqConnection::FreeHandles() {
  if (m_pUsr) OCIHandleFree(m_pUsr, OCI_HTYPE_SESSION);
  if (m_pSvc && !m_bGlobalTxn) OCIHandleFree(m_pSvc, OCI_HTYPE_SVCCTX);
  if (m_pSrv) OCIHandleFree(m_pSrv, OCI_HTYPE_SERVER);
  if (m_pErr) OCIHandleFree(m_pErr, OCI_HTYPE_ERROR);
  if (m_pEnv && !m_bGlobalTxn) OCIHandleFree(m_pEnv, OCI_HTYPE_ENV);
  ForgetSession();
}

// The connection no longer holds a session: its handles were freed or handed
// to the pool, and the password kept for matching goes with them.
void CTaqConnection::ForgetSession() {
  m_pUsr = nullptr;
  m_pSvc = nullptr;
  m_pSrv = nullptr;
  m_pErr = nullptr;
  m_pEnv = nullptr;
  // The characters are overwritten before clear(), which by itself only sets the length to zero.
  std::fill(m_strPassword.begin(), m_strPassword.end(), '\0');
  m_strPassword.clear();
}

// Copies the card's settings, then takes the first way that fits: a pooled session, the global
// transaction's handles, or a new attach and logon. If a step throws, the handles obtained so far
// are released and the error goes on to the caller.
void CTaqConnection::Connect(const CVpiAdapter& adapter) {
  auto& ad = const_cast<CTaqAdapter&>(static_cast<const CTaqAdapter&>(adapter));
  const char* scope = "CTaqConnection::Connect";
  TaqEnvelope(ad, *this, [&] {
    CVpiTraceFunc fscope(ad.Trace(), scope);
    m_nTraceMode = ad.TraceMode();
    ad.Info("Connecting to Oracle (con = %d)...", m_nInstanceId);
    int retry = ad.GetInt(VPI_P_RETRY);
    int attempts = ad.GetInt(VPI_P_RETRY_COUNT);
    int interval = ad.GetInt(VPI_P_RETRY_INTERVAL);
    CVpiCard* card = ad.Card();
    if (!card) ad._Fail(-32, scope, "", "*ERR: No card defined");
    m_strUser = ad.GetText(TAQ_P_USER);
    m_strHost = ad.GetText(TAQ_P_CONNECT);
    std::string password = ad.GetText(TAQ_P_PASSWORD);
    // The digest outlives the password, which is wiped after the logon, so CompareConnection can
    // still tell other credentials apart.
    m_nPasswordDigest = std::hash<std::string>{}(password);
    // Both flags are reset because they describe the session about to be made, not one this object
    // held before.
    m_bFailed = false;
    m_bListened = false;
    // These values are kept as they were at connect time; CompareConnection sets them against
    // those of another card that wants to share the connection.
    m_nContext = ad.GetInt(VPI_P_CONTEXT);
    m_nScope = ad.GetInt(VPI_P_SCOPE);
    m_nTxnRule = ad.GetInt(VPI_P_TXN_RULE);
    m_nOnSuccess = ad.GetInt(VPI_P_ON_SUCCESS);
    m_nCardMode = card->GetInt(VPI_P_CARD_MODE);
    // Must be set before the first call of Poolable below, which reads it.
    m_bGlobalTxn = ad.GetInt(VPI_P_GLOBAL_TXN);
    ad.Info("HostID  : %s", m_strHost.c_str());
    ad.Info("Password: *****");
    if (retry)
      ad.Info("Retry: ON, Attempts: %d, Interval: %d", attempts, interval);
    else
      ad.Info("Retry: OFF");
    // A logged-on session, kept or new: the password is no longer needed.
    auto established = [&] {
      std::fill(password.begin(), password.end(), '\0');
      // These are copies of the members, not owners. They have to be cleared whenever the session
      // is given up, as KeepSession and Disconnect do.
      m_DbContext.handles[0] = m_pEnv;
      m_DbContext.handles[1] = m_pErr;
      m_DbContext.handles[2] = m_pUsr;
      m_DbContext.handles[3] = m_pSrv;
      m_DbContext.handles[4] = m_pSvc;
      ad.Info("Connection established successfully.");
      fscope.SetResult(0);
    };
    ub4 mode = OCI_OBJECT;
    if (m_nContext == 15) {
      ad.Info("Listener connection.");
      // OCI delivers queue notifications only to an environment initialized with OCI_EVENTS.
      mode |= OCI_EVENTS;
    }
    try {
      char line[80];
      // No error handle exists yet, so the bare status is all that can be reported; _CheckOciCall
      // is used only once m_pErr has been allocated.
      if (sword st = OCIInitialize(mode, nullptr, nullptr, nullptr, nullptr)) {
        snprintf(line, sizeof line, "*ERR: %s - Failed (%d)", "OCIInitialize", st);
        ad._Fail(-24, scope, "", line);
      }
      if (Poolable()) {
        // The pool matches on the password itself, so a poolable connection keeps it until
        // ForgetSession wipes it. A global transaction's connection does not store it.
        m_strPassword = password;
        if (TakePooledSession(ad)) {
          established();
          return;
        }
      }
      if (m_bGlobalTxn) {
        CVpiMap* map = card->Map();
        if (!map) ad._Fail(-32, scope, "", "*ERR: No card defined");
        if (map->GetInt(VPI_P_MAP_TXN_MANAGER) != 1)
          ad._Fail(TAQ_E_TXN_MANAGER, scope, "", "Invalid transaction manager specified");
        ad.Info("Utilizing KXS XA connection.");
        // A null name asks the XA library for its default database connection. Null comes back
        // when there is none, and the card fails.
        m_pEnv = xaoEnv(nullptr);
        if (!m_pEnv)
          ad._Fail(TAQ_E_INTERNAL, scope, "", "*ERR: Failed to get environment (xaoEnv)");
        ad.Info("Global XA environment handle : 0x%p", static_cast<void*>(m_pEnv));
        m_pSvc = xaoSvcCtx(nullptr);
        if (!m_pSvc)
          ad._Fail(TAQ_E_INTERNAL, scope, "", "*ERR: Failed to get service context (xaoSvcCtx)");
        ad.Info("Global service context handle: 0x%p", static_cast<void*>(m_pSvc));
        if (void* txn = map->GetPtr(VPI_P_MAP_TXN_ID))
          ad.Info("Transaction ID               : 0x%p", txn);
      } else if (sword st = OCIEnvInit(&m_pEnv, OCI_DEFAULT, 0, nullptr)) {
        snprintf(line, sizeof line, "*ERR: %s - Failed (%d)", "OCIEnvInit", st);
        ad._Fail(-24, scope, "", line);
      }
      if (sword st = OCIHandleAlloc(m_pEnv, reinterpret_cast<void**>(&m_pErr), OCI_HTYPE_ERROR, 0,
                                    nullptr)) {
        snprintf(line, sizeof line, "*ERR: %s - Failed (%d)", "OCIHandleAlloc(OCI_HTYPE_ERROR)",
                 st);
        ad._Fail(-24, scope, "", line);
      }
      // The XA library has already attached and logged on for a global transaction, so the steps
      // below are for a session of its own.
      if (!m_bGlobalTxn) {
        ad._CheckOciCall(
            *this, "OCIHandleAlloc(OCI_HTYPE_SERVER)",
            OCIHandleAlloc(m_pEnv, reinterpret_cast<void**>(&m_pSrv), OCI_HTYPE_SERVER, 0, nullptr),
            scope);
        ad._CheckOciCall(
            *this, "OCIHandleAlloc(OCI_HTYPE_SVCCTX)",
            OCIHandleAlloc(m_pEnv, reinterpret_cast<void**>(&m_pSvc), OCI_HTYPE_SVCCTX, 0, nullptr),
            scope);
        sword st;
        for (;;) {
          // Only the attach is tried again, not the logon. The count is of further tries: with
          // retry on and attempts at 2, a server that stays down is called three times, with a
          // pause before the second and the third. With retry off there is one call.
          st = OCIServerAttach(m_pSrv, m_pErr, reinterpret_cast<const OraText*>(m_strHost.c_str()),
                               static_cast<sb4>(m_strHost.size()), OCI_DEFAULT);
          if (st == OCI_SUCCESS || !retry || attempts == 0) break;
          --attempts;
          // A stop of the server ends the tries (the attach then fails).
          if (!sysio::PauseBeforeRetry(std::chrono::milliseconds(interval))) {
            ad.Info("No further try to attach: %s", sysio::kStopEndedRetries);
            break;
          }
        }
        ad._CheckOciCall(*this, "OCIServerAttach", st, scope);
        // The service context needs its server before OCISessionBegin can log on through it.
        ad._CheckOciCall(*this, "OCIAttrSet(OCI_HTYPE_SVCCTX)",
                         OCIAttrSet(m_pSvc, OCI_HTYPE_SVCCTX, m_pSrv, 0, OCI_ATTR_SERVER, m_pErr),
                         scope);
        ad._CheckOciCall(*this, "OCIHandleAlloc(OCI_HTYPE_SESSION)",
                         OCIHandleAlloc(m_pEnv, reinterpret_cast<void**>(&m_pUsr),
                                        OCI_HTYPE_SESSION, 0, nullptr),
                         scope);
        ad._CheckOciCall(*this, "OCIAttrSet(OCI_ATTR_USERNAME)",
                         OCIAttrSet(m_pUsr, OCI_HTYPE_SESSION, const_cast<char*>(m_strUser.c_str()),
                                    static_cast<ub4>(m_strUser.size()), OCI_ATTR_USERNAME, m_pErr),
                         scope);
        ad._CheckOciCall(*this, "OCIAttrSet(OCI_ATTR_PASSWORD)",
                         OCIAttrSet(m_pUsr, OCI_HTYPE_SESSION, const_cast<char*>(password.c_str()),
                                    static_cast<ub4>(password.size()), OCI_ATTR_PASSWORD, m_pErr),
                         scope);
        ad._CheckOciCall(*this, "OCISessionBegin",
                         OCISessionBegin(m_pSvc, m_pErr, m_pUsr, OCI_CRED_RDBMS, OCI_DEFAULT),
                         scope);
        // Calls made through the service context run as the session set here, so this follows the
        // logon and comes before any work.
        ad._CheckOciCall(*this, "OCIAttrSet(OCI_ATTR_SESSION)",
                         OCIAttrSet(m_pSvc, OCI_HTYPE_SVCCTX, m_pUsr, 0, OCI_ATTR_SESSION, m_pErr),
                         scope);
      }
    } catch (...) {
      std::fill(password.begin(), password.end(), '\0');
      // This also wipes m_strPassword, but leaves the host and user, which the Drop below still
      // needs.
      FreeHandles();
      if (Poolable()) taqpool::Drop(m_strHost, m_strUser);
      throw;
    }
    established();
  });
}

// Hands a sound session to the pool: no failed call on it and nothing left
// open in it (ending it would roll back what is open, and so does this).
bool CTaqConnection::KeepSession() {
  if (m_bFailed) return false;
  if (OCITransRollback(m_pSvc, m_pErr, OCI_DEFAULT) != OCI_SUCCESS) {
    // Marks the session as failed so that Disconnect, which called this, also drops the pool's
    // entry for this host and user.
    m_bFailed = true;
    return false;
  }
  taqpool::Give(m_strHost, m_strUser, m_strPassword,
                TaqSession{m_pEnv, m_pErr, m_pSrv, m_pSvc, m_pUsr});
  // The handles now belong to the pool, so they are forgotten and not freed. Giving comes first
  // because this sets the members to null.
  ForgetSession();
  memset(&m_DbContext, 0, sizeof m_DbContext);
  return true;
}

// Offers the session to the pool first and ends it only if that is refused. It has no adapter at
// hand, so it writes to the global debug trace.
void CTaqConnection::Disconnect() {
  CVpiTraceFunc fscope(&gDebugTrace, "CTaqConnection::Disconnect");
  if (m_nTraceMode == 0)
    gDebugTrace.Printf(0, "Disconnecting from Oracle (con = %d), gtx=0x%x...", m_nInstanceId,
                       m_bGlobalTxn);
  // The service context is tested because a connection without a session has nothing to roll back
  // or keep.
  if (Poolable() && m_pSvc && KeepSession()) {
    if (m_nTraceMode == 0) gDebugTrace.Printf(0, "Session kept for the next connection.");
    fscope.SetResult(0);
    return;
  }
  if (Poolable() && m_bFailed) taqpool::Drop(m_strHost, m_strUser);
  if (!m_bGlobalTxn && m_pSvc) {
    // The user session is ended before the server is detached, since the logoff still travels over
    // that attachment. A failed call throws only if adpOraLogError returns a nonzero code.
    sword st = OCISessionEnd(m_pSvc, m_pErr, m_pUsr, OCI_DEFAULT);
    if (st != OCI_SUCCESS) {
      int code = adpOraLogError(&gDebugTrace, m_pEnv, m_pErr, m_pSvc, "OCISessionEnd", st);
      if (code) TaqThrow(code, "CTaqConnection::Disconnect");
    }
    st = OCIServerDetach(m_pSrv, m_pErr, OCI_DEFAULT);
    if (st != OCI_SUCCESS) {
      int code = adpOraLogError(&gDebugTrace, m_pEnv, m_pErr, m_pSvc, "OCIServerDetach", st);
      if (code) TaqThrow(code, "CTaqConnection::Disconnect");
    }
  }
  FreeHandles();
  memset(&m_DbContext, 0, sizeof m_DbContext);
  if (m_nTraceMode == 0) gDebugTrace.Printf(0, "Disconnected successfully.");
  fscope.SetResult(0);
}

// Returns 0 when this card may use the connection. The keys are tried in turn, and the first
// difference settles the result, so later keys count only if all before them are equal.
int CTaqAdapter::CompareConnection(const CVpiConnection& connection) {
  const auto& con = static_cast<const CTaqConnection&>(connection);
  return TaqEnvelope(*this, *this, [&] {
    CVpiTraceFunc fscope(m_pTrace, "CTaqAdapter::CompareConnection");
    Info("Comparing connection (map = %d, ad = %d, con = %d)...", MapInstance(), m_nInstanceId,
         con.m_nInstanceId);
    auto cmp = [](int a, int b) { return a < b ? -1 : a > b ? 1 : 0; };
    int r = con.m_strHost.compare(GetText(TAQ_P_CONNECT));
    r = r < 0 ? -1 : r > 0 ? 1 : 0;
    if (r == 0) {
      int u = con.m_strUser.compare(GetText(TAQ_P_USER));
      r = u < 0 ? -1 : u > 0 ? 1 : 0;
    }
    // A session is never shared by cards with other credentials, nor between
    // a listener and the cards (its rollback would undo their work).
    if (r == 0) {
      size_t mine = std::hash<std::string>{}(GetText(TAQ_P_PASSWORD));
      if (mine != con.m_nPasswordDigest) r = mine < con.m_nPasswordDigest ? -1 : 1;
    }
    // Only being context 15 or not matters: contexts 3 and 7 both yield 0 and count as equal,
    // while 15 against 3 yields 1.
    if (r == 0) r = cmp(GetInt(VPI_P_CONTEXT) == 15, con.m_nContext == 15);
    // An idle connection is matched without regard to scope and transaction settings. One in use
    // must agree on all five, because the cards on it share one transaction.
    if (r == 0 && con.InUse()) {
      CVpiCard* card = Card();
      if (!card) _Fail(-32, "CTaqAdapter::CompareConnection", "", "*ERR: No card defined");
      int mine[5] = {GetInt(VPI_P_SCOPE), GetInt(VPI_P_TXN_RULE), GetInt(VPI_P_ON_SUCCESS),
                     card->GetInt(VPI_P_CARD_MODE), GetInt(VPI_P_GLOBAL_TXN)};
      int theirs[5] = {con.m_nScope, con.m_nTxnRule, con.m_nOnSuccess, con.m_nCardMode,
                       con.m_bGlobalTxn};
      for (int i = 0; i < 5 && r == 0; ++i) r = cmp(mine[i], theirs[i]);
    }
    Info("%s", r < 0   ? "Connection is LESS"
               : r > 0 ? "Connection is GREATER"
                       : "Connection is EQUAL");
    fscope.SetResult(0);
    return r;
  });
}

// A dead connection is reported by a nonzero return value, not by an exception.
int CTaqAdapter::ValidateConnection(const CVpiConnection& connection) {
  const auto& con = static_cast<const CTaqConnection&>(connection);
  return TaqEnvelope(*this, *this, [&] {
    Info("Validating connection (map = %d, ad = %d, con = %d)...", MapInstance(), m_nInstanceId,
         con.m_nInstanceId);
    int rc = adpOraCheckConnection(con.m_pEnv, con.m_pErr, con.m_pSvc);
    if (rc) {
      // Keeps Disconnect from pooling this session: KeepSession refuses it, and it is ended
      // instead.
      con.m_bFailed = true;
      // A failure reported: in the errors-only modes it opens the trace.
      _ReopenErrorTrace();
      Err("Connection invalid.");
      _EndErrorTrace();
    } else {
      Info("Connection valid.");
    }
    return rc;
  });
}

// No call is needed, as Oracle opens a transaction by itself with the first statement that changes
// data.
void CTaqAdapter::BeginTransaction(CVpiConnection& connection) {
  auto& con = static_cast<CTaqConnection&>(connection);
  Info("Starting a transaction (map = %d, ad = %d, con = %d)...", MapInstance(), m_nInstanceId,
       con.m_nInstanceId);
  Info("Transaction started successfully.");
}

// Messages are settled only after the OCI call has been checked. If that check throws, they remain
// claimed, and GETSTOP gives them back to the listener.
void CTaqAdapter::EndTransaction(CVpiConnection& connection, int rollback) {
  auto& con = static_cast<CTaqConnection&>(connection);
  TaqEnvelope(*this, *this, [&] {
    const char* scope = "CTaqAdapter::EndTransaction";
    CVpiTraceFunc fscope(m_pTrace, scope);
    if (!rollback) {
      Info("Committing transaction (map = %d, ad = %d, con = %d)...", MapInstance(), m_nInstanceId,
           con.m_nInstanceId);
      _CheckOciCall(con, "OCITransCommit", OCITransCommit(con.m_pSvc, con.m_pErr, OCI_DEFAULT),
                    scope);
      // False means the messages are done, so they also leave the claimed list and GETSTOP will
      // not give them back.
      _settleTaken(false);
      Info("Transaction committed successfully.");
    } else {
      Info("Rolling back transaction (map = %d, ad = %d, con = %d)...", MapInstance(),
           m_nInstanceId, con.m_nInstanceId);
      _CheckOciCall(con, "OCITransRollback", OCITransRollback(con.m_pSvc, con.m_pErr, OCI_DEFAULT),
                    scope);
      _settleTaken(true);
      Info("Transaction rolled back successfully.");
    }
    fscope.SetResult(0);
  });
}

void CTaqAdapter::OnNotify(int code, int, CVpiBase* connection) {
  auto* con = static_cast<CTaqConnection*>(connection);
  TaqEnvelope(*this, *this, [&] {
    // Other codes are ignored before the connection is looked at, so it need not be valid for
    // them.
    if (code < 1 || code > 6) return;
    // Has to come before con is dereferenced on the next line.
    if (VpiCheckObjectValid(connection, VPI_KIND_CONNECTION)) TaqThrow(-8, "CTaqAdapter::OnNotify");
    int map = MapInstance(), ad = m_nInstanceId, cn = con->m_nInstanceId;
    switch (code) {
      case 1:
        Info("Received GETSTART notification (map = %d, ad = %d, con = %d).", map, ad, cn);
        m_bListening = 0;
        _OnStartGet(*con);
        // Empties both message lists before reading the event's collection, so claims of an
        // earlier get do not carry over.
        _claimCollection();
        break;
      case 2:
        Info("Received GETSTOP notification (map = %d, ad = %d, con = %d).", map, ad, cn);
        // Gives back whatever is still claimed and empties the taken list. A commit must therefore
        // come before GETSTOP for its messages to count as done.
        _giveBackClaimed();
        _OnStopGet(*con);
        break;
      case 3:
        Info("Received PUTSTART notification (map = %d, ad = %d, con = %d).", map, ad, cn);
        _OnStartPut(*con);
        break;
      case 4:
        Info("Received PUTSTOP notification (map = %d, ad = %d, con = %d).", map, ad, cn);
        _OnStopPut(*con);
        break;
      case 5:
        Info("Received LISTENSTART notification (ad = %d, con = %d).", ad, cn);
        m_bListening = 1;
        // Set before the listener starts, so that the session stays out of the pool even if the
        // start fails. LISTENSTOP does not clear it; only the next Connect does.
        con->m_bListened = true;
        _OnStartGet(*con);
        _init8iListener(*con);
        break;
      case 6:
        Info("Received LISTENSTOP notification (ad = %d, con = %d).", ad, cn);
        _stopListener();
        break;
    }
  });
}
