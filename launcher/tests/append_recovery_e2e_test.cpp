// A killed append put right at the next start, where the start meets
// bookkeeping it did not write in this version or a target that moved:
// - a home exactly as the previous version (d0987f2) leaves it when killed
//   in the middle of an append (its journal, its undo record beside the
//   target or in its temporary folder's .qrxAppendUndo, its booking), made
//   from that version's own files kept in data/earlier_home with their
//   identities and paths as placeholders: the record stands once and whole,
//   and the input of a run that stood goes, also from where it was moved;
// - a target rotated (renamed, a new file made under its name) between the
//   kill and the restart: the torn bytes are cut out of the file wherever it
//   stands in its folder now, and where it is in the folder under no name,
//   the report says how many bytes from where.
// - a start that cannot settle the killed append (another program holds the
//   target's lock, and the server stops during the start's wait for it):
//   the journal and every file it names stay for the next start, which
//   cuts the torn bytes out;
// Kills come from the preload library of fault_call_shim.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "launcher/tests/fault_calls.h"
#include "launcher/tests/readers_lock.h"
#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

qsl::Watch AppendWatch(const std::string& target) {
  qsl::Watch w = LauncherHome::UpperWatch();
  w.inputs[0].rollback = 1;
  w.outputs[0].rollback = 1;
  w.outputs[0].target = target;
  w.outputs[0].append = 1;
  return w;
}

// A record of short lines, as a log's.
std::string Record(const std::string& name, size_t size) {
  std::string data = "begin " + name + "\n";
  for (int n = 1; data.size() < size; ++n) data += "record of " + name + (n % 8 == 0 ? "\n" : " ");
  return data + "\nend " + name + "\n";
}

off_t SizeOf(const std::string& path) {
  struct stat sb {};
  return stat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
}

std::string RealPath(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? std::string(real) : std::string();
}

std::string IdOf(const std::string& path) {
  struct stat sb {};
  EXPECT_EQ(lstat(path.c_str(), &sb), 0) << path;
  return std::to_string(sb.st_dev) + " " + std::to_string(sb.st_ino);
}

int64_t Ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// A file of data/earlier_home with its placeholders filled in.
std::string Fill(const std::string& fixture, const std::map<std::string, std::string>& values) {
  std::string text = ReadFile(SourceDir() + "/launcher/tests/data/earlier_home/" + fixture);
  EXPECT_FALSE(text.empty()) << fixture;
  for (const auto& [name, value] : values)
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  EXPECT_EQ(text.find('{'), std::string::npos) << "a placeholder left in " << fixture << ":\n" << text;
  return text;
}

// A bookkeeping file of the earlier version: mode 0600, as it made them.
void WriteKept(const std::string& path, const std::string& text) {
  WriteFile(path, text);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0) << path;
}

bool HasUndoAttribute(const std::string& path) {
  char attr[256];
  return getxattr(path.c_str(), "user.qrxundo", attr, sizeof attr) >= 0;
}

// Where the earlier server was killed, in the order of an append's steps.
enum class EarlierKill {
  kTorn,       // in the middle of the append, inside a line
  kCopied,     // the whole record appended, its commit not yet written
  kCommitted,  // its commit written, its record and shadow gone, its input booked and not yet moved
  kMoved,      // the same, its input moved aside and not yet removed
};

struct EarlierCase {
  const char* what;
  EarlierKill at;
  bool sharedFolder;  // others may write the log's folder: the record stood in the temporary folder
};

// The names the earlier server gave its journal, its shadow and its aside
// name in the run the fixtures come from (its process was 13772, and its
// home's lock file, launcherLock, names that run).
const char kJournal[] = "run_137721797504123_1.place";
const char kShadow[] = "Tav_upper_137721797504123_1_16768841747262724471.O1.tmp";
const char kAside[] = ".tavrConsume.13772.6019156377008104802";
// Where its kill tore the record: 1.5 MiB in, inside a line.
const size_t kTornAt = 1572864;

