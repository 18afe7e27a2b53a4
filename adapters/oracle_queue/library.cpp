// The adapter library frame: the exported descriptor and its life-cycle
// entries, the error table, the library trace, the trace modes with the
// error trace step and the Oracle call check, and the adapter information
// written at validation.
#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

#include "listener_state.h"
#include "qrx_export.h"
#include "base/secrets.h"
#include "exitparam.h"
#include "taq.h"
#include "taq_session_pool.h"

const VPI_ERR_MSG gTaqErrLookup[10] = {
    {-1001, "Invalid_command_line_option"},
    {-1002, "Missing_command_line_argument"},
    {-1003, "Invalid_command_line_argument"},
    {-1004, "Command_line_processing_failed"},
    {-1005, "Invalid_queue_name"},
    {-1006, "Invalid_message_header"},
    {-1007, "Internal_error_occurred"},
    {-1008, "Unsupported_transaction_manager_specified"},
    {-1009, "QDQ_file_not_found"},
    {-1010, "Database_name_not_found_in_QDQ_file"},
};

CVpiTrace gDebugTrace;
std::atomic<long> CTaqAdapter::m_lInstanceCount{0};
std::atomic<long> CTaqConnection::m_lInstanceCount{0};

extern "C" {
QRX_EXPORT extern const char szTavrVersionLabel[];
QRX_EXPORT extern const char szVersion[];
QRX_EXPORT extern const char szMainProductName[];
const char szTavrVersionLabel[] = "TavrVerLabel=8.2.0.0(183)_64bit";
const char szVersion[] = "8.2(183)";
const char szMainProductName[] = "Data Transformation Server";
}

[[noreturn]] void TaqThrow(int code, const char* func) {
  throw CVpiException(code, func, gTaqErrLookup, 10);
}

void _taqTraceException(CVpiTrace& trace, const CVpiException& e) {
  if (e.GetRC() < 0)
    trace.Printf(0, "*ERR: %s (%d) in %s()", e.GetText(), e.GetRC(), e.GetFunc());
  else if (e.GetRC() > 0)
    trace.Printf(0, "WARN: %s (%d) in %s()", e.GetText(), e.GetRC(), e.GetFunc());
}

const char* _taqGetDateTime(std::string& out) {
  char buf[64];
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  if (strftime(buf, sizeof buf, "%c", &tmv) == 0) buf[0] = '\0';
  out = buf;
  return out.c_str();
}

// Masks the argument of every option named option (or second) in text by
// the rule every command-text masker applies (base/secrets.h): the next
// word, a quoted one whole, and a value joined to the option ("-PWsecret",
// which the option reader refuses naming the word it saw). One '*' per
// character, so the caller's text keeps its length.
void _MaskThePassword(char* text, const char* option, const char* second) {
  if (!text) return;
  std::string masked(text);
  for (const char* name : {option, second})
    if (name && *name) base::MaskOptionValue(masked, name);
  memcpy(text, masked.data(), masked.size());
}

// ---- Adapter: construction, traces, failure rules ---------------------------

static const int gTaqAdaptProps[19] = {2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 2, 2, 1, 1, 2, 2, 2, 2, 1};

CTaqAdapter::CTaqAdapter(CVpiCard& card) : CVpiAdapter(card), m_pTrace(&gDebugTrace) {
  NewPropertySet(1000, 19, gTaqAdaptProps);
  m_nInstanceId = static_cast<int>(++m_lInstanceCount);
  if (m_nTraceMode == 0) gDebugTrace.Printf(0, "AQ Instance ID = %d", m_nInstanceId);
}

