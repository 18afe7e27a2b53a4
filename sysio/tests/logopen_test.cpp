// The one opener of logs: what it refuses (a file the server reads, a file
// in a watched folder, a live log of another kind, a file another process
// holds locked, a file that holds no lines of the log), that a refused file
// keeps its bytes and its mode, and that a shared library's copy of sysio
// sees the files the program noted.
#include "sysio/folder.h"
#include "sysio/logopen.h"
#include "sysio/placement.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

extern "C" int SysioTestLibraryOpenTrace(const char* path);

namespace {

class LogOpenTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/logopen_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
  }
  void TearDown() override {
    for (int fd : held_) CloseLog(fd);
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static void Write(const std::string& p, const std::string& text, mode_t mode) {
    std::ofstream(p, std::ios::binary) << text;
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // A message log as the server opens it: emptied when asked, mode 0640.
  static sysio::LogRequest MessageLog(bool empty = false) {
    sysio::LogRequest req;
    req.kind = "message log";
    req.how = sysio::ForAppending(0640);
    req.how.truncate = empty;
    req.lock = sysio::LogLock::kShared;
    req.looksLike = sysio::LooksLikeMessageLog;
    return req;
  }
  static sysio::LogRequest Trace() {
    sysio::LogRequest req;
    req.kind = "trace";
    req.how = sysio::ForAppending(0600);
    req.how.truncate = true;
    return req;
  }
  // A log this process holds is one of its live logs until it is forgotten:
  // closed without that, the registry would take a later file that gets
  // its inode number for it.
  static void CloseLog(int fd) {
    sysio::ForgetLog(fd);
    (void)close(fd);
  }
  int Hold(int fd) {
    held_.push_back(fd);
    return fd;
  }
  std::string dir_;
  std::vector<int> held_;
};

const char kMessageLine[] = "QRXL0100I - Wed Dec 16 10:00:00 2026 - tid:     1 inst:    -1 - started :  (startup:1)\n";

// A log's mode is given only to a file the server made: a new file, or an
// earlier log of its kind; an existing file the opener cannot tell for one
// (a log whose lines are not known) is written, and keeps its own mode.
TEST_F(LogOpenTest, TheModeIsGivenOnlyToAFileTheServerMade) {
  const sysio::Opened made = sysio::OpenLog(Path("made.log"), Trace());
  ASSERT_GE(Hold(made.fd), 0) << made.error;
  EXPECT_EQ(Mode(Path("made.log")), 0600u);
  Write(Path("kept.log"), "lines\n", 0644);
  const sysio::Opened kept = sysio::OpenLog(Path("kept.log"), Trace());
  ASSERT_GE(Hold(kept.fd), 0) << kept.error;
  EXPECT_EQ(Mode(Path("kept.log")), 0644u);
  Write(Path("earlier.log"), kMessageLine, 0644);
  const sysio::Opened earlier = sysio::OpenLog(Path("earlier.log"), MessageLog());
  ASSERT_GE(Hold(earlier.fd), 0) << earlier.error;
  EXPECT_EQ(Mode(Path("earlier.log")), 0640u);
}

// Each file a log must never go into keeps its bytes and its mode, and the
// refusal says why, for a log that would empty it and one that appends.
TEST_F(LogOpenTest, RefusedFilesKeepTheirBytesAndModeAndSayWhy) {
  struct Case {
    const char* what;
    std::function<std::string(LogOpenTest&)> prepare;  // the log's path
    sysio::LogRequest req;
    const char* reason;
  };
  const Case cases[] = {
      {"a file the server reads, by another spelling",
       [](LogOpenTest& t) {
         Write(t.Path("sub/read.ini"), "[Launcher]\n", 0644);
         sysio::NoteServerFile(t.Path("sub/read.ini"), "INI file");
         return t.Path("sub/../sub/read.ini");
       },
       Trace(), "it is the server's own INI file "},
      {"a file in a watched folder",
       [](LogOpenTest& t) {
         Write(t.Path("sub/input.txt"), "abc\n", 0644);
         sysio::NoteWatchedFolder(t.Path("sub"), "input folder of watch 1");
         return t.Path("sub/input.txt");
       },
       Trace(), "it lies in the server's input folder of watch 1 "},
      {"the live message log, as a trace",
       [](LogOpenTest& t) {
         Write(t.Path("msg.log"), kMessageLine, 0640);
         EXPECT_GE(t.Hold(sysio::OpenLog(t.Path("msg.log"), MessageLog()).fd), 0);
         return t.Path("msg.log");
       },
       Trace(), "it is the server's own message log"},
      {"another server's live report log (its mark, made through a descriptor of its own)",
       [](LogOpenTest& t) {
         Write(t.Path("other.txt"), "*** report\n", 0640);
         const int fd = t.Hold(open(t.Path("other.txt").c_str(), O_WRONLY | O_CLOEXEC));
         int lockFile = -1;
         EXPECT_EQ(sysio::MarkLiveLog(fd, true, -1, &lockFile), "");
         return t.Path("other.txt");
       },
       MessageLog(), "it is the report log of another event server that is running"},
      {"a file that holds no message lines",
       [](LogOpenTest& t) {
         Write(t.Path("notes.txt"), "QRX notes of the operator\n", 0600);
         return t.Path("notes.txt");
       },
       MessageLog(true), "it holds something other than a message log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.prepare(*this);
    const std::string before = Read(path);
    const mode_t mode = Mode(path);
    const sysio::Opened o = sysio::OpenLog(path, c.req);
    EXPECT_FALSE(o.ok());
    if (o.ok()) CloseLog(o.fd);
    EXPECT_NE(o.error.find("file '" + path + "' not opened: " + c.reason), std::string::npos) << o.error;
    EXPECT_EQ(Read(path), before);
    EXPECT_EQ(Mode(path), mode);
    bool listed = false;
    for (const std::string& r : sysio::RefusedLogs()) listed = listed || r.find(c.req.kind + " " + path + ": ") == 0;
    EXPECT_TRUE(listed);
  }
}

// What a log may take: a new file, an earlier log of its kind (emptied or
// appended to as asked, given its mode), the same file again for a log of
// the same kind, and a file another server's message log shares.
TEST_F(LogOpenTest, NewFilesEarlierLogsAndSharedMessageLogsAreTaken) {
  const sysio::Opened fresh = sysio::OpenLog(Path("new.log"), MessageLog());
  ASSERT_TRUE(fresh.ok()) << fresh.error;
  EXPECT_TRUE(fresh.created);
  EXPECT_EQ(Mode(Path("new.log")), 0640u);
  const sysio::Opened again = sysio::OpenLog(Path("new.log"), MessageLog());
  ASSERT_TRUE(again.ok()) << again.error;  // the map debug file is the message log's file
  sysio::ForgetLog(again.fd);
  CloseLog(again.fd);
  sysio::ForgetLog(fresh.fd);
  CloseLog(fresh.fd);

  Write(Path("earlier.log"), std::string("PROCESS_ID: 7, API_REF: 0\n") + kMessageLine, 0644);
  const sysio::Opened earlier = sysio::OpenLog(Path("earlier.log"), MessageLog(true));
  ASSERT_TRUE(earlier.ok()) << earlier.error;
  EXPECT_EQ(Read(Path("earlier.log")), "");
  EXPECT_EQ(Mode(Path("earlier.log")), 0640u);
  sysio::ForgetLog(earlier.fd);
  CloseLog(earlier.fd);

  Write(Path("shared.log"), kMessageLine, 0640);
  const int other = Hold(open(Path("shared.log").c_str(), O_WRONLY | O_CLOEXEC));
  int lockFile = -1;
  ASSERT_EQ(sysio::MarkLiveLog(other, false, -1, &lockFile), "");  // as another server's message log
  const sysio::Opened shared = sysio::OpenLog(Path("shared.log"), MessageLog());
  EXPECT_TRUE(shared.ok()) << shared.error;
  // A report log (exclusive) never takes it while the other holds it.
  sysio::LogRequest report;
  report.kind = "report log";
  report.how = sysio::ForAppending(0640);
  report.lock = sysio::LogLock::kExclusive;
  const sysio::Opened refused = sysio::OpenLog(Path("shared.log"), report);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.reason.find("it is the server's own message log"), std::string::npos) << refused.reason;
  sysio::ForgetLog(shared.fd);
  CloseLog(shared.fd);
  const sysio::Opened foreign = sysio::OpenLog(Path("shared.log"), report);
  EXPECT_FALSE(foreign.ok());
  EXPECT_NE(foreign.reason.find("it is the message log of another event server that is running"), std::string::npos)
      << foreign.reason;
}

// A log that names its heading: a file it starts (new, or an earlier one
// emptied) begins with the heading and the time, made 0600; an earlier
// log of the kind (its heading, or a form `looksLike` knows) is emptied or
// appended to as asked; an operator's file and a copy of a system file of
// the server's user are left byte for byte and mode for mode, with the
// reason, emptied or appended to alike.
TEST_F(LogOpenTest, ALogWithAHeadingWritesOnlyIntoItsOwnEarlierFiles) {
  auto request = [](bool empty) {
    sysio::LogRequest req;
    req.kind = "adapter trace";
    req.how = sysio::ForAppending(0600);
    req.how.truncate = empty;
    req.heading = "test trace started";
    req.looksLike = [](int fd) { return sysio::BeginsWith(fd, "Entering "); };  // an older form
    return req;
  };
  auto writeLine = [](const sysio::Opened& o) {
    ASSERT_EQ(write(o.fd, "line\n", 5), 5);
    CloseLog(o.fd);
  };
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "emptied" : "appended");
    const std::string fresh = Path(empty ? "new-e.log" : "new-a.log");
    const sysio::Opened made = sysio::OpenLog(fresh, request(empty));
    ASSERT_TRUE(made.ok()) << made.error;
    writeLine(made);
    EXPECT_EQ(Mode(fresh), 0600u);
    const std::string first = Read(fresh);
    EXPECT_EQ(first.rfind("test trace started ", 0), 0u) << first;
    EXPECT_EQ(first.substr(first.find('\n') + 1), "line\n");

    // Its own earlier file, and one an earlier version wrote.
    for (const std::string& earlier : {first, std::string("Entering Get\n")}) {
      Write(fresh, earlier, 0644);
      const sysio::Opened again = sysio::OpenLog(fresh, request(empty));
      ASSERT_TRUE(again.ok()) << again.error;
      writeLine(again);
      const std::string now = Read(fresh);
      if (empty) {
        EXPECT_EQ(now.rfind("test trace started ", 0), 0u) << now;
        EXPECT_EQ(now.substr(now.find('\n') + 1), "line\n");
      } else {
        EXPECT_EQ(now, earlier + "line\n");
      }
      EXPECT_EQ(Mode(fresh), 0600u);
    }

    const std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
    for (const auto& [name, text, mode] : {std::tuple<std::string, std::string, mode_t>{"notes.txt", "my notes\n", 0644},
                                           {"passwd", passwd, 0644},
                                           {"heading-later.txt", "x\ntest trace started\n", 0600}}) {
      SCOPED_TRACE(name);
      const std::string path = Path(name);
      Write(path, text, mode);
      const sysio::Opened o = sysio::OpenLog(path, request(empty));
      EXPECT_FALSE(o.ok());
      if (o.ok()) CloseLog(o.fd);
      EXPECT_NE(o.reason.find("it holds something other than an adapter trace"), std::string::npos) << o.reason;
      EXPECT_EQ(Read(path), text);
      EXPECT_EQ(Mode(path), mode);
    }
  }
}

