// Shared folder syncs: a caller returns only after a sync that began after
// it asked, callers arriving during one sync share the next, and the real
// sync reports a folder that cannot be opened.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/commandrun/foldersync.h"
#include "tests/support/testenv.h"

namespace {

using namespace std::chrono_literals;

// A sync that holds until the test lets it go, and counts its calls.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;     // syncs begun
  int released = 0;  // syncs allowed to end
};
Gate* g_gate = nullptr;

int GatedSync(const std::string&) {
  std::unique_lock<std::mutex> lock(g_gate->mu);
  const int mine = ++g_gate->calls;
  g_gate->cv.notify_all();
  g_gate->cv.wait(lock, [&] { return g_gate->released >= mine; });
  return 0;
}

class FolderSync : public ::testing::Test {
 protected:
  void SetUp() override {
    g_gate = &gate_;
    commandrun::SetFolderSyncForTest(&GatedSync);
  }
  void TearDown() override {
    Release(1000);
    for (auto& t : threads_) t.join();
    commandrun::SetFolderSyncForTest(nullptr);
    g_gate = nullptr;
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(gate_.mu);
    return gate_.calls;
  }
  void Release(int upTo) {
    std::lock_guard<std::mutex> lock(gate_.mu);
    gate_.released = upTo;
    gate_.cv.notify_all();
  }
  // Starts a caller; done[i] turns true when its SyncFolder returns.
  void Caller(const std::string& dir) {
    const size_t i = threads_.size();
    done_[i] = false;
    threads_.emplace_back([this, dir, i] {
      commandrun::SyncFolder(dir);
      done_[i] = true;
    });
  }
  Gate gate_;
  std::vector<std::thread> threads_;
  std::atomic<bool> done_[8];
};

TEST_F(FolderSync, CallersDuringASyncWaitForTheNextOneAndShareIt) {
  Caller("out");
  ASSERT_TRUE(qrx::test::WaitFor([&] { return Calls() == 1; }, 30s));
  // Three more arrive while sync 1 runs: it may have begun before their
  // renames, so it does not cover them.
  for (int i = 0; i < 3; ++i) Caller("out");
  ASSERT_TRUE(qrx::test::WaitFor([&] { return commandrun::FolderSyncCallersForTest("out") == 4; }, 30s));
  Release(1);
  ASSERT_TRUE(qrx::test::WaitFor([&] { return done_[0].load(); }, 30s));
  // One of the three starts sync 2; the others wait for it.
  ASSERT_TRUE(qrx::test::WaitFor([&] { return Calls() == 2; }, 30s));
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(done_[i].load()) << "caller " << i << " returned before its sync";
  Release(2);
  ASSERT_TRUE(qrx::test::WaitFor([&] { return done_[1] && done_[2] && done_[3]; }, 30s));
  EXPECT_EQ(Calls(), 2);
  EXPECT_EQ(commandrun::FolderSyncCallersForTest("out"), 0);
}

TEST_F(FolderSync, FoldersDoNotWaitForEachOther) {
  Caller("a");
  ASSERT_TRUE(qrx::test::WaitFor([&] { return Calls() == 1; }, 30s));
  Caller("b");
  ASSERT_TRUE(qrx::test::WaitFor([&] { return Calls() == 2; }, 30s));
  Release(2);
  ASSERT_TRUE(qrx::test::WaitFor([&] { return done_[0] && done_[1]; }, 30s));
}

TEST(FolderSyncReal, SyncsAFolderAndReportsOneThatIsMissing) {
  qrx::test::TempDir dir("foldersync");
  EXPECT_EQ(commandrun::SyncFolder(dir.path()), 0);
  EXPECT_EQ(commandrun::SyncFolder(dir.path() + "/missing"), ENOENT);
}

}  // namespace
