// Every call of the product that creates, empties or renames a file over a
// name is listed here, by the function that makes it. A call that writes a
// file under a name a setting, a card, a map option or a command-line
// argument gives is decided by the one placement (sysio/placement.h,
// directly or through the opener of logs or the whole-file replacement,
// which call it) in its own function or one it meets. Every other call is
// listed with what it writes instead: a name the server makes itself, its
// own bookkeeping, a descriptor it holds. Each function's calls are
// counted: a new call fails this test until it is listed, even in a
// function or file that calls the placement for another write, and a
// listed function that stops calling the placement fails it too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/code_text.h"

namespace {

namespace fs = std::filesystem;

// Each function of the product that creates, empties or renames a file,
// with how many such calls it makes: `placed` of them write a name from
// outside and are decided by the placement, which the function calls (or
// a function of its file that it calls, or `decidedIn`: a function that
// decides and calls it, or that it calls to make the file); `own` of them
// write what no outside name chose, as `what` says. A call added to a
// function changes its count and fails until it is listed here: a
// placement call elsewhere in the function or its file passes no other
// write.
struct Writer {
  const char* file;
  const char* function;  // as its definition names it; "" for text outside every function
  int placed;
  int own;
  const char* what;
  const char* decidedIn = nullptr;  // "<file> <function>" that calls it, or that it calls
};

// The card layer's create, which places what it makes or empties.
const char kTavrCreat[] = "runtime/cardio/tavrio_open.cpp tavrCreat";

const Writer kWriters[] = {
    {"adapters/common/logfile.cpp", "OpenLogFile", 1, 0, "adapter traces and audit logs"},
    {"adapters/socket/tracefile.cpp", "Trace::Open", 1, 0, "the socket adapter's trace"},
    {"adapters/oracle_queue/dequeue.cpp", "CTaqAdapter::_DoBackup", 1, 0, "the queue adapter's backup copy"},
    {"adapters/email/memfile.cpp", "TruncateStream", 0, 1, "cuts its own open scratch file"},
    {"adapters/email/senddriver.cpp", "OpenWorkFile", 0, 1, "a fresh temporary for a message"},
    {"launcher/record/reportlog.cpp", "LLogStartAnew", 1, 0, "the last start's report log, emptied once opened"},
    {"launcher/record/reportlog.cpp", "LLogCommit", 1, 0, "the report log, judged again on its descriptor and emptied"},
    {"launcher/monitor/statusfifo.cpp", "makeFifo", 0, 1, "the status FIFO in the server's own temporary folder"},
    {"launcher/lifecycle/homelock.cpp", "WriteLockFile", 0, 1, "the home's lock, a name kept for bookkeeping"},
    {"launcher/lifecycle/homelock.cpp", "LockHomeOrExit", 0, 1, "the home's lock, a name kept for bookkeeping"},
    {"launcher/lifecycle/mainloop.cpp", "OpenExitStatusFile", 0, 1,
     "the exit status file, a name kept for bookkeeping"},
    {"launcher/lifecycle/mainloop.cpp", "updateLExitStatFile", 0, 1, "the exit status file it holds open"},
    {"launcher/lifecycle/startup.cpp", "makePidFile", 0, 1, "the PID file in the home"},
    {"platform/coreapi/map_run.cpp", "MapRun::OpenOutput", 0, 1,
     "the open flags of a card, handed to the run's I/O table (tavrio_open places it)"},
    {"platform/coreapi/map_run.cpp", "MapRun::OpenTrace", 0, 1,
     "the open flags of a trace, handed to the run's I/O table (tavrio_open places it)"},
    {"platform/qdq/dbcommon.cpp", "DBCreateFile", 0, 1,
     "the database utility's file entry, which no product code calls (qtsmaker writes through WriteAtomically)"},
    {"platform/kx/engine.cpp", "Engine::SetDefault", 1, 0, "the queue engine's default queue manager file"},
    {"platform/kx/kxqmd.cpp", "main", 2, 1, "the daemon's pid and port files; its lock in its home"},
    {"platform/qrixpi/lcreat.cpp", "_lcreat", 0, 2,
     "the platform's create for code that names its own files, as open(2); no product code calls it"},
    {"platform/qrixpi/objstreams.cpp", "vpiStreamToFile", 2, 0, "a card's backup written from an adapter's stream"},
    {"platform/qrixpi/trace.cpp", "CVpiTrace::Open", 1, 0, "traces of the platform classes"},
    {"runtime/cardio/tavrio_close.cpp", "", 0, 1, "the definition of tavrRename"},
    {"runtime/cardio/tavrio_close.cpp", "tavrRename", 0, 1,
     "puts an input's copy back over that input, the name the run read"},
    {"runtime/cardio/tavrio_open.cpp", "", 0, 1, "the definition of tavrCreat"},
    {"runtime/cardio/tavrio_open.cpp", "SpecOf", 2, 0, "the open flags of card files and backups",
     "runtime/cardio/tavrio_open.cpp OpenDescriptor"},
    {"runtime/cardio/tavrio_open.cpp", "OpenDescriptor", 3, 0, "card files and backups made by name"},
    {"runtime/cardio/tavrio_open.cpp", "CreateFile", 3, 0,
     "card files, backups, traces and audit logs made or emptied, an emptying judged as a placement"},
    {"runtime/cardio/tavrio_table.cpp", "", 0, 1, "the definition of tavrTruncate"},
    {"runtime/cardio/tavrio_table.cpp", "tavrTruncate", 0, 1, "cuts an open card or log to the length the run wrote"},
    {"runtime/filelock/pidfiles.cpp", "WritePlaceholder", 0, 1,
     "the resource registry's own files in its temporary folder"},
    {"runtime/filelock/pidfiles.cpp", "RemoveOwnRecord", 0, 1,
     "the resource registry's own files in its temporary folder"},
    {"runtime/filelock/pidfiles.cpp", "tavrIOCopyFile", 0, 1,
     "the resource registry's own files in its temporary folder"},
    {"runtime/filelock/shmidfile.cpp", "TruncateIdFile", 0, 1,
     "the resource registry's own files in its temporary folder"},
    {"runtime/filelock/shmidfile.cpp", "tavrResetCurrShmFiles", 0, 1,
     "the resource registry's own files in its temporary folder"},
    {"runtime/filelock/shmretire.cpp", "ResetSlotCopy", 0, 1,
     "the resource registry's own files in its temporary folder"},
    {"runtime/filelock/shmview.cpp", "WriteDump", 0, 1, "the resource registry's own files in its temporary folder"},
    {"runtime/exits/cmdexit.cpp", "WriteTempFile", 0, 1, "a fresh temporary for a command exit's data"},
    {"runtime/exits/rulefuncs.cpp", "WriteWhole", 1, 0, "a rule's PUT target, replaced whole"},
    {"runtime/commandrun/appendlock.cpp", "OpenLockFile", 0, 1, "its lock file, under a name kept for bookkeeping"},
    {"runtime/commandrun/appendundo.cpp", "MoveTailDown", 0, 1, "cuts back its own append"},
    {"runtime/commandrun/appendundo.cpp", "SetAside", 0, 2, "undo records under names kept for bookkeeping"},
    {"runtime/commandrun/appendundo.cpp", "TakeOutAppend", 0, 2, "cuts back its own append"},
    {"runtime/commandrun/auditlog.cpp", "DoAuditLogTrailer", 0, 1, "cuts the audit log it wrote to its own length"},
    {"runtime/commandrun/auditlog.cpp", "KeepBeside", 0, 1,
     "cuts the audit log it wrote to its own length before it takes a fresh name beside its final file"},
    {"runtime/commandrun/auditlog.cpp", "OpenTraceFile", 1, 0, "a map's trace at every RUN depth"},
    {"runtime/commandrun/cardbackup.cpp", "OpenBackup", 1, 0, "a card's backup", kTavrCreat},
    {"runtime/commandrun/cardbackup.cpp", "EnsureBackupOpen", 1, 0, "a card's backup beside a name it may not take",
     kTavrCreat},
    {"runtime/commandrun/cardcleanup.cpp", "PlaceShadow", 0, 1, "an input's copy back over the input (tavrRename)"},
    {"runtime/commandrun/cardoverrides.cpp", "CopyShadowFile", 1, 0, "an input's copy beside the input", kTavrCreat},
    {"runtime/commandrun/outputplacement.cpp", "CutBack", 0, 1, "cuts back its own append, by identity"},
    {"runtime/commandrun/outputplacement.cpp", "UndoOne", 0, 4, "puts back what it placed, by identity"},
    {"runtime/commandrun/outputplacement.cpp", "KeepUnder", 0, 1,
     "a replaced target's copy under a fresh name of its own"},
    {"runtime/commandrun/placementrecovery.cpp", "CutBack", 0, 1,
     "cuts back what the placement journal recorded, by identity"},
    {"runtime/commandrun/placementrecovery.cpp", "PutBackReplaced", 0, 1,
     "puts back what the placement journal recorded, by identity"},
    {"runtime/commandrun/rundriver.cpp", "OpenAudit", 1, 0, "a map's audit log", kTavrCreat},
    {"runtime/foundation/debuglog.cpp", "PositionForRecord", 0, 1, "cuts its own open debug record"},
    {"runtime/foundation/logfiles.cpp", "OwnFileSpec", 0, 1,
     "the open flags of the runtime's own files in its temporary folder, and of its logs (OpenLog places them)"},
    {"runtime/foundation/semidfile.cpp", "SemIdFile::Write", 0, 1,
     "the semaphore id file in the server's temporary folder"},
    {"runtime/foundation/semidfile.cpp", "SemIdFile::Clear", 0, 1,
     "the semaphore id file in the server's temporary folder"},
    {"runtime/foundation/sigsafe.cpp", "DebugRecord", 0, 1, "crash records, written from a signal handler"},
    {"runtime/foundation/strutil.cpp", "UniqueSystemName", 0, 1, "a fresh temporary"},
    {"runtime/hostapi/listeners.cpp", "WriteTemplate", 0, 1, "a fresh scratch file of a listener"},
    {"tools/qslwrite/qslwriter.cpp", "QslFile::Write", 1, 0, "qslwrite's system file"},
    {"tools/qtsmaker/dbqts.cpp", "BuildDBTreeScript", 1, 0, "qtsmaker's script"},
    {"xmlcard/run_log.cpp", "QrixXMLLogger::QrixXMLLogger", 2, 0, "the XML card layer's run log"},
};

// How a file is created, emptied or renamed over a name.
const char* const kWrites =
    R"(\.Rename\(|->Rename\(|\bRenameFile\(|\bWriteAtomically\(|\bTruncateFile\(|\btavrRename\(|\bpfnRename\(|)"
    R"(\btruncate\s*=\s*!?(true|empty|fresh|append)|\btruncate\s*=\s*\(|\bO_TRUNC\b|\bftruncate\(|\bcreate\s*=\s*true|)"
    R"(\bO_CREAT\b|\bCreateTemporary\(|\bMakeFifo\(|\bLinkFile\(|->Link\(|\.Link\(|\btavrTruncate\(|\btavrCreat\()";
// The placement, or a sink that calls it.
const char* const kPlacement =
    R"(\bsysio::(PlacementProblem|PlacementProblemAt|PlacementProblemOf|PlacementProblemAsSeen|PlaceByRename|)"
    R"(PlaceByRenameAt|OpenLog|OpenLogAt|OpenLogStream|LogProblemNow|WriteAtomically)\()";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Product sources outside sysio/ (the placement and the layer it lies in),
// without comments and string literals.
std::map<std::string, std::string> ProductCode() {
  std::map<std::string, std::string> files;
  const fs::path root = QRX_SOURCE_DIR;
  for (const char* top : {"adapters", "base", "launcher", "platform", "runtime", "tools", "xmlcard"}) {
    for (auto it = fs::recursive_directory_iterator(root / top); it != fs::recursive_directory_iterator(); ++it) {
      const std::string leaf = it->path().filename().string();
      if (it->is_directory() && (leaf == "tests" || leaf == "bench" || leaf == "fuzz")) {
        it.disable_recursion_pending();
        continue;
      }
      const std::string ext = it->path().extension().string();
      if (!it->is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".cc")) continue;
      files[fs::relative(it->path(), root).string()] =
          qrx::test::CodeText(ReadAll(it->path()), qrx::test::Literals::kSpace, nullptr);
    }
  }
  return files;
}

