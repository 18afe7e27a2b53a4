// Every place of the product that takes an event's text from its record (the
// wildcard text of a trigger event, a card's kept copy of it) is listed here,
// with what it does with it. A place that puts the text into a card's name or
// command, a backup or an audit name must do so through CardTextWithEvent
// (eventintake.h), the one function that keeps the text a value; a place not
// listed fails the test until it is listed and does so.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What a listed place does with the text.
enum class Role {
  kSubstitutes,  // puts it into a name or command: must call the one function
  kCarries       // produces, keeps, copies, frees, compares or logs it, or checks it with the one function
};

struct Site {
  const char* file;
  const char* function;  // "" for a declaration outside any function
  Role role;
};

// The places, by file and function.
const Site kSites[] = {
    // Substitution sites.
    {"launcher/dispatch/eventintake.cpp", "ResolveWildCardsEx", Role::kSubstitutes},  // other cards' names
    {"launcher/dispatch/fileoverrides.cpp", "BackupWildcard", Role::kSubstitutes},    // a backup name
    {"launcher/dispatch/worker.cpp", "NameAuditByWildcard", Role::kSubstitutes},      // the audit name
    // The text taken, kept and checked.
    {"launcher/dispatch/eventintake.cpp", "FirstTriggerText", Role::kCarries},
    {"launcher/dispatch/eventintake.cpp", "OneEvent", Role::kCarries},
    {"launcher/dispatch/eventintake.cpp", "TakeEvent", Role::kCarries},
    {"launcher/dispatch/eventintake.cpp", "NamingText", Role::kCarries},  // compares a partner's name
    {"launcher/dispatch/threadparam.h", "", Role::kCarries},
    {"launcher/dispatch/threadparam.cpp", "FreeThreadParam", Role::kCarries},
    {"launcher/dispatch/threadparam.cpp", "FillThreadParam", Role::kCarries},
    {"launcher/dispatch/threadparam.cpp", "CopyThreadParam", Role::kCarries},
    {"include/platform/tavrrmgr.h", "", Role::kCarries},
    {"platform/tavrrmgr/event_pump.cpp", "Deliver", Role::kCarries},
    {"platform/tavrrmgr/rm_triggers.cpp", "RMHoldEventAgain", Role::kCarries},  // keeps a held event's copy
    {"include/exitparam.h", "", Role::kCarries},
    {"adapters/common/debuglog.cpp", "_DebugInput", Role::kCarries},
    {"launcher/dispatch/eventintake.h", "", Role::kCarries},
};

// The calls that put event text in as a value.
const char* const kOneFunction[] = {"CardTextWithEvent(", "NameFromEvent("};
// The names by which event text is read from its record.
const char* const kTokens[] = {"lpszWildcard", "lpWildcard", "FirstTriggerText("};

struct Place {
  std::string file, function;
  bool callsOneFunction = false;
};

bool IsHeaderLine(const std::string& line) {
  if (line.empty() || std::isspace(static_cast<unsigned char>(line[0])) || line[0] == '#' || line[0] == '/' ||
      line[0] == '}' || line[0] == '{')
    return false;
  return line.find('(') != std::string::npos && line.back() != ';';
}

std::string NameIn(const std::string& header) {
  size_t paren = header.find('(');
  size_t end = paren;
  while (end > 0 && std::isspace(static_cast<unsigned char>(header[end - 1]))) --end;
  size_t begin = end;
  while (begin > 0 && (std::isalnum(static_cast<unsigned char>(header[begin - 1])) || header[begin - 1] == '_')) --begin;
  return header.substr(begin, end - begin);
}

// The places in one source text that read event text, each with its
// enclosing function and whether that function calls the one function.
std::vector<Place> PlacesIn(const std::string& file, const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Each line's enclosing function: the last header line at the left margin,
  // until a closing brace there ends it.
  std::vector<int> owner(lines.size(), -1);
  int current = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const bool margin = !l.empty() && !std::isspace(static_cast<unsigned char>(l[0]));
    if (IsHeaderLine(l)) current = static_cast<int>(i);
    else if (margin && (l[0] == '}' || l.back() == ';')) current = -1;  // a function's end; a declaration
    owner[i] = current;
  }
  std::map<int, Place> byOwner;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    bool reads = false;
    for (const char* t : kTokens) reads |= l.find(t) != std::string::npos;
    std::string trimmed = l.substr(l.find_first_not_of(" \t") == std::string::npos ? l.size() : l.find_first_not_of(" \t"));
    if (!reads || trimmed.rfind("//", 0) == 0) continue;
    Place& p = byOwner[owner[i]];
    p.file = file;
    p.function = owner[i] < 0 ? "" : NameIn(lines[static_cast<size_t>(owner[i])]);
  }
  for (auto& [o, p] : byOwner) {
    if (o < 0) continue;
    for (size_t i = static_cast<size_t>(o); i < lines.size() && (i == static_cast<size_t>(o) || owner[i] == o); ++i)
      for (const char* f : kOneFunction)
        if (i != static_cast<size_t>(o) && lines[i].find(f) != std::string::npos) p.callsOneFunction = true;
  }
  std::vector<Place> out;
  for (auto& [o, p] : byOwner) out.push_back(p);
  return out;
}

