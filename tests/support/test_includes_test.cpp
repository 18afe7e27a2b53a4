// Keeps test helpers where their users can share them: a test source (a file
// under a tests/, fuzz/ or bench/ folder) may include the test headers of its
// own top folder and those of tests/support, never the tests/ headers of
// another top folder. A helper that a second top folder needs moves to
// tests/support, so that no folder's tests depend on another folder's.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

namespace fs = std::filesystem;

namespace {

bool HasPart(const fs::path& rel, const char* name) {
  for (const auto& part : rel)
    if (part == name) return true;
  return false;
}

std::string TopFolder(const fs::path& rel) { return rel.begin()->string(); }

// Test programs: the tests/ folders (tests/support among them), fuzz
// targets and benchmarks.
bool IsTestSource(const fs::path& rel) {
  const std::string ext = rel.extension().string();
  if (ext != ".cpp" && ext != ".cc" && ext != ".c" && ext != ".h" && ext != ".hpp") return false;
  return HasPart(rel, "tests") || HasPart(rel, "fuzz") || TopFolder(rel) == "bench";
}

// True when `includer` may include `header` (both relative to the source
// root): anything that is not a tests/ header, a header of tests/support, or
// a tests/ header of the includer's own top folder.
bool MayInclude(const fs::path& includer, const fs::path& header) {
  if (!HasPart(header, "tests")) return true;
  if (TopFolder(header) == "tests") return true;
  return TopFolder(header) == TopFolder(includer);
}

// The file an #include "..." names, relative to the root: looked for beside
// the includer, then from the root and from include/, as the build's include
// paths do. Empty when none of them holds it (a header found through a
// target's own include folder, never a tests/ one).
fs::path Resolve(const fs::path& root, const fs::path& includerRel, const std::string& name) {
  for (const fs::path& base : {root / includerRel.parent_path(), root, root / "include"}) {
    std::error_code ec;
    const fs::path found = fs::weakly_canonical(base / name, ec);
    if (!ec && fs::is_regular_file(found, ec)) return fs::relative(found, fs::canonical(root));
  }
  return {};
}

// A build tree or the repository's own data is no source.
bool SkippedFolder(const fs::directory_entry& dir) {
  const std::string name = dir.path().filename().string();
  return name.empty() || name[0] == '.' || fs::exists(dir.path() / "CMakeCache.txt");
}

struct Scan {
  int sources = 0;             // test sources read
  int supportIncludes = 0;     // includes of tests/support headers seen
  std::vector<std::string> crossings;  // "file:line includes header"
};

Scan ScanTree(const fs::path& root) {
  static const std::regex includeLine(R"(^\s*#\s*include\s*"([^"]+)\")");
  Scan scan;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) {
      if (SkippedFolder(*it)) it.disable_recursion_pending();
      continue;
    }
    const fs::path rel = fs::relative(it->path(), root);
    if (!it->is_regular_file() || !IsTestSource(rel)) continue;
    ++scan.sources;
    std::ifstream in(it->path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      std::smatch m;
      if (line.find("include") == std::string::npos || !std::regex_search(line, m, includeLine)) continue;
      const fs::path header = Resolve(root, rel, m[1].str());
      if (header.empty()) continue;
      if (TopFolder(header) == "tests") ++scan.supportIncludes;
      if (!MayInclude(rel, header))
        scan.crossings.push_back(rel.string() + ":" + std::to_string(n) + " includes " + header.string());
    }
  }
  return scan;
}

}  // namespace

TEST(TestIncludes, TheRuleByCase) {
  struct Case {
    const char* includer;
    const char* header;
    bool allowed;
  } cases[] = {
      {"adapters/queue/tests/kxs_watch_test.cpp", "tests/support/kx/kx_daemon.h", true},
      {"adapters/socket/tests/map_cards_test.cpp", "adapters/email/tests/x.h", true},  // same top folder
      {"launcher/monitor/tests/a_test.cpp", "launcher/tests/b.h", true},
      {"launcher/tests/a_test.cpp", "launcher/core/cardtext.h", true},  // not a test header
      {"adapters/queue/tests/kxs_launcher_test.cpp", "launcher/tests/launcher_home.h", false},
      {"runtime/adapters/tests/mail_cards_test.cpp", "adapters/email/tests/pop3_peers.h", false},
      {"bench/kx/kx_watch_bench.cpp", "platform/kx/tests/kx_daemon.h", false},
      {"platform/qdq/fuzz/driver.cpp", "tools/qtsmaker/tests/qts_runner.h", false},
      {"tests/support/launcher/launcher_home.h", "launcher/tests/b.h", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MayInclude(c.includer, c.header), c.allowed) << c.includer << " -> " << c.header;
}

TEST(TestIncludes, NoTestSourceReachesIntoAnotherTopFoldersTests) {
  const fs::path root = fs::canonical(qrx::test::SourceDir());
  const Scan scan = ScanTree(root);
  // The walk saw the tree: many test sources, and the shared helpers resolved.
  ASSERT_GT(scan.sources, 100) << root;
  ASSERT_GT(scan.supportIncludes, 100) << root;
  std::ostringstream list;
  for (const auto& c : scan.crossings) list << "\n  " << c;
  EXPECT_TRUE(scan.crossings.empty())
      << "test sources include another top folder's test helpers; move each helper to tests/support:"
      << list.str();
}
