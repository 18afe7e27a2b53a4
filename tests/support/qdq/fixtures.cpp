// The four forms of the test query file (see fixtures.h).
#include "tests/support/qdq/fixtures.h"

#include "platform/qdq.h"
#include "tests/support/qdq/binary_writer.h"

namespace qdqtest {

// The encoder fills a buffer of fixed size, and the string returned ends at the first NUL in it.
// XmlForm, KeywordForm and BinaryForm all take their password from here, while TaggedForm writes
// it as it is.
std::string Scrambled(const std::string& password) {
  char out[QDQ_SCRAMBLED_SIZE];
  EncodePassword(password.c_str(), out);
  return out;
}

namespace {

// Text as XML character data.
std::string Xml(const std::string& text) {
  std::string out;
  // One pass over the input, so the & of an inserted entity is not escaped again: "a<b&c" becomes
  // "a&lt;b&amp;c". Quotes stay as they are, which suits element text but not attribute values.
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

}  // namespace

std::string XmlForm(const Fixture& f) {
  // Only the two sources and the SQL are escaped. The names, user, table, keys and variable value
  // go in raw, so a fixture for this form must keep & and < out of them.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QDQ>\n  <VERSION>1</VERSION>\n"
         "  <DATABASE name=\"" + f.database + "\">\n    <TYPE>ODBC</TYPE>\n"
         "    <PLATFORM>LINUX</PLATFORM>\n    <QUALIFIEDNAMES>false</QUALIFIEDNAMES>\n"
         "    <DESIGNSOURCE>" + Xml(f.design) + "</DESIGNSOURCE>\n"
         "    <EXECUTIONSOURCE>" + Xml(f.run) + "</EXECUTIONSOURCE>\n"
         "    <USER>" + f.user + "</USER>\n"
         "    <PASSWORD.encrypted>" + Scrambled(f.password) + "</PASSWORD.encrypted>\n"
         "    <QUERY name=\"" + f.query + "\">\n      <SQLStmt>" + Xml(f.sql) + "</SQLStmt>\n"
         "      <TRIGGER></TRIGGER>\n      <TABLELIST>" + f.table + "</TABLELIST>\n"
         "    </QUERY>\n    <TABLE name=\"" + f.table + "\">\n      <KEYS>" + f.keys +
         "</KEYS>\n    </TABLE>\n  </DATABASE>\n  <VARIABLES>\n"
         "    <VARIABLE name=\"" + f.variable + "\">" + f.value + "</VARIABLE>\n"
         "  </VARIABLES>\n</QDQ>\n";
}

std::string TaggedForm(const Fixture& f) {
  // Nothing is escaped in this form: the default password ti<g&er stands between its tags with its
  // < and &, so the result is not well-formed XML although it looks like it.
  return "<QDQ>\n<VERSION>007</VERSION>\n<DATABASE name=\"" + f.database + "\">\n"
         "  <TYPE>ODBC-UNIX</TYPE>\n  <PLATFORM>LINUX</PLATFORM>\n"
         "  <QUALIFIEDNAMES>FALSE</QUALIFIEDNAMES>\n  <SURROUNDCHARS></SURROUNDCHARS>\n"
         "  <WINSOURCE>" + f.design + "</WINSOURCE>\n  <RUNSOURCE>" + f.run + "</RUNSOURCE>\n"
         "  <USER>" + f.user + "</USER>\n"
         "  <PASSWORD.literal>" + f.password + "</PASSWORD.literal>\n"
         "  <QUERY name=\"" + f.query + "\">\n<SQLStmt>" + f.sql + "</SQLStmt>\n"
         "  <TRIGGER></TRIGGER>\n  <TABLELIST>" + f.table + "</TABLELIST>\n  </QUERY>\n"
         "  <TABLE name=\"" + f.table + "\">\n  <KEYS>" + f.keys + "</KEYS>\n  </TABLE>\n"
         "</DATABASE>\n<VARIABLES>\n<VARIABLE name=\"" + f.variable + "\">" + f.value +
         "</VARIABLE>\n</VARIABLES>\n</QDQ>\n";
}

std::string KeywordForm(const Fixture& f) {
  std::string s;
  // Ends each line with CR LF; line breaks inside a value are kept as they are.
  auto line = [&s](const std::string& l) { s += l + "\r\n"; };
  line("[QDQ]");
  line("VERSION=5");
  line("[DATABASE " + f.database + "]");
  line("TYPE=ODBC-UNIX");
  line("PLATFORM=11");
  line("QUALIFIEDNAMES=FALSE");
  line("SURROUNDCHARS=");
  line("WINSOURCE=" + f.design);
  line("RUNSOURCE=" + f.run);
  line("USER=" + f.user);
  line("PASSWORD=" + Scrambled(f.password));
  line("[QUERY " + f.query + "]");
  line("DATABASE=" + f.database);
  // The size counts the bytes of the SQL alone, without the CR LF that line adds. The default SQL
  // has 23 + 1 + 29 = 53, its line feed included, and that line feed makes the QUERY value below
  // run over two lines.
  line("QUERYSIZE=" + std::to_string(f.sql.size()));
  line("QUERY=" + f.sql);
  line("TRIGGER=");
  line("TABLELIST=" + f.table);
  line("[KEY1]");
  line("DATABASE=" + f.database);
  line("TABLE=" + f.table);
  line("KEYS=" + f.keys);
  line("[VARIABLE1]");
  line("NAME=" + f.variable);
  line("VALUE=" + f.value);
  return s;
}

std::string BinaryForm(const Fixture& f) {
  BinFile b;
  b.version = 2;
  b.queries.push_back({f.query, f.database, f.sql});
  // The texts are written without labels, so their order is what tells them apart: database,
  // design source, run source, user, password.
  b.databases.push_back(
      {"ODBC-UNIX", 'Y', {f.database, f.design, f.run, f.user, Scrambled(f.password)}});
  BinKey k{f.database, f.table, {}};
  // Splits the keys at commas. For "ID,NAME" (size 7) the first comma is at 2, giving ID; at
  // becomes 3, no comma follows, so the rest gives NAME and at = 8 ends the loop. Because of the
  // <=, empty keys give one empty column, and a trailing comma gives an empty last one.
  for (size_t at = 0; at <= f.keys.size();) {
    size_t comma = f.keys.find(',', at);
    if (comma == std::string::npos) comma = f.keys.size();
    k.columns.push_back(f.keys.substr(at, comma - at));
    at = comma + 1;
  }
  b.keys.push_back(k);
  return WriteBinary(b);
}

}  // namespace qdqtest
