// The platform-interface base: INI reader, zero-filled blocks, semaphores,
// critical sections, thread-local slots, thread ids, library loading and
// file creation.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/qrixpi.h"
#include "platform/qrixpi_adapter.h"
#include "platform/qrixpi_classes.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

// The library reads the process's file-creation mask once, at its first
// use: this program runs under the usual 022 from its start, so that the
// modes it checks do not hang on the mask it was started with.
[[maybe_unused]] const bool gUsualMask = (umask(022), true);

// Writes one INI file into a fresh directory for each test and holds it open until TearDown. The
// single text mixes a byte order mark, CRLF and LF line ends, both comment signs, a repeated key,
// an empty value and an unterminated last line, so changing a line can alter what several tests
// expect.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 6 + 400 = 406 characters, long for a line but still within the 512-byte buffer that
    // TextValues reads into.
    longValue_ = "/data/" + std::string(400, 'p');
    WriteFile(tmp_ / "qrx.ini",
              "\xEF\xBB\xBF; comment line\r\n"
              "[Launcher]\r\n"
              "LogInfo = 1\r\n"
              "logdebug=0\n"
              "Negative=-12x\n"
              "NotANumber=abc\n"
              "DebugLog=/var/log/qrx launcher.log  \n"
              "LogInfo=7\n"
              "# another comment\n"
              "[Resource Manager]\n"
              "LongPath=" + longValue_ + "\n"
              "Empty=\n"
              "[T4File]\n"
              "Journal=yes");
    prof_ = myOpenPrivateProfile((tmp_ / "qrx.ini").c_str(), 1024);
    // If this fails, the test body is skipped but TearDown still runs and closes a null handle,
    // which MissingFileGivesNoHandle shows to be accepted.
    ASSERT_NE(prof_, nullptr);
  }
  void TearDown() override { myClosePrivateProfile(prof_); }

  TempDir tmp_{"qrxini"};
  HPROFILE prof_ = nullptr;
  std::string longValue_;
};

