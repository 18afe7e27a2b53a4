// Property ids and map return codes are named, never written as numbers:
// a property of a platform object is set or read by its name in
// include/platform/vpiprops.h, and a run's return code is set or tested by
// its name in include/mapcodes.h. The scan reads the product's sources (not
// tests, benchmarks or fuzz harnesses): property calls in every folder, the
// places a run's code is set or tested in runtime/ and launcher/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/code_text.h"
#include "tests/support/testenv.h"

namespace fs = std::filesystem;

namespace {

// A property call whose id is a number ("vpiPropertySetInteger(map, 165,"),
// also one of two numbers chosen by a condition.
const std::regex kNumberedProperty(R"(vpiProperty\w+\([^,;]*,\s*(\w+\s*\?\s*)?\d+\s*[,:])");
// A run's code set or tested as a number: the run record's and the exit
// record's code fields, a parse's error, a failed start (0, success or no
// code yet, may stay a number).
const std::regex kNumberedCode(
    R"(\b(nReturn|wReturnCode|nReturnCode|wError)\s*(=|==|!=)\s*[1-9]\d*|FailStart\([^;]*,\s*\d+\s*,\s*(true|false)\s*\))");

// The line without a trailing // comment.
std::string Code(const std::string& line) {
  const size_t at = line.find("//");
  return at == std::string::npos ? line : line.substr(0, at);
}

bool NumberedProperty(const std::string& line) { return std::regex_search(Code(line), kNumberedProperty); }
bool NumberedCode(const std::string& line) { return std::regex_search(Code(line), kNumberedCode); }

// ---- values however written --------------------------------------------------
// The line scans above read one line as written. A number can also come in
// through a cast, another base, a sign, parentheses, a call split over lines,
// a comparison written the other way round or a compound assignment, or
// under a name of its own: a macro, a constant or an enumerator defined
// anywhere but the catalogues. The scan below reads the whole text and
// judges each value a property call or a code site is given.

// The text as the compiler reads it: continued lines joined, comments gone,
// string and character literals emptied.
std::string WithoutComments(const std::string& text) {
  return qrx::test::CodeText(text, qrx::test::Literals::kEmpty);
}

// Names given a fixed number outside the catalogues: "#define NAME 53",
// "constexpr int NAME = 53", "const int NAME{53}", and every enumerator.
std::set<std::string> NumberNames(const std::string& code) {
  std::set<std::string> names;
  static const std::regex define(R"(#\s*define\s+(\w+)\s+[(+\-\s]*(0[xXbB])?[0-9])");
  static const std::regex constant(
      R"(\b(constexpr|const)\b[^;={(),]*?\b(\w+)\s*(=|\{|\()\s*[(+\-\s]*(static_cast<[^>]*>\s*\(\s*)?(0[xXbB])?[0-9])");
  static const std::regex enumBody(R"(\benum\b[^{;]*\{([^}]*)\})");
  static const std::regex enumerator(R"((^|,)\s*([A-Za-z_]\w*))");
  for (std::sregex_iterator it(code.begin(), code.end(), define), end; it != end; ++it) names.insert((*it)[1]);
  for (std::sregex_iterator it(code.begin(), code.end(), constant), end; it != end; ++it) names.insert((*it)[2]);
  for (std::sregex_iterator it(code.begin(), code.end(), enumBody), end; it != end; ++it) {
    const std::string body = (*it)[1];
    for (std::sregex_iterator e(body.begin(), body.end(), enumerator), eend; e != eend; ++e) names.insert((*e)[2]);
  }
  return names;
}

// Whether an expression gives a number where a name belongs: a literal
// other than 0 in any base, or a name from `numbers`, standing as the value
// itself (through casts, signs, parentheses and the branches of a ?:), not
// inside a call's arguments or an index.
bool GivesANumber(const std::string& expr, const std::set<std::string>& numbers, bool zeroToo = false) {
  static const std::set<std::string> castWords = {"static_cast", "int", "long", "short", "unsigned", "char",
                                                  "WORD", "DWORD", "int16_t", "int32_t", "uint16_t", "uint32_t",
                                                  "size_t", "const_cast", "reinterpret_cast"};
  std::vector<bool> opaque;  // per open bracket: whether it holds a call's arguments or an index
  bool inOpaque = false;
  std::string last;  // the last word before a bracket
  for (size_t i = 0; i < expr.size();) {
    const char c = expr[i];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t e = i;
      while (e < expr.size() && (std::isalnum(static_cast<unsigned char>(expr[e])) || expr[e] == '_')) ++e;
      const std::string word = expr.substr(i, e - i);
      const bool member = i > 0 && (expr[i - 1] == '.' || (i > 1 && expr[i - 1] == '>' && expr[i - 2] == '-'));
      if (!inOpaque && !member && numbers.count(word) != 0) return true;
      last = word, i = e;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t e = i;
      while (e < expr.size() && (std::isalnum(static_cast<unsigned char>(expr[e])) || expr[e] == '\'')) ++e;
      std::string digits = expr.substr(i, e - i);
      const bool zero = !zeroToo && digits.find_first_not_of("0xXbBuUlL'") == std::string::npos;
      if (!inOpaque && !zero) return true;
      last.clear(), i = e;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      const bool call = c != '(' || (!last.empty() && castWords.count(last) == 0);
      opaque.push_back(call);
      inOpaque = inOpaque || call;
    } else if ((c == ')' || c == ']' || c == '}') && !opaque.empty()) {
      opaque.pop_back();
      inOpaque = false;
      for (const bool o : opaque) inOpaque = inOpaque || o;
    }
    if (!std::isspace(static_cast<unsigned char>(c)) && c != '<' && c != '>') last.clear();
    if (c == '>' && i + 1 < expr.size() && expr[i + 1] == '(') last = "static_cast";  // static_cast<T>(...)
    ++i;
  }
  return false;
}

