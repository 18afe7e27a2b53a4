// One list per process (see log_registry.h): a C name that the program
// exports, so that the copy in each shared library binds to the program's,
// as the host's stop question does (host_stop.cpp).
#include "log_registry.h"

extern "C" __attribute__((visibility("default"))) sysio::LogRegistry* qrx_sysio_log_registry() {
  // Never destroyed: a library's thread may log while the process exits.
  static auto* registry = new sysio::LogRegistry;
  return registry;
}
