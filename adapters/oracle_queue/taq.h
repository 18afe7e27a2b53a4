// The Oracle queue adapter (libt4aq): its classes, constants and the helpers
// its source files share. The adapter dequeues messages into input cards,
// enqueues output cards, and watches a queue for event-driven maps.
#pragma once

#include <atomic>
#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "adapter_config.h"
#include "platform/dbutil.h"
#include "platform/oci.h"
#include "platform/qrixpi.h"
#include "platform/qrixpi_adapter.h"
#include "platform/qrixpi_classes.h"
#include "platform/qrixpi_text.h"
#include "taq_fifo.h"
#include "adapters/tavradp.h"
#include "platform/qrixpi_objects.h"

// Card data framing and header block tags.
#define TAQ_ADT_TAG_INIT "<Message>\r\n"
#define TAQ_ADT_TAG_TERM "\r\n</Message>\r\n"
#define TAQ_HEADER_INIT "<Header>\r\n"
#define TAQ_HEADER_TERM "</Header>\r\n"
#define TAQ_HEADER_SIZE 512

// Own properties.
enum {
  TAQ_P_USER = 1000,
  TAQ_P_PASSWORD,
  TAQ_P_CONNECT,
  TAQ_P_QUEUE,
  TAQ_P_EXCEPTIONQ,
  TAQ_P_TRACE_FILE,
  TAQ_P_TRACE_NUMBER,
  TAQ_P_PRIORITY,
  TAQ_P_DELAY,
  TAQ_P_EXPIRATION,
  TAQ_P_CORRELATION,
  TAQ_P_CONSUMER,
  TAQ_P_IMMEDIATE,
  TAQ_P_HEADER,
  TAQ_P_SENDER,
  TAQ_P_QDQ,
  TAQ_P_DBNAME,
  TAQ_P_BACKUP,
  TAQ_P_NODATA
};

enum {
  TAQ_E_BAD_OPTION = -1001,
  TAQ_E_MISSING_ARG = -1002,
  TAQ_E_BAD_ARG = -1003,
  TAQ_E_CMDLINE = -1004,
  TAQ_E_QUEUE = -1005,
  TAQ_E_HEADER = -1006,
  TAQ_E_INTERNAL = -1007,
  TAQ_E_TXN_MANAGER = -1008,
  TAQ_E_QDQ_FILE = -1009,
  TAQ_E_QDQ_DB = -1010
};

extern const VPI_ERR_MSG gTaqErrLookup[10];
extern CVpiTrace gDebugTrace;
extern "C" const char szVersion[];

[[noreturn]] void TaqThrow(int code, const char* func);
void _taqTraceException(CVpiTrace& trace, const CVpiException& e);
const char* _taqGetDateTime(std::string& out);
void _MaskThePassword(char* text, const char* option, const char* second);
size_t _taqTokenLength(const char* p, const char* end);

class CTaqFifo;
class CTaqConnection;
class CTaqAdapter;

// Queue description (the process-wide cache holds one per user, connect
// string and queue).
struct CTaqQdesc {
  std::string objectType;  // SCHEMA.TYPE, "SYS.RAW" for RAW
  std::string queueName;   // OWNER.NAME
  std::string queueTable;  // OWNER.TABLE
  Column_Def* columns = nullptr;
};

class CTaqConnection : public CVpiConnection {
 public:
  CTaqConnection();
  ~CTaqConnection() override;
  void Connect(const CVpiAdapter& adapter) override;
  void Disconnect() override;
  int InUse() const { return GetInt(VPI_P_IN_USE); }

  DBConnectContext m_DbContext{};
  OCIEnv* m_pEnv = nullptr;
  OCIError* m_pErr = nullptr;
  OCIServer* m_pSrv = nullptr;
  OCISvcCtx* m_pSvc = nullptr;
  OCISession* m_pUsr = nullptr;
  std::string m_strUser;
  std::string m_strHost;
  int m_nScope = 0, m_nTxnRule = 0, m_nOnSuccess = 0, m_nCardMode = 0, m_bGlobalTxn = 0;
  int m_nTraceMode = 0;
  // Kept so that a card with other credentials or another role never shares
  // this session: a digest of the password and the operation context.
  size_t m_nPasswordDigest = 0;
  int m_nContext = 0;
  OCISubscription* m_pSubscription = nullptr;
  int m_nInstanceId = 0;
  // A call on this session failed: it is ended at disconnect, never kept.
  mutable bool m_bFailed = false;
  // A listener ran on this session: it is ended at disconnect, never kept.
  bool m_bListened = false;
  static std::atomic<long> m_lInstanceCount;

