// Two servers (two homes) append to one file, and one of them is killed
// with its append in flight: after its journal and before the file's lock,
// after its undo record and before the first byte, torn in its middle, or
// whole but before its run's commit. Whoever takes the file's lock next (the other server, or
// the killed one started again) takes out the killed run's bytes and only
// those; the other server's records and a line a plain program appended
// after the kill all stay, and the killed run's input runs once more: every
// record is in the file once and whole. Behind a line appended after the
// tear, only the piece of the run's torn line may stay, never a piece of
// that line, even one that begins as the run's bytes go on. The undo rides
// on the file itself and names the writer's journal in its home: it is
// found whatever the folder's mode is at the restart, after the temporary
// folder was emptied (a reboot, a cleaner) or with another one, and never
// stands in a folder others may write or a temporary folder. A record the
// server cannot prove it wrote is set aside, never acted on; one of the
// earlier form a previous version left is settled. The journal's syncs
// keep no other writer of the file waiting.
// Kills come from the preload library of fault_call_shim.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "launcher/tests/fault_calls.h"
#include "launcher/tests/readers_lock.h"
#include "tests/support/launcher/launcher_home.h"
#include "tests/support/netclients/statusclient.h"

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

void Drop(const LauncherHome& home, const std::string& name, const std::string& text) {
  WriteFile(home / ("in/" + name + ".part"), text);
  ASSERT_EQ(rename((home / ("in/" + name + ".part")).c_str(), (home / ("in/" + name)).c_str()), 0);
}

off_t SizeOf(const std::string& path) {
  struct stat sb {};
  return stat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
}

// Runs `home`'s server until every input of `names` (dropped one after the
// other, each once the one before is consumed) has run, then stops it.
void RunEach(LauncherHome& home, const std::vector<std::pair<std::string, std::string>>& inputs) {
  auto p = home.StartRunning();
  for (const auto& [name, text] : inputs) {
    Drop(home, name, text);
    ASSERT_TRUE(WaitFor([&] { return !FileExists(home / ("in/" + name)); }, 60s)) << home.Report();
  }
  home.StopCleanly(*p);
}

// Where the kill lands, in the order of an append's steps.
enum class KillAt {
  kBeforeLock,       // the run's journal is on disk, the file not locked yet (nothing on it)
  kBeforeFirstByte,  // the undo record is on the file, no byte appended yet
  kTorn,             // in the middle of the append
  kBeforeCommit,     // the whole append made, its run's commit not yet
  kAfterCommit,      // its run's commit on disk, the undo record still on the file
};

struct KillCase {
  const char* what;
  KillAt at;
  bool thirdWriter;   // a plain program appends a line after the kill
  bool otherFirst;    // the other server takes the lock first, else the killed one's restart
  bool sharedFolder;  // others may write the file's folder: the undo is kept in the shared temporary folder
  bool likeTheRun = false;  // the third writer's line begins as the killed run's bytes go on after the tear
  bool emptyTmp = false;    // the temporary folder is emptied after the kill, and the restarts use another one
  mode_t modeAfter = 0;     // the file's folder is given this mode after the kill
  bool plantedUndoFolder = false;  // someone else made .qrxAppendUndo in the temporary folder first
  bool shadowRemoved = false;      // the run's shadow beside the file is removed after the kill (a cleaner of .tmp)
};

// Every name in `dir` that holds an undo record.
std::vector<std::string> RecordsIn(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& n : ListDir(dir))
    if (n.find(".qrxundo") != std::string::npos || n.find(".qrxAppendUndo") != std::string::npos) found.push_back(n);
  return found;
}

