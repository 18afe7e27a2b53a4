// A test program that starts the server on a copy of the example home the
// build writes (examples/home in the build folder, its system file made by
// qslwrite) is built after that home: built alone (`cmake --build build
// --target <it>`), it finds the home whole. The order is read from
// build.ninja, following the build's phony targets, so a dependency that was
// never made (one declared under `if(TARGET ...)` before the home's folder
// was added, which CMake reads as false) is caught for every program that
// copies the home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testenv.h"

namespace {

namespace fs = std::filesystem;

// Every output of build.ninja with all it waits for (explicit, implicit and
// order-only inputs alike).
using Graph = std::map<std::string, std::vector<std::string>>;

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;)
    if (w != "|" && w != "||" && w != "|@") words.push_back(w);
  return words;
}

Graph ReadEdges(const std::string& ninja) {
  Graph g;
  std::istringstream in(ninja);
  std::string line, statement;
  while (std::getline(in, line)) {
    // A statement goes on over lines that end in '$'.
    if (!line.empty() && line.back() == '$') {
      statement += line.substr(0, line.size() - 1) + " ";
      continue;
    }
    statement += line;
    if (statement.rfind("build ", 0) == 0) {
      const size_t colon = statement.find(": ");
      if (colon != std::string::npos) {
        std::vector<std::string> inputs = Words(statement.substr(colon + 2));
        if (!inputs.empty()) inputs.erase(inputs.begin());  // the rule
        for (const std::string& out : Words(statement.substr(6, colon - 6)))
          if (out != "|") g[out] = inputs;
      }
    }
    statement.clear();
  }
  return g;
}

bool Reaches(const Graph& g, const std::string& from, const std::string& to) {
  std::set<std::string> seen{from};
  std::deque<std::string> next{from};
  while (!next.empty()) {
    const std::string at = next.front();
    next.pop_front();
    if (at == to) return true;
    const auto it = g.find(at);
    if (it == g.end()) continue;
    for (const std::string& in : it->second)
      if (seen.insert(in).second) next.push_back(in);
  }
  return false;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The programs (bin/...) that compile `source` (a path from the source root).
std::vector<std::string> ProgramsOf(const Graph& g, const std::string& source) {
  std::set<std::string> objects;
  for (const auto& [out, ins] : g)
    if (EndsWith(out, ".o"))
      for (const std::string& in : ins)
        if (EndsWith(in, "/" + source)) objects.insert(out);
  std::vector<std::string> programs;
  for (const auto& [out, ins] : g)
    if (out.rfind("bin/", 0) == 0)
      for (const std::string& in : ins)
        if (objects.count(in)) {
          programs.push_back(out);
          break;
        }
  return programs;
}

TEST(BuildOrder, ProgramsThatCopyTheExampleHomeAreBuiltAfterIt) {
  const char* build = std::getenv("QRX_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::string ninja = qrx::test::ReadFile(std::string(build) + "/build.ninja");
  ASSERT_FALSE(ninja.empty()) << "no build.ninja in " << build << ": the order is read from a Ninja build";
  const Graph g = ReadEdges(ninja);
  // What the home's command writes.
  const std::string home = "examples/home/systems/example.qsl";
  ASSERT_TRUE(g.count(home)) << "build.ninja makes no " << home;
  // The sources that name the example home (spelt in two pieces here, so
  // that this file is not one of them).
  const std::string names = std::string("/examples") + "/home";
  const fs::path root = qrx::test::SourceDir();
  std::vector<std::string> sources;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == ".git" || name.rfind("build", 0) == 0)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().extension() == ".cpp" &&
        qrx::test::ReadFile(it->path().string()).find(names) != std::string::npos)
      sources.push_back(fs::relative(it->path(), root).string());
  }
  ASSERT_GE(sources.size(), 4u) << "too few sources found that copy the example home";
  for (const std::string& source : sources) {
    const std::vector<std::string> programs = ProgramsOf(g, source);
    EXPECT_FALSE(programs.empty()) << "no program of build.ninja compiles " << source;
    for (const std::string& program : programs)
      EXPECT_TRUE(Reaches(g, program, home)) << program << " (" << source << ") is not built after " << home;
  }
}

}  // namespace
