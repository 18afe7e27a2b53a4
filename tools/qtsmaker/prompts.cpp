// GetMissingParms: asks on the terminal for every value the options left
// out, in query-file mode and without a query file.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/qtsmaker/qtsmaker.h"
#include "tools/qtsmaker/terminal.h"

namespace {

// Fills the option slots that are still empty, one terminal question at a time. GetMissingParms
// takes the query-file or the direct branch, then asks for the two output names. Slots already
// given are skipped, and because SetSlot marks a slot as given, later tests also see what was
// answered a moment before. giDBType is shared state: AskDirect settles it first, since it selects
// the questions that follow.
bool Given(int slot) { return bArguments[slot] != 0; }

// One answer; end of input ends the run without further output.
std::string Answer(const char* prompt, bool hidden = false) {
  Say("%s", prompt);
  std::string a;
  if (!ReadAnswer(a, hidden)) EndRun(1);
  return a;
}

// An empty answer is accepted here: the slot then counts as given and holds an empty text.
void AskOnce(int slot, const char* prompt, bool hidden = false) {
  SetSlot(slot, Answer(prompt, hidden), prompt);
}

void AskUntilGiven(int slot, const char* prompt) {
  std::string a;
  while ((a = Answer(prompt)).empty()) Say("A value must be specified.\n");
  SetSlot(slot, a, prompt);
}

// A kind question: the upper-cased first character of an answer that starts
// with one of letters.
char AskKind(const char* prompt, const char* letters) {
  for (;;) {
    std::string a = Answer(prompt);
    if (a.empty()) {
      Say("A value must be specified.\n");
      continue;
    }
    // The cast to unsigned char matters, because toupper is undefined for negative char values.
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(a[0])));
    if (std::strchr(letters, c)) {
      // The whole answer goes into the slot, not the letter: "table" returns 'T' but stores
      // "table".
      SetSlot(kKind, a, prompt);
      return c;
    }
    Say("Invalid response.\n");
  }
}

void AskQueryFile() {
  const char* dbPrompt = "Enter the database name: ";
  bool object = Given(kQuery) || Given(kTable) || Given(kProcedure);
  // With an object already named, only the database can be missing; the kind question below is for
  // runs that named neither.
  if (!Given(kDatabase) && object) AskUntilGiven(kDatabase, dbPrompt);
  if (Given(kDatabase) || object) return;
  char kind = AskKind("Generating tree for (Q)uery, (T)able or (P)rocedure: ", "QTP");
  AskUntilGiven(kDatabase, dbPrompt);
  if (kind == 'Q') AskUntilGiven(kQuery, "Enter the query name: ");
  if (kind == 'T') AskUntilGiven(kTable, "Enter the table name: ");
  if (kind == 'P') AskUntilGiven(kProcedure, "Enter the procedure name: ");
}

struct MenuRow {
  int adapter;  // index in the probe table
  const char* text;
};
constexpr MenuRow kMenu[] = {{0, "  %d - ODBC\n"}, {1, "  %d - Oracle\n"},
                             {2, "  %d - Sybase\n"}, {3, "  %d - ORVIX\n"}};

void AskDbType(const int* found) {
  // Holds adapter indices in menu order, so the numbers shown have no gaps. With only Oracle (1)
  // and ORVIX (3) found, listed is {1, 3}, the menu offers 1 and 2, and answer 2 gives
  // kAdapterTypes[3], kOrvix. A row added to kMenu needs a larger array.
  int listed[4], n = 0;
  for (const MenuRow& r : kMenu)
    if (found[r.adapter]) listed[n++] = r.adapter;
  // With nothing to offer the menu could only repeat forever.
  if (n == 0) {
    // Prints nothing when the adapter without a menu row is the one that loaded, as the message
    // would then be false.
    NoAdapterFound(found);
    Say("No database type can be chosen: name one with the -z option.\n");
    EndRun(1);
  }
  for (;;) {
    Say("Enter the number of the database type: \n");
    for (int i = 0; i < n; ++i) Say(kMenu[listed[i]].text, i + 1);
    std::string a = Answer("");
    char* end = nullptr;
    long v = std::strtol(a.c_str(), &end, 10);
    // The number must fill the whole answer: "2x" stops at the x and is refused, and an
    // overflowing number fails the range test.
    if (!a.empty() && *end == '\0' && v >= 1 && v <= 10 && v <= n) {
      giDBType = kAdapterTypes[listed[v - 1]];
      return;
    }
    Say("Invalid response.\n");
  }
}

void AskSource() {
  switch (giDBType) {
    case kOdbc: AskUntilGiven(kSource, "Enter the data source: "); break;
    case kOracle: AskOnce(kSource, "Enter the connect string: "); break;
    case kSybase: {
      std::string server = Answer("Enter the server: ");
      std::string db = Answer("Enter the database: ");
      // The two answers share one slot, joined by two backslash characters.
      SetSlot(kSource, server + "\\\\" + db, "Enter the database: ");
      break;
    }
    case kOrvix: case kPlgn: AskOnce(kSource, "Enter the data source: "); break;
    default: break;
  }
}

void AskDirect(const int* found) {
  if (giDBType == kNoType) AskDbType(found);
  if (!Given(kUser)) AskOnce(kUser, "Enter the userid: ");
  if (!Given(kPassword)) AskOnce(kPassword, "Enter the password: ", true);
  if (!Given(kSource)) AskSource();
  if (!Given(kSql) && !Given(kTable) && !Given(kProcedure)) {
    bool sqlOnly = giDBType == kSqlmp || giDBType == kSqlmx;
    char kind = AskKind(sqlOnly ? "Generating tree for (S)QL statement, (T)able: "
                                : "Generating tree for (S)QL statement, (T)able or (P)rocedure: ",
                        "STP");
    if (kind == 'S') AskUntilGiven(kSql, "Enter the SQL select statement: ");
    if (kind == 'T') AskUntilGiven(kTable, "Enter the table name: ");
    if (kind == 'P') AskUntilGiven(kProcedure, "Enter the procedure name: ");
  }
  // Asked last, so that it also covers a statement typed in just above.
  if (Given(kSql) && !Given(kTypeName)) AskUntilGiven(kTypeName, "Enter a name for your query: ");
}

}  // namespace

QTS_API int GetMissingParms(const int* found) {
  if (Given(kQdqFile))
    AskQueryFile();
  else
    AskDirect(found);
  if (!Given(kQtsFile)) AskUntilGiven(kQtsFile, "Enter the tree script file name (QTS file): ");
  if (!Given(kQttFile)) AskUntilGiven(kQttFile, "Enter the tree file name (QTT file): ");
  return 0;
}
