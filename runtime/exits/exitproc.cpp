// The exit callback and its dispatcher (see exitproc.h). The callback works
// on a private copy of the exit text with room for alias resolution, reports
// the function's start and end for the run's activity, and turns the texts
// the engine gives into what each handler expects: the function-library
// path, an absolute file name for GET and PUT without an adapter.
#include "runtime/exits/exitproc.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/qresname.h"
#include "platform/tavradpt.h"
#include "runtime/exits/exitlib.h"
#include "runtime/exits/exitsupport.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/sysreason.h"
#include "runtime/cardio/resalias.h"
#include "runtime/cardio/statuscodes.h"
#include "runtime/cardio/tavrio_internal.h"

using qrx::exits::SetNotFound;

namespace {

// Spare bytes kept behind a text so that alias resolution can lengthen it in place. Capacity()
// promises them, the buffers built here reserve them, and DoResAliasExits takes them off dwToLen
// again, so all three must use the same value.
constexpr size_t kSlack = 256;
constexpr size_t kPathMax = 260;
// Byte position of the schema pointer inside the lpInternal block when ep->lpv is set; without lpv
// the pointer is read from the start of the block.
constexpr size_t kSchemaOffset = 360;

struct Reported {
  int kind;
  int adapter;
};

// For GET and PUT the adapter is looked up from the text, so the aliases in it must be resolved
// first. Adapter 0 makes TavrExitProc treat a GET or PUT argument as a file name.
Reported ReportedOf(uint16_t type, const char* text) {
  switch (type) {
    case EXIT_TYPE_LIBRARY: return {2, 6};
    case EXIT_TYPE_QUERY: return {1, 6};
    case EXIT_TYPE_RUN: return {3, 0};
    case EXIT_TYPE_DBQUERY: return {4, 5};
    case EXIT_TYPE_DBLOOKUP: return {5, 5};
    case EXIT_TYPE_GET: return {1, GetAdptFromString(text, ADPT_NAME_SHORT)};
    case EXIT_TYPE_PUT: return {2, GetAdptFromString(text, ADPT_NAME_SHORT)};
    case EXIT_TYPE_VALIDATOR: return {6, 6};
    case EXIT_TYPE_FUNCTION_LIBRARY: return {2, 6};
    case 10: return {2, 6};
    default: return {0, 0};
  }
}

// Source and target are the same buffer, so the result replaces the text. The failure code is
// dropped: callers carry on with whatever the buffer then holds.
void Resolve(HRESALIAS table, const char* context, char* text, uint32_t capacity,
             uint16_t* type) {
  uint16_t failure = 0;
  ResolveCommandLineAlias(table, context, text, text, nullptr, &capacity, type, &failure);
}

// Promises the resolver 256 bytes beyond the text, 259 for "abc", so the buffer behind the pointer
// must really be that large. This also binds callers who pass in an arg or a schema.
uint32_t Capacity(const char* text) { return uint32_t((text ? std::strlen(text) : 0) + kSlack); }

// "lib->fn" under the home directory's function_libs folder. The library
// part is one file name: a text that would climb out of the folder, or one
// without a function part, is refused.
bool FunctionLibraryPath(const char* text, std::string* path, std::string* func) {
  // With a home of /qrx, "calc->add" gives the path /qrx/function_libs/libcalc.so and the function
  // add. Copying one byte less than the zeroed buffer holds keeps the text terminated.
  char buf[kPathMax] = "";
  std::strncpy(buf, text, sizeof buf - 1);
  char* save = nullptr;
  const char* lib = strtok_r(buf, "->", &save);
  const char* fn = lib ? strtok_r(nullptr, "->", &save) : nullptr;
  if (lib == nullptr || fn == nullptr) {
    TAVR_DEBUG(0, "Function library text names no library and function: ", text);
    return false;
  }
  if (std::strchr(lib, '/') || std::strcmp(lib, ".") == 0 || std::strcmp(lib, "..") == 0) {
    TAVR_DEBUG(0, "Function library name refused (not a plain file name): ", lib);
    return false;
  }
  const char* home = std::getenv("QRX_HOME_DIR");
  *path = std::string(home ? home : "") + "/function_libs/lib" + lib + ".so";
  *func = fn;
  if (path->size() > kPathMax - 1) {
    TAVR_DEBUG(0, "Function library path too long: ", path->c_str());
    return false;
  }
  return true;
}

// The file name of a GET or PUT without an adapter, made absolute against
// the map's directory; false when it does not fit.
bool AbsoluteFileName(TavrIOState* st, const char* arg, std::vector<char>* out) {
  // With the map directory /maps, "in.txt" becomes "/maps/in.txt": 12 characters in a zero-filled
  // buffer of 269 bytes. The length is checked again after the directory is added, because the
  // prefix can push a fitting name past 260.
  std::string name = arg ? arg : "";
  if (name.size() > kPathMax) return false;
  if (name.empty() || name[0] != '/') {
    MAPSTORUN* m = qrx::cardio::MapOf(st);
    name = std::string(m ? m->szMapDir : "") + "/" + name;
  }
  if (name.size() > kPathMax) return false;
  out->assign(name.begin(), name.end());
  out->resize(name.size() + kSlack + 1, '\0');
  return true;
}

// A validator's returned text, trimmed of trailing line ends and blanks.
void TrimReturnedText(EXITPARAM* ep) {
  if (ep->nReturn == 0 || ep->dwFromLen == 0 || ep->lpDataFromApp == nullptr) return;
  // One zero byte more than the data, so strlen below stays inside the copy even if the returned
  // bytes have no terminator. dwFromLen keeps its old value, which the copy still covers.
  char* copy = static_cast<char*>(std::calloc(size_t(ep->dwFromLen) + 1, 1));
  if (copy == nullptr) return;
  std::memcpy(copy, ep->lpDataFromApp, ep->dwFromLen);
  size_t n = std::strlen(copy);
  while (n > 1 && (copy[n - 1] == '\n' || copy[n - 1] == '\r' || copy[n - 1] == ' ')) copy[--n] = '\0';
  // Released only once the copy exists; when calloc fails the untrimmed text stays. The buffer in
  // lpDataFromApp must therefore come from the malloc family.
  std::free(ep->lpDataFromApp);
  ep->lpDataFromApp = copy;
}

// A refused card's trace starts with the status line the engine reports
// anyway; the parser's first message (with its line and column) is the
// line after it. Kept for the run's report, which otherwise only has the
// status.
void NoteRefusal(const EXITPARAM* ep) {
  if (ep->nReturn >= 0 || ep->lpDataFromApp == nullptr || ep->dwFromLen == 0) return;
  const auto* data = static_cast<const char*>(ep->lpDataFromApp);
  std::string trace(data, strnlen(data, ep->dwFromLen));
  // "status\n12:3 bad tag\r\nmore" yields "12:3 bad tag"; a trace without any line end is used
  // whole.
  size_t from = trace.find('\n');
  from = from == std::string::npos ? 0 : from + 1;
  size_t to = trace.find('\n', from);
  std::string line = trace.substr(from, to == std::string::npos ? std::string::npos : to - from);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  constexpr size_t kMaxDetail = 400;  // one line of the report
  if (line.size() > kMaxDetail) line.resize(kMaxDetail);
  if (!line.empty()) qrx::runtime::NoteFunctionDetail(line);
}

int32_t ServeValidator(TavrIOState* st, uint16_t type, char* arg, EXITPARAM* ep) {
  // Other types land here when their text is null, and get their remaining aliases resolved first.
  if (type != EXIT_TYPE_VALIDATOR) DoResAliasExits(st, type, nullptr, arg, ep);
  InvokeExternalParser(ep);
  int32_t result = ep->nReturn >= 0 ? 1 : 0;
  TrimReturnedText(ep);
  NoteRefusal(ep);
  return result;
}

}  // namespace

