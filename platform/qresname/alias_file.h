// Reading an alias file into sections of entries (the syntax is described in
// include/platform/qresname.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qrx::alias {

struct Alias {
  std::string value;
  int type = -1;        // adapter type the alias names, -1 none
  bool secret = false;
};

// Upper-cased name -> alias.
using Section = std::map<std::string, Alias>;

struct AliasSet {
  Section global;
  std::map<std::string, Section> contexts;  // context text -> its entries
};

struct ParseResult {
  bool readable = false;
  int badLines = 0;
  AliasSet set;
};

ParseResult ReadAliasFile(const std::string& path);
ParseResult ParseAliasText(const std::string& text);

}  // namespace qrx::alias
