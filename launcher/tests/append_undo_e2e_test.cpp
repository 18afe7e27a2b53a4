// Two servers (two homes) append to one file, and one of them is killed
// with its append in flight: torn in its middle, or whole but before its
// run's commit. Whoever takes the file's lock next (the other server, or
// the killed one started again) takes out the killed run's bytes and only
// those; the other server's records and a line a plain program appended
// after the kill all stay, and the killed run's input runs once more: every
// record is in the file once and whole. Behind a line appended after the
// tear, only the piece of the run's torn line may stay, never a piece of
// that line, even one that begins as the run's bytes go on. The undo is found beside the file
// (a folder only the server's user may write) or, where others may write
// the file's folder, in the temporary folder the servers share.
// Kills come from the preload library of fault_call_shim.cpp.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/text.h"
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

struct KillCase {
  const char* what;
  bool torn;          // killed in the middle of the append, else after it and before the commit
  bool thirdWriter;   // a plain program appends a line after the kill
  bool otherFirst;    // the other server takes the lock first, else the killed one's restart
  bool sharedFolder;  // others may write the file's folder: the undo is kept in the shared temporary folder
  bool likeTheRun = false;  // the third writer's line begins as the killed run's bytes go on after the tear
};

TEST(AppendUndo, AKilledServersAppendIsTakenOutByTheNextWriterAndNoOneElsesBytes) {
  const KillCase cases[] = {
      {"torn, then the other server", true, false, true, false},
      {"torn, a third writer, then the other server", true, true, true, false},
      {"whole before its commit, a third writer, then the other server", false, true, true, false},
      {"whole before its commit, then the other server", false, false, true, false},
      {"torn, a third writer, then its own restart", true, true, false, false},
      {"whole before its commit, then its own restart", false, false, false, false},
      {"torn, a third writer, a shared folder, then the other server", true, true, true, true},
      {"torn, a third writer whose line begins like the rest of the run's, then the other server", true, true, true,
       false, true},
      {"torn, a third writer whose line begins like the rest of the run's, then its own restart", true, true, false,
       false, true},
  };
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.what);
    LauncherHome a, b;
    TempDir sharedTmp("lnchshared");
    const std::string log = a / "out/log.txt";
    WriteFile(log, "HEADER\n");
    if (c.sharedFolder) {
      ASSERT_EQ(chmod((a / "out").c_str(), 0775), 0);  // group members may write the folder
      a.SetEnv("QRX_TMP_DIR", sharedTmp.path());
      b.SetEnv("QRX_TMP_DIR", sharedTmp.path());
    }
    for (LauncherHome* h : {&a, &b}) {
      h->WriteIni();
      h->WriteSystem("a.qsl", {AppendWatch(log)});
    }
    const std::string big = Record("a0.txt", 3 << 20);
    a.SetEnv("LD_PRELOAD", FAULT_CALL_SHIM);
    a.SetEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
    if (c.torn) {
      // The second megabyte's write to the log: half of it, then the kill.
      a.SetEnv("QRX_TEST_FAULT_CALLS", "write");
      a.SetEnv("QRX_TEST_FAULT_NAME", "log.txt");
      a.SetEnv("QRX_TEST_FAULT_ACTION", "tear");
      a.SetEnv("QRX_TEST_FAULT_NTH", "2");
    } else {
      // The run's commit record: its journal's second write.
      a.SetEnv("QRX_TEST_FAULT_CALLS", "write");
      a.SetEnv("QRX_TEST_FAULT_NAME", ".place");
      a.SetEnv("QRX_TEST_FAULT_ACTION", "kill");
      a.SetEnv("QRX_TEST_FAULT_NTH", "2");
    }
    {
      auto p = a.StartRunning();
      Drop(a, "a0.txt", big);
      const ProcessResult killed = p->Wait(60s);
      ASSERT_EQ(killed.signal, SIGKILL) << "the kill point was not reached\n" << a.Report();
    }
    // The kill landed where the case says: part of the record, or all of it.
    const off_t header = 7, added = static_cast<off_t>(big.size());
    if (c.torn) {
      EXPECT_GT(SizeOf(log), header + (1 << 20));
      EXPECT_LT(SizeOf(log), header + added);
    } else {
      EXPECT_EQ(SizeOf(log), header + added);
    }
    // The input is kept: under its name when the kill tore the append; moved
    // aside by the run, which takes its inputs just before its commit, when
    // the kill came at the commit (its journal names the aside, and the
    // restart gives it back).
    if (c.torn) {
      ASSERT_TRUE(FileExists(a / "in/a0.txt"));
    } else {
      const std::vector<std::string> in = ListDir(a / "in");
      ASSERT_EQ(in.size(), 1u);
      ASSERT_EQ(in[0].rfind(".tavrConsume.", 0), 0u) << in[0];
    }
    // Where the tear is cannot be told once a third writer appended behind
    // it: the killed run's bytes are taken out up to their last line end,
    // and the piece of its torn line stays rather than a piece of the third
    // line. The piece is what the run wrote after its last whole line.
    const std::string upper = base::Upper(big);
    const size_t tornAt = static_cast<size_t>(SizeOf(log) - header);
    std::string piece, third;
    if (c.thirdWriter && c.torn) {
      const size_t lineStart = upper.rfind('\n', tornAt - 1) + 1;
      piece = upper.substr(lineStart, tornAt - lineStart);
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
    std::string expected = "HEADER\n" + piece + third;
    if (c.otherFirst) {
      RunEach(b, bInputs);
      for (const auto& [name, text] : bInputs) expected += base::Upper(text);
    }
    // The killed server's start: its input runs once, behind what is there.
    {
      auto p = a.StartRunning();
      EXPECT_TRUE(WaitFor([&] { return !FileExists(a / "in/a0.txt"); }, 60s)) << a.Report();
      a.StopCleanly(*p);
    }
    expected += upper;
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
    for (const std::string& n : ListDir(sharedTmp / ".qrxAppendUndo")) ADD_FAILURE() << "record left: " << n;
  }
}

}  // namespace
}  // namespace qrx::test
