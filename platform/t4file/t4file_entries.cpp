// The four entries of the file adapter: journal directory, listening
// settings, the run journal and deleting a file card's source.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "journal_writer.h"
#include "platform/t4file.h"
#include "sysio/paths.h"

using qrx::t4file::Line;
using qrx::t4file::Settings;

namespace {

// Serves the adapter's C entries, each turning one EXITPARAM record into a result code and at
// least one journal line. An entry checks the record, copies its texts with a length bound, acts
// or changes the shared settings, writes through WriteLines and ends in Finish. The settings
// outlive the call, so a directory, log path or marker set once steers the lines of later calls.
// One mutex covers both the settings and the writing, as WriteLines requires. Refused calls are
// journaled too, with result -1.
constexpr size_t kMaxPath = 4096;     // longest text taken from a record
constexpr size_t kMaxCardName = 2051; // a card's name field

std::mutex mu;
Settings settings;  // guarded by mu

// Cuts a text that has no terminator within limit bytes instead of reading on: with limit 2051, a
// name of 3000 bytes gives its first 2051. Null and "" both give an empty string, so callers that
// must tell them apart test the pointer themselves.
std::string Bounded(const char* text, size_t limit) {
  return text == nullptr ? std::string() : std::string(text, strnlen(text, limit));
}

// The size must match exactly. Callers test this before they read fields that a shorter record
// would not hold.
bool Extended(const EXITPARAM* call) {
  return call != nullptr && call->dwSize == EXITPARAM_SIZE;
}

// Puts the code in the record as well as in the return value; a null record gets only the latter.
int Finish(EXITPARAM* call, int rc) {
  if (call != nullptr) call->nReturn = rc;
  return rc;
}

// The line of one input or output entry; names are read within their fields.
Line InputLine(uint32_t instance, size_t i, const T4FileJournalInput& in) {
  // The copy has to outlive the chain below, which reads it through c_str(). A null name is passed
  // on as null and written "-", while an empty one leaves nothing after "name=".
  std::string name = Bounded(in.lpszName, kMaxCardName);
  return Line("JournalInput").Num("instance", instance).Num("index", static_cast<int64_t>(i))
      .Text("name", in.lpszName ? name.c_str() : nullptr).Num("size", in.nSize)
      .Num("mtime", in.tModified);
}

Line OutputLine(uint32_t instance, size_t i, const T4FileJournalOutput& out) {
  std::string name = Bounded(out.lpszName, kMaxCardName);
  std::string actual = Bounded(out.lpszActualName, kMaxPath);
  return Line("JournalOutput").Num("instance", instance).Num("index", static_cast<int64_t>(i))
      .Text("name", out.lpszName ? name.c_str() : nullptr)
      .Text("actual", out.lpszActualName ? actual.c_str() : nullptr)
      .Num("status", out.wStatus).Num("action", out.wActionIndex);
}

// The lines of one journal call; rc becomes -1 for a call that cannot be
// carried out.
std::vector<Line> JournalLines(const EXITPARAM& call, const T4FileJournal& j, int& rc) {
  // A count without its array is taken as 0. This keeps the loops and the index test below off a
  // null pointer, and the journal then shows 0 whatever count the record held.
  uint16_t inputs = j.lpInputs ? j.wInputs : 0;
  uint16_t outputs = j.lpOutputs ? j.wOutputs : 0;
  std::vector<Line> lines;
  // Entry lines are collected apart because the trigger line precedes them, yet carries an rc
  // known only after the scope has been examined.
  std::vector<Line> entries;
  rc = 0;
  if (call.wScope == T4FILE_OP_START) {
    for (size_t i = 0; i < inputs; ++i) entries.push_back(InputLine(call.dwMapInstance, i, j.lpInputs[i]));
    for (size_t i = 0; i < outputs; ++i) entries.push_back(OutputLine(call.dwMapInstance, i, j.lpOutputs[i]));
  } else if (call.wScope == T4FILE_OP_STATUS) {
    // The index counts from 0: with one output, index 0 is journaled and index 1 gives rc -1 and
    // no entry line.
    if (call.wCardNum < outputs) {
      entries.push_back(OutputLine(call.dwMapInstance, call.wCardNum, j.lpOutputs[call.wCardNum]));
    } else {
      rc = -1;
    }
  } else if (call.wScope != T4FILE_OP_END) {
    rc = -1;
  }
  lines.push_back(Line("JournalFileTrigger").Num("instance", call.dwMapInstance)
                      .Num("op", call.wScope).Num("index", call.wCardNum)
                      .Num("inputs", inputs).Num("outputs", outputs).Num("result", rc));
  lines.insert(lines.end(), entries.begin(), entries.end());
  return lines;
}

}  // namespace

