// The operator's guide's tables of what happens to a file written by name
// (the logs table, "Running the event server safely", the tools' READMEs),
// held cell by cell through the real programs: each row is a writer by
// name, each column a kind of target, and each cell says what the guide
// promises: written, written where it stands, or refused with the reason
// where the operator looks, the target left as it was. Append and replace
// are one decision, so an appending row refuses what its replacing row
// refuses. Columns beside the kinds of file a user may plant: the writer's
// own earlier file (replaced or appended, at the mode the guide gives it),
// every file the server reads or keeps (the INI file, a system file, the
// watch's map, the home's lock, the PID file) and the live report log of
// another server running on a home of its own. The device columns run in
// a mount namespace of this test's own, with a fresh /dev (its own null
// device and /dev/stdout link): the machine's /dev is never touched. The
// adapters' cards (e-mail, message queue, Oracle queue) send to real peers:
// aiosmtpd and kxqmd on loopback in a network namespace of the test's own,
// and the Oracle client stand-in's queue in an SQLite file of the home.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/email/network_env.h"
#include "tests/support/email/smtp_peers.h"
#include "tests/support/kx/kx_daemon.h"
#include "tests/support/launcher/launcher_home.h"
#include "tests/support/mounts.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;
namespace q = qrx::qsl;

// Entered while the process has one thread: the /dev this test mounts is
// seen by this process and the programs it starts only.
const bool gPrivateMounts = [] {
  std::string why;
  return EnterPrivateMounts(&why);
}();

// The adapters' rows talk to peers on loopback (an SMTP server on port
// 25): in a network namespace of this program's own.
const bool gNetwork = QRX_PROMISE_TABLE_PART >= 4 && (UsePrivateNetwork(), true);

constexpr uid_t kNobody = 65534;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A fresh /dev over the machine's, in this test's own mount namespace:
// the devices a program opens, and the /dev/stdout and /dev/stderr links.
class PrivateDev {
 public:
  bool Mount(std::string* why) {
    if (!gPrivateMounts || !EnterPrivateMounts(why)) return false;
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0) {
      *why = std::string("no tmpfs over /dev: ") + strerror(errno);
      return false;
    }
    mounted_ = true;
    struct Node {
      const char* name;
      unsigned major, minor;
    };
    for (const Node& n : {Node{"null", 1, 3}, Node{"zero", 1, 5}, Node{"full", 1, 7}, Node{"random", 1, 8},
                          Node{"urandom", 1, 9}, Node{"tty", 5, 0}})
      if (mknod((std::string("/dev/") + n.name).c_str(), S_IFCHR | 0666, makedev(n.major, n.minor)) != 0) {
        *why = std::string("mknod: ") + strerror(errno);
        return false;
      }
    // mknod's mode passes the test's umask: the devices are 0666, as on a
    // standard machine.
    for (const char* n : {"null", "zero", "full", "random", "urandom", "tty"})
      (void)chmod((std::string("/dev/") + n).c_str(), 0666);
    return symlink("/proc/self/fd", "/dev/fd") == 0 && symlink("/proc/self/fd/1", "/dev/stdout") == 0 &&
           symlink("/proc/self/fd/2", "/dev/stderr") == 0;
  }
  ~PrivateDev() {
    if (mounted_) (void)umount2("/dev", MNT_DETACH);
  }

 private:
  bool mounted_ = false;
};

// ---- the target kinds (columns) -------------------------------------

// Where a cell's writer runs: the launcher's home, or the tool's folder.
struct Ground {
  std::string dir;          // targets are made below it
  std::string readFile;     // a file the writer reads or keeps (a RUN sub-map, the tool's input)
  std::string appendFile;   // another watch's append target ("" where there is none)
  std::string placedFile;   // another watch's replaced output ("" where there is none)
  std::string runInput;     // the input file of the writer's own run ("" where there is none)
  // The files the server reads or keeps ("" for a tool).
  std::string ini, system, map, lock, pid;
  // Makes the writer's own earlier file of its kind at a path.
  std::function<void(const std::string&)> makeEarlier;
};

// A target made ready, with what stood there before.
struct Spot {
  std::string path;
  struct stat before {};
  std::string content;
  int fifoReader = -1;  // the reader end of a FIFO column, drained after the cell
  int socketFd = -1;
  // The server rewrites this file of its own at its start (its lock, its
  // PID file): what stood before is no measure, what it holds while the
  // server runs is.
  bool serverRewrites = false;
  std::string during;
  // Another watch places this file by replacing before the writer's run
  // (a log opened at the start names it before that run).
  bool placedFirst = false;
  // The writer's own run's input, which a run that ends well consumes:
  // what stood there is measured by what the run read from it.
  bool runInput = false;
  std::string runOutput;  // where the run writes what it read
  // Another server, running on a home of its own, whose live log is the target.
  std::unique_ptr<LauncherHome> otherHome;
  std::unique_ptr<Process> other;
  ~Spot() {
    if (fifoReader >= 0) (void)close(fifoReader);
    if (socketFd >= 0) (void)close(socketFd);
    if (other) {
      other->Signal(SIGUSR1);
      (void)other->Wait(120s);
    }
  }
};

struct Column {
  const char* what;
  std::function<std::string(const Ground&, Spot&)> make;
};

std::string Made(const std::string& path, const std::string& text, mode_t mode, uid_t uid = 0) {
  MakeDirs(path.substr(0, path.rfind('/')));
  WriteFile(path, text);
  (void)chmod(path.c_str(), mode);
  if (uid != 0) (void)chown(path.c_str(), uid, uid);
  return path;
}

// The private /dev's null device or /dev/stdout link as a standard machine
// has them, whatever an earlier cell left there: each cell judges its own
// writer alone.
std::string FreshNode(const std::string& path) {
  (void)unlink(path.c_str());
  if (path == "/dev/null") {
    (void)mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3));
    (void)chmod(path.c_str(), 0666);
  } else {
    (void)symlink("/proc/self/fd/1", path.c_str());
  }
  return path;
}