CTaqAdapter::~CTaqAdapter() {
  if (m_pListener) {
    // A listener the platform did not stop: stop it before the adapter goes,
    // so that no thread or callback touches it afterwards.
    _stopListener();
  }
  // Messages of an event whose card never got its GETSTOP stay on the queue,
  // and so do those of a card that never started (its connection failed).
  if (!m_bClaimedOnce) _claimCollection();
  _giveBackClaimed();
  // What a get or put phase left because its stop never came (a failed
  // start, a host that ends early): the descriptors and the converter need
  // no connection to be released.
  _FreeAgents();
  if (m_pDeqOptions) OCIDescriptorFree(m_pDeqOptions, OCI_DTYPE_AQDEQ_OPTIONS);
  if (m_pEnqOptions) OCIDescriptorFree(m_pEnqOptions, OCI_DTYPE_AQENQ_OPTIONS);
  if (m_pMsgProperties) OCIDescriptorFree(m_pMsgProperties, OCI_DTYPE_AQMSG_PROPERTIES);
  if (m_pSender) OCIDescriptorFree(m_pSender, OCI_DTYPE_AQAGENT);
  if (m_pAdpContext) adpDestroyContext(m_pAdpContext, &gDebugTrace);
  if (m_nTraceMode == 0) gDebugTrace.Printf(0, "Instance ID = %d", m_nInstanceId);
}

void CTaqAdapter::Info(const char* fmt, ...) {
  if (m_nTraceMode != 0) return;
  va_list ap;
  va_start(ap, fmt);
  m_pTrace->VPrintf(0, fmt, ap);
  va_end(ap);
}

void CTaqAdapter::Err(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  m_pTrace->VPrintf(0, fmt, ap);
  va_end(ap);
}

int CTaqAdapter::MapInstance() const {
  CVpiCard* card = Card();
  CVpiMap* map = card ? card->Map() : nullptr;
  return map ? map->GetInt(VPI_P_MAP_INSTANCE) : 0;
}

// The error trace step. A failure passes through it more than once (the
// failing call, then the operation's envelope); the trace it opened stays open
// for the rest of that failure, so that no line of it is truncated away, and
// a full trace is closed only after the failure's last line.
bool CTaqAdapter::_ReopenErrorTrace() {
  if (m_nTraceMode == 0) {
    m_bErrorTraceClose = true;
    return false;
  }
  if (m_bErrorTraceOpen) return true;
  std::string file = GetText(TAQ_P_TRACE_FILE);
  int number = GetInt(TAQ_P_TRACE_NUMBER);
  int append = m_nTraceMode == 2 ? 1 : 0;
  m_pTrace->Close();
  if (!file.empty()) {
    m_pTrace->Open(file == "console" ? nullptr : file.c_str(), append, number);
    m_bErrorTraceOpen = true;
    return true;
  }
  return false;
}

void CTaqAdapter::_EndErrorTrace() {
  if (m_bErrorTraceClose) m_pTrace->Close();
  m_bErrorTraceClose = false;
  m_bErrorTraceOpen = false;
}

