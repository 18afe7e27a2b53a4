// The items qtsmaker describes hold what the database's own client prints:
// values at the extremes of each column's type are read back with sqlite3
// and psql, and each must fit its item in the generated type tree (its fixed
// width, its digits) and a column that is never null must be described so.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/pgcluster.h"
#include "tools/qtsmaker/tests/qts_runner.h"
#include "tools/qtsmaker/tests/script_check.h"

namespace {

using qrx::test::ReadFile;
using qrx::test::RunProcess;
using qtstest::RunQts;

// What a column's item allows, read from its line in the script.
struct Item {
  bool found = false;
  int width = 0;      // fixed width; 0 for unbounded text
  int minDigits = -1;  // <TotalDigits>min,max of a number (-1: none)
  int maxDigits = -1;
  int minSize = -1;  // <SIZE>min,max of text
};

int NumberAfter(const std::string& line, const std::string& tag, size_t* at = nullptr) {
  size_t p = line.find(tag);
  if (p == std::string::npos) return -1;
  p += tag.size();
  if (at) *at = p;
  return std::stoi(line.substr(p));
}

Item ItemOf(const std::string& script, const std::string& object, const std::string& column) {
  Item item;
  const std::string head = "<ITEM>Column " + object + " Data," + column + "\r\n";
  size_t at = script.find(head);
  if (at == std::string::npos) return item;
  at += head.size();
  const std::string line = script.substr(at, script.find("\r\n", at) - at);
  item.found = true;
  item.width = std::max(0, NumberAfter(line, "[<PaddedToFixedSize>"));
  size_t p = 0;
  if ((item.minDigits = NumberAfter(line, "[<TotalDigits>", &p)) >= 0)
    item.maxDigits = std::stoi(line.substr(line.find(',', p) + 1));
  item.minSize = NumberAfter(line, "<SIZE>");
  return item;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Each printed value against its column's item: a number's digits against
// its total digits (its sign is the number's own mark, outside the digits),
// and every value's characters, a number's sign included, against its width.
void CheckValues(const std::string& column, const Item& item, const std::vector<std::string>& values) {
  ASSERT_TRUE(item.found) << column;
  ASSERT_FALSE(values.empty()) << column;
  for (const std::string& v : values) {
    if (item.maxDigits >= 0) {
      const auto digits = std::count_if(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
      EXPECT_LE(digits, item.maxDigits) << column << ": " << v;
    }
    if (item.width > 0) {
      EXPECT_LE(v.size(), size_t(item.width)) << column << ": " << v;
    }
  }
}

// The minimum of a never-null column's item is 1 (number or text).
int Minimum(const Item& item) { return item.minDigits >= 0 ? item.minDigits : item.minSize; }

TEST(QtsClientWidths, SqliteRowIdAndZonedTimestamps) {
  qrx::test::TempDir tmp("qtswidth");
  const std::string db = tmp / "ext.db";
  qtstest::MakeSqliteDb(db,
                        "CREATE TABLE ext(id INTEGER PRIMARY KEY, stamp TIMESTAMP WITH TIME ZONE, "
                        "at TIME WITH TIME ZONE, n INTEGER);"
                        "INSERT INTO ext VALUES (-9223372036854775808, '2024-06-30 23:59:59.123456+05:30', "
                        "'23:59:59.999-14:00', 1);"
                        "INSERT INTO ext VALUES (9223372036854775807, '0001-01-01 00:00:00Z', '00:00:00+00:00', 2);"
                        "INSERT INTO ext(stamp) VALUES (NULL);");
  auto r = RunQts({{"-z", "ODBC", "-d", "ext.db", "-u", "", "-p", "", "-o", "ext.qts", "-f", "t.qtt", "-t", "ext"},
                   tmp.path(), "", {}, {}});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string script = ReadFile(tmp / "ext.qts");
  for (const std::string& p : qtstest::CheckScript(script)) ADD_FAILURE() << p;
  for (const char* column : {"id", "stamp", "at", "n"}) {
    auto v = RunProcess({"/usr/bin/sqlite3", "-batch", "-noheader", "-list", db,
                         std::string("SELECT ") + column + " FROM ext WHERE " + column + " IS NOT NULL"});
    ASSERT_EQ(v.exit_code, 0) << v.err;
    CheckValues(column, ItemOf(script, "ext", column), Lines(v.out));
  }
  // The row id is never null: SQLite gave the third row one of its own.
  EXPECT_EQ(Minimum(ItemOf(script, "ext", "id")), 1) << script;
  EXPECT_EQ(Minimum(ItemOf(script, "ext", "n")), 0) << script;
}

TEST(QtsClientWidths, PostgresMoney) {
  if (!qrx::test::PgCluster::Available()) GTEST_SKIP() << "PostgreSQL 15 server binaries are not installed";
  qrx::test::PgCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  auto made = cluster.Psql("postgres", "CREATE DATABASE ext");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  made = cluster.Psql("ext",
                      "CREATE TABLE cash(m money, i8 int8 NOT NULL);"
                      "INSERT INTO cash VALUES ('-92233720368547758.08', -9223372036854775808), "
                      "('92233720368547758.07', 9223372036854775807);");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  qrx::test::TempDir tmp("qtswidthpg");
  auto r = RunQts({{"-z", "ODBC", "-d", cluster.Uri("ext"), "-u", "postgres", "-p", "", "-o", "cash.qts", "-f",
                    "t.qtt", "-t", "cash"},
                   tmp.path(), "", {}, {}});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string script = ReadFile(tmp / "cash.qts");
  for (const std::string& p : qtstest::CheckScript(script)) ADD_FAILURE() << p;
  for (const char* column : {"m", "i8"}) {
    auto v = cluster.Psql("ext", std::string("SELECT ") + column + " FROM cash");
    ASSERT_EQ(v.exit_code, 0) << v.err;
    CheckValues(column, ItemOf(script, "cash", column), Lines(v.out));
  }
}

// A numeric without a precision holds as many digits as PostgreSQL keeps
// (here 56 characters printed, and more): its item takes them all, where a
// fixed 40-character number dropped them. A numeric(p,s) keeps its width;
// one of a negative scale (rounded to hundreds) is a whole number of p - s
// digits.
TEST(QtsClientWidths, PostgresNumericWithoutPrecision) {
  if (!qrx::test::PgCluster::Available()) GTEST_SKIP() << "PostgreSQL 15 server binaries are not installed";
  qrx::test::PgCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  auto made = cluster.Psql("postgres", "CREATE DATABASE ext");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  made = cluster.Psql("ext",
                      "CREATE TABLE amounts(n numeric, p numeric(8,3), h numeric(5,-2));"
                      "INSERT INTO amounts VALUES "
                      "('-12345678901234567890123456789012345678901234.5678901234', -99999.999, -9999949), "
                      "(1e100 / 3, 99999.999, 9999949), "
                      "(0.000000000000000000000000000000000000000001, 0, 50);");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  qrx::test::TempDir tmp("qtswidthnum");
  auto r = RunQts({{"-z", "ODBC", "-d", cluster.Uri("ext"), "-u", "postgres", "-p", "", "-o", "amounts.qts", "-f",
                    "t.qtt", "-t", "amounts"},
                   tmp.path(), "", {}, {}});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string script = ReadFile(tmp / "amounts.qts");
  for (const std::string& p : qtstest::CheckScript(script)) ADD_FAILURE() << p;
  for (const char* column : {"n", "p", "h"}) {
    SCOPED_TRACE(column);
    auto v = cluster.Psql("ext", std::string("SELECT ") + column + " FROM amounts");
    ASSERT_EQ(v.exit_code, 0) << v.err;
    const std::vector<std::string> values = Lines(v.out);
    ASSERT_EQ(values.size(), 3u) << v.out;
    CheckValues(column, ItemOf(script, "amounts", column), values);
  }
  EXPECT_EQ(ItemOf(script, "amounts", "p").width, 10) << script;
  EXPECT_EQ(ItemOf(script, "amounts", "h").width, 9) << script;
}

// A date column is described by a mask of a four-digit year, 10 wide: the
// dates PostgreSQL prints wider (before year 1, with " BC"; years past 9999)
// are the ones the README names as not fitting, and its way round them,
// selecting the column as text (d::text), is described as text that holds
// every date the column can keep (to_char goes through a timestamp, whose
// range ends at year 294276, and fails the query for a later date).
TEST(QtsClientWidths, PostgresDatesBeyondTheMaskAreSelectedAsText) {
  if (!qrx::test::PgCluster::Available()) GTEST_SKIP() << "PostgreSQL 15 server binaries are not installed";
  qrx::test::PgCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  auto made = cluster.Psql("postgres", "CREATE DATABASE ext");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  made = cluster.Psql("ext",
                      "CREATE TABLE days(d date);"
                      "INSERT INTO days VALUES ('4713-01-01 BC'), ('0044-03-15 BC'), ('2024-02-29'), "
                      "('200000-01-01'), ('5874897-12-31');");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  qrx::test::TempDir tmp("qtswidthdate");
  auto r = RunQts({{"-z", "ODBC", "-d", cluster.Uri("ext"), "-u", "postgres", "-p", "", "-o", "days.qts", "-f",
                    "t.qtt", "-t", "days"},
                   tmp.path(), "", {}, {}});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string table = ReadFile(tmp / "days.qts");
  EXPECT_NE(table.find("{CCYY-MM-DD}"), std::string::npos) << table;
  EXPECT_EQ(ItemOf(table, "days", "d").width, 10) << table;
  auto v = cluster.Psql("ext", "SELECT d FROM days");
  ASSERT_EQ(v.exit_code, 0) << v.err;
  std::vector<std::string> wider;
  for (const std::string& value : Lines(v.out))
    if (value.size() > 10) wider.push_back(value);
  const std::vector<std::string> named = {"4713-01-01 BC", "0044-03-15 BC", "200000-01-01", "5874897-12-31"};
  EXPECT_EQ(wider, named) << v.out;

  r = RunQts({{"-z", "ODBC", "-d", cluster.Uri("ext"), "-u", "postgres", "-p", "", "-o", "text.qts", "-f", "t.qtt",
               "-s", "SELECT d::text AS d FROM days", "-n", "Q1"},
              tmp.path(), "", {}, {}});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string query = ReadFile(tmp / "text.qts");
  for (const std::string& p : qtstest::CheckScript(query)) ADD_FAILURE() << p;
  EXPECT_NE(query.find("<ITEM>Column Q1 Data,d\r\n<CharTextWestern>"), std::string::npos) << query;
  v = cluster.Psql("ext", "SELECT d::text FROM days");
  ASSERT_EQ(v.exit_code, 0) << v.err;
  CheckValues("d::text", ItemOf(query, "Q1", "d"), Lines(v.out));
}

}  // namespace