TEST(AppendUndo, AKilledServersAppendIsTakenOutByTheNextWriterAndNoOneElsesBytes) {
  const KillCase cases[] = {
      {"torn, then the other server", KillAt::kTorn, false, true, false},
      {"torn, a third writer, then the other server", KillAt::kTorn, true, true, false},
      {"whole before its commit, a third writer, then the other server", KillAt::kBeforeCommit, true, true, false},
      {"whole before its commit, then the other server", KillAt::kBeforeCommit, false, true, false},
      {"torn, a third writer, then its own restart", KillAt::kTorn, true, false, false},
      {"whole before its commit, then its own restart", KillAt::kBeforeCommit, false, false, false},
      {"torn, a third writer, a shared folder, then the other server", KillAt::kTorn, true, true, true},
      {"torn, a third writer whose line begins like the rest of the run's, then the other server", KillAt::kTorn, true, true,
       false, true},
      {"torn, a third writer whose line begins like the rest of the run's, then its own restart", KillAt::kTorn, true, false,
       false, true},
      // A reboot empties the temporary folder; the guide's own script sets
      // another one; the operator opens the folder to the group.
      {"torn, a shared folder, the temporary folder emptied, then its own restart", KillAt::kTorn, false, false, true, false,
       true},
      {"whole before its commit, a shared folder, the temporary folder emptied, then its own restart", KillAt::kBeforeCommit, false,
       false, true, false, true},
      {"whole before its commit, a shared folder, the temporary folder emptied, then the other server", KillAt::kBeforeCommit, false,
       true, true, false, true},
      {"torn, a private folder, the temporary folder emptied, then its own restart", KillAt::kTorn, false, false, false, false,
       true},
      {"whole before its commit, the folder opened to the group before its own restart", KillAt::kBeforeCommit, false, false, false,
       false, false, 0775},
      {"torn, a shared folder made private before the other server", KillAt::kTorn, false, true, true, false, false, 0755},
      {"torn, a shared folder, someone else's .qrxAppendUndo, then the other server", KillAt::kTorn, false, true, true, false,
       false, 0, true},
      // Without its shadow the run's bytes cannot be told from a line
      // appended behind its tear: none is cut, the third line stays.
      {"torn, a third writer, its shadow removed, then its own restart", KillAt::kTorn, true, false, false, false, false, 0,
       false, true},
      {"torn, a third writer, its shadow removed, then the other server", KillAt::kTorn, true, true, false, false, false, 0,
       false, true},
      // The journal is on disk before the file is locked; the undo record
      // is on the file before its first byte.
      {"its journal written, the file not yet locked, a third writer, then the other server", KillAt::kBeforeLock, true,
       true, false},
      {"its journal written, the file not yet locked, then its own restart", KillAt::kBeforeLock, false, false, false},
      {"its undo record written, no byte yet, a third writer, then the other server", KillAt::kBeforeFirstByte, true,
       true, false},
      {"its undo record written, no byte yet, a shared folder, the temporary folder emptied, then its own restart",
       KillAt::kBeforeFirstByte, false, false, true, false, true},
      // The record's removal after the commit is not synced: one found
      // later is settled as a run that stood.
      {"committed, its record still on the file, a third writer, then the other server", KillAt::kAfterCommit, true,
       true, false},
      {"committed, its record still on the file, then its own restart", KillAt::kAfterCommit, false, false, false},
  };
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.what);
    LauncherHome a, b;
    TempDir sharedTmp("lnchshared"), laterTmp("lnchlater");
    const std::string log = a / "out/log.txt";
    WriteFile(log, "HEADER\n");
    if (c.sharedFolder) {
      ASSERT_EQ(chmod((a / "out").c_str(), 0775), 0);  // group members may write the folder
      a.SetEnv("QRX_TMP_DIR", sharedTmp.path());
      b.SetEnv("QRX_TMP_DIR", sharedTmp.path());
    }
    if (c.plantedUndoFolder) {
      // Another user's folder where the servers once kept records (root
      // gives it away; else a file stands at the name).
      const std::string planted = sharedTmp / ".qrxAppendUndo";
      if (geteuid() == 0) {
        ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
        ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
      } else {
        WriteFile(planted, "taken");
      }
    }
    for (LauncherHome* h : {&a, &b}) {
      h->WriteIni();
      h->WriteSystem("a.qsl", {AppendWatch(log)});
    }
    const std::string big = Record("a0.txt", 3 << 20);
    const bool torn = c.at == KillAt::kTorn;
    switch (c.at) {
      case KillAt::kBeforeLock:
        // The first look for a record on the file, which the lock comes
        // just before: the run's journal is written by then.
        ArmFault(a, "fgetxattr", "log.txt", "kill", 1);
        break;
      case KillAt::kBeforeFirstByte:
        ArmFault(a, "write", "log.txt", "kill", 1);
        break;
      case KillAt::kTorn:
        // The second megabyte's write to the log: half of it, then the kill.
        ArmFault(a, "write", "log.txt", "tear", 2);
        break;
      case KillAt::kBeforeCommit:
        // The run's commit record: its journal's second write.
        ArmFault(a, "write", ".place", "kill", 2);
        break;
      case KillAt::kAfterCommit:
        // The removal of the appended output's shadow, which comes after
        // the commit and before the record goes.
        ArmFault(a, "unlink,unlinkat", ".O1.", "kill", 1);
        break;
    }
    {
      auto p = a.StartRunning();
      Drop(a, "a0.txt", big);
      const ProcessResult killed = p->Wait(60s);
      ASSERT_EQ(killed.signal, SIGKILL) << "the kill point was not reached\n" << a.Report();
    }
    // The kill landed where the case says: nothing of the record, part of
    // it, or all of it; before the lock, the run's journal is on disk and
    // nothing is on the file; before the first byte, the undo is on it.
    const off_t header = 7, added = static_cast<off_t>(big.size());
    char attr[4096];
    const ssize_t onFile = getxattr(log.c_str(), "user.qrxundo", attr, sizeof attr);
    switch (c.at) {
      case KillAt::kBeforeLock: {
        EXPECT_EQ(SizeOf(log), header);
        EXPECT_LT(onFile, 0) << "an undo record on the file before its lock";
        size_t journals = 0;
        for (const std::string& n : ListDir(a / ".launcherJournals")) journals += n.find(".place") != std::string::npos;
        EXPECT_EQ(journals, 1u) << "the run's journal is not on disk before the file's lock";
        break;
      }
      case KillAt::kBeforeFirstByte:
        EXPECT_EQ(SizeOf(log), header);
        EXPECT_GT(onFile, 0) << "no undo record on the file before its first byte";
        break;
      case KillAt::kTorn:
        EXPECT_GT(SizeOf(log), header + (1 << 20));
        EXPECT_LT(SizeOf(log), header + added);
        break;
      case KillAt::kBeforeCommit: EXPECT_EQ(SizeOf(log), header + added); break;
      case KillAt::kAfterCommit:
        EXPECT_EQ(SizeOf(log), header + added);
        EXPECT_GT(onFile, 0) << "the kill came after the record went";
        break;
    }
    const bool committed = c.at == KillAt::kAfterCommit;
    // The input is kept: under its name when the kill came before or in
    // the append; moved aside by the run, which takes its inputs just
    // before its commit, when the kill came at the commit (its journal
    // names the aside, and the restart gives it back, or removes it once
    // the commit is on disk).
    if (c.at != KillAt::kBeforeCommit && !committed) {
      ASSERT_TRUE(FileExists(a / "in/a0.txt"));
    } else {
      const std::vector<std::string> in = ListDir(a / "in");
      ASSERT_EQ(in.size(), 1u);
      ASSERT_EQ(in[0].rfind(".tavrConsume.", 0), 0u) << in[0];
    }
    // While the record matters, it is in no folder others may write and in
    // no folder a reboot empties.
    if (c.sharedFolder) {
      EXPECT_EQ(RecordsIn(a / "out"), std::vector<std::string>{}) << "a record where others may write";
    }
    for (const std::string& n : RecordsIn(sharedTmp.path()))
      if (!c.plantedUndoFolder) ADD_FAILURE() << "a record in the temporary folder: " << n;
    if (c.emptyTmp) {
      ASSERT_EQ(system(("rm -rf '" + sharedTmp.path() + "'/* '" + sharedTmp.path() + "'/.[!.]*").c_str()), 0);
      a.SetEnv("QRX_TMP_DIR", laterTmp.path());
      b.SetEnv("QRX_TMP_DIR", laterTmp.path());
    }
    if (c.modeAfter != 0) {
      ASSERT_EQ(chmod((a / "out").c_str(), c.modeAfter), 0);
    }
    // Where the tear is cannot be told once a third writer appended behind
    // it: the killed run's bytes are taken out up to their last line end,
    // and the piece of its torn line stays rather than a piece of the third
    // line. The piece is what the run wrote after its last whole line.
    const std::string upper = base::Upper(big);
    const size_t tornAt = static_cast<size_t>(SizeOf(log) - header);
    std::string piece, third;
    if (c.thirdWriter && torn) {
      const size_t lineStart = c.shadowRemoved ? 0 : upper.rfind('\n', tornAt - 1) + 1;
      piece = upper.substr(lineStart, tornAt - lineStart);
    }
    if (c.shadowRemoved) {
      size_t removed = 0;
      for (const std::string& n : ListDir(a / "out"))
        if (n.find(".O1.tmp") != std::string::npos && unlink((a / ("out/" + n)).c_str()) == 0) ++removed;
      ASSERT_EQ(removed, 1u) << "no shadow of the killed run beside the file";
    }
    if (c.thirdWriter) {
      third = "a line of another program\n";
      if (c.likeTheRun) {
        // The tear is inside a line, so the run's line goes on after it.
        ASSERT_FALSE(piece.empty()) << "the kill did not tear a line";
        third = upper.substr(tornAt, std::min<size_t>(20, upper.find('\n', tornAt) - tornAt)) + third;
      }
      Process sh({"/bin/sh", "-c", "printf '%s' \"$1\" >> \"$0\"", log, third});
      ASSERT_EQ(sh.Wait(30s).exit_code, 0);
    }
    a.SetEnv("QRX_TEST_FAULT_ACTION", "");
    const std::vector<std::pair<std::string, std::string>> bInputs = {{"b0.txt", Record("b0.txt", 5000)},
                                                                      {"b1.txt", Record("b1.txt", 70000)}};
    std::string expected = "HEADER\n" + (committed ? upper : std::string()) + piece + third;
    if (c.otherFirst) {
      RunEach(b, bInputs);
      for (const auto& [name, text] : bInputs) expected += base::Upper(text);
    }
    // The killed server's start: its input runs once, behind what is there
    // (a committed run's input goes, and its bytes stay where they are).
    {
      auto p = a.StartRunning();
      EXPECT_TRUE(WaitFor([&] { return ListDir(a / "in").empty(); }, 60s)) << a.Report();
      a.StopCleanly(*p);
    }
    if (!committed) expected += upper;
    if (!c.otherFirst) {
      RunEach(b, bInputs);
      for (const auto& [name, text] : bInputs) expected += base::Upper(text);
    }
    const std::string now = ReadFile(log);
    EXPECT_EQ(now.size(), expected.size()) << a.Report() << b.Report();
    EXPECT_TRUE(now == expected) << "the log is not the header, the third line, each record once and whole";
    if (c.thirdWriter) {
      EXPECT_NE(now.find(third), std::string::npos) << "the third writer's line was cut";
    }
    // No undo record is left anywhere once every run is settled.
    for (const std::string& n : ListDir(a / "out")) EXPECT_EQ(n.find(".qrxundo"), std::string::npos) << n;
    for (const std::string& n : ListDir(sharedTmp / ".qrxAppendUndo"))
      if (!c.plantedUndoFolder) ADD_FAILURE() << "record left: " << n;
    EXPECT_LT(getxattr(log.c_str(), "user.qrxundo", attr, sizeof attr), 0) << "a record left on the file";
  }
}