// Each default differs from the value in the file wherever one should be found, so a parsed number
// cannot be mistaken for a fallback. "abc" and the empty value count as no number and yield the
// default, 9 and 6.
TEST_F(ProfileTest, IntegerValues) {
  const struct {
    const char* section;
    const char* key;
    int def;
    int expected;
  } cases[] = {
      {"Launcher", "LogInfo", 0, 1},       // first occurrence counts
      {"launcher", "LOGINFO", 0, 1},       // names without regard to case
      {"Launcher", "LogDebug", 5, 0},
      {"Launcher", "Negative", 0, -12},    // leading number
      {"Launcher", "NotANumber", 9, 9},
      {"Launcher", "Missing", 3, 3},
      {"Nowhere", "LogInfo", 4, 4},
      {"Resource Manager", "Empty", 6, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(myGetPrivateProfileInt(c.section, c.key, c.def, prof_), c.expected)
        << c.section << "/" << c.key;
  }
  // A null handle acts like a missing key, so a caller whose file did not open still gets its
  // defaults.
  EXPECT_EQ(myGetPrivateProfileInt("Launcher", "LogInfo", 11, nullptr), 11);
}

TEST_F(ProfileTest, TextValues) {
  char buf[512];
  // The result is the length without the NUL: 25 characters, with the inner space kept and the two
  // trailing spaces dropped.
  EXPECT_EQ(myGetPrivateProfileString("Launcher", "DebugLog", "", buf, sizeof buf, prof_), 25);
  EXPECT_STREQ(buf, "/var/log/qrx launcher.log");
  EXPECT_EQ(myGetPrivateProfileString("Resource Manager", "LongPath", "", buf, sizeof buf, prof_),
            static_cast<int>(longValue_.size()));
  EXPECT_EQ(buf, longValue_) << "long lines are read whole";
  EXPECT_EQ(myGetPrivateProfileString("T4File", "Journal", "", buf, sizeof buf, prof_), 3);
  EXPECT_STREQ(buf, "yes") << "a last line without newline";
  EXPECT_EQ(myGetPrivateProfileString("Launcher", "Nope", "fallback", buf, sizeof buf, prof_), 8);
  EXPECT_STREQ(buf, "fallback");
  // A null default counts as empty text.
  EXPECT_EQ(myGetPrivateProfileString("Launcher", "Nope", nullptr, buf, sizeof buf, prof_), 0);
  EXPECT_STREQ(buf, "");
  char small[8];
  // Eight bytes hold seven characters and the NUL, and the result is the 7 copied, not the full
  // 25.
  EXPECT_EQ(myGetPrivateProfileString("Launcher", "DebugLog", "", small, sizeof small, prof_), 7);
  EXPECT_STREQ(small, "/var/lo") << "cut to the buffer";
  // With size 0 there is no room even for the NUL.
  EXPECT_EQ(myGetPrivateProfileString("Launcher", "DebugLog", "", small, 0, prof_), 0);
}

TEST(Profile, MissingFileGivesNoHandle) {
  EXPECT_EQ(myOpenPrivateProfile("/nonexistent/qrx.ini", 1024), nullptr);
  EXPECT_EQ(myOpenPrivateProfile("", 1024), nullptr);
  EXPECT_EQ(myOpenPrivateProfile(nullptr, 1024), nullptr);
  // Closing a null handle has to be harmless; the check is that the test gets past it.
  myClosePrivateProfile(nullptr);
}

TEST(Memory, BlocksAreZeroFilledIncludingGrownTails) {
  auto* block = static_cast<unsigned char*>(GlobalAllocPtr(1, 100));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(block[i], 0);
  // A non-zero fill tells the kept head, bytes 0 to 99, from the grown tail, which must read as
  // zero.
  memset(block, 0xAB, 100);
  block = static_cast<unsigned char*>(UGlobalReAllocPtr(block, 5000, 1));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(block[i], 0xAB) << i;
  for (int i = 100; i < 5000; ++i) ASSERT_EQ(block[i], 0) << i;
  // Shrinking and growing again must not bring the old bytes back.
  memset(block, 0xCD, 5000);
  block = static_cast<unsigned char*>(UGlobalReAllocPtr(block, 10, 1));
  ASSERT_NE(block, nullptr);
  // Bytes 10 to 2999 held 0xCD before the shrink and may still lie in the same memory, so the
  // growth has to clear them itself.
  block = static_cast<unsigned char*>(UGlobalReAllocPtr(block, 3000, 1));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(block[i], 0xCD);
  for (int i = 10; i < 3000; ++i) ASSERT_EQ(block[i], 0) << i;
  free(block);
  // A null block makes the call a plain allocation, zero-filled like any other; the last byte
  // stands for the whole.
  void* fresh = UGlobalReAllocPtr(nullptr, 16, 1);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(fresh)[15], 0);
  free(fresh);
  // Size 0 still yields a block, so null can be read as failure alone.
  void* empty = GlobalAllocPtr(1, 0);
  EXPECT_NE(empty, nullptr);
  free(empty);
}

