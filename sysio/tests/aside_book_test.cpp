// Bookings of inputs moved aside: what a start does with each state a kill
// can leave (the booked input aside, another file aside with its name free
// or taken, nothing aside, a line cut by the kill, drops lost, a folder that
// is no longer the one booked, a booking of the previous version), that a
// booking not acted on is carried from start to start, that a log the
// server cannot prove it wrote is left alone, that bookings made at once
// share their syncs and each returns covered by one, that a failed sync
// fails its bookings, and that logs go once nothing in them is open. Its
// own program: the booking folder is one per process. A "start" here sets
// the folder again, which this copy takes as a new process would.
#include "sysio/aside_book.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sysio/claim.h"
#include "sysio/consume.h"
#include "sysio/logopen.h"
#include "sysio/own_files.h"

namespace {

std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

bool Exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

std::string Joined(const std::vector<std::string>& notes) {
  std::string all;
  for (const std::string& n : notes) all += n + "\n";
  return all;
}

class AsideBookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/aside_book_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    books_ = sysio::Folder::OpenPrivate(dir_ + "/books");
    ASSERT_TRUE(books_.ok()) << books_.why();
    ASSERT_TRUE(sysio::SetAsideBookFolder(books_));
    ASSERT_EQ(mkdir((dir_ + "/in").c_str(), 0755), 0);
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Books the move of in/a.txt (as it stands now) to `aside`, as a consumer
  // does just before the rename.
  sysio::AsideBooking Book(const std::string& aside) {
    sysio::AsideBooking b;
    struct stat folder {}, file {};
    EXPECT_EQ(stat((dir_ + "/in").c_str(), &folder), 0);
    EXPECT_EQ(lstat((dir_ + "/in/a.txt").c_str(), &file), 0);
    b.folder = dir_ + "/in";
    b.folderDev = folder.st_dev;
    b.folderIno = folder.st_ino;
    b.name = "a.txt";
    b.aside = aside;
    b.dev = file.st_dev;
    b.ino = file.st_ino;
    b.size = static_cast<uint64_t>(file.st_size);
    b.mtimeNs = static_cast<int64_t>(file.st_mtim.tv_sec) * 1000000000 + file.st_mtim.tv_nsec;
    EXPECT_EQ(sysio::BookAside(b), 0);
    return b;
  }
  std::vector<std::string> Books() const { return books_.Names(); }
  // The one log in the folder ("" when there is not exactly one).
  std::string OnlyLog() const {
    const std::vector<std::string> names = Books();
    return names.size() == 1 && sysio::IsAsideLogName(names[0]) ? dir_ + "/books/" + names[0] : "";
  }
  // A new process on the same home: what the last one left, as a kill
  // leaves it, is an earlier process's.
  std::vector<std::string> Start() {
    EXPECT_TRUE(sysio::SetAsideBookFolder(books_));
    std::vector<std::string> notes;
    sysio::RecoverAsides(&notes);
    return notes;
  }

  std::string dir_;
  sysio::Folder books_;
};

TEST_F(AsideBookTest, ABookingReadsBackAsWrittenWhateverTheNames) {
  sysio::AsideBooking b;
  b.folder = "/a folder/with\nline\\feed";
  b.folderDev = 1;
  b.folderIno = 2;
  b.name = "in\nput \\n.txt";
  b.aside = ".tavrConsume.12.34";
  b.dev = 5;
  b.ino = 6;
  b.size = 7;
  b.mtimeNs = -8;
  const std::string text = sysio::EncodeAsideBooking(b);
  sysio::AsideBooking back;
  ASSERT_TRUE(sysio::DecodeAsideBooking(text, &back));
  EXPECT_EQ(back.folder, b.folder);
  EXPECT_EQ(back.name, b.name);
  EXPECT_EQ(back.aside, b.aside);
  EXPECT_EQ(back.ino, b.ino);
  EXPECT_EQ(back.mtimeNs, b.mtimeNs);
  EXPECT_FALSE(sysio::DecodeAsideBooking(text.substr(0, text.size() - 2), &back)) << "a torn booking";
  EXPECT_EQ(sysio::AsideBookingName(b.aside), "12.34.aside");
  EXPECT_EQ(sysio::AsideBookingName("a.txt"), "");
}