// A killed writer whose journal cannot be found before anyone settles its
// append: its home is gone, its journal folder is gone, or its journal
// alone is gone (a run's journal goes only once its run is settled). Its
// run had committed, so its bytes stay (nothing can say they did not stand).
TEST(AppendUndo, AKilledWritersCommittedAppendStaysWhenItsHomeOrJournalIsGone) {
  for (const std::string gone : {"home", "journal folder", "journal"}) {
    SCOPED_TRACE("its " + gone + " is gone");
    TempDir out("lnchout");
    LauncherHome a, b;
    const std::string log = out / "log.txt";
    WriteFile(log, "HEADER\n");
    for (LauncherHome* h : {&a, &b}) {
      h->WriteIni();
      h->WriteSystem("a.qsl", {AppendWatch(log)});
    }
    const std::string rec = Record("a0.txt", 70000);
    // After the commit, before the record goes: the removal of the appended
    // output's shadow.
    ArmFault(a, "unlink,unlinkat", ".O1.", "kill");
    {
      auto p = a.StartRunning();
      Drop(a, "a0.txt", rec);
      ASSERT_EQ(p->Wait(60s).signal, SIGKILL) << "the kill point was not reached\n" << a.Report();
    }
    ASSERT_EQ(ReadFile(log), "HEADER\n" + base::Upper(rec));
    char attr[4096];
    ASSERT_GT(getxattr(log.c_str(), "user.qrxundo", attr, sizeof attr), 0) << "the kill came after the record went";
    const std::string journals = a / ".launcherJournals";
    if (gone == "home") {
      ASSERT_EQ(system(("rm -rf '" + a.path() + "'").c_str()), 0);
    } else if (gone == "journal folder") {
      ASSERT_EQ(system(("rm -rf '" + journals + "'").c_str()), 0);
    } else {
      ASSERT_FALSE(ListDir(journals).empty());
      for (const std::string& n : ListDir(journals)) ASSERT_EQ(unlink((journals + "/" + n).c_str()), 0) << n;
    }
    const std::vector<std::pair<std::string, std::string>> bInputs = {{"b0.txt", Record("b0.txt", 5000)}};
    RunEach(b, bInputs);
    EXPECT_EQ(ReadFile(log), "HEADER\n" + base::Upper(rec) + base::Upper(bInputs[0].second)) << b.Report();
  }
}

// A home reached through a link that is moved, the link following it (a
// release folder switched, a disk remounted elsewhere), between a kill in
// the middle of an append and the restart: the restart finds its journal
// where its home is now, and the record on the file, which names the
// journal where the home was, still leads to it: the torn bytes go and the
// record is in the file once. The home and its link stand in a folder of
// the test's own that no one else may write: a link is followed on the way
// to a home only there (never in /tmp, which anyone may write).
TEST(AppendUndo, AKilledAppendIsTakenOutWhenItsHomeMovedBeforeTheRestart) {
  TempDir place("lnchplace");
  LauncherHome a(place.path());
  TempDir out("lnchout");
  const std::string log = out / "log.txt", first = a.path() + ".first", moved = a.path() + ".moved";
  WriteFile(log, "HEADER\n");
  a.WriteIni();
  a.WriteSystem("a.qsl", {AppendWatch(log)});
  ASSERT_EQ(rename(a.path().c_str(), first.c_str()), 0);
  ASSERT_EQ(symlink(first.c_str(), a.path().c_str()), 0);
  const std::string big = Record("a0.txt", 3 << 20);
  ArmFault(a, "write", "log.txt", "tear", 2);
  {
    auto p = a.StartRunning();
    Drop(a, "a0.txt", big);
    ASSERT_EQ(p->Wait(60s).signal, SIGKILL) << "the kill point was not reached\n" << a.Report();
  }
  ASSERT_GT(SizeOf(log), 7 + (1 << 20));
  ASSERT_LT(SizeOf(log), 7 + static_cast<off_t>(big.size()));
  ASSERT_EQ(rename(first.c_str(), moved.c_str()), 0);
  ASSERT_EQ(unlink(a.path().c_str()), 0);
  ASSERT_EQ(symlink(moved.c_str(), a.path().c_str()), 0);
  a.SetEnv("QRX_TEST_FAULT_ACTION", "");
  {
    auto p = a.StartRunning();
    // Until the run again has put the whole record in the file and its
    // input is gone.
    EXPECT_TRUE(WaitFor([&] { return !FileExists(a / "in/a0.txt") && SizeOf(log) == 7 + off_t(big.size()); }, 60s))
        << a.Report();
    a.StopCleanly(*p);
  }
  const std::string now = ReadFile(log);
  EXPECT_EQ(now.size(), 7 + big.size()) << a.Report();
  EXPECT_TRUE(now == "HEADER\n" + base::Upper(big)) << "the record is not in the file once and whole";
  ASSERT_EQ(system(("rm -rf '" + moved + "'").c_str()), 0);
}