// What is wrong with the places found: one line per fault.
std::vector<std::string> Faults(const std::vector<Place>& places) {
  std::vector<std::string> faults;
  for (const Place& p : places) {
    const Site* listed = nullptr;
    for (const Site& s : kSites)
      if (p.file == s.file && p.function == s.function) listed = &s;
    const std::string where = p.file + (p.function.empty() ? "" : " " + p.function + "()");
    if (listed == nullptr)
      faults.push_back(where + " reads event text and is not listed: list it, and put the text into names and "
                       "commands through CardTextWithEvent");
    else if (listed->role == Role::kSubstitutes && !p.callsOneFunction)
      faults.push_back(where + " puts event text in without CardTextWithEvent");
  }
  return faults;
}

std::vector<Place> ScanProduct() {
  const fs::path root = QRX_SOURCE_DIR;
  std::vector<Place> all;
  for (const char* top : {"launcher", "runtime", "adapters", "platform", "sysio", "base", "tools", "xmlcard", "include"}) {
    for (auto it = fs::recursive_directory_iterator(root / top); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path& path = it->path();
      if (it->is_directory() && path.filename() == "tests") {
        it.disable_recursion_pending();
        continue;
      }
      const std::string ext = path.extension().string();
      if (!it->is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".cc")) continue;
      std::ifstream f(path);
      std::string text((std::istreambuf_iterator<char>(f)), {});
      for (Place& p : PlacesIn(fs::relative(path, root).string(), text)) all.push_back(p);
    }
  }
  return all;
}

TEST(EventTextSites, EveryPlaceThatReadsEventTextIsListedAndSubstitutesThroughTheOneFunction) {
  std::vector<Place> places = ScanProduct();
  std::string found;
  for (const Place& p : places) found += p.file + " " + p.function + "\n";
  std::vector<std::string> faults = Faults(places);
  std::string all;
  for (const std::string& f : faults) all += f + "\n";
  EXPECT_TRUE(faults.empty()) << all << "\nplaces found:\n" << found;
  // Each substitution site of the list is still there (a renamed one would
  // leave the list naming nothing).
  for (const Site& s : kSites) {
    if (s.role != Role::kSubstitutes) continue;
    bool seen = false;
    for (const Place& p : places) seen |= p.file == s.file && p.function == s.function;
    EXPECT_TRUE(seen) << s.file << " " << s.function << "\nplaces found:\n" << found;
  }
}

// The scan itself: a new place that splices event text, and a listed
// substitution site that stops using the one function, are both faults.
TEST(EventTextSites, APlantedSpliceIsFound) {
  const std::string planted =
      "// planted\n"
      "void NameLogByEvent(MAPSTORUN* m, const THREADIO& io) {\n"
      "  std::string name = std::string(m->szLog) + io.lpszWildcard;\n"
      "}\n";
  std::vector<std::string> faults = Faults(PlacesIn("launcher/dispatch/planted.cpp", planted));
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("NameLogByEvent() reads event text and is not listed"), std::string::npos) << faults[0];

  const std::string bypass =
      "bool BackupWildcard(MAPSTORUN* m, const THREADPARAM* tp, const EVENT_TRIGGER& e, int c) {\n"
      "  std::string path = std::string(m->szBackup) + FirstTriggerText(tp, e);\n"
      "  return true;\n"
      "}\n";
  faults = Faults(PlacesIn("launcher/dispatch/fileoverrides.cpp", bypass));
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("without CardTextWithEvent"), std::string::npos) << faults[0];

  const std::string sound =
      "bool BackupWildcard(MAPSTORUN* m, const THREADPARAM* tp, const EVENT_TRIGGER& e, int c) {\n"
      "  base::Substituted r = CardTextWithEvent(m->szBackup, \"*\", FirstTriggerText(tp, e), 0);\n"
      "  return r.ok;\n"
      "}\n";
  EXPECT_TRUE(Faults(PlacesIn("launcher/dispatch/fileoverrides.cpp", sound)).empty());
}

}  // namespace
