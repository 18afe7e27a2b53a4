// Command-line options: reading them into the slots, the usage text, the
// checks of which options may be used together, and the option word.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include <strings.h>

#include "tools/qtsmaker/qtsmaker.h"

namespace {

// Option letter of each slot (lower case); slots without an option hold 0.
constexpr char kLetters[kSlotCount] = {'q', 'm', 's', 'd', 'u', 'p', 'b', 'o', 'f',
                                       't', 'n', 'z', 'x', 'l', 'g', 0,   'v'};

int SlotOf(char letter) {
  char l = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  for (int s = 0; s < kSlotCount; ++s)
    if (kLetters[s] && kLetters[s] == l) return s;
  return -1;
}

[[noreturn]] void SyntaxError(const char* data) {
  Say("Syntax Error.\n");
  if (data) Say("Data in Error = '%.30s'\n", data);
  ShowUsage();
  EndRun(1);
}

// Hides a password given on the command line from process listings.
void Blank(char* arg) { std::memset(arg, 'x', std::strlen(arg)); }

bool IsUriEnd(char c) { return c == '\0' || c == '/' || c == '?' || c == '#'; }

// Blanks `[from, to)` of a data source text.
void BlankRange(char* from, const char* to) {
  for (; from < to; ++from) *from = 'x';
}

// Hides what a data source URI carries as a password from process listings,
// as -p is hidden: the part after "user:" before "@" in the authority, and
// the value of every "password=" parameter (up to "&", a blank or the end).
// The rest of the text stays readable; the run keeps its own copy.
void BlankUriPasswords(char* source) {
  if (char* scheme = std::strstr(source, "://")) {
    char* authority = scheme + 3;
    char* end = authority;
    while (!IsUriEnd(*end)) ++end;
    char* at = nullptr;
    for (char* p = authority; p < end; ++p)
      if (*p == '@') at = p;
    if (at != nullptr)
      if (char* colon = static_cast<char*>(std::memchr(authority, ':', static_cast<size_t>(at - authority))))
        BlankRange(colon + 1, at);
  }
  const char kKey[] = "password=";
  for (char* p = source; *p; ++p) {
    if (strncasecmp(p, kKey, sizeof kKey - 1) != 0) continue;
    if (p != source && std::isalnum(static_cast<unsigned char>(p[-1]))) continue;
    char* value = p + sizeof kKey - 1;
    char* end = value;
    while (*end && *end != '&' && *end != ' ') ++end;
    BlankRange(value, end);
    p = end - 1;
  }
}

void TakeValue(int slot, const char* value) {
  const char name[3] = {'-', kLetters[slot], 0};
  SetSlot(slot, value, name);
  if (slot != kVariable) return;
  int rc = AddVariable(&gCommandVariables, szParms[kVariable]);
  if (rc != 0) Say("Variable name processing error: %d\n.", rc);
}

bool Given(int slot) { return bArguments[slot] != 0; }

struct Pair {
  int a, b;
  const char* message;
};

// The pairwise refusals, in the order they are checked.
constexpr Pair kExclusive[] = {
    {kTable, kSql, "Arguments -t and -s are mutually exclusive.\n"},
    {kTable, kProcedure, "Arguments -t and -g are mutually exclusive.\n"},
    {kTable, kQuery, "Arguments -t and -q are mutually exclusive.\n"},
    {kTable, kTypeName, "Arguments -t and -n are mutually exclusive.\n"},
    {kProcedure, kSql, "Arguments -g and -s are mutually exclusive.\n"},
    {kProcedure, kTable, "Arguments -g and -t are mutually exclusive.\n"},
    {kProcedure, kQuery, "Arguments -g and -q are mutually exclusive.\n"},
    {kProcedure, kTypeName, "Arguments -g and -n are mutually exclusive.\n"},
};

struct TypeName {
  const char* name;
  int type;
};

constexpr TypeName kTypeNames[] = {{"ORACLE", kOracle}, {"ODBC", kOdbc},     {"ORVIX", kOrvix},
                                   {"PLGN", kPlgn},     {"SYBASE", kSybase}, {"SQLMP", kSqlmp},
                                   {"SQLMX", kSqlmx}};

bool CheckDbType() {
  std::string z = szParms[kDbType];
  for (char& c : z) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const TypeName& t : kTypeNames)
    if (z == t.name) {
      giDBType = t.type;
      return true;
    }
  Say("The database type specified in the -Z option is invalid.\n");
  return false;
}

