// A small exit library for the exit tests: a library exit that upper-cases
// its data, one that fails, one that leaves the record alone, and an adapter
// whose GET delivers numbered bursts and whose PUT appends to a file, both
// asking for a clean-up call and writing "commit" or "rollback <code>" to a
// log named on their command line when it comes.
// Command line of the adapter: "-n <bursts> -log <file> [-out <file>] [-failcommit]".
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace

extern "C" {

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

QRX_EXPORT void BurstGet(EXITPARAM* ep) {
  if (ep->bCleanup) return Settle(ep);
  int* count = static_cast<int*>(ep->lpv);
  if (count == nullptr) count = static_cast<int*>(std::calloc(1, sizeof(int)));
  ep->lpv = count;
  int total = std::atoi(Option(ep->lpszCmdLine, "-n").c_str());
  ++*count;
  Returned(ep, "burst " + std::to_string(*count) + "\n");
  ep->bBurst = *count < total ? 1 : 0;
  ep->bCleanup = 1;
  ep->nReturn = 0;
  Append(Option(ep->lpszCmdLine, "-log"), "get " + std::to_string(*count) + "\n");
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
QRX_EXPORT void GetMail(EXITPARAM* ep) { BurstGet(ep); }
QRX_EXPORT void PutMail(EXITPARAM* ep) { FilePut(ep); }
}
#endif
