// The get side: payload set-up shared with the put side, dequeue options,
// one dequeue per Get (by id when the platform hands a message collection),
// and the card data of a message.
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "taq.h"
#include "sysio/logopen.h"

namespace {
const char* kScopeStart = "CTaqAdapter::_OnStartGet";
}

std::string CTaqAdapter::_GetMsgID(const ub1* bytes, size_t n, size_t maxBytes) {
  std::string s;
  char hex[3];
  for (size_t i = 0; bytes && i < n && i < maxBytes; ++i) {
    snprintf(hex, sizeof hex, "%02X", bytes[i]);
    s += hex;
  }
  return s;
}

int CTaqAdapter::_IsRawType() const {
  return m_pQdesc && m_pQdesc->columns && !m_pQdesc->columns->next && m_pQdesc->columns->sized;
}

void CTaqAdapter::_CreateObjectDescriptor(CTaqConnection& con) {
  const char* scope = "CTaqAdapter::_CreateObjectDescriptor";
  _LookupQdesc(con);
  std::string schema = m_pQdesc->objectType.substr(0, m_pQdesc->objectType.find('.'));
  std::string name = m_pQdesc->objectType.substr(m_pQdesc->objectType.find('.') + 1);
  _CheckOciCall(
      con, "OCITypeByName",
      OCITypeByName(con.m_pEnv, con.m_pErr, con.m_pSvc,
                    reinterpret_cast<const OraText*>(schema.c_str()),
                    static_cast<ub4>(schema.size()), reinterpret_cast<const OraText*>(name.c_str()),
                    static_cast<ub4>(name.size()), nullptr, 0, OCI_DURATION_SESSION,
                    OCI_TYPEGET_ALL, &m_pPayloadType),
      scope);
  if (int rc = adpCreateContext(&m_pAdpContext, m_pTrace, nullptr)) TaqThrow(rc, scope);
}

void CTaqAdapter::_FreeObjectDescriptor(CTaqConnection& con) {
  if (m_pAdpContext) {
    int rc = adpDestroyContext(m_pAdpContext, m_pTrace);
    m_pAdpContext = nullptr;
    if (m_pPayloadType) OCIObjectUnpin(con.m_pEnv, con.m_pErr, m_pPayloadType);
    if (rc) TaqThrow(rc, "CTaqAdapter::_FreeObjectDescriptor");
  }
}

void CTaqAdapter::_SetSender(CTaqConnection& con) {
  const char* scope = "CTaqAdapter::_SetSender";
  // The agent of a previous call is released here: one sender at a time.
  if (m_pSender) OCIDescriptorFree(m_pSender, OCI_DTYPE_AQAGENT);
  m_pSender = nullptr;
  _CheckOciCall(con, "OCIDescriptorAlloc(OCI_DTYPE_AQAGENT)",
                OCIDescriptorAlloc(con.m_pEnv, reinterpret_cast<void**>(&m_pSender),
                                   OCI_DTYPE_AQAGENT, 0, nullptr),
                scope);
  std::string name = GetText(TAQ_P_SENDER), address = GetText(TAQ_P_QUEUE);
  _SetAttr(con, "OCIAttrSet(OCI_ATTR_AGENT_NAME)", m_pSender, OCI_DTYPE_AQAGENT,
           const_cast<char*>(name.c_str()), static_cast<ub4>(name.size()), OCI_ATTR_AGENT_NAME,
           scope);
  _SetAttr(con, "OCIAttrSet(OCI_ATTR_AGENT_ADDRESS)", m_pSender, OCI_DTYPE_AQAGENT,
           const_cast<char*>(address.c_str()), static_cast<ub4>(address.size()),
           OCI_ATTR_AGENT_ADDRESS, scope);
  _SetAttr(con, "OCIAttrSet(OCI_ATTR_SENDER_ID)", m_pMsgProperties, OCI_DTYPE_AQMSG_PROPERTIES,
           m_pSender, 0, OCI_ATTR_SENDER_ID, scope);
}

