// Every exported entry of the adapter libraries runs its body through the
// entry guard (base/entryguard.h, or a library's own wrapper on it), so that
// no exception leaves a library for the runtime or the event server that
// called it, and the guard comes first: nothing the body calls runs before
// it (an entry that calls the user exit, or anything else, ahead of its
// guard lets that call's exception through). An entry that cannot throw (no
// allocation, no call that throws) may go unguarded, but only by name in
// kNonThrowing: a new entry that forgets its guard fails this test.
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

// The adapter libraries' folders. Their exported functions that take the
// runtime's entry record (EXITPARAM) or an adapter object (VPIOBJ) are
// entries the runtime or the server calls, by name or through a table.
// The Oracle-queue adapter exports only its descriptor, whose table's
// functions are checked in DescriptorTableEntriesAreGuarded.
const char* const kFolders[] = {"adapters/common", "adapters/email", "adapters/queue", "adapters/socket",
                                "adapters/oracle_queue"};

// Entries that may go unguarded: each only formats into a caller's buffer
// or the record, or returns a constant. (Exported helpers that take no
// record, such as the socket adapter's address formatting, are no entries.)
const std::set<std::string> kNonThrowing = {
    "IsSameResource", "PauseAdapter", "ContinueAdapter", "t4kxsCombinedListen", "WillGetCleanup",
    "HandleTavrinexResult", "_DebugInput",
    // The e-mail families present by name only: they answer "unsupported".
    "GetMailMAPI", "PutMailMAPI", "GetMailVIM", "PutMailVIM", "GetMailQUIREN", "PutMailQUIREN",
};

// Exported for the e-mail adapter's own process pair (the library and
// t4emailproc), called only from inside its guarded entries: no entry of
// the runtime's.
const std::set<std::string> kInternal = {"SendExitParam", "ReceiveExitParam", "call_adapter"};

// What marks a body as guarded: the guard itself, or a library's wrapper
// that runs its body inside it (each checked in WrappersRunTheirBodyGuarded).
const std::regex kGuard(R"(\b(EntryGuard|GuardEntry|UnixMain2?|LifeCycle)\s*\(|\bGuarded\s*<)");

// The wrappers kGuard takes for guards, and what each must run its body in:
// the guard, another wrapper, or a catch of everything.
struct Wrapper {
  const char* file;
  const char* name;
  const char* runsIn;
};
const Wrapper kWrappers[] = {
    {"adapters/common/entry.cpp", "UnixMain", R"(\bRun\s*\()"},
    {"adapters/common/entry.cpp", "UnixMain2", R"(\bRun\s*\()"},
    {"adapters/common/entry.cpp", "Run", R"(\b(EntryGuard|GuardEntry)\s*\()"},
    {"adapters/oracle_queue/library.cpp", "LifeCycle", R"(\bcatch\s*\(\s*\.\.\.\s*\))"}};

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

// Every exported entry definition: QRX_EXPORT (or the message-queue
// adapter's KXS_EXPORT), a return type, a name, its parameters (one of them
// the runtime's record or an adapter object) and an opening brace.
std::map<std::string, Entry> ExportedDefinitions(const std::map<std::string, std::string>& sources) {
  static const std::regex def(
      R"((?:QRX|KXS)_EXPORT\s+(?:extern\s+)?[A-Za-z_][\w:]*(?:\s*\*)*\s+\**\s*(\w+)\s*\((([^;{}()]|\([^()]*\))*)\)\s*(?:noexcept\s*)?\{)");
  static const std::regex record(R"(\b(EXITPARAM|VPIOBJ)\b)");
  std::map<std::string, Entry> out;
  for (const auto& [file, text] : sources) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), def); it != std::sregex_iterator(); ++it) {
      if (!std::regex_search((*it)[2].str(), record)) continue;
      const size_t open = size_t(it->position(0) + it->length(0) - 1);
      out[(*it)[1].str()] = Entry{file, Body(text, open)};
    }
  }
  return out;
}

