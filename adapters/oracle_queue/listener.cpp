// The listener: a polling thread browses the messages already queued, a
// subscription reports the ones committed later, both feed the FIFO, and
// Listen hands one id at a time to the platform's message collection.
//
// A message whose run failed and rolled back is on the queue again but no
// notification reports it: the run's card tells the table of raised ids
// (taq_redelivery.h), and the FIFO hands the id out again after the retry
// interval: the trigger card's when it sets retries (the map card's retry
// setting), else two seconds.
//
// Stopping: LISTENSTOP (or destroying a listening adapter) wakes the polling
// thread out of its grace wait and joins it, then unregisters the
// subscription, which returns once no callback runs; only then is the
// listener state released. The get side is stopped exactly once, by
// whichever comes first, under the listener's lock.
#include <cstring>
#include <thread>

#include "base/entryguard.h"
#include "listener_state.h"
#include "taq.h"
#include "taq_fifo.h"
#include "taq_redelivery.h"

namespace {

int GraceMs() {
  // Test hosts shorten the grace period; the default is the product's.
  if (const char* v = getenv("QRX_TAQ_GRACE_MS")) return atoi(v);
  return 30000;
}

constexpr int kDefaultRetryMs = 2000;

// How long a message given back waits before it is raised again.
int RetryMs(const CTaqAdapter& ad) {
  int seconds = ad.GetInt(VPI_P_RETRY) ? ad.GetInt(VPI_P_RETRY_INTERVAL) : 0;
  return seconds > 0 ? seconds * 1000 : kDefaultRetryMs;
}

std::string Correlation(OCIAQMsgProperties* props, OCIError* err) {
  char* text = nullptr;
  ub4 len = 0;
  if (!props ||
      OCIAttrGet(props, OCI_DTYPE_AQMSG_PROPERTIES, &text, &len, OCI_ATTR_CORRELATION, err) !=
          OCI_SUCCESS ||
      !text)
    return {};
  return std::string(text, len);
}

// The database's text of the last failure on the error handle ("" if none).
std::string DatabaseText(OCIError* err) {
  OraText buf[512] = {};
  sb4 code = 0;
  if (!err || OCIErrorGet(err, 1, nullptr, &code, buf, sizeof buf, OCI_HTYPE_ERROR) != OCI_SUCCESS) return {};
  std::string text(reinterpret_cast<const char*>(buf));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A read of the notification callback failed: the notification is dropped
// with a record in the library trace and, when the adapter traces to a file
// of its own, there too, so that the loss is never silent.
ub4 CallbackFailed(const CTaqAdapter& ad, OCIError* err, const char* call, CVpiTraceFunc& scope) {
  const std::string text = DatabaseText(err);
  constexpr int kCode = -24;  // a database error
  gDebugTrace.Printf(0, "tLC *ERR: %s (%d) in %s", text.c_str(), kCode, call);
  if (CVpiTrace* own = ad.Trace(); own && own != &gDebugTrace)
    own->Printf(0, "tLC *ERR: %s (%d) in %s", text.c_str(), kCode, call);
  scope.SetResult(kCode);
  return static_cast<ub4>(-1);
}

void PollingListenerThread(CTaqAdaptConCombo* pair) {
  std::unique_ptr<CTaqAdaptConCombo> own(pair);
  CVpiTraceFunc fscope(&gDebugTrace, "pollingListenerThread");
  CTaqAdapter* ad = own ? own->m_pAdapter : nullptr;
  CTaqConnection* con = own ? own->m_pConnection : nullptr;
  if (!ad || !con || !ad->m_pFifo) {
    gDebugTrace.Printf(0, "*ERR: Intenal - Invalid context passed");
    fscope.SetResult(-9);
    return;
  }
  bool found = false;
  try {
    ad->m_nNavigation = OCI_DEQ_FIRST_MSG;
    while (ad->_Dequeue(*con) == 0) {
      ad->m_pFifo->enqueueFromPolling(OCIRawPtr(con->m_pEnv, ad->m_pMsgId),
                                      Correlation(ad->m_pMsgProperties, con->m_pErr));
      found = true;
    }
  } catch (const CVpiException& e) {
    gDebugTrace.Printf(0, "*ERR: %s (%d) in %s", e.GetText(), e.GetRC(), e.GetFunc());
  } catch (...) {
    // Any other exception ends this poll as a failure told in the trace;
    // leaving the thread it would end the server.
    gDebugTrace.Printf(0, "*ERR: %s", base::CaughtReason("polling listener").c_str());
  }
  ad->m_pFifo->setEndPolling();
  ad->_stopGetFromPolling(found);
  fscope.SetResult(0);
}

ub4 TriggeringListenerCallbackBody(void* ctx, void* desc) {
  CVpiTraceFunc fscope(&gDebugTrace, "triggeringListenerCallback");
  auto* pair = static_cast<CTaqAdaptConCombo*>(ctx);
  if (!pair) {
    gDebugTrace.Printf(0, "tLC *ERR: Intenal - Null context passed");
    fscope.SetResult(-8);
    return static_cast<ub4>(-1);
  }
  CTaqAdapter* ad = pair->m_pAdapter;
  if (!ad || !pair->m_pConnection || !ad->m_pFifo) {
    gDebugTrace.Printf(0, "tLC *ERR: Intenal - Invalid context passed");
    fscope.SetResult(-9);
    return static_cast<ub4>(-1);
  }
  if (!desc) {
    gDebugTrace.Printf(0, "tLC *ERR: Intenal - Null descriptor passed");
    fscope.SetResult(-8);
    return static_cast<ub4>(-1);
  }
  OCIError* err = ad->_callbackError();
  OCIRaw* id = nullptr;
  if (OCIAttrGet(desc, OCI_DTYPE_AQNFY_DESCRIPTOR, &id, nullptr, OCI_ATTR_NFY_MSGID, err) !=
          OCI_SUCCESS ||
      !id)
    return CallbackFailed(*ad, err, "OCIAttrGet(OCI_ATTR_NFY_MSGID)", fscope);
  std::string pattern = ad->GetText(TAQ_P_CORRELATION);
  OCIAQMsgProperties* props = nullptr;
  std::string corr;
  if (pattern.empty()) {
    // The correlation only orders the FIFO here: a failed read leaves it
    // empty and the message is still raised.
    OCIAttrGet(desc, OCI_DTYPE_AQNFY_DESCRIPTOR, &props, nullptr, OCI_ATTR_MSG_PROP, err);
    corr = Correlation(props, err);
  } else {
    // With a -CID pattern the correlation decides: a failed read must not
    // pass for a mismatch.
    if (OCIAttrGet(desc, OCI_DTYPE_AQNFY_DESCRIPTOR, &props, nullptr, OCI_ATTR_MSG_PROP, err) != OCI_SUCCESS ||
        !props)
      return CallbackFailed(*ad, err, "OCIAttrGet(OCI_ATTR_MSG_PROP)", fscope);
    char* text = nullptr;
    ub4 len = 0;
    if (OCIAttrGet(props, OCI_DTYPE_AQMSG_PROPERTIES, &text, &len, OCI_ATTR_CORRELATION, err) != OCI_SUCCESS)
      return CallbackFailed(*ad, err, "OCIAttrGet(OCI_ATTR_CORRELATION)", fscope);
    if (text) corr.assign(text, len);
  }
  if (!pattern.empty() && vpiCompareWildcard(pattern.c_str(), static_cast<long>(pattern.size()),
                                             corr.c_str(), static_cast<long>(corr.size())) != 0) {
    fscope.SetResult(0);
    return static_cast<ub4>(OCI_CONTINUE);
  }
  if (OCIRawSize(nullptr, id) >= 16)
    ad->m_pFifo->enqueueFromTriggering(OCIRawPtr(nullptr, id), corr);
  fscope.SetResult(0);
  return static_cast<ub4>(OCI_CONTINUE);
}

// Called by the client library on its own thread: an exception is this
// notification's failure, told in the trace, and goes no further.
ub4 TriggeringListenerCallback(void* ctx, OCISubscription*, void*, ub4, void* desc, ub4) {
  return base::GuardEntry(
      "queue notification", [ctx, desc] { return TriggeringListenerCallbackBody(ctx, desc); },
      [](const std::string& reason) {
        gDebugTrace.Printf(0, "tLC *ERR: %s", reason.c_str());
        return static_cast<ub4>(-1);
      });
}

}  // namespace

OCIError* CTaqAdapter::_callbackError() const { return m_pListener ? m_pListener->cbErr : nullptr; }

void CTaqAdapter::_init8iListener(CTaqConnection& con) {
  const char* scope = "CTaqAdapter::_init8iListener";
  CVpiTraceFunc fscope(m_pTrace, scope);
  if (m_pListener) _stopListener();
  m_pListener = std::make_unique<ListenerState>();
  m_pListener->con = &con;
  m_pListener->getStarted = true;
  m_pListener->fifo = std::make_shared<CTaqFifo>(GraceMs(), RetryMs(*this));
  m_pFifo = m_pListener->fifo.get();
  try {
    _initTriggeringListener(con);
  } catch (...) {
    _stopListener();
    throw;
  }
  auto* pair = new CTaqAdaptConCombo(this, &con);
  if (m_nTraceMode == 0)
    gDebugTrace.Printf(0, "Creating pollingListenerThread(), m_pFifo=0x%p pCtx=0x%p",
                       static_cast<void*>(m_pFifo), static_cast<void*>(pair));
  m_pListener->poller = std::thread(PollingListenerThread, pair);
  fscope.SetResult(0);
}

void CTaqAdapter::_initTriggeringListener(CTaqConnection& con) {
  const char* scope = "CTaqAdapter::_initTriggeringListener";
  ListenerState& ls = *m_pListener;
  _CheckOciCall(
      con, "OCIHandleAlloc(OCI_HTYPE_ERROR)",
      OCIHandleAlloc(con.m_pEnv, reinterpret_cast<void**>(&ls.cbErr), OCI_HTYPE_ERROR, 0, nullptr),
      scope);
  _CheckOciCall(con, "OCIHandleAlloc(OCI_HTYPE_SUBSCRIPTION)",
                OCIHandleAlloc(con.m_pEnv, reinterpret_cast<void**>(&ls.sub),
                               OCI_HTYPE_SUBSCRIPTION, 0, nullptr),
                scope);
  ls.cbCtx = std::make_unique<CTaqAdaptConCombo>(this, &con);
  ub4 ns = OCI_SUBSCR_NAMESPACE_AQ, proto = OCI_SUBSCR_PROTO_OCI, pres = OCI_SUBSCR_PRES_DEFAULT;
  const ub4 ht = OCI_HTYPE_SUBSCRIPTION;
  _SetAttr(con, "OCIAttrSet(OCI_ATTR_SUBSCR_CALLBACK)", ls.sub, ht,
           reinterpret_cast<void*>(&TriggeringListenerCallback), 0, OCI_ATTR_SUBSCR_CALLBACK,
           scope);
  _SetAttr(con, "OCIAttrSet(OCI_ATTR_SUBSCR_CTX)", ls.sub, ht, ls.cbCtx.get(), 0,
           OCI_ATTR_SUBSCR_CTX, scope);
  _SetAttr(con, "OCIAttrSet(OCI_ATTR_SUBSCR_NAMESPACE)", ls.sub, ht, &ns, 4,
           OCI_ATTR_SUBSCR_NAMESPACE, scope);
  std::string name = GetText(TAQ_P_QUEUE);
  _SetAttr(con, "OCIAttrSet(OCI_ATTR_SUBSCR_NAME)", ls.sub, ht, const_cast<char*>(name.c_str()),
           static_cast<ub4>(name.size()), OCI_ATTR_SUBSCR_NAME, scope);
  _SetAttr(con, "OCIAttrSet(OCI_ATTR_SUBSCR_RECPTPROTO)", ls.sub, ht, &proto, 4,
           OCI_ATTR_SUBSCR_RECPTPROTO, scope);
  _SetAttr(con, "OCIAttrSet(OCI_ATTR_SUBSCR_RECPTPRES)", ls.sub, ht, &pres, 4,
           OCI_ATTR_SUBSCR_RECPTPRES, scope);
  sword st = OCISubscriptionRegister(con.m_pSvc, &ls.sub, 1, con.m_pErr, OCI_DEFAULT);
  int rc = adpOraLogError(m_pTrace, con.m_pEnv, con.m_pErr, con.m_pSvc,
                          "OCISubscriptionRegister(OCI_DEFAULT)", st);
  if (rc != 0) {
    name += ":" + GetText(TAQ_P_CONSUMER);
    _SetAttr(con, "OCIAttrSet(OCI_ATTR_SUBSCR_NAME)", ls.sub, ht, const_cast<char*>(name.c_str()),
             static_cast<ub4>(name.size()), OCI_ATTR_SUBSCR_NAME, scope);
    rc = _CheckOciCall(con, "OCISubscriptionRegister#2(OCI_DEFAULT)",
                       OCISubscriptionRegister(con.m_pSvc, &ls.sub, 1, con.m_pErr, OCI_DEFAULT),
                       scope);
  }
  con.m_pSubscription = ls.sub;
  Info("OCISubscriptionRegister(subscName=%s): rc=%d", name.c_str(), rc);
}

// The polling thread's end: stops the get side and, when it browsed
// anything, rolls back so that the browse leaves nothing behind.
void CTaqAdapter::_stopGetFromPolling(bool found) {
  ListenerState* ls = m_pListener.get();
  std::lock_guard<std::mutex> l(ls->mu);
  if (!ls->getStarted) return;
  ls->getStarted = false;
  CTaqConnection& con = *ls->con;
  try {
    _OnStopGet(con);
    if (found) {
      Info(
          "pollingListenerThread: Freeing locks created by OCIAQDeq(map = %d, ad = %d, con = "
          "%d)...",
          MapInstance(), m_nInstanceId, con.m_nInstanceId);
      _CheckOciCall(con, "OCITransRollback", OCITransRollback(con.m_pSvc, con.m_pErr, OCI_DEFAULT),
                    "pollingListenerThread");
      Info("pollingListenerThread: locks freed successfully.");
    }
  } catch (const CVpiException& e) {
    gDebugTrace.Printf(0, "*ERR: %s (%d) in %s", e.GetText(), e.GetRC(), e.GetFunc());
  }
}

void CTaqAdapter::_stopListener() {
  if (!m_pListener) return;
  ListenerState& ls = *m_pListener;
  if (ls.fifo) ls.fifo->Wake();
  if (ls.poller.joinable()) ls.poller.join();
  if (ls.sub) {
    OCISubscriptionUnRegister(ls.con->m_pSvc, ls.sub, ls.cbErr, OCI_DEFAULT);
    OCIHandleFree(ls.sub, OCI_HTYPE_SUBSCRIPTION);
    if (ls.con->m_pSubscription == ls.sub) ls.con->m_pSubscription = nullptr;
  }
  if (ls.cbErr) OCIHandleFree(ls.cbErr, OCI_HTYPE_ERROR);
  {
    std::lock_guard<std::mutex> l(ls.mu);
    if (ls.getStarted) {
      ls.getStarted = false;
      _OnStopGet(*ls.con);
    }
  }
  m_pFifo = nullptr;
  m_bListening = 0;
  m_pListener.reset();
}

int CTaqAdapter::Listen(CVpiConnection& connection) {
  auto& con = static_cast<CTaqConnection&>(connection);
  return TaqEnvelope(*this, *this, [&] {
    CVpiTraceFunc fscope(m_pTrace, "CTaqAdapter::Listen");
    Info("Listening queue (ad = %d, con = %d)...", m_nInstanceId, con.m_nInstanceId);
    CTaqFifo::Node node;
    if (!m_pFifo || m_pFifo->dequeue(&node) != 1) {
      Err("Listen: No messages to dequeue from fifo.");
      fscope.SetResult(0);
      return 1;
    }
    std::string id = _GetMsgID(node.id, 16, 16);
    Info("Listen: Message dequeued from fifo (MID = %s).", id.c_str());
    if (m_pListener) taqredelivery::Raised(node.id, m_pListener->fifo);
    try {
      _addMessageToCollection(node.id, node.correlation);
    } catch (...) {
      // No event carries it: it goes again after the retry interval.
      taqredelivery::Settled(node.id, true);
      throw;
    }
    fscope.SetResult(0);
    return 0;
  });
}

void CTaqAdapter::_addMessageToCollection(const unsigned char* id, const std::string& correlation) {
  if (!id) TaqThrow(-8, "CTaqAdapter::_addMessageToCollection");
  auto coll = static_cast<VPIMSGCOLL>(GetPtr(VPI_P_MSG_COLL));
  if (!coll) TaqThrow(-8, "CTaqAdapter::_addMessageToCollection");
  std::string pattern = GetText(TAQ_P_CORRELATION);
  char* part = nullptr;
  int partLength = 0;
  if (!pattern.empty())
    vpiExtractWildcard(pattern.c_str(), correlation.c_str(), static_cast<int>(correlation.size()),
                       &part, &partLength);
  int rc = vpiMsgCollNewMsg(coll, id, 16, part, part ? partLength : 0);
  free(part);
  if (rc != 0) TaqThrow(-10, "CTaqAdapter::_addMessageToCollection");
}