extern "C" QRX_EXPORT int SetJournalDir(EXITPARAM* call) {
  // The size test comes first, so lpszMapDirectory is read only from a full record.
  int rc = Extended(call) && call->lpszMapDirectory != nullptr ? 0 : -1;
  std::lock_guard<std::mutex> lock(mu);
  std::string dir = rc == 0 ? Bounded(call->lpszMapDirectory, kMaxPath) : "";
  // Set before the line is written, so that line already goes to the new directory unless the
  // environment names a journal. A refused call keeps the former directory.
  if (rc == 0) settings.journalDir = dir;
  Line line("SetJournalDir");
  line.Text("dir", rc == 0 ? dir.c_str() : nullptr).Num("result", rc);
  qrx::t4file::WriteLines(settings, {line});
  return Finish(call, rc);
}

extern "C" QRX_EXPORT int SetT4FileExtras(EXITPARAM* call) {
  const auto* extras = call != nullptr ? static_cast<const T4FileExtras*>(call->lpv) : nullptr;
  std::lock_guard<std::mutex> lock(mu);
  Line line("SetT4FileExtras");
  if (extras == nullptr) {
    line.Num("result", -1);
    qrx::t4file::WriteLines(settings, {line});
    return Finish(call, -1);
  }
  // Both texts are replaced on each accepted call, so a null pointer clears the earlier value; an
  // empty log path stops the log. The new values already apply to this call's own line. The
  // numbers below are journaled but not kept.
  settings.logPath = Bounded(extras->lpszLogPath, kMaxPath);
  settings.runMarker = Bounded(extras->lpszRunMarker, kMaxPath);
  line.Text("log", extras->lpszLogPath ? settings.logPath.c_str() : nullptr)
      .Text("marker", extras->lpszRunMarker ? settings.runMarker.c_str() : nullptr)
      .Num("listen", extras->dwMaxFileLoop).Num("sleep", extras->dwWatchDirSleep)
      .Num("scanwait", extras->dwDirScanWaitTime).Num("trigger", extras->nTriggerTime)
      .Num("result", 0);
  qrx::t4file::WriteLines(settings, {line});
  return Finish(call, 0);
}

extern "C" QRX_EXPORT int JournalFileTrigger(EXITPARAM* call) {
  const auto* block = Extended(call) ? static_cast<const T4FileJournal*>(call->lpDataToApp) : nullptr;
  std::lock_guard<std::mutex> lock(mu);
  if (block == nullptr) {
    Line line("JournalFileTrigger");
    line.Num("result", -1);
    qrx::t4file::WriteLines(settings, {line});
    return Finish(call, -1);
  }
  int rc = 0;
  // JournalLines sets rc while building its argument, so Finish returns the same result that the
  // trigger line shows.
  qrx::t4file::WriteLines(settings, JournalLines(*call, *block, rc));
  return Finish(call, rc);
}

extern "C" QRX_EXPORT int FileDelete(EXITPARAM* call) {
  std::string name = call != nullptr ? Bounded(call->lpszCmdLine, kMaxPath) : "";
  // A name only, never a directory; the input may be anyone's file.
  // The server's own files (a map, the INI) are never a card's to delete.
  const sysio::PathResult removed = sysio::RemoveCardFile(name, true);
  // A file already gone counts as deleted, so repeating a call still gives 0. An empty name gives
  // -1 whatever the removal reported.
  int rc = !name.empty() && (removed.ok || removed.missing()) ? 0 : -1;
  // Taken only now, so the removal itself does not hold up the other entries; the lock is needed
  // for the settings and the write.
  std::lock_guard<std::mutex> lock(mu);
  Line line("FileDelete");
  line.Text("name", call != nullptr && call->lpszCmdLine ? name.c_str() : nullptr).Num("result", rc);
  qrx::t4file::WriteLines(settings, {line});
  return Finish(call, rc);
}
