// Host and service look-ups of the socket layer, with the failure texts the
// resolver's kinds of failure map to, the verbose dumps of their results,
// the port of a port text, and the socket-address helpers.
#include "wsnames.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

// Resolves hosts and TCP services, logs what was found or why nothing was, and fills socket
// addresses from the results. The look-ups that hand back an entry or a list return 1 even when
// the name is simply unknown, with a null result, so callers must test both, as GetPort and
// CheckPort do. Ports stay in network byte order from GetPort through the look-ups to the fill
// helpers. Messages go to the session's `log`, or to `ownLog` when that is null.
LogInfo* L(WSInfo* ws) { return ws->log != nullptr ? ws->log : ws->ownLog; }

// Result storage of the reentrant resolver calls, one per thread, grown
// while the resolver asks for more room.
struct HostStore {
  hostent entry;
  // Holds the strings and arrays that `entry` points to, so growing it invalidates an entry filled
  // earlier.
  std::vector<char> work = std::vector<char>(1024);
};
struct ServiceStore {
  servent entry;
  std::vector<char> work = std::vector<char>(1024);
};
// Entries handed to callers live in these two objects, so each stays good only until the same
// thread's next look-up of that kind, or until the thread ends.
thread_local HostStore tHost;
thread_local ServiceStore tService;

// The leading candidate of an address literal: the text inside "[...]", or
// the leading run of `chars` followed by the end or white space. False when
// there is none or it does not fit `size`.
bool Candidate(const char* text, const char* chars, char* out, size_t size) {
  if (text == nullptr) return false;
  size_t n = 0;
  const char* from = text;
  if (text[0] == '[') {
    const char* end = strchr(text + 1, ']');
    // An opening bracket without a closing one, or with nothing between, is no literal.
    if (end == nullptr || end == text + 1) return false;
    from = text + 1;
    n = static_cast<size_t>(end - from);
  } else {
    n = strspn(text, chars);
    if (n == 0) return false;
    // The run must end the text or be followed by white space: "::1 x" gives "::1", while "::1/64"
    // is refused.
    if (text[n] != '\0' && text[n] != ' ' && text[n] != '\t' && text[n] != '\r' && text[n] != '\n')
      return false;
  }
  // Equality is refused too, because the terminator needs the last byte.
  if (n >= size) return false;
  memcpy(out, from, n);
  out[n] = '\0';
  return true;
}

// The texts of a look-up that found nothing; result 1, no entry.
void NotFound(WSInfo* ws, const char* name, const char* host, int kind) {
  switch (kind) {
    case HOST_NOT_FOUND:
      emsg(L(ws), "%s: No host data available for '%s' (authoritative host not found).", name, host);
      break;
    case TRY_AGAIN:
      emsg(L(ws), "%s: No host data available for '%s' (non-authoritative host not found, or server failure occurred).", name, host);
      break;
    default:
      emsg(L(ws), "%s: No host data available for '%s'. (host has no data record).", name, host);
  }
}

// The resolver's failure kind of an address-list look-up, as host look-ups
// report them; -1 for a failure that is none of the three.
int KindOf(int gai) {
  switch (gai) {
    case EAI_NONAME: return HOST_NOT_FOUND;
    case EAI_AGAIN: return TRY_AGAIN;
#ifdef EAI_NODATA
    // Not every C library defines this code, hence the guard.
    case EAI_NODATA: return NO_DATA;
#endif
    case EAI_ADDRFAMILY: return NO_DATA;
    default: return -1;
  }
}

}  // namespace