// Each state a kill can leave; then the one start that settles it.
TEST_F(AsideBookTest, AStartActsOnEachAsideByItsBookingOnly) {
  std::string in, aside;  // in the fixture's folder of the case
  struct Case {
    const char* what;
    std::function<void()> leave;  // the state at the kill
    const char* note;                            // what the start says ("": nothing)
    const char* atName;                          // what in/a.txt holds after ("": nothing)
    const char* aside;                           // what stays aside ("": nothing)
    bool bookingStays;
  };
  const Case cases[] = {
      {"the booked input aside",
       [&] {
         Write(in, "input");
         Book(".tavrConsume.99.1");
         ASSERT_EQ(rename(in.c_str(), aside.c_str()), 0);
       },
       "Removed the input a killed run had consumed: ", "", "", false},
      {"another file aside, its name free",
       [&] {
         Write(in, "input");
         Book(".tavrConsume.99.1");
         Write(dir_ + "/late", "late");
         ASSERT_EQ(rename((dir_ + "/late").c_str(), in.c_str()), 0);
         ASSERT_EQ(rename(in.c_str(), aside.c_str()), 0);
       },
       "Put back under its name a file moved aside with an input it was not: ", "late", "", false},
      {"another file aside, its name taken",
       [&] {
         Write(in, "input");
         Book(".tavrConsume.99.1");
         Write(dir_ + "/late", "late");
         ASSERT_EQ(rename((dir_ + "/late").c_str(), aside.c_str()), 0);
         Write(in, "newest");
       },
       "Left moved aside, its name being taken by another file: ", "newest", "late", true},
      {"the booked input grown since it was checked",
       [&] {
         Write(in, "input");
         Book(".tavrConsume.99.1");
         ASSERT_EQ(rename(in.c_str(), aside.c_str()), 0);
         std::ofstream(aside, std::ios::app) << " and more";
       },
       "Put back under its name", "input and more", "", false},
      {"nothing aside (killed before the move)",
       [&] {
         Write(in, "input");
         Book(".tavrConsume.99.1");
       },
       "", "input", "", false},
      {"a booking cut by the kill, the last line of its log",
       [&] {
         Write(in, "input");
         Book(".tavrConsume.99.1");
         const std::string log = OnlyLog();
         ASSERT_NE(log, "");
         ASSERT_EQ(truncate(log.c_str(), static_cast<off_t>(Read(log).size() - 5)), 0);
         ASSERT_EQ(rename(in.c_str(), aside.c_str()), 0);  // cannot happen after a torn one; still left alone
       },
       "", "", "input", false},
      {"a booking of the previous version, the booked input aside",
       [&] {
         Write(in, "input");
         const sysio::AsideBooking b = Book(".tavrConsume.99.1");
         ASSERT_EQ(unlink(OnlyLog().c_str()), 0);
         Write(dir_ + "/books/99.1.aside", sysio::EncodeAsideBooking(b));
         ASSERT_EQ(chmod((dir_ + "/books/99.1.aside").c_str(), 0600), 0);
         ASSERT_EQ(rename(in.c_str(), aside.c_str()), 0);
       },
       "Removed the input a killed run had consumed: ", "", "", false},
      {"a torn booking of the previous version",
       [&] {
         Write(in, "input");
         const sysio::AsideBooking b = Book(".tavrConsume.99.1");
         ASSERT_EQ(unlink(OnlyLog().c_str()), 0);
         const std::string text = sysio::EncodeAsideBooking(b);
         Write(dir_ + "/books/99.1.aside", text.substr(0, text.size() / 2));
         ASSERT_EQ(chmod((dir_ + "/books/99.1.aside").c_str(), 0600), 0);
         ASSERT_EQ(rename(in.c_str(), aside.c_str()), 0);
       },
       "", "", "input", false},
      {"the folder replaced by another of the same path",
       [&] {
         Write(in, "input");
         Book(".tavrConsume.99.1");
         ASSERT_EQ(rename(in.c_str(), aside.c_str()), 0);
         ASSERT_EQ(rename((dir_ + "/in").c_str(), (dir_ + "/old").c_str()), 0);
         ASSERT_EQ(mkdir((dir_ + "/in").c_str(), 0755), 0);
         Write(aside, "planted");
       },
       "is no longer the folder an input was moved aside in", "", "planted", true},
      // The file moved aside travels with its folder: its booking stays, and
      // is named at every start until the folder is back.
      {"the folder renamed away",
       [&] {
         Write(in, "input");
         Book(".tavrConsume.99.1");
         ASSERT_EQ(rename(in.c_str(), aside.c_str()), 0);
         ASSERT_EQ(rename((dir_ + "/in").c_str(), (dir_ + "/old").c_str()), 0);
       },
       "its booking is kept", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    in = dir_ + "/in/a.txt";
    aside = dir_ + "/in/.tavrConsume.99.1";
    c.leave();
    const std::string said = Joined(Start());
    if (*c.note == '\0') EXPECT_EQ(said, "");
    else EXPECT_NE(said.find(c.note), std::string::npos) << said;
    EXPECT_EQ(Exists(in) ? Read(in) : "", c.atName);
    EXPECT_EQ(Exists(aside) ? Read(aside) : "", c.aside);
    // A booking kept is in this process's log, and known to it.
    EXPECT_EQ(Books().size(), c.bookingStays ? 1u : 0u) << ::testing::PrintToString(Books());
    EXPECT_EQ(sysio::AsideBooked(".tavrConsume.99.1"), c.bookingStays);
  }
}

// A booking kept while its folder was away is carried from start to start,
// each time in the new process's log (the old one goes), and acted on once
// the folder is back: the input its killed run consumed goes then. Other
// bookings of the same log, resolved, are not carried.
TEST_F(AsideBookTest, ABookingWaitsForItsFolderToComeBack) {
  const std::string in = dir_ + "/in/a.txt", aside = dir_ + "/in/.tavrConsume.99.1";
  Write(in, "input");
  Book(".tavrConsume.99.2");
  sysio::DropAsideBooking(".tavrConsume.99.2");
  Book(".tavrConsume.99.1");
  ASSERT_EQ(rename(in.c_str(), aside.c_str()), 0);
  ASSERT_EQ(rename((dir_ + "/in").c_str(), (dir_ + "/away").c_str()), 0);
  std::string log = OnlyLog();
  for (int start = 0; start < 2; ++start) {
    const std::string notes = Joined(Start());
    EXPECT_NE(notes.find("its booking is kept"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("99.2"), std::string::npos) << notes;
    ASSERT_EQ(Books().size(), 1u);
    EXPECT_NE(OnlyLog(), log) << "the old log stays, or no new one holds the booking";
    log = OnlyLog();
    EXPECT_TRUE(sysio::AsideBooked(".tavrConsume.99.1"));
  }
  ASSERT_EQ(rename((dir_ + "/away").c_str(), (dir_ + "/in").c_str()), 0);
  const std::string notes = Joined(Start());
  EXPECT_NE(notes.find("Removed the input a killed run had consumed"), std::string::npos) << notes;
  EXPECT_FALSE(Exists(aside));
  EXPECT_EQ(Books(), std::vector<std::string>{});
}

// A log the server cannot prove it wrote is never acted on, and stays: one
// of another user (the folder was open to others before the server made it
// private), one with a second name, one in a folder others may write. The
// booked input stays aside.
TEST_F(AsideBookTest, ALogTheServerCannotProveItWroteIsNotActedOn) {
  struct Case {
    const char* what;
    bool needsRoot;
    std::function<void(const std::string& log)> spoil;
    std::function<void(const std::string& log)> mend;
  };
  const Case cases[] = {
      {"another user's", true, [](const std::string& log) { ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0); },
       [](const std::string& log) { ASSERT_EQ(chown(log.c_str(), geteuid(), getegid()), 0); }},
      {"with a second name", false,
       [](const std::string& log) { ASSERT_EQ(link(log.c_str(), (log + "-also").c_str()), 0); },
       [](const std::string& log) { ASSERT_EQ(unlink((log + "-also").c_str()), 0); }},
      {"in a folder others may write", false,
       [this](const std::string&) { ASSERT_EQ(chmod((dir_ + "/books").c_str(), 0777), 0); },
       [this](const std::string&) { ASSERT_EQ(chmod((dir_ + "/books").c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && geteuid() != 0) continue;  // giving a file to another user needs root
    TearDown();
    SetUp();
    Write(dir_ + "/in/a.txt", "input");
    const std::string aside = ".tavrConsume.1.42";
    Book(aside);
    ASSERT_EQ(rename((dir_ + "/in/a.txt").c_str(), (dir_ + "/in/" + aside).c_str()), 0);
    const std::string log = OnlyLog();
    ASSERT_NE(log, "");
    c.spoil(log);
    const std::string notes = Joined(Start());
    EXPECT_EQ(Read(dir_ + "/in/" + aside), "input") << notes;
    EXPECT_NE(notes.find("Not acted on: a log of inputs moved aside that this user did not write: " +
                         log.substr(log.rfind('/') + 1)),
              std::string::npos)
        << notes;
    EXPECT_TRUE(Exists(log)) << "a log refused is left for the operator";
    // Once it is the server's again, the next start acts on it.
    c.mend(log);
    EXPECT_NE(Joined(Start()).find("Removed the input a killed run had consumed"), std::string::npos);
    EXPECT_FALSE(Exists(dir_ + "/in/" + aside));
  }
}

// A consumer books the move and drops the booking once the input is gone,
// or once a file moved onto the name is back: nothing is left for a start,
// and the process's end takes its log away.
TEST_F(AsideBookTest, AConsumerLeavesNoBookingBehind) {
  for (const char* name : {"a.txt", "b.txt"}) {
    const std::string in = dir_ + "/in/" + name;
    Write(in, "input");
    struct stat st {};
    ASSERT_EQ(stat(in.c_str(), &st), 0);
    EXPECT_EQ(sysio::ConsumeInput(in, sysio::VersionOf(st)).what, sysio::Consumed::kRemoved);
    EXPECT_FALSE(Exists(in));
  }
  const std::string log = OnlyLog();
  ASSERT_NE(log, "");
  EXPECT_NE(Read(log).find("drop "), std::string::npos) << "the first drop rides along with the second booking";
  EXPECT_EQ(Joined(Start()), "");
  EXPECT_EQ(Books(), std::vector<std::string>{});
}

// Drops lost in a crash: the log holds bookings and no drop, and the asides
// were resolved before the crash (removed, put back under the name and
// still standing there, never moved, or put back and replaced since by a
// newer file). The start finds nothing to do and harms nothing.
TEST_F(AsideBookTest, DropsLostInACrashAreHarmless) {
  const std::string in = dir_ + "/in/";
  Write(in + "removed", "1");
  Write(in + "back", "2");
  Write(in + "unmoved", "3");
  Write(in + "newer", "4");
  const auto book = [&](const std::string& name, const std::string& aside) {
    Write(in + "a.txt", Read(in + name));
    ASSERT_EQ(rename((in + name).c_str(), (in + "a.txt").c_str()), 0);
    sysio::AsideBooking b = Book(aside);
    ASSERT_EQ(rename((in + "a.txt").c_str(), (in + name).c_str()), 0);
  };
  book("removed", ".tavrConsume.7.1");
  book("back", ".tavrConsume.7.2");
  book("unmoved", ".tavrConsume.7.3");
  book("newer", ".tavrConsume.7.4");
  // What the consumers did before the crash, their drops lost with it.
  ASSERT_EQ(rename((in + "removed").c_str(), (in + ".tavrConsume.7.1").c_str()), 0);
  ASSERT_EQ(unlink((in + ".tavrConsume.7.1").c_str()), 0);
  ASSERT_EQ(rename((in + "back").c_str(), (in + ".tavrConsume.7.2").c_str()), 0);
  ASSERT_EQ(rename((in + ".tavrConsume.7.2").c_str(), (in + "back").c_str()), 0);
  ASSERT_EQ(rename((in + "newer").c_str(), (in + ".tavrConsume.7.4").c_str()), 0);
  ASSERT_EQ(rename((in + ".tavrConsume.7.4").c_str(), (in + "newer").c_str()), 0);
  Write(in + "newer.part", "newer file");
  ASSERT_EQ(rename((in + "newer.part").c_str(), (in + "newer").c_str()), 0);
  EXPECT_EQ(Joined(Start()), "");
  EXPECT_FALSE(Exists(in + "removed"));
  EXPECT_EQ(Read(in + "back"), "2");
  EXPECT_EQ(Read(in + "unmoved"), "3");
  EXPECT_EQ(Read(in + "newer"), "newer file");
  EXPECT_EQ(Books(), std::vector<std::string>{});
}

// A line cut by a kill ends the log: the whole lines before it count, the
// cut one (whose sync never ended, so its move never happened) does not.
TEST_F(AsideBookTest, ALineCutByAKillLeavesTheLinesBeforeIt) {
  const std::string in = dir_ + "/in/a.txt";
  Write(in, "first");
  Book(".tavrConsume.8.1");
  ASSERT_EQ(rename(in.c_str(), (dir_ + "/in/.tavrConsume.8.1").c_str()), 0);
  const std::string log = OnlyLog();
  const size_t whole = Read(log).size();
  Write(in, "second");
  Book(".tavrConsume.8.2");
  for (const size_t cut : {whole + 1, whole + 40, Read(log).size() - 1}) {
    SCOPED_TRACE(cut);
    const std::string text = Read(log);
    std::ofstream(log, std::ios::binary | std::ios::trunc) << text.substr(0, cut);
    EXPECT_EQ(sysio::AsideBookingName(".tavrConsume.8.2"), "8.2.aside");
  }
  ASSERT_EQ(rename(in.c_str(), (dir_ + "/in/.tavrConsume.8.2").c_str()), 0);
  const std::string notes = Joined(Start());
  EXPECT_NE(notes.find("Removed the input a killed run had consumed"), std::string::npos) << notes;
  EXPECT_FALSE(Exists(dir_ + "/in/.tavrConsume.8.1"));
  EXPECT_EQ(Read(dir_ + "/in/.tavrConsume.8.2"), "second") << "acted on a booking cut short";
  EXPECT_EQ(Books(), std::vector<std::string>{});
}

// Many threads book at once: each booking returns only once a sync that
// began after its line was in the log has ended, and the syncs are shared.
// The sync (a seam) holds the first one until every thread has asked, so
// that the others must wait for the next, which one of them makes for all.
struct SyncWatch {
  std::mutex mu;
  std::condition_variable changed;
  int calls = 0;
  int waitFor = 0;              // the first sync ends once this many have asked
  off_t coveredByEnded = -1;    // the largest log length a sync that ended began with
  static SyncWatch* current;
  static int Sync(int fd) {
    SyncWatch& w = *current;
    struct stat st {};
    if (fstat(fd, &st) != 0) return errno;
    std::unique_lock<std::mutex> lock(w.mu);
    if (w.calls++ == 0) {
      lock.unlock();
      for (int i = 0; i < 60000 && sysio::AsideLogSyncsForTest().asked < static_cast<uint64_t>(w.waitFor); ++i)
        usleep(1000);
      lock.lock();
    }
    w.coveredByEnded = std::max(w.coveredByEnded, st.st_size);
    return fdatasync(fd) == 0 ? 0 : errno;
  }
};
SyncWatch* SyncWatch::current = nullptr;

TEST_F(AsideBookTest, BookingsMadeAtOnceShareTheirSyncsAndEachIsCovered) {
  constexpr int kThreads = 16;
  SyncWatch watch;
  watch.waitFor = kThreads;
  SyncWatch::current = &watch;
  sysio::SetAsideLogSyncForTest(&SyncWatch::Sync);
  Write(dir_ + "/in/a.txt", "input");
  std::atomic<int> uncovered{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string aside = ".tavrConsume.5." + std::to_string(t);
      sysio::AsideBooking b = Book(aside);
      (void)b;
      // Where its line ends in the log, and what the syncs that ended covered.
      const std::string text = Read(OnlyLog());
      const std::string field = std::to_string(aside.size()) + ":" + aside + " #";
      const size_t at = text.find(field);
      const size_t end = at == std::string::npos ? std::string::npos : text.find('\n', at) + 1;
      std::lock_guard<std::mutex> lock(watch.mu);
      if (end == std::string::npos || watch.coveredByEnded < static_cast<off_t>(end)) ++uncovered;
      if (!sysio::AsideBooked(aside)) ++failed;
    });
  for (std::thread& t : threads) t.join();
  sysio::SetAsideLogSyncForTest(nullptr);
  EXPECT_EQ(uncovered.load(), 0) << "a booking returned before a sync covered its line";
  EXPECT_EQ(failed.load(), 0);
  const sysio::AsideLogSyncCounts counts = sysio::AsideLogSyncsForTest();
  EXPECT_EQ(counts.asked, static_cast<uint64_t>(kThreads));
  EXPECT_EQ(counts.made, 2u) << "the bookings that waited did not share one sync";
  EXPECT_EQ(watch.calls, 2);
}

// A failed sync fails the booking (the move must not be made: a consumer
// keeps the input under its name), and the log that failed takes no more
// bookings: the next goes to a new log, and succeeds.
TEST_F(AsideBookTest, AFailedSyncFailsTheBookingAndTheInputStays) {
  const std::string in = dir_ + "/in/a.txt";
  Write(in, "input");
  struct stat st {};
  ASSERT_EQ(stat(in.c_str(), &st), 0);
  static std::atomic<int> failures;
  failures = 1;
  sysio::SetAsideLogSyncForTest([](int fd) { return failures-- > 0 ? EIO : (fdatasync(fd) == 0 ? 0 : errno); });
  const sysio::ConsumeResult r = sysio::ConsumeInput(in, sysio::VersionOf(st));
  EXPECT_EQ(r.what, sysio::Consumed::kFailed);
  EXPECT_EQ(r.error, EIO);
  EXPECT_EQ(Read(in), "input") << "the input left its name on a booking not on disk";
  EXPECT_EQ(Books(), std::vector<std::string>{}) << "the failed log stays though nothing in it is open";
  EXPECT_EQ(sysio::ConsumeInput(in, sysio::VersionOf(st)).what, sysio::Consumed::kRemoved);
  sysio::SetAsideLogSyncForTest(nullptr);
  EXPECT_EQ(Joined(Start()), "");
}

// A log past its size gives way to a new one; the old one goes once every
// booking in it is dropped, the new one stays while the process runs.
TEST_F(AsideBookTest, AFullLogGivesWayAndGoesOnceNothingInItIsOpen) {
  sysio::SetAsideLogSyncForTest([](int) { return 0; });  // the syncs are not what is tested here
  sysio::AsideBooking b;
  b.folder = "/" + std::string(3000, 'f');
  b.name = "a.txt";
  std::vector<std::string> asides;
  std::string first;
  for (int i = 0; Books().size() < 2 && i < 1000; ++i) {
    b.aside = ".tavrConsume.6." + std::to_string(i);
    ASSERT_EQ(sysio::BookAside(b), 0);
    if (first.empty()) first = Books().at(0);
    asides.push_back(b.aside);
  }
  ASSERT_EQ(Books().size(), 2u) << "no new log after a megabyte";
  for (const std::string& aside : asides) sysio::DropAsideBooking(aside);
  sysio::SetAsideLogSyncForTest(nullptr);
  ASSERT_EQ(Books().size(), 1u);
  EXPECT_NE(Books()[0], first) << "the full log stays with nothing in it open";
}

// The process's end takes its log away when nothing in it is open, and
// leaves it when a booking is: a child books on the same folder and ends.
TEST_F(AsideBookTest, TheProcessEndTakesItsLogAwayUnlessABookingIsOpen) {
  for (const bool dropped : {true, false}) {
    SCOPED_TRACE(dropped ? "every booking dropped" : "a booking open");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!sysio::SetAsideBookFolder(books_)) _exit(2);
      sysio::AsideBooking b;
      b.folder = dir_ + "/in";
      b.name = "a.txt";
      b.aside = ".tavrConsume.4.1";
      if (sysio::BookAside(b) != 0) _exit(3);
      if (dropped) sysio::DropAsideBooking(b.aside);
      exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Books().size(), dropped ? 0u : 1u);
  }
}

// A claim's booking names its folder as the kernel does: a path through
// ".." (a watch's "../in" beside its map's folder) is booked without it,
// so that a start after a kill finds the folder when the folder the path
// went through is gone.
TEST_F(AsideBookTest, ABookingNamesItsFolderWithoutTheWayThePathWent) {
  ASSERT_EQ(mkdir((dir_ + "/maps").c_str(), 0755), 0);
  const std::string in = dir_ + "/maps/../in/a.txt";
  Write(in, "input");
  struct stat st {};
  ASSERT_EQ(stat(in.c_str(), &st), 0);
  sysio::InputClaim claim;
  claim.path = in;
  claim.read = sysio::VersionOf(st);
  ASSERT_EQ(sysio::ClaimInput(&claim).what, sysio::Claimed::kClaimed);
  ASSERT_TRUE(claim.booked);
  EXPECT_EQ(Books().size(), 1u);
  // Killed with its input aside; the map's folder goes before the start.
  claim.folder.reset();
  ASSERT_EQ(rmdir((dir_ + "/maps").c_str()), 0);
  const std::string notes = Joined(Start());
  EXPECT_NE(notes.find("Removed the input a killed run had consumed"), std::string::npos) << notes;
  EXPECT_FALSE(Exists(dir_ + "/in/" + claim.aside));
  EXPECT_EQ(Books(), std::vector<std::string>{});
}

// Claims booked ahead of their moves: the lines are written first and the
// moves wait for a sync begun after them, so claims booked together pay
// one sync between them. A claim whose input changed after its booking
// (rewritten in place, its size and times put back) does not move it;
// one never made drops its booking. A start after all that finds nothing
// to act on.
TEST_F(AsideBookTest, ClaimsBookedAheadShareASyncAndMoveOnlyTheFileRead) {
  static std::atomic<int> syncs;
  syncs = 0;
  sysio::SetAsideLogSyncForTest([](int fd) {
    ++syncs;
    return fdatasync(fd) == 0 ? 0 : errno;
  });
  auto claimFor = [&](const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/in/" + name;
    Write(path, text);
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    sysio::InputClaim c;
    c.path = path;
    c.read = sysio::VersionOf(st);
    return c;
  };
  sysio::InputClaim a = claimFor("a.txt", "first"), b = claimFor("b.txt", "second"), c = claimFor("c.txt", "third"),
                    d = claimFor("d.txt", "fourth");
  for (sysio::InputClaim* claim : {&a, &b, &c, &d}) {
    sysio::BookClaimAhead(claim);
    ASSERT_TRUE(claim->ahead);
    EXPECT_TRUE(sysio::AsideBooked(claim->aside));
  }
  EXPECT_EQ(syncs.load(), 0) << "a booking made ahead was synced at once";
  // c is rewritten in place after its booking, its size and times put back.
  struct stat before {};
  ASSERT_EQ(stat(c.path.c_str(), &before), 0);
  Write(c.path, "THIRD");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, c.path.c_str(), times, 0), 0);

  EXPECT_EQ(sysio::ClaimInput(&a).what, sysio::Claimed::kClaimed);
  EXPECT_EQ(sysio::ClaimInput(&b).what, sysio::Claimed::kClaimed);
  EXPECT_EQ(syncs.load(), 1) << "claims booked together did not share their sync";
  EXPECT_EQ(sysio::ClaimInput(&c).what, sysio::Claimed::kChanged);
  EXPECT_EQ(Read(c.path), "THIRD") << "an input changed after its booking left its name";
  EXPECT_FALSE(sysio::AsideBooked(c.aside.empty() ? "-" : c.aside));
  const std::string dAside = d.aside;
  sysio::ForgetClaimAhead(&d);
  EXPECT_FALSE(sysio::AsideBooked(dAside));
  EXPECT_EQ(Read(d.path), "fourth");
  for (sysio::InputClaim* claim : {&a, &b}) {
    EXPECT_TRUE(Exists(dir_ + "/in/" + claim->aside));
    EXPECT_EQ(sysio::DropClaimedInput(*claim), 0);
    EXPECT_FALSE(Exists(claim->path));
  }
  sysio::SetAsideLogSyncForTest(nullptr);
  EXPECT_EQ(Joined(Start()), "");
  EXPECT_EQ(Read(c.path), "THIRD");
  EXPECT_EQ(Read(d.path), "fourth");
}