// What a body does besides its guard: the body with the guard's call (from
// its name to its closing parenthesis) taken out, or the whole body when it
// has no guard.
std::string OutsideGuard(const std::string& body) {
  std::smatch m;
  if (!std::regex_search(body, m, kGuard)) return body;
  const size_t start = size_t(m.position(0));
  size_t open = body.find('(', start);
  if (open == std::string::npos) return body;
  int depth = 0;
  for (size_t i = open; i < body.size(); ++i) {
    if (body[i] == '(') ++depth;
    if (body[i] == ')' && --depth == 0) return body.substr(0, start) + body.substr(i + 1);
  }
  return body.substr(0, start);
}

// The functions a text calls: a name and '(' that is no keyword or cast.
std::vector<std::string> CallsIn(const std::string& text) {
  static const std::regex call(R"(\b([A-Za-z_]\w*)\s*\()");
  static const std::set<std::string> kWords = {"if", "for", "while", "switch", "return", "sizeof", "alignof",
                                               "decltype", "noexcept", "catch"};
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it)
    if (kWords.count((*it)[1].str()) == 0) out.push_back((*it)[1].str());
  return out;
}

// Whether a guarded body calls anything before or after its guard: at
// most it tests its arguments and returns.
std::string CallsBesideTheGuard(const std::string& body) {
  std::string said;
  for (const std::string& name : CallsIn(OutsideGuard(body))) said += (said.empty() ? "" : ", ") + name;
  return said;
}

// A body that only hands its arguments to another function: its name.
std::string ForwardsTo(const std::string& body) {
  static const std::regex forward(R"(^\{\s*return\s+(\w+)\s*\(\s*\w*\s*\)\s*;\s*\}$)");
  std::smatch m;
  return std::regex_match(body, m, forward) ? m[1].str() : "";
}

// Whether the folder's table wraps `name` in the guard (Guard<name>,
// kGuarded<name>, Guarded<name, ...>), as the message-queue adapter's do.
bool TableGuards(const std::map<std::string, std::string>& sources, const std::string& name) {
  const std::regex wrapped(R"(\b(Guard|kGuarded|Guarded)\s*<\s*)" + name + R"(\s*[,>])");
  for (const auto& [file, text] : sources)
    if (std::regex_search(text, wrapped)) return true;
  return false;
}

// The definition of `name` (any return type) in `text`; its body, or "".
std::string DefinitionBody(const std::string& text, const std::string& name) {
  if (text.find(name + "(") == std::string::npos && text.find(name + " (") == std::string::npos) return "";
  const std::regex def(R"((^|[\s*&>])(?:\w+\s*::\s*)?)" + name +
                       R"(\s*\((([^;{}()]|\([^()]*\))*)\)\s*(?:const\s*)?(?:noexcept\s*)?\{)");
  std::smatch m;
  if (!std::regex_search(text, m, def)) return "";
  return Body(text, size_t(m.position(0) + m.length(0) - 1));
}

// Why the function `name` with `body` does not run guarded, or "" when it
// does: through the guard (with no call beside it), a guarding table, or
// by handing its arguments to a function that runs guarded (an alias).
std::string Unguarded(const std::map<std::string, std::string>& sources,
                      const std::map<std::string, Entry>& entries, const std::string& name,
                      const std::string& body, int depth) {
  if (kNonThrowing.count(name) != 0 && depth > 0) return "";
  if (std::regex_search(body, kGuard)) {
    const std::string beside = CallsBesideTheGuard(body);
    return beside.empty() ? "" : "calls " + beside + " outside its guard";
  }
  if (TableGuards(sources, name)) return "";
  const std::string to = ForwardsTo(body);
  if (!to.empty() && depth < 8) {
    std::string target;
    if (entries.count(to) != 0) target = entries.at(to).body;
    for (const auto& [file, text] : sources)
      if (target.empty()) target = DefinitionBody(text, to);
    if (!target.empty()) {
      const std::string why = Unguarded(sources, entries, to, target, depth + 1);
      return why.empty() ? "" : "forwards to " + to + ", which " + why;
    }
  }
  return "its body does not run through the entry guard";
}

