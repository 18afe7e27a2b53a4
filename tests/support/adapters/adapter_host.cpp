// The engine-side host of the adapter tests: see adapter_host.h.
#include "tests/support/adapters/adapter_host.h"

#include <dlfcn.h>

#include <stdexcept>

namespace qrx::test {

// Loads an adapter library, finds its configuration list by symbol name, and calls its entries
// either through the name listed for a role or directly by symbol. Role lookups read the list
// inside the mapped library, so they rely on the constructor having checked its presence and size.
// Two helpers build the call record and read its message back.
AdapterHost::AdapterHost(const std::string& library, const std::string& adapter) {
  // Kept mapped after dlclose, as an engine keeps adapters for its lifetime.
  handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  config50_ = static_cast<const AdapterConfig50*>(dlsym(handle_, (adapter + "_config50").c_str()));
  if (config50_ == nullptr || config50_->size != ADAPTER_CONFIG50_SIZE)
    throw std::runtime_error("no usable " + adapter + "_config50");
}

AdapterHost::~AdapterHost() {
  if (handle_ != nullptr) dlclose(handle_);
}

ADAPTERENTRY AdapterHost::Role(AdapterRole role) const {
  // The list holds symbol names, not addresses, so the role must be a valid index of names and the
  // address is resolved anew on each call.
  const char* name = config50_->names[role];
  if (name == nullptr || name[0] == '\0') return nullptr;
  return reinterpret_cast<ADAPTERENTRY>(dlsym(handle_, name));
}

void* AdapterHost::Symbol(const std::string& name) const { return dlsym(handle_, name.c_str()); }

int AdapterHost::Call(AdapterRole role, EXITPARAM* record) const {
  ADAPTERENTRY entry = Role(role);
  if (entry == nullptr) throw std::runtime_error("role not provided");
  return entry(record);
}

int AdapterHost::Call(const std::string& name, EXITPARAM* record) const {
  auto entry = reinterpret_cast<ADAPTERENTRY>(Symbol(name));
  if (entry == nullptr) throw std::runtime_error("no entry " + name);
  return entry(record);
}

EXITPARAM CardRecord(const char* cmdLine, bool input, const char* mapPath) {
  EXITPARAM r;
  ExitParamInit(&r);
  // Only the pointers are stored, so the command line and map path must outlive the record's use.
  r.lpszCmdLine = const_cast<char*>(cmdLine);
  r.bSource = input ? 1 : 0;
  r.uUnitSize = 1;
  r.lpszMapDirectory = const_cast<char*>(mapPath);
  r.wTraceMode = EXITPARAM_TRACE_OWN;
  return r;
}

std::string Message(const EXITPARAM& record) {
  // The length is bounded by the array, so a message that fills it without a terminating zero is
  // still read correctly.
  return std::string(record.szErrMsg, strnlen(record.szErrMsg, sizeof record.szErrMsg));
}

}  // namespace qrx::test