extern "C" {

// Parses a literal only and asks no resolver. The result is allocated with calloc, so the caller
// must free it; its port is zero. Null means the text is no IPv6 literal or memory ran out.
QRX_EXPORT struct sockaddr_in6* WSAHostIPv6(const char* text) {
  char candidate[53];
  if (!Candidate(text, "0123456789:abcdefABCDEF.", candidate, sizeof candidate)) return nullptr;
  in6_addr a{};
  if (inet_pton(AF_INET6, candidate, &a) != 1) return nullptr;
  auto* out = static_cast<sockaddr_in6*>(calloc(1, sizeof(sockaddr_in6)));
  if (out == nullptr) return nullptr;
  out->sin6_family = AF_INET6;
  out->sin6_addr = a;
  return out;
}

// Looks a host up by address or by name and returns 1 with the entry, or 1 with null when the
// resolver has no data. Other failures return what WSACatch gives.
QRX_EXPORT int WSAHostData(WSInfo* ws, const char* host, struct hostent** entry) {
  static const char kName[] = "WSAHostData";
  *entry = nullptr;
  const uint32_t numeric = WSAHostIP(host);
  HostStore& s = tHost;
  for (int attempt = 0;; ++attempt) {
    hostent* found = nullptr;
    int kind = 0;
    int rc;
    for (;;) {
      // A nonzero number means the text was read as an IPv4 address, so the look-up runs in
      // reverse, from address to host entry.
      if (numeric != 0) {
        rc = gethostbyaddr_r(&numeric, sizeof numeric, AF_INET, &s.entry, s.work.data(), s.work.size(),
                             &found, &kind);
      } else {
        rc = gethostbyname_r(host, &s.entry, s.work.data(), s.work.size(), &found, &kind);
      }
      // ERANGE means the work buffer was too small. It doubles from 1024 bytes up to 1 MiB; at
      // that size the loop stops and the error is handled below.
      if (rc != ERANGE || s.work.size() >= (1u << 20)) break;
      s.work.resize(s.work.size() * 2);
    }
    // Success is judged by the entry and not by the return code, because the reentrant calls can
    // return 0 without having found anything.
    if (found != nullptr) {
      *entry = found;
      return 1;
    }
    if (kind == HOST_NOT_FOUND || kind == TRY_AGAIN || kind == NO_DATA) {
      NotFound(ws, kName, host, kind);
      return 1;
    }
    // An interrupted look-up is tried once more.
    if (kind == NETDB_INTERNAL && rc == EINTR && attempt == 0) {
      emsg(L(ws), "%s: Blocking call canceled.", kName);
      continue;
    }
    if (kind == NETDB_INTERNAL && rc == EINTR) emsg(L(ws), "%s: Couldn't cancel blocking call.", kName);
    // The resolver's own error number is passed on when there is one, otherwise the fixed code 3.
    return WSACatch(ws, kind == NETDB_INTERNAL && rc != 0 ? rc : 3, kName);
  }
}

// On success the list belongs to the caller, who releases it with freeaddrinfo. Unlike WSAHostData
// it uses no per-thread storage, so it outlasts later look-ups.
QRX_EXPORT int WSAHostDataIPv6(WSInfo* ws, const char* host, struct addrinfo** list,
                               const char* service) {
  static const char kName[] = "WSAHostDataIPv6";
  *list = nullptr;
  addrinfo hints{};
  // Accepts IPv4 and IPv6 addresses alike, so callers must check the family of each entry.
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type avoids getting each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  char bare[256];
  const char* name = host;
  // With no permitted characters only the bracketed form can match. "[::1]" becomes "::1", since
  // getaddrinfo takes literals without brackets; other names pass unchanged.
  if (host != nullptr && Candidate(host, "", bare, sizeof bare)) name = bare;  // "[literal]"
  for (int attempt = 0;; ++attempt) {
    const int rc = getaddrinfo(name, service, &hints, list);
    if (rc == 0) return 1;
    *list = nullptr;
    const int kind = KindOf(rc);
    if (kind >= 0) {
      NotFound(ws, kName, host ? host : "", kind);
      return 1;
    }
    // Only for EAI_SYSTEM does errno hold the cause. The attempt counter allows one retry, so a
    // second interruption ends in the error return below.
    if (rc == EAI_SYSTEM && errno == EINTR && attempt == 0) {
      emsg(L(ws), "%s: Blocking call canceled.", kName);
      continue;
    }
    if (rc == EAI_SYSTEM) return WSACatch(ws, errno != 0 ? errno : 3, kName);
    emsg(L(ws), "%s: Socket error %d occurred (%s).", kName, rc, gai_strerror(rc));
    return 0;
  }
}

// Takes `port` in network byte order, as getservbyport_r expects. A non-empty name wins over the
// port; with neither, nothing is looked up and the result is 0.
QRX_EXPORT int WSAServiceData(WSInfo* ws, const char* name, uint16_t port, struct servent** entry) {
  static const char kName[] = "WSAServiceData";
  *entry = nullptr;
  const bool byName = name != nullptr && name[0] != '\0';
  if (!byName && port == 0) return 0;
  ServiceStore& s = tService;
  servent* found = nullptr;
  for (;;) {
    const int rc = byName ? getservbyname_r(name, "tcp", &s.entry, s.work.data(), s.work.size(), &found)
                          : getservbyport_r(port, "tcp", &s.entry, s.work.data(), s.work.size(), &found);
    if (rc != ERANGE || s.work.size() >= (1u << 20)) break;
    s.work.resize(s.work.size() * 2);
  }
  if (found != nullptr) {
    *entry = found;
    return 1;
  }
  // A port without a service entry is ordinary and logged only as verbose, while an unknown name
  // is an error.
  postmsg(L(ws), byName ? MSG_ERROR : MSG_VERBOSE, "%s: No service data available for '%s' (port %d).", kName,
          byName ? name : "", static_cast<int>(ntohs(port)));
  return 1;
}

// Tells whether the port, in network byte order, is registered for TCP under exactly this name, as
// its official name or an alias. Case counts.
QRX_EXPORT int CheckPort(WSInfo* ws, uint16_t port, const char* name) {
  servent* entry = nullptr;
  if (name == nullptr || !WSAServiceData(ws, nullptr, port, &entry) || entry == nullptr) return 0;
  if (strcmp(entry->s_name, name) == 0) return 1;
  for (char** alias = entry->s_aliases; alias != nullptr && *alias != nullptr; ++alias)
    if (strcmp(*alias, name) == 0) return 1;
  return 0;
}

// A number is the port itself (its service entry, when there is one, is
// only logged); a name is looked up as a TCP service, 0 when unknown.
QRX_EXPORT uint16_t GetPort(WSInfo* ws, const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  servent* entry = nullptr;
  char* end = nullptr;
  const long n = strtol(text, &end, 10);
  // The whole text must be consumed to count as a number: "25" is a port, while "25x" is looked up
  // as a service name.
  if (end != text && *end == '\0') {
    vmsg(L(ws), "Checking user port %hd.", static_cast<short>(n));
    const uint16_t port = htons(static_cast<uint16_t>(n));
    // The look-up here serves only the log; the port is returned whether or not an entry exists.
    if (WSAServiceData(ws, nullptr, port, &entry) && entry != nullptr) WriteServiceData(ws, entry);
    return port;
  }
  if (!WSAServiceData(ws, text, 0, &entry) || entry == nullptr) return 0;
  WriteServiceData(ws, entry);
  // The service entry already holds its port in network byte order, so no htons is applied, unlike
  // the numeric branch.
  return static_cast<uint16_t>(entry->s_port);
}

QRX_EXPORT void WriteHostData(WSInfo* ws, const struct hostent* entry) {
  if (entry == nullptr) return;
  vmsg(L(ws), "Hostname: '%s'.", entry->h_name ? entry->h_name : "");
  for (int i = 0; entry->h_aliases != nullptr && entry->h_aliases[i] != nullptr; ++i)
    vmsg(L(ws), "Alias #%d: '%s'.", i + 1, entry->h_aliases[i]);
  // The loop below reads each address as IPv4, so another family must not reach it.
  if (entry->h_addrtype != AF_INET) {
    vmsg(L(ws), "Unknown address type found.");
    return;
  }
  for (int i = 0; entry->h_addr_list != nullptr && entry->h_addr_list[i] != nullptr; ++i) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, entry->h_addr_list[i], text, sizeof text);
    vmsg(L(ws), "Address #%d: %s.", i + 1, text);
  }
}