// The expression that starts at `at` and runs to the end of its argument or
// statement: the first ',' ';' or unmatched ')' at its own depth.
std::string ExpressionAt(const std::string& code, size_t at, bool stopAtLogic) {
  int depth = 0;
  size_t i = at;
  for (; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    } else if (depth == 0 && (c == ',' || c == ';')) break;
    else if (stopAtLogic && depth == 0 && (code.compare(i, 2, "&&") == 0 || code.compare(i, 2, "||") == 0)) break;
  }
  return code.substr(at, i - at);
}

// A pattern that matches nothing, for scans a file does not get.
const std::regex kNever(R"([^\s\S])");

// The places in one source where a number stands for a property id or a
// run's code ("line 12: ..."). codes: whether to look at the code sites.
std::vector<std::string> NumbersWhereNamesBelong(const std::string& text, const std::set<std::string>& numbers,
                                                 bool codes, bool runHolders = false) {
  const std::string code = WithoutComments(text);
  std::vector<std::pair<size_t, std::string>> hits;
  static const std::regex property(R"(\bvpiProperty\w+\s*\()");
  for (std::sregex_iterator it(code.begin(), code.end(), property), end; it != end; ++it) {
    // The id is the second argument.
    const size_t open = static_cast<size_t>(it->position() + it->length());
    const std::string first = ExpressionAt(code, open, false);
    const size_t second = open + first.size();
    if (second >= code.size() || code[second] != ',') continue;
    const std::string id = ExpressionAt(code, second + 1, false);
    if (GivesANumber(id, numbers)) hits.emplace_back(it->position(), "property id " + id);
  }
  if (codes) {
    static const std::regex field(R"(\b(nReturn|wReturnCode|nReturnCode|wError)\s*(==|!=|[-+|&^]?=(?!=)))");
    for (std::sregex_iterator it(code.begin(), code.end(), field), end; it != end; ++it) {
      const std::string value = ExpressionAt(code, static_cast<size_t>(it->position() + it->length()), true);
      if (GivesANumber(value, numbers)) hits.emplace_back(it->position(), it->str() + value);
    }
    // A comparison written the other way round: "53 == x->nReturn".
    static const std::regex reversed(R"(([\w'()<>]+)\s*(==|!=)\s*[\w.>-]*?\b(nReturn|wReturnCode|nReturnCode|wError)\b)");
    for (std::sregex_iterator it(code.begin(), code.end(), reversed), end; it != end; ++it)
      if (GivesANumber((*it)[1].str(), numbers)) hits.emplace_back(it->position(), it->str());
    // The run's working code and result as the run driver and the card
    // clean-up carry them ("*working = result = 75"), in the folder of runs
    // from command strings; a declaration of a local of that name ("int
    // result = -1") is something else.
    static const std::regex holder(R"(\b(result|working)\s*(==|!=|[-+|&^]?=(?!=)))");
    for (std::sregex_iterator it(code.begin(), code.end(), runHolders ? holder : kNever), end; it != end; ++it) {
      size_t b = static_cast<size_t>(it->position());
      while (b > 0 && std::isspace(static_cast<unsigned char>(code[b - 1]))) --b;
      if (b > 0 && (std::isalnum(static_cast<unsigned char>(code[b - 1])) || code[b - 1] == '_' ||
                    code[b - 1] == '>' || code[b - 1] == '.'))
        continue;  // a declaration, or a member of something else
      const std::string value = ExpressionAt(code, static_cast<size_t>(it->position() + it->length()), true);
      if (GivesANumber(value, numbers)) hits.emplace_back(it->position(), it->str() + value);
    }
    // A code in hand or a fallback: "code != 0 ? code : 3".
    static const std::regex fallback(R"(\?\s*code\s*:)");
    for (std::sregex_iterator it(code.begin(), code.end(), fallback), end; it != end; ++it) {
      const std::string value = ExpressionAt(code, static_cast<size_t>(it->position() + it->length()), true);
      if (GivesANumber(value, numbers)) hits.emplace_back(it->position(), "? code : " + value);
    }
    // Adapter kinds are named too (include/runrecords.h, ADAPTER_*), 0 the
    // file adapter among them.
    static const std::regex kind(R"(\b(wAdapterType|wType)\s*(==|!=|=(?!=)))");
    for (std::sregex_iterator it(code.begin(), code.end(), kind), end; it != end; ++it) {
      const std::string value = ExpressionAt(code, static_cast<size_t>(it->position() + it->length()), true);
      if (GivesANumber(value, numbers, true)) hits.emplace_back(it->position(), it->str() + value);
    }
    static const std::regex failStart(R"(\bFailStart\s*\()");
    for (std::sregex_iterator it(code.begin(), code.end(), failStart), end; it != end; ++it) {
      size_t at = static_cast<size_t>(it->position() + it->length());
      for (int arg = 0; arg < 2 && at < code.size(); ++arg) at += ExpressionAt(code, at, false).size() + 1;
      const std::string value = ExpressionAt(code, at, false);
      // The declaration itself ("int code") names no value.
      if (value.find("int ") == std::string::npos && GivesANumber(value, numbers))
        hits.emplace_back(it->position(), "FailStart(..., " + value + ", ...)");
    }
  }
  std::sort(hits.begin(), hits.end());
  std::vector<std::string> found;
  size_t line = 1, pos = 0;
  for (const auto& [at, what] : hits) {
    for (; pos < at; ++pos) line += code[pos] == '\n';
    found.push_back("line " + std::to_string(line) + ": " + what);
  }
  return found;
}