// A run's journal is written and synced before its file is locked: while
// the run waits on it, another writer of the file takes the file's lock.
// At the run's commit the lock is the run's, and the other writer waits.
TEST(AppendUndo, ARunsJournalKeepsNoOtherWriterOfItsFileWaiting) {
  LauncherHome a;
  TempDir gates("lnchgate");
  const std::string log = a / "out/log.txt", journal = gates / "journal", commit = gates / "commit";
  WriteFile(log, "HEADER\n");
  a.WriteIni();
  a.WriteSystem("a.qsl", {AppendWatch(log)});
  // The journal's first record, then its commit: the run waits at each.
  ArmFault(a, "write", ".place", "wait", 1);
  a.SetEnv("QRX_TEST_FAULT_GATE", journal);
  ArmFault(a, "write", ".place", "wait", 2, "_2");
  a.SetEnv("QRX_TEST_FAULT_GATE_2", commit);
  // What another writer's lock on the whole file gets now: 0 or the errno.
  auto otherWritersLock = [&] {
    const int fd = open(log.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno;
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    const int rc = fcntl(fd, F_OFD_SETLK, &lk) == 0 ? 0 : errno;
    (void)close(fd);  // the lock goes with it
    return rc;
  };
  auto p = a.StartRunning();
  const std::string rec = Record("r1.txt", 5000);
  Drop(a, "r1.txt", rec);
  EXPECT_TRUE(WaitFor([&] { return FileExists(journal + ".reached"); }, 60s)) << a.Report();
  EXPECT_EQ(otherWritersLock(), 0) << "the run holds its file's lock while its journal is written";
  WriteFile(journal + ".open", "");
  EXPECT_TRUE(WaitFor([&] { return FileExists(commit + ".reached"); }, 60s)) << a.Report();
  const int atCommit = otherWritersLock();
  EXPECT_TRUE(atCommit == EAGAIN || atCommit == EACCES) << "the run's file is not locked at its commit: " << atCommit;
  WriteFile(commit + ".open", "");
  EXPECT_TRUE(WaitFor([&] { return !FileExists(a / "in/r1.txt"); }, 60s)) << a.Report();
  a.StopCleanly(*p);
  EXPECT_EQ(ReadFile(log), "HEADER\n" + base::Upper(rec)) << a.Report();
}

// An append whose target is another running server's report log is
// refused at once with the reason, its input kept: that server's mark
// keeps the file's lock from ever being had, and the lock's refusal is
// where the append looks for it.
TEST(AppendUndo, AnAppendToAnotherServersLiveLogIsRefusedAtOnce) {
  LauncherHome other, a;
  other.WriteIni("LogFilePermissions=644\n");
  other.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto otherServer = other.StartRunning();
  const std::string log = other / "launcher.txt";
  a.WriteIni();
  a.WriteSystem("a.qsl", {AppendWatch(log)});
  auto p = a.StartRunning();
  Drop(a, "r1.txt", "one record\n");
  // Well inside the bound of a wait for a lock that may come free.
  EXPECT_TRUE(WaitFor([&] { return a.Report().find("it is the report log of another event server") != std::string::npos; },
                      60s))
      << a.Report();
  a.StopCleanly(*p);
  other.StopCleanly(*otherServer);
  EXPECT_TRUE(FileExists(a / "in/r1.txt")) << "the input of the refused run is gone";
  EXPECT_EQ(ReadFile(log).find("ONE RECORD"), std::string::npos) << "the other server's log was appended to";
}

// A mere reader of an append target (another user, who may only read it)
// holds a read lock on the whole file from before the server starts: every
// append still runs and stands, each input consumed (a writer that waited
// for the reader's lock would keep the first input for its whole wait and
// then fail it), the report says once that a reader holds a lock on the
// file, and no lock file of the appends is left beside it.
TEST(AppendUndo, AReadersLockOnTheTargetNeitherStallsNorFailsTheAppends) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  LauncherHome a;
  const std::string log = a / "out/log.txt";
  WriteFile(log, "HEADER\n");
  ASSERT_EQ(chmod(log.c_str(), 0644), 0);
  a.WriteIni();
  a.WriteSystem("a.qsl", {AppendWatch(log)});
  ReadersLock reader(a / "out", "log.txt");
  ASSERT_TRUE(reader.held()) << reader.why();
  ASSERT_TRUE(ReadLockStands(log));
  auto p = a.StartRunning();
  std::string want = "HEADER\n";
  for (int i = 0; i < 3; ++i) {
    const std::string name = "r" + std::to_string(i) + ".txt", rec = Record(name, 300);
    Drop(a, name, rec);
    want += base::Upper(rec);
    // Consumed with its record in the file: the run stood. Bounded well
    // below a writer's wait for a lock (120 s), after which such a run
    // fails and keeps its input.
    EXPECT_TRUE(WaitFor([&] { return !FileExists(a / ("in/" + name)) && ReadFile(log) == want; }, 60s))
        << name << "\n" << a.Report();
  }
  EXPECT_TRUE(ReadLockStands(log)) << "the reader's lock went before the appends";
  a.StopCleanly(*p);
  EXPECT_EQ(ReadFile(log), want);
  const std::string report = a.Report();
  size_t said = 0;
  for (size_t at = report.find("A reader holds a lock on " + log); at != std::string::npos;
       at = report.find("A reader holds a lock on " + log, at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << report;
  for (const std::string& n : ListDir(a / "out")) EXPECT_EQ(n.find(".qrxlock"), std::string::npos) << n;
}

// Another user (uid 65534) squats an append target in a folder everyone
// may write (1777): she puts a file of hers under the name of the server's
// lock file beside it (so the server cannot keep one there) and holds a
// reader's lock on the target (which keeps the target's own write lock
// off). Six appends queued to it on four workers: each fails after a short
// wait at most, its input kept, and holds no worker meanwhile, so another
// watch's file, whose folders are root's alone, runs within seconds. Once
// the lock may have gone (the reader lets go, or her file under the lock
// file's name goes) the kept inputs run again by themselves: every record
// is appended once, and her file is left as it was.
TEST(AppendUndo, ASquattedTargetHoldsNoWorkerAndItsInputsRunOnceTheLockMayHaveGone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  enum class Ends { kReaderLetsGo, kSquattedFileGoes };
  for (const Ends ends : {Ends::kReaderLetsGo, Ends::kSquattedFileGoes}) {
    SCOPED_TRACE(ends == Ends::kReaderLetsGo ? "the reader lets go" : "the squatted lock file goes");
    LauncherHome a;
    const std::string log = a / "out/log.txt";
    WriteFile(log, "HEADER\n");
    ASSERT_EQ(chmod(log.c_str(), 0644), 0);
    ASSERT_EQ(chmod((a / "out").c_str(), 01777), 0);
    struct stat target {};
    ASSERT_EQ(stat(log.c_str(), &target), 0);
    const std::string squat = a / ("out/.qrxlock-" + std::to_string(target.st_dev) + "-" + std::to_string(target.st_ino));
    WriteFile(squat, "");
    ASSERT_EQ(chmod(squat.c_str(), 0644), 0);
    ASSERT_EQ(chown(squat.c_str(), 65534, 65534), 0);
    MakeDirs(a / "in2");
    MakeDirs(a / "out2");
    qsl::Watch other = LauncherHome::UpperWatch();
    other.inputs[0].source = "../in2/*.txt";
    other.outputs[0].target = "../out2/*.txt";
    // Work files of their own: the appends' runs may all run at once.
    qsl::Watch appends = AppendWatch(log);
    appends.eo.workFileMode = 1;
    a.WriteIni("MaxThreads=4\n");
    a.WriteSystem("a.qsl", {appends, other});
    auto reader = std::make_unique<ReadersLock>(a / "out", "log.txt");
    ASSERT_TRUE(reader->held()) << reader->why();
    auto p = a.StartRunning();
    std::string want = "HEADER\n";
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) {
      names.push_back("r" + std::to_string(i) + ".txt");
      const std::string rec = Record(names.back(), 300);
      Drop(a, names.back(), rec);
      want += base::Upper(rec);
    }
    // Every append has been tried and given back: six failed runs.
    auto failed = [&] {
      const std::string report = a.Report();
      size_t n = 0;
      for (size_t at = report.find("run again once that lock may have gone"); at != std::string::npos;
           at = report.find("run again once that lock may have gone", at + 1))
        ++n;
      return n;
    };
    // The other watch's file comes once the appends hold every worker, or
    // the first of them has given its wait back.
    ASSERT_TRUE(WaitFor([&] { return a.RunsInFlight(p->pid()) >= 4 || failed() >= 1; }, 60s)) << a.Journal();
    const auto began = std::chrono::steady_clock::now();
    WriteFile(a / "in2/b.part", "other watch\n");
    ASSERT_EQ(rename((a / "in2/b.part").c_str(), (a / "in2/b.txt").c_str()), 0);
    // Well below one run's old wait for the lock (2 minutes), let alone six.
    EXPECT_TRUE(WaitFor([&] { return ReadFile(a / "out2/b.txt") == "OTHER WATCH\n"; }, 30s)) << a.Report();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(WaitFor([&] { return failed() >= names.size(); }, 60s)) << a.Report();
    for (const std::string& n : names) EXPECT_TRUE(FileExists(a / ("in/" + n))) << n << " was not kept";
    EXPECT_EQ(ReadFile(log), "HEADER\n");
    if (ends == Ends::kReaderLetsGo)
      reader.reset();
    else
      ASSERT_EQ(unlink(squat.c_str()), 0);
    // The kept inputs run again by themselves, each appended once.
    EXPECT_TRUE(WaitFor(
        [&] {
          for (const std::string& n : names)
            if (FileExists(a / ("in/" + n))) return false;
          return true;
        },
        60s))
        << a.Report();
    a.StopCleanly(*p);
    const std::string got = ReadFile(log);
    EXPECT_EQ(got.size(), want.size()) << got;
    for (const std::string& n : names) {
      const std::string rec = base::Upper(Record(n, 300));
      const size_t at = got.find(rec);
      EXPECT_NE(at, std::string::npos) << n;
      if (at != std::string::npos) {
        EXPECT_EQ(got.find(rec, at + 1), std::string::npos) << n << " twice";
      }
    }
    if (ends == Ends::kReaderLetsGo) {
      struct stat sq {};
      ASSERT_EQ(lstat(squat.c_str(), &sq), 0) << "her file was removed";
      EXPECT_EQ(sq.st_uid, 65534u);
      EXPECT_EQ(sq.st_size, 0);
    }
  }
}

// Another program holds a write lock on an append target. The first run
// to it waits its short bound and gives the wait back; a run to the same
// target after that tries the lock once (its reason shows no wait): runs
// queued for a file that stays locked hold no worker for a wait each. Once
// the lock goes, both kept inputs run again and each record stands once.
TEST(AppendUndo, ARunToATargetKnownLockedTriesItsLockOnce) {
  LauncherHome a;
  const std::string log = a / "out/log.txt";
  WriteFile(log, "HEADER\n");
  a.WriteIni();
  a.WriteSystem("a.qsl", {AppendWatch(log)});
  auto other = std::make_unique<WritersLock>(log);
  ASSERT_TRUE(other->held()) << other->why();
  auto p = a.StartRunning();
  auto count = [&](const std::string& what) {
    const std::string report = a.Report();
    size_t n = 0;
    for (size_t at = report.find(what); at != std::string::npos; at = report.find(what, at + 1)) ++n;
    return n;
  };
  const std::string kept = "run again once that lock may have gone";
  Drop(a, "r0.txt", Record("r0.txt", 200));
  ASSERT_TRUE(WaitFor([&] { return count(kept) >= 1; }, 60s)) << a.Report();
  EXPECT_EQ(count("holds a lock on it (waited 2 s)"), 1u) << a.Report();
  Drop(a, "r1.txt", Record("r1.txt", 200));
  ASSERT_TRUE(WaitFor([&] { return count(kept) >= 2; }, 60s)) << a.Report();
  EXPECT_EQ(count("holds a lock on it (waited 2 s)"), 1u) << "a later run waited again\n" << a.Report();
  EXPECT_EQ(count("holds a lock on it (waited 0 s)"), 1u) << a.Report();
  other.reset();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(a / "in/r0.txt") && !FileExists(a / "in/r1.txt"); }, 60s))
      << a.Report();
  a.StopCleanly(*p);
  const std::string got = ReadFile(log);
  for (const char* n : {"r0.txt", "r1.txt"}) {
    const std::string rec = base::Upper(Record(n, 200));
    const size_t at = got.find(rec);
    EXPECT_NE(at, std::string::npos) << n;
    if (at != std::string::npos) {
      EXPECT_EQ(got.find(rec, at + 1), std::string::npos) << n << " twice";
    }
  }
  EXPECT_EQ(got.size(), 7 + base::Upper(Record("r0.txt", 200)).size() + base::Upper(Record("r1.txt", 200)).size());
}

