// Where the real qtsmaker writes its script: a character device (a private
// stand-in for the null device) takes the script where it stands and stays
// a device; the database it describes is refused as the output and keeps
// its bytes, with the reason; a new file gets the script.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tools/qtsmaker/tests/qts_runner.h"

namespace {

using qrx::test::ReadFile;
using qtstest::RunQts;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class QtsOutputPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override { qtstest::MakeSqliteDb(tmp_ / "orders.db", "CREATE TABLE ORDERS(ID INTEGER NOT NULL);"); }
  qrx::test::ProcessResult Make(const std::string& out) {
    return RunQts({{"-z", "ODBC", "-d", "orders.db", "-u", "", "-p", "", "-t", "ORDERS", "-o", out, "-f", "o.qtt"},
                   tmp_.path(), "", {}, {}});
  }
  qrx::test::TempDir tmp_{"qtsplace"};
};

TEST_F(QtsOutputPlaceTest, ADeviceTakesTheScriptInPlaceAndTheDatabaseIsRefused) {
  auto r = Make("new.qts");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(ReadFile(tmp_ / "new.qts"), "ORDERS")) << ReadFile(tmp_ / "new.qts");

  ASSERT_EQ(mknod((tmp_ / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
  r = Make(tmp_ / "null");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  struct stat st {};
  ASSERT_EQ(lstat((tmp_ / "null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << std::oct << st.st_mode;

  for (const std::string& db : {std::string("orders.db"), tmp_ / "orders.db"}) {
    SCOPED_TRACE(db);
    const std::string before = ReadFile(tmp_ / "orders.db");
    r = Make(db);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(Has(r.out, "it is the database it describes,")) << r.out;
    EXPECT_EQ(ReadFile(tmp_ / "orders.db"), before);
  }
}

}  // namespace