// Decides in TavrExitProcEx whether a text is loaded as a library or run as a shell command.
// "libx.so" and "libx.so.1.2" count as libraries; "run.so.sh", "tool.so -x" and a bare ".so" do
// not.
extern "C" int IsSharedObjectName(const char* text) {
  if (text == nullptr) return 0;
  std::string s = text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t slash = s.rfind('/');
  std::string base = slash == std::string::npos ? s : s.substr(slash + 1);
  if (base.size() > 3 && base.compare(base.size() - 3, 3, ".so") == 0) return 1;
  size_t at = base.rfind(".so.");
  if (at == std::string::npos || at == 0) return 0;
  std::string version = base.substr(at + 4);
  if (version.empty()) return 0;
  for (char c : version)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return 0;
  return 1;
}

extern "C" int32_t DoResAliasExits(TavrIOState* st, uint16_t type, char* text, char* arg,
                                   EXITPARAM* ep) {
  const char* context = nullptr;
  HRESALIAS table = RunAliasTable(qrx::cardio::RequestOf(st), &context);
  if (table != nullptr && type == EXIT_TYPE_VALIDATOR) {
    auto* block = static_cast<unsigned char*>(ep->lpInternal);
    if (block != nullptr) {
      char* schema = nullptr;
      // Copied as bytes, so the position in the block need not be aligned for a pointer.
      std::memcpy(&schema, block + (ep->lpv ? kSchemaOffset : 0), sizeof schema);
      uint16_t word = 0;
      if (schema != nullptr) Resolve(table, context, schema, Capacity(schema), &word);
    }
    if (ep->dwToLen != 0) ep->dwToLen -= kSlack;
    return 1;
  }
  if (table != nullptr) {
    uint16_t word = 0;
    if (text) Resolve(table, context, text, Capacity(text), &word);
    if (arg) {
      // Adapter 30 is the one case where resolving arg may also change the adapter: word goes in
      // as 30, and whatever it holds afterwards selects the name requested for text. That call is
      // given 128 bytes, so text needs at least that much room.
      bool typed = text && GetAdptFromString(text, ADPT_NAME_SHORT) == 30;
      word = typed ? 30 : 0;
      Resolve(table, context, arg, Capacity(arg), &word);
      if (typed && text) GetAdptString(text, word, ADPT_NAME_SHORT, 128, nullptr);
    }
    if ((type == EXIT_TYPE_QUERY || type == EXIT_TYPE_DBQUERY || type == EXIT_TYPE_DBLOOKUP) &&
        ep->lpDataToApp != nullptr) {
      auto* data = static_cast<char*>(ep->lpDataToApp);
      word = 0;
      // Here dwToLen, slack included, is the capacity, and the next line sets it to the real
      // length. 20 characters arrive as 276; if they resolve to 35, dwToLen becomes 35. The early
      // return matters: taking the slack off again would wrap the unsigned length.
      Resolve(table, context, data, ep->dwToLen, &word);
      ep->dwToLen = uint32_t(strnlen(data, ep->dwToLen));
      return 1;
    }
  }
  // 300 becomes 44. A nonzero length must include the slack, or the subtraction wraps; a RUN
  // length is left as it came.
  if (type != EXIT_TYPE_RUN && ep->dwToLen != 0) ep->dwToLen -= kSlack;
  return 1;
}

