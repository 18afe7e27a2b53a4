// Keeps every file opened by an outside name on the opener: lists the
// product sources that open files directly (open, open64, openat, creat,
// fopen, fopen64, and file streams of a path) and fails for any source that
// is not on the short list below, each entry with the reason it may.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

namespace fs = std::filesystem;

namespace {

// Product folders scanned. tests/, bench/ and fuzz/ folders hold test
// programs, not the product, and are skipped.
const char* const kFolders[] = {"runtime", "launcher", "adapters", "platform",
                                "tools",   "xmlcard",  "sysio"};

// Sources that may open files directly, and why.
const std::map<std::string, std::string>& Allowed() {
  static const std::map<std::string, std::string> list = {
      {"sysio/opener.cpp", "the opener itself"},
      {"sysio/folder.cpp", "path operations relative to a folder opened once, the folder itself opened there"},
      {"sysio/atomic_write.cpp",
       "whole-file replacement: its own temporary beside the target, created exclusively without "
       "following links, and the folder opened only to sync it"},
      {"runtime/cardio/tavrio_open.cpp",
       "card data: output shadows and work files are the server's own names in its own folders, "
       "and watched inputs are read only when they are still the event's file"},
      {"runtime/exits/adapterio.cpp", "card data: the file an adapter hands back with a card's data"},
      {"runtime/exits/rulefuncs.cpp", "card data that map rules read"},
      {"runtime/commandrun/foldersync.cpp", "a folder opened only to sync it"},
      {"runtime/foundation/fatalsignal.cpp",
       "the crash report, written from a signal handler where only async-signal-safe calls may run"},
      {"runtime/foundation/stacktrace.cpp",
       "the crash log, written from a signal handler and a forked child, async-signal-safe calls only"},
      {"launcher/monitor/statusfifo.cpp",
       "status FIFOs in the server's data folder: pipes by design, opened without waiting or links"},
      {"launcher/lifecycle/homelock.cpp", "the home's own lock file, <home>/.launcherLock"},
      {"adapters/common/tavriobuf.cpp", "card data: a data file an adapter copies into its buffer"},
      {"platform/qrixpi/lcreat.cpp", "_lcreat: the platform call that creates its caller's data file"},
      {"platform/qrixpi/objstreams.cpp", "file streams over card data for adapters"},
      {"platform/kx/kxqmd.cpp", "the queue manager daemon's own lock file in its own folder"},
      {"platform/kx/engine.cpp", "the queue manager's own queue definitions in its own folder"},
      {"platform/tavrrmgr/writer_probe.cpp",
       "watched inputs, probed without waiting, links refused unless the watch follows them"},
      {"tools/qslwrite/qslwrite.cpp", "a user's tool: reads a description with its user's own rights"},
  };
  return list;
}

bool Skipped(const fs::path& rel) {
  for (const auto& part : rel)
    if (part == "tests" || part == "bench" || part == "fuzz") return true;
  const std::string ext = rel.extension().string();
  return ext != ".cpp" && ext != ".cc" && ext != ".c" && ext != ".h" && ext != ".hpp";
}

// The text without comments and string literals, so that a comment saying
// "open(" or a message quoting it is not taken for a call.
std::string CodeOnly(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  enum { kCode, kLine, kBlock, kString, kChar } state = kCode;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i], next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (state) {
      case kCode:
        if (c == '/' && next == '/') state = kLine, ++i;
        else if (c == '/' && next == '*') state = kBlock, ++i;
        else if (c == '"') state = kString, out += ' ';
        else if (c == '\'') state = kChar, out += ' ';
        else out += c;
        break;
      case kLine:
        if (c == '\n') state = kCode, out += c;
        break;
      case kBlock:
        if (c == '*' && next == '/') state = kCode, ++i;
        else if (c == '\n') out += c;
        break;
      case kString:
      case kChar:
        if (c == '\\') ++i;
        else if (c == (state == kString ? '"' : '\'')) state = kCode;
        break;
    }
  }
  return out;
}

// Direct opens in one source's code: calls of the C opens (plain, :: or
// std::, never a member such as trace.Open or x.open) and file streams.
std::vector<std::string> DirectOpens(const std::string& code) {
  static const std::regex call(
      R"((^|[^\w.>:]|::|std::)(open|open64|openat|openat64|creat|creat64|fopen|fopen64)\s*\()");
  static const std::regex stream(R"(\b(std::)?(i|o)?fstream(\s+\w+)?\s*[({])");
  std::vector<std::string> found;
  for (std::sregex_iterator it(code.begin(), code.end(), call), end; it != end; ++it)
    found.push_back((*it)[2].str() + "(");
  for (std::sregex_iterator it(code.begin(), code.end(), stream), end; it != end; ++it)
    found.push_back((*it)[0].str());
  return found;
}

TEST(DirectOpens, TheScanFindsEveryFormAndNothingElse) {
  const std::string calls =
      "int a = open(p, 0); b = ::open(p, 0); std::fopen(p, \"r\"); fopen64(p, \"r\");\n"
      "openat(d, p, 0); creat(p, 0600); std::ifstream in(p); std::ofstream out(p);\n";
  EXPECT_EQ(DirectOpens(CodeOnly(calls)).size(), 8u);
  const std::string others =
      "trace.Open(p); x.open(p); y->open(p); fdopen(fd, \"r\"); popen(c, \"r\"); dlopen(p, 0);\n"
      "opendir(p); sem_open(n, 0); // open(p)\n/* fopen(p) */ s = \"open(p)\"; reopen(p);\n"
      "#include <fstream>\nvoid f(std::ifstream& in);\n";
  EXPECT_TRUE(DirectOpens(CodeOnly(others)).empty());
}

TEST(DirectOpens, OnlyAllowedSourcesOpenFilesDirectly) {
  const fs::path root = qrx::test::SourceDir();
  std::set<std::string> seen;
  std::string unlisted;
  for (const char* folder : kFolders) {
    ASSERT_TRUE(fs::is_directory(root / folder)) << (root / folder);
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file()) continue;
      const fs::path rel = fs::relative(entry.path(), root);
      if (Skipped(rel)) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      const std::vector<std::string> opens = DirectOpens(CodeOnly(text));
      if (opens.empty()) continue;
      seen.insert(rel.string());
      if (Allowed().count(rel.string()) == 0) {
        unlisted += "\n  " + rel.string() + ":";
        for (const std::string& o : opens) unlisted += " " + o;
      }
    }
  }
  EXPECT_TRUE(unlisted.empty())
      << "files named from outside are opened through sysio/opener.h; these sources open "
         "files directly:"
      << unlisted;
  // An entry whose source no longer opens anything directly goes too.
  for (const auto& [path, reason] : Allowed())
    EXPECT_EQ(seen.count(path), 1u) << path << " is allowed (" << reason << ") but opens nothing";
}

}  // namespace
