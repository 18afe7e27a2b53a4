// The launcher's test home directory.
#include "tests/support/launcher/launcher_home.h"

#include "tests/support/semsets.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "runtime/foundation/procsem.h"
#include "tests/support/netclients/statusclient.h"

namespace qrx::test {

// Gives a test a launcher home in temporary folders, writes the ini, map and system files into it,
// and starts servers whose environment points there. What a server did is then read back from the
// journal, the report and the PID files, with the status port asked as well when waiting for runs
// to end. StartRunning returns after the PID file and the start-up report have been waited for;
// StopCleanly and KillWhileRunsInFlight are the two ways to end that server.
bool LauncherHome::WaitRunsOver(size_t count, Process* server, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  const auto ended = [&] { return server != nullptr && !server->running(); };
  if (!WaitFor([&] { return JournalCount("RMRemoveRunEntry ") >= count || ended(); }, limit)) return false;
  net::StatusClient status;
  // A server that has ended, or no longer takes a status connection, has no runs left to wait for.
  if (ended()) return true;
  if (!status.Connect(statusPort())) return true;
  // The journal may reach the count while other runs still go on, so the server is asked until it
  // reports none. This wait gets what is left of the limit: of 30 s with 12 s spent, 18 s.
  return WaitFor([&] {
    const auto fields = status.Statistics();
    return !fields || (*fields)[5] == 0;  // field 5: maps running now
  }, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
}

namespace {

const char kUpperMap[] =
    "QRXMAP 1\n"
    "# Upper-cases one text file into another.\n"
    "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
    "output\n  name Out\n  type file\n  resource out/data.txt\n  rule upper(in(1))\nend\n";

}  // namespace

LauncherHome::LauncherHome() : LauncherHome("/tmp") {}

LauncherHome::LauncherHome(const std::string& parent) : home_("lnchhome", parent), tmp_("lnchtmp") {
  for (const char* dir : {"config", "systems", "maps", "in", "out"}) MakeDirs(home_ / dir);
  WriteFile(home_ / "maps/upper.qmc", kUpperMap);
  // Chosen once per home, so a server started again here gets the same ports.
  for (int& port : ports_) port = FreePort();
}

void LauncherHome::WriteIni(const std::string& extra) {
  WriteFile(home_ / "config/qrx.ini", "[Launcher]\nDebugLog=" + (home_ / "msg.log") +
                                          "\nLauncherLog=CSEWH\nLogInfo=1\nLogWarning=1\nLogError=1\nLogFatal=1\n" +
                                          extra);
}

qsl::Watch LauncherHome::UpperWatch() {
  qsl::Watch w;
  w.mapFile = "maps/upper.qmc";
  w.mapName = "upper";
  qsl::InputCard in;
  in.source = "../in/*.txt";
  in.trigger = 1;
  in.deleteMode = 1;
  w.inputs.push_back(in);
  qsl::OutputCard out;
  out.target = "../out/*.txt";
  w.outputs.push_back(out);
  return w;
}

void LauncherHome::WriteSystem(const std::string& name, const qsl::QslFile& file) {
  file.Write(home_ / ("systems/" + name));
}

void LauncherHome::WriteSystem(const std::string& name, const std::vector<qsl::Watch>& watches, uint16_t version) {
  qsl::QslFile f;
  qsl::Section s;
  s.version = version;
  s.system = "TEST";
  s.watches = watches;
  f.sections.push_back(s);
  WriteSystem(name, f);
}

ProcessOptions LauncherHome::Options() const {
  ProcessOptions o;
  o.env["QRX_HOME_DIR"] = home_.path();
  o.env["QRX_TMP_DIR"] = tmp_.path();
  o.env["QRX_RM_JOURNAL"] = home_ / "rm.journal";
  o.env["LD_LIBRARY_PATH"] = LibDir();
  o.unset_env = {"QRX_DEBUG", "QRX_FILE_LOCKING", "QRX_RM_FAIL"};
  // Applied last, so that a test's own values win over the defaults above.
  for (const auto& [name, value] : env_) o.env[name] = value;
  return o;
}

std::string LauncherHome::PortsOption() const {
  return "-S" + std::to_string(ports_[0]) + "," + std::to_string(ports_[1]) + "," + std::to_string(ports_[2]);
}

std::unique_ptr<Process> LauncherHome::Start(const std::string& program, std::vector<std::string> args) const {
  bool portsGiven = false;
  // A caller's own -S option keeps the home's ports from being added.
  for (const std::string& a : args) portsGiven = portsGiven || a.rfind("-S", 0) == 0;
  if (!portsGiven) args.push_back(PortsOption());
  args.insert(args.begin(), BinPath(program));
  return std::make_unique<Process>(args, Options());
}

size_t LauncherHome::JournalCount(const std::string& line) const {
  // The newline put in front lets the first line match like the others. Searching for a newline
  // plus the text finds line starts only: "A 1", "B A 2", "A 3" give 2 for "A ".
  const std::string journal = "\n" + Journal();
  size_t n = 0;
  for (size_t at = journal.find("\n" + line); at != std::string::npos; at = journal.find("\n" + line, at + 1)) ++n;
  return n;
}

namespace {

// Whether every thread of pid has stopped (state T in its stat line): a
// stop signal reaches the threads one by one.
bool AllThreadsStopped(int pid) {
  const std::vector<std::string> tasks = ListDir("/proc/" + std::to_string(pid) + "/task");
  // A process that is gone lists no threads; without this check the loop would pass it as stopped.
  if (tasks.empty()) return false;
  for (const std::string& tid : tasks) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/task/" + tid + "/stat");
    // The program name stands in parentheses and may hold spaces or ')' itself, so the last ')' is
    // the one to go by. In "12 (a) b) T 1" the state is two characters after it.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'T') return false;
  }
  return true;
}

}  // namespace

bool LauncherHome::KillWhileRunsInFlight(Process& p, unsigned randomNumber, int maxWaitMs,
                                         const std::function<bool()>& enough) const {
  // Spreads the kill over the time given: 12345 with a maximum of 1000 waits 345 ms. maxWaitMs
  // must not be 0, as it is the divisor.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(randomNumber % unsigned(maxWaitMs));
  WaitFor([&] { return std::chrono::steady_clock::now() >= until || enough(); }, std::chrono::seconds(60));
  // The server is stopped before the journal is read: stopped, it can
  // neither end a run nor start one, so the kill lands where the journal
  // says. Between runs it goes on for a moment and is looked at again.
  const bool stoppedInFlight = WaitFor([&] {
    p.Signal(SIGSTOP);
    if (!WaitFor([&] { return AllThreadsStopped(p.pid()); }, std::chrono::seconds(30))) return false;
    if (RunsInFlight(p.pid()) > 0) return true;
    p.Signal(SIGCONT);
    return false;
  }, ScaledForSanitizers(std::chrono::seconds(60)));
  if (!stoppedInFlight) {
    // The last try may have timed out with the server stopped; this lets it go on.
    p.Signal(SIGCONT);
    ADD_FAILURE() << "no run came in flight\n" << Journal();
    return false;
  }
  // Counted while the server is stopped, to be compared with the journal after the kill.
  const int inFlight = RunsInFlight(p.pid());
  p.Signal(SIGKILL);
  p.Wait(std::chrono::seconds(30));
  // The journal is written as things happen: it shows what the kill cut.
  EXPECT_EQ(RunsInFlight(p.pid()), inFlight) << "the server went on after it was stopped";
  return true;
}

int LauncherHome::RunsInFlight(int pid) const {
  std::istringstream journal(Journal());
  // The spaces on both sides keep pid 12 from matching pid 123, and lines of earlier servers in
  // the same journal are passed over.
  const std::string mark = " pid=" + std::to_string(pid) + " ";
  int n = 0;
  for (std::string line; std::getline(journal, line);) {
    if (line.find(mark) == std::string::npos) continue;
    // Failed calls change nothing: three adds, one of them with result=-1, and one removal with
    // result=0 leave 1 in flight.
    if (line.rfind("RMAddRunEntry ", 0) == 0 && line.find(" result=-1") == std::string::npos) ++n;
    if (line.rfind("RMRemoveRunEntry ", 0) == 0 && line.find(" result=0") != std::string::npos) --n;
  }
  return n;
}

std::map<std::string, int> LauncherHome::LaunchesByWildcard() const {
  std::map<std::string, int> launches;
  std::istringstream journal(Journal());
  const std::string mark = " wildcard=";
  for (std::string line; std::getline(journal, line);) {
    size_t at = line.rfind(mark);
    // The wildcard is the rest of the line after the last mark, so it may hold spaces.
    if (line.rfind("LaunchAdapter ", 0) == 0 && at != std::string::npos) ++launches[line.substr(at + mark.size())];
  }
  return launches;
}

int LauncherHome::SemaphoreSets() const {
  int n = 0;
  // Counts the ids in this range, both ends included, that have a set published under this home's
  // temporary folder.
  for (int id = TAVR_SEM_SHM; id <= TAVR_SEM_RMGR; ++id) {
    if (PublishedSemaphoreSet(tmp_.path(), id) != -1) ++n;
  }
  return n;
}

bool LauncherHome::WaitRunning() const {
  // Start-up is real work (maps loaded, folders scanned): minutes under a
  // sanitizer on a busy machine.
  return WaitFor([this] { return Report().find("Start-up: success") != std::string::npos; },
                 ScaledForSanitizers(std::chrono::seconds(30)));
}

std::unique_ptr<Process> LauncherHome::StartRunning() const {
  auto p = Start();
  // The file holds the digits and a NUL byte. Comparing the whole content refuses a file left by
  // an earlier server or written only in part; either of two places will do.
  const std::string pid = std::to_string(p->pid()) + std::string(1, '\0');
  // A server that ends at its start says why on standard error: shown, so
  // that a failure here names its cause rather than a time-out.
  const bool written = WaitFor(
      [&] { return ReadFile(PidFile()) == pid || ReadFile(home_ / ".launcherPID") == pid || !p->running(); },
      ScaledForSanitizers(std::chrono::seconds(30)));
  if (!p->running()) {
    const ProcessResult r = p->Wait(std::chrono::seconds(0));
    ADD_FAILURE() << "the server ended at its start: exit " << r.exit_code << ", signal " << r.signal << "\n"
                  << r.err << Report();
    return p;
  }
  EXPECT_TRUE(written) << "no PID file after 30 s\n" << Report();
  EXPECT_TRUE(WaitRunning()) << Report();
  return p;
}

void LauncherHome::StopCleanly(Process& p) const {
  p.Signal(SIGUSR1);
  auto r = p.Wait(std::chrono::seconds(120));
  EXPECT_EQ(r.exit_code, 0) << r.err << Report();
  // The length is given because a plain literal would end at the NUL and compare as "0" alone.
  EXPECT_EQ(ExitStatus(), std::string("0\0", 2));
}

}  // namespace qrx::test