// A function's body in a source's code text: from its '{' to its '}', and
// the name its definition gives it.
struct Body {
  size_t begin, end;
  std::string name;
};

// `text` with `word` and the balanced "(...)" after it gone, wherever it stands.
std::string WithoutCalls(std::string text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
    size_t i = text.find('(', at);
    if (i == std::string::npos) break;
    int depth = 0;
    for (; i < text.size(); ++i) {
      depth += text[i] == '(' ? 1 : text[i] == ')' ? -1 : 0;
      if (depth == 0 && text[i] == ')') break;
    }
    text.erase(at, i + 1 - at);
  }
  return text;
}

// The name of the function whose definition `text` begins (the text since
// the last ';', '{' or '}' outside every function), or nullopt when it
// begins no function (a namespace, a class, extern "C", an initializer).
// Preprocessor lines and attributes in it are passed over.
std::optional<std::string> FunctionNamed(const std::string& text) {
  std::string head;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] != '#')
      head += line + "\n";
  head = WithoutCalls(head, "__attribute__");
  if (std::regex_search(head, std::regex(R"(^\s*namespace\b)"))) return std::nullopt;
  int angles = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '=' && angles == 0) return std::nullopt;
    if (c == '<') ++angles;
    if (c == '>' && angles > 0 && (i == 0 || head[i - 1] != '-')) --angles;
    if (c != '(' || angles != 0) continue;
    std::smatch name;
    const std::string before = head.substr(0, i);
    static const std::regex kName(R"(((?:[\w~]+::)*(?:operator\s*[^\s\w(]+|~?\w+))\s*$)");
    return std::regex_search(before, name, kName) ? name[1].str() : std::string();
  }
  return std::nullopt;
}

