// The adapter's descriptors, its error texts and the small text
// helpers it exports (time stamps, IPv6 addresses).
#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <cstdlib>

#include "adapter_config.h"
#include "adapter_config50.h"
#include "qrx_export.h"
#include "sockt.h"

extern "C" {

// A const object at namespace scope has internal linkage in C++; this extern declaration ahead of
// the definition is what makes the symbol visible outside.
QRX_EXPORT extern const AdapterConfig50 t4sockt_config50;
// The operations are given as text, so the compiler cannot notice a misspelt or outdated name.
const AdapterConfig50 t4sockt_config50 = {
    ADAPTER_CONFIG50_SIZE,
    {"InitializeAdapter", "ShutdownAdapter", "Get", "Put", "PauseAdapter", "ContinueAdapter",
     "ValidateCommand", "CompareConnections", "Connect", "Disconnect", "ValidateConnection",
     "FreeAdapterParms"}};

QRX_EXPORT extern const AdapterConfig t4sockt_config;
// The slots in which the queue adapter puts its entry functions are all null here; this adapter
// names its operations in t4sockt_config50.
const AdapterConfig t4sockt_config = {
    ADAPTER_CONFIG_SIZE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "",
    {27, 28, 1, 0, 0, 1, 0, 1, 7, 2, 3, 1, 2, 1, 0, 1, 1, 5, 3, 7, 1, 1}};

// Answers 0 for any pair of resources, and never reads its argument.
QRX_EXPORT int IsSameResource(EXITPARAM*) { return 0; }

// " " + asctime text (24 characters and its newline) + "\n".
QRX_EXPORT void gettimestring(char* out) {
  // The caller's buffer must hold 28 bytes: the blank, 25 characters from asctime, the added
  // newline and the terminator.
  time_t now = time(nullptr);
  struct tm tmv;
  char text[32] = "";
  localtime_r(&now, &tmv);
  asctime_r(&tmv, text);
  // A date that does not fit (a year past 9999) is left out, never cut.
  const int n = snprintf(out, 28, " %s\n", text);
  // snprintf returns the length it wanted to write, not what it wrote: 27 for a four-digit year,
  // 28 for a five-digit one, which no longer fits.
  if (n < 0 || n >= 28) out[0] = '\0';
}

// The caller provides at least 40 bytes. Runs of zeros are not shortened, so the loopback address
// reads 0:0:0:0:0:0:0:1.
QRX_EXPORT char* printIPv6(const unsigned char* addr, char* out) {
  uint16_t g[8];
  // Copied rather than cast, because the address bytes need not be aligned for 16-bit reads.
  memcpy(g, addr, 16);
  // Eight groups of at most four digits and seven colons: 39 characters.
  snprintf(out, 40, "%x:%x:%x:%x:%x:%x:%x:%x", ntohs(g[0]), ntohs(g[1]), ntohs(g[2]), ntohs(g[3]),
          ntohs(g[4]), ntohs(g[5]), ntohs(g[6]), ntohs(g[7]));
  return out;
}

void CopyErrorMessageToExitStructure(int code, EXITPARAM* ep) {
  sockt::CopyErrorMessage(code, ep);
}

}  // extern "C"

namespace sockt {

// Codes count from 1 and the table from 0, so code 9 gives The_command_line_is_invalid; 0 or 12
// gives the unspecified text. The result is never null. A new text also needs the bound of 11
// raised.
const char* CodeText(int code) {
  static const char* const kTexts[] = {
      "ERROR_could_not_initialize_WSA_subsystem",
      "Timeout_on_waiting_for_data_to_come",
      "A_socket_error",
      "Cannot_open_a_socket",
      "Cannot_connect_to_remote_machine",
      "No_more_memory_available",
      "Something_went_wrong_when_starting_the_server",
      "Server_mode_is_allowed_only_when_called_from_Event_Server",
      "The_command_line_is_invalid",
      "The_command_line_specified_an_invalid_host_name",
      "The_command_line_specified_an_invalid_service_name"};
  if (code >= 1 && code <= 11) return kTexts[code - 1];
  return "An_unspecified_error";
}

// The exit structure gets the code negated: 9 becomes an nReturn of -9.
void CopyErrorMessage(int code, EXITPARAM* ep) {
  if (ep == nullptr) return;
  ExitParamSetMessage(ep, CodeText(code));
  ep->nReturn = -code;
}

// Sets the general text and nReturn first, then replaces the text when a reason is known; a
// missing value takes precedence over refusedWhy. With code 9 and -PORT left without a value, the
// text becomes The_command_line_is_invalid:_-PORT_has_no_value.
void CopyRefusal(int code, const AdapterParms& ap, EXITPARAM* ep) {
  CopyErrorMessage(code, ep);
  std::string why = !ap.missingOption.empty() ? ap.missingOption + " has no value" : ap.refusedWhy;
  if (why.empty()) return;
  // The code's texts are single words; the reason joins them as one.
  for (char& c : why) c = c == ' ' ? '_' : c;
  ExitParamSetMessage(ep, (std::string(CodeText(code)) + ":_" + why).c_str());
}

std::string TooLargeText() {
  return "Message_over_" + std::to_string(MaxMessageBytes()) + "_bytes_(ZN_SOCKET_MAX_MESSAGE_BYTES)";
}

const char* BadPrefixText() { return "ISIZED_length_prefix_below_its_own_4_bytes"; }

std::string OverBoundText() {
  return "Messages_held_from_peers_over_" + std::to_string(HeldBytes::Server().Limit()) +
         "_bytes_(ZN_SOCKET_MAX_HELD_BYTES)";
}

// Shares its return code with lack of memory, so only the text tells the two apart.
void CopyTooLargeMessage(EXITPARAM* ep) {
  if (ep == nullptr) return;
  ExitParamSetMessage(ep, TooLargeText().c_str());
  ep->nReturn = -kNoMemory;
}

std::string TimeString() {
  char buf[32];
  gettimestring(buf);
  return buf;
}

// The IPv4 address is kept in network byte order, so its bytes are printed as they lie in memory,
// without a swap.
std::string PeerText(const AdapterParms* ap) {
  char buf[64];
  if (ap->bIPv6) return printIPv6(ap->ip6Addr, buf);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&ap->ipAddr);
  snprintf(buf, sizeof buf, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return buf;
}

Conn::Conn() { vpiCriticalSectionInitialize(&lock); }
Conn::~Conn() { vpiCriticalSectionDestroy(&lock); }

// The list is swapped out and the hold zeroed, so a second call, such as the destructor's, finds
// nothing left to release.
void ReleaseTaken(AdapterParms* ap) {
  std::vector<SocketMessage*> taken;
  taken.swap(ap->taken);
  for (SocketMessage* m : taken) Delete(m);
  if (ap->runHold != 0) HeldBytes::Server().ReleaseForRun(ap->runHoldAccount, ap->account, ap->runHold);
  ap->runHold = 0;
  ap->runHoldAccount.reset();
}

AdapterParms::AdapterParms() : account(std::make_shared<RoomAccount>()) {}

// GiveBack comes last in the body, while the account still exists: members are destroyed only
// after it.
AdapterParms::~AdapterParms() {
  DeleteList(pMessageList);
  ReleaseTaken(this);
  std::free(pPartialBuf);
  Delete(pPartialMsg);
  HeldBytes::Server().GiveBack(this);
}

}  // namespace sockt