// A server of the previous version killed in the middle of an append, then
// the present one started on its home: the killed run's bytes are taken out
// by the record that version left, the input runs once, and nothing of the
// earlier bookkeeping is left.
TEST(EarlierVersionHome, AnAppendKilledUnderThePreviousVersionStandsOnceAndWhole) {
  const EarlierCase cases[] = {
      {"torn mid-line, the record beside the log", EarlierKill::kTorn, false},
      {"after the copy, the record beside the log", EarlierKill::kCopied, false},
      {"torn mid-line, a shared folder: the record in the temporary folder", EarlierKill::kTorn, true},
      {"after the copy, a shared folder: the record in the temporary folder", EarlierKill::kCopied, true},
      {"after the commit, the input booked before its move", EarlierKill::kCommitted, false},
      {"after the commit, the input booked and moved aside", EarlierKill::kMoved, false},
  };
  for (const EarlierCase& c : cases) {
    SCOPED_TRACE(c.what);
    LauncherHome a;
    TempDir tmp("lncholdtmp");
    a.SetEnv("QRX_TMP_DIR", tmp.path());
    const std::string home = RealPath(a.path()), log = a / "out/log.txt", journals = a / ".launcherJournals";
    const std::string big = Record("a0.txt", 3 << 20), upper = base::Upper(big);
    ASSERT_NE(upper[kTornAt - 1], '\n');
    ASSERT_NE(upper[kTornAt], '\n');
    if (c.sharedFolder) {
      ASSERT_EQ(chmod((a / "out").c_str(), 0775), 0);
    }
    WriteFile(log, "HEADER\n" + (c.at == EarlierKill::kTorn ? upper.substr(0, kTornAt) : upper));
    const bool committed = c.at == EarlierKill::kCommitted || c.at == EarlierKill::kMoved;
    if (!committed) WriteFile(a / ("out/" + std::string(kShadow)), upper);
    WriteFile(a / "in/a0.txt", big);
    ASSERT_EQ(mkdir(journals.c_str(), 0700), 0);
    struct stat input {};
    ASSERT_EQ(stat((a / "in/a0.txt").c_str(), &input), 0);
    std::map<std::string, std::string> v = {
        {"{HOME}", home},
        {"{OUT_ID}", IdOf(a / "out")},
        {"{LOG_ID}", IdOf(log)},
        {"{OLD_LENGTH}", "7"},
        {"{ADDED}", std::to_string(upper.size())},
        {"{PID}", "13772"},
        {"{JOURNAL}", kJournal},
        {"{SHADOW}", kShadow},
        {"{ASIDE}", kAside},
        {"{IN_ID}", IdOf(a / "in")},
        {"{INPUT_ID}", IdOf(a / "in/a0.txt")},
        {"{INPUT_SIZE}", std::to_string(input.st_size)},
        {"{INPUT_CTIME}", std::to_string(Ns(input.st_ctim))},
        {"{INPUT_MTIME}", std::to_string(Ns(input.st_mtim))},
    };
    const std::string journal = journals + "/" + kJournal;
    WriteKept(journal, Fill(committed ? "committed.place" : "journal.place", v));
    std::string record;
    if (committed) {
      WriteKept(journals + "/13772.6019156377008104802.aside", Fill("booking.aside", v));
      if (c.at == EarlierKill::kMoved) {
        ASSERT_EQ(rename((a / "in/a0.txt").c_str(), (a / ("in/" + std::string(kAside))).c_str()), 0);
      }
    } else {
      v["{JOURNAL_ID}"] = IdOf(journal);
      v["{SHADOW_ID}"] = IdOf(a / ("out/" + std::string(kShadow)));
      std::string key = v["{LOG_ID}"];
      key[key.find(' ')] = '-';
      if (c.sharedFolder) {
        ASSERT_EQ(mkdir((tmp / ".qrxAppendUndo").c_str(), 0700), 0);
        record = tmp / (".qrxAppendUndo/" + key);
      } else {
        record = a / ("out/.qrxundo-" + key);
      }
      WriteKept(record, Fill("undo.record", v));
    }
    // The home's lock file names the killed server's runs, whose shadows
    // the start removes; its PID file and exit status are as it left them.
    WriteFile(a / ".launcherLock", Fill("launcherLock", v));
    WriteFile(a.PidFile(), std::string("13772", 6));
    WriteFile(a / ".launcherExitStatus", "");
    a.WriteIni();
    a.WriteSystem("a.qsl", {AppendWatch(log)});
    {
      auto p = a.StartRunning();
      EXPECT_TRUE(WaitFor([&] { return ListDir(a / "in").empty() && SizeOf(log) == off_t(7 + upper.size()); }, 60s))
          << a.Report();
      a.StopCleanly(*p);
    }
    const std::string now = ReadFile(log);
    EXPECT_EQ(now.size(), 7 + upper.size()) << a.Report();
    EXPECT_TRUE(now == "HEADER\n" + upper) << "the record is not in the log once and whole";
    EXPECT_EQ(a.Report().find("Set aside an undo record"), std::string::npos) << a.Report();
    if (!committed) {
      EXPECT_NE(a.Report().find("Cut back to 7 bytes"), std::string::npos) << a.Report();
      EXPECT_FALSE(FileExists(record)) << "the earlier record is left";
    }
    EXPECT_EQ(ListDir(a / "out"), std::vector<std::string>{"log.txt"}) << "a record or a shadow left";
    EXPECT_EQ(ListDir(journals), std::vector<std::string>{}) << "a journal or booking left";
    EXPECT_EQ(ListDir(a / "in"), std::vector<std::string>{});
    EXPECT_FALSE(HasUndoAttribute(log));
    if (c.sharedFolder) {
      EXPECT_EQ(ListDir(tmp / ".qrxAppendUndo"), std::vector<std::string>{});
    }
  }
}

