// Every place of the product that opens a file to write a log into is
// listed here and goes through the one opener of logs (OpenLog, OpenLogAt,
// OpenLogStream), which refuses a file the server reads, a watched folder,
// another live log and another server's. Every other place that opens a
// file for appending or as a stream is listed with what it writes instead,
// so that a new log opened by other means fails this test until it is
// listed and uses the opener.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

// The log sites: each must call the opener of logs.
const std::map<std::string, const char*> kLogSites = {
    {"launcher/record/reportlog.cpp", "the report log"},
    {"runtime/foundation/msglog.cpp", "the message log"},
    {"runtime/foundation/logfiles.cpp", "the map debug file, runtime debug logs, abort log, events log"},
    {"runtime/cardio/tavrio_open.cpp", "a map's trace file and audit log"},
    {"runtime/commandrun/auditlog.cpp", "the map adapter trace"},
    {"adapters/common/logfile.cpp", "adapter traces and audit logs"},
    {"adapters/socket/tracefile.cpp", "the socket adapter's trace"},
    {"adapters/oracle_queue/dequeue.cpp", "the queue adapter's backup copy"},
    {"platform/qrixpi/trace.cpp", "traces of the platform classes"},
    {"platform/t4file/journal_writer.cpp", "the file adapter log"},
    {"platform/qdq/dbcommon.cpp", "the database utility's log"},
    {"xmlcard/run_log.cpp", "the XML card layer's run log"},
};

// Places that append or open streams for what is no log.
const std::map<std::string, const char*> kNotLogs = {
    {"include/sysio/opener.h", "the opener's own declarations"},
    {"include/sysio/logopen.h", "the opener of logs' own declarations"},
    {"runtime/commandrun/placementjournal.cpp", "the placement journal, in the server's own folder"},
    {"sysio/aside_book.cpp", "the logs of inputs moved aside, in the server's own folder"},
    {"sysio/opener.cpp", "the opener itself"},
    {"sysio/logopen.cpp", "the opener of logs itself"},
    {"sysio/signal_safe.cpp", "crash records, written from a signal handler"},
    {"adapters/common/tavriobuf.cpp", "reads an input"},
    {"runtime/commandrun/profileargs.cpp", "reads an option file"},
    {"runtime/commandrun/outputplacement.cpp", "appends to a card's output"},
    {"runtime/commandrun/outputplacement.h", "appends to a card's output"},
    {"runtime/commandrun/appendundo.cpp", "takes an append target's append mode off while it undoes a dead writer's bytes"},
    {"runtime/commandrun/cardbackup.cpp", "appends to a card's backup, which the placement judges (tavrio_open.cpp)"},
    {"platform/coreapi/map_run.cpp", "appends to a card's output"},
    {"platform/coreapi/journal.cpp", "the stand-in engine's call journal, named by a test's environment"},
    {"platform/tavrrmgr/journal.cpp", "the stand-in resource manager's journal, named by a test's environment"},
};

const char* const kOpenerCalls[] = {"sysio::OpenLog(", "sysio::OpenLogAt(", "sysio::OpenLogStream("};
// How a file is opened to be written at its end, or as a stream.
const char* const kWritingOpens[] = {"ForAppending(", "O_APPEND", "OpenStream(", "how.append = true",
                                     "LogRequest "};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

// Product sources: every folder but tests, benchmarks and build output.
std::map<std::string, std::string> ProductSources() {
  std::map<std::string, std::string> files;
  const fs::path root = QRX_SOURCE_DIR;
  for (const char* top : {"adapters", "base", "include", "launcher", "platform", "runtime", "sysio", "tools", "xmlcard"}) {
    for (auto it = fs::recursive_directory_iterator(root / top); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && it->path().filename() == "tests") {
        it.disable_recursion_pending();
        continue;
      }
      const std::string ext = it->path().extension().string();
      if (!it->is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".cc")) continue;
      files[fs::relative(it->path(), root).string()] = ReadAll(it->path());
    }
  }
  return files;
}

TEST(LogOpenSites, EveryLogSiteCallsTheOpenerOfLogs) {
  const auto sources = ProductSources();
  for (const auto& [file, what] : kLogSites) {
    SCOPED_TRACE(file);
    const auto found = sources.find(file);
    ASSERT_NE(found, sources.end()) << "a listed site is gone: " << what;
    bool calls = false;
    for (const char* call : kOpenerCalls) calls = calls || Has(found->second, call);
    EXPECT_TRUE(calls) << file << " opens " << what << " without the opener of logs";
  }
}

TEST(LogOpenSites, EveryFileOpenedForAppendingIsListed) {
  const auto sources = ProductSources();
  std::set<std::string> unlisted;
  for (const auto& [file, text] : sources) {
    bool writes = false;
    for (const char* open : kWritingOpens) writes = writes || Has(text, open);
    for (const char* call : kOpenerCalls) writes = writes || Has(text, call);
    if (writes && kLogSites.count(file) == 0 && kNotLogs.count(file) == 0) unlisted.insert(file);
  }
  for (const std::string& file : unlisted)
    ADD_FAILURE() << file << " opens a file to append to or as a stream: list it as a log site (and open the log "
                  << "through sysio/logopen.h) or as no log, saying what it writes";
  for (const auto& [file, what] : kNotLogs)
    EXPECT_NE(sources.count(file), 0u) << "a listed place is gone: " << file << " (" << what << ")";
}

}  // namespace