void CTaqAdapter::_CreateDequeueDescriptor(CTaqConnection& con) {
  const char* scope = "CTaqAdapter::_CreateDequeueDescriptor";
  ub4 visibility, mode;
  bool filter;
  if (m_bListening) {
    visibility = OCI_DEQ_ON_COMMIT;
    mode = OCI_DEQ_BROWSE;
    filter = true;
  } else {
    visibility = GetInt(TAQ_P_IMMEDIATE) ? OCI_DEQ_IMMEDIATE : OCI_DEQ_ON_COMMIT;
    filter = GetInt(VPI_P_CONTEXT) != 15;
    mode = GetInt(TAQ_P_NODATA)            ? OCI_DEQ_REMOVE_NODATA
           : GetInt(VPI_P_ON_SUCCESS) == 2 ? OCI_DEQ_REMOVE
                                           : OCI_DEQ_BROWSE;
  }
  try {
    _CheckOciCall(con, "OCIDescriptorAlloc(OCI_DTYPE_AQDEQ_OPTIONS)",
                  OCIDescriptorAlloc(con.m_pEnv, reinterpret_cast<void**>(&m_pDeqOptions),
                                     OCI_DTYPE_AQDEQ_OPTIONS, 0, nullptr),
                  scope);
    _CheckOciCall(con, "OCIDescriptorAlloc(OCI_DTYPE_AQMSG_PROPERTIES)",
                  OCIDescriptorAlloc(con.m_pEnv, reinterpret_cast<void**>(&m_pMsgProperties),
                                     OCI_DTYPE_AQMSG_PROPERTIES, 0, nullptr),
                  scope);
    std::string consumer = GetText(TAQ_P_CONSUMER);
    if (!consumer.empty())
      _SetAttr(con, "OCIAttrSet(OCI_ATTR_CONSUMER_NAME)", m_pDeqOptions, OCI_DTYPE_AQDEQ_OPTIONS,
               const_cast<char*>(consumer.c_str()), static_cast<ub4>(consumer.size()),
               OCI_ATTR_CONSUMER_NAME, scope);
    std::string cid = GetText(TAQ_P_CORRELATION);
    if (!cid.empty() && filter) {
      // The pattern is cut to the 127 characters the option allows.
      char pattern[128];
      snprintf(pattern, sizeof pattern, "%s", cid.c_str());
      for (char* p = pattern; *p; ++p)
        if (*p == '*') *p = '%';
      _SetAttr(con, "OCIAttrSet(OCI_ATTR_CORRELATION)", m_pDeqOptions, OCI_DTYPE_AQDEQ_OPTIONS,
               pattern, static_cast<ub4>(strlen(pattern)), OCI_ATTR_CORRELATION, scope);
    }
    ub4 wait = OCI_DEQ_NO_WAIT;
    _SetAttr(con, "OCIAttrSet(OCI_ATTR_VISIBILITY)", m_pDeqOptions, OCI_DTYPE_AQDEQ_OPTIONS,
             &visibility, 4, OCI_ATTR_VISIBILITY, scope);
    _SetAttr(con, "OCIAttrSet(OCI_ATTR_DEQ_MODE)", m_pDeqOptions, OCI_DTYPE_AQDEQ_OPTIONS, &mode, 4,
             OCI_ATTR_DEQ_MODE, scope);
    _SetAttr(con, "OCIAttrSet(OCI_ATTR_WAIT)", m_pDeqOptions, OCI_DTYPE_AQDEQ_OPTIONS, &wait, 4,
             OCI_ATTR_WAIT, scope);
    _SetSender(con);
  } catch (...) {
    _FreeDequeueDescriptor(con);
    throw;
  }
  Err("iMode=0x%x iVisibility=0x%x", mode, visibility);
}

void CTaqAdapter::_FreeDequeueDescriptor(CTaqConnection&) {
  if (m_pDeqOptions) OCIDescriptorFree(m_pDeqOptions, OCI_DTYPE_AQDEQ_OPTIONS);
  if (m_pMsgProperties) OCIDescriptorFree(m_pMsgProperties, OCI_DTYPE_AQMSG_PROPERTIES);
  if (m_pSender) OCIDescriptorFree(m_pSender, OCI_DTYPE_AQAGENT);
  m_pDeqOptions = nullptr;
  m_pMsgProperties = nullptr;
  m_pSender = nullptr;
}

void CTaqAdapter::_CreateObject(CTaqConnection&) {
  m_pPayload = nullptr;
  m_pPayloadInd = nullptr;
  m_nNullInd = -1;
  m_pMsgId = nullptr;
  m_bMsgIdSet = false;
}

