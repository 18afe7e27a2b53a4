// A small engine-side host for name-list adapters: it binds a library by
// path, reads its "<name>_config50" list and calls the named entries with
// call records, as the mapping engine does for a card.
#pragma once

#include <string>

#include "adapter_config.h"
#include "adapter_config50.h"
#include "exitparam.h"

namespace qrx::test {

class AdapterHost {
 public:
  // Loads `library` (a path) and reads `<adapter>_config50`; throws on failure.
  AdapterHost(const std::string& library, const std::string& adapter);
  ~AdapterHost();
  AdapterHost(const AdapterHost&) = delete;
  AdapterHost& operator=(const AdapterHost&) = delete;

  const AdapterConfig50& Config50() const { return *config50_; }
  // The entry of a role, or null when the adapter leaves the role empty.
  ADAPTERENTRY Role(AdapterRole role) const;
  // Any exported symbol (entries by name, data such as g_nInits).
  void* Symbol(const std::string& name) const;
  int Call(AdapterRole role, EXITPARAM* record) const;
  int Call(const std::string& entry, EXITPARAM* record) const;

 private:
  void* handle_ = nullptr;
  const AdapterConfig50* config50_ = nullptr;
};

// A zero-filled 808-byte record for a card: command line, direction, map path
// and trace mode 1 (the adapter's own trace options).
EXITPARAM CardRecord(const char* cmdLine, bool input, const char* mapPath = nullptr);

// The message of a record as a string.
std::string Message(const EXITPARAM& record);

}  // namespace qrx::test
