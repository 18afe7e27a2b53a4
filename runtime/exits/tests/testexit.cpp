// A small exit library for the exit tests: a library exit that upper-cases
// its data, one that fails, one that leaves the record alone, and an adapter
// whose GET delivers numbered bursts and whose PUT appends to a file, both
// asking for a clean-up call and writing "commit" or "rollback <code>" to a
// log named on their command line when it comes.
// Command line of the adapter: "-n <bursts> -log <file> [-out <file>] [-failcommit]".
// EndProbe is a library exit that gives its thread per-thread state with a
// clean-up at thread end, as a TLS library does (see below).
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "exitparam.h"
#include "qrx_export.h"

namespace {

std::string Option(const char* cmd, const std::string& name) {
  std::string s = cmd ? cmd : "";
  size_t at = s.find(name + " ");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  size_t end = s.find(' ', at);
  return s.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool Flag(const char* cmd, const char* name) { return cmd && std::strstr(cmd, name) != nullptr; }

void Append(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
}

void Returned(EXITPARAM* ep, const std::string& data) {
  char* buf = static_cast<char*>(std::calloc(data.size() + 1, 1));
  std::memcpy(buf, data.data(), data.size());
  ep->lpDataFromApp = buf;
  ep->dwFromLen = uint32_t(data.size());
}

// The clean-up call of the adapter: commit on 0, roll back otherwise.
void Settle(EXITPARAM* ep) {
  std::string log = Option(ep->lpszCmdLine, "-log");
  if (ep->nReturn == 0) {
    Append(log, std::string("commit ") + (ep->bSource ? "get" : "put") + "\n");
    if (Flag(ep->lpszCmdLine, "-failcommit")) {
      ep->nReturn = -7;
      ExitParamSetMessage(ep, "commit failed");
      return;
    }
  } else {
    Append(log, "rollback " + std::to_string(ep->nReturn) + "\n");
  }
  std::free(ep->lpv);
  ep->lpv = nullptr;
  ep->nReturn = 0;
}

// The thread-end probe. The per-thread clean-up of a thread that called
// EndProbe waits (at most 3 s) for the library's own clean-up to begin, then
// counts itself done; the library's clean-up (at unload or process exit)
// writes how many threads were still ending to the file that
// QRX_TEST_END_PROBE named at the first call. "ending=0" means every such
// thread had ended before the process cleaned up.
std::atomic<int> gThreadsEnding{0};
std::atomic<bool> gLibraryEnding{false};
pthread_key_t gEndKey;
std::once_flag gEndKeyOnce;
char gEndReport[512] = "";

void ThreadEnds(void*) {
  for (int i = 0; i < 300 && !gLibraryEnding.load(); ++i) usleep(10 * 1000);
  gThreadsEnding.fetch_sub(1);
}

struct EndProbeReport {
  ~EndProbeReport() {
    gLibraryEnding.store(true);
    if (gEndReport[0] == '\0') return;
    if (FILE* f = std::fopen(gEndReport, "w")) {
      std::fprintf(f, "ending=%d\n", gThreadsEnding.load());
      std::fclose(f);
    }
  }
} gEndProbeReport;

}  // namespace

extern "C" {

// Hands its data back unchanged; see the probe above.
QRX_EXPORT void EndProbe(EXITPARAM* ep) {
  std::call_once(gEndKeyOnce, [] {
    pthread_key_create(&gEndKey, ThreadEnds);
    const char* report = std::getenv("QRX_TEST_END_PROBE");
    std::snprintf(gEndReport, sizeof gEndReport, "%s", report ? report : "");
  });
  if (pthread_getspecific(gEndKey) == nullptr) {
    pthread_setspecific(gEndKey, &gEndKey);
    gThreadsEnding.fetch_add(1);
  }
  Returned(ep, std::string(static_cast<const char*>(ep->lpDataToApp ? ep->lpDataToApp : ""),
                           ep->lpDataToApp ? ep->dwToLen : 0));
  ep->nReturn = 0;
}

QRX_EXPORT void UpperExit(EXITPARAM* ep) {
  std::string data(static_cast<const char*>(ep->lpDataToApp ? ep->lpDataToApp : ""),
                   ep->lpDataToApp ? ep->dwToLen : 0);
  for (char& c : data) c = char(std::toupper(static_cast<unsigned char>(c)));
  Returned(ep, data);
  ep->nReturn = 0;
}

QRX_EXPORT void FailExit(EXITPARAM* ep) {
  ep->nReturn = -5;
  ExitParamSetMessage(ep, "failing exit");
}

QRX_EXPORT void TouchExit(EXITPARAM*) {}

// A PUT that refuses its data with a reason, set as "-say <how>" asks:
// "whole" gives a reason longer than the record's field through the
// header's setter; "direct" writes the field itself, as a library built
// against the record alone does; "rewritten" does the first and then the
// second, so that the field no longer begins the long text.
QRX_EXPORT void RefusePut(EXITPARAM* ep) {
  if (ep->bCleanup) return Settle(ep);
  const std::string how = Option(ep->lpszCmdLine, "-say");
  std::string whole = "refused by the test exit:";
  for (int i = 0; whole.size() < 150; ++i) whole += " word" + std::to_string(i);
  whole += " END-OF-REASON";
  ep->nReturn = -6;
  if (how == "whole" || how == "rewritten") ExitParamSetMessage(ep, whole.c_str());
  if (how == "direct" || how == "rewritten")
    std::snprintf(ep->szErrMsg, EXITPARAM_MSG_MAX + 1, "%s", "written directly by a library of its own");
}

// A library that lets C++ exceptions out of its exits: a rule exit and an
// adapter GET that throw, as a faulty user library would.
QRX_EXPORT void ThrowExit(EXITPARAM*) { throw std::runtime_error("user exit threw on its record"); }

QRX_EXPORT void ThrowGet(EXITPARAM* ep) {
  if (ep->bCleanup) return Settle(ep);
  throw std::out_of_range("user adapter threw on its get");
}

QRX_EXPORT void BurstGet(EXITPARAM* ep) {
  if (ep->bCleanup) return Settle(ep);
  int* count = static_cast<int*>(ep->lpv);
  if (count == nullptr) count = static_cast<int*>(std::calloc(1, sizeof(int)));
  ep->lpv = count;
  int total = std::atoi(Option(ep->lpszCmdLine, "-n").c_str());
  // "-empty k": burst k is one empty record (an empty message); "-silent k":
  // from burst k on nothing comes, not even a record, yet more is promised.
  const int empty = std::atoi(Option(ep->lpszCmdLine, "-empty").c_str());
  const int silent = std::atoi(Option(ep->lpszCmdLine, "-silent").c_str());
  ++*count;
  const bool nothing = *count == empty || (silent != 0 && *count >= silent);
  Returned(ep, nothing ? std::string() : "burst " + std::to_string(*count) + "\n");
  ep->dwRecords = silent != 0 && *count >= silent ? 0 : 1;
  ep->bBurst = *count < total ? 1 : 0;
  ep->bCleanup = 1;
  ep->nReturn = 0;
  Append(Option(ep->lpszCmdLine, "-log"), "get " + std::to_string(*count) + "\n");
}

// A GET that keeps its map waiting, as a receive with nothing to receive
// yet does: it hands over "released\n" once the file named by
// "-release <path>" exists (waiting at most 60 s).
QRX_EXPORT void WaitGet(EXITPARAM* ep) {
  if (ep->bCleanup) {
    ep->nReturn = 0;
    return;
  }
  const std::string release = Option(ep->lpszCmdLine, "-release");
  for (int i = 0; i < 6000 && access(release.c_str(), F_OK) != 0; ++i) usleep(10 * 1000);
  Returned(ep, "released\n");
  ep->bBurst = 0;
  ep->nReturn = 0;
}

// A GET that hands its data over in a file named in szFile ("-file <path>").
QRX_EXPORT void FileGet(EXITPARAM* ep) {
  if (ep->bCleanup) return Settle(ep);
  std::string path = Option(ep->lpszCmdLine, "-file");
  Append(path, "data from a file\n");
  std::snprintf(ep->szFile, sizeof ep->szFile, "%s", path.c_str());
  ep->bBurst = 0;
  ep->nReturn = 0;
}

QRX_EXPORT void FilePut(EXITPARAM* ep) {
  if (ep->bCleanup) return Settle(ep);
  std::string data(static_cast<const char*>(ep->lpDataToApp ? ep->lpDataToApp : ""),
                   ep->lpDataToApp ? ep->dwToLen : 0);
  Append(Option(ep->lpszCmdLine, "-out"), data);
  ep->bCleanup = 1;
  ep->nReturn = 0;
}

}  // extern "C"

#ifdef EXITS_AS_MAIL_ADAPTER
// Built a second time as a stand-in of the e-mail adapter's library, so that
// rule GET and PUT functions naming that adapter reach these entries.
extern "C" {
// "-file <path>" hands the data over in a file, as FileGet does.
QRX_EXPORT void GetMail(EXITPARAM* ep) { Option(ep->lpszCmdLine, "-file").empty() ? BurstGet(ep) : FileGet(ep); }
QRX_EXPORT void PutMail(EXITPARAM* ep) { FilePut(ep); }
}
#endif
