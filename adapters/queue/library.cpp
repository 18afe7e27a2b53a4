// Library life cycle, adapter and connection instances, notifications and
// the connection comparison.
#include <cstring>
#include <string>

#include "adapter.h"
#include "base/entryguard.h"
#include "optables.h"

using namespace kxs;

// Creates and destroys the adapter and connection objects, binds each to its operation table,
// reacts to the platform's notifications and decides whether an open connection can serve another
// card. Notifications open the queue and keep the triggered card's StatusInfo, which hangs on the
// adapter as a bare pointer until the adapter is destroyed. The queue and refresh lists hang on
// the connection in the same way, so the destroy functions must free them before the object itself
// goes.
extern "C" const KxsAdapterTable t4kxs_adapter;
extern "C" const KxsConnectionTable t4kxs_connection;

namespace {
// Kept in read-only data and referenced from InitializeLibrary.
const char kVersionLabel[] = "TavrVerLabel=8.2.0.0(183)_64bit";
}  // namespace

KXS_EXPORT int t4kxsInitializeLibrary(void) {
  // The volatile pointer makes this read of the label one that must be kept, so the string stays
  // referenced although nothing uses its value.
  const char* volatile label = kVersionLabel;
  (void)label;
  return 0;
}

KXS_EXPORT int t4kxsDestroyLibrary(void) { return 0; }

// The descriptor points at this function itself (the host finds the
// operation table by its name), so it guards its own body as the tables'
// wrappers do for the others.
KXS_EXPORT int t4kxsCreateAdapterInstance(VPIOBJ* adapter, VPIOBJ card) {
  return base::GuardEntry(
      "t4kxsCreateAdapterInstance",
      [&] {
        int rc = vpiAdapterCreate(adapter, card, &t4kxs_adapter);
        // The properties are attached to the new object, so a failed create returns before
        // *adapter is used.
        if (rc != 0) return rc;
        return vpiObjectNewPropColl(*adapter, 1000, kAdapterPropCount, t4kxsAdapterProperties);
      },
      [](const std::string& reason) {
        base::TellEntryFailure(reason);
        return VPI_E_MEMORY;
      });
}

KXS_EXPORT int t4kxsDestroyAdapterInstance(VPIOBJ adapter) {
  void* trace = nullptr;
  int errorsOnly = 0;
  int rc = vpiPropertyGetPtr(adapter, VPI_P_TRACE_OBJECT, 0, &trace);
  // An adapter that never had a trace object is a normal case: it counts as a null trace and the
  // destroy goes on.
  if (rc == VPI_E_NOT_SET) trace = nullptr, rc = 0;
  if (rc != 0) return rc;
  rc = GetInt(adapter, kErrorsOnly, &errorsOnly);
  if (rc != 0) return rc;
  auto* t = static_cast<VPITRACE>(trace);
  // The last trace line has to be written before the trace object is destroyed below.
  if (t && !errorsOnly) vpiTracePrintf(t, "Destroying trace object in t4kxsDestroyAdapterInstance");
  vpiTraceDestroy(t);
  // Both pointers are cleared once their targets are gone, so the adapter holds no dangling
  // pointer while vpiObjectDestroy runs.
  SetPtr(adapter, VPI_P_TRACE_OBJECT, nullptr);
  // ClearMsgStatusInfo only marks the entries and leaves the record allocated; it is freed here.
  // Deleting a null pointer does nothing.
  delete static_cast<StatusInfo*>(PtrOr(adapter, kStatusInfo));
  SetPtr(adapter, kStatusInfo, nullptr);
  return vpiObjectDestroy(adapter);
}

KXS_EXPORT int t4kxsCreateConnectionInstance(VPIOBJ* connection) {
  int rc = vpiConnectionCreate(connection, &t4kxs_connection);
  if (rc != 0) return rc;
  return vpiObjectNewPropColl(*connection, 1000, kConnectionPropCount, t4kxsConnectionProperties);
}

KXS_EXPORT int t4kxsDestroyConnectionInstance(VPIOBJ connection) {
  // Whatever Disconnect did not free (a connection never disconnected, the
  // listener's list) goes with the object.
  if (auto* queues = static_cast<QueueList*>(PtrOr(connection, kCQueues))) {
    for (QueueNode* q : *queues) delete q;
    delete queues;
  }
  if (auto* list = static_cast<RefreshList*>(PtrOr(connection, kCRefreshList))) {
    // The list holds handles, not the entries themselves, so each entry is released through
    // RefreshFree before the list that names it.
    for (uint64_t h : *list) RefreshFree(h);
    delete list;
  }
  return vpiObjectDestroy(connection);
}

// These three operations do nothing and report success; the int that CompareWatches is given stays
// unwritten.
KXS_EXPORT int t4kxsCompareWatches(VPIOBJ, VPIOBJ, int*) { return 0; }
KXS_EXPORT int t4kxsCompareResources(void*, void*, void*) { return 0; }
KXS_EXPORT int t4kxsCombinedListen(VPIOBJ, VPIOBJ) { return 0; }

