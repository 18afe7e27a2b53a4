// What a run wrote is known by the file it wrote through, never by its name
// looked at again. Another local user who may write a watch's input and
// output folders through their group (mode 0775, which the kernel's guard
// of links in sticky folders does not cover) plants a link at an output's
// name aimed at a watch's audit log, and drops the input that names that
// output. That run fails (the name is another user's) and its input is
// kept, but the server never takes the log the link leads to for the run's
// output: every later run of that watch, and of another watch whose
// folders are root's alone, writes its audit log and succeeds, before and
// after a restart.
// Runs the real launcher as root (files of another user need it).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;
namespace q = qrx::qsl;

// nobody, whose group (nogroup) is the one of the shared folders.
constexpr uid_t kOther = 65534;
constexpr gid_t kOtherGroup = 65534;

// The watch's audit log at `audit`: on, at execution level 1, appended or
// replaced at each run.
q::Watch Audited(q::Watch w, const std::string& audit, bool appended) {
  w.eo.auditLocation = audit;
  w.eo.raw = {{20, {1, 0, 0, 0}}, {32, {appended ? uint8_t{1} : uint8_t{0}, 0, 0, 0}}, {36, {1, 0, 0, 0}}};
  return w;
}

// The group's folder: root's, written by the members of nogroup too.
void ShareWithGroup(const std::string& dir) {
  ASSERT_EQ(chown(dir.c_str(), 0, kOtherGroup), 0) << dir;
  ASSERT_EQ(chmod(dir.c_str(), 0775), 0) << dir;
}

