// One database with one query, one table and one variable, written in each
// of the four query-file forms, for the readers' tests and qtsmaker's.
#pragma once

#include <string>

namespace qdqtest {

struct Fixture {
  std::string database = "MYDB";
  std::string design = "orders.db";  // design-time source
  std::string run = "run.db";        // run-time source
  std::string user = "scott";
  std::string password = "ti<g&er";
  std::string query = "Q1";
  std::string sql = "SELECT ID, NAME, AMOUNT\nFROM ORDERS WHERE ID = #CUST#";
  std::string table = "ORDERS";
  std::string keys = "ID,NAME";
  std::string variable = "#CUST#";
  std::string value = "1";
};

// XML (encrypted password), tagged version 7 (literal password), keyword
// version 5 (encoded password, CR LF lines), binary version 2 (scrambled
// password; no variables in this form).
std::string XmlForm(const Fixture& f);
std::string TaggedForm(const Fixture& f);
std::string KeywordForm(const Fixture& f);
std::string BinaryForm(const Fixture& f);

// The password as the program's own encoder scrambles it.
std::string Scrambled(const std::string& password);

}  // namespace qdqtest