KXS_EXPORT int t4kxsOnNotify(VPIOBJ adapter, int code, int, VPIOBJ connection) {
  Frame f("t4kxsOnNotify", adapter, connection);
  if (adapter == nullptr || connection == nullptr) return f.End(kRcArgument);
  int rc = f.Begin();
  if (rc != 0) return f.End(rc);
  const TraceSettings& t = f.t();
  // A connection without a trace file of its own takes over the settings of the first tracing
  // adapter that notifies it; later adapters leave them alone.
  if (StrOr(connection, kCTraceFile).empty() && t.trace) {
    SetStr(connection, kCTraceFile, StrOr(adapter, kTraceFile));
    SetInt(connection, kCSummary, t.summary);
    SetInt(connection, kCErrorsOnly, t.errorsOnly);
  }
  switch (code) {
    case 1:
      t.Detail("OnNotify->GetStart");
      rc = OpenQueue(adapter, connection, 0);
      // The result is not passed on: a card whose messages cannot be tracked still gets them.
      if (rc == 0) SetMsgStatusInfo(adapter, t);
      break;
    case 2:
      t.Detail("OnNotify->GetStop");
      // Reported messages the run did not take are marked here for another report, so this relies
      // on the record made at GetStart.
      ClearMsgStatusInfo(static_cast<StatusInfo*>(PtrOr(adapter, kStatusInfo)), t);
      break;
    case 3:
      t.Detail("OnNotify->PutStart");
      rc = OpenQueue(adapter, connection, 0);
      break;
    case 4: t.Detail("OnNotify->PutStop"); break;
    case 5:
      t.Detail("OnNotify->ListenStart");
      // The listening mark is set before the queue is opened, and if it cannot be set the queue
      // stays closed.
      rc = SetInt(connection, kCListening, 1);
      if (rc == 0) rc = OpenQueue(adapter, connection, 1);
      break;
    case 6: t.Detail("OnNotify->ListenStop"); break;
    case 7:
      t.Detail("OnNotify->ListenAbort");
      rc = kRcArgument;
      break;
    case 8:
      t.Detail("OnNotify->MapAbort");
      // Only sets a flag, which ClearMsgStatusInfo reads at GetStop: untaken messages then wait
      // before they are reported again. It has to arrive before GetStop to have that effect.
      if (auto* info = static_cast<StatusInfo*>(PtrOr(adapter, kStatusInfo))) info->runFailed = true;
      break;
    default:
      t.Error("OnNotify->Unknown notification");
      rc = kRcArgument;
  }
  return f.End(rc);
}

KXS_EXPORT int t4kxsCompareConnection(VPIOBJ adapter, VPIOBJ connection, int* verdict) {
  // The verdict starts as "no match", so every early return below leaves a definite answer; 0 is
  // the one value that means reuse.
  if (verdict) *verdict = -2;
  Frame f("t4kxsCompareConnection", adapter, connection);
  if (adapter == nullptr || connection == nullptr || verdict == nullptr) return f.End(kRcArgument);
  int rc = f.Begin();
  if (rc != 0) return f.End(rc);
  const TraceSettings& t = f.t();
  std::string cName = StrOr(connection, kCQmn), aName = StrOr(adapter, kQmn);
  int v = -2;
  if (cName.empty() || aName.empty()) {
    // Room for a name of 48 characters and its terminating NUL.
    char def[49];
    int lookup = GetDefaultQueueManagerName(t, IntOr(connection, kCHandle), def);
    if (lookup == 0) {
      t.Detail("The name of the default queue manager is %s", def);
      if (cName.empty()) cName = def;
      if (aName.empty()) aName = def;
    } else {
      t.Error("Default queue manager name could not be obtained");
      // Without the default name, two empty names still count as equal and the comparison goes on;
      // one empty and one set name cannot be compared, so the lookup's error is returned.
      if (cName != aName) rc = lookup;
    }
  }
  int required = 0;
  bool syncpoint = IsTransactionRequired(adapter, &required) == 0 && required;
  // Each empty branch is a difference that rules out reuse and leaves v at -2; the channel is
  // compared only when none of them applies.
  if (cName != aName) {
  } else if (IntOr(connection, kCKey) != IntOr(adapter, VPI_P_SCOPE)) {
  } else if (StrOr(adapter, kCqmn) != StrOr(connection, kCCqmn)) {
  } else if (syncpoint || IntOr(connection, kCSyncOwner)) {
    // A unit of work belongs to a connection: a card under syncpoint gets a
    // connection of its own, so no other card commits or backs out its work.
    t.Detail("Connection carries a unit of work of its own");
  } else {
    std::string a = StrOr(adapter, kCd), c = StrOr(connection, kCChannel);
    if (!a.empty() && !c.empty() && a == c) v = 0;
  }
  *verdict = v;
  t.Detail(v == 0 ? "Connection will be reused" : "Connection can not be reused");
  return f.End(rc);
}