bool Skipped(const fs::path& rel) {
  for (const auto& part : rel)
    if (part == "tests" || part == "bench" || part == "fuzz") return true;
  return false;
}

TEST(NamedCodes, NumbersWhereANameBelongsAreSeen) {
  const struct {
    const char* line;
    bool property, code;
  } cases[] = {
      {"if (vpiPropertySetInteger(j.hMapObj, 165, 0, 2) != 0)", true, false},
      {"vpiPropertySetInteger(a, source ? 331 : 332, 0, 1)", true, false},
      {"vpiPropertyGetInteger(static_cast<VPIOBJ>(c.rec->hAdapterObj), 300, 0, &kind)", true, false},
      {"vpiPropertySetInteger(map, VPI_P_MAP_TRACE_MODE, 0, 2)", false, false},
      {"vpiPropertySetInteger(a, source ? VPI_P_EXIT_READS : VPI_P_EXIT_WRITES, 0, 1)", false, false},
      {"FailStart(j, \"open audit failed\", 53, true);", false, true},
      {"FailStart(j, \"open audit failed\", kMapOpenAuditFail, true);", false, false},
      {"ep->nReturn = 138;", false, true},
      {"if (tp->wReturnCode == 30 && m->lpEngineResult)", false, true},
      {"req->wError = 70;", false, true},
      {"req->wError = kMapCmdLineMemFail;", false, false},
      {"ep->nReturn = 0;", false, false},
      {"// vpiPropertySetInteger(map, 165, 0, 2) in a comment", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NumberedProperty(c.line), c.property) << c.line;
    EXPECT_EQ(NumberedCode(c.line), c.code) << c.line;
  }
}

