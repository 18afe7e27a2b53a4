// The one writer and reader of the server's records: a record is read back
// only when the server can prove it made it, and runs that sync one record
// folder at the same moment each find their record on disk. Fresh names
// stay unguessable and distinct across a fork.
#include "sysio/bookkeeping_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sysio/folder.h"
#include "sysio/fresh_name.h"

namespace {

struct RecordFolder {
  std::string root;
  RecordFolder() {
    char tmpl[] = "/tmp/bkrecXXXXXX";
    root = mkdtemp(tmpl);
    EXPECT_EQ(mkdir((root + "/.launcherJournals").c_str(), 0700), 0);
  }
  ~RecordFolder() { (void)std::system(("rm -rf '" + root + "'").c_str()); }
  std::string Path() const { return root + "/.launcherJournals"; }
};

TEST(BookkeepingRecord, WrittenRecordsAreReadBackAndOthersAreRefused) {
  RecordFolder rf;
  const sysio::Folder f = sysio::Folder::Open(rf.Path());
  ASSERT_TRUE(f.ok()) << f.why();
  std::string why;
  EXPECT_TRUE(sysio::IsProvenFolder(f, true, &why)) << why;
  ASSERT_EQ(sysio::WriteRecord(f.fd(), "1.2.aside", "text\n"), 0);
  EXPECT_EQ(sysio::WriteRecord(f.fd(), "1.2.aside", "again\n"), EEXIST);
  const sysio::ProvenRecord ok = sysio::ReadProvenRecord(f.fd(), "1.2.aside", 1024);
  EXPECT_EQ(ok.proof, sysio::Proof::kProven) << ok.why;
  EXPECT_EQ(ok.text, "text\n");
  EXPECT_EQ(sysio::ReadProvenRecord(f.fd(), "3.4.aside", 1024).proof, sysio::Proof::kMissing);

  // Not a bookkeeping name; a second name of the record; a record others
  // may write; a folder others may write.
  std::ofstream(rf.Path() + "/jx") << "text\n";
  EXPECT_EQ(sysio::ReadProvenRecord(f.fd(), "jx", 1024).proof, sysio::Proof::kRefused);
  ASSERT_EQ(link((rf.Path() + "/1.2.aside").c_str(), (rf.Path() + "/5.6.aside").c_str()), 0);
  EXPECT_EQ(sysio::ReadProvenRecord(f.fd(), "5.6.aside", 1024).proof, sysio::Proof::kRefused);
  ASSERT_EQ(unlink((rf.Path() + "/5.6.aside").c_str()), 0);
  ASSERT_EQ(chmod((rf.Path() + "/1.2.aside").c_str(), 0620), 0);
  EXPECT_EQ(sysio::ReadProvenRecord(f.fd(), "1.2.aside", 1024).proof, sysio::Proof::kRefused);
  ASSERT_EQ(chmod((rf.Path() + "/1.2.aside").c_str(), 0600), 0);
  ASSERT_EQ(chmod(rf.Path().c_str(), 0770), 0);
  EXPECT_EQ(sysio::ReadProvenRecord(f.fd(), "1.2.aside", 1024).proof, sysio::Proof::kRefused);
  EXPECT_FALSE(sysio::IsProvenFolder(f, true, &why));
  ASSERT_EQ(chmod(rf.Path().c_str(), 0700), 0);

  // A folder whose own name is not one kept for records, when a record
  // names it.
  const sysio::Folder plain = sysio::Folder::Open(rf.root);
  EXPECT_FALSE(sysio::IsProvenFolder(plain, true, &why));
  EXPECT_TRUE(sysio::IsProvenFolder(plain, false, &why)) << why;
}

// A path named by a record that no record can stand at is refused, never
// taken for a record that cannot be read now (whose writer must be waited
// for): a name too long, a file on the way, a loop of links.
TEST(BookkeepingRecord, APathNoRecordCanStandAtIsRefused) {
  RecordFolder rf;
  const sysio::Folder f = sysio::Folder::Open(rf.Path());
  ASSERT_TRUE(f.ok()) << f.why();
  EXPECT_EQ(sysio::ReadProvenRecord(f.fd(), "run" + std::string(300, '1') + ".place", 1024).proof,
            sysio::Proof::kRefused);
  std::ofstream(rf.root + "/file") << "text\n";
  ASSERT_EQ(symlink((rf.root + "/loop").c_str(), (rf.root + "/loop").c_str()), 0);
  std::string why;
  for (const std::string& bad : {rf.root + "/file/.launcherJournals", rf.root + "/loop/.launcherJournals",
                                 rf.root + "/" + std::string(5000, 'x') + "/.launcherJournals"})
    EXPECT_EQ(sysio::ProveFolder(sysio::Folder::Open(bad), true, &why), sysio::Proof::kRefused) << bad;
  EXPECT_EQ(sysio::ProveFolder(sysio::Folder::Open(rf.root + "/gone/.launcherJournals"), true, &why),
            sysio::Proof::kMissing);
  EXPECT_EQ(sysio::ProveFolder(f, true, &why), sysio::Proof::kProven) << why;
}

TEST(BookkeepingRecord, RunsWritingAtOnceEachFindTheirRecord) {
  RecordFolder rf;
  const sysio::Folder f = sysio::Folder::Open(rf.Path());
  ASSERT_TRUE(f.ok());
  std::vector<std::thread> runs;
  std::vector<int> results(16, -1);
  for (int i = 0; i < 16; ++i)
    runs.emplace_back([&, i] {
      results[i] = sysio::WriteRecord(f.fd(), std::to_string(i) + ".1.aside", std::to_string(i));
    });
  for (std::thread& t : runs) t.join();
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(results[i], 0) << i;
    EXPECT_EQ(sysio::ReadProvenRecord(f.fd(), std::to_string(i) + ".1.aside", 64).text, std::to_string(i));
  }
}

// A child forked between two names draws its own numbers: it never makes
// the name its parent makes next.
TEST(FreshNames, AForkedChildNeverRepeatsItsParentsNames) {
  (void)sysio::FreshName("x", "");  // the parent's numbers are drawn
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string name = sysio::FreshName("x", "");
    (void)!write(pipefd[1], name.data(), name.size());
    _exit(0);
  }
  (void)close(pipefd[1]);
  char buf[64] = {};
  const ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
  (void)close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)), sysio::FreshName("x", ""));
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(sysio::FreshName("x", "")).second);
}

}  // namespace