// A log that one of this process's writers already writes (`writtenHere`
// knows its file) is opened as it stands even where the request would empty
// it: its lines stay and no second heading goes into its middle. A file no
// writer holds is emptied and headed as asked.
TEST_F(LogOpenTest, ALogItsProcessAlreadyWritesIsJoinedNotEmptied) {
  static struct stat held {};
  sysio::LogRequest req;
  req.kind = "adapter trace";
  req.how = sysio::ForAppending(0600);
  req.how.truncate = true;
  req.heading = "test trace started";
  req.writtenHere = [](const struct stat& st) { return st.st_dev == held.st_dev && st.st_ino == held.st_ino; };
  const std::string path = Path("shared.log");
  const sysio::Opened first = sysio::OpenLog(path, req);
  ASSERT_TRUE(first.ok()) << first.error;
  held = first.st;
  ASSERT_EQ(write(first.fd, "writer's line\n", 14), 14);
  const std::string before = Read(path);
  const sysio::Opened joined = sysio::OpenLog(path, req);
  ASSERT_TRUE(joined.ok()) << joined.error;
  CloseLog(joined.fd);
  EXPECT_EQ(Read(path), before) << "a writer's lines were emptied";
  held = {};
  const sysio::Opened again = sysio::OpenLog(path, req);
  ASSERT_TRUE(again.ok()) << again.error;
  CloseLog(again.fd);
  CloseLog(first.fd);
  const std::string now = Read(path);
  EXPECT_EQ(now.rfind("test trace started ", 0), 0u) << now;
  EXPECT_EQ(now.find("writer's line"), std::string::npos) << now;
}

