// Property ids and map return codes are named, never written as numbers:
// a property of a platform object is set or read by its name in
// include/platform/vpiprops.h, and a run's return code is set or tested by
// its name in include/mapcodes.h. The scan reads the product's sources (not
// tests, benchmarks or fuzz harnesses): property calls in every folder, the
// places a run's code is set or tested in runtime/ and launcher/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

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
