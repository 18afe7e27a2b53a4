// The adapter command line: options, quoting, hexadecimal markers, trace
// options and the resolution of the peer or local address.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "qrx_export.h"
#include "sockt.h"
#include "base/wholenumber.h"

namespace sockt {
namespace {

enum Switch {
  kNone = 0, kHost, kService, kPort, kLsn, kQty, kNem, kDhdr, kSized, kISized, kFixed, kEom,
  kEof, kWndSize, kMode, kCcon, kRoc, kMem, kSoc, kT, kTPlus, kTV, kTVPlus, kTE, kTEPlus
};

struct SwitchRow {
  const char* name;
  Switch code;
};

constexpr SwitchRow kSwitches[] = {
    {"-HOST", kHost},     {"-H", kHost},         {"-SERVICE", kService}, {"-PORT", kPort},
    {"-P", kPort},        {"-LSN", kLsn},        {"-QTY", kQty},         {"-NEM", kNem},
    {"-DHDR", kDhdr},     {"-SIZED", kSized},    {"-SZ", kSized},        {"-ISIZED", kISized},
    {"-FIXED", kFixed},   {"-FS", kFixed},       {"-EOM", kEom},         {"-EOF", kEof},
    {"-WNDSIZE", kWndSize}, {"-MODE", kMode},    {"-M", kMode},          {"-CCON", kCcon},
    {"-CC", kCcon},       {"-ROC", kRoc},        {"-REUSEOLDCONN", kRoc}, {"-MEM", kMem},
    {"-SOC", kSoc},       {"-T", kT},            {"-TRACE", kT},         {"-T+", kTPlus},
    {"-TRACE+", kTPlus},  {"-TV", kTV},          {"-TRACEV", kTV},       {"-TV+", kTVPlus},
    {"-TRACEV+", kTVPlus}, {"-TE", kTE},         {"-TRACEERR", kTE},     {"-TE+", kTEPlus},
    {"-TRACEERR+", kTEPlus},
};

constexpr size_t kMaxWord = 255, kMaxValue = 207, kMaxLiteral = 199;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool EndsUnquoted(char c) { return c == '\0' || IsBlank(c) || c == '-'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A marker or header value: "0x" and an even number of hex digits, or literal text.
bool SetBytes(const std::string& v, char* out, size_t cap, size_t* len) {
  if (v.size() >= 2 && v[0] == '0' && v[1] == 'x') {
    size_t digits = v.size() - 2;
    if (digits == 0 || digits % 2 != 0 || digits / 2 > cap - 1) return false;
    for (size_t i = 0; i < digits / 2; ++i) {
      int hi = HexDigit(v[2 + 2 * i]), lo = HexDigit(v[3 + 2 * i]);
      if (hi < 0 || lo < 0) return false;
      out[i] = char(hi * 16 + lo);
    }
    *len = digits / 2;
    return true;
  }
  if (v.size() > kMaxLiteral) return false;
  memcpy(out, v.data(), v.size());
  *len = v.size();
  return true;
}

// Whether the option reads a value of its own (the switches and the trace
// options, whose file is optional, do not need one).
bool TakesValue(int sw) {
  switch (sw) {
    case kHost: case kService: case kPort: case kLsn: case kQty: case kNem: case kDhdr: case kFixed:
    case kEom: case kWndSize: case kMode: case kCcon: case kRoc: case kMem: case kSoc:
      return true;
    default:
      return false;
  }
}

int64_t Number(const std::string& v) { return std::strtoll(v.c_str(), nullptr, 10); }

// A count, size or time from the line: decimal digits only, at most `max`.
// Read in part ("10x" as 10) or wrapped into its field ("-QTY 4294967296"
// as 0, which means no limit) it would silently mean something else, so
// such a value is refused, naming the option.
bool TakeNumber(AdapterParms* ap, const std::string& word, const std::string& v, int64_t max, int64_t* out) {
  if (base::ParseWholeNumber(v, 0, max, out)) return true;
  ap->refusedWhy = "the value of " + word + " is not a whole number from 0 to " + std::to_string(max);
  TraceLine(ap->pTrace, "Command refused: %s", ap->refusedWhy.c_str());
  return false;
}

constexpr int64_t kInt32Max = 2147483647;
// Times and sizes kept in 64 bits: room left to count them in milliseconds
// or bytes of a window without overflow.
constexpr int64_t kWideMax = int64_t(1) << 40;

// A card's trace named relatively (or by its default name) goes beside the
// map that runs it, where the other adapters put theirs; a listener's, which
// runs no map, stays relative to the server's working folder.
void OpenTrace(AdapterParms* ap, const std::string& path, const char* def, bool append, bool besideMap = true) {
  ap->pTrace.reset();
  std::string name = path.empty() ? def : path;
  if (besideMap && name[0] != '/' && !ap->traceDir.empty()) name = ap->traceDir + "/" + name;
  auto t = std::make_shared<Trace>();
  if (t->Open(name.c_str(), append)) ap->pTrace = t;
}

}  // namespace

int FindSwitchType(const char* word) {
  for (const SwitchRow& r : kSwitches)
    if (strcasecmp(word, r.name) == 0) return r.code;
  return kNone;
}

}  // namespace sockt

extern "C" QRX_EXPORT int determineIPtype(sockt::AdapterParms* ap, const char* host,
                                          const char* service, struct addrinfo** out,
                                          int flags) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(host, service, &hints, &res);
  if (rc != 0) {
    if (ap) sockt::TraceLine(ap->pTrace, "%s: %.100s: %s", host, service, gai_strerror(rc));
    return -1;
  }
  for (struct addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    // Hand out the first usable entry alone; the caller frees it.
    struct addrinfo* next = p->ai_next;
    p->ai_next = nullptr;
    if (p != res) {
      struct addrinfo* q = res;
      while (q->ai_next != p) q = q->ai_next;
      q->ai_next = next;
      freeaddrinfo(res);
    } else {
      freeaddrinfo(next);
    }
    *out = p;
    return p->ai_family == AF_INET6 ? 1 : 0;
  }
  freeaddrinfo(res);
  return -1;
}