// As the other user, through the group's folders alone (the folders above
// them stay closed to that user): a link out/<name>.txt to `target`, then
// the input in/<name>.txt whose output takes that name.
void PlantAsOtherUser(const LauncherHome& home, const std::string& name, const std::string& target) {
  const int in = open((home / "in").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int out = open((home / "out").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  ProcessOptions o;
  o.uid = kOther;
  o.gid = kOtherGroup;
  Process other(
      [&]() -> int {
        const std::string leaf = name + ".txt", part = name + ".part";
        if (symlinkat(target.c_str(), out, leaf.c_str()) != 0) return 1;
        const int fd = openat(in, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return 2;
        const std::string data = "planted by another user\n";
        const bool written = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
        if (close(fd) != 0 || !written) return 3;
        return renameat(in, part.c_str(), in, leaf.c_str()) == 0 ? 0 : 4;
      },
      o);
  const ProcessResult r = other.Wait(30s);
  (void)close(in);
  (void)close(out);
  ASSERT_EQ(r.exit_code, 0) << "the other user could not plant through the group's folders";
  struct stat st {};
  ASSERT_EQ(lstat((home / ("out/" + name + ".txt")).c_str(), &st), 0);
  ASSERT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(st.st_uid, kOther);
}

// Waits until `done` holds (a run consumed its input, its log shows it).
bool Within(const std::function<bool()>& done) { return WaitFor(done, ScaledForSanitizers(60s)); }

struct Setting {
  const char* what;
  bool appended;  // the audit logs appended to, else replaced at each run
  bool ownLog;    // the link aims at the planted watch's own audit log, else the other watch's
};

void PrintTo(const Setting& s, std::ostream* os) { *os << s.what; }

class RunFilesKnownByDescriptor : public ::testing::TestWithParam<Setting> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "files of another user need root";
  }
};

TEST_P(RunFilesKnownByDescriptor, ALinkAtAnOutputsNameNeverMakesTheServerRefuseItsAuditLogs) {
  const Setting& s = GetParam();
  LauncherHome home;
  home.WriteIni();
  for (const char* dir : {"in2", "out2"}) MakeDirs(home / dir);
  ShareWithGroup(home / "in");
  ShareWithGroup(home / "out");
  const std::string shared = home / "maps/upper_audit.log", closed = home / "maps/second_audit.log";
  q::Watch second = LauncherHome::UpperWatch();
  second.inputs[0].source = "../in2/*.txt";
  second.outputs[0].target = "../out2/*.txt";
  home.WriteSystem("a.qsl", {Audited(LauncherHome::UpperWatch(), shared, s.appended),
                             Audited(second, closed, s.appended)});
  const std::string aimed = s.ownLog ? shared : closed;
  // An audit log holds the whole record of the run that read `input`: the
  // record is written in parts, the one naming the input first.
  auto audited = [](const std::string& log, const std::string& input) {
    const std::string text = ReadFile(log);
    const size_t at = text.find(input);
    return at != std::string::npos && text.find("</MapAudit>", at) != std::string::npos;
  };
  // One run of each watch succeeds: its input consumed, its output and its
  // audit log written (which names the input); `step` tells the runs apart.
  auto bothWatchesRun = [&](const std::string& step) {
    const std::string a = "a" + step + ".txt", b = "b" + step + ".txt";
    WriteFile(home / ("in/" + a), "a" + step + "\n");
    WriteFile(home / ("in2/" + b), "b" + step + "\n");
    Within([&] {
      return !FileExists(home / ("in/" + a)) && !FileExists(home / ("in2/" + b)) && audited(shared, a) &&
             audited(closed, b);
    });
    EXPECT_FALSE(FileExists(home / ("in/" + a))) << "a run of the shared watch failed\n" << home.Report();
    EXPECT_FALSE(FileExists(home / ("in2/" + b))) << "a run of the closed watch failed\n" << home.Report();
    EXPECT_EQ(ReadFile(home / ("out/" + a)), "A" + step + "\n");
    EXPECT_EQ(ReadFile(home / ("out2/" + b)), "B" + step + "\n");
    EXPECT_TRUE(audited(shared, a)) << ReadFile(shared);
    EXPECT_TRUE(audited(closed, b)) << ReadFile(closed);
  };

  // The run of the planted input ended: the report log names its input.
  auto ended = [&](const std::string& input) {
    return Within([&] { return home.Report().find("in/" + input) != std::string::npos; });
  };

  auto p = home.StartRunning();
  bothWatchesRun("1");
  const std::string aimedBefore = ReadFile(aimed);
  PlantAsOtherUser(home, "evil", aimed);
  // The name is another user's in a folder others may write: the run
  // fails and keeps its input, and the log the link leads to takes none
  // of its data.
  EXPECT_TRUE(ended("evil.txt")) << home.Report();
  EXPECT_EQ(ReadFile(aimed).find("PLANTED"), std::string::npos);
  if (!s.ownLog) {
    EXPECT_EQ(ReadFile(aimed), aimedBefore);
  }
  bothWatchesRun("2");
  bothWatchesRun("3");

  // A restart runs an input planted while the server was stopped with
  // another link: no later run fails either.
  home.StopCleanly(*p);
  PlantAsOtherUser(home, "again", aimed);
  p = home.StartRunning();
  EXPECT_TRUE(ended("again.txt")) << home.Report();
  bothWatchesRun("4");
  EXPECT_EQ(ReadFile(aimed).find("PLANTED"), std::string::npos);
  EXPECT_EQ(home.Report().find("it is the output of a run"), std::string::npos) << home.Report();
  home.StopCleanly(*p);
}

INSTANTIATE_TEST_SUITE_P(
    AuditLogs, RunFilesKnownByDescriptor,
    ::testing::Values(Setting{"appended, the link at its own watch's", true, true},
                      Setting{"appended, the link at another watch's", true, false},
                      Setting{"replaced, the link at its own watch's", false, true},
                      Setting{"replaced, the link at another watch's", false, false}),
    [](const ::testing::TestParamInfo<Setting>& i) {
      return std::string(i.param.appended ? "Appended" : "Replaced") + (i.param.ownLog ? "OwnLog" : "OtherLog");
    });

}  // namespace
}  // namespace qrx::test
