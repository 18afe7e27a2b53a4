// ExtractDBParms: the run-time source, the user and the plain password of a
// database, from each of the four query-file forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/dbutil.h"
#include "tests/support/testenv.h"
#include "tools/qtsmaker/qdq/tests/fixtures.h"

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

}  // namespace
