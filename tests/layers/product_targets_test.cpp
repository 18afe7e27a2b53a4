// Keeps the product's build inside what its gates look at. The direct-call
// test, the layer test and clang-tidy judge a source by its path: a file in a
// product folder is product code, a file under tests/, bench/ or fuzz/ is
// not. That holds only while every target of the product (any target defined
// in a product folder that is no test, benchmark or fuzz driver):
//   - compiles only sources that lie in a product folder of the tree, outside
//     tests/, bench/ and fuzz/: never a generated file, a file outside the
//     tree or a test's helper, which no gate would read;
//   - lists no machine code (assembly, prebuilt objects or libraries) among
//     its sources, and compiles no test target's objects;
//   - links no test target, no prebuilt library kept in the tree, and asks the
//     linker for no alias of a symbol (--defsym, --wrap, a linker script), by
//     which a call would go by another name past the object scan;
//   - is checked by clang-tidy exactly as the build says (its own
//     <lang>_CLANG_TIDY is the build's, never switched off or replaced).
// The facts come from the build: compile_commands.json (what each target
// really compiles) and layer_edges/targets.txt (cmake/QrxTargetEdges.cmake).
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

namespace fs = std::filesystem;

namespace {

const std::set<std::string> kProductFolders = {"include", "sysio",    "base",     "platform", "runtime",
                                               "xmlcard", "adapters", "launcher", "tools"};

bool InTestFolder(const fs::path& rel) {
  for (const auto& part : rel)
    if (part == "tests" || part == "bench" || part == "fuzz") return true;
  return false;
}

// Whether rel (relative to the source root) is a product file or folder.
bool ProductPath(const fs::path& rel) {
  return !rel.empty() && *rel.begin() != ".." && kProductFolders.count(rel.begin()->string()) != 0 &&
         !InTestFolder(rel);
}

struct TargetFacts {
  fs::path folder;  // relative to the source root
  std::string type;
  bool testOnly = false;
  std::vector<std::string> links, sources;  // sources: its own and those it hands on
  std::map<std::string, std::pair<bool, std::string>> tidy;  // per language: set, value
};

struct Build {
  std::map<std::string, TargetFacts> targets;
  std::map<std::string, std::pair<bool, std::string>> tidy;  // the build's, per language
};

Build ReadBuild(const std::string& text, const fs::path& root) {
  Build b;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    while (f.size() < 5) f.emplace_back();
    if (f[0] == "G") {
      b.tidy[f[1]] = {f[2] == "1", f[3]};
      continue;
    }
    TargetFacts& t = b.targets[f[1]];
    if (f[0] == "T") t.folder = fs::path(f[2]).lexically_relative(root);
    else if (f[0] == "L") t.links.push_back(f[2]);
    else if (f[0] == "S" || f[0] == "I") t.sources.push_back(f[2]);
    else if (f[0] == "K") t.type = f[2], t.testOnly = f[3] == "1";
    else if (f[0] == "Y") t.tidy[f[2]] = {f[3] == "1", f[4]};
  }
  return b;
}

bool IsProduct(const TargetFacts& t) {
  if (t.testOnly || !ProductPath(t.folder)) return false;
  for (const std::string& l : t.links)
    if (l.find("GTest::") != std::string::npos || l.find("benchmark::") != std::string::npos) return false;
  return true;
}

