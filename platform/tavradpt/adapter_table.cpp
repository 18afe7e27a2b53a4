// The registry of adapter types: one row per type with its names, library,
// entry names and traits, and the three look-ups over it.
#include <strings.h>

#include <cstring>
#include <string_view>

#pragma GCC visibility push(default)
#include "platform/tavradpt.h"
#pragma GCC visibility pop

#include "base/text.h"

namespace {

enum : unsigned {
  kObjects = 1u << ADPT_COND_OBJECTS,
  kKeepsData = 1u << ADPT_COND_KEEPS_DATA,
  kWildcardIsSource = 1u << ADPT_COND_WILDCARD_IS_SOURCE,
  kTransactional = 1u << ADPT_COND_TRANSACTIONAL,
};

struct AdapterRow {
  int type;
  const char* display;
  const char* longName;
  const char* shortName;
  const char* library;  // base name, "" = none
  const char* get;
  const char* put;
  unsigned conditions;  // bit n = condition n
};

// The file adapter library carries the event server's file entries (delete,
// journal) and no GET/PUT; application cards are served by the runtime
// itself. The database adapter works through platform adapter objects: the
// resource manager serves them through its library's resource entry. Message adapters report a message id, not a file name, so
// the wildcard text is their source name. The queue adapters work through
// platform adapter objects. Databases and queues hold what a run puts in a
// unit of work until it is committed.
constexpr AdapterRow kRows[] = {
    {ADPT_TYPE_FILE, "File", "File adapter", "FILE", "t4file", "", "", 0},
    {ADPT_TYPE_DATABASE, "Database", "Database adapter", "DB", "t4db", "", "", kObjects | kTransactional},
    {ADPT_TYPE_APPLICATION, "Application", "Application", "APP", "", "", "", 0},
    {ADPT_TYPE_EMAIL, "E-mail", "E-mail adapter", "EMAIL", "t4email", "GetMail",
     "PutMail", kWildcardIsSource},
    {ADPT_TYPE_SOCKET, "Socket", "Socket adapter", "SOCKET", "t4sockt", "Get",
     "Put", kWildcardIsSource},
    {ADPT_TYPE_QUEUE_SERVER, "Message Queue", "Message queue adapter (server)",
     "KXS", "t4kxs", "t4kxsGet", "t4kxsPut", kObjects | kWildcardIsSource | kTransactional},
    {ADPT_TYPE_QUEUE_CLIENT, "Message Queue Client",
     "Message queue adapter (client)", "KXSC", "t4kxsc", "t4kxsGet", "t4kxsPut",
     kObjects | kWildcardIsSource | kTransactional},
    {ADPT_TYPE_DB_QUEUE, "Database Queue", "Database queue adapter", "AQ",
     "t4aq", "taqGet", "taqPut", kObjects | kWildcardIsSource | kTransactional},
    // An adapter outside this system, served through platform objects only
    // by a resource manager that serves them; its name matters to the
    // clean-up of RUN sub-maps.
    {ADPT_TYPE_HTTP, "HTTP", "HTTP adapter", "HTTP", "t4http", "httpGet", "httpPut", kObjects},
};

const AdapterRow* FindRow(int type) {
  for (const AdapterRow& r : kRows) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

const char* NameOf(const AdapterRow& r, int kind) {
  switch (kind) {
    case ADPT_NAME_DISPLAY: return r.display;
    case ADPT_NAME_LONG: return r.longName;
    case ADPT_NAME_SHORT: return r.shortName;
    case ADPT_NAME_LIBRARY: return r.library;
    case ADPT_NAME_GET: return r.get;
    case ADPT_NAME_PUT: return r.put;
    default: return "";
  }
}

}  // namespace

extern "C" char* GetAdptString(char* buffer, int type, int kind, uint32_t size,
                               uint32_t* length) {
  if (length != nullptr) *length = 0;
  if (buffer == nullptr || size == 0) return nullptr;
  buffer[0] = '\0';
  const AdapterRow* row = FindRow(type);
  const char* name = row ? NameOf(*row, kind) : "";
  if (*name == '\0') return nullptr;
  size_t n = std::min<size_t>(std::strlen(name), size - 1);
  std::memcpy(buffer, name, n);
  buffer[n] = '\0';
  if (length != nullptr) *length = static_cast<uint32_t>(n);
  return buffer;
}

extern "C" int GetAdptFromString(const char* name, int kind) {
  if (name == nullptr) return 0;
  std::string_view want = base::Trim(name, base::kSpaceTab);
  if (want.empty()) return 0;
  for (const AdapterRow& r : kRows) {
    const char* have = NameOf(r, kind);
    if (std::strlen(have) == want.size() &&
        strncasecmp(have, want.data(), want.size()) == 0) {
      return r.type;
    }
  }
  return 0;
}

extern "C" int AdptTestCondition(int type, int condition) {
  const AdapterRow* row = FindRow(type);
  if (row == nullptr || condition < 0 || condition >= 32) return 0;
  return (row->conditions >> condition) & 1u;
}