// Any reader of a log may lock it (flock, or a read lock over every byte):
// that is never taken for another server, so each log is still opened,
// and its marks are still made (a read lock over their bytes sends them
// to the log's lock file): a report log is held alone, and a second
// server's report log is refused on a live log of either kind.
TEST_F(LogOpenTest, ReadersLocksAreNoReasonToRefuseALog) {
  sysio::LogRequest report;
  report.kind = "report log";
  report.how = sysio::ForAppending(0640);
  report.lock = sysio::LogLock::kExclusive;
  struct Probe {
    const char* what;
    void (*take)(int fd);
  };
  const Probe probes[] = {
      {"a shared flock", [](int fd) { EXPECT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0); }},
      {"an exclusive flock", [](int fd) { EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0); }},
      {"a read lock over every byte", [](int fd) {
         struct flock l {};
         l.l_type = F_RDLCK;
         l.l_whence = SEEK_SET;
         EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &l), 0);
       }},
      {"a read lock over the marks' bytes alone", [](int fd) {
         struct flock l {};
         l.l_type = F_RDLCK;
         l.l_whence = SEEK_SET;
         l.l_start = 0x7fffffff00000000LL;
         EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &l), 0);
       }},
  };
  const int folder = open(Path("").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const sysio::LogRequest requests[] = {MessageLog(), report, Trace()};
  for (const Probe& p : probes) {
    for (const sysio::LogRequest& req : requests) {
      SCOPED_TRACE(std::string(p.what) + " on a " + req.kind);
      const std::string path = Path("read.log");
      Write(path, "", 0644);
      const int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      p.take(reader);
      const sysio::Opened o = sysio::OpenLog(path, req);
      EXPECT_TRUE(o.ok()) << o.error;
      if (o.ok() && req.lock == sysio::LogLock::kExclusive) {
        EXPECT_TRUE(sysio::HoldsLiveLogAlone(o.fd));
      }
      if (o.ok() && req.lock != sysio::LogLock::kProbe) {
        // Still marked: another server's report log on it is refused.
        const int second = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_NE(sysio::ForeignMarkProblem(second, true, folder), "");
        (void)close(second);
      }
      if (o.ok()) {
        sysio::ForgetLog(o.fd);
        (void)close(o.fd);
      }
      (void)close(reader);
      ASSERT_EQ(unlink(path.c_str()), 0);
    }
  }
  (void)close(folder);
}