// The bodies of the functions defined in `code` (outermost only: a lambda
// or a local class is part of the function that holds it).
std::vector<Body> FunctionBodies(const std::string& code) {
  std::vector<Body> bodies;
  struct Open {
    size_t at;
    std::optional<std::string> function;
  };
  std::vector<Open> open;
  size_t headFrom = 0;
  auto inFunction = [&] {
    return std::any_of(open.begin(), open.end(), [](const Open& o) { return o.function.has_value(); });
  };
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c != '{' && c != '}' && c != ';') continue;
    if (c == '{') {
      open.push_back({i, inFunction() ? std::nullopt : FunctionNamed(code.substr(headFrom, i - headFrom))});
    } else if (c == '}' && !open.empty()) {
      const Open o = open.back();
      open.pop_back();
      if (o.function && !inFunction()) bodies.push_back({o.at, i, *o.function});
    }
    if (!inFunction()) headFrom = i + 1;
  }
  return bodies;
}

// The last part of a qualified name (what a call spells).
std::string Unqualified(const std::string& name) {
  const size_t colons = name.rfind("::");
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

bool Calls(const std::string& text, const std::string& function) {
  return !function.empty() && std::regex_search(text, std::regex("\\b" + Unqualified(function) + "\\s*\\("));
}

// How far a decision may lie from a write: the function itself, a helper
// of its file it calls, and that helper's own (an open that judges through
// a look of its file). A write whose decision lies deeper, behind an open
// that serves other writes too, is no longer decided by it for certain.
constexpr int kDecisionDepth = 2;

// Whether the function `name` of the file `code` calls the placement, itself
// or through functions of its file that it calls, at most `depth` deep.
bool Places(const std::string& code, const std::vector<Body>& bodies, const std::string& name,
            std::set<std::string>* seen, int depth = kDecisionDepth) {
  if (!seen->insert(name).second) return false;
  static const std::regex kPlaces(kPlacement);
  for (const Body& b : bodies) {
    if (b.name != name) continue;
    const std::string text = code.substr(b.begin, b.end - b.begin);
    if (std::regex_search(text, kPlaces)) return true;
    if (depth == 0) continue;
    for (const Body& other : bodies) {
      std::set<std::string> below = *seen;
      if (other.name != name && Calls(text, other.name) && Places(code, bodies, other.name, &below, depth - 1))
        return true;
    }
  }
  return false;
}

// The creates, empties and renames of each function of `code`, by name
// ("" for those outside every function).
std::map<std::string, int> WritesByFunction(const std::string& code, const std::vector<Body>& bodies) {
  static const std::regex kWritten(kWrites);
  std::map<std::string, int> writes;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), kWritten); it != std::sregex_iterator(); ++it) {
    const size_t at = static_cast<size_t>(it->position());
    std::string function;
    for (const Body& b : bodies)
      if (b.begin < at && at < b.end) function = b.name;
    ++writes[function];
  }
  return writes;
}