void CTaqAdapter::_FreeObject(CTaqConnection& con) {
  if (m_pPayload && _IsRawType()) {
    OCIObjectFree(con.m_pEnv, con.m_pErr, m_pPayload, OCI_OBJECTFREE_FORCE);
    m_pPayload = nullptr;
  }
  if (m_pMsgId) {
    OCIObjectFree(con.m_pEnv, con.m_pErr, m_pMsgId, OCI_OBJECTFREE_FORCE);
    m_pMsgId = nullptr;
  }
}

void CTaqAdapter::_OnStartGet(CTaqConnection& con) {
  CVpiTraceFunc fscope(m_pTrace, kScopeStart);
  _CreateObjectDescriptor(con);
  _CreateDequeueDescriptor(con);
  _CreateObject(con);
  m_nNavigation = OCI_DEQ_FIRST_MSG;
  fscope.SetResult(0);
}

void CTaqAdapter::_OnStopGet(CTaqConnection& con) {
  // An object payload of the get side is the one the dequeue made: it is
  // released with the phase rather than left to grow the object cache. (On
  // the put side the converter owns the object it builds.)
  if (m_pPayload && !_IsRawType()) {
    OCIObjectFree(con.m_pEnv, con.m_pErr, m_pPayload, OCI_OBJECTFREE_FORCE);
    m_pPayload = nullptr;
  }
  _FreeObject(con);
  _FreeDequeueDescriptor(con);
  _FreeObjectDescriptor(con);
}