 private:
  void FreeHandles();
  void ForgetSession();
  // Sessions of cards (not of a listener, nor of a global transaction) are
  // kept between runs in the session pool (taq_session_pool.h).
  bool Poolable() const;
  bool TakePooledSession(CTaqAdapter& ad);
  bool KeepSession();
  std::string m_strPassword;  // the pool's key; wiped when the session goes
};

class CTaqAdapter : public CVpiAdapter {
 public:
  explicit CTaqAdapter(CVpiCard& card);
  ~CTaqAdapter() override;

  void OnNotify(int code, int second, CVpiBase* connection) override;
  int CompareWatches(const CVpiAdapter& other) override;
  int CompareResources(const CVpiAdapter& other) override;
  int Get(CVpiConnection& con) override;
  void Put(CVpiConnection& con) override;
  void BeginTransaction(CVpiConnection& con) override;
  void EndTransaction(CVpiConnection& con, int rollback) override;
  int Listen(CVpiConnection& con) override;
  void ValidateProperties() override;
  int ValidateConnection(const CVpiConnection& con) override;
  int CompareConnection(const CVpiConnection& con) override;

  // Trace helpers: Info writes in trace mode 0 only, Err always.
  void Info(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void Err(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // The error trace step; true when it opened the trace for the failure.
  bool _ReopenErrorTrace();
  // Ends a failure's tracing: the full trace closes once every line of the
  // failure is written, and the next failure in an errors-only mode opens
  // the trace afresh.
  void _EndErrorTrace();
  // The Oracle call check: 0, 25228 or 25237, else throws.
  int _CheckOciCall(CTaqConnection& con, const char* call, sword status, const char* scope);
  // OCIAttrSet through the Oracle call check under its call name.
  void _SetAttr(CTaqConnection& con, const char* call, void* target, ub4 type, const void* value,
                ub4 size, ub4 attr, const char* scope);
  // Detailed line, error trace step, short line, throw.
  [[noreturn]] void _Fail(int code, const char* scope, const std::string& detail,
                          const std::string& brief);
  int MapInstance() const;
  int TraceMode() const { return m_nTraceMode; }
  CVpiTrace* Trace() const { return m_pTrace; }

  // Command line (validation).
  void _SetDefaultProperties();
  void _ParseCommandLine();
  void _ParseCommand(class CTaqCommandLine& line, const std::string& option, int mapTraceMode);
  void _SetTraceProperty(class CTaqCommandLine& line, int append, int mapTraceMode);
  std::string _GetMapDir() const;
  void _ExpandPath(std::string& path) const;
  void _CheckProperties();
  void _CheckQdqProperty();
  void _CheckPasswordProperty();
  void _DumpAdapterInfo();

  // Queue metadata.
  void _LookupQdesc(CTaqConnection& con);
  void _GetQueueInfo(CTaqConnection& con, const std::string& user, const std::string& queue,
                     CTaqQdesc& out, std::string& queueType);
  int _ExecSQL(CTaqConnection& con, const char* sql, const std::vector<std::string>& binds,
               char (*cols)[64], sb2* inds, int ncols);
  Column_Def* _GetColumnDef(CTaqConnection& con, const std::string& queueType,
                            const std::string& objectType);

  // Dequeue and enqueue.
  void _OnStartGet(CTaqConnection& con);
  void _OnStopGet(CTaqConnection& con);
  void _CreateObjectDescriptor(CTaqConnection& con);
  void _FreeObjectDescriptor(CTaqConnection& con);
  void _CreateDequeueDescriptor(CTaqConnection& con);
  void _FreeDequeueDescriptor(CTaqConnection& con);
  void _SetSender(CTaqConnection& con);
  void _CreateObject(CTaqConnection& con);
  void _FreeObject(CTaqConnection& con);
  int _Dequeue(CTaqConnection& con);
  void _ProcessObject(CTaqConnection& con);
  void _ProcessObjectOrSayHowToRemove(CTaqConnection& con);
  void _DoBackup(int direction, long start);
  static std::string _GetMsgID(const ub1* bytes, size_t n, size_t maxBytes);
  int _IsRawType() const;
  void _OnStartPut(CTaqConnection& con);
  void _OnStopPut(CTaqConnection& con);
  void _CreateEnqueueDescriptor(CTaqConnection& con);
  void _FreeEnqueueDescriptor(CTaqConnection& con);
  void _SetEnqueueDescriptor(CTaqConnection& con);
  void _SetRecipients(CTaqConnection& con);
  void _FreeAgents();
  int _ProcessData(CTaqConnection& con, int& lobsPending);
  void _Enqueue(CTaqConnection& con);
  void _ProcessDataWriteLobs(CTaqConnection& con);
  void _WriteHeaderToStream(CTaqConnection& con);
  void _ReadHeaderFromStream(CTaqConnection& con);

  // The messages a watch's event gave this card (claims.cpp).
  void _claimCollection();
  void _noteTaken(const std::string& id);
  void _settleTaken(bool givenBack);
  void _giveBackClaimed();

  // Listener.
  void _init8iListener(CTaqConnection& con);
  void _initTriggeringListener(CTaqConnection& con);
  void _stopListener();
  void _stopGetFromPolling(bool found);
  OCIError* _callbackError() const;
  void _addMessageToCollection(const unsigned char* id, const std::string& correlation);

  CVpiTrace* m_pTrace;
  CTaqQdesc* m_pQdesc = nullptr;
  OCIAQDeqOptions* m_pDeqOptions = nullptr;
  OCIAQEnqOptions* m_pEnqOptions = nullptr;
  OCIAQMsgProperties* m_pMsgProperties = nullptr;
  OCIType* m_pPayloadType = nullptr;
  void* m_pPayload = nullptr;
  void* m_pPayloadInd = nullptr;
  OCIInd m_nNullInd = -1;
  OCIRaw* m_pMsgId = nullptr;
  int m_nNavigation = OCI_DEQ_FIRST_MSG;
  OCIAQAgent** m_pRecipients = nullptr;
  int m_nRecipients = 0;
  int m_bListening = 0;
  int m_bAppend = 0;
  CVpiTrace m_Trace;
  TAVRADP* m_pAdpContext = nullptr;
  int m_bBackup = 0;
  int m_nTraceMode = 0;
  CTaqFifo* m_pFifo = nullptr;
  OCIAQAgent* m_pSender = nullptr;
  int m_nInstanceId = 0;
  // The id last given to the message collection by a by-id dequeue; it is
  // cleared from the dequeue options once the collection is read, so that a
  // stale id never selects a message again.
  bool m_bMsgIdSet = false;
  std::atomic<bool> m_bErrorTraceOpen{false};   // opened for the failure in hand
  std::atomic<bool> m_bErrorTraceClose{false};  // full trace: close when the failure is written
  // The ids of the event's messages not settled yet, and those of them
  // taken off the queue in the open transaction.
  std::vector<std::string> m_Claimed;
  std::vector<std::string> m_Taken;
  bool m_bClaimedOnce = false;  // the event's collection was read at GETSTART
  struct ListenerState;
  std::unique_ptr<ListenerState> m_pListener;
  static std::atomic<long> m_lInstanceCount;
};

// Pair of adapter and connection handed to the listener's threads.
class CTaqAdaptConCombo {
 public:
  CTaqAdaptConCombo(CTaqAdapter* a, CTaqConnection* c) : m_pAdapter(a), m_pConnection(c) {}
  CTaqAdapter* m_pAdapter;
  CTaqConnection* m_pConnection;
};

// Tokenizer of the adapter command line.
class CTaqCommandLine {
 public:
  CTaqCommandLine(CVpiTrace* trace, const char* text);
  int GetCommand(std::string& token);
  int GetArgument(std::string& token);

 private:
  int _GetToken(std::string& token, int peek);
  void _SkipWhiteSpace();
  size_t _GetTokenSize() const;
  static bool _IsWhite(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
  const char* m_pStart;
  const char* m_pPos;
  const char* m_pEnd;
  CVpiTrace* m_pTrace;
};

// Runs body as an enveloped operation: failures set properties 0 and 1 of
// target, are traced and thrown on.
template <class F>
auto TaqEnvelope(CTaqAdapter& ad, CVpiObject& target, F body) -> decltype(body()) {
  try {
    return body();
  } catch (const CVpiException& e) {
    ad._ReopenErrorTrace();
    target.SetInt(VPI_P_RC, e.GetRC());
    target.SetText(VPI_P_ERRTEXT, e.GetText());
    _taqTraceException(*ad.Trace(), e);
    ad._EndErrorTrace();
    throw;
  } catch (...) {
    ad._ReopenErrorTrace();
    target.SetInt(VPI_P_RC, -2);
    target.SetText(VPI_P_ERRTEXT, "Unknown exception occured");
    ad.Trace()->Printf(0, "*ERR: Unknown exception occured");
    ad._EndErrorTrace();
    throw;
  }
}