extern "C" int32_t DDEQuery(TavrIOState*, char*, char*, EXITPARAM*) { return 0; }

extern "C" int32_t TavrExitProc(TavrIOState* st, uint16_t type, char* text, char* arg,
                                EXITPARAM* ep) {
  if (ep == nullptr) return 0;
  if (type == EXIT_TYPE_VALIDATOR || text == nullptr) return ServeValidator(st, type, arg, ep);
  // Sized to match Capacity() plus a terminator. Only text is copied: arg is still resolved in the
  // caller's own buffer.
  std::vector<char> work(std::strlen(text) + kSlack + 1, '\0');
  std::memcpy(work.data(), text, std::strlen(text));
  DoResAliasExits(st, type, work.data(), arg, ep);
  // Taken after alias resolution, which may have changed the adapter name.
  Reported rep = ReportedOf(type, work.data());
  std::vector<char> ownArg;
  if (type == EXIT_TYPE_FUNCTION_LIBRARY) {
    std::string path, func;
    if (!FunctionLibraryPath(work.data(), &path, &func)) {
      SetNotFound(ep);
      return 0;
    }
    // The path ends in ".so", so TavrExitProcEx takes the library branch. arg now points into
    // ownArg, which is declared at function level to outlive the handler call.
    work.assign(path.begin(), path.end());
    work.resize(path.size() + kSlack + 1, '\0');
    ownArg.assign(func.begin(), func.end());
    ownArg.resize(func.size() + kSlack + 1, '\0');
    arg = ownArg.data();
  }
  if (rep.kind == 3 && std::strlen(text) > kPathMax) {
    ep->nReturn = kMapOpenMapFailed;
    return 0;
  }
  MAPSTORUN* m = qrx::cardio::MapOf(st);
  // The third argument is 1 for the start and 2 for the end. Every return after this point has to
  // report the end as well; the refusals above return before any start was reported.
  ReportAdapterEvent(rep.kind, 1, 1, 1, rep.adapter, 0, rep.kind == 3 ? work.data() : nullptr, m);
  if ((type == EXIT_TYPE_GET || type == EXIT_TYPE_PUT) && rep.adapter == 0) {
    if (!AbsoluteFileName(st, arg, &ownArg)) {
      ep->nReturn = EXITPARAM_RC_ADAPTER_NOT_FOUND;
      ExitParamSetMessage(ep, "Adapter not found");
      ReportAdapterEvent(rep.kind, 1, 2, 1, rep.adapter, ep->nReturn, nullptr, m);
      return 0;
    }
    arg = ownArg.data();
  }
  int32_t result = TavrExitProcEx(st, type, work.data(), arg, ep);
  ReportAdapterEvent(rep.kind, 1, 2, 1, rep.adapter, ep->nReturn,
                     rep.kind == 3 ? work.data() : nullptr, m);
  return result;
}