TEST(Semaphore, CountsLimitsAndTimeouts) {
  VPISEM sem = nullptr;
  // Refused in turn: a starting count of 2 above the maximum of 1, a negative count, and no place
  // to store the handle.
  EXPECT_EQ(vpiSemCreate(&sem, 2, 1), -1);
  EXPECT_EQ(sem, nullptr);
  EXPECT_EQ(vpiSemCreate(&sem, -1, 1), -1);
  EXPECT_EQ(vpiSemCreate(nullptr, 1, 1), -1);
  ASSERT_EQ(vpiSemCreate(&sem, 1, 1), 0);
  EXPECT_EQ(vpiSemRelease(sem), -1) << "already at its maximum";
  EXPECT_EQ(vpiSemAcquire(sem, -1), 0);
  // With the count at 0, a wait that runs out gives -2, distinct from the -1 for a bad argument.
  EXPECT_EQ(vpiSemAcquire(sem, 0), -2);
  EXPECT_EQ(vpiSemAcquire(sem, 20), -2);
  EXPECT_EQ(vpiSemRelease(sem), 0);
  // As a lock: eight threads add without losing an increment.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        vpiSemAcquire(sem, -1);
        // Reading and storing are separate steps, so two threads inside at once could both read 5
        // and both store 6, losing an increment. All 8 x 2000 = 16000 arrive only if the semaphore
        // admits one at a time.
        const long v = counter;
        counter = v + 1;
        vpiSemRelease(sem);
      }
    });
  }
  // Joining first makes the plain read of counter valid and leaves no thread using the semaphore
  // when it is destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 16000);
  EXPECT_EQ(vpiSemDestroy(sem), 0);
  EXPECT_EQ(vpiSemAcquire(nullptr, 0), -1);
  EXPECT_EQ(vpiSemDestroy(nullptr), -1);
}

// Uses the same split read and store as the semaphore test: 8 x 5000 = 40000 only if Enter keeps
// the other threads out. The section is destroyed after the joins, when nobody can still be inside
// it.
TEST(CriticalSection, ExcludesThreads) {
  VPICRITSECT cs;
  ASSERT_EQ(vpiCriticalSectionInitialize(&cs), 0);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        vpiCriticalSectionEnter(&cs);
        const long v = counter;
        counter = v + 1;
        vpiCriticalSectionLeave(&cs);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
  EXPECT_EQ(vpiCriticalSectionDestroy(&cs), 0);
  EXPECT_EQ(vpiCriticalSectionEnter(nullptr), -1);
}

// Threads the platform starts run detached; vpiThreadExit ends one at once,
// destroying what its stack holds; many threads count with one counter and
// lose no step.
TEST(Threads, StartedDetachedExitAndCountTogether) {
  // Lives on the test's stack and is shared with detached threads, which cannot be joined; the
  // finished and destroyed counts take the place of a join. All fields but counter and pastExit
  // are changed under mu.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int finished = 0;
    int destroyed = 0;
    bool go = false;  // counters start together, so all four are alive when their ids are compared
    bool pastExit = false;
    volatile long counter = 0;
  } sh;
  // Its destructor is the evidence that vpiThreadExit unwinds the stack instead of dropping it.
  struct Guard {
    Shared* sh;
    ~Guard() {
      std::lock_guard<std::mutex> l(sh->mu);
      ++sh->destroyed;
      sh->cv.notify_all();
    }
  };
  // Captures nothing, so it converts to the plain function pointer vpiThreadCreate takes; its
  // state comes in through the argument.
  auto counting = [](void* a) {
    auto* s = static_cast<Shared*>(a);
    {
      std::unique_lock<std::mutex> l(s->mu);
      s->cv.wait(l, [s] { return s->go; });
    }
    // Runs outside the mutex on purpose: the lock would otherwise hide a step lost by the
    // interlocked increment.
    for (int i = 0; i < 10000; ++i) vpiInterlockedIncrement(&s->counter);
    std::lock_guard<std::mutex> l(s->mu);
    ++s->finished;
    s->cv.notify_all();
  };
  auto exiting = [](void* a) {
    auto* s = static_cast<Shared*>(a);
    {
      Guard g{s};
      {
        // This scope gives mu back before the exit, because the Guard destructor takes the same
        // mutex while the stack unwinds.
        std::lock_guard<std::mutex> l(s->mu);
        ++s->finished;
        s->cv.notify_all();
      }
      // The 3 reaches nobody: vpiThreadExit drops its code and hands null to pthread_exit, and a
      // detached thread has no joiner to collect it.
      vpiThreadExit(3);
    }
    s->pastExit = true;  // never reached
  };
  VPITHREAD ids[4];
  for (auto& id : ids) ASSERT_EQ(vpiThreadCreate(&id, counting, &sh), 0);
  EXPECT_FALSE(pthread_equal(ids[0], ids[1]));
  {
    std::lock_guard<std::mutex> l(sh.mu);
    // Set under the mutex, so a thread cannot check go, miss the change and then sleep through the
    // notification.
    sh.go = true;
  }
  sh.cv.notify_all();
  // A null first argument only means that the id is not handed back.
  ASSERT_EQ(vpiThreadCreate(nullptr, exiting, &sh), 0);
  {
    std::unique_lock<std::mutex> l(sh.mu);
    // Five finished are the four counters and the exiting thread. That thread raises finished
    // before it exits, so destroyed must be awaited too. The limit turns a thread that never ends
    // into a failure instead of a hang.
    ASSERT_TRUE(sh.cv.wait_for(l, std::chrono::seconds(60), [&] { return sh.finished == 5 && sh.destroyed == 1; }));
  }
  EXPECT_EQ(sh.counter, 40000);
  EXPECT_FALSE(sh.pastExit);
  EXPECT_EQ(vpiThreadCreate(nullptr, nullptr, &sh), -1);
  EXPECT_EQ(vpiInterlockedIncrement(nullptr), 0);
  volatile long one = 41;
  // The result is the new value, not the one before the step.
  EXPECT_EQ(vpiInterlockedIncrement(&one), 42);
}

