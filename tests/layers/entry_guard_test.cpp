// Every exported entry of the folders below runs its body through the entry
// guard (base/entryguard.h, or a folder's own wrapper on it), so that no
// exception leaves a library for the runtime or the event server that
// called it. An entry that cannot throw (no allocation, no call that
// throws) may go unguarded, but only by name in kNonThrowing: a new entry
// that forgets its guard fails this test.
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/code_text.h"
#include "tests/support/testenv.h"

namespace fs = std::filesystem;

namespace {

// Folders whose exported functions are entries the runtime or the server
// calls by name.
const char* const kFolders[] = {"adapters/socket"};

// Entries that may go unguarded: each only formats into a caller's buffer
// or returns a constant.
const std::set<std::string> kNonThrowing = {
    "IsSameResource", "PauseAdapter", "ContinueAdapter", "gettimestring", "printIPv6",
    "determineIPtype",
};

// What marks a body as guarded.
const std::regex kGuard(R"(\b(EntryGuard|GuardEntry)\s*\(|\bGuarded\s*<)");

bool Skipped(const fs::path& p) {
  for (const auto& part : p)
    if (part == "tests" || part == "bench" || part == "fuzz") return true;
  return false;
}

// The sources of the folders, as the compiler reads them (no comments, no
// literal contents), by path relative to the source folder.
std::map<std::string, std::string> Sources() {
  std::map<std::string, std::string> out;
  const fs::path root = qrx::test::SourceDir();
  for (const char* folder : kFolders) {
    for (const auto& e : fs::recursive_directory_iterator(root / folder)) {
      const fs::path rel = fs::relative(e.path(), root);
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || Skipped(rel) || (ext != ".cpp" && ext != ".h")) continue;
      out[rel.string()] = qrx::test::CodeText(qrx::test::ReadFile(e.path().string()),
                                              qrx::test::Literals::kEmpty);
    }
  }
  return out;
}

// The body of the definition starting at the '{' at `open`.
std::string Body(const std::string& text, size_t open) {
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return text.substr(open, i - open + 1);
  }
  return text.substr(open);
}

struct Entry {
  std::string file;
  std::string body;
};

// Every exported function definition: QRX_EXPORT, a return type, a name,
// its parameters and an opening brace.
std::map<std::string, Entry> ExportedDefinitions(const std::map<std::string, std::string>& sources) {
  static const std::regex def(
      R"(QRX_EXPORT\s+(?:extern\s+)?[A-Za-z_][\w:]*(?:\s*\*)*\s+\**\s*(\w+)\s*\(([^;{}()]|\([^()]*\))*\)\s*(?:noexcept\s*)?\{)");
  std::map<std::string, Entry> out;
  for (const auto& [file, text] : sources) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), def); it != std::sregex_iterator(); ++it) {
      const size_t open = size_t(it->position(0) + it->length(0) - 1);
      out[(*it)[1].str()] = Entry{file, Body(text, open)};
    }
  }
  return out;
}

TEST(EntryGuard, EveryExportedEntryIsGuardedOrKnownNotToThrow) {
  const auto entries = ExportedDefinitions(Sources());
  // The scan sees the entries it is about: a pattern that found none (or
  // only a few) would pass whatever the sources say.
  ASSERT_GE(entries.size(), 15u);
  for (const char* name : {"ValidateCommand", "Get", "Put", "InitializeAdapter", "ShutdownAdapter"})
    EXPECT_EQ(entries.count(name), 1u) << name << " not found by the scan";
  for (const auto& [name, e] : entries) {
    const bool guarded = std::regex_search(e.body, kGuard);
    if (kNonThrowing.count(name) != 0) {
      EXPECT_FALSE(guarded) << name << " (" << e.file << ") is guarded: take it off kNonThrowing";
      continue;
    }
    EXPECT_TRUE(guarded) << name << " (" << e.file
                         << ") is exported but its body does not run through the entry guard";
  }
  for (const std::string& name : kNonThrowing)
    EXPECT_EQ(entries.count(name), 1u) << name << " is listed as not throwing but is no exported entry";
}

// The runtime's entries that are no QRX_EXPORT definitions: the run API and
// the one caller of user exit libraries run guarded, and no other runtime
// source calls an exit function it found in the table itself.
TEST(EntryGuard, RuntimeRunEntriesAndExitCallsAreGuarded) {
  const fs::path root = qrx::test::SourceDir();
  struct Case {
    const char* file;
    const char* name;
  } cases[] = {{"runtime/commandrun/rundriver.cpp", "RunMap"},
               {"runtime/hostapi/callrun.cpp", "CallRunMap"},
               {"runtime/exits/exitlib.cpp", "CallExitFunction"}};
  for (const Case& c : cases) {
    const std::string text = qrx::test::CodeText(qrx::test::ReadFile((root / c.file).string()),
                                                 qrx::test::Literals::kEmpty);
    const std::regex def(std::string(R"(extern\s*"\s*"\s*[\w:]+\s+)") + c.name + R"(\s*\([^;{]*\)\s*\{)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, def)) << c.name << " not found in " << c.file;
    EXPECT_TRUE(std::regex_search(Body(text, size_t(m.position(0) + m.length(0) - 1)), kGuard)) << c.name;
  }
  // A direct call of a table function: "fn(ep)", "fn(&ep)", "lpfnExit(".
  const std::regex direct(R"(\b(fn|lpfnExit)\s*\(\s*&?\s*ep\s*\))");
  for (const auto& e : fs::recursive_directory_iterator(root / "runtime")) {
    const fs::path rel = fs::relative(e.path(), root);
    if (!e.is_regular_file() || Skipped(rel) || e.path().extension() != ".cpp") continue;
    if (rel == "runtime/exits/exitlib.cpp") continue;
    const std::string text =
        qrx::test::CodeText(qrx::test::ReadFile(e.path().string()), qrx::test::Literals::kEmpty);
    EXPECT_FALSE(std::regex_search(text, direct)) << rel << " calls an exit function without CallExitFunction";
  }
}

// The scan itself: a guarded and an unguarded definition are told apart.
TEST(EntryGuard, TheScanTellsAGuardedBodyFromAPlainOne) {
  const std::map<std::string, std::string> sources = {
      {"a.cpp",
       "QRX_EXPORT int Plain(EXITPARAM* ep) { return Work(ep); }\n"
       "QRX_EXPORT char* Named(const unsigned char* a, char* out) {\n  return out;\n}\n"
       "QRX_EXPORT int Wrapped(EXITPARAM* ep) { return EntryGuard(ep, \"\", [ep] { return Work(ep); }); }\n"
       "QRX_EXPORT int Declared(EXITPARAM* ep);\n"}};
  const auto entries = ExportedDefinitions(sources);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_FALSE(std::regex_search(entries.at("Plain").body, kGuard));
  EXPECT_FALSE(std::regex_search(entries.at("Named").body, kGuard));
  EXPECT_TRUE(std::regex_search(entries.at("Wrapped").body, kGuard));
}

}  // namespace