extern "C" int32_t TavrExitProcEx(TavrIOState* st, uint16_t type, char* text, char* arg,
                                  EXITPARAM* ep) {
  MAPSTORUN* m = qrx::cardio::MapOf(st);
  switch (type) {
    case EXIT_TYPE_LIBRARY:
    case EXIT_TYPE_FUNCTION_LIBRARY: {
      if (IsSharedObjectName(text)) return qrx::exits::CallLibraryExit(text, arg, ep);
      // Marks the map only while the shell command runs; library calls do not set it.
      if (m) m->wExitInProgress = type;
      int32_t ok = TavrExit(st, text, arg, ep);
      if (m) m->wExitInProgress = 0;
      // Replaces whatever code TavrExit left, so a command ending with a nonzero status is also
      // reported as adapter not found.
      if (!ok) SetNotFound(ep);
      return ok && ep->nReturn >= 0 ? 1 : 0;
    }
    case EXIT_TYPE_QUERY:
      if (!DDEQuery(st, text, arg, ep)) SetNotFound(ep);
      return 0;
    case EXIT_TYPE_RUN:
      return DoRunExit(st, text, arg, ep);
    case EXIT_TYPE_DBQUERY:
    case EXIT_TYPE_DBLOOKUP:
      return DoDatabaseFunction(st, type, text, arg, ep);
    case EXIT_TYPE_GET:
    case EXIT_TYPE_PUT:
      return DoAdapterFunction(st, type, text, arg, ep);
    // Type 10 ends here although ReportedOf has an entry for it, as does a validator passed in
    // directly.
    default:
      SetNotFound(ep);
      return 0;
  }
}