TEST(Threads, IdsAndLocalSlots) {
  EXPECT_EQ(vpiProcessId(), getpid());
  EXPECT_EQ(vpiThreadId(), static_cast<int>(syscall(SYS_gettid)));
  VPITLS slot = vpiTlsCreate(0);
  ASSERT_NE(slot, nullptr);
  int mine = 1, theirs = 2;
  ASSERT_EQ(vpiTlsSetValue(slot, &mine), 0);
  int otherId = 0;
  // Starts non-null, so the null expected later can only have come from the slot; seenAfter starts
  // null for the opposite reason.
  void* seenBefore = &mine;
  void* seenAfter = nullptr;
  std::thread t([&] {
    otherId = vpiThreadId();
    seenBefore = vpiTlsGetValue(slot);
    vpiTlsSetValue(slot, &theirs);
    seenAfter = vpiTlsGetValue(slot);
  });
  t.join();
  // The calling thread is still alive, so the kernel cannot have given its id to the other one.
  EXPECT_NE(otherId, vpiThreadId());
  EXPECT_EQ(seenBefore, nullptr) << "a new thread starts unset";
  EXPECT_EQ(seenAfter, &theirs);
  // The other thread stored its own pointer in the same slot, and this thread's value is
  // untouched.
  EXPECT_EQ(vpiTlsGetValue(slot), &mine);
  EXPECT_EQ(vpiTlsDestroy(slot), 0);
  EXPECT_EQ(vpiTlsGetValue(nullptr), nullptr);
  EXPECT_EQ(vpiTlsSetValue(nullptr, &mine), -1);
}

