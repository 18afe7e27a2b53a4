// ExtractDBParms: the run-time source, the user and the plain password of a
// database, from each of the four query-file forms.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/dbutil.h"
#include "tests/support/testenv.h"
#include "tests/support/qdq/fixtures.h"

namespace {

using qrx::test::WriteFile;

TEST(ExtractDBParmsTest, RunTimeValuesFromEveryForm) {
  qrx::test::TempDir tmp("dbparms");
  qrx::test::MakeDirs(tmp / "home/src");
  WriteFile(tmp / "home/src/qdq.xsd",
            qrx::test::ReadFile(std::string(QDQ_SOURCE_DIR) + "/qdq.xsd"));
  setenv("QRX_HOME_DIR", (tmp / "home").c_str(), 1);
  qdqtest::Fixture f;
  const std::pair<const char*, std::string> forms[] = {
      {"xml", qdqtest::XmlForm(f)},
      {"tagged", qdqtest::TaggedForm(f)},
      {"keyword", qdqtest::KeywordForm(f)},
      {"binary", qdqtest::BinaryForm(f)}};
  for (const auto& [name, bytes] : forms) {
    std::string path = tmp / (std::string(name) + ".qdq");
    WriteFile(path, bytes);
    char *user = nullptr, *password = nullptr, *connect = nullptr;
    ASSERT_EQ(ExtractDBParms(path.c_str(), "MYDB", &user, &password, &connect), 0) << name;
    EXPECT_STREQ(connect, f.run.c_str()) << name;
    EXPECT_STREQ(user, f.user.c_str()) << name;
    EXPECT_STREQ(password, f.password.c_str()) << name;
    FreeExtractDBParms(user, password, connect);
    EXPECT_EQ(ExtractDBParms(path.c_str(), "OTHER", &user, &password, &connect), DBU_NOT_FOUND);
    EXPECT_EQ(user, nullptr);
  }
  char* user = nullptr;
  char* password = nullptr;
  char* connect = nullptr;
  EXPECT_EQ(ExtractDBParms((tmp / "none.qdq").c_str(), "MYDB", &user, &password, &connect),
            DBU_FILE_NOT_OPENED);
}

// Many threads read the four forms at once, over and over: each read gives
// the whole answer (the XML form included, whose reads share one start of
// the XML library), and no read disturbs another.
TEST(ExtractDBParmsTest, ManyThreadsReadAtOnce) {
  qrx::test::TempDir tmp("dbparmsmt");
  qrx::test::MakeDirs(tmp / "home/src");
  WriteFile(tmp / "home/src/qdq.xsd",
            qrx::test::ReadFile(std::string(QDQ_SOURCE_DIR) + "/qdq.xsd"));
  setenv("QRX_HOME_DIR", (tmp / "home").c_str(), 1);
  qdqtest::Fixture f;
  std::vector<std::string> paths;
  const std::string forms[] = {qdqtest::XmlForm(f), qdqtest::TaggedForm(f),
                               qdqtest::KeywordForm(f), qdqtest::BinaryForm(f)};
  for (const std::string& bytes : forms) {
    paths.push_back(tmp / ("form" + std::to_string(paths.size()) + ".qdq"));
    WriteFile(paths.back(), bytes);
  }
  const int kThreads = 16, kReads = 25;
  std::atomic<int> wrong{0}, ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kReads; ++i) {
        // The XML form on every other read, the others in turn.
        const std::string& path = paths[i % 2 == 0 ? 0 : 1 + (t + i) % 3];
        char *user = nullptr, *password = nullptr, *connect = nullptr;
        int rc = ExtractDBParms(path.c_str(), "MYDB", &user, &password, &connect);
        if (rc != 0 || connect == nullptr || f.run != connect || f.user != user || f.password != password)
          wrong.fetch_add(1);
        FreeExtractDBParms(user, password, connect);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