// A log opened before the watches were known, that turns out to lie in a
// watched folder: the check names it, and a file this process made goes
// (it would be taken as an input); one that was there before stays.
TEST_F(LogOpenTest, LogFoundInAWatchedFolderLaterIsDroppedWhenItWasMadeForIt) {
  ASSERT_EQ(mkdir(Path("in").c_str(), 0700), 0);
  const sysio::Opened made = sysio::OpenLog(Path("in/msg.log"), MessageLog());
  ASSERT_TRUE(made.ok()) << made.error;
  Write(Path("in/old.log"), kMessageLine, 0640);
  const sysio::Opened kept = sysio::OpenLog(Path("in/old.log"), MessageLog());
  ASSERT_TRUE(kept.ok()) << kept.error;
  EXPECT_EQ(sysio::LogProblemNow(made.fd, Path("in/msg.log"), "message log"), "");
  sysio::NoteWatchedFolder(Path("in"), "input folder of watch 3");
  for (const sysio::Opened* o : {&made, &kept}) {
    const std::string path = o == &made ? Path("in/msg.log") : Path("in/old.log");
    const std::string problem = sysio::LogProblemNow(o->fd, path, "message log");
    EXPECT_EQ(problem.find("it lies in the server's input folder of watch 3 "), 0u) << problem;
    sysio::DropLog(o->fd, path);
    (void)close(o->fd);
  }
  EXPECT_NE(access(Path("in/msg.log").c_str(), F_OK), 0);
  EXPECT_EQ(Read(Path("in/old.log")), kMessageLine);
}

// A trace opened inside a shared library, with its own copy of sysio,
// meets the files the program noted.
TEST_F(LogOpenTest, ALibrarysCopySeesTheProgramsFiles) {
  Write(Path("map.qmc"), "QRXMAP 1\n", 0644);
  const int before = SysioTestLibraryOpenTrace(Path("map.qmc").c_str());
  ASSERT_GE(before, 0);
  (void)close(before);
  sysio::NoteServerFile(Path("map.qmc"), "map of watch 1");
  EXPECT_EQ(SysioTestLibraryOpenTrace(Path("map.qmc").c_str()), -1);
  EXPECT_EQ(Read(Path("map.qmc")), "QRXMAP 1\n");
}