// The statistics field that counts held-back inputs (offset 112).
constexpr size_t kHeldBackField = 28;

size_t OpenDescriptors(pid_t pid) { return ListDir("/proc/" + std::to_string(pid) + "/fd").size(); }

// Many inputs held back by another program's write lock on their append
// target share one wait: the server holds a few descriptors for them all,
// not two each, and the status port counts them. Once the target is
// rotated (renamed, a new file made under its name) they run again into
// the new file, each once, though the old file stays locked.
TEST(AppendUndo, HeldBackInputsShareOneWaitShowOnTheStatusPortAndFollowARotatedTarget) {
  LauncherHome a;
  const std::string log = a / "out/log.txt";
  WriteFile(log, "HEADER\n");
  a.WriteIni("MaxThreads=4\n");
  a.WriteSystem("a.qsl", {AppendWatch(log)});
  auto other = std::make_unique<WritersLock>(log);
  ASSERT_TRUE(other->held()) << other->why();
  auto p = a.StartRunning();
  net::StatusClient status;
  ASSERT_TRUE(status.Connect(a.statusPort()));
  auto heldBack = [&] {
    const auto fields = status.Statistics();
    return fields && fields->size() > kHeldBackField ? (*fields)[kHeldBackField] : -1;
  };
  const size_t before = OpenDescriptors(p->pid());
  constexpr int kInputs = 150;
  std::vector<std::string> names;
  for (int i = 0; i < kInputs; ++i) {
    names.push_back("r" + std::to_string(i) + ".txt");
    Drop(a, names.back(), Record(names.back(), 100));
  }
  ASSERT_TRUE(WaitFor([&] { return heldBack() == kInputs; }, 180s)) << heldBack() << "\n" << a.Report();
  EXPECT_LE(OpenDescriptors(p->pid()), before + 16) << "descriptors per held input";
  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  WriteFile(log, "NEW\n");
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const std::string& n : names)
          if (FileExists(a / ("in/" + n))) return false;
        return true;
      },
      180s))
      << "inputs wait on the rotated file\n" << a.Report();
  EXPECT_EQ(heldBack(), 0);
  a.StopCleanly(*p);
  const std::string got = ReadFile(log);
  size_t want = 4;
  for (const std::string& n : names) {
    const std::string rec = base::Upper(Record(n, 100));
    want += rec.size();
    const size_t at = got.find(rec);
    EXPECT_NE(at, std::string::npos) << n;
    if (at != std::string::npos) {
      EXPECT_EQ(got.find(rec, at + 1), std::string::npos) << n << " twice";
    }
  }
  EXPECT_EQ(got.size(), want);
  EXPECT_EQ(ReadFile(log + ".1"), "HEADER\n");
}