// A link taken as an input whose own times change after its booking ahead
// (a touch of the link itself): the claim is made afresh and the link is
// claimed, never skipped; only the link goes, never the file it names.
TEST_F(AsideBookTest, ALinkTouchedAfterItsBookingAheadIsStillClaimed) {
  ASSERT_EQ(mkdir((dir_ + "/data").c_str(), 0755), 0);
  Write(dir_ + "/data/e", "named");
  const std::string link = dir_ + "/in/e.txt";
  ASSERT_EQ(symlink((dir_ + "/data/e").c_str(), link.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(link.c_str(), &st), 0);
  sysio::InputClaim c;
  c.path = link;
  c.read = sysio::VersionOf(st);
  sysio::BookClaimAhead(&c);
  ASSERT_TRUE(c.ahead);
  const struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(sysio::ClaimInput(&c).what, sysio::Claimed::kClaimed);
  EXPECT_EQ(sysio::DropClaimedInput(c), 0);
  EXPECT_FALSE(Exists(link));
  EXPECT_EQ(Read(dir_ + "/data/e"), "named");
  EXPECT_EQ(Joined(Start()), "");
}

// A file the server reads (here a map a run loaded after the file was
// read as an input) is never taken by a card's claim or consumption, on
// any road: a claim booked ahead of its commit is not booked and falls to
// the claim's own look, which refuses it as the plain claim and the
// consumption do; the file stays, and nothing is left aside.
TEST_F(AsideBookTest, TheServersOwnFileIsNeverClaimedOrConsumedOnAnyRoad) {
  const std::string path = dir_ + "/in/sub.qmc";
  Write(path, "QRXMAP 1\n");
  sysio::NoteServerFile(path, "RUN sub-map");
  sysio::GatherOwnFileIdentities();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_NE(sysio::OwnFileProblem(st, path), "");
  auto claimOf = [&] {
    sysio::InputClaim c;
    c.path = path;
    c.read = sysio::VersionOf(st);
    return c;
  };
  sysio::InputClaim ahead = claimOf();
  sysio::BookClaimAhead(&ahead);
  EXPECT_FALSE(ahead.ahead) << "the server's own file was booked to be moved aside";
  const sysio::ClaimResult byAhead = sysio::ClaimInput(&ahead);
  EXPECT_EQ(byAhead.error, EPERM);
  EXPECT_NE(byAhead.what, sysio::Claimed::kClaimed);
  sysio::InputClaim plain = claimOf();
  const sysio::ClaimResult byPlain = sysio::ClaimInput(&plain);
  EXPECT_EQ(byPlain.error, EPERM);
  EXPECT_NE(byPlain.what, sysio::Claimed::kClaimed);
  const sysio::ConsumeResult consumed = sysio::ConsumeInput(path, sysio::VersionOf(st));
  EXPECT_EQ(consumed.error, EPERM);
  EXPECT_NE(consumed.what, sysio::Consumed::kRemoved);
  EXPECT_EQ(Read(path), "QRXMAP 1\n");
  std::vector<std::string> left = sysio::Folder::Open(dir_ + "/in").Names();
  EXPECT_EQ(left, std::vector<std::string>{"sub.qmc"});
  EXPECT_EQ(Joined(Start()), "");
}

}  // namespace
