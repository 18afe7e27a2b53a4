// The put side: enqueue options and message properties from the adapter's
// properties, recipients, the payload from card data (after an optional
// header block), one enqueue per Put and the LOB second pass.
#include <algorithm>
#include <cstring>
#include <string>

#include "taq.h"
#include "sysio/opener.h"

// Turns the card data in the input stream into one Oracle queue message per Put. The start step
// looks up the queue's description, then builds the options and properties that later Puts reuse,
// so they are read from the card once and not per message. Put then runs _ProcessData, _Enqueue
// and, when LOBs are pending, _ProcessDataWriteLobs, which needs the message id that the enqueue
// stored in m_pMsgId. The payload, its null indicator and the message id are members that carry
// state from one step, and one Put, to the next. The stop step releases what the phase holds.
void CTaqAdapter::_OnStartPut(CTaqConnection& con) {
  CVpiTraceFunc fscope(m_pTrace, "CTaqAdapter::_OnStartPut");
  _CreateObjectDescriptor(con);
  _CreateEnqueueDescriptor(con);
  _CreateObject(con);
  fscope.SetResult(0);
}

// _FreeObject goes first because it asks _IsRawType whether the payload is this class's to free.
// _FreeObjectDescriptor goes last because it throws when the converter context fails to close, and
// by then the rest is already released.
void CTaqAdapter::_OnStopPut(CTaqConnection& con) {
  _FreeObject(con);
  _FreeEnqueueDescriptor(con);
  _FreeObjectDescriptor(con);
}

// A failure part way frees whatever was allocated so far. _SetEnqueueDescriptor also cleans up
// before it rethrows, so the cleanup can run twice; the second run finds null pointers and does
// nothing.
void CTaqAdapter::_CreateEnqueueDescriptor(CTaqConnection& con) {
  const char* scope = "CTaqAdapter::_CreateEnqueueDescriptor";
  try {
    _CheckOciCall(con, "OCIDescriptorAlloc(OCI_DTYPE_AQENQ_OPTIONS)",
                  OCIDescriptorAlloc(con.m_pEnv, reinterpret_cast<void**>(&m_pEnqOptions),
                                     OCI_DTYPE_AQENQ_OPTIONS, 0, nullptr),
                  scope);
    _CheckOciCall(con, "OCIDescriptorAlloc(OCI_DTYPE_AQMSG_PROPERTIES)",
                  OCIDescriptorAlloc(con.m_pEnv, reinterpret_cast<void**>(&m_pMsgProperties),
                                     OCI_DTYPE_AQMSG_PROPERTIES, 0, nullptr),
                  scope);
    _SetEnqueueDescriptor(con);
  } catch (...) {
    _FreeEnqueueDescriptor(con);
    throw;
  }
}

// Setting the pointers to null makes a repeated call harmless, and a null m_pEnqOptions is also
// how Put knows that no put phase is open.
void CTaqAdapter::_FreeEnqueueDescriptor(CTaqConnection&) {
  _FreeAgents();
  if (m_pEnqOptions) OCIDescriptorFree(m_pEnqOptions, OCI_DTYPE_AQENQ_OPTIONS);
  if (m_pMsgProperties) OCIDescriptorFree(m_pMsgProperties, OCI_DTYPE_AQMSG_PROPERTIES);
  if (m_pSender) OCIDescriptorFree(m_pSender, OCI_DTYPE_AQAGENT);
  m_pEnqOptions = nullptr;
  m_pMsgProperties = nullptr;
  m_pSender = nullptr;
}

