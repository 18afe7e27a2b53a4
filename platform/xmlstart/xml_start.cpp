// One lock for every start and stop of the XML library in the process (see
// xml_start.h). Built as a shared library of its own so that every library
// that uses the XML library reaches this one lock, not a copy of it.
#include "xml_start.h"

#include <mutex>

#include <xercesc/util/PlatformUtils.hpp>

#include "qrx_export.h"

namespace {

std::mutex& StartLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

extern "C" {

QRX_EXPORT int qrxXmlStart(void) {
  std::lock_guard<std::mutex> g(StartLock());
  try {
    // Counted by the library itself: only the first start does the work.
    xercesc::XMLPlatformUtils::Initialize();
  } catch (...) {
    return -1;
  }
  return 0;
}

QRX_EXPORT int qrxXmlStop(void) {
  std::lock_guard<std::mutex> g(StartLock());
  try {
    xercesc::XMLPlatformUtils::Terminate();
  } catch (...) {
    return -1;
  }
  return 0;
}

QRX_EXPORT int qrxXmlKeepStarted(void) {
  // A thread-safe one-time start; the start it makes is never given back.
  static const int result = qrxXmlStart();
  return result;
}

}  // extern "C"
