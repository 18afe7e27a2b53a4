// The order card of the output tests: its declaration lines, the schema
// that reads it back (fixed values: the data written), the data, and the
// golden files.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/testenv.h"

namespace xmlcard::test {

// Output card 1 (its namespace list) and the type tree of an order: a
// declaration, a prefixed root with an attribute list, an escaped note and
// an unprefixed line.
inline const char* const kOrderCard = "xmlcard 1 name Out namespaces \"urn:o o&urn:x x\"\n";
inline const char* const kOrderTypes =
    "xmltype 1 doc role 2 group components 2:1:1,3:1:1\n"
    "xmltype 2 decl role 14 group components 4:1:1\n"
    "xmltype 3 order role 3 uri urn:o form 1 group components 5:1:1,6:1:1,7:1:1\n"
    "xmltype 4 version role 4\n"
    "xmltype 5 attrs role 10 group components 8:1:1\n"
    "xmltype 6 note role 3 uri urn:o form 1\n"
    "xmltype 7 line role 3 group components 9:1:1,10:1:1\n"
    "xmltype 8 id role 4\n"
    "xmltype 9 text role 3\n"
    "xmltype 10 empty role 3\n";
// The data of types 4, 6, 8 and 9, as a rule's items.
inline const char* const kOrderNote = "a<b & 'c' \"d\" >";
inline const char* const kOrderRule = "xml(1, 1, item(4, \"1.0\"), item(6, in(1)), item(8, \"7\"), item(9, \"t\"))";

inline const char* const kOrderSchema =
    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema' targetNamespace='urn:o'>\n"
    " <xs:element name='order'><xs:complexType><xs:sequence>\n"
    "  <xs:element name='note' form='qualified' type='xs:string'\n"
    "   fixed='a&lt;b &amp; &apos;c&apos; &quot;d&quot; &gt;'/>\n"
    "  <xs:element name='line' form='unqualified'><xs:complexType><xs:sequence>\n"
    "   <xs:element name='text' form='unqualified' type='xs:string' fixed='t'/>\n"
    "   <xs:element name='empty' form='unqualified' type='xs:string' fixed=''/>\n"
    "  </xs:sequence></xs:complexType></xs:element>\n"
    " </xs:sequence><xs:attribute name='id' type='xs:int' fixed='7'/></xs:complexType></xs:element>\n"
    "</xs:schema>\n";

inline std::string golden(const std::string& name) {
  std::ifstream f(qrx::test::SourceDir() + "/xmlcard/tests/golden/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace xmlcard::test
