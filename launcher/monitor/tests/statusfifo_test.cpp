// The status FIFO server driven directly: a client FIFO gets the statistics;
// a reply name that is no plain name, or a link planted in the folder, gets
// nothing written; a stop ends the server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "launcher/core/globals.h"
#include "launcher/record/stats.h"
#include "launcher/monitor/statusfifo.h"
#include "runtime/foundation/debuglog.h"
#include "tests/support/testenv.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::ReadFile;
using qrx::test::WaitFor;
using qrx::test::WriteFile;

bool Ask(const std::string& fifo, const std::string& name, int32_t command) {
  StatusFifoRequest rq{};
  memcpy(rq.szName, name.data(), std::min(name.size(), sizeof rq.szName));
  rq.nCommand = command;
  int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return false;
  bool ok = write(fd, &rq, sizeof rq) == static_cast<ssize_t>(sizeof rq);
  close(fd);
  return ok;
}

TEST(StatusFifo, AnswersPlainFifosOnlyAndEndsOnStop) {
  qrx::test::TempDir home("fifo");
  std::string saved = gszTavrHomeDir;
  snprintf(gszTavrHomeDir, sizeof gszTavrHomeDir, "%s", home.path().c_str());
  gnStopLauncher = 0;
  auto server = std::async(std::launch::async, [] { return TavrStatPipeProc(); });
  // The future waits for the server when it goes: a failed check on the way
  // stops the server first, rather than waiting for it for ever.
  struct StopOnExit {
    ~StopOnExit() { gnStopLauncher = 1; }
  } stopOnExit;
  const std::string fifo = home / "data/LSTATUS_FIFO";
  ASSERT_TRUE(WaitFor([&] { return qrx::test::FileExists(fifo); }, 20s));
  struct stat st {};
  ASSERT_EQ(stat((home / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string reply;
  ASSERT_EQ(makeFifo("cli", &reply, 0600, 0), 0);
  int in = open(reply.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(in, 0);
  // The FIFO exists before the server has it open: until then a writer that
  // will not block gets no reader, so the first request is sent once it can be.
  ASSERT_TRUE(WaitFor([&] { return Ask(fifo, "cli", 1); }, 20s));
  pollfd p{in, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  TAVRSTAT got{};
  ASSERT_EQ(read(in, &got, sizeof got), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got.dwSize, tavrStat.dwSize);
  EXPECT_EQ(memcmp(&got, &tavrStat, sizeof got), 0);

  // A link in the folder and a name with a path are never written through.
  const std::string victim = home / "victim.txt";
  WriteFile(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), (home / "data/evil").c_str()), 0);
  ASSERT_TRUE(Ask(fifo, "evil", 1));
  ASSERT_TRUE(Ask(fifo, "../victim.txt", 1));
  // Requests are served in order: one more answer on cli shows both were read.
  ASSERT_TRUE(Ask(fifo, "cli", 1));
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  ASSERT_EQ(read(in, &got, sizeof got), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(ReadFile(victim), "precious");
  close(in);

  gnStopLauncher = 1;
  EXPECT_EQ(server.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(server.get(), 0);
  gnStopLauncher = 0;
  snprintf(gszTavrHomeDir, sizeof gszTavrHomeDir, "%s", saved.c_str());
}

}  // namespace