void CTaqAdapter::_SetEnqueueDescriptor(CTaqConnection& con) {
  const char* scope = "CTaqAdapter::_SetEnqueueDescriptor";
  try {
    // Immediate visibility makes the enqueue a transaction of its own, which a later rollback does
    // not undo; otherwise the message appears when the run commits.
    ub4 visibility = GetInt(TAQ_P_IMMEDIATE) ? OCI_ENQ_IMMEDIATE : OCI_ENQ_ON_COMMIT;
    _SetAttr(con, "OCIAttrSet(OCI_ATTR_VISIBILITY)", m_pEnqOptions, OCI_DTYPE_AQENQ_OPTIONS,
             &visibility, 4, OCI_ATTR_VISIBILITY, scope);
    const ub4 mp = OCI_DTYPE_AQMSG_PROPERTIES;
    std::string excq = GetText(TAQ_P_EXCEPTIONQ), corr = GetText(TAQ_P_CORRELATION);
    // An empty exception queue or correlation is not set at all, so the new descriptor keeps its
    // default. Delay, priority and expiration below are set even when they are zero.
    if (!excq.empty())
      _SetAttr(con, "OCIAttrSet(OCI_ATTR_EXCEPTION_QUEUE)", m_pMsgProperties, mp,
               const_cast<char*>(excq.c_str()), static_cast<ub4>(excq.size()),
               OCI_ATTR_EXCEPTION_QUEUE, scope);
    if (!corr.empty())
      _SetAttr(con, "OCIAttrSet(OCI_ATTR_CORRELATION)", m_pMsgProperties, mp,
               const_cast<char*>(corr.c_str()), static_cast<ub4>(corr.size()), OCI_ATTR_CORRELATION,
               scope);
    sb4 delay = GetInt(TAQ_P_DELAY), priority = GetInt(TAQ_P_PRIORITY),
        expiration = GetInt(TAQ_P_EXPIRATION);
    _SetAttr(con, "OCIAttrSet(OCI_ATTR_DELAY)", m_pMsgProperties, mp, &delay, 4, OCI_ATTR_DELAY,
             scope);
    _SetAttr(con, "OCIAttrSet(OCI_ATTR_PRIORITY)", m_pMsgProperties, mp, &priority, 4,
             OCI_ATTR_PRIORITY, scope);
    _SetAttr(con, "OCIAttrSet(OCI_ATTR_EXPIRATION)", m_pMsgProperties, mp, &expiration, 4,
             OCI_ATTR_EXPIRATION, scope);
    _SetRecipients(con);
    _SetSender(con);
  } catch (...) {
    _FreeEnqueueDescriptor(con);
    throw;
  }
}

// Null slots are skipped because a failure in _SetRecipients can leave the array only partly
// filled. The count returns to zero together with the pointer, so the loop never indexes a missing
// array.
void CTaqAdapter::_FreeAgents() {
  for (int i = 0; i < m_nRecipients; ++i)
    if (m_pRecipients[i]) OCIDescriptorFree(m_pRecipients[i], OCI_DTYPE_AQAGENT);
  delete[] m_pRecipients;
  m_pRecipients = nullptr;
  m_nRecipients = 0;
}

// A recipients file lists names, one a line; a larger one is refused.
constexpr size_t kRecipientsFileMax = 1024 * 1024;

// The most a RAW queue message holds (its length travels in 16 bits), and
// the code a larger card is refused with.
constexpr long kRawPayloadMax = 65535;
constexpr int kRawTooLarge = -18;