// Whoever may write the target's folder can end the waits of its held-back
// inputs at will, by putting a file under the name of the server's lock
// file beside it: each time they would run again and fail. For six
// seconds a file is put there again as soon as it goes, and the watcher
// looks at its folders every 100 ms: the inputs run again at the server's
// pace, a few times, not at each look after a file was put there.
TEST(AppendUndo, HeldBackInputsRunAgainAtAPaceNoOtherUserDrives) {
  LauncherHome a;
  a.SetEnv("QRX_RM_RESCAN_MS", "100");
  const std::string log = a / "out/log.txt";
  WriteFile(log, "HEADER\n");
  a.WriteIni("MaxThreads=4\n");
  a.WriteSystem("a.qsl", {AppendWatch(log)});
  struct stat target {};
  ASSERT_EQ(stat(log.c_str(), &target), 0);
  const std::string lockFile = a / ("out/.qrxlock-" + std::to_string(target.st_dev) + "-" + std::to_string(target.st_ino));
  auto other = std::make_unique<WritersLock>(log);
  ASSERT_TRUE(other->held()) << other->why();
  auto p = a.StartRunning();
  // Runs that gave their wait back, as the resource manager's journal
  // counts them (the report log leaves blocks out past its budget).
  auto failed = [&] { return a.JournalCount("RMRunWaitsForLock "); };
  constexpr size_t kInputs = 20;
  std::vector<std::string> names;
  for (size_t i = 0; i < kInputs; ++i) {
    names.push_back("r" + std::to_string(i) + ".txt");
    Drop(a, names.back(), Record(names.back(), 100));
  }
  ASSERT_TRUE(WaitFor([&] { return failed() >= kInputs && !FileExists(lockFile); }, 120s)) << a.Report();
  const size_t first = failed();
  size_t puts = 0;
  for (const auto until = std::chrono::steady_clock::now() + 6s; std::chrono::steady_clock::now() < until;) {
    if (!FileExists(lockFile)) {
      WriteFile(lockFile + ".new", "");
      ASSERT_EQ(rename((lockFile + ".new").c_str(), lockFile.c_str()), 0);
      ++puts;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Paced from a quarter of a second, doubling: five rounds at most in six
  // seconds, each of every input once.
  const size_t again = failed() - first;
  EXPECT_LE(again, 6 * kInputs) << puts << " files put there, " << again << " runs failed again";
  other.reset();
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const std::string& n : names)
          if (FileExists(a / ("in/" + n))) return false;
        return true;
      },
      120s))
      << a.Report();
  a.StopCleanly(*p);
  size_t want = 7;
  for (const std::string& n : names) want += base::Upper(Record(n, 100)).size();
  EXPECT_EQ(ReadFile(log).size(), want);
}

