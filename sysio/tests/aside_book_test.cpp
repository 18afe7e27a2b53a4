// Bookings of inputs moved aside: what a start does with each state a kill
// can leave (the booked input aside, another file aside with its name free
// or taken, nothing aside, a torn booking, a folder that is no longer the
// one booked), and that a consumer leaves no booking behind. Its own
// program: the booking folder is one per process.
#include "sysio/aside_book.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sysio/claim.h"
#include "sysio/consume.h"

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
      {"a torn booking",
       [&] {
         Write(in, "input");
         const sysio::AsideBooking b = Book(".tavrConsume.99.1");
         const std::string text = sysio::EncodeAsideBooking(b);
         Write(dir_ + "/books/99.1.aside", text.substr(0, text.size() / 2));
         ASSERT_EQ(rename(in.c_str(), aside.c_str()), 0);  // cannot happen after a torn one; still left alone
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
    std::vector<std::string> notes;
    sysio::RecoverAsides(&notes);
    const std::string said = Joined(notes);
    if (*c.note == '\0') EXPECT_EQ(said, "");
    else EXPECT_NE(said.find(c.note), std::string::npos) << said;
    EXPECT_EQ(Exists(in) ? Read(in) : "", c.atName);
    EXPECT_EQ(Exists(aside) ? Read(aside) : "", c.aside);
    EXPECT_EQ(Books().size(), c.bookingStays ? 1u : 0u);
  }
}

// A booking kept while its folder was away is acted on once the folder is
// back: the input its killed run consumed goes then.
TEST_F(AsideBookTest, ABookingWaitsForItsFolderToComeBack) {
  const std::string in = dir_ + "/in/a.txt", aside = dir_ + "/in/.tavrConsume.99.1";
  Write(in, "input");
  Book(".tavrConsume.99.1");
  ASSERT_EQ(rename(in.c_str(), aside.c_str()), 0);
  ASSERT_EQ(rename((dir_ + "/in").c_str(), (dir_ + "/away").c_str()), 0);
  for (int start = 0; start < 2; ++start) {
    std::vector<std::string> notes;
    sysio::RecoverAsides(&notes);
    EXPECT_NE(Joined(notes).find("its booking is kept"), std::string::npos) << Joined(notes);
    EXPECT_EQ(Books().size(), 1u);
  }
  ASSERT_EQ(rename((dir_ + "/away").c_str(), (dir_ + "/in").c_str()), 0);
  std::vector<std::string> notes;
  sysio::RecoverAsides(&notes);
  EXPECT_NE(Joined(notes).find("Removed the input a killed run had consumed"), std::string::npos) << Joined(notes);
  EXPECT_FALSE(Exists(aside));
  EXPECT_EQ(Books(), std::vector<std::string>{});
}

// A booking another user wrote (the folder was open to others before the
// server made it private) is never acted on: the booked input stays aside.
TEST_F(AsideBookTest, ABookingAnotherUserWroteIsNotActedOn) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  Write(dir_ + "/in/a.txt", "input");
  const std::string aside = ".tavrConsume.1.42";
  Book(aside);
  ASSERT_EQ(rename((dir_ + "/in/a.txt").c_str(), (dir_ + "/in/" + aside).c_str()), 0);
  const std::string booking = dir_ + "/books/" + sysio::AsideBookingName(aside);
  ASSERT_EQ(chown(booking.c_str(), 65534, 65534), 0);
  std::vector<std::string> notes;
  sysio::RecoverAsides(&notes);
  EXPECT_EQ(Read(dir_ + "/in/" + aside), "input") << Joined(notes);
  EXPECT_NE(Joined(notes).find("that this user did not write: " + sysio::AsideBookingName(aside)), std::string::npos)
      << Joined(notes);
}

// A consumer books the move and drops the booking once the input is gone,
// or once a file moved onto the name is back: nothing is left for a start.
TEST_F(AsideBookTest, AConsumerLeavesNoBookingBehind) {
  const std::string in = dir_ + "/in/a.txt";
  Write(in, "input");
  struct stat st {};
  ASSERT_EQ(stat(in.c_str(), &st), 0);
  EXPECT_EQ(sysio::ConsumeInput(in, sysio::VersionOf(st)).what, sysio::Consumed::kRemoved);
  EXPECT_FALSE(Exists(in));
  EXPECT_EQ(Books(), std::vector<std::string>{});
  std::vector<std::string> notes;
  sysio::RecoverAsides(&notes);
  EXPECT_EQ(Joined(notes), "");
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
  std::vector<std::string> notes;
  sysio::RecoverAsides(&notes);
  EXPECT_NE(Joined(notes).find("Removed the input a killed run had consumed"), std::string::npos) << Joined(notes);
  EXPECT_FALSE(Exists(dir_ + "/in/" + claim.aside));
  EXPECT_EQ(Books(), std::vector<std::string>{});
}

}  // namespace