TEST(Library, LoadsByBaseNameAndFillsTheTable) {
  const char* names[] = {"qrxProbeAnswer", "qrxNoSuchFunction"};
  // Filled with 1 so that a null entry proves the call wrote it. A function that is not found
  // nulls its entry but does not fail the load.
  void* table[2] = {reinterpret_cast<void*>(1), reinterpret_cast<void*>(1)};
  VPILIB lib = vpiLoadLibrary("qrixpi_probe", 2, 2, names, table);
  ASSERT_NE(lib, nullptr) << vpiLibraryError();
  ASSERT_NE(table[0], nullptr);
  EXPECT_EQ(table[1], nullptr);
  // The cast has to match the signature of qrxProbeAnswer in the probe library, which returns 42.
  EXPECT_EQ(reinterpret_cast<int (*)()>(table[0])(), 42);
  EXPECT_EQ(vpiGetProcAddress(lib, "qrxProbeAnswer"), table[0]);
  EXPECT_EQ(vpiGetProcAddress(lib, "qrxNoSuchFunction"), nullptr);
  EXPECT_EQ(vpiGetProcAddress(lib, nullptr), nullptr);
  EXPECT_EQ(vpiFreeLibrary(lib), 0);

  // Loads by full path with no function table at all, so names and table may be null when the
  // count is 0.
  VPILIB byPath = vpiLoadLibrary((BinDir() + "/../lib/libqrixpi_probe.so").c_str(), 0, 0, nullptr, nullptr);
  EXPECT_NE(byPath, nullptr) << vpiLibraryError();
  if (byPath) vpiFreeLibrary(byPath);

  // A load that fails must not touch the table, unlike a missing function in a library that did
  // load.
  void* untouched[1] = {reinterpret_cast<void*>(7)};
  EXPECT_EQ(vpiLoadLibrary("qrx_no_such_library", 0, 1, names, untouched), nullptr);
  EXPECT_EQ(untouched[0], reinterpret_cast<void*>(7));
  EXPECT_NE(std::string(vpiLibraryError()), "");
  EXPECT_EQ(vpiLoadLibrary(nullptr, 0, 0, nullptr, nullptr), nullptr);
}