// A server of the earlier version killed in the middle of an append left
// its undo record in the earlier form (no length: its journal, written
// under the file's lock, holds it) beside its journal of that version. The
// present server's start settles it: the torn bytes go, and the input runs
// once.
TEST(AppendUndo, ATornAppendLeftByTheEarlierVersionIsTakenOut) {
  LauncherHome a;
  const std::string log = a / "out/log.txt", journals = a / ".launcherJournals";
  const std::string rec = Record("a0.txt", 70000), upper = base::Upper(rec);
  const std::string shadowName = "Tav_upper_1_1_1.O1.tmp", journalName = "run_1_1.place";
  WriteFile(log, "HEADER\n" + upper.substr(0, upper.size() / 2));
  WriteFile(a / ("out/" + shadowName), upper);
  ASSERT_EQ(mkdir(journals.c_str(), 0700), 0);
  char real[PATH_MAX];
  ASSERT_NE(realpath((a / "out").c_str(), real), nullptr);
  const std::string outReal = real;
  ASSERT_NE(realpath(journals.c_str(), real), nullptr);
  const std::string journalsReal = real;
  struct stat lg {}, dir {}, sh {};
  ASSERT_EQ(stat(log.c_str(), &lg), 0);
  ASSERT_EQ(stat((a / "out").c_str(), &dir), 0);
  ASSERT_EQ(stat((a / ("out/" + shadowName)).c_str(), &sh), 0);
  auto ids = [](const struct stat& st) { return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino); };
  // The journal as the earlier version wrote it: its target with the length
  // before the append, and the append's shadow; no commit.
  const std::string journalPath = journals + "/" + journalName;
  WriteFile(journalPath, "QRXPLACE 2\nT 2 " + ids(dir) + " " + ids(lg) + " 0 7 " + std::to_string(upper.size()) +
                             " 0 0 0 1\n" + outReal + "\nlog.txt\n\nS " + ids(sh) + " " +
                             std::to_string(upper.size()) + "\n" + outReal + "\n" + shadowName + "\n");
  ASSERT_EQ(chmod(journalPath.c_str(), 0600), 0);
  struct stat jn {};
  ASSERT_EQ(stat(journalPath.c_str(), &jn), 0);
  const std::string pointer =
      "QRXUNDO 2\nA " + ids(lg) + " 4242 " + ids(jn) + "\n" + journalsReal + "\n" + journalName + "\nE\n";
  ASSERT_EQ(setxattr(log.c_str(), "user.qrxundo", pointer.data(), pointer.size(), 0), 0) << strerror(errno);
  Drop(a, "a0.txt", rec);
  a.WriteIni();
  a.WriteSystem("a.qsl", {AppendWatch(log)});
  {
    auto p = a.StartRunning();
    EXPECT_TRUE(WaitFor([&] { return !FileExists(a / "in/a0.txt"); }, 60s)) << a.Report();
    a.StopCleanly(*p);
  }
  const std::string now = ReadFile(log);
  EXPECT_EQ(now.size(), 7 + upper.size()) << a.Report();
  EXPECT_TRUE(now == "HEADER\n" + upper) << "the torn bytes stayed, or the record is not in the file once";
  char attr[256];
  EXPECT_LT(getxattr(log.c_str(), "user.qrxundo", attr, sizeof attr), 0) << "the earlier record is left on the file";
  EXPECT_FALSE(FileExists(journalPath)) << "the earlier journal is left";
}

// Records the server did not write, planted beside the file or on it as the
// server's own user would (an output named after an input, a correlation
// id): a record naming an output as its journal and a secret file as its
// shadow. None is acted on: the file is not cut, the secret is no oracle,
// the record is set aside with a line in the report, and the append goes on.
TEST(AppendUndo, ARecordTheServerCannotProveItWroteIsSetAsideAndTheAppendGoesOn) {
  struct Plant {
    const char* what;
    bool onFile;     // as the file's attribute, else beside it
    bool oldFormat;  // in the form records had before, with a shadow
    // Where the record says its journal is, when not the output jx: a path
    // that names no folder, or a name no file can have.
    const char* journalFolder = nullptr;
    const char* journal = nullptr;
    bool withLength = false;  // in the present form, which carries the file's length before (0: cut it all)
  };
  const std::string longName(300, 'j');
  const Plant plants[] = {
      {"beside, the earlier form, an output as its journal and a secret as its shadow", false, true},
      {"beside, naming an output as its journal", false, false},
      {"on the file, naming an output as its journal", true, false},
      {"beside, its journal's folder a file", false, false, "out/jx/.launcherJournals"},
      {"beside, its journal's folder a loop of links", false, false, "loop/.launcherJournals"},
      {"on the file, its journal's name in the home longer than any name", true, false, ".launcherJournals",
       longName.c_str()},
      {"on the file, the present form with a length of 0, naming an output as its journal", true, false, nullptr,
       nullptr, true},
  };
  for (const Plant& pl : plants) {
    SCOPED_TRACE(pl.what);
    LauncherHome a;
    TempDir secretDir("lnchsecret");
    const std::string log = a / "out/log.txt", journal = a / "out/jx", secret = secretDir / "secret";
    WriteFile(log, "TOPSECRET-47 and the rest of the operator's log\n");
    WriteFile(secret, "TOPSECRET-47");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    WriteFile(journal, "QRXPLACE 2\n");
    struct stat lg {}, jx {}, sc {};
    ASSERT_EQ(stat(log.c_str(), &lg), 0);
    ASSERT_EQ(stat(journal.c_str(), &jx), 0);
    ASSERT_EQ(stat(secret.c_str(), &sc), 0);
    const std::string ids = std::to_string(lg.st_dev) + " " + std::to_string(lg.st_ino);
    const std::string jids = std::to_string(jx.st_dev) + " " + std::to_string(jx.st_ino);
    const std::string text =
        pl.oldFormat ? "QRXUNDO 1\nA " + ids + " 0 1073741824 1 " + jids + " 1\n" + (a / "out") + "\njx\nS " +
                           std::to_string(sc.st_dev) + " " + std::to_string(sc.st_ino) + " 12\n" + secretDir.path() +
                           "\nsecret\nE\n"
                     : std::string(pl.withLength ? "QRXUNDO 3" : "QRXUNDO 2") + "\nA " + ids + " 1 " + jids +
                           (pl.withLength ? " 0" : "") + "\n" +
                           (pl.journalFolder != nullptr ? a / pl.journalFolder : a / "out") + "\n" +
                           (pl.journal != nullptr ? pl.journal : "jx") + "\nE\n";
    ASSERT_EQ(symlink((a / "loop").c_str(), (a / "loop").c_str()), 0);
    const std::string beside = a / ("out/.qrxundo-" + std::to_string(lg.st_dev) + "-" + std::to_string(lg.st_ino));
    if (pl.onFile) {
      ASSERT_EQ(setxattr(log.c_str(), "user.qrxundo", text.data(), text.size(), 0), 0) << strerror(errno);
    } else {
      WriteFile(beside, text);
    }
    a.WriteIni();
    a.WriteSystem("a.qsl", {AppendWatch(log)});
    RunEach(a, {{"r1.txt", "one record\n"}});
    EXPECT_EQ(ReadFile(log), "TOPSECRET-47 and the rest of the operator's log\nONE RECORD\n") << a.Report();
    EXPECT_EQ(ReadFile(secret), "TOPSECRET-47");
    EXPECT_NE(a.Report().find("Set aside an undo record the server cannot prove it wrote"), std::string::npos)
        << a.Report();
    EXPECT_FALSE(FileExists(beside));
    char attr[256];
    EXPECT_LT(getxattr(log.c_str(), "user.qrxundo", attr, sizeof attr), 0);
  }
}