TEST(PlacementSites, EveryCreateEmptyOrRenameIsListedWithItsFunction) {
  const auto code = ProductCode();
  std::map<std::pair<std::string, std::string>, const Writer*> listed;
  for (const Writer& w : kWriters) listed[{w.file, w.function}] = &w;
  for (const auto& [file, text] : code) {
    const std::vector<Body> bodies = FunctionBodies(text);
    for (const auto& [function, count] : WritesByFunction(text, bodies)) {
      const auto found = listed.find({file, function});
      if (found == listed.end()) {
        ADD_FAILURE() << file << ": " << (function.empty() ? "text outside every function" : function) << " makes "
                      << count << " create, empty or rename call(s): list it with how many write a name from "
                      << "outside (through sysio/placement.h) and how many a name of its own, saying what";
        continue;
      }
      const Writer& w = *found->second;
      EXPECT_EQ(count, w.placed + w.own) << file << ": " << function << " (" << w.what << ") has a call more or less "
                                         << "than listed: say how the new one is placed";
      listed.erase(found);
    }
  }
  for (const auto& [where, w] : listed)
    ADD_FAILURE() << "a listed writer is gone: " << where.first << " " << where.second << " (" << w->what << ")";
}

TEST(PlacementSites, EveryPlacedCallIsDecidedByThePlacement) {
  const auto code = ProductCode();
  for (const Writer& w : kWriters) {
    if (w.placed == 0) continue;
    SCOPED_TRACE(std::string(w.file) + " " + w.function);
    const auto found = code.find(w.file);
    ASSERT_NE(found, code.end());
    const std::vector<Body> bodies = FunctionBodies(found->second);
    std::set<std::string> seen;
    if (w.decidedIn == nullptr) {
      EXPECT_TRUE(Places(found->second, bodies, w.function, &seen)) << w.function << " writes " << w.what
                                                                  << " without the placement";
      continue;
    }
    // Decided by another function: one that calls this one, or that this
    // one calls to make the file.
    const std::string decider = w.decidedIn;
    const std::string deciderFile = decider.substr(0, decider.find(' '));
    const std::string deciderName = decider.substr(decider.find(' ') + 1);
    const auto other = code.find(deciderFile);
    ASSERT_NE(other, code.end()) << decider;
    const std::vector<Body> otherBodies = FunctionBodies(other->second);
    EXPECT_TRUE(Places(other->second, otherBodies, deciderName, &seen)) << decider << " decides nothing";
    auto bodyText = [](const std::string& text, const std::vector<Body>& in, const std::string& name) {
      std::string all;
      for (const Body& b : in)
        if (b.name == name) all += text.substr(b.begin, b.end - b.begin);
      return all;
    };
    EXPECT_TRUE(Calls(bodyText(found->second, bodies, w.function), deciderName) ||
                Calls(bodyText(other->second, otherBodies, deciderName), w.function))
        << w.function << " and " << decider << " never meet";
  }
}