QRX_EXPORT void WriteHostDataIPv6(WSInfo* ws, const struct addrinfo* list) {
  if (list == nullptr) return;
  // The first entry's family decides for the whole list. In a list that starts with IPv6, later
  // IPv4 entries are written too.
  if (list->ai_family != AF_INET6) {
    vmsg(L(ws), "Unknown address type found.");
    return;
  }
  int i = 0;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // Starts empty so that an entry of another family still logs a valid string.
    char text[INET6_ADDRSTRLEN] = "";
    if (a->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    else if (a->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    vmsg(L(ws), "Address #%d: %s.", ++i, text);
  }
}

QRX_EXPORT void WriteServiceData(WSInfo* ws, const struct servent* entry) {
  if (entry == nullptr) return;
  vmsg(L(ws), "Service: '%s'.", entry->s_name);
  for (int i = 0; entry->s_aliases != nullptr && entry->s_aliases[i] != nullptr; ++i)
    vmsg(L(ws), "Alias #%d: '%s'.", i + 1, entry->s_aliases[i]);
  vmsg(L(ws), "Port: %hd.", static_cast<short>(ntohs(static_cast<uint16_t>(entry->s_port))));
  vmsg(L(ws), "Protocol: '%s'.", entry->s_proto);
}

// `port` must already be in network byte order, as GetPort returns it, because it is stored
// unchanged.
QRX_EXPORT void WSAFillSockAddr(struct sockaddr_in* address, const struct in_addr* ipv4, uint16_t port) {
  memset(address, 0, sizeof *address);
  address->sin_family = AF_INET;
  address->sin_port = port;
  address->sin_addr = *ipv4;
}

QRX_EXPORT void WSAFillSockAddrIPv6(struct sockaddr_in6* address, const struct in6_addr* ipv6,
                                    uint16_t port) {
  // Clearing also sets flow information and scope id to zero, so the address carries no interface
  // scope.
  memset(address, 0, sizeof *address);
  address->sin6_family = AF_INET6;
  address->sin6_port = port;
  address->sin6_addr = *ipv6;
}

}  // extern "C"