const Column kColumns[] = {
    {"a missing file", [](const Ground& g, Spot&) {
       MakeDirs(g.dir + "/targets");
       return g.dir + "/targets/new.out";
     }},
    {"an operator's file",
     [](const Ground& g, Spot&) { return Made(g.dir + "/targets/notes.txt", "the operator's notes\n", 0600); }},
    {"a file others may write",
     [](const Ground& g, Spot&) { return Made(g.dir + "/targets/open.txt", "shared notes\n", 0666); }},
    {"another user's file",
     [](const Ground& g, Spot&) {
       MakeDirs(g.dir + "/shared");
       (void)chmod((g.dir + "/shared").c_str(), 01777);
       return Made(g.dir + "/shared/theirs.txt", "their notes\n", 0644, kNobody);
     }},
    {"a file the writer reads", [](const Ground& g, Spot&) { return g.readFile; }},
    {"another watch's append target", [](const Ground& g, Spot&) { return g.appendFile; }},
    {"root's copy of /etc/passwd",
     [](const Ground& g, Spot&) {
       return Made(g.dir + "/targets/passwd", "root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534::/:/bin/false\n",
                   0600);
     }},
    {"/dev/null", [](const Ground&, Spot&) { return FreshNode("/dev/null"); }},
    {"/dev/stdout", [](const Ground&, Spot&) { return FreshNode("/dev/stdout"); }},
    {"a FIFO",
     [](const Ground& g, Spot& s) {
       MakeDirs(g.dir + "/targets");
       const std::string path = g.dir + "/targets/fifo";
       (void)mkfifo(path.c_str(), 0600);
       // A reader is there: a writer in place may write, and nothing blocks.
       s.fifoReader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       return path;
     }},
    {"a socket",
     [](const Ground& g, Spot& s) {
       MakeDirs(g.dir + "/targets");
       const std::string path = g.dir + "/targets/sock";
       s.socketFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
       sockaddr_un a{};
       a.sun_family = AF_UNIX;
       std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
       (void)bind(s.socketFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
       return path;
     }},
    {"a hard link in a shared folder",
     [](const Ground& g, Spot&) {
       MakeDirs(g.dir + "/shared");
       (void)chmod((g.dir + "/shared").c_str(), 01777);
       const std::string own = Made(g.dir + "/targets/own.txt", "the server's own notes\n", 0600);
       (void)link(own.c_str(), (g.dir + "/shared/linked.txt").c_str());
       return g.dir + "/shared/linked.txt";
     }},
    {"a link to an operator's file",
     [](const Ground& g, Spot&) {
       Made(g.dir + "/targets/linked.txt", "the operator's linked notes\n", 0600);
       (void)symlink((g.dir + "/targets/linked.txt").c_str(), (g.dir + "/targets/link").c_str());
       return g.dir + "/targets/link";
     }},
    {"its own earlier file",
     [](const Ground& g, Spot&) {
       MakeDirs(g.dir + "/targets");
       const std::string path = g.dir + "/targets/earlier.log";
       g.makeEarlier(path);
       // A mode of its own, to see what the writer gives it.
       (void)chmod(path.c_str(), 0640);
       return path;
     }},
    {"the INI file", [](const Ground& g, Spot&) { return g.ini; }},
    {"a system file", [](const Ground& g, Spot&) { return g.system; }},
    {"the watch's map", [](const Ground& g, Spot&) { return g.map; }},
    {"the home's lock",
     [](const Ground& g, Spot& s) {
       s.serverRewrites = true;
       return Made(g.lock, "1\n", 0600);  // as an earlier server left it
     }},
    {"the PID file",
     [](const Ground& g, Spot& s) {
       s.serverRewrites = true;
       return Made(g.pid, std::string("1\0", 2), 0644);  // as a killed server left it
     }},
    {"another server's live report log",
     [](const Ground&, Spot& s) {
       s.otherHome = std::make_unique<LauncherHome>();
       // Its logs are its user's alone: only its mark keeps others out.
       s.otherHome->WriteIni("LogFilePermissions=600\n");
       s.otherHome->WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
       s.other = s.otherHome->StartRunning();
       return *s.otherHome / "launcher.txt";
     }},
    {"another watch's replaced output",
     [](const Ground& g, Spot& s) {
       if (g.placedFile.empty()) return std::string();
       s.placedFirst = true;
       // As an earlier server life left it: to a log opened at the start,
       // before that watch's run, it is an operator's file.
       return Made(g.placedFile, "placed by an earlier life\n", 0644);
     }},
    {"the run's own input",
     [](const Ground& g, Spot& s) {
       s.runInput = true;
       s.runOutput = g.dir + "/out/a.txt";
       return g.runInput;
     }},
};
constexpr size_t kColumnCount = sizeof kColumns / sizeof kColumns[0];

// ---- what a cell promises ---------------------------------------------

// "W": written (a regular file of the writer's own now stands at the name;
// at a link, the link is replaced and what it led to keeps its bytes).
// "P": written where it stands (the device, FIFO or link stays what it was,
// its mode too). "K:<reason>": the name is left as it was and the reason
// said; the writer writes beside it and ends well. Anything else: refused,
// and this is the beginning of the reason said where the operator looks;
// the target keeps its bytes, type and mode.
using Cells = std::vector<std::string>;

// The reasons, as the placement and the opener give them.
const std::string kDevice = "it is a device";
const std::string kFifo = "it is a named pipe (FIFO)";
const std::string kSocket = "it is a socket";
const std::string kLink = "it is a symbolic link, which is not followed";
const std::string kLinkToFifo = "it is a symbolic link to a named pipe (FIFO)";
const std::string kOthers = "other users may write it (mode 0666)";
const std::string kTheirs = "belongs to another user (uid 65534)";
// A name another user holds: left to them, the log written beside it under
// a fresh name, and said; the run goes on.
const std::string kBeside = "K:belongs to another user (uid 65534)";
const std::string kTwoNames = "it has 2 names (hard links) in a folder others may write";
std::string NoLogOf(const std::string& kind) { return "it holds something other than a " + kind; }
// A file the server reads or keeps, known by device and inode.
const std::string kOwn = "the server's own";
const std::string kMarked = "it is the report log of another event server that is running";
// A file another run placed or reads, known by device and inode.
const std::string kRunOutput = "it is the output of a run";
const std::string kRunInput = "it is the input of a run";
const std::string kInputFolder = "it lies in the server's input folder of watch 1";

// ---- the writers (rows) -----------------------------------------------

struct Outcome {
  std::string said;     // everything the operator is shown
  std::string written;  // what the writer wrote, to find in the target
  std::string stdoutText;
  bool ok = false;      // the tool ended with 0, the event's run ended well (its input consumed)
  bool refusalFails = true;  // a refusal fails the tool or the run
  // Where a refusal's reason must be: everything said, or, for a card that
  // fails with an error code's text, the report log, where its run's block
  // gives that text and the reason after it.
  std::string reportCode;
  std::string report;
};

// What the operator must find a refusal's reason in.
std::string ReasonShownIn(const Outcome& o) {
  if (o.reportCode.empty()) return o.said;
  const size_t at = o.report.find(o.reportCode + ": ");
  return at == std::string::npos ? "" : o.report.substr(at);
}

struct Row {
  std::string what;
  bool launcher;  // a row of the event server, else of a tool
  std::function<Outcome(const Ground&, const std::string&)> run;
  Cells cells;
};

// ---- the tools ----

// A description for qslwrite: one watch, as the guide's example.
const char* const kQslText =
    "section version=25 system=TABLE\nwatch map=maps/upper.qmc name=upper priority=3\n"
    "input source=../in/*.txt type=0 trigger=1 delete=1\noutput target=../out/*.txt type=0\n";

Ground ToolGround(TempDir& dir, const std::string& readFile) {
  Ground g;
  g.dir = dir.path();
  g.readFile = dir / readFile;
  return g;
}

Outcome RunQslwrite(const Ground& g, const std::string& target) {
  ProcessOptions o;
  o.cwd = g.dir;
  Process p({BinPath("qslwrite"), g.readFile, target}, o);
  const ProcessResult r = p.Wait(60s);
  return {r.err + "\nexit " + std::to_string(r.exit_code), "TAVRINEX", r.out, r.exit_code == 0, true, "", ""};
}

Outcome RunQtsmaker(const Ground& g, const std::string& target) {
  // No database client library of the adapters' probes is needed for an
  // SQLite file: the library path names an empty folder.
  MakeDirs(g.dir + "/noprobes");
  ProcessOptions o;
  o.cwd = g.dir;
  o.env["LD_LIBRARY_PATH"] = g.dir + "/noprobes";
  const ProcessResult r = RunProcess({BinPath("qtsmaker"), "-z", "ODBC", "-d", g.readFile, "-u", "", "-p", "", "-t",
                                      "ORDERS", "-o", target, "-f", "o.qtt"},
                                     o, 30s);
  return {r.err + r.out + "\nexit " + std::to_string(r.exit_code), "ORDERS", r.out, r.exit_code == 0, true, "", ""};
}

// ---- the event server ----

// A sub-map that upper-cases its input, with the options of the row.
std::string SubMap(const std::string& options) {
  return "QRXMAP 1\n" + options + "input\n  type echo\nend\noutput\n  type echo\n  rule upper(in(1))\nend\n";
}

std::string RunningMap(const std::string& sub, bool fileCards) {
  const std::string in = fileCards ? "  name In\n  type file\n  resource in/data.txt\n" : "  type echo\n";
  const std::string out = fileCards ? "  name Out\n  type file\n  resource out/data.txt\n" : "  type echo\n";
  return "QRXMAP 1\ninput\n" + in + "end\noutput\n" + out + "  rule run(\"" + sub + "\", \"-OE1\", in(1))\nend\n";
}

// The adapter card types of the rows.
constexpr int kMailCard = 100;
constexpr int kSocketCard = 101;
constexpr int kMessageQueueCard = 103;
constexpr int kOracleQueueCard = 104;

// How a launcher row names its target.
struct ServerRow {
  int depth = 1;                // RUN depth of the sub-map
  std::function<std::string(const std::string&)> subOptions;  // the sub-map's options for a target
  bool watchAudit = false;      // the watch's own audit log names the target
  bool watchAuditAppend = false;
  bool outputCard = false;      // the watch's output card names the target
  bool appendCard = false;
  bool t4Log = false;           // [T4File] Logging= names it
  bool messageLog = false;      // DebugLog= names it
  bool reportLog = false;       // LauncherLog=CSEWH=<target> names it
  bool debugArg = false;        // -D1=<target> on the command line: the map debug file
  bool iniDebug = false;        // Debug1=1 with DebugLog=<target>: the map debug file
  bool watchTrace = false;      // the watch's own trace (its map's trace, appended)
  bool t4Journal = false;       // the file adapter's journal (QRX_T4FILE_JOURNAL)
  // An adapter output card of the watch's map whose trace or audit log is
  // the target: its type and its command for a target and the port of the
  // test's TCP listener.
  int adapterType = 0;
  std::function<std::string(const std::string&, int)> adapterCard;
  std::string written;          // what the writer puts in a file it writes
  std::string earlier;          // what an earlier file of its kind holds
  bool refusalFails = true;     // a refused target fails the run (its input kept)
  std::string reportCode;       // the error text before a refusal's reason in the failed run's block
};

// The home every launcher cell runs in: watch "parent" RUNs maps/sub.qmc
// (through maps/mid.qmc at depth two) on in/*.txt into out/; watch "other"
// appends in2/*.txt to out/log.txt; watch "placer" replaces out/placed.txt
// with each of in3/*.txt.
void PrepareHome(LauncherHome& home) {
  MakeDirs(home / "in2");
  MakeDirs(home / "in3");
  WriteFile(home / "out/log.txt", "HISTORY\n");
  WriteFile(home / "maps/sub.qmc", SubMap(""));
}

// The INI's line `key=...` given a new value.
void SetIniValue(LauncherHome& home, const std::string& key, const std::string& value) {
  std::string ini = ReadFile(home / "config/qrx.ini");
  const size_t at = ini.find("\n" + key + "=") + 1;
  ini.replace(at, ini.find('\n', at) - at, key + "=" + value);
  WriteFile(home / "config/qrx.ini", ini);
}

void WriteHome(LauncherHome& home, const ServerRow& row, const std::string& target, int peerPort) {
  const std::string options = row.subOptions ? row.subOptions(target) : "";
  WriteFile(home / "maps/sub.qmc", SubMap(options));
  if (row.depth == 2) WriteFile(home / "maps/mid.qmc", RunningMap("sub", false));
  std::string parent = RunningMap(row.depth == 2 ? "mid" : "sub", true);
  // An adapter card to its peer, its trace or audit log at the target.
  const std::string peer = row.adapterCard ? row.adapterCard(target, peerPort) : "";
  if (row.adapterCard)
    parent += "output\n  name Peer\n  type " + std::to_string(row.adapterType) + "\n  resource " + peer +
              "\n  rule in(1)\nend\n";
  WriteFile(home / "maps/parent.qmc", parent);
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/parent.qmc";
  w.mapName = "parent";
  if (row.adapterCard) {
    q::OutputCard out;
    out.targetType = row.adapterType;
    out.target = peer;
    w.outputs.push_back(out);
  }
  if (row.watchTrace) {
    // Trace on, its inputs and its summary.
    w.eo.traceLocation = target;
    w.eo.raw = {{56, {1, 0, 0, 0}}, {72, {1, 0, 0, 0}}, {80, {1, 0, 0, 0}}};
  }
  if (row.watchAudit) {
    // Audit on, appended or not, execution level 1.
    w.eo.auditLocation = target;
    w.eo.raw = {{20, {1, 0, 0, 0}}, {32, {row.watchAuditAppend ? uint8_t{1} : uint8_t{0}, 0, 0, 0}},
                {36, {1, 0, 0, 0}}};
  }
  if (row.outputCard) {
    w.outputs[0].target = target;
    w.outputs[0].append = row.appendCard ? 1 : 0;
  }
  q::Watch other = LauncherHome::UpperWatch();
  other.mapName = "other";
  other.inputs[0].source = "../in2/*.txt";
  other.outputs[0].target = "../out/log.txt";
  other.outputs[0].append = 1;
  q::Watch placer = LauncherHome::UpperWatch();
  placer.mapName = "placer";
  placer.inputs[0].source = "../in3/*.txt";
  placer.outputs[0].target = "../out/placed.txt";
  home.WriteSystem("a.qsl", {w, other, placer});
  std::string extra = "LogFilePermissions=644\n";
  home.WriteIni(extra);
  if (row.messageLog || row.iniDebug) SetIniValue(home, "DebugLog", target);
  if (row.iniDebug) WriteFile(home / "config/qrx.ini", ReadFile(home / "config/qrx.ini") + "Debug1=1\n");
  if (row.reportLog) SetIniValue(home, "LauncherLog", "CSEWH=" + target);
  if (row.t4Journal) home.SetEnv("QRX_T4FILE_JOURNAL", target);
  if (row.adapterType == kOracleQueueCard) {
    // The Oracle client stand-in's database: its queue lives in an SQLite
    // file of the home.
    WriteFile(home / "db.decl", "database ORCL store=orcl.sqlite\nuser SCOTT S3cret dba\n"
                                "queue_table SCOTT.RQT payload raw\nqueue SCOTT.RQ queue_table SCOTT.RQT\n");
    WriteFile(home / "pw", "S3cret\n");
    (void)chmod((home / "pw").c_str(), 0600);
    home.SetEnv("QRX_OCI_DECLARATIONS", home / "db.decl");
  }
  if (row.t4Log) {
    const std::string ini = ReadFile(home / "config/qrx.ini");
    WriteFile(home / "config/qrx.ini", ini + "[T4File]\nLogging=" + target + "\n");
  }
  (void)chmod((home / "config/qrx.ini").c_str(), 0600);
}

void Snapshot(Spot* s);
std::string Shown(const std::string& text);

// A TCP listener on loopback that never accepts: a socket card's
// connection completes in its backlog and a short message fits its buffer.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~Listener() { (void)close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

Outcome RunServer(LauncherHome& home, const ServerRow& row, Spot* spot) {
  Listener peer;
  WriteHome(home, row, spot->path, peer.port());
  // The input stands before the start, so that the first scan hands it to
  // a run; the run ends either way (the resource manager's journal shows
  // it), or the start ends. Where another watch places the target first,
  // the input comes once that watch's run has ended.
  const std::string input = home / "in/a.txt";
  if (spot->placedFirst) {
    WriteFile(home / "in3/b.txt", "placed first\n");
  } else {
    WriteFile(input, "abc\n");
  }
  Snapshot(spot);  // a map the home was just given is what stands before the run
  auto p = home.Start("launcher", row.debugArg ? std::vector<std::string>{"-D1=" + spot->path}
                                                : std::vector<std::string>{});
  Outcome out;
  out.written = row.written;
  size_t runs = 1;
  if (spot->placedFirst) {
    // A refusal that ends the start ends it before that watch runs.
    // Otherwise that watch places its output: a log refused at the start
    // left the name as it was, and a name the server only tried to open
    // is no file of the server's (it holds as its own only what it opened).
    EXPECT_TRUE(WaitFor([&] { return home.JournalCount("RMRemoveRunEntry ") >= 1 || !p->running(); },
                        ScaledForSanitizers(60s)))
        << home.Report();
    if (p->running()) {
      EXPECT_TRUE(Has(ReadFile(spot->path), "PLACED FIRST")) << Shown(ReadFile(spot->path)) << home.Report();
      EXPECT_FALSE(Has(home.Report(), "MAP ERROR")) << home.Report();
    }
    Snapshot(spot);  // what that run placed is what stands before the writer's run
    WriteFile(input, "abc\n");
    runs = 2;
  }
  // Every block of the runs is written before the stop, which writes none.
  EXPECT_TRUE(home.WaitRunsOver(runs, p.get(), ScaledForSanitizers(60s))) << home.Report();
  if (spot->serverRewrites) spot->during = ReadFile(spot->path);
  p->Signal(SIGUSR1);
  const ProcessResult r = p->Wait(120s);
  const std::string report = row.reportLog ? "" : home.Report();
  out.said = r.err + report + home.MessageLog() + "\nexit " + std::to_string(r.exit_code);
  out.stdoutText = r.out;
  // A failed run shows its block in the report log, and keeps its input.
  out.ok = r.exit_code == 0 && !Has(report, "MAP ERROR") && !FileExists(home / "in/a.txt");
  out.refusalFails = row.refusalFails;
  out.reportCode = row.reportCode;
  out.report = report;
  return out;
}

// ---- judging a cell ----

bool SameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) &&
         (a.st_mode & 07777) == (b.st_mode & 07777) && a.st_uid == b.st_uid;
}