namespace {

// The database's text for a failed call (its first error record, without the
// line end), read before anything else runs on the error handle: the
// connection probe that follows a failure replaces the record.
std::string DatabaseText(OCIError* err, sword status) {
  if (err == nullptr || status == OCI_SUCCESS || status == OCI_SUCCESS_WITH_INFO) return {};
  OraText buf[512] = {};
  sb4 code = 0;
  if (OCIErrorGet(err, 1, nullptr, &code, buf, sizeof buf, OCI_HTYPE_ERROR) != OCI_SUCCESS)
    return {};
  std::string text(reinterpret_cast<const char*>(buf), strnlen(reinterpret_cast<const char*>(buf), sizeof buf));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

int CTaqAdapter::_CheckOciCall(CTaqConnection& con, const char* call, sword status,
                               const char* scope) {
  std::string dbText = DatabaseText(con.m_pErr, status);
  int code = adpOraLogError(m_pTrace, con.m_pEnv, con.m_pErr, con.m_pSvc, call, status);
  if (code == 0 || code == 25228 || code == 25237) return code;
  con.m_bFailed = true;
  if (_ReopenErrorTrace())
    code = adpOraLogError(m_pTrace, con.m_pEnv, con.m_pErr, con.m_pSvc, call, status);
  if (code == 0 || code == 25228 || code == 25237) return code;
  if (dbText.empty()) TaqThrow(code, scope);
  // The adapter's table has no text for an Oracle failure: the error text
  // property gets the database's own.
  const VPI_ERR_MSG row = {code, dbText.c_str()};
  throw CVpiException(code, scope, &row, 1);
}

void CTaqAdapter::_SetAttr(CTaqConnection& con, const char* call, void* target, ub4 type,
                           const void* value, ub4 size, ub4 attr, const char* scope) {
  _CheckOciCall(con, call,
                OCIAttrSet(target, type, const_cast<void*>(value), size, attr, con.m_pErr), scope);
}

void CTaqAdapter::_Fail(int code, const char* scope, const std::string& detail,
                        const std::string& brief) {
  if (!detail.empty()) Err("%s", detail.c_str());
  _ReopenErrorTrace();
  if (!brief.empty()) Err("%s", brief.c_str());
  if (code == TAQ_E_CMDLINE && !(detail.empty() && brief.empty())) {
    // A refused command is read before its -T may open the trace: the reason
    // goes with the error, so that the run's report log names it whatever the
    // order of the options. The detail when its line holds it whole, else the
    // brief, which names the option.
    const std::string prefix = "Command_line_processing_failed:_";
    auto shown = [](std::string text) {
      if (text.rfind("*ERR: ", 0) == 0) text.erase(0, 6);
      for (char& c : text) c = c == ' ' ? '_' : c;
      return text;
    };
    std::string text = prefix + shown(detail);
    if (detail.empty() || text.size() > EXITPARAM_MSG_MAX) text = prefix + shown(brief);
    const VPI_ERR_MSG reason[] = {{code, text.c_str()}};
    throw CVpiException(code, scope, reason, 1);
  }
  TaqThrow(code, scope);
}

void CTaqAdapter::_DumpAdapterInfo() {
  // The whole command is masked, then shown whole: a copy cut to a buffer
  // before masking would leave a password that straddles the cut half shown.
  std::string line = GetText(VPI_P_COMMAND);
  _MaskThePassword(line.data(), "-PW", nullptr);
  std::string now;
  Info("Oracle AQ adapter version %s", szVersion);
  Info("Adapter command line: %s", line.c_str());
  Info("Time stamp: %s", _taqGetDateTime(now));
  CVpiCard* card = Card();
  int dir = card ? card->GetInt(VPI_P_CARD_DIRECTION) : 0;
  int num = card ? card->GetInt(VPI_P_CARD_NUMBER) : 0;
  int mode = card ? card->GetInt(VPI_P_CARD_MODE) : 0;
  int scope = GetInt(VPI_P_SCOPE);
  const char* scopeText = scope == 1   ? "MAP"
                          : scope == 2 ? "BURST"
                          : scope == 4 ? "CARD"
                                       : "UNKNOWN";
  Info("Card: Direction = %s, Number = %d, Mode = %s, Scope = %s", dir == 1 ? "INPUT" : "OUTPUT",
       num, mode == 1 ? "INTEGRAL" : "BURST", scopeText);
  if (GetInt(VPI_P_GLOBAL_TXN)) Info("The card is being executed as part of a global transaction.");
}

int CTaqAdapter::CompareWatches(const CVpiAdapter& other) {
  Info("Comparing watches (map = %d, ad = %d, ad1 = 0x%p)...", MapInstance(), m_nInstanceId,
       static_cast<const void*>(&other));
  Info("Comparing watches completed successfully.");
  return -2;
}

int CTaqAdapter::CompareResources(const CVpiAdapter& other) {
  Info("Comparing resources (map = %d, ad = %d, ad1 = 0x%p)...", MapInstance(), m_nInstanceId,
       static_cast<const void*>(&other));
  Info("Comparing resources completed successfully.");
  return -2;
}

// ---- Life-cycle entries --------------------------------------------------------

namespace {

template <class F>
int LifeCycle(const char* name, F body) {
  CVpiTraceFunc scope(&gDebugTrace, name);
  try {
    int rc = body();
    scope.SetResult(rc);
    return rc;
  } catch (const CVpiException& e) {
    _taqTraceException(gDebugTrace, e);
    scope.SetResult(e.GetRC());
    return e.GetRC();
  } catch (...) {
    gDebugTrace.Printf(0, "*ERR: Unknown exception occured");
    scope.SetResult(-2);
    return -2;
  }
}

// Like every entry of the descriptor, the library's start and end run in
// LifeCycle: what they throw (the time stamp's text, the pool's sessions)
// is their failure, never an exception in the host.
int taqInitializeLibrary() {
  return LifeCycle("taqInitializeLibrary", [] {
    std::string now;
    gDebugTrace.Printf(0, "Initializing library...");
    gDebugTrace.Printf(0, "Time stamp: %s", _taqGetDateTime(now));
    gDebugTrace.Printf(0, "Library initialized successfully.");
    return 0;
  });
}

int taqDestroyLibrary() {
  return LifeCycle("taqDestroyLibrary", [] {
    gDebugTrace.Printf(0, "Destroying library...");
    taqpool::DropAll();
    gDebugTrace.Printf(0, "Library destroyed successfully.");
    return 0;
  });
}

// The platform's objects travel as void pointers through the descriptor; a
// card or adapter is a CVpiBase (qrixpi_objects.h) checked before use.
int taqCreateAdapterInstance(void** outp, void* cardp) {
  auto** out = reinterpret_cast<CVpiBase**>(outp);
  auto* card = static_cast<CVpiBase*>(cardp);
  return LifeCycle("taqCreateAdapterInstance", [&] {
    gDebugTrace.Printf(0, "Creating adapter instance...");
    if (!out) TaqThrow(-8, "taqCreateAdapterInstance");
    if (int rc = VpiCheckObjectValid(card, VPI_KIND_CARD)) TaqThrow(rc, "taqCreateAdapterInstance");
    auto* ad = new (std::nothrow) CTaqAdapter(*static_cast<CVpiCard*>(card));
    if (!ad) TaqThrow(-10, "taqCreateAdapterInstance");
    *out = ad;
    gDebugTrace.Printf(0, "Adapter instance ID=%d created successfully.", ad->m_nInstanceId);
    return 0;
  });
}

int taqDestroyAdapterInstance(void* adapterp) {
  auto* adapter = static_cast<CVpiBase*>(adapterp);
  return LifeCycle("taqDestroyAdapterInstance", [&] {
    gDebugTrace.Printf(0, "Destroying adapter instance (hnd = 0x%p)...",
                       static_cast<void*>(adapter));
    if (int rc = VpiCheckObjectValid(adapter, VPI_KIND_ADAPTER))
      TaqThrow(rc, "taqDestroyAdapterInstance");
    auto* ad = static_cast<CTaqAdapter*>(adapter);
    int id = ad->m_nInstanceId;
    delete ad;
    gDebugTrace.Printf(0, "Adapter instance ID=%d destroyed successfully.", id);
    return 0;
  });
}

int taqCreateConnectionInstance(void** outp) {
  auto** out = reinterpret_cast<CVpiBase**>(outp);
  return LifeCycle("taqCreateConnectionInstance", [&] {
    gDebugTrace.Printf(0, "Creating connection instance...");
    if (!out) TaqThrow(-8, "taqCreateConnectionInstance");
    auto* con = new (std::nothrow) CTaqConnection;
    if (!con) TaqThrow(-10, "taqCreateConnectionInstance");
    *out = con;
    gDebugTrace.Printf(0, "Connection instance created successfully.");
    return 0;
  });
}

int taqDestroyConnectionInstance(void* connectionp) {
  auto* connection = static_cast<CVpiBase*>(connectionp);
  return LifeCycle("taqDestroyConnectionInstance", [&] {
    gDebugTrace.Printf(0, "Destroying connection instance (hnd = 0x%p)...",
                       static_cast<void*>(connection));
    if (int rc = VpiCheckObjectValid(connection, VPI_KIND_CONNECTION))
      TaqThrow(rc, "taqDestroyConnectionInstance");
    delete static_cast<CTaqConnection*>(connection);
    gDebugTrace.Printf(0, "Connection instance destroyed successfully.");
    return 0;
  });
}

}  // namespace

extern "C" QRX_EXPORT const AdapterConfig t4aq_config = {
    160,
    taqInitializeLibrary,
    taqDestroyLibrary,
    taqCreateAdapterInstance,
    taqDestroyAdapterInstance,
    taqCreateConnectionInstance,
    taqDestroyConnectionInstance,
    nullptr,
    "-Q % -CID %",
    {25, 28, 1, 0, 0, 1, 0, 1, 7, 3, 3, 1, 2, 1, 0, 1, 7, 5, 3, 1, 1, 1},
};