TEST(Files, CreateTruncatesSetsModeAndRefusesLinks) {
  TempDir tmp("qrxlcreat");
  WriteFile(tmp / "old", "old content");
  // Under 022 a request for 0640 comes through whole, as it has neither group nor other write to
  // lose. The earlier mask is put back before the files are checked.
  const mode_t mask = umask(022);
  int fd = _lcreat((tmp / "old").c_str(), 0);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(ReadFile(tmp / "old"), "");
  fd = _lcreat((tmp / "new").c_str(), 0640);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "x", 1), 1);
  close(fd);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat((tmp / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  WriteFile(tmp / "victim", "keep");
  ASSERT_EQ(symlink((tmp / "victim").c_str(), (tmp / "link").c_str()), 0);
  // Following the link would have emptied the file it points to, so the content of "victim" is
  // checked as well as the result.
  EXPECT_EQ(_lcreat((tmp / "link").c_str(), 0), -1);
  EXPECT_EQ(ReadFile(tmp / "victim"), "keep");
  EXPECT_EQ(_lcreat(nullptr, 0), -1);
}

// Traces of the class-based adapters (Oracle queue -T) and of the trace
// objects (message-queue traces) are opened as any outside-named file: a
// planted link, a pipe and a file of another user are refused at once with
// the reason, and the file stays as it was.
TEST(Files, TracesRefuseLinksPipesAndFilesOfOthers) {
  TempDir tmp("qrxtrace");
  WriteFile(tmp / "victim", "root only\n");
  ASSERT_EQ(symlink((tmp / "victim").c_str(), (tmp / "link").c_str()), 0);
  // Nothing reads this pipe, so an ordinary open for writing would block; a trace that does not
  // refuse it would hang the test.
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0666), 0);
  WriteFile(tmp / "theirs", "theirs\n");
  // Giving a file to another user takes root, so the "theirs" case is skipped for anyone else.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((tmp / "theirs").c_str(), 65534, 65534), 0);
    // Mode 0666 lets everybody write, which leaves the owner as the only ground for the refusal.
    ASSERT_EQ(chmod((tmp / "theirs").c_str(), 0666), 0);
  }
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {{"link", "it is a symbolic link"},
               {"fifo", "it is a named pipe (FIFO)"},
               {"theirs", "it belongs to another user"}};
  for (const auto& c : cases) {
    if (std::string(c.name) == "theirs" && !root) continue;
    const std::string path = tmp / c.name;
    // Replacing and appending must both refuse, in the CVpiTrace class and through
    // vpiTraceCreateEx alike.
    for (int append : {0, 1}) {
      CVpiTrace trace;
      EXPECT_EQ(trace.Open(path.c_str(), append), -1) << c.name;
      EXPECT_NE(trace.OpenError().find("file '" + path + "' not opened: " + c.reason), std::string::npos)
          << trace.OpenError();
      VPITRACE t = nullptr;
      EXPECT_EQ(vpiTraceCreateEx(&t, path.c_str(), append, 0x7fffffff), VPI_E_IO) << c.name;
      EXPECT_EQ(t, nullptr);
    }
  }
  EXPECT_EQ(ReadFile(tmp / "victim"), "root only\n");
  EXPECT_EQ(ReadFile(tmp / "theirs"), "theirs\n");
  CVpiTrace mine;
  ASSERT_EQ(mine.Open((tmp / "mine").c_str(), 0), 0) << mine.OpenError();
  mine.Printf(0, "line");
  mine.Close();
  const std::string first = ReadFile(tmp / "mine");
  EXPECT_EQ(first.rfind("qrx adapter trace started ", 0), 0u) << first;
  // The heading line carries the start time, so it is checked by its prefix and then skipped. The
  // newline after "line" comes from Printf.
  EXPECT_EQ(first.substr(first.find('\n') + 1), "line\n");
  struct stat st {};
  ASSERT_EQ(stat((tmp / "mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A trace (queue adapter -T, message-queue traces) empties or appends to
// nothing but an earlier trace: its own (its heading), one an earlier
// version started (an entry record) or the map's own trace, which a queue
// adapter appends to. An operator's file and a copy of a system file are
// left byte for byte, with the reason.
TEST(Files, TracesWriteOnlyIntoEarlierTraces) {
  TempDir tmp("qrxtrace");
  const std::string mapTrace = "Map /maps/a.qmc started with 2 cards\n";
  // The first entry is known by the heading, the second by its "Entering " start and the third by
  // the check for map traces; the last two match none of these.
  const struct {
    const char* what;
    std::string before;
    bool taken;
  } cases[] = {{"its own earlier trace", "qrx adapter trace started Thu Dec 17 13:31:24 2026\nold\n", true},
               {"a trace an earlier version started", "Entering CTaqAdapter::Get\n", true},
               {"the map's own trace", mapTrace, true},
               {"an operator's file", "operator's notes\n", false},
               {"a copy of /etc/passwd", "root:x:0:0:root:/root:/bin/bash\n", false}};
  for (const auto& c : cases) {
    for (int append : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + (append ? ", appended" : ", replaced"));
      const std::string path = tmp / "t.log";
      WriteFile(path, c.before);
      // Sets 0644 afresh for each run, since a replacing run leaves 0600 behind and the appending
      // run after it expects 0644.
      ASSERT_EQ(chmod(path.c_str(), 0644), 0);
      CVpiTrace trace;
      const int rc = trace.Open(path.c_str(), append);
      // Also runs after a refused Open, where Printf and Close find no stream and do nothing.
      trace.Printf(0, "line");
      trace.Close();
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      const std::string after = ReadFile(path);
      if (!c.taken) {
        EXPECT_EQ(rc, -1);
        EXPECT_NE(trace.OpenError().find("it holds something other than a trace"), std::string::npos)
            << trace.OpenError();
        EXPECT_EQ(after, c.before);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
      } else if (append) {
        EXPECT_EQ(rc, 0) << trace.OpenError();
        // Appending adds no second heading: the file is the old text and the one new line.
        EXPECT_EQ(after, c.before + "line\n");
        EXPECT_EQ(st.st_mode & 07777, 0644u);  // appended: its mode is not the trace's to set
      } else {
        EXPECT_EQ(rc, 0) << trace.OpenError();
        EXPECT_EQ(after.rfind("qrx adapter trace started ", 0), 0u) << after;
        EXPECT_EQ(after.substr(after.find('\n') + 1), "line\n");
        EXPECT_EQ(st.st_mode & 07777, 0600u);  // started anew: the server user's alone, as a new trace
      }
    }
  }
}

}  // namespace
}  // namespace qrx::test