// The consumer text is either a comma-separated list or, after a leading @, the name of a file.
// With no text no recipient list is set. If a call throws midway, the agents made so far stay in
// the members, and the catch in _SetEnqueueDescriptor frees them.
void CTaqAdapter::_SetRecipients(CTaqConnection& con) {
  const char* scope = "CTaqAdapter::_SetRecipients";
  _FreeAgents();
  std::string text = GetText(TAQ_P_CONSUMER);
  if (text.empty()) return;
  std::vector<std::string> names;
  if (text[0] == '@') {
    // Named on the card: read as any outside-named file, so that a pipe
    // cannot hold the run and a link cannot show another file's lines.
    const sysio::FileText file = sysio::ReadWholeFile(text.substr(1), kRecipientsFileMax);
    // A file over the limit fails as an unreadable one does, so a message is never addressed to
    // only the first part of a list.
    if (!file.ok || file.truncated) {
      _ReopenErrorTrace();
      Err("*ERR: Failed to open recipients file: %s: %s", text.c_str() + 1,
          file.ok ? "it is too large" : file.reason.c_str());
      TaqThrow(-14, scope);
    }
    // One name a line, each at most 127 bytes, as the card allows.
    size_t pos = 0;
    // For the four bytes A, newline, B, newline, pos goes 0, 2, 4 and the loop stops with two
    // names; the final newline adds none. Without it, end is the text size and pos steps past it,
    // which also stops the loop.
    while (pos < file.text.size()) {
      size_t end = file.text.find('\n', pos);
      if (end == std::string::npos) end = file.text.size();
      // The copy takes at most 127 bytes into a zeroed buffer, so the last byte stays zero and
      // ends the string.
      char line[128] = {0};
      memcpy(line, file.text.data() + pos, std::min(end - pos, sizeof line - 1));
      names.push_back(vpi_strtrim(line, 0, 0));
      pos = end + 1;
    }
  } else {
    size_t from = 0;
    // For A,B the first comma is at 1, giving A and from = 2; the next search finds none, so the
    // rest, B, is the last piece.
    for (;;) {
      size_t comma = text.find(',', from);
      std::string piece =
          text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      std::vector<char> buf(piece.begin(), piece.end());
      buf.push_back(0);
      names.push_back(vpi_strtrim(buf.data(), 0, 0));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  // The trailing parentheses set the slots to null, which _FreeAgents relies on. The count is
  // stored only once the array exists.
  m_pRecipients = new (std::nothrow) OCIAQAgent*[names.size()]();
  if (!m_pRecipients) TaqThrow(-10, scope);
  m_nRecipients = static_cast<int>(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    _CheckOciCall(con, "OCIDescriptorAlloc(OCI_DTYPE_AQAGENT)",
                  OCIDescriptorAlloc(con.m_pEnv, reinterpret_cast<void**>(&m_pRecipients[i]),
                                     OCI_DTYPE_AQAGENT, 0, nullptr),
                  scope);
    _SetAttr(con, "OCIAttrSet(OCI_ATTR_AGENT_NAME)", m_pRecipients[i], OCI_DTYPE_AQAGENT,
             const_cast<char*>(names[i].c_str()), static_cast<ub4>(names[i].size()),
             OCI_ATTR_AGENT_NAME, scope);
  }
  // For this attribute the size argument is the number of agents, not a length in bytes.
  _SetAttr(con, "OCIAttrSet(OCI_ATTR_RECIPIENT_LIST)", m_pMsgProperties, OCI_DTYPE_AQMSG_PROPERTIES,
           m_pRecipients, static_cast<ub4>(m_nRecipients), OCI_ATTR_RECIPIENT_LIST, scope);
}

// Returns 1 when there is a message to enqueue and 0 when the card is to be skipped; lobsPending
// tells Put whether a second pass is due.
int CTaqAdapter::_ProcessData(CTaqConnection& con, int& lobsPending) {
  const char* scope = "CTaqAdapter::_ProcessData";
  int action = GetInt(VPI_P_ON_SUCCESS);
  CVpiStream& in = InputStream();
  in.Seek(0, 0);
  // The backup runs before the header is read and before any trimming, so it holds the input as it
  // came. It puts the stream position back to 0 for the header read.
  _DoBackup(1, 0);
  _ReadHeaderFromStream(con);
  lobsPending = 0;
  if (in.IsEnd()) {
    Info("Empty data passed to adapter");
    // With action 4 an empty card sends nothing; with other values it becomes a message with a
    // null payload.
    if (action == 4) return 0;
    m_nNullInd = OCI_IND_NULL;
    if (!_IsRawType() && m_pPayloadInd) *static_cast<OCIInd*>(m_pPayloadInd) = OCI_IND_NULL;
    return 1;
  }
  if (_IsRawType()) {
    // Only the bytes after the header count. A size of 65535 passes and 65536 is refused; without
    // the check, the cast to ub2 below would turn 65536 into 0.
    long size = in.GetSize() - in.Tell();
    if (size > kRawPayloadMax) {
      // The reason goes with the error, so that the run's report log says
      // it and not only the trace.
      const std::string why = "RAW payload of " + std::to_string(size) + " bytes exceeds the " +
                              std::to_string(kRawPayloadMax) + " bytes a RAW queue message holds";
      _ReopenErrorTrace();
      Err("*ERR: %s", why.c_str());
      const VPI_ERR_MSG reason[] = {{kRawTooLarge, why.c_str()}};
      throw CVpiException(kRawTooLarge, scope, reason, 1);
    }
    auto* raw = static_cast<OCIRaw*>(m_pPayload);
    _CheckOciCall(con, "OCIRawResize",
                  OCIRawResize(con.m_pEnv, con.m_pErr, static_cast<ub2>(size), &raw), scope);
    // The resize may move the raw or, from the null pointer of the first Put, create it, so the
    // new address must be stored back for _Enqueue and _FreeObject.
    m_pPayload = raw;
    in.Read(OCIRawPtr(con.m_pEnv, raw), static_cast<size_t>(size));
    // Clears the null mark left by _CreateObject or by an earlier empty card; otherwise _Enqueue
    // would send a null payload.
    m_nNullInd = 0;
    return 1;
  }
  long pos = in.Tell();
  // Measured from pos so that header bytes are never taken for the line end. Six bytes ending in
  // CR LF shrink to four; only one pair is removed, and RAW payloads, handled above, keep theirs.
  if (in.GetSize() - pos >= 2) {
    in.Seek(-2, 2);
    char tail[2];
    if (in.Read(tail, 2) == 2 && tail[0] == '\r' && tail[1] == '\n') {
      in.SetSize(in.GetSize() - 2);
      Info("Found and removed <CR><LF> at data end");
    }
  }
  in.Seek(pos, 0);
  // Data that was only CR LF is empty now, so the skip for action 4 is tested again.
  if (in.IsEnd()) {
    Info("Empty data passed to adapter");
    if (action == 4) return 0;
  }
  short* ind = static_cast<short*>(m_pPayloadInd);
  Column_Def* defs = m_pQdesc->columns;  // a copy: the cached entry stays unchanged
  lobsPending = AdpProcessStream(m_pAdpContext, m_pTrace, in, defs, con.m_pEnv, con.m_pErr,
                                 con.m_pSvc, m_pPayload, ind, m_nNullInd, m_pPayloadType);
  m_pPayloadInd = ind;
  return 1;
}

// A RAW payload passes the address of a pointer to m_nNullInd, an object payload that of its own
// indicator structure. The call fills m_pMsgId.
void CTaqAdapter::_Enqueue(CTaqConnection& con) {
  OCIInd* rawInd = &m_nNullInd;
  void** indAddr = _IsRawType() ? reinterpret_cast<void**>(&rawInd) : &m_pPayloadInd;
  // A null RAW payload travels as a null instance.
  void* payload = _IsRawType() && m_nNullInd == OCI_IND_NULL ? nullptr : m_pPayload;
  _CheckOciCall(
      con, "OCIAQEnq",
      OCIAQEnq(con.m_pSvc, con.m_pErr,
               reinterpret_cast<OraText*>(const_cast<char*>(m_pQdesc->queueName.c_str())),
               m_pEnqOptions, m_pMsgProperties, m_pPayloadType, &payload, indAddr, &m_pMsgId, 0),
      "CTaqAdapter::_Enqueue");
}

// Finds the row just enqueued by its id, written as hex: 16 bytes give 32 digits. The row is
// selected for update because Oracle requires a locked row for writing to a LOB.
void CTaqAdapter::_ProcessDataWriteLobs(CTaqConnection& con) {
  std::string id = _GetMsgID(OCIRawPtr(con.m_pEnv, m_pMsgId), OCIRawSize(con.m_pEnv, m_pMsgId), 20);
  char sql[1024];
  snprintf(sql, sizeof sql, "select user_data from %s where msgid='%s' for update",
           m_pQdesc->queueTable.c_str(), id.c_str());
  AdpWriteLobs(m_pAdpContext, m_pTrace, sql);
}

void CTaqAdapter::Put(CVpiConnection& connection) {
  auto& con = static_cast<CTaqConnection&>(connection);
  TaqEnvelope(*this, *this, [&] {
    CVpiTraceFunc fscope(m_pTrace, "CTaqAdapter::Put");
    Info("Enqueuing a message (map = %d, ad = %d, con = %d)...", MapInstance(), m_nInstanceId,
         con.m_nInstanceId);
    if (!m_pEnqOptions) TaqThrow(-2, "CTaqAdapter::Put");
    int lobs = 0;
    // A skipped card is a success: Put returns normally without a message.
    if (!_ProcessData(con, lobs)) {
      Info("Message NOT enqueued.");
      fscope.SetResult(0);
      return;
    }
    _Enqueue(con);
    if (lobs == 1) _ProcessDataWriteLobs(con);
    Info("Message enqueued successfully.");
    fscope.SetResult(0);
  });
}