int CTaqAdapter::_Dequeue(CTaqConnection& con) {
  const char* scope = "CTaqAdapter::_Dequeue";
  ub4 nav = static_cast<ub4>(m_nNavigation);
  _SetAttr(con, "OCIAttrSet(OCI_ATTR_NAVIGATION)", m_pDeqOptions, OCI_DTYPE_AQDEQ_OPTIONS, &nav, 4,
           OCI_ATTR_NAVIGATION, scope);
  m_nNavigation = OCI_DEQ_NEXT_MSG;
  auto coll = static_cast<VPIMSGCOLL>(GetPtr(VPI_P_MSG_COLL));
  bool byId = false;
  OCIRaw* wanted = nullptr;
  std::string wantedHex;
  std::string id;
  if (coll && !m_bListening) {
    const void* idBytes = nullptr;
    int idLength = 0;
    if (vpiMsgCollGetNext(coll, &idBytes, &idLength, nullptr, nullptr) == 0) {
      id.assign(static_cast<const char*>(idBytes), idLength > 0 ? idLength : 0);
      byId = true;
      _CheckOciCall(
          con, "OCIRawAssignBytes",
          OCIRawAssignBytes(con.m_pEnv, con.m_pErr, reinterpret_cast<const ub1*>(id.data()),
                            static_cast<ub4>(id.size()), &wanted),
          scope);
      wantedHex = _GetMsgID(reinterpret_cast<const ub1*>(id.data()), id.size(), 20);
      _SetAttr(con, "OCIAttrSet(OCI_ATTR_DEQ_MSGID)", m_pDeqOptions, OCI_DTYPE_AQDEQ_OPTIONS,
               wanted, OCIRawSize(con.m_pEnv, wanted), OCI_ATTR_DEQ_MSGID, scope);
      m_bMsgIdSet = true;
      m_nNavigation = OCI_DEQ_FIRST_MSG;
      nav = OCI_DEQ_FIRST_MSG;
      _SetAttr(con, "OCIAttrSet(OCI_ATTR_NAVIGATION)", m_pDeqOptions, OCI_DTYPE_AQDEQ_OPTIONS, &nav,
               4, OCI_ATTR_NAVIGATION, scope);
    } else if (m_bMsgIdSet) {
      // The collection is read: its last id must not select that message
      // again, so the options go back to the queue's own order (a collection
      // handed in means this card takes exactly its messages: none more).
      _SetAttr(con, "OCIAttrSet(OCI_ATTR_DEQ_MSGID)", m_pDeqOptions, OCI_DTYPE_AQDEQ_OPTIONS,
               nullptr, 0, OCI_ATTR_DEQ_MSGID, scope);
      m_bMsgIdSet = false;
      return 1;
    } else if (int count = 0; vpiMsgCollGetCount(coll, &count) == 0 && count > 0) {
      return 1;
    }
  }
  struct FreeRaw {
    CTaqConnection& c;
    OCIRaw*& r;
    ~FreeRaw() {
      if (r) OCIObjectFree(c.m_pEnv, c.m_pErr, r, OCI_OBJECTFREE_FORCE);
    }
  } freeWanted{con, wanted};
  OCIInd* rawInd = &m_nNullInd;
  void** indAddr = _IsRawType() ? reinterpret_cast<void**>(&rawInd) : &m_pPayloadInd;
  auto deq = [&] {
    return OCIAQDeq(con.m_pSvc, con.m_pErr,
                    reinterpret_cast<OraText*>(const_cast<char*>(m_pQdesc->queueName.c_str())),
                    m_pDeqOptions, m_pMsgProperties, m_pPayloadType, &m_pPayload, indAddr,
                    &m_pMsgId, 0);
  };
  auto firstError = [&] {
    sb4 code = 0;
    OraText buf[512] = {0};
    OCIErrorGet(con.m_pErr, 1, nullptr, &code, buf, sizeof buf, OCI_HTYPE_ERROR);
    std::string text = reinterpret_cast<char*>(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  };
  int rc = _CheckOciCall(con, "OCIAQDeq", deq(), scope);
  if (byId && rc != 0) {
    Err("First dequeue attempt failed, MID = %s, Error: %s\n", wantedHex.c_str(),
        firstError().c_str());
    for (int retry = 1; rc == 25228 && retry <= 1000; ++retry) {
      // The message a listener saw may not be visible to this session yet.
      if (retry > 100) vpiSleep(1);
      rc = _CheckOciCall(con, "OCIAQDeq Retry", deq(), scope);
      if (rc != 0)
        Err("Dequeue retry # %d failed, MID = %s, Error: %s\n", retry, wantedHex.c_str(),
            firstError().c_str());
    }
  }
  if (byId && rc == 0) _noteTaken(id);
  return rc == 25228 || rc == 25237 ? 1 : 0;
}

void CTaqAdapter::_ProcessObject(CTaqConnection& con) {
  CVpiStream& out = OutputStream();
  long start = out.Tell();
  bool raw = _IsRawType();
  bool frame = GetInt(TAQ_P_HEADER) || !raw;
  if (frame) out.Write(TAQ_ADT_TAG_INIT, strlen(TAQ_ADT_TAG_INIT));
  if (GetInt(TAQ_P_HEADER)) _WriteHeaderToStream(con);
  if (m_pPayload && !GetInt(TAQ_P_NODATA)) {
    if (raw) {
      if (m_nNullInd != OCI_IND_NULL)
        out.Write(OCIRawPtr(con.m_pEnv, static_cast<OCIRaw*>(m_pPayload)),
                  OCIRawSize(con.m_pEnv, static_cast<OCIRaw*>(m_pPayload)));
    } else {
      // The library moves the list pointer it is given; the cached entry
      // stays unchanged for every other adapter.
      Column_Def* defs = m_pQdesc->columns;
      AdpProcessObject(m_pAdpContext, m_pTrace, out, defs, con.m_pEnv, con.m_pErr, con.m_pSvc,
                       m_pPayload, static_cast<short*>(m_pPayloadInd), m_nNullInd, m_pPayloadType);
    }
  }
  if (frame) out.Write(TAQ_ADT_TAG_TERM, strlen(TAQ_ADT_TAG_TERM));
  _DoBackup(0, start);
}

// A message whose data cannot be written as card data fails the get. Left
// on the queue by the run's rollback, it comes first again to every get
// card, so the reason says what becomes of it and how to take it off.
void CTaqAdapter::_ProcessObjectOrSayHowToRemove(CTaqConnection& con) {
  const long start = OutputStream().Tell();
  try {
    _ProcessObject(con);
  } catch (const CVpiException& e) {
    // No part of the message is left in the card data.
    OutputStream().SetSize(start);
    const bool removedNow = GetInt(TAQ_P_IMMEDIATE) && GetInt(VPI_P_ON_SUCCESS) == 2;
    std::string text = e.GetText();
    text += removedNow ? " (the message was removed at once by -I)"
                       : " (the message stays on the queue, first for every get card; a get card "
                         "with -NODATA removes it without its data)";
    Err("*ERR: %s", text.c_str());
    const VPI_ERR_MSG row[] = {{e.GetRC(), text.c_str()}};
    throw CVpiException(e.GetRC(), e.GetFunc(), row, 1);
  }
}

namespace {

// The first line of every backup file the adapter starts.
constexpr char kBackupHeading[] = "qrx queue adapter backup started";

// A backup an earlier version wrote: it begins with the heading of the data
// it copied.
bool LooksLikeEarlierBackup(int fd) {
  const auto head = sysio::LogHead(fd, 63);
  if (!head || head->empty()) return head.has_value();
  const std::string& line = *head;
  for (const char* start : {"Data returned by adapter (size = ", "Data passed to adapter (size = "})
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

}  // namespace

void CTaqAdapter::_DoBackup(int direction, long start) {
  if (!m_bBackup) return;
  CVpiStream& s = direction == 0 ? OutputStream() : InputStream();
  std::string file = GetText(TAQ_P_BACKUP);
  FILE* f = nullptr;
  if (!file.empty()) {
    // Named on the card: the opener refuses a link, a pipe and a file others
    // own or may write, which the backup would empty and fill.
    // A debugging copy, emptied first: through the one opener of logs, so
    // that it never empties a file the server reads, a live log, or any
    // file that is no earlier backup.
    sysio::LogRequest req;
    req.kind = "queue adapter backup";
    req.how = sysio::ForAppending(0600);
    req.how.setMode = false;
    req.how.truncate = true;
    req.heading = kBackupHeading;
    req.looksLike = LooksLikeEarlierBackup;
    const sysio::Opened o = sysio::OpenLog(file, req);
    if (o.ok()) f = fdopen(o.fd, "w");
    if (o.ok() && !f) (void)close(o.fd);
    if (!f) {
      // The card goes on without its backup: why is said on standard error
      // whatever the trace, and in a full trace.
      const std::string why = o.ok() ? "it cannot be used as a stream" : o.reason;
      (void)fprintf(stderr, "queue adapter backup file '%s' not opened: %s\n", file.c_str(), why.c_str());
      Info("WARN: Failed to open backup file %s: %s", file.c_str(), why.c_str());
    }
  }
  long keep = s.Tell();
  s.Seek(start, 0);
  long size = s.GetSize() - start;
  const char* what = direction == 0 ? "Data returned by adapter" : "Data passed to adapter";
  if (f)
    (void)fprintf(f, "%s (size = %ld):\n", what, size);  // the backup is a debugging copy of data the run keeps anyway
  else
    Info("%s (size = %ld):", what, size);
  char buf[1024];
  size_t n;
  while ((n = s.Read(buf, sizeof buf)) > 0) {
    if (f)
      (void)fwrite(buf, 1, n, f);  // the backup is a debugging copy of data the run keeps anyway
    else
      m_pTrace->WriteBin(buf, n);
  }
  if (f) (void)fclose(f);  // the backup is a debugging copy of data the run keeps anyway
  s.Seek(keep, 0);
}

int CTaqAdapter::Get(CVpiConnection& connection) {
  auto& con = static_cast<CTaqConnection&>(connection);
  return TaqEnvelope(*this, *this, [&] {
    CVpiTraceFunc fscope(m_pTrace, "CTaqAdapter::Get");
    int action = GetInt(VPI_P_ON_SUCCESS);
    Info("Dequeuing (%s) a message (map = %d, ad = %d, con = %d)...",
         action == 1   ? "KEEP"
         : action == 2 ? "DELETE"
                       : "?",
         MapInstance(), m_nInstanceId, con.m_nInstanceId);
    if (!m_pDeqOptions) TaqThrow(-2, "CTaqAdapter::Get");
    if (_Dequeue(con) == 0) {
      _ProcessObjectOrSayHowToRemove(con);
      SetInt(VPI_P_MSG_AVAILABLE, 1);
      Info("Message dequeued successfully.");
    } else {
      SetInt(VPI_P_MSG_AVAILABLE, 0);
      Info("Get: No messages found.");
    }
    fscope.SetResult(0);
    return 0;
  });
}
