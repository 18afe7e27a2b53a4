// Every place of the product that creates, empties or renames a file over a
// name is listed here. A place that writes a file under a name a setting,
// a card, a map option or a command-line argument gives goes through the
// one placement (sysio/placement.h, directly or through the opener of logs
// or the whole-file replacement, which call it). Every other place is
// listed with what it writes instead: a name the server makes itself, its
// own bookkeeping, a descriptor it holds. A new place that creates, empties
// or renames a file fails this test until it is listed, and a listed
// placement site that stops calling the placement fails it too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "tests/support/code_text.h"

namespace {

namespace fs = std::filesystem;

// Files written by a name from outside: each calls the placement.
const std::map<std::string, const char*> kPlacementSites = {
    {"runtime/commandrun/auditlog.cpp", "a map's audit log at every RUN depth: its shadow renamed over the name"},
    {"runtime/commandrun/outputplacement.cpp", "a card's output renamed or appended into place"},
    {"runtime/cardio/tavrio_open.cpp", "card files, backups, traces and audit logs made or emptied by name"},
    {"runtime/exits/rulefuncs.cpp", "a rule's PUT target, replaced whole"},
    {"launcher/record/reportlog.cpp", "the report log, emptied at every start"},
    {"adapters/common/logfile.cpp", "adapter traces and audit logs"},
    {"adapters/socket/tracefile.cpp", "the socket adapter's trace"},
    {"adapters/oracle_queue/dequeue.cpp", "the queue adapter's backup copy"},
    {"platform/qrixpi/trace.cpp", "traces of the platform classes"},
    {"platform/qdq/dbcommon.cpp", "the database utility's log"},
    {"runtime/foundation/logfiles.cpp", "the map debug file and the runtime's debug logs"},
    {"xmlcard/run_log.cpp", "the XML card layer's run log"},
    {"tools/qslwrite/qslwriter.cpp", "qslwrite's system file"},
    {"tools/qtsmaker/dbqts.cpp", "qtsmaker's script"},
    {"platform/kx/engine.cpp", "the queue engine's default queue manager file in its home, replaced whole"},
    {"platform/kx/kxqmd.cpp", "the queue daemon's pid and port files in its home, replaced whole"},
};

// Places that create, empty or rename what no outside name chose.
const std::map<std::string, const char*> kOwnNames = {
    {"runtime/commandrun/appendundo.cpp", "undo records under names kept for bookkeeping; cuts back its own append"},
    {"runtime/commandrun/placementrecovery.cpp", "puts back what the placement journal recorded, by identity"},
    {"runtime/cardio/tavrio_close.cpp", "puts an input's copy back over that input, the name the run read"},
    {"runtime/cardio/tavrio_table.cpp", "cuts an open card or log to the length the run wrote"},
    {"runtime/commandrun/cardcleanup.cpp", "an input's copy back over the input (tavrRename)"},
    {"runtime/commandrun/cardoverrides.cpp", "a backup opened through tavrio_open, which places it"},
    {"runtime/commandrun/cardbackup.cpp", "backups opened through tavrio_open, which places them"},
    {"runtime/commandrun/rundriver.cpp", "the audit log opened through tavrio_open after AuditNamePlaced"},
    {"runtime/exits/cmdexit.cpp", "a fresh temporary for a command exit's data"},
    {"runtime/foundation/strutil.cpp", "a fresh temporary"},
    {"runtime/hostapi/listeners.cpp", "a fresh scratch file of a listener"},
    {"adapters/email/senddriver.cpp", "a fresh temporary for a message"},
    {"adapters/email/memfile.cpp", "cuts its own open scratch file"},
    {"launcher/monitor/statusfifo.cpp", "the status FIFO in the server's own temporary folder"},
    {"launcher/lifecycle/mainloop.cpp", "the exit status file, a name kept for bookkeeping in the home"},
    {"launcher/lifecycle/startup.cpp", "the PID file in the home"},
    {"launcher/lifecycle/homelock.cpp", "the home's lock, a name kept for bookkeeping"},
    {"platform/coreapi/map_run.cpp", "opens cards and traces through the run's I/O table (tavrio_open places them)"},
    {"platform/qrixpi/lcreat.cpp", "the platform classes' files, opened by the map through the opener"},
    {"platform/qrixpi/objstreams.cpp", "the platform classes' streams, opened by the map through the opener"},
    {"runtime/filelock/pidfiles.cpp", "the resource registry's own files in its temporary folder"},
    {"runtime/filelock/shmview.cpp", "the resource registry's own files in its temporary folder"},
    {"runtime/filelock/shmretire.cpp", "the resource registry's own files in its temporary folder"},
    {"runtime/filelock/shmidfile.cpp", "the resource registry's own files in its temporary folder"},
    {"runtime/foundation/semidfile.cpp", "the semaphore id file in the server's temporary folder"},
    {"runtime/foundation/debuglog.cpp", "cuts its own open debug record"},
    {"runtime/foundation/sigsafe.cpp", "crash records, written from a signal handler"},
};

// How a file is created, emptied or renamed over a name.
const char* const kWrites =
    R"(\.Rename\(|->Rename\(|\bRenameFile\(|\bWriteAtomically\(|\bTruncateFile\(|\btavrRename\(|\bpfnRename\(|)"
    R"(\btruncate\s*=\s*(true|empty|fresh|append)|\btruncate\s*=\s*\(|\bO_TRUNC\b|\bftruncate\(|\bcreate\s*=\s*true|)"
    R"(\bO_CREAT\b|\bCreateTemporary\(|\bMakeFifo\(|\bLinkFile\(|->Link\(|\.Link\(|\btavrTruncate\(|\btavrCreat\()";
// The placement, or a sink that calls it.
const char* const kPlacement =
    R"(\bsysio::(PlacementProblem|PlacementProblemAt|PlacementProblemOf|PlacementProblemAsSeen|PlaceByRename|)"
    R"(PlaceByRenameAt|OpenLog|OpenLogAt|OpenLogStream|WriteAtomically)\()";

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

TEST(PlacementSites, EveryPlacementSiteCallsThePlacement) {
  const auto code = ProductCode();
  const std::regex placement(kPlacement);
  for (const auto& [file, what] : kPlacementSites) {
    SCOPED_TRACE(file);
    const auto found = code.find(file);
    ASSERT_NE(found, code.end()) << "a listed site is gone: " << what;
    EXPECT_TRUE(std::regex_search(found->second, placement)) << file << " writes " << what << " without the placement";
  }
}

TEST(PlacementSites, EveryCreateEmptyOrRenameIsListed) {
  const auto code = ProductCode();
  const std::regex writes(kWrites);
  std::set<std::string> unlisted;
  for (const auto& [file, text] : code)
    if (std::regex_search(text, writes) && kPlacementSites.count(file) == 0 && kOwnNames.count(file) == 0)
      unlisted.insert(file);
  for (const std::string& file : unlisted)
    ADD_FAILURE() << file << " creates, empties or renames a file: list it as a placement site (and write "
                  << "through sysio/placement.h) or as one that writes a name of its own, saying what";
  for (const auto& [file, what] : kOwnNames)
    EXPECT_NE(code.count(file), 0u) << "a listed place is gone: " << file << " (" << what << ")";
}

// The scan finds each form of a write (a planted site is caught).
TEST(PlacementSites, TheScanSeesEveryFormOfAWrite) {
  const std::regex writes(kWrites);
  for (const char* planted :
       {"f.Rename(a, f, b);", "d->Rename(a, *d, b);", "sysio::RenameFile(a, b);", "sysio::WriteAtomically(p, t);",
        "how.truncate = true;", "open(p, O_WRONLY | O_CREAT, 0600);", "ftruncate(fd, 0);", "how.create = true;",
        "tavrCreat(st, p, 0, 0);", "io->pfnRename(st, a, b, 0);", "sysio::LinkFile(a, b);"})
    EXPECT_TRUE(std::regex_search(std::string(planted), writes)) << planted;
  EXPECT_FALSE(std::regex_search(std::string("read(fd, buf, n);"), writes));
}

}  // namespace