// The scan takes each function alone: a placement call in one function of a
// file passes no write of another, nor one outside every function.
TEST(PlacementSites, TheScanTellsTheFunctionOfEachCall) {
  const std::string code = qrx::test::CodeText(R"(
#define API extern "C" __attribute__((visibility("default")))
namespace {
const Row kRows[] = {{1, 2}, {3, 4}};
struct Helper {
  int Make(const char* p) const { return open(p, O_CREAT | O_WRONLY, 0600); }
};
std::string Decide(const char* p) { return sysio::PlacementProblemOf(p, How()); }
}  // namespace
extern "C" {
int Placed(const char* p) {
  auto later = [&] { return ftruncate(fd, 0); };
  if (!Decide(p).empty()) { return -1; }
  return open(p, O_CREAT | O_WRONLY, 0600);
}
}
API int Unplaced(const char* p) { return open(p, O_WRONLY | O_TRUNC); }
static const int kFlags = O_CREAT;
)",
                                               qrx::test::Literals::kSpace);
  const std::vector<Body> bodies = FunctionBodies(code);
  const std::map<std::string, int> expected = {{"", 1}, {"Make", 1}, {"Placed", 2}, {"Unplaced", 1}};
  EXPECT_EQ(WritesByFunction(code, bodies), expected);
  for (const auto& [name, places] : std::map<std::string, bool>{
           {"Placed", true}, {"Decide", true}, {"Unplaced", false}, {"Make", false}}) {
    std::set<std::string> seen;
    EXPECT_EQ(Places(code, bodies, name, &seen), places) << name;
  }
}

// The scan finds each form of a write (a planted site is caught).
TEST(PlacementSites, TheScanSeesEveryFormOfAWrite) {
  const std::regex writes(kWrites);
  for (const char* planted :
       {"f.Rename(a, f, b);", "d->Rename(a, *d, b);", "sysio::RenameFile(a, b);", "sysio::WriteAtomically(p, t);",
        "how.truncate = true;", "how.truncate = !append;", "open(p, O_WRONLY | O_CREAT, 0600);", "ftruncate(fd, 0);",
        "how.create = true;",
        "tavrCreat(st, p, 0, 0);", "io->pfnRename(st, a, b, 0);", "sysio::LinkFile(a, b);"})
    EXPECT_TRUE(std::regex_search(std::string(planted), writes)) << planted;
  EXPECT_FALSE(std::regex_search(std::string("read(fd, buf, n);"), writes));
}

}  // namespace