// The runs' files are kept up to a bound (8192), the least recently used
// forgotten first: an input every run reads stays known however many fresh
// outputs came after its first run, and a trace named after it is refused
// with the input's bytes kept; a file no run touched since is forgotten.
TEST_F(LogOpenTest, AnInputEveryRunReadsOutlivesTheBoundOnRunFiles) {
  constexpr int kBound = 8192;
  const std::string input = Path("input.dat");
  Write(input, "customer data\n", 0644);
  sysio::NoteRunFile(input, "input of a run");
  ASSERT_EQ(mkdir(Path("outs").c_str(), 0700), 0);
  auto output = [&](int i) { return Path("outs/out." + std::to_string(i)); };
  for (int i = 0; i < kBound - 1; ++i) {
    Write(output(i), "", 0644);
    sysio::NoteRunFile(output(i), "output of a run");
  }
  // The next run reads the input again, then writes one output more.
  sysio::NoteRunFile(input, "input of a run");
  Write(output(kBound - 1), "", 0644);
  sysio::NoteRunFile(output(kBound - 1), "output of a run");

  const sysio::Opened trace = sysio::OpenLog(input, Trace());
  EXPECT_FALSE(trace.ok());
  EXPECT_NE(trace.reason.find("input of a run"), std::string::npos) << trace.reason;
  if (trace.ok()) (void)close(trace.fd);
  EXPECT_EQ(Read(input), "customer data\n");
  // The first output, untouched since, is what the bound let go.
  sysio::Placing how;
  how.kind = "trace";
  EXPECT_EQ(sysio::PlacementProblemOf(output(0), how).find("output of a run"), std::string::npos);
  EXPECT_NE(sysio::PlacementProblemOf(output(1), how).find("output of a run"), std::string::npos);
}

// A rename onto a name looks at what stands there only when something
// does: the rename that refuses to replace answers for an empty name, and
// a file put under the name after the caller's own look (a FIFO, a file
// the server keeps) is judged right before the rename that would replace
// it, and stays. A file placed where the name was free replaces nothing
// that came since.
TEST_F(LogOpenTest, ARenameOntoANameJudgesWhatStandsThereWhenSomethingDoes) {
  const sysio::Folder folder = sysio::Folder::Open(dir_);
  ASSERT_TRUE(folder.ok()) << folder.why();
  sysio::Placing output;
  output.kind = "output";
  output.isOutput = true;
  output.watchedFolderOk = true;
  Write(Path("kept.ini"), "[Server]\n", 0644);
  sysio::NoteServerFile(Path("kept.ini"), "INI file");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> put;  // what stands at the name first
    bool placed;
    const char* reason;  // part of the refusal's reason
    bool onlyWhereFree = false;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&) {}, true, ""},
      {"an earlier output", [](const std::string& p) { Write(p, "old\n", 0644); }, true, ""},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false, "named pipe"},
      {"a file the server keeps",
       [&](const std::string& p) { ASSERT_EQ(link(Path("kept.ini").c_str(), p.c_str()), 0); }, false, "INI file"},
      // Placed as new (nothing of the name kept): another consumer's output
      // put there since stays.
      {"another output, where the name was free", [](const std::string& p) { Write(p, "theirs\n", 0644); }, false,
       "took its name", true},
      {"nothing, where the name was free", [](const std::string&) {}, true, "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shadow = "shadow" + std::to_string(n), target = "target" + std::to_string(n++);
    Write(Path(shadow), "new\n", 0644);
    c.put(Path(target));
    struct stat before {};
    const bool stood = lstat(Path(target).c_str(), &before) == 0;
    std::string why;
    sysio::Placing how = output;
    how.onlyWhereFree = c.onlyWhereFree;
    const int written = open(Path(shadow).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(written, 0);
    const int rc = sysio::PlaceByRenameAt(folder, shadow, written, folder, target, how, &why);
    (void)close(written);
    if (c.placed) {
      EXPECT_EQ(rc, 0) << why;
      EXPECT_EQ(Read(Path(target)), "new\n");
      EXPECT_NE(access(Path(shadow).c_str(), F_OK), 0);
      continue;
    }
    EXPECT_EQ(rc, c.onlyWhereFree ? EEXIST : EPERM);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    struct stat after {};
    ASSERT_TRUE(stood);
    ASSERT_EQ(lstat(Path(target).c_str(), &after), 0) << "what stood there is gone";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Read(Path(shadow)), "new\n") << "the shadow stays for the caller";
  }
  EXPECT_EQ(Read(Path("kept.ini")), "[Server]\n");
}