// The log an append was torn in is rotated before the restart: renamed in
// its folder and a new file made under its name, or moved out of the
// folder. The restart looks for the file by the identity its journal
// recorded: found in the folder, the torn bytes are cut out of it there;
// not found, the report says how many bytes from where. The input runs once
// more, into the new file.
TEST(AppendRecovery, ATargetRotatedBetweenAKillAndTheRestartIsCutBackWhereItStands) {
  for (const bool stays : {true, false}) {
    SCOPED_TRACE(stays ? "renamed in its folder" : "moved out of its folder");
    LauncherHome a;
    TempDir elsewhere("lnchrotated");
    const std::string log = a / "out/log.txt";
    const std::string rotated = stays ? a / "out/log.txt.1" : elsewhere / "log.txt.1";
    WriteFile(log, "HEADER\n");
    a.WriteIni();
    a.WriteSystem("a.qsl", {AppendWatch(log)});
    const std::string big = Record("a0.txt", 3 << 20), upper = base::Upper(big);
    // The second megabyte's write to the log: half of it, then the kill.
    ArmFault(a, "write", "log.txt", "tear", 2);
    {
      auto p = a.StartRunning();
      WriteFile(a / "in/a0.txt.part", big);
      ASSERT_EQ(rename((a / "in/a0.txt.part").c_str(), (a / "in/a0.txt").c_str()), 0);
      ASSERT_EQ(p->Wait(60s).signal, SIGKILL) << "the kill point was not reached\n" << a.Report();
    }
    const off_t torn = SizeOf(log) - 7;
    ASSERT_GT(torn, 1 << 20);
    ASSERT_LT(torn, off_t(upper.size()));
    ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
    WriteFile(log, "NEW\n");
    a.SetEnv("QRX_TEST_FAULT_ACTION", "");
    {
      auto p = a.StartRunning();
      EXPECT_TRUE(WaitFor([&] { return !FileExists(a / "in/a0.txt") && SizeOf(log) == off_t(4 + upper.size()); }, 60s))
          << a.Report();
      a.StopCleanly(*p);
    }
    EXPECT_TRUE(ReadFile(log) == "NEW\n" + upper) << "the record is not in the new log once and whole\n" << a.Report();
    if (stays) {
      EXPECT_EQ(ReadFile(rotated), "HEADER\n") << "the torn bytes stayed in the rotated log\n" << a.Report();
      EXPECT_FALSE(HasUndoAttribute(rotated)) << "the undo record is left on the rotated log";
      EXPECT_NE(a.Report().find("found under another name: " + rotated), std::string::npos) << a.Report();
    } else {
      // Out of reach: left as it is, and the report says what and where.
      EXPECT_EQ(SizeOf(rotated), 7 + torn);
      EXPECT_NE(a.Report().find("Not cut back: the file a killed run appended to is in its folder under no name now"),
                std::string::npos)
          << a.Report();
      EXPECT_NE(a.Report().find("up to " + std::to_string(upper.size()) + " bytes of that run's append may stand in "
                                "it from byte 7 on"),
                std::string::npos)
          << a.Report();
    }
    std::vector<std::string> left = ListDir(a / "out");
    EXPECT_EQ(left, stays ? (std::vector<std::string>{"log.txt", "log.txt.1"}) : std::vector<std::string>{"log.txt"});
  }
}