namespace sockt {
namespace {

// Copies the entry's address into the record.
void TakeAddress(AdapterParms* ap, const struct addrinfo* ai) {
  if (ai->ai_family == AF_INET6) {
    memcpy(ap->ip6Addr, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    ap->bIPv6 = 1;
  } else {
    ap->ipAddr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
  }
}

int ResolveHost(AdapterParms* ap, const std::string& host) {
  std::string service = std::to_string(ap->port);
  struct addrinfo* ai = nullptr;
  int r = determineIPtype(ap, host.c_str(), service.c_str(), &ai, AI_NUMERICHOST);
  if (r >= 0) {
    TakeAddress(ap, ai);
    freeaddrinfo(ai);
    return 0;
  }
  // A host name: its first IPv4 address.
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &ai) != 0 || ai == nullptr) return kBadHost;
  TakeAddress(ap, ai);
  freeaddrinfo(ai);
  return 0;
}

}  // namespace

int ParseCommandLine(const char* line, AdapterParms* ap, int traceMode, const char* traceFile) {
  ap->nTraceMode = uint32_t(traceMode);
  if (traceMode == EXITPARAM_TRACE_TO_FILE) OpenTrace(ap, traceFile ? traceFile : "", "t4sockt.log", true, false);
  if (line == nullptr || *line == '\0') return kBadCommand;
  const char* p = line;
  while (IsBlank(*p)) ++p;
  int remembered = 0;
  bool sawT = false, sawTE = false;
  std::string host;
  bool haveHost = false;
  while (*p) {
    if (*p != '-') return kBadCommand;
    const char* w = p++;
    while (!EndsUnquoted(*p)) ++p;
    std::string word(w, p);
    if (word.size() > kMaxWord) {
      ap->refusedWhy = "an option word is over " + std::to_string(kMaxWord) + " characters";
      TraceLine(ap->pTrace, "Command refused: %s", ap->refusedWhy.c_str());
      return kBadCommand;
    }
    while (IsBlank(*p)) ++p;
    std::string value;
    const bool quoted = *p == '"';
    if (quoted) {
      ++p;
      while (*p) {
        if (*p == '"') {
          if (p[1] == '"') { value += '"'; p += 2; continue; }
          ++p;
          break;
        }
        value += *p++;
      }
    } else {
      while (!EndsUnquoted(*p)) value += *p++;
    }
    if (value.size() > kMaxValue) {
      ap->refusedWhy = "the value of " + word + " is over " + std::to_string(kMaxValue) + " characters";
      TraceLine(ap->pTrace, "Command refused: %s", ap->refusedWhy.c_str());
      return kBadCommand;
    }
    size_t len = 0;
    int64_t n = 0;
    int sw = FindSwitchType(word.c_str());
    if (value.empty() && !quoted && TakesValue(sw)) {
      // The line ends, or the next word is an option: the value is missing.
      // Reading it as empty would silently pick the local host, quantity 1
      // and the like, so the line is refused, naming the option.
      ap->missingOption = word;
      TraceLine(ap->pTrace, "Option %s refused: its value is missing", word.c_str());
      return kBadCommand;
    }
    bool ownTrace = ap->nTraceMode == EXITPARAM_TRACE_OWN;
    switch (sw) {
      case kHost: host = value; haveHost = true; break;
      case kService: {
        if (value.empty()) return kBadCommand;
        struct servent se, *res = nullptr;
        char buf[1024];
        if (getservbyname_r(value.c_str(), "tcp", &se, buf, sizeof buf, &res) != 0 || !res)
          return kBadService;
        ap->port = ntohs(uint16_t(res->s_port));
        break;
      }
      case kPort: {
        // A port beyond 16 bits would silently name another port.
        if (!TakeNumber(ap, word, value, 65535, &n)) return kBadCommand;
        ap->port = uint16_t(n);
        break;
      }
      case kLsn:
        if (!TakeNumber(ap, word, value, kWideMax, &n)) return kBadCommand;
        ap->nWait = n;
        break;
      case kQty:
        if (strcasecmp(value.c_str(), "S") == 0) ap->nQuantity = 0;
        else if (!TakeNumber(ap, word, value, kInt32Max, &n)) return kBadCommand;
        else ap->nQuantity = n == 0 ? 1 : int32_t(n);
        break;
      case kNem:
        if (!TakeNumber(ap, word, value, kInt32Max, &n)) return kBadCommand;
        ap->nNem = int32_t(n);
        break;
      case kDhdr:
        if (!SetBytes(value, ap->szHeader, sizeof ap->szHeader, &len)) return kBadCommand;
        ap->nHeaderLen = uint32_t(len);
        break;
      case kSized: ap->bSized = 1; break;
      case kISized: ap->bISized = 1; ap->bSized = 1; break;
      case kFixed:
        if (!TakeNumber(ap, word, value, kWideMax, &n)) return kBadCommand;
        ap->nFixedSize = n;
        break;
      case kEom:
        if (!SetBytes(value, ap->szEOM, sizeof ap->szEOM, &len)) return kBadCommand;
        ap->nEOMLen = int32_t(len);
        break;
      case kEof: ap->fEOF = 1; break;
      case kWndSize:
        if (!TakeNumber(ap, word, value, kWideMax, &n)) return kBadCommand;
        ap->nWindowSize = n == 0 ? 10000 : n;
        break;
      case kMode:
        if (strcasecmp(value.c_str(), "SERVER") == 0 || strcasecmp(value.c_str(), "S") == 0) ap->nMode = 1;
        else if (strcasecmp(value.c_str(), "CLIENT") == 0 || strcasecmp(value.c_str(), "C") == 0) ap->nMode = 0;
        break;
      case kCcon:
        if (strcasecmp(value.c_str(), "EXCL") == 0 || strcasecmp(value.c_str(), "E") == 0) ap->nConnMode = 2;
        else if (strcasecmp(value.c_str(), "SHARED") == 0 || strcasecmp(value.c_str(), "S") == 0) ap->nConnMode = 3;
        break;
      case kRoc:
        if (!TakeNumber(ap, word, value, kInt32Max, &n)) return kBadCommand;
        ap->nReuseOldConn = int32_t(n);
        break;
      case kMem: {
        void* addr = nullptr;
        ap->bMem = 1;
        if (sscanf(value.c_str(), "%p", &addr) != 1) addr = nullptr;
        ap->memRequested = addr;
        break;
      }
      case kSoc: ap->socketRequested = int(Number(value)); break;
      case kT: case kTPlus: case kTV: case kTVPlus:
        sawT = true;
        ap->bTrace = 1;
        if (sw == kTV || sw == kTVPlus) ap->bTraceVerbose = 1;
        if (ownTrace) OpenTrace(ap, value, "t4sockt.log", sw == kTPlus || sw == kTVPlus);
        break;
      case kTE: case kTEPlus:
        sawTE = true;
        ap->bTraceErrorsOnly = 1;
        if (ownTrace && !sawT) OpenTrace(ap, value, "t4sockt.qtr", true);
        break;
      default:
        if (ap->pTrace) return kBadCommand;
        remembered = kBadCommand;
        while (*p && *p != '-') ++p;
        continue;
    }
    while (IsBlank(*p)) ++p;
  }
  if (remembered) return remembered;
  if (ap->port == 0) return -1;
  if (ap->nEOMLen > 0 && ap->nWindowSize < ap->nEOMLen) return kBadCommand;  // window must hold the marker
  if (ap->nFixedSize < 0 || ap->nWindowSize < 0) return kBadCommand;
  if (haveHost && !host.empty()) {
    int rc = ResolveHost(ap, host);
    if (rc) return rc;
  }
  if (sawT && sawTE) {
    TraceLine(ap->pTrace, "Both -T and -TE options are specified. Ignoring -TE option\n");
    ap->bTraceErrorsOnly = 0;
  }
  static const uint8_t kZero[16] = {};
  if (ap->ipAddr == 0 && (!ap->bIPv6 || memcmp(ap->ip6Addr, kZero, 16) == 0)) {
    ap->bIPv6 = 0;
    char name[512] = "";
    if (gethostname(name, sizeof name - 1) != 0) return -1;
    struct addrinfo* ai = nullptr;
    std::string service = std::to_string(ap->port);
    if (determineIPtype(ap, name, service.c_str(), &ai, 0) < 0) return -1;
    TakeAddress(ap, ai);
    freeaddrinfo(ai);
  }
  if (ap->bSized == 0 && ap->nFixedSize == 0 && ap->nEOMLen == 0 && ap->fEOF == 0) ap->bSized = 1;
  if (ap->nConnMode == 3) ap->nNem = 0;
  if (ap->fEOF && ap->bMem) ap->conn->nShutFlags |= 1;
  return 0;
}

}  // namespace sockt