std::string Unguarded(const std::map<std::string, std::string>& sources,
                      const std::map<std::string, Entry>& entries, const std::string& name) {
  return Unguarded(sources, entries, name, entries.at(name).body, 0);
}

bool IsWrapper(const std::string& name) {
  for (const Wrapper& w : kWrappers)
    if (name == w.name) return true;
  return false;
}

TEST(EntryGuard, EveryExportedEntryIsGuardedOrKnownNotToThrow) {
  const auto sources = Sources();
  const auto entries = ExportedDefinitions(sources);
  // The scan sees the entries it is about, in every library: a pattern
  // that found none (or only a few) would pass whatever the sources say.
  ASSERT_GE(entries.size(), 60u);
  for (const char* name : {"ValidateCommand", "Get", "Put", "InitializeAdapter", "ShutdownAdapter",  // socket
                           "GetMail", "PutMail", "ParseMailCmd", "GetMailINET", "PutSMTPMail",        // e-mail
                           "t4kxsGet", "t4kxsPut", "t4kxsConnect", "t4kxsCreateAdapterInstance",      // queue
                           "UnixMain", "UnixMain2"})                                                  // common
    EXPECT_EQ(entries.count(name), 1u) << name << " not found by the scan";
  for (const auto& [name, e] : entries) {
    if (kInternal.count(name) != 0 || IsWrapper(name)) continue;  // wrappers: WrappersRunTheirBodyGuarded
    if (kNonThrowing.count(name) != 0) {
      EXPECT_FALSE(std::regex_search(e.body, kGuard))
          << name << " (" << e.file << ") is guarded: take it off kNonThrowing";
      continue;
    }
    const std::string why = Unguarded(sources, entries, name);
    EXPECT_EQ(why, "") << name << " (" << e.file << ") is exported but " << why;
  }
  for (const std::string& name : kNonThrowing)
    EXPECT_EQ(entries.count(name), 1u) << name << " is listed as not throwing but is no exported entry";
  for (const std::string& name : kInternal)
    EXPECT_EQ(entries.count(name), 1u) << name << " is listed as internal but is no exported entry";
}

// The wrappers kGuard takes for guards run the body they are given inside
// the guard itself (or inside another such wrapper).
TEST(EntryGuard, WrappersRunTheirBodyGuarded) {
  const fs::path root = qrx::test::SourceDir();
  for (const Wrapper& w : kWrappers) {
    const std::string text =
        qrx::test::CodeText(qrx::test::ReadFile((root / w.file).string()), qrx::test::Literals::kEmpty);
    const std::string body = DefinitionBody(text, w.name);
    ASSERT_FALSE(body.empty()) << w.name << " not found in " << w.file;
    EXPECT_TRUE(std::regex_search(body, std::regex(w.runsIn))) << w.name << " (" << w.file
                                                                 << ") runs its body unguarded";
  }
}

