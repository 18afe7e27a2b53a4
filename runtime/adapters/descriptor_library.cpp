// Loading of descriptor libraries (see descriptor_library.h). Answers, the
// negative ones too, are kept per library text, so a card's every burst does
// not search the library again.
#include "runtime/adapters/descriptor_library.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/qrixpi.h"
#include "runtime/adapters/card_session.h"

namespace qrx::adapters {

namespace {

// The roles a card needs for its whole life cycle.
constexpr AdapterRole kCardRoles[] = {ADAPTER_ROLE_VALIDATE_COMMAND, ADAPTER_ROLE_CONNECT,
                                      ADAPTER_ROLE_DISCONNECT, ADAPTER_ROLE_FREE_PARMS};

// The operation table of a table-driven library: its life-cycle function is
// exported as "<prefix>CreateAdapterInstance", its table as
// "<prefix>_adapter". Null for a library whose function has no name of its
// own (class-based libraries export their descriptor alone).
const void* OperationTable(VPILIB lib, void* create) {
  static const std::string kSuffix = "CreateAdapterInstance";
  Dl_info info{};
  if (dladdr(create, &info) == 0 || info.dli_sname == nullptr || info.dli_saddr != create) return nullptr;
  std::string name = info.dli_sname;
  if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return nullptr;
  return vpiGetProcAddress(lib, (name.substr(0, name.size() - kSuffix.size()) + "_adapter").c_str());
}

std::unique_ptr<DescriptorLibrary> Load(const std::string& library) {
  std::string base = LibraryBaseName(library);
  if (base.empty()) return nullptr;
  VPILIB lib = vpiLoadLibrary(library.c_str(), 0, 0, nullptr, nullptr);
  if (lib == nullptr) return nullptr;
  auto d = std::make_unique<DescriptorLibrary>();
  d->base = base;
  auto* names = static_cast<const AdapterConfig50*>(vpiGetProcAddress(lib, (base + "_config50").c_str()));
  if (names != nullptr && names->size == ADAPTER_CONFIG50_SIZE) {
    for (int r = 0; r < ADAPTER_ROLE_COUNT; ++r) {
      const char* n = names->names[r];
      if (n != nullptr && *n != '\0') d->roles[r] = reinterpret_cast<ADAPTERENTRY>(vpiGetProcAddress(lib, n));
    }
    d->kind = LibraryKind::kNameList;
    for (AdapterRole r : kCardRoles)
      if (d->roles[r] == nullptr) d->kind = LibraryKind::kHostedNameList;
    if (d->kind == LibraryKind::kHostedNameList &&
        (d->roles[ADAPTER_ROLE_VALIDATE_COMMAND] == nullptr || d->roles[ADAPTER_ROLE_CONNECT] == nullptr ||
         d->roles[ADAPTER_ROLE_DISCONNECT] != nullptr || d->roles[ADAPTER_ROLE_FREE_PARMS] != nullptr))
      return nullptr;
    return d;
  }
  auto* config = static_cast<const AdapterConfig*>(vpiGetProcAddress(lib, (base + "_config").c_str()));
  if (config == nullptr || config->size != ADAPTER_CONFIG_SIZE || config->CreateAdapterInstance == nullptr ||
      config->DestroyAdapterInstance == nullptr || config->CreateConnectionInstance == nullptr ||
      config->DestroyConnectionInstance == nullptr)
    return nullptr;
  // The library is set up once per process, before its first object.
  if (config->InitializeLibrary != nullptr && config->InitializeLibrary() != 0) return nullptr;
  d->kind = LibraryKind::kObjects;
  d->config = config;
  d->adapterTable = OperationTable(lib, reinterpret_cast<void*>(config->CreateAdapterInstance));
  return d;
}

}  // namespace

std::string LibraryBaseName(const std::string& library) {
  std::string b = library;
  size_t slash = b.rfind('/');
  if (slash != std::string::npos) b.erase(0, slash + 1);
  size_t so = b.find(".so");
  if (so != std::string::npos) {
    b.erase(so);
    if (b.compare(0, 3, "lib") == 0) b.erase(0, 3);
  }
  return b;
}

namespace {

// The libraries looked up so far, by the library text of the cards.
struct Known {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<DescriptorLibrary>> libraries;
};
Known& K() {
  static auto* k = new Known;
  return *k;
}

}  // namespace

const DescriptorLibrary* FindDescriptorLibrary(const std::string& library) {
  if (library.empty()) return nullptr;
  std::lock_guard<std::mutex> g(K().mu);
  auto it = K().libraries.find(library);
  if (it == K().libraries.end()) it = K().libraries.emplace(library, Load(library)).first;
  return it->second.get();
}

void ShutdownDescriptorAdapters() {
  std::vector<ADAPTERENTRY> shutdowns;
  {
    std::lock_guard<std::mutex> g(K().mu);
    for (const auto& [text, lib] : K().libraries)
      if (lib && lib->kind != LibraryKind::kObjects && lib->roles[ADAPTER_ROLE_SHUTDOWN])
        shutdowns.push_back(lib->roles[ADAPTER_ROLE_SHUTDOWN]);
  }
  // Called without the lock: a shutdown waits for the library's threads.
  for (ADAPTERENTRY fn : shutdowns) {
    EXITPARAM call;
    ExitParamInit(&call);
    (void)CallAdapterEntry(fn, &call);  // a shutdown has no one to tell its failure to
  }
}

}  // namespace qrx::adapters
