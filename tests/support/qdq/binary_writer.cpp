// Binary query file writer for tests (see binary_writer.h).
#include "tests/support/qdq/binary_writer.h"

#include <cstdio>

namespace qdqtest {
namespace {

// A text in a field of width bytes, NUL-padded.
std::string Field(const std::string& text, size_t width) {
  // A longer text is cut and a shorter one padded, so the result is exactly width bytes:
  // "TavrQueries" in 16 is 11 characters and 5 NULs. A text that fills the field has no NUL after
  // it.
  std::string f = text.substr(0, width);
  f.resize(width, '\0');
  return f;
}

// Decimal digits from the left, then NULs: 42 in width 7 is "42" and five NULs. A number with more
// digits than width loses its last ones.
std::string Number(long n, size_t width) { return Field(std::to_string(n), width); }

// A 30-byte section header whose count is at offset 20.
std::string SectionHeader(const std::string& lead, long count) {
  return Field(lead, 20) + Number(count, 10);
}

}  // namespace

std::string WriteBinary(const BinFile& f) {
  char version[4];
  std::snprintf(version, sizeof version, "%03d", f.version);
  // 16 + 4 + 10 = 30 bytes, with the query count at offset 20 as in the section headers.
  std::string out = Field(f.magic, 16) + Field(version, 4) + Number(static_cast<long>(f.queries.size()), 10);
  for (const BinQuery& q : f.queries)
    out += Number(static_cast<long>(q.name.size()), 7) +
           Number(static_cast<long>(q.database.size()), 7) +
           Number(static_cast<long>(q.sql.size()), 7) + q.name + q.database + q.sql;
  out += SectionHeader("", static_cast<long>(f.databases.size()));
  for (const BinDatabase& d : f.databases) {
    std::string data;
    // The NULs go into data, so the length written below counts them: "MYDB" adds 5.
    for (const std::string& t : d.texts) data += t + '\0';
    out += Field(d.type, 10) + std::string(1, d.logon) + Number(static_cast<long>(data.size()), 10) +
           data;
  }
  // A version 0 file ends after the databases, and f.keys is ignored.
  if (f.version >= 1) {
    out += SectionHeader("", static_cast<long>(f.keys.size()));
    for (const BinKey& k : f.keys) {
      std::string text = k.database + '\0' + k.table + '\0';
      for (const std::string& c : k.columns) text += c + '\0';
      char length[8];
      // Unlike the other numbers, this one is zero-padded and has no NUL: MYDB, ORDERS, ID and
      // NAME take 5 + 7 + 3 + 5 = 20 bytes, written as "0020".
      std::snprintf(length, sizeof length, "%04zu", text.size());
      out += std::string(length) + text;
    }
  }
  return out;
}

}  // namespace qdqtest
