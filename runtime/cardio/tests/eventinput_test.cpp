// Opening an input that arrived through an event: whatever was put under its
// name since the event (a symbolic link, a FIFO, another file) is refused with
// its reason, never blocks, and the event's own file is read, blocking again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "runtime/cardio/eventinput.h"
#include "tests/support/testenv.h"

namespace {

using qrx::test::TempDir;
using qrx::test::WriteFile;

// What stands under the input's name when the run opens it.
enum class Now { kEventFile, kLinkToEventFile, kLinkElsewhere, kFifo, kOtherFile, kMissing };

struct Case {
  const char* name;
  Now now;
  bool followLinks;
  bool known;     // the event's file is known
  int accepted;   // AcceptEventInput's answer
  int refused;    // the reason kept
};

TEST(EventInput, OnlyTheEventsRegularFileIsRead) {
  const Case cases[] = {
      {"the event's file", Now::kEventFile, false, true, 1, kInputReadAsBooked},
      {"a link to it, links not taken", Now::kLinkToEventFile, false, true, 0, kInputIsLink},
      {"a link to it, links taken", Now::kLinkToEventFile, true, true, 1, kInputReadAsBooked},
      {"a link elsewhere, links taken", Now::kLinkElsewhere, true, true, 0, kInputReplaced},
      {"a FIFO", Now::kFifo, false, true, 0, kInputNotRegular},
      {"another file", Now::kOtherFile, false, true, 0, kInputReplaced},
      {"no file stood for the event", Now::kEventFile, false, false, 0, kInputReplaced},
      {"gone: an ordinary failed open", Now::kMissing, false, true, 0, kInputReadAsBooked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("evin");
    const std::string event = dir / "event.dat", input = dir / "in.dat";
    WriteFile(event, "event's data");
    WriteFile(dir / "secret", "secret");
    struct stat st;
    ASSERT_EQ(stat(event.c_str(), &st), 0);
    switch (c.now) {
      case Now::kEventFile: ASSERT_EQ(rename(event.c_str(), input.c_str()), 0); break;
      case Now::kLinkToEventFile: ASSERT_EQ(symlink(event.c_str(), input.c_str()), 0); break;
      case Now::kLinkElsewhere: ASSERT_EQ(symlink((dir / "secret").c_str(), input.c_str()), 0); break;
      case Now::kFifo: ASSERT_EQ(mkfifo(input.c_str(), 0600), 0); break;
      case Now::kOtherFile: WriteFile(input, "other"); break;
      case Now::kMissing: break;
    }
    CardRunRecord r{};
    r.bInputSide = 1;
    SetEventInput(&r, c.followLinks, c.known, st.st_dev, st.st_ino);
    // A FIFO without a writer would block a plain open for good.
    int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC | EventInputOpenFlags(&r));
    int accepted = AcceptEventInput(&r, fd, fd < 0 ? errno : 0);
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(r.nInputRefused, c.refused);
    EXPECT_EQ(std::string(EventInputRefusal(r.nInputRefused)).empty(), c.refused == kInputReadAsBooked);
    if (accepted) {
      // Only a regular file is accepted, where the open's non-blocking flag
      // changes nothing: its data is read whole.
      char buf[32] = {};
      EXPECT_EQ(read(fd, buf, sizeof buf), 12);
    }
    if (fd >= 0) close(fd);
  }
}

TEST(EventInput, OtherRecordsOpenAsBefore) {
  CardRunRecord r{};
  EXPECT_EQ(EventInputOpenFlags(&r), 0);
  EXPECT_EQ(EventInputOpenFlags(nullptr), 0);
  SetEventInput(&r, 1, 1, 1, 2);
  EXPECT_EQ(EventInputOpenFlags(&r), O_NONBLOCK);
  SetEventInput(&r, 0, 1, 1, 2);
  EXPECT_EQ(EventInputOpenFlags(&r), O_NONBLOCK | O_NOFOLLOW);
}

}  // namespace
