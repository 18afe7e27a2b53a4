// The library's exported entries. The runtime's validator exit binds them by
// name and calls each with the engine's call record; the per-map bridge and
// the per-instance document handler are found, or made under the layer's
// lock, in slots of the engine's records.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "bridge.h"
#include "doc_handler.h"
#include "engine_records.h"
#include "exception.h"
#include "exitparam.h"
#include "layer_lock.h"
#include "output_markup.h"
#include "qrx_export.h"
#include "verification_handler.h"

using namespace xmlcard;

namespace {

// The engine's slots, read without the lock and written under it.
std::atomic_ref<void*> slot(void* base, size_t ofs) {
  return std::atomic_ref<void*>(*reinterpret_cast<void**>(static_cast<char*>(base) + ofs));
}

pthread_mutex_t gLocalSection = PTHREAD_MUTEX_INITIALIZER;

pthread_mutex_t* section(void* cs) { return cs ? static_cast<pthread_mutex_t*>(cs) : &gLocalSection; }

QrixXMLDocHandlerImpl* handlerFor(EXITPARAM* record, bool create) {
  if (!record || !record->lpInternal) return nullptr;
  ParserInfo pi(record->lpInternal);
  void* is = pi.instanceSet();
  void* ms = pi.mapSet();
  if (!is || !ms) return nullptr;
  if (create && !ensureLibraryStarted()) return nullptr;
  auto bridgeSlot = slot(ms, mset::kBridgeSlot);
  auto* bridge = static_cast<CoreEngineXSDHandler*>(bridgeSlot.load(std::memory_order_acquire));
  if (!bridge && create) {
    lockLayer();
    bridge = static_cast<CoreEngineXSDHandler*>(bridgeSlot.load(std::memory_order_acquire));
    if (!bridge) {
      try {
        bridge = new CoreEngineXSDHandler(record);
        bridgeSlot.store(bridge, std::memory_order_release);
        libraryUserMade();
      } catch (...) {
        bridge = nullptr;
      }
    }
    unlockLayer();
  }
  auto handlerSlot = slot(is, iset::kHandlerSlot);
  auto* handler = static_cast<QrixXMLDocHandlerImpl*>(handlerSlot.load(std::memory_order_acquire));
  if (!handler && create && bridge) {
    lockLayer();
    handler = static_cast<QrixXMLDocHandlerImpl*>(handlerSlot.load(std::memory_order_acquire));
    if (!handler) {
      try {
        handler = bridge->GetQrixXMLDocHandlerImpl(record).release();
        handlerSlot.store(handler, std::memory_order_release);
        libraryUserMade();
      } catch (...) {
        handler = nullptr;
      }
    }
    unlockLayer();
  }
  if (handler) {
    handler->setInstance(is);
    handler->reset(record->lpInternal);
  }
  return handler;
}

}  // namespace

// Output cards: markup per group and item. Without a handler (records that
// lead to no instance or map) nothing is written.
namespace {
int runOutput(EXITPARAM* record, int (OutputMarkup::*op)(EXITPARAM*)) {
  QrixXMLDocHandlerImpl* h = handlerFor(record, true);
  if (!h) return 0;
  try {
    return (h->output().*op)(record);
  } catch (const QrixXMLException& e) {
    // The layer's own refusal, with its reason.
    record->nReturn = e.code();
    ExitParamSetMessage(record, e.text().c_str());
    return -1;
  } catch (...) {
    QrixXMLVerificationHandler::traceError(record, -8);
    return -1;
  }
}
}  // namespace

extern "C" {

QRX_EXPORT int InitializeCriticalSection(void* cs) {
  return pthread_mutex_init(section(cs), nullptr) == 0 ? 0 : 1;
}
QRX_EXPORT int EnterCriticalSection(void* cs) { return pthread_mutex_lock(section(cs)) == 0 ? 0 : 1; }
QRX_EXPORT int LeaveCriticalSection(void* cs) { return pthread_mutex_unlock(section(cs)) == 0 ? 0 : 1; }
QRX_EXPORT int DeleteCriticalSection(void* cs) { return pthread_mutex_destroy(section(cs)) == 0 ? 0 : 1; }

QRX_EXPORT int startCriticalSection() { return lockLayer(); }
QRX_EXPORT int endCriticalSection() { return unlockLayer(); }

QRX_EXPORT int InitiateLibrary(int) {
  if (!ensureLibraryStarted()) std::printf(" Parser Libary Initialization failure ...\n");
  return 0;
}

QRX_EXPORT int TerminateLibrary(EXITPARAM*) {
  if (!stopLibrary()) std::printf(" Parser Libary Termination failure ...\n");
  return 0;
}

QRX_EXPORT void* GetQrixXMLDocHandlerImpl(EXITPARAM* record, int create) {
  return handlerFor(record, create != 0);
}

QRX_EXPORT int ValidateXMLInput(EXITPARAM* record) {
  if (!record) return 0;
  QrixXMLDocHandlerImpl* h = handlerFor(record, true);
  if (!h) {
    // A record whose engine blocks do not lead to an instance and a map
    // (or a library that would not start): the input parameters are unusable.
    QrixXMLVerificationHandler::traceError(record, -3);
    return record->nReturn;
  }
  try {
    h->validateXMLInput(record);
  } catch (...) {
    QrixXMLVerificationHandler::traceError(record, -8);
  }
  return record->nReturn;
}

QRX_EXPORT int VerifyXMLInput(EXITPARAM* record) { return ValidateXMLInput(record); }

QRX_EXPORT int HandleGroupStart(EXITPARAM* record) { return runOutput(record, &OutputMarkup::HandleGroupStart); }
QRX_EXPORT int HandleItemData(EXITPARAM* record) { return runOutput(record, &OutputMarkup::HandleItemData); }
QRX_EXPORT int HandleGroupEnd(EXITPARAM* record) { return runOutput(record, &OutputMarkup::HandleGroupEnd); }
QRX_EXPORT int GetXmlSyntax(EXITPARAM* record) { return runOutput(record, &OutputMarkup::GetXmlSyntax); }

QRX_EXPORT int GetXMLCardErrorMsg(EXITPARAM* record) {
  if (!record || !record->lpInternal) return 0;
  void* ms = ParserInfo(record->lpInternal).mapSet();
  if (!ms) return 0;
  auto* bridge = static_cast<CoreEngineXSDHandler*>(slot(ms, mset::kBridgeSlot).load(std::memory_order_acquire));
  if (bridge) bridge->GetXMLCardErrorMsg(record);
  return 0;
}

QRX_EXPORT int HandleXMLFreeInstance(EXITPARAM* record) {
  if (!record || !record->lpInternal) return 0;
  void* is = ParserInfo(record->lpInternal).instanceSet();
  if (!is) return 0;
  QrixXMLDocHandlerImpl* h = handlerFor(record, false);
  if (h) {
    h->flushLogger();
    delete h;
    libraryUserGone();
  }
  slot(is, iset::kHandlerSlot).store(nullptr, std::memory_order_release);
  return 0;
}

QRX_EXPORT int TerminateMap(EXITPARAM* record) {
  if (!record || !record->lpInternal) return 0;
  void* ms = record->lpInternal;  // here the map set itself
  auto s = slot(ms, mset::kBridgeSlot);
  if (auto* bridge = static_cast<CoreEngineXSDHandler*>(s.exchange(nullptr, std::memory_order_acq_rel))) {
    delete bridge;
    libraryUserGone();
  }
  return 0;
}

}  // extern "C"