bool CheckXOptions() {
  for (const char* p = szParms[kXOptions]; *p; ++p)
    if (!std::strchr("oOfFtT", *p)) {
      Say("Option %c is not valid with the -x flag.\n", *p);
      return false;
    }
  return true;
}

}  // namespace

void ReadArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    if (arg[0] != '-' && arg[0] != '/') SyntaxError(arg);
    char letter = arg[1];
    if (letter == '?' || letter == 'h' || letter == 'H') {
      ShowUsage();
      EndRun(0);
    }
    int slot = SlotOf(letter);
    if (slot < 0) SyntaxError(nullptr);
    char* value = arg + 2;
    if (std::strlen(arg) <= 2) {
      if (i + 1 >= argc) SyntaxError(arg);
      value = argv[++i];
    }
    TakeValue(slot, value);
    if (slot == kPassword) Blank(value);
    if (slot == kSource) BlankUriPasswords(value);
  }
}

QTS_API int CheckCmdSyntax(void) {
  bool file = Given(kQdqFile) || Given(kDatabase) || Given(kQuery);
  bool direct = Given(kTypeName) || Given(kUser) || Given(kPassword) || Given(kSource) ||
                Given(kSql);
  if (file && direct) {
    Say("Arguments -n,-u,-p,-d and -s are mutually exclusive with arguments -m, -b and -q.\n");
    return 0;
  }
  for (const Pair& p : kExclusive)
    if (Given(p.a) && Given(p.b)) {
      Say("%s", p.message);
      return 0;
    }
  if (Given(kQuery) && Given(kQdqFile) && !Given(kDatabase)) {
    Say("Database -b argument is required with arguments qdqfile -m and query -q.\n");
    return 0;
  }
  // An empty -o names no file to write; refused before anything is asked
  // or connected, as an empty answer to the file prompt is.
  if (Given(kQtsFile) && szParms[kQtsFile][0] == '\0') {
    Say("Argument -o names no file: give the name of the QTS file to write.\n");
    return 0;
  }
  if (Given(kDbType) && !CheckDbType()) return 0;
  if (Given(kXOptions) && !CheckXOptions()) return 0;
  return 1;
}

QTS_API void ShowUsage(void) {
  Say("qtsmaker can be used with an QDQ file or without.\n\nqtsmaker options when an QDQ file is "
      "being used:\n    [-m qdq_file] [-b database name]\n    [[-q query_name [-v var_name]] | "
      "[-t table_name] | [-g procedure_name]]\n\n");
  Say("qtsmaker options when no QDQ file is being used:\n\n");
  Say("    [-z %s | -z %s | -z %s | -z %s]\n", "ORACLE", "ODBC", "ORVIX", "SYBASE");
  Say("    [-u userid] [-p password] [-d datasource/connect string]\n    [-s SQL_statement | -t "
      "table_name | -g procedure_name]\n    [-n type_name]\n\n");
  Say("The following options can be used in either mode:\n\n    [-f type_tree_file]\n    [-o "
      "qts_file]\n    [-x options]  where options can be :\n                    -x o :  "
      "Generate 1.4.0 compatible type tree\n                    -x f :  Generate a fixed format "
      "tree (default is delimited)\n");
}

int BuildOptionWord() {
  int word = 0x42;
  if (!bArguments[kXOptions]) return word;
  for (const char* p = szParms[kXOptions]; *p; ++p) {
    switch (std::tolower(static_cast<unsigned char>(*p))) {
      case 'o': word ^= 0x02; break;
      case 'f': word |= 0x04; break;
      case 't': word ^= 0x40; break;
    }
  }
  return word;
}