// Each compiled file with the target whose objects it makes:
// "<dir>/CMakeFiles/<target>.dir/..." in its -o.
std::vector<std::pair<std::string, std::string>> Compiled(const std::string& json) {
  std::vector<std::pair<std::string, std::string>> out;
  static const std::regex file(R"re("file"\s*:\s*"([^"]*)")re");
  static const std::regex object(R"re(\s-o\s+(\S*/)?CMakeFiles/([^/\s]+)\.dir/)re");
  std::string command;
  for (size_t at = 0; (at = json.find('{', at)) != std::string::npos;) {
    const size_t end = json.find('}', at);
    const std::string entry = json.substr(at, end - at);
    at = end;
    std::smatch f, o;
    if (std::regex_search(entry, f, file) && std::regex_search(entry, o, object))
      out.emplace_back(o[2].str(), f[1].str());
  }
  return out;
}

// What a product target does that its gates would not see, one line each.
std::vector<std::string> Findings(const Build& b, const std::vector<std::pair<std::string, std::string>>& compiled,
                                  const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& [target, file] : compiled) {
    const auto t = b.targets.find(target);
    if (t == b.targets.end() || !IsProduct(t->second)) continue;
    const fs::path rel = fs::path(file).lexically_normal().lexically_relative(root);
    if (!ProductPath(rel))
      found.push_back(target + " compiles " + file + ", which lies outside the product's folders");
  }
  static const std::regex code(R"(\.(cpp|cc|c|h|hpp)$)");
  static const std::regex objects(R"(^\$<TARGET_OBJECTS:([^>]+)>$)");
  // Linker options that give a symbol another name or read commands from a
  // file (where such an option could hide).
  static const std::regex alias(R"((^|[,\s=:])(--defsym|--wrap|-T|--script|--just-symbols|-R|@))");
  static const std::set<std::string> compiledTypes = {"STATIC_LIBRARY", "SHARED_LIBRARY", "MODULE_LIBRARY",
                                                       "OBJECT_LIBRARY", "EXECUTABLE"};
  for (const auto& [name, t] : b.targets) {
    if (!IsProduct(t)) continue;
    for (const std::string& s : t.sources) {
      std::smatch m;
      if (std::regex_match(s, m, objects)) {
        const auto d = b.targets.find(m[1].str());
        if (d != b.targets.end() && !IsProduct(d->second))
          found.push_back(name + " compiles in the objects of " + m[1].str() + ", which is no product target");
      } else if (!std::regex_search(s, code)) {
        found.push_back(name + " lists " + s + ", which is no C or C++ source the gates read");
      }
    }
    for (const std::string& l : t.links) {
      const auto d = b.targets.find(l);
      if (d != b.targets.end() && !IsProduct(d->second) && d->second.type != "INTERFACE_LIBRARY" &&
          !d->second.folder.empty())
        found.push_back(name + " links " + l + ", which is no product target");
      const fs::path rel = fs::path(l).lexically_normal().lexically_relative(root);
      if (fs::path(l).is_absolute() && !rel.empty() && *rel.begin() != "..")
        found.push_back(name + " links " + l + ", a library kept in the tree rather than built from it");
      static const std::regex object(R"(\.(o|obj)$)");
      if (fs::path(l).is_absolute() && std::regex_search(l, object))
        found.push_back(name + " links the object " + l + ", which no gate reads");
      // "::@..." marks where CMake met a link item; it names nothing.
      if (l.rfind("::@", 0) != 0 && std::regex_search(l, alias)) found.push_back(name + " asks the linker for " + l);
    }
    if (compiledTypes.count(t.type) == 0) continue;
    for (const char* lang : {"CXX", "C"}) {
      const auto own = t.tidy.find(lang);
      const auto all = b.tidy.find(lang);
      const std::pair<bool, std::string> none{false, ""};
      if ((own == t.tidy.end() ? none : own->second) != (all == b.tidy.end() ? none : all->second))
        found.push_back(name + " sets its own " + lang + "_CLANG_TIDY");
    }
  }
  return found;
}

std::string Lines(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += "\n  " + x;
  return s;
}

// Each way a product target could take code past the gates, planted in a
// made-up build, and the same targets without it.
TEST(ProductTargets, PlantedTargetsThatHideCodeFromTheGatesAreCaught) {
  const fs::path root = "/src";
  const std::string base =
      "T\tqrxlauncher\t/src/launcher\nK\tqrxlauncher\tSTATIC_LIBRARY\t0\n"
      "S\tqrxlauncher\tmain.cpp\nL\tqrxlauncher\tqrxruntime\n"
      "T\tqrxruntime\t/src/runtime\nK\tqrxruntime\tSTATIC_LIBRARY\t0\n"
      "T\tlauncher_test\t/src/launcher/tests\nK\tlauncher_test\tEXECUTABLE\t1\n"
      "T\tdb_test\t/src/platform/db\nK\tdb_test\tEXECUTABLE\t1\nL\tdb_test\tGTest::gtest\n"
      "T\thelpers\t/src/launcher/tests\nK\thelpers\tOBJECT_LIBRARY\t0\n"
      "G\tCXX\t0\t\nG\tC\t0\t\n";
  const std::string fine = R"([{"file": "/src/launcher/main.cpp", "command": "g++ -o launcher/CMakeFiles/qrxlauncher.dir/main.cpp.o -c /src/launcher/main.cpp"},
{"file": "/src/platform/db/tests/db_test.cpp", "command": "g++ -o platform/db/CMakeFiles/db_test.dir/tests/db_test.cpp.o -c x"}])";
  auto entry = [](const std::string& target, const std::string& file) {
    return R"({"file": ")" + file + R"(", "command": "g++ -o launcher/CMakeFiles/)" + target + R"(.dir/x.o -c y"})";
  };
  struct Case {
    const char* what;
    std::string lines, json;
  } cases[] = {
      {"a test's helper compiled into the product", "S\tqrxlauncher\ttests/helper.cpp\n",
       "[" + entry("qrxlauncher", "/src/launcher/tests/helper.cpp") + "]"},
      {"a source from a folder no gate scans", "", "[" + entry("qrxlauncher", "/src/examples/x.cpp") + "]"},
      {"a generated source in the build folder", "", "[" + entry("qrxlauncher", "/src/build/launcher/gen.cpp") + "]"},
      {"a source outside the tree", "", "[" + entry("qrxlauncher", "/tmp/elsewhere.cpp") + "]"},
      {"a source handed on by an interface library", "", "[" + entry("qrxlauncher", "/src/launcher/fuzz/x.cpp") + "]"},
      {"an assembly source", "S\tqrxlauncher\tfast.S\n", ""},
      {"a prebuilt object", "S\tqrxlauncher\t/src/launcher/blob.o\n", ""},
      {"a test target's objects", "S\tqrxlauncher\t$<TARGET_OBJECTS:helpers>\n", ""},
      {"a test target linked", "L\tqrxlauncher\tdb_test\n", ""},
      {"a prebuilt library in the tree", "L\tqrxlauncher\t/src/launcher/libfast.a\n", ""},
      {"a symbol aliased by the linker", "L\tqrxlauncher\t-Wl,--defsym=my_open=open\n", ""},
      {"a call wrapped by the linker", "L\tqrxlauncher\tLINKER:--wrap=open\n", ""},
      {"linker options read from a file", "L\tqrxlauncher\t-Wl,@/src/launcher/opts.txt\n", ""},
      {"clang-tidy switched off for a target", "Y\tqrxlauncher\tCXX\t1\t\n", ""},
  };
  EXPECT_EQ(Lines(Findings(ReadBuild(base, root), Compiled(fine), root)), "");
  for (const Case& c : cases) {
    const std::vector<std::string> f =
        Findings(ReadBuild(base + c.lines, root), Compiled(c.json.empty() ? fine : c.json), root);
    EXPECT_FALSE(f.empty()) << c.what;
  }
  // With clang-tidy on for the build, every product target carries it.
  const std::string tidy = "G\tCXX\t1\t/src/cmake/tidy-product.sh;/src;clang-tidy\n";
  EXPECT_FALSE(Findings(ReadBuild(base + tidy, root), Compiled(fine), root).empty())
      << "a product target that lost the build's clang-tidy";
  EXPECT_EQ(Lines(Findings(ReadBuild(base + tidy + "Y\tqrxlauncher\tCXX\t1\t/src/cmake/tidy-product.sh;/src;clang-tidy\n"
                                                 "Y\tqrxruntime\tCXX\t1\t/src/cmake/tidy-product.sh;/src;clang-tidy\n",
                                     root),
                           Compiled(fine), root)),
            "");
}

TEST(ProductTargets, TheProductKeepsItsCodeWhereTheGatesLook) {
  const fs::path root = qrx::test::SourceDir();
  const char* build = std::getenv("QRX_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::string json = qrx::test::ReadFile(std::string(build) + "/compile_commands.json");
  const std::string text = qrx::test::ReadFile(std::string(build) + "/layer_edges/targets.txt");
  ASSERT_FALSE(json.empty() || text.empty()) << "no compile_commands.json or layer_edges/targets.txt in " << build;
  const Build b = ReadBuild(text, root);
  const auto compiled = Compiled(json);
  int product = 0;
  for (const auto& [name, t] : b.targets) product += IsProduct(t);
  EXPECT_GT(product, 20) << "too few product targets: the build's target list is not this product's";
  EXPECT_GT(compiled.size(), 500u) << "too few compiled files";
  EXPECT_TRUE(b.targets.count("launcher") && IsProduct(b.targets.at("launcher")));
  EXPECT_FALSE(b.targets.count("layer_edges_test") && IsProduct(b.targets.at("layer_edges_test")));
  EXPECT_EQ(Lines(Findings(b, compiled, root)), "") << "(the product must stay where its gates look)";
}

}  // namespace
