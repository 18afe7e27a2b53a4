// Writes binary query files (versions 0 to 2) for tests: bytes placed at
// the offsets of the file format, independently of the readers' code.
#pragma once

#include <string>
#include <vector>

namespace qdqtest {

struct BinQuery {
  std::string name, database, sql;
};

struct BinDatabase {
  std::string type;  // at most 9 characters
  char logon = 'N';
  std::vector<std::string> texts;  // each written with its NUL
};

struct BinKey {
  std::string database, table;
  std::vector<std::string> columns;
};

struct BinFile {
  int version = 2;
  std::string magic = "TavrQueries";
  std::vector<BinQuery> queries;
  std::vector<BinDatabase> databases;
  std::vector<BinKey> keys;
};

// The bytes of the file.
std::string WriteBinary(const BinFile& f);

}  // namespace qdqtest