// A run's target noted by its name alone is looked at when a log is placed
// before the run places anything there; once the run notes the file it
// placed under the name, that file is the one known.
TEST_F(LogOpenTest, ARunsTargetNotedByNameIsKnownToTheLogsPlacedAfter) {
  const std::string early = Path("early.txt"), placed = Path("placed.txt");
  Write(early, "an earlier output\n", 0644);
  sysio::NoteRunTarget(early, "output of a run");
  const sysio::Opened onEarly = sysio::OpenLog(early, Trace());
  EXPECT_FALSE(onEarly.ok());
  EXPECT_NE(onEarly.reason.find("output of a run"), std::string::npos) << onEarly.reason;
  if (onEarly.ok()) (void)close(onEarly.fd);
  EXPECT_EQ(Read(early), "an earlier output\n");

  sysio::NoteRunTarget(placed, "output of a run");  // nothing there yet
  Write(placed, "what the run placed\n", 0644);
  struct stat st {};
  ASSERT_EQ(stat(placed.c_str(), &st), 0);
  sysio::NoteRunFile(st.st_dev, st.st_ino, "output of a run", placed);
  const sysio::Opened onPlaced = sysio::OpenLog(placed, Trace());
  EXPECT_FALSE(onPlaced.ok());
  EXPECT_NE(onPlaced.reason.find("output of a run"), std::string::npos) << onPlaced.reason;
  if (onPlaced.ok()) (void)close(onPlaced.fd);
  EXPECT_EQ(Read(placed), "what the run placed\n");
}

// What a run placed is known by the file at its name itself, never by what
// a link there leads to: another user's link at a run's output name, aimed
// at a log, leaves that log the server's to open (the run replaces the
// link, or refuses it). A tool's own input, which it reads through its
// links, stays known through them.
TEST_F(LogOpenTest, ALinkAtARunsNameNeverMakesWhatItLeadsToTheRuns) {
  const std::string log = Path("audit.log");
  Write(log, "", 0600);
  ASSERT_EQ(symlink(log.c_str(), Path("planted.txt").c_str()), 0);
  sysio::NoteRunTarget(Path("planted.txt"), "output of a run");
  const sysio::Opened opened = sysio::OpenLog(log, Trace());
  EXPECT_TRUE(opened.ok()) << opened.reason;
  if (opened.ok()) {
    sysio::ForgetLog(opened.fd);
    (void)close(opened.fd);
  }

  const std::string read = Path("description.txt");
  Write(read, "what a tool reads\n", 0644);
  ASSERT_EQ(symlink(read.c_str(), Path("described.txt").c_str()), 0);
  sysio::NoteRunFile(Path("described.txt"), "description it is written from,");
  sysio::Placing how;
  how.kind = "system file";
  EXPECT_NE(sysio::PlacementProblemOf(read, how).find("description it is written from"), std::string::npos);
}

// A link at a run's target name, aimed at the input another run reads, is
// not the target: looking at the run's targets leaves the input known as
// one, so neither a log nor an output takes its name. (Taken through the
// link, the input's note became the target's, under the link's name, and
// both were let through.)
TEST_F(LogOpenTest, ALinkAtARunsTargetLeavesTheInputItLeadsToKnownAsAnInput) {
  const std::string input = Path("input.txt"), link = Path("target.txt");
  Write(input, "what a run reads\n", 0644);
  struct stat st {};
  ASSERT_EQ(stat(input.c_str(), &st), 0);
  sysio::NoteRunFile(st.st_dev, st.st_ino, sysio::kRunInput, input);
  ASSERT_EQ(symlink(input.c_str(), link.c_str()), 0);
  sysio::NoteRunTarget(link, "output of a run");
  // The trace's look at the runs' targets comes first, then the input.
  const sysio::Opened asLog = sysio::OpenLog(input, Trace());
  EXPECT_FALSE(asLog.ok());
  EXPECT_NE(asLog.reason.find(sysio::kRunInput), std::string::npos) << asLog.reason;
  if (asLog.ok()) CloseLog(asLog.fd);
  sysio::Placing output;
  output.kind = "output";
  output.isOutput = true;
  output.watchedFolderOk = true;
  EXPECT_NE(sysio::PlacementProblemOf(input, output).find(sysio::kRunInput), std::string::npos);
  EXPECT_EQ(Read(input), "what a run reads\n");
}

}  // namespace