// A watch of every name in a folder never takes a name the server keeps
// for its records, and no output ever gets one from an input's name.
TEST(AppendUndo, AWatchOfEveryNameTakesNoBookkeepingName) {
  LauncherHome a;
  qsl::Watch w = LauncherHome::UpperWatch();
  w.inputs[0].source = "../in/*";
  w.outputs[0].target = "../out/*";
  a.WriteIni();
  a.WriteSystem("a.qsl", {w});
  auto p = a.StartRunning();
  const std::vector<std::string> kept = {".qrxundo-1-2", ".launcherJournals", ".tavrConsume.1.2", "run_1_1.place"};
  for (const std::string& n : kept) WriteFile(a / ("in/" + n), "QRXUNDO 2\n");
  Drop(a, "plain", "plain");
  ASSERT_TRUE(WaitFor([&] { return !FileExists(a / "in/plain") && FileExists(a / "out/plain"); }, 60s))
      << a.Report();
  a.StopCleanly(*p);
  for (const std::string& n : kept) {
    EXPECT_TRUE(FileExists(a / ("in/" + n))) << n;
    EXPECT_FALSE(FileExists(a / ("out/" + n))) << n;
  }
}


}  // namespace
}  // namespace qrx::test

namespace qrx::test {
namespace {

// An input rewritten in place while its removal is being booked, its size
// and modification time put back (as `cp -p`, `touch -r` or `rsync -t
// --inplace` leave it): the file is looked at again once the booking is on
// disk, so it is not removed unrun; it runs again with its new bytes.
TEST(AsideBooking, AnInputRewrittenInPlaceDuringItsBookingRunsAgain) {
  LauncherHome a;
  TempDir gates("lnchgate");
  const std::string gate = gates / "booking";
  a.WriteIni();
  a.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  // Held at the sync its move waits for: its line may have been written
  // well before (a booking made ahead of the commit).
  ArmFault(a, "fdatasync", ".qrxasides.", "wait");
  a.SetEnv("QRX_TEST_FAULT_GATE", gate);
  auto p = a.StartRunning();
  const std::string in = a / "in/x.txt";
  Drop(a, "x.txt", "abcd");
  ASSERT_TRUE(WaitFor([&] { return FileExists(gate + ".reached"); }, 60s)) << a.Report();
  EXPECT_EQ(ReadFile(a / "out/x.txt"), "ABCD");
  struct stat before {};
  ASSERT_EQ(stat(in.c_str(), &before), 0);
  {
    FILE* f = fopen(in.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    fputs("wxyz", f);
    fclose(f);
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, in.c_str(), times, 0), 0);
  WriteFile(gate + ".open", "");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(a / "out/x.txt") == "WXYZ" && !FileExists(in); }, 60s))
      << "out/x.txt: " << ReadFile(a / "out/x.txt") << ", in/x.txt: " << ReadFile(in) << "\n"
      << a.Report();
  a.StopCleanly(*p);
}

// The server killed at each step of a booking in its log: as the log gets
// its first line, halfway through the booking's line, once the booking is
// on disk and before the move. The next start runs the input (or finds it
// consumed) and nothing is lost or left: the output once, the input gone,
// no booking log after a clean stop.
TEST(AsideBooking, AKillAtEachStepOfABookingLosesNothingAndLeavesNoLog) {
  struct Step {
    const char* what;
    const char* calls;
    const char* name;
    const char* action;
    int nth;
  };
  const Step steps[] = {
      {"as the log gets its first line", "write", ".qrxasides.", "kill", 1},
      {"halfway through the booking's line", "write", ".qrxasides.", "tear", 2},
      {"after the booking's sync, before the move", "renameat2,renameat", ".tavrConsume.", "kill", 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    LauncherHome a;
    a.WriteIni();
    a.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    ArmFault(a, s.calls, s.name, s.action, s.nth);
    auto p = a.StartRunning();
    Drop(a, "x.txt", "abcd");
    ASSERT_EQ(p->Wait(60s).signal, SIGKILL) << "the kill point was not reached\n" << a.Report();
    EXPECT_TRUE(FileExists(a / "in/x.txt")) << "the input left its name before its booking was on disk";
    a.SetEnv("QRX_TEST_FAULT_ACTION", "");
    auto q = a.StartRunning();
    EXPECT_TRUE(WaitFor([&] { return !FileExists(a / "in/x.txt"); }, 60s)) << a.Report();
    a.StopCleanly(*q);
    EXPECT_EQ(ReadFile(a / "out/x.txt"), "ABCD");
    EXPECT_EQ(ListDir(a / "in"), std::vector<std::string>{}) << "an input left aside";
    EXPECT_EQ(ListDir(a / ".launcherJournals"), std::vector<std::string>{}) << "a booking log left";
  }
}

}  // namespace
}  // namespace qrx::test

namespace qrx::test {
namespace {

// A file system that keeps no attributes of users: the undo is kept beside
// the file where no one but the server's user may write the folder (and a
// killed append is taken out by the restart); where others may write it,
// no undo can be kept, and the append is not made: the run fails with 76
// and the reason, its input kept.
TEST(AppendUndo, WithoutAttributesTheUndoIsBesideTheFileOrTheAppendIsNotMade) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "others may write the folder" : "the folder is the server's alone");
    LauncherHome a;
    const std::string log = a / "out/log.txt";
    WriteFile(log, "HEADER\n");
    if (shared) {
      ASSERT_EQ(chmod((a / "out").c_str(), 0775), 0);
    }
    a.WriteIni();
    a.WriteSystem("a.qsl", {AppendWatch(log)});
    ArmFault(a, "fgetxattr,fsetxattr", "log.txt", "errno:95", 0);
    // The second fault: the append torn, then the kill.
    ArmFault(a, "write", "log.txt", shared ? "" : "tear", 2, "_2");
    const std::string big = Record("a0.txt", 3 << 20);
    auto p = a.StartRunning();
    Drop(a, "a0.txt", big);
    if (shared) {
      EXPECT_TRUE(WaitFor([&] { return a.Report().find("the undo of an append cannot be kept") != std::string::npos; },
                          60s))
          << a.Report();
      a.StopCleanly(*p);
      EXPECT_EQ(ReadFile(log), "HEADER\n");
      EXPECT_TRUE(FileExists(a / "in/a0.txt"));
      continue;
    }
    ASSERT_EQ(p->Wait(60s).signal, SIGKILL) << "the kill point was not reached\n" << a.Report();
    EXPECT_GT(SizeOf(log), 7 + (1 << 20));
    struct stat sb {};
    ASSERT_EQ(stat(log.c_str(), &sb), 0);
    EXPECT_TRUE(FileExists(a / ("out/.qrxundo-" + std::to_string(sb.st_dev) + "-" + std::to_string(sb.st_ino))));
    a.SetEnv("QRX_TEST_FAULT_ACTION_2", "");
    auto q = a.StartRunning();
    EXPECT_TRUE(WaitFor([&] { return !FileExists(a / "in/a0.txt"); }, 60s)) << a.Report();
    a.StopCleanly(*q);
    EXPECT_TRUE(ReadFile(log) == "HEADER\n" + base::Upper(big)) << "the log is not the header and the record once";
    EXPECT_EQ(RecordsIn(a / "out"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qrx::test