// Whether a process holds a write lock on the file at `path` (an
// open-file-description or a process lock, anywhere in it).
bool WriteLockHeld(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  const bool held = fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type == F_WRLCK;
  (void)close(fd);  // nothing locked through it
  return held;
}

// The server is killed half-way through a 3 MiB append. At the restart
// another program holds a write lock on the target, and the server stops
// while its start waits for that lock: the journal is kept, and so is
// every file it names (the append's shadows), though they carry an earlier
// run's name. The start after, with the lock gone, cuts the torn bytes out
// by those shadows, and the record then stands once and whole.
TEST(AppendRecovery, AStartThatCannotSettleAnAppendLeavesEverythingItsSettlingNeeds) {
  LauncherHome a;
  const std::string log = a / "out/log.txt";
  WriteFile(log, "HEADER\n");
  a.WriteIni();
  a.WriteSystem("a.qsl", {AppendWatch(log)});
  const std::string big = Record("a0.txt", 3 << 20), upper = base::Upper(big);
  ArmFault(a, "write", "log.txt", "tear", 2);
  {
    auto p = a.StartRunning();
    WriteFile(a / "in/a0.txt.part", big);
    ASSERT_EQ(rename((a / "in/a0.txt.part").c_str(), (a / "in/a0.txt").c_str()), 0);
    ASSERT_EQ(p->Wait(60s).signal, SIGKILL) << "the kill point was not reached\n" << a.Report();
  }
  ASSERT_GT(SizeOf(log), 1 << 20) << "the append was not torn";
  std::vector<std::string> shadows;
  for (const std::string& n : ListDir(a / "out"))
    if (n.rfind("Tav_", 0) == 0) shadows.push_back(n);
  ASSERT_FALSE(shadows.empty()) << "the killed run left no shadow";
  struct stat target {};
  ASSERT_EQ(stat(log.c_str(), &target), 0);
  const std::string lockFile =
      a / ("out/.qrxlock-" + std::to_string(target.st_dev) + "-" + std::to_string(target.st_ino));
  a.SetEnv("QRX_TEST_FAULT_ACTION", "");
  {
    WritersLock other(log);
    ASSERT_TRUE(other.held()) << other.why();
    auto p = a.Start();
    // The start holds the server's own lock file while it waits for the
    // other program's lock on the target: the stop comes then.
    ASSERT_TRUE(WaitFor([&] { return WriteLockHeld(lockFile); }, 60s)) << a.Report();
    p->Signal(SIGUSR1);
    const ProcessResult r = p->Wait(60s);
    ASSERT_FALSE(r.timed_out) << a.Report();
  }
  EXPECT_NE(a.Report().find("its journal is kept for the next start"), std::string::npos) << a.Report();
  for (const std::string& n : shadows)
    EXPECT_TRUE(FileExists(a / ("out/" + n))) << n << " was removed while its journal is kept\n" << a.Report();
  {
    auto p = a.StartRunning();
    EXPECT_TRUE(WaitFor([&] { return !FileExists(a / "in/a0.txt") && SizeOf(log) == off_t(7 + upper.size()); }, 60s))
        << a.Report();
    a.StopCleanly(*p);
  }
  EXPECT_TRUE(ReadFile(log) == "HEADER\n" + upper) << "the record is not in the log once and whole\n" << a.Report();
  // Settled, the shadows are scratch again: the start after removes them.
  {
    auto p = a.StartRunning();
    a.StopCleanly(*p);
  }
  for (const std::string& n : shadows) EXPECT_FALSE(FileExists(a / ("out/" + n))) << n << " stays for ever";
}

}  // namespace
}  // namespace qrx::test