// Every function a library's descriptor table (`<name>_config = {...}`)
// hands to the host runs guarded: through the guard, the library's own
// wrapper, or a guarding table entry (Guard<f>).
TEST(EntryGuard, DescriptorTableEntriesAreGuarded) {
  const auto sources = Sources();
  static const std::regex table(R"(\b\w+_config\s*=\s*\{)");
  static const std::regex word(R"(\b([A-Za-z_]\w*)\b)");
  size_t checked = 0;
  for (const auto& [file, text] : sources) {
    for (auto t = std::sregex_iterator(text.begin(), text.end(), table); t != std::sregex_iterator(); ++t) {
      const std::string init = Body(text, size_t(t->position(0) + t->length(0) - 1));
      for (auto w = std::sregex_iterator(init.begin(), init.end(), word); w != std::sregex_iterator(); ++w) {
        const std::string name = (*w)[1].str();
        std::string body;
        for (const auto& [f, src] : sources)
          if (body.empty()) body = DefinitionBody(src, name);
        if (body.empty()) continue;  // a constant, a type or a cast, no function of the library
        ++checked;
        if (std::regex_search(body, kGuard)) {
          EXPECT_EQ(CallsBesideTheGuard(body), "") << name << " (table in " << file << ") calls outside its guard";
        } else {
          EXPECT_TRUE(TableGuards(sources, name)) << name << " (table in " << file << ") runs unguarded";
        }
      }
    }
  }
  // The Oracle-queue adapter's six life-cycle functions at least.
  EXPECT_GE(checked, 6u);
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
    const std::string body = Body(text, size_t(m.position(0) + m.length(0) - 1));
    EXPECT_TRUE(std::regex_search(body, kGuard)) << c.name;
    // Nothing runs ahead of the guard: a call of the exit there (a clean-up
    // call made before the guarded one, say) would let its exception out.
    EXPECT_EQ(CallsBesideTheGuard(body), "") << c.name << " (" << c.file << ") calls outside its guard";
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
       "QRX_EXPORT char* Named(const unsigned char* a, EXITPARAM* ep,\n    char* out) {\n  return out;\n}\n"
       "QRX_EXPORT int Helper(int x) { return x; }\n"
       "QRX_EXPORT int Wrapped(EXITPARAM* ep) { return EntryGuard(ep, \"\", [ep] { return Work(ep); }); }\n"
       "QRX_EXPORT int Declared(EXITPARAM* ep);\n"}};
  const auto entries = ExportedDefinitions(sources);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_FALSE(std::regex_search(entries.at("Plain").body, kGuard));
  EXPECT_FALSE(std::regex_search(entries.at("Named").body, kGuard));
  EXPECT_TRUE(std::regex_search(entries.at("Wrapped").body, kGuard));
}

// The order: a body whose guard comes after a call of its own (the user
// exit called once before the guarded call) is told from one that only
// tests its arguments first; a forwarder takes its target's verdict.
TEST(EntryGuard, TheScanTellsACallAheadOfTheGuard) {
  const std::map<std::string, std::string> sources = {
      {"a.cpp",
       "QRX_EXPORT void Early(EXITPARAM* ep) {\n  if (ep == nullptr) return;\n  fn(ep);\n"
       "  base::GuardEntry(\"x\", [&] { fn(ep); }, [&](const std::string& r) { Fail(ep, r); });\n}\n"
       "QRX_EXPORT void Late(EXITPARAM* ep) {\n  base::GuardEntry(\"x\", [&] { fn(ep); }, Fail);\n  Tidy(ep);\n}\n"
       "QRX_EXPORT void Checked(EXITPARAM* ep) {\n  if (fn == nullptr || ep == nullptr) return;\n"
       "  base::GuardEntry(\"x\", [&] { fn(ep); }, [&](const std::string& r) { Fail(ep, r); });\n}\n"
       "QRX_EXPORT int Alias(EXITPARAM* r) { return Early(r); }\n"
       "QRX_EXPORT int Tabled(VPIOBJ o) { return Work(o); }\n"
       "const Table t = {Guard<Tabled>::Call};\n"}};
  const auto entries = ExportedDefinitions(sources);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(Unguarded(sources, entries, "Early"), "calls fn outside its guard");
  EXPECT_EQ(Unguarded(sources, entries, "Late"), "calls Tidy outside its guard");
  EXPECT_EQ(Unguarded(sources, entries, "Checked"), "");
  EXPECT_EQ(Unguarded(sources, entries, "Alias"), "forwards to Early, which calls fn outside its guard");
  EXPECT_EQ(Unguarded(sources, entries, "Tabled"), "");
}

}  // namespace