TEST(NamedCodes, NumbersHoweverWrittenAreSeen) {
  const std::string mine =
      "#define MY_TRACE 165\nconstexpr int kMyFail = 53;\nstatic const WORD kOther{0x35};\n"
      "enum Mine { kFirst = 50, kSecond };\n";
  const std::set<std::string> numbers = NumberNames(WithoutComments(mine));
  EXPECT_EQ(numbers, (std::set<std::string>{"MY_TRACE", "kMyFail", "kOther", "kFirst", "kSecond"}));
  const struct {
    const char* text;
    bool number;
  } cases[] = {
      {"vpiPropertySetInteger(map, 0xA5, 0, 2);", true},
      {"vpiPropertySetInteger(map, (int)165, 0, 2);", true},
      {"vpiPropertySetInteger(map, static_cast<int>(165), 0, 2);", true},
      {"vpiPropertySetInteger(map,\n    165, 0, 2);", true},
      {"vpiPropertySetInteger(map, /* the mode */ 165, 0, 2);", true},
      {"vpiPropertySetInteger(map, MY_TRACE, 0, 2);", true},
      {"vpiPropertySetInteger(map, a ? kFirst : kSecond, 0, 2);", true},
      {"ep->nReturn = 0x35;", true},
      {"ep->nReturn = 065;", true},
      {"ep->nReturn = (int)53;", true},
      {"ep->nReturn = static_cast<int>(53);", true},
      {"ep->nReturn = -1;", true},
      {"ep->nReturn = failed ? 53 : 0;", true},
      {"ep->nReturn |= 53;", true},
      {"if (53 == ep->nReturn) return;", true},
      {"if (ep->wReturnCode == 3'0) return;", true},
      {"ep->nReturn = kMyFail;", true},
      {"req->wError = kOther;", true},
      {"FailStart(j, \"open audit failed\", (53), true);", true},
      {"vpiPropertySetInteger(map, VPI_P_MAP_TRACE_MODE, 0, 2);", false},
      {"vpiPropertyGetInteger(obj, id, 0, &kind);", false},
      {"ep->nReturn = rc;", false},
      {"ep->nReturn = Compute(a, 2);", false},
      {"ep->nReturn = codes[3];", false},
      {"ep->nReturn = 0;", false},
      {"ep->nReturn = kMapOpenAuditFail;", false},
      {"if (ep->nReturn == 0 && n > 2) return;", false},
      {"void FailStart(Job& j, const char* detail, int code, bool unbook) {", false},
      {"// ep->nReturn = 53;", false},
      // The run's working code and result, a fallback code, adapter kinds.
      {"*result = rc.bSource ? 75 : 76;", true},
      {"*working = result = input ? 75 : 76;", true},
      {"if (*working == 0) *working = result = 76;", true},
      {"if (map == nullptr) return code != 0 ? code : 3;", true},
      {"if (c.wAdapterType != 0) continue;", true},
      {"if (io.wType == 5) return true;", true},
      {"*working = result = input ? kMapInputAdptFail : kMapOutputAdptFail;", false},
      {"if (map == nullptr) return code != 0 ? code : kMapOpenMapFailed;", false},
      {"if (io.wType == ADAPTER_FILE) continue;", false},
      {"int result = StartTriggers() ? 1 : 0;", false},
      {"if (*working == 0) return;", false},
      // A comment closed on a continued line hides nothing from the compiler.
      {"/* the code *\\\n/ ep->nReturn = 53;", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!NumbersWhereNamesBelong(c.text, numbers, true, true).empty(), c.number) << c.text;
}

TEST(NamedCodes, TheProductGivesNoNumberWhereANameBelongs) {
  const fs::path root = qrx::test::SourceDir();
  std::map<std::string, std::string> texts;
  for (const char* top : {"include", "sysio", "base", "platform", "runtime", "xmlcard", "adapters", "launcher",
                          "tools"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const fs::path rel = fs::relative(entry.path(), root);
      const std::string ext = rel.extension().string();
      if (!entry.is_regular_file() || Skipped(rel) || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
      texts[rel.generic_string()] = qrx::test::ReadFile(entry.path().string());
    }
  }
  // The catalogues: map return codes, property ids, the fixed results of
  // an exit, and the run records' kinds (adapter kinds among them).
  const std::set<std::string> catalogues = {"include/mapcodes.h", "include/platform/vpiprops.h",
                                            "include/exitparam.h", "include/runrecords.h"};
  std::set<std::string> catalogued;
  for (const std::string& c : catalogues)
    for (const std::string& n : NumberNames(WithoutComments(texts[c]))) catalogued.insert(n);
  EXPECT_GT(catalogued.size(), 50u) << "the catalogues define too few names";
  // Names with a number of their own, defined anywhere but the catalogues:
  // a header's for every file, a source's for itself.
  std::set<std::string> shared;
  std::map<std::string, std::set<std::string>> own;
  for (const auto& [rel, text] : texts) {
    if (catalogues.count(rel) != 0) continue;
    for (const std::string& n : NumberNames(WithoutComments(text)))
      if (catalogued.count(n) == 0) (fs::path(rel).extension() == ".h" ? shared : own[rel]).insert(n);
  }
  std::string found;
  for (const auto& [rel, text] : texts) {
    const bool codes = rel.rfind("runtime/", 0) == 0 || rel.rfind("launcher/", 0) == 0;
    std::set<std::string> numbers = shared;
    numbers.insert(own[rel].begin(), own[rel].end());
    const bool runHolders = rel.rfind("runtime/commandrun/", 0) == 0;
    for (const std::string& f : NumbersWhereNamesBelong(text, numbers, codes, runHolders))
      found += "\n  " + rel + ": " + f;
  }
  EXPECT_TRUE(found.empty()) << "numbers where a property or a run's code is named "
                                "(include/platform/vpiprops.h, include/mapcodes.h):"
                             << found;
}

TEST(NamedCodes, TheProductNamesEveryPropertyAndRunCode) {
  const fs::path root = qrx::test::SourceDir();
  std::string found;
  int files = 0;
  for (const char* top : {"include", "sysio", "base", "platform", "runtime", "xmlcard", "adapters", "launcher",
                          "tools"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const fs::path rel = fs::relative(entry.path(), root);
      // The runtime's published headers (include/runtime/) are the runtime's.
      const std::string owner = rel.begin()->string() == "include" && std::next(rel.begin()) != rel.end()
                                    ? std::next(rel.begin())->string()
                                    : rel.begin()->string();
      const bool codes = owner == "runtime" || owner == "launcher";
      const std::string ext = rel.extension().string();
      if (!entry.is_regular_file() || Skipped(rel) || (ext != ".cpp" && ext != ".h")) continue;
      ++files;
      std::ifstream in(entry.path());
      int n = 0;
      for (std::string line; std::getline(in, line);) {
        ++n;
        if (NumberedProperty(line) || (codes && NumberedCode(line)))
          found += "\n  " + rel.string() + ":" + std::to_string(n) + ": " + line;
      }
    }
  }
  EXPECT_GT(files, 300) << "the scan read too few files to be looking at the product";
  EXPECT_TRUE(found.empty()) << "numbers where a property or a run's code is named "
                                "(include/platform/vpiprops.h, include/mapcodes.h):"
                             << found;
}

}  // namespace