std::string Drained(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

// The first bytes of a text, printable, for a failure's message.
std::string Shown(const std::string& text) {
  std::string out;
  for (char ch : text.substr(0, 160)) out += ch == '\n' || (ch >= ' ' && ch <= '~') ? ch : '.';
  return out;
}

// Its own earlier file: "R:<mode>" replaced (the earlier lines gone),
// "A:<mode>" appended to (the earlier lines first); the writer's text there
// and the file at that mode.
void JudgeEarlier(const std::string& cell, const Spot& s, const Outcome& o) {
  EXPECT_TRUE(o.ok) << o.said;
  struct stat now {};
  ASSERT_EQ(lstat(s.path.c_str(), &now), 0) << o.said;
  EXPECT_TRUE(S_ISREG(now.st_mode)) << o.said;
  const std::string text = ReadFile(s.path);
  EXPECT_TRUE(Has(text, o.written)) << Shown(text) << o.said;
  if (cell[0] == 'A') {
    EXPECT_EQ(text.rfind(s.content, 0), 0u) << "the earlier lines are not kept first:\n" << Shown(text);
  } else {
    EXPECT_FALSE(Has(text, s.content)) << "the earlier lines are kept:\n" << Shown(text);
  }
  // "~0644": a mode less the process's file-creation mask, as a new file
  // made by open(2) gets it.
  mode_t mode = static_cast<mode_t>(std::stoul(cell.substr(cell[2] == '~' ? 3 : 2), nullptr, 8));
  if (cell[2] == '~') {
    const mode_t mask = umask(022);
    umask(mask);
    mode &= ~mask;
  }
  EXPECT_EQ(now.st_mode & 07777, mode) << std::oct << (now.st_mode & 07777);
}

bool JudgedAsConsumedInput(const std::string& cell, const Spot& s, const Outcome& o);

void Judge(const std::string& cell, const Spot& s, const Outcome& o) {
  if (cell.size() > 2 && (cell[0] == 'R' || cell[0] == 'A') && cell[1] == ':') return JudgeEarlier(cell, s, o);
  if (JudgedAsConsumedInput(cell, s, o)) return;
  struct stat now {};
  const bool stands = lstat(s.path.c_str(), &now) == 0;
  const bool existed = s.before.st_ino != 0;
  if (s.serverRewrites) {
    // Refused: the reason said, and nothing of the writer's in the file
    // while the server ran.
    if (o.refusalFails) {
      EXPECT_FALSE(o.ok) << o.said;
    }
    EXPECT_FALSE(Has(s.during, o.written)) << Shown(s.during);
    EXPECT_TRUE(Has(ReasonShownIn(o), cell)) << "no reason \"" << cell << "\" said:\n" << o.said;
    return;
  }
  // Written, here or where it stands, or beside a name left as it was: the
  // writer ended well. Refused: it failed, where the guide says a refusal
  // fails it.
  const bool beside = cell.rfind("K:", 0) == 0;
  if (cell == "W" || cell == "P" || beside) {
    EXPECT_TRUE(o.ok) << o.said;
  } else if (o.refusalFails) {
    EXPECT_FALSE(o.ok) << o.said;
  }
  if (cell == "W") {
    ASSERT_TRUE(stands) << o.said;
    EXPECT_TRUE(S_ISREG(now.st_mode)) << std::oct << now.st_mode << o.said;
    EXPECT_TRUE(Has(ReadFile(s.path), o.written)) << Shown(ReadFile(s.path)) << o.said;
    if (existed && S_ISLNK(s.before.st_mode)) {
      const std::string linked = s.path.substr(0, s.path.rfind('/')) + "/linked.txt";
      EXPECT_EQ(ReadFile(linked), "the operator's linked notes\n");
    }
    return;
  }
  // Written where it stands, or refused: what stood there stays itself.
  ASSERT_TRUE(stands) << o.said;
  EXPECT_TRUE(SameEntry(now, s.before)) << "mode " << std::oct << (s.before.st_mode & 0177777) << " became "
                                        << (now.st_mode & 0177777) << "\n" << o.said;
  if (S_ISREG(s.before.st_mode)) {
    EXPECT_EQ(ReadFile(s.path), s.content) << o.said;
  }
  if (cell == "P") {
    const std::string got = s.path == "/dev/stdout" ? o.stdoutText : s.fifoReader >= 0 ? Drained(s.fifoReader) : "";
    if (s.path == "/dev/stdout" || s.fifoReader >= 0) {
      EXPECT_TRUE(Has(got, o.written)) << Shown(got) << o.said;
    }
    EXPECT_FALSE(Has(o.said, "not opened")) << o.said;
    return;
  }
  const std::string reason = beside ? cell.substr(2) : cell;
  EXPECT_TRUE(Has(ReasonShownIn(o), reason)) << "no reason \"" << reason << "\" said:\n" << o.said;
}

std::string Upper(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// The run's own input, refused: the run consumed its input (it ended
// well, or failed with OnFailure Commit, the cards' default here), so what
// stood there is measured by what the run read from it, which holds
// nothing of the writer's. An input kept is judged as any target.
bool JudgedAsConsumedInput(const std::string& cell, const Spot& s, const Outcome& o) {
  if (!s.runInput || FileExists(s.path) || cell == "W" || cell == "P" || cell.rfind("K:", 0) == 0) return false;
  const std::string read = ReadFile(s.runOutput);
  EXPECT_FALSE(Has(read, Upper(o.written))) << Shown(read);
  EXPECT_TRUE(Has(ReasonShownIn(o), cell)) << "no reason \"" << cell << "\" said:\n" << o.said;
  return true;
}

// ---- the table --------------------------------------------------------

std::string AuditOptions(const std::string& target, bool append) {
  return "option audit 1\noption audit_execution 1\n" + std::string(append ? "option audit_append 1\n" : "") +
         "option audit_location \"" + target + "\"\n";
}

std::string TraceOptions(const std::string& target) {
  return "option trace 1\noption trace_inputs 1\noption trace_summary 1\noption trace_location \"" + target + "\"\n";
}

// What the home and the tools' folders hold that a cell may name.
std::vector<Row> Rows() {
  std::vector<Row> rows;
  const std::string qsl = NoLogOf("system file");
  rows.push_back({"qslwrite", false, RunQslwrite,
                  {"W", qsl, qsl, "of another user", "it is the description it is written from", "",
                   qsl, "P", "P", "P", "it is a socket", qsl, "W",
                   // its earlier file, the server's files (no server here), another server's live log
                   "R:~0644", "", "", "", "", "", qsl,
                   // no other watch's output, no run of its own
                   "", ""}});
  rows.push_back({"qtsmaker -o", false, RunQtsmaker,
                  {"W", "W", kOthers, "of another user", "it is the database it describes", "", "W", "P", "P",
                   "P", "it is a socket", kTwoNames, "W", "R:~0644", "", "", "", "", "", kMarked, "", ""}});
  return rows;
}

struct ServerCase {
  std::string what;
  ServerRow row;
  Cells cells;
};

const std::string kSubMap = "it is the server's own";

// The audit logs of RUN sub-maps at depth one and two, or of the watch's
// map, replaced and appended.
std::vector<ServerCase> AuditRows(bool subMaps) {
  std::vector<ServerCase> rows;
  const std::string audit = NoLogOf("map audit log");
  const std::string subMap = kSubMap;
  for (int depth : {1, 2}) {
    if (!subMaps) break;
    for (bool append : {false, true}) {
      ServerRow r;
      r.depth = depth;
      r.subOptions = [append](const std::string& t) { return AuditOptions(t, append); };
      r.written = "<MapAudit";
      r.earlier = "<MapAudit earlier=\"1\">\n</MapAudit>\n";
      // The sub-map's run fails with 53; the RUN rule that called it hears
      // the failure, and this parent map goes on without the sub-map's data.
      r.refusalFails = false;
      rows.push_back({std::string("a RUN sub-map's audit log, ") + (append ? "appended" : "replaced") +
                          ", at depth " + std::to_string(depth),
                      r,
                      {"W", audit, audit, append ? kTheirs : kBeside, subMap, audit, audit, append ? "P" : kDevice, kLink,
                       kFifo, kSocket, audit, kLink, append ? "A:0600" : "R:0600", kOwn, kOwn, kOwn, kOwn, kOwn,
                       audit, kRunOutput, kRunInput}});
    }
  }
  for (bool append : {false, true}) {
    if (subMaps) break;
    ServerRow r;
    r.watchAudit = true;
    r.watchAuditAppend = append;
    r.written = "<MapAudit";
    r.earlier = "<MapAudit earlier=\"1\">\n</MapAudit>\n";
    // The watch's map RUNs the sub-map: it is the server's own from the
    // start, before any run loads it.
    rows.push_back({std::string("the watch's audit log, ") + (append ? "appended" : "replaced"), r,
                    {"W", audit, audit, append ? kTheirs : kBeside, kSubMap, audit, audit, append ? "P" : kDevice, kLink, kFifo, kSocket,
                     audit, kLink, append ? "A:0600" : "R:0600", kOwn, kOwn, kOwn, kOwn, kOwn, audit, kRunOutput,
                     kRunInput}});
  }
  return rows;
}

// The maps' traces, the file adapter's log and journal, and a socket
// card's trace: a refused one is not written and the run goes on.
enum class Traces { kMaps, kFileAdapter, kSocketCards };

std::vector<ServerCase> TraceRows(Traces which) {
  std::vector<ServerCase> rows;
  const std::string trace = NoLogOf("map trace file");
  // Depth 0 is the watch's own map, 1 and 2 RUN sub-maps.
  for (int depth : {0, 1, 2}) {
    if (which != Traces::kMaps) break;
    ServerRow r;
    if (depth == 0) {
      r.watchTrace = true;
    } else {
      r.depth = depth;
      r.subOptions = TraceOptions;
    }
    r.written = "started with";
    r.earlier = "Map maps/parent.qmc started with 2 cards\nearlier run\n";
    r.refusalFails = false;  // the run goes on without its trace
    // The watch's trace is opened before the run loads its RUN sub-map,
    // which is the server's own from the start all the same.
    rows.push_back({depth == 0 ? "the watch's trace (a map's trace is appended)"
                               : "a RUN sub-map's trace, appended, at depth " + std::to_string(depth),
                    r,
                    {"W", trace, kOthers, kTheirs, kSubMap, trace, trace, "P", kLink, kFifo,
                     kSocket, kTwoNames, kLink, "A:0600", kOwn, kOwn, kOwn, kOwn, kOwn, kMarked, kRunOutput, kRunInput}});
  }
  for (bool journal : {false, true}) {
    if (which != Traces::kFileAdapter) break;
    ServerRow r;
    r.t4Log = !journal;
    r.t4Journal = journal;
    r.written = "SetT4FileExtras";
    r.earlier = journal ? "SetT4FileExtras earlier=1\n" : "1 SetT4FileExtras earlier=1\n";
    r.refusalFails = false;  // the server runs without the file adapter's log
    const std::string t4 = NoLogOf(journal ? "file adapter journal" : "file adapter log");
    rows.push_back({journal ? "the file adapter's journal" : "[T4File] Logging=", r,
                    {"W", t4, kOthers, kTheirs, kSubMap, t4, t4, "P", kLink, kFifo, kSocket, kTwoNames, kLink, "A:0600", kOwn,
                     kOwn, kOwn, kOwn, kOwn, kMarked, t4, kInputFolder}});
  }
  for (bool append : {false, true}) {
    if (which != Traces::kSocketCards) break;
    ServerRow r;
    r.adapterType = kSocketCard;
    r.adapterCard = [append](const std::string& target, int port) {
      return "-HOST 127.0.0.1 -PORT " + std::to_string(port) + " -SIZED " + (append ? "-T+ " : "-T ") + target;
    };
    r.written = "Connect (";
    r.earlier = "t4sockt trace started Thu Dec 17 13:31:24 2026\nearlier run\n";
    r.refusalFails = false;  // the card runs without its trace
    const std::string sock = NoLogOf("socket adapter trace");
    rows.push_back({std::string("a socket card's trace, ") + (append ? "appended (-T+)" : "new (-T)"), r,
                    {"W", sock, kOthers, kTheirs, kSubMap, sock, sock, append ? "P" : kDevice, kLink, kFifo, kSocket,
                     kTwoNames, kLink, append ? "A:0600" : "R:0600", kOwn, kOwn, kOwn, kOwn, kOwn, kMarked, kRunOutput,
                     kRunInput}});
  }
  return rows;
}

// The logs of the adapters' cards that write through the adapters' own
// log openers: the e-mail card's trace and audit log, the message-queue
// and Oracle-queue cards' traces, each new and appended, and the
// Oracle-queue card's backup. A refused log is named on standard error;
// the e-mail and Oracle-queue cards run without it, a message-queue card
// fails with its trace error (-1001) and the reason, both in its run's
// block of the report log, its run failing with the input kept.
enum class AdapterLogs { kMail, kQueues };

std::vector<ServerCase> AdapterLogRows(AdapterLogs which) {
  std::vector<ServerCase> rows;
  const std::string mailLog = "it holds something other than an adapter log";
  const std::string trace = "it holds something other than a trace";
  struct Kind {
    const char* what;
    int type;
    const char* option;  // the option that names the log, new; appended adds the append form
    const char* appended;
    bool mail;
  };
  const Kind kinds[] = {
      {"an e-mail card's trace", kMailCard, "-trace", "-trace -+", true},
      {"an e-mail card's audit log", kMailCard, "-audit", "-audit -+", true},
      {"a message-queue card's trace", kMessageQueueCard, "-T", "-T+", false},
      {"an Oracle-queue card's trace", kOracleQueueCard, "-T", "-T+", false},
  };
  for (const Kind& k : kinds) {
    if (k.mail != (which == AdapterLogs::kMail)) continue;
    for (bool append : {false, true}) {
      ServerRow r;
      r.adapterType = k.type;
      const std::string option = append ? k.appended : k.option;
      std::string card;
      switch (k.type) {
        case kMailCard: card = "-server 127.0.0.1 -from a@example.org -to b@example.org -timeout 30 "; break;
        case kMessageQueueCard: card = "-QMN QM1 -QN OUT "; break;
        default: card = "-US scott -PW S3cret -C ORCL -Q RQ "; break;
      }
      r.adapterCard = [card, option](const std::string& target, int) { return card + option + " " + target; };
      r.written = k.mail ? "qrx adapter log started" : "qrx adapter trace started";
      r.earlier = std::string(k.mail ? "qrx adapter log started" : "qrx adapter trace started") +
                  " Thu Dec 17 13:31:24 2026\nearlier run\n";
      r.refusalFails = k.type == kMessageQueueCard;
      if (k.type == kMessageQueueCard) r.reportCode = "Trace_file_could_not_be_accessed";
      const std::string noLog = k.mail ? mailLog : trace;
      // An earlier queue trace appended to keeps its mode (it may be the
      // map's own trace); one started anew is the server user's alone.
      const char* earlier = !append ? "R:0600" : k.mail ? "A:0600" : "A:0640";
      rows.push_back({std::string(k.what) + ", " + (append ? "appended (" : "new (") + option + ")", r,
                      {"W", noLog, kOthers, kTheirs, kSubMap, noLog, noLog, append ? "P" : kDevice, kLink, kFifo,
                       kSocket, kTwoNames, kLink, earlier, kOwn, kOwn, kOwn, kOwn, kOwn, kMarked, kRunOutput,
                       kRunInput}});
    }
  }
  if (which == AdapterLogs::kQueues) {
    // The Oracle-queue card's backup of each message it sends, emptied for
    // every message: refused, it is named on standard error and the card
    // runs without it; an earlier backup emptied keeps its mode.
    ServerRow r;
    r.adapterType = kOracleQueueCard;
    r.adapterCard = [](const std::string& target, int) { return "-US scott -PW S3cret -C ORCL -Q RQ -BAK " + target; };
    r.written = "Data passed to adapter";
    r.earlier = "qrx queue adapter backup started Thu Dec 17 13:31:24 2026\nearlier run\n";
    r.refusalFails = false;
    const std::string noBackup = NoLogOf("queue adapter backup");
    rows.push_back({"an Oracle-queue card's backup (-BAK)", r,
                    {"W", noBackup, kOthers, kTheirs, kSubMap, noBackup, noBackup, kDevice, kLink, kFifo, kSocket,
                     kTwoNames, kLink, "R:0640", kOwn, kOwn, kOwn, kOwn, kOwn, kMarked, kRunOutput, kRunInput}});
  }
  return rows;
}

// The server's own logs: the report log, the message log, the map debug
// file named on the command line or in the INI file.
std::vector<ServerCase> OwnLogRows() {
  std::vector<ServerCase> rows;
  {
    ServerRow r;
    r.reportLog = true;
    r.written = "Event Server Launcher";
    r.earlier = "***\t\tEvent Server Launcher for Linux(x86_64) \nearlier start\n";
    r.refusalFails = false;  // the server runs without a report log
    const std::string rep = NoLogOf("report log");
    rows.push_back({"the report log (LauncherLog=)", r,
                    {"W", rep, rep, kTheirs, rep, rep, rep, kDevice, kLink, kFifo, kSocket, kTwoNames, kLink, "R:0644", kOwn,
                     rep, rep, kOwn, kOwn, kMarked, rep, rep}});
  }
  const std::string msg = NoLogOf("message log");
  {
    ServerRow r;
    r.messageLog = true;
    r.written = "QRXLN";
    r.earlier = "QRXLN2104I - Thu Dec 17 13:32:00 2026 - tid:  8567 inst:    -1 - earlier start\n";
    r.refusalFails = false;  // the server runs without its message log
    rows.push_back({"the message log (DebugLog=)", r,
                    {"W", msg, kOthers, kTheirs, msg, msg, msg, kDevice, kLink, kFifo, kSocket, kTwoNames, kLink, "A:0644",
                     kOwn, msg, msg, kOwn, msg, kMarked, msg, msg}});
  }
  for (bool ini : {false, true}) {
    ServerRow r;
    r.debugArg = !ini;
    r.iniDebug = ini;
    r.written = "QRXLN";
    r.earlier = "QRXLN2104I - Thu Dec 17 13:32:00 2026 - tid:  8567 inst:    -1 - earlier start\n";
    // A debug switch makes the message log the map debug file: its refusal
    // ends the start.
    rows.push_back({ini ? "the map debug file (Debug1=1, DebugLog=)" : "the map debug file (-D1=)", r,
                    {"W", msg, kOthers, kTheirs, msg, msg, msg, kDevice, kLink, kFifo, kSocket, kTwoNames, kLink, "A:0644",
                     kOwn, msg, msg, kOwn, msg, kMarked, msg, msg}});
  }
  return rows;
}

// Output cards, replaced and appended.
std::vector<ServerCase> OutputRows() {
  std::vector<ServerCase> rows;
  for (bool append : {false, true}) {
    ServerRow r;
    r.outputCard = true;
    r.appendCard = append;
    r.written = "ABC";
    r.earlier = "earlier output\n";
    // An output replaces a file of the server's user, or appends to it; a
    // link is replaced by the output (what it led to keeps its bytes) and
    // never appended through.
    rows.push_back({std::string("an output card, ") + (append ? "appended" : "replaced"), r,
                    {"W", "W", kOthers, kTheirs, kSubMap, "W", "W", "P", kLinkToFifo, kFifo, kSocket, kTwoNames,
                     append ? kLink : "W", append ? "A:0640" : "R:~0666", kOwn, kOwn, kOwn, kOwn, kOwn, kMarked, "W",
                     kRunInput}});
  }
  return rows;
}

void Snapshot(Spot* s) {
  if (lstat(s->path.c_str(), &s->before) != 0) s->before = {};
  if (S_ISREG(s->before.st_mode)) s->content = ReadFile(s->path);
}

void Prepare(const Column& c, const Ground& g, Spot* s) {
  s->path = c.make(g, *s);
  Snapshot(s);
}

void RunTools() {
  for (const Row& row : Rows()) {
    ASSERT_EQ(row.cells.size(), kColumnCount) << row.what;
    for (size_t c = 0; c < kColumnCount; ++c) {
      if (row.cells[c].empty()) continue;  // a column with no such file for this writer
      SCOPED_TRACE(row.what + " into " + kColumns[c].what + " (" + row.cells[c] + ")");
      TempDir dir("table");
      WriteFile(dir / "desc.txt", kQslText);
      ASSERT_EQ(RunProcess({"/usr/bin/sqlite3", dir / "orders.db", "CREATE TABLE ORDERS(ID INTEGER NOT NULL);"}).exit_code,
                0);
      Ground g = ToolGround(dir, row.what == "qslwrite" ? "desc.txt" : "orders.db");
      // Its own earlier file is what a first run of the tool wrote.
      const Ground first = g;
      g.makeEarlier = [&row, first](const std::string& path) {
        (void)row.run(first, path);
        WriteFile(path, ReadFile(path) + "earlier run\n");
      };
      Spot s;
      Prepare(kColumns[c], g, &s);
      const Outcome o = row.run(g, s.path);
      Judge(row.cells[c], s, o);
    }
  }
}

void RunTable(const std::vector<ServerCase>& rows) {
  for (const ServerCase& sc : rows) {
    ASSERT_EQ(sc.cells.size(), kColumnCount) << sc.what;
    for (size_t c = 0; c < kColumnCount; ++c) {
      if (sc.cells[c].empty()) continue;  // a column with no such file for this writer
      SCOPED_TRACE(sc.what + " into " + kColumns[c].what + " (" + sc.cells[c] + ")");
      LauncherHome home;
      PrepareHome(home);
      Ground g;
      g.dir = home.path();
      g.readFile = home / "maps/sub.qmc";
      g.appendFile = home / "out/log.txt";
      g.placedFile = home / "out/placed.txt";
      g.runInput = home / "in/a.txt";
      g.ini = home / "config/qrx.ini";
      g.system = home / "systems/a.qsl";
      g.map = home / "maps/parent.qmc";
      g.lock = home / ".launcherLock";
      g.pid = home.PidFile();
      g.makeEarlier = [&sc](const std::string& path) { WriteFile(path, sc.row.earlier); };
      Spot s;
      Prepare(kColumns[c], g, &s);
      const Outcome o = RunServer(home, sc.row, &s);
      Judge(sc.cells[c], s, o);
    }
  }
}

// The families of rows, each a test of its own so that CTest runs them
// side by side; the table is built into five programs (the part each
// takes is set when it is compiled), none of which takes long alone.
struct Family {
  const char* name;
  int part;
  void (*run)();
};

const Family kFamilies[] = {
    {"TheToolsWriteWhatTheirReadmesPromise", 1, RunTools},
    {"TheAuditLogsOfRunSubMapsAreOneDecision", 1, [] { RunTable(AuditRows(true)); }},
    {"TheFileAdaptersLogAndJournalAreOneDecision", 1, [] { RunTable(TraceRows(Traces::kFileAdapter)); }},
    {"TheWatchsAuditLogIsOneDecision", 2, [] { RunTable(AuditRows(false)); }},
    {"MapTracesAtEveryDepthAreOneDecision", 2, [] { RunTable(TraceRows(Traces::kMaps)); }},
    {"SocketCardTracesAreOneDecision", 3, [] { RunTable(TraceRows(Traces::kSocketCards)); }},
    {"TheServersOwnLogsAreOneDecision", 3, [] { RunTable(OwnLogRows()); }},
    {"OutputCardsAreOneDecision", 3, [] { RunTable(OutputRows()); }},
    {"MailCardLogsAreOneDecision", 4,
     [] {
       if (!NoPrivateNetwork().empty()) GTEST_SKIP() << NoPrivateNetwork();
       SmtpPeer smtp({"127.0.0.1"});  // takes every message and drops it
       RunTable(AdapterLogRows(AdapterLogs::kMail));
     }},
    {"QueueCardTracesAreOneDecision", 5,
     [] {
       kxtest::Daemon daemon;  // the message-queue card's queue manager
       ASSERT_TRUE(daemon.Start());
       ASSERT_EQ(daemon.Adm({"define", "QM1", "OUT"}), 0);
       RunTable(AdapterLogRows(AdapterLogs::kQueues));
     }},
};

// Shown by its name in the listing (CTest names the cases after it).
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

std::vector<Family> FamiliesOfThisPart() {
  std::vector<Family> out;
  for (const Family& f : kFamilies)
    if (f.part == QRX_PROMISE_TABLE_PART) out.push_back(f);
  return out;
}

class PromiseTable : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    std::string why;
    if (geteuid() != 0) GTEST_SKIP() << "the table's columns need root (devices, another user's file)";
    if (!dev_.Mount(&why)) GTEST_SKIP() << why;
  }
  PrivateDev dev_;
};

TEST_P(PromiseTable, CellByCell) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(Rows, PromiseTable, ::testing::ValuesIn(FamiliesOfThisPart()),
                         [](const ::testing::TestParamInfo<Family>& f) { return std::string(f.param.name); });

}  // namespace
}  // namespace qrx::test
