// Keeps every file and folder operation of the product on sysio/, and every
// process start at the few places whose job it is (ProcessStarts below): a name
// that comes from a setting, a card, a system file or a peer may lie in a
// folder other users can write, and only sysio/ opens, creates, renames,
// links, removes, truncates and changes the mode of files there without
// following links, waiting on pipes or touching a file of another user.
//
// Two scans, and a source that either finds outside sysio/ fails the test:
//   - the sources (.cpp, .h and any other file of the product folders): calls
//     of the watched C functions, file streams of any spelling, a stream's
//     own open, syscall, inline assembly, token pasting and string literals
//     that name a watched function (a lookup by name);
//   - the compiled objects of the product sources in the build folder: every
//     reference to a watched function or a file stream, whatever spelling,
//     macro, function pointer or template brought it there.
// Code that runs in a signal handler goes through sysio/'s signal-safe
// calls as well, so sysio/ is the only place allowed. A function looked up
// by a name made at run time is beyond both scans: lookups (dlsym) are
// watched too, and go through sysio::LookUpSymbol, which never hands out a
// system library's function.
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/code_text.h"
#include "tests/support/testenv.h"

namespace fs = std::filesystem;

namespace {

// Product folders scanned. tests/, bench/ and fuzz/ folders hold test
// programs, not the product, and are skipped.
const char* const kFolders[] = {"base",  "include", "sysio",    "runtime", "launcher",
                                "adapters", "platform", "tools", "xmlcard"};

// Only the layer that keeps the rules may make these calls.
bool Allowed(const std::string& rel) {
  return rel.rfind("sysio/", 0) == 0;
}

// The C library's file and folder calls watched, as they are called.
const char* const kCalls =
    "open|open64|openat|openat64|openat2|creat|creat64|fopen|fopen64|freopen|freopen64|"
    "rename|renameat|renameat2|link|linkat|symlink|symlinkat|unlink|unlinkat|remove|rmdir|"
    "truncate|truncate64|chmod|fchmodat|lchmod|chown|lchown|fchownat|mkdir|mkdirat|mkfifo|"
    "mkfifoat|mknod|mknodat|mkstemp|mkstemp64|mkstemps|mkostemp|mkostemps|mkdtemp|tmpfile|"
    "tmpfile64|tmpnam|tmpnam_r|tempnam|mktemp|open_by_handle_at|name_to_handle_at|syscall|dlsym|dlvsym|"
    // A folder listed, or a path resolved, by its name: a folder on the way
    // swapped for a link between two looks lists (or names) another
    // folder's entries. Folders are listed through sysio::Folder::List,
    // entries looked at relative to it; nothing outside sysio/ may do it.
    "opendir|scandir|scandirat|nftw|ftw|glob|realpath|canonicalize_file_name";

// Names no product code uses for anything else: flagged wherever they stand
// as a word (a macro's body, a function pointer, a using-declaration).
const char* const kUnambiguous =
    "open64|openat|openat64|openat2|creat|creat64|fopen|fopen64|freopen|freopen64|rename|"
    "renameat|renameat2|linkat|symlink|symlinkat|unlink|unlinkat|rmdir|truncate64|chmod|"
    "fchmodat|lchmod|lchown|fchownat|mkdir|mkdirat|mkfifo|mkfifoat|mknod|mknodat|mkstemp|"
    "mkstemp64|mkstemps|mkostemp|mkostemps|mkdtemp|tmpfile|tmpfile64|tmpnam|tmpnam_r|tempnam|mktemp|"
    "open_by_handle_at|name_to_handle_at|syscall|dlsym|dlvsym|opendir|scandir|scandirat|nftw|realpath|"
    "canonicalize_file_name";

// File streams of every spelling.
const char* const kStreams =
    "ifstream|ofstream|fstream|wifstream|wofstream|wfstream|basic_ifstream|basic_ofstream|"
    "basic_fstream|filebuf|wfilebuf|basic_filebuf|stdio_filebuf|stdio_sync_filebuf|__basic_file";

bool Skipped(const fs::path& rel) {
  for (const auto& part : rel)
    if (part == "tests" || part == "bench" || part == "fuzz") return true;
  // Files that hold no code: build rules, notes, data and linker scripts.
  static const std::set<std::string> data = {".txt", ".md", ".map", ".xsd", ".qmc",
                                             ".ini", ".in",  ".json", ".xml", ".py",
                                             ".sh",  ".cmake"};
  return data.count(rel.extension().string()) != 0 || rel.filename() == "README";
}

// The text without comments and string literals, so that a comment saying
// "open(" or a message quoting it is not taken for a call. The literals'
// contents go to *literals when it is given.
std::string CodeOnly(const std::string& text, std::vector<std::string>* literals = nullptr) {
  return qrx::test::CodeText(text, qrx::test::Literals::kSpace, literals);
}

// How a name found in code stands: its qualifier ("" for none, "::" for
// the global one, else the namespace or class before "::"), or "." for a
// member (x.open, p->open).
std::string QualifierBefore(const std::string& code, size_t at) {
  size_t i = at;
  while (i > 0 && (code[i - 1] == ' ' || code[i - 1] == '\t')) --i;
  if (i > 0 && code[i - 1] == '.') return ".";
  if (i > 1 && code[i - 1] == '>' && code[i - 2] == '-') return ".";
  if (i < 2 || code[i - 1] != ':' || code[i - 2] != ':') return "";
  i -= 2;
  while (i > 0 && (code[i - 1] == ' ' || code[i - 1] == '\t')) --i;
  size_t b = i;
  while (b > 0 && (std::isalnum(static_cast<unsigned char>(code[b - 1])) || code[b - 1] == '_')) --b;
  // A keyword before "::" ("return ::fopen(p)", "throw ::x") is no
  // namespace: the name is the global one.
  static const std::set<std::string> keywords = {"return", "throw", "else", "do", "case", "co_return",
                                                 "co_yield", "co_await", "new", "delete", "sizeof",
                                                 "decltype", "alignof", "noexcept", "typeid", "and",
                                                 "or", "not", "goto", "default", "const", "volatile"};
  if (b == i || keywords.count(code.substr(b, i - b)) != 0) return "::";
  return code.substr(b, i - b);
}

// The character before a name and its qualifier, blanks skipped; '\0' at
// the start.
char CharBefore(const std::string& code, size_t at) {
  auto blanks = [&](size_t i) {
    while (i > 0 && std::isspace(static_cast<unsigned char>(code[i - 1]))) --i;
    return i;
  };
  size_t i = blanks(at);
  if (i >= 2 && code[i - 1] == ':' && code[i - 2] == ':') {
    i = blanks(i - 2);
    while (i > 0 && (std::isalnum(static_cast<unsigned char>(code[i - 1])) || code[i - 1] == '_')) --i;
    i = blanks(i);
  }
  return i == 0 ? '\0' : code[i - 1];
}

// Whether the name at `at` has its address taken (&open, = &::unlink): a
// unary '&' before it, not a reference declarator (auto& open) nor '&&'.
bool AddressTaken(const std::string& code, size_t at) {
  if (CharBefore(code, at) != '&') return false;
  size_t i = code.rfind('&', at);
  while (i > 0 && std::isspace(static_cast<unsigned char>(code[i - 1]))) --i;
  if (i == 0) return true;
  const char c = code[i - 1];
  if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
    size_t b = i;
    while (b > 0 && (std::isalnum(static_cast<unsigned char>(code[b - 1])) || code[b - 1] == '_')) --b;
    return code.compare(b, i - b, "return") == 0;
  }
  return c != '&' && c != '>' && c != ')' && c != ']';
}

// What the source scan finds in one source's text, one entry per finding
// ("line 12: fopen").
std::vector<std::string> DirectCalls(const std::string& text) {
  std::vector<std::string> literals;
  const std::string code = CodeOnly(text, &literals);
  static const std::regex calls("\\b(" + std::string(kCalls) + R"()\b(\s*\()?)");
  static const std::regex unambiguous("^(" + std::string(kUnambiguous) + ")$");
  static const std::regex streams(R"(\b()" + std::string(kStreams) + R"()\b)");
  // Inline assembly, token pasting and memory made executable can make any
  // call unseen here; a linker's wrapped name (__real_open with
  // -Wl,--wrap=open) is the call itself.
  static const std::regex hidden(R"(\b(asm|__asm|__asm__|PROT_EXEC)\b|##)");
  static const std::regex wrapped(R"(\b__(real|wrap)_()" + std::string(kCalls) + R"()\b)");
  std::vector<std::pair<size_t, std::string>> hits;
  for (std::sregex_iterator it(code.begin(), code.end(), calls), end; it != end; ++it) {
    const std::string name = (*it)[1].str();
    const bool called = (*it)[2].matched;
    const size_t at = static_cast<size_t>(it->position());
    const std::string q = QualifierBefore(code, at);
    // A stream's own open (out.open(p)) is a file open too; other members
    // (x.remove(y), how.truncate) and other namespaces' names are not.
    if (q == ".") {
      if (name == "open" && called) hits.emplace_back(at, "." + name + "(");
      continue;
    }
    if (q != "" && q != "::" && q != "std") continue;
    // std::remove with a range is the algorithm; the objects tell them apart.
    if (name == "remove" && q == "std") continue;
    const bool pointer = AddressTaken(code, at);
    // A call, the address of one, or a name no product code uses otherwise
    // (in a macro's body, a using-declaration, a pointer's initializer).
    if (called || pointer || std::regex_match(name, unambiguous))
      hits.emplace_back(at, name + (called ? "(" : ""));
  }
  for (const std::regex* form : {&streams, &hidden, &wrapped})
    for (std::sregex_iterator it(code.begin(), code.end(), *form), end; it != end; ++it)
      hits.emplace_back(static_cast<size_t>(it->position()), it->str());
  std::sort(hits.begin(), hits.end());
  std::vector<std::string> found;
  size_t line = 1, pos = 0;
  for (const auto& [at, what] : hits) {
    for (; pos < at; ++pos) line += code[pos] == '\n';
    found.push_back("line " + std::to_string(line) + ": " + what);
  }
  // A literal that is exactly a watched name: a lookup by name (dlsym).
  // Words such as "open" or "link" are ordinary texts, and count only in a
  // source that looks names up.
  static const std::regex named("^(" + std::string(kCalls) + ")(64)?$");
  static const std::regex strict("^(" + std::string(kUnambiguous) + ")(64)?$");
  static const std::regex lookup(R"(\b(dlsym|dlvsym)\b)");
  const bool looksUp = std::regex_search(code, lookup);
  // A section of code named as a literal: bytes placed among the
  // program's instructions (__attribute__((section(".text")))).
  static const std::regex codeSection(R"(^\.(text|init|fini)(\..*)?$)");
  for (const std::string& l : literals) {
    if (std::regex_match(l, looksUp ? named : strict)) found.push_back("the name \"" + l + "\" as a literal");
    if (std::regex_match(l, codeSection)) found.push_back("the code section \"" + l + "\" as a literal");
  }
  return found;
}

// --- Process starts -------------------------------------------------------

// Starting another program (a shell, a command, a helper) is a door of its
// own: only the places whose job it is may do it, each named here with its
// reason. A planted system("rm ...") anywhere else fails the test.
const std::map<std::string, std::string>& ProcessStarters() {
  static const std::map<std::string, std::string> sites = {
      {"runtime/exits/cmdexit.cpp", "the command exit runs the command a map's author wrote"},
      {"runtime/foundation/stacktrace.cpp", "the stack-trace helper runs the site's crash hook"},
      {"launcher/dirscan/dirmonclient.cpp", "the folder-monitor client starts the folder monitor"},
      {"adapters/email/process.cpp", "the mail adapter's process mode runs its calls in a child"},
  };
  return sites;
}

// The C library's ways to start a process or run another program.
const char* const kStarts =
    "system|popen|posix_spawn|posix_spawnp|execl|execlp|execle|execv|execvp|execvpe|execve|fexecve|execveat|"
    "fork|vfork|_Fork|clone|clone3";
// Those no product code uses as another name.
const char* const kUnambiguousStarts =
    "popen|posix_spawn|posix_spawnp|execl|execlp|execle|execv|execvp|execvpe|execve|fexecve|execveat|vfork|_Fork|"
    "clone3";

// What the source scan finds of process starts in one source's text.
std::vector<std::string> ProcessStarts(const std::string& text) {
  std::vector<std::string> literals;
  const std::string code = CodeOnly(text, &literals);
  static const std::regex calls("\\b(" + std::string(kStarts) + R"()\b(\s*\()?)");
  static const std::regex unambiguous("^(" + std::string(kUnambiguousStarts) + ")$");
  std::vector<std::pair<size_t, std::string>> hits;
  for (std::sregex_iterator it(code.begin(), code.end(), calls), end; it != end; ++it) {
    const std::string name = (*it)[1].str();
    const bool called = (*it)[2].matched;
    const size_t at = static_cast<size_t>(it->position());
    const std::string q = QualifierBefore(code, at);
    if (q == "." || (q != "" && q != "::" && q != "std")) continue;  // a member, another namespace's name
    if (called || AddressTaken(code, at) || std::regex_match(name, unambiguous))
      hits.emplace_back(at, name + (called ? "(" : ""));
  }
  std::vector<std::string> found;
  size_t line = 1, pos = 0;
  for (const auto& [at, what] : hits) {
    for (; pos < at; ++pos) line += code[pos] == '\n';
    found.push_back("line " + std::to_string(line) + ": " + what);
  }
  static const std::regex lookup(R"(\b(dlsym|dlvsym)\b)");
  static const std::regex named("^(" + std::string(kStarts) + ")$");
  if (std::regex_search(code, lookup))
    for (const std::string& l : literals)
      if (std::regex_match(l, named)) found.push_back("the name \"" + l + "\" as a literal");
  return found;
}

// The process starts among an object's symbols.
std::vector<std::string> StartReferences(const std::vector<std::string>& symbols) {
  static const std::regex start("^(__libc_|__)?(" + std::string(kStarts) + ")(_chk)?(@.*)?$");
  std::set<std::string> found;
  for (std::string s : symbols) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    std::string name = s.size() > 19 && s[16] == ' ' && s[18] == ' ' ? s.substr(19) : s;
    if (name.size() > 2 && name[1] == ' ') name = name.substr(name.find_first_not_of(' ', 2));
    if (name.size() < 24 && std::regex_match(name, start)) found.insert(name);
  }
  return {found.begin(), found.end()};
}

// Why a product file cannot be read by the source scan at all, or "": a
// file of machine code (assembly, a prebuilt object or library) or any file
// holding NUL bytes says nothing the scan can check.
std::string Opaque(const fs::path& rel, const std::string& text) {
  static const std::set<std::string> machine = {".s", ".S", ".asm", ".o", ".obj", ".a", ".so", ".lo"};
  const std::string ext = rel.extension().string();
  if (machine.count(ext) != 0 || rel.filename().string().find(".so.") != std::string::npos)
    return "machine code (" + rel.filename().string() + ")";
  if (text.find('\0') != std::string::npos) return "a binary file";
  return "";
}

// --- The compiled objects -------------------------------------------------

// The symbols each object file refers to or defines, demangled, by object
// (one nm for many objects: "<object>:<address> <type> <name>" lines).
std::map<std::string, std::vector<std::string>> SymbolsOf(const std::vector<std::string>& objects) {
  std::map<std::string, std::vector<std::string>> out;
  for (size_t first = 0; first < objects.size(); first += 64) {
    std::string command = std::string(QRX_NM) + " -A -C";
    for (size_t i = first; i < objects.size() && i < first + 64; ++i) command += " \"" + objects[i] + "\"";
    command += " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) continue;
    char line[8192];
    while (fgets(line, sizeof line, p) != nullptr) {
      const std::string l = line;
      const size_t colon = l.find(".o:");
      if (colon != std::string::npos) out[l.substr(0, colon + 2)].push_back(l.substr(colon + 3));
    }
    (void)pclose(p);  // an object nm cannot read shows no symbols, and so no finding
  }
  return out;
}

std::vector<std::string> SymbolsOf(const std::string& object) { return SymbolsOf(std::vector<std::string>{object})[object]; }

// The watched calls and streams among an object's symbols.
std::vector<std::string> DirectReferences(const std::vector<std::string>& symbols) {
  static const std::regex call("^(__real_|__wrap_|__libc_|__)?(" + std::string(kCalls) + ")(64)?(_2|_chk)?(@.*)?$");
  static const std::regex stream(R"(\b(basic_ifstream|basic_ofstream|basic_fstream|basic_filebuf|)"
                                 R"(stdio_filebuf|stdio_sync_filebuf|__basic_file)<)");
  static const std::regex fsop(
      R"(std::(experimental::)?(__cxx11::)?filesystem::(v1::)?(__cxx11::)?(remove|remove_all|rename|copy|copy_file|)"
      R"(copy_symlink|create_directory|create_directories|create_hard_link|create_symlink|)"
      R"(create_directory_symlink|permissions|resize_file|last_write_time|canonical|weakly_canonical|)"
      R"(directory_iterator::directory_iterator|recursive_directory_iterator::recursive_directory_iterator)\()");
  std::set<std::string> found;
  for (std::string s : symbols) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    // "<address> <type> <name>" or "<type> <name>" for an undefined one.
    std::string name = s.size() > 19 && s[16] == ' ' && s[18] == ' ' ? s.substr(19) : s;
    if (name.size() > 2 && name[1] == ' ') name = name.substr(name.find_first_not_of(' ', 2));
    // Cheap tests first: most symbols are long C++ names of neither kind.
    const bool plain = name.size() < 24 && name.find_first_of(":(<") == std::string::npos;
    if ((plain && std::regex_match(name, call)) ||
        ((name.find("fstream") != std::string::npos || name.find("filebuf") != std::string::npos ||
          name.find("__basic_file") != std::string::npos) &&
         std::regex_search(name, stream)) ||
        (name.find("filesystem::") != std::string::npos && std::regex_search(name, fsop)))
      found.insert(name);
  }
  return {found.begin(), found.end()};
}

// The product source an object was compiled from, relative to the source
// folder: "<dir>/CMakeFiles/<target>.dir/<relative source>.o", where "__"
// stands for a "..". Empty for anything else.
std::string SourceOfObject(const fs::path& rel) {
  const std::string s = rel.generic_string();
  static const std::regex layout(R"(^(.*?)/?CMakeFiles/[^/]+\.dir/(.*)\.o$)");
  std::smatch m;
  if (!std::regex_match(s, m, layout)) return "";
  std::string src = m[2].str();
  for (size_t at; (at = src.find("__/")) != std::string::npos;) src.replace(at, 2, "..");
  return (fs::path(m[1].str()) / src).lexically_normal().generic_string();
}

bool IsProduct(const std::string& rel) {
  const fs::path p(rel);
  if (p.empty() || Skipped(p)) return false;
  const std::string top = p.begin()->string();
  return std::any_of(std::begin(kFolders), std::end(kFolders),
                     [&](const char* f) { return top == f; });
}

const char kSnippetFlags[] = " -std=c++20 -O0 -w";

// Compiles a snippet and returns the symbols of its object.
std::vector<std::string> SnippetSymbols(const std::string& snippet) {
  qrx::test::TempDir dir("directcalls");
  qrx::test::WriteFile(dir / "s.cpp", snippet);
  const std::string command = std::string(QRX_CXX) + kSnippetFlags + " -c -o \"" +
                              (dir / "s.o") + "\" \"" + (dir / "s.cpp") + "\" 2>&1";
  FILE* p = popen(command.c_str(), "r");
  std::string err;
  char buf[512];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) err += buf;
  const int rc = p == nullptr ? -1 : pclose(p);
  EXPECT_EQ(rc, 0) << "the snippet does not compile:\n" << snippet << "\n" << err;
  return SymbolsOf(dir / "s.o");
}

// Compiles a snippet and returns what the object scan finds in it.
std::vector<std::string> ObjectFindings(const std::string& snippet) {
  return DirectReferences(SnippetSymbols(snippet));
}

// The symbols of many snippets, compiled side by side: one compile after
// another took this test past its limit on a loaded machine, where a
// program's share of the processors grows with its running threads.
std::vector<std::vector<std::string>> SnippetSymbolsOfAll(const std::vector<std::string>& snippets) {
  std::vector<std::vector<std::string>> out(snippets.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < snippets.size();) out[i] = SnippetSymbols(snippets[i]);
  };
  const size_t n = std::min<size_t>(snippets.size(), std::max(2u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < n; ++t) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  return out;
}

// --- The scans' own cases -------------------------------------------------

// Every form a product source could use to reach a watched call, each one
// caught by the source scan, the object scan, or both.
TEST(DirectCalls, EveryBypassIsFound) {
  const std::string head =
      "#include <fcntl.h>\n#include <stdio.h>\n#include <unistd.h>\n#include <sys/stat.h>\n"
      "#include <sys/syscall.h>\n#include <dlfcn.h>\n#include <fstream>\n#include <memory>\n"
      "#include <string>\n#include <filesystem>\n";
  const struct {
    const char* name;
    const char* code;
  } cases[] = {
      {"a stream opened after it is made", "void f(const char* p) { std::ofstream out; out.open(p); }"},
      {"a stream made by make_unique",
       "auto f(const char* p) { return std::make_unique<std::ifstream>(p); }"},
      {"the basic_ template", "void f(const char* p) { std::basic_ifstream<char> in(p); }"},
      {"a stream behind an alias", "using In = std::ifstream; void f(const char* p) { In in(p); }"},
      {"freopen", "void f(const char* p) { (void)freopen(p, \"w\", stdout); }"},
      {"syscall", "long f(const char* p) { return syscall(SYS_openat, AT_FDCWD, p, O_RDONLY); }"},
      {"a call through a macro", "#define OPEN_IT ::open\nint f(const char* p) { return OPEN_IT(p, O_RDONLY); }"},
      {"a macro pasting the name",
       "#define CAT(a, b) a##b\nint f(const char* p) { return CAT(un, link)(p); }"},
      {"a function pointer", "int (*const g)(const char*) = &unlink; int f(const char* p) { return g(p); }"},
      {"a pointer to open", "using O = int (*)(const char*, int, ...); O g = &::open;\n"
                            "int f(const char* p) { return g(p, 0); }"},
      {"a lookup by name",
       "int f(const char* p) { auto g = (int (*)(const char*))dlsym(RTLD_DEFAULT, \"unlink\"); "
       "return g(p); }"},
      {"rename", "int f(const char* a, const char* b) { return std::rename(a, b); }"},
      {"renameat", "int f(int d, const char* a) { return renameat(d, a, d, \"x\"); }"},
      {"link", "int f(const char* a, const char* b) { return link(a, b); }"},
      {"unlinkat", "int f(int d, const char* a) { return unlinkat(d, a, 0); }"},
      {"truncate", "int f(const char* a) { return truncate(a, 0); }"},
      {"chmod", "int f(const char* a) { return chmod(a, 0777); }"},
      {"mkdir", "int f(const char* a) { return mkdir(a, 0777); }"},
      {"mkfifo", "int f(const char* a) { return mkfifo(a, 0666); }"},
      {"remove", "int f(const char* a) { return remove(a); }"},
      {"a filesystem operation",
       "bool f(const char* a) { return std::filesystem::remove(a); }"},
      {"fopen", "FILE* f(const char* a) { return fopen(a, \"w\"); }"},
      // Spellings the scans did not know.
      {"open_by_handle_at", "int f(int d, struct file_handle* h) { return open_by_handle_at(d, h, O_RDONLY); }"},
      {"name_to_handle_at",
       "int f(const char* p, struct file_handle* h, int* m) { return name_to_handle_at(AT_FDCWD, p, h, m, 0); }"},
      {"mktemp", "char* f(char* t) { return mktemp(t); }"},
      {"tmpnam_r", "char* f(char* t) { return tmpnam_r(t); }"},
      {"the library's own file under the streams",
       "bool f(const char* p) { std::__basic_file<char> b; auto m = &std::__basic_file<char>::open;\n"
       "  return (b.*m)(p, std::ios::in, 0) != nullptr; }"},
      {"the experimental filesystem",
       "#include <experimental/filesystem>\n"
       "bool f(const char* a) { return std::experimental::filesystem::remove(a); }"},
      {"the real call behind a linker's wrap (-Wl,--wrap=open)",
       "extern \"C\" int __real_open(const char*, int, ...);\n"
       "int f(const char* p) { return __real_open(p, O_RDONLY); }"},
      {"machine code placed among the instructions",
       "__attribute__((section(\".text.mine\"))) const unsigned char g[] = {0xc3};\n"
       "void f() { reinterpret_cast<void (*)()>(const_cast<unsigned char*>(g))(); }"},
      {"a lookup by a name made at run time (sysio::LookUpSymbol refuses the system's)",
       "void* f(const char* a, const char* b) { std::string n = std::string(a) + b;\n"
       "  return dlsym(RTLD_DEFAULT, n.c_str()); }"},
      // Folders listed or paths resolved by name.
      {"opendir", "#include <dirent.h>\nDIR* f(const char* p) { return opendir(p); }"},
      {"scandir",
       "#include <dirent.h>\nint f(const char* p, struct dirent*** l) { return scandir(p, l, nullptr, alphasort); }"},
      {"nftw", "#include <ftw.h>\nint f(const char* p, __nftw_func_t g) { return nftw(p, g, 8, FTW_PHYS); }"},
      {"glob", "#include <glob.h>\nint f(const char* p, glob_t* g) { return glob(p, 0, nullptr, g); }"},
      {"realpath", "#include <cstdlib>\nchar* f(const char* p) { return realpath(p, nullptr); }"},
      {"a filesystem listing by path",
       "void f(const char* p) { for (auto& e : std::filesystem::directory_iterator(p)) (void)e; }"},
      {"a filesystem canonical path",
       "std::string f(const char* p) { return std::filesystem::canonical(p).string(); }"},
      {"memory made executable",
       "#include <sys/mman.h>\n"
       "void* f(unsigned long n) { return mmap(nullptr, n, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }"},
  };
  std::vector<std::string> snippets;
  for (const auto& c : cases) snippets.push_back(head + c.code + "\n");
  const std::vector<std::vector<std::string>> symbols = SnippetSymbolsOfAll(snippets);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::vector<std::string> text = DirectCalls(cases[i].code);
    const std::vector<std::string> objects = DirectReferences(symbols[i]);
    EXPECT_FALSE(text.empty() && objects.empty()) << cases[i].code;
  }
  // A name after a keyword and "::" is the global one, not a namespace's:
  // the source scan sees it as the call it is.
  for (const char* code : {"FILE* f(const char* a) { return ::fopen(a, \"w\"); }",
                           "int f(const char* a) { if (a) return 0; else ::unlink(a); return 1; }",
                           "int f(const char* a) { return :: rename(a, \"b\"); }"})
    EXPECT_FALSE(DirectCalls(code).empty()) << code;
  // Only the compiled object shows these: the source scan cannot see
  // them, the object scan must.
  EXPECT_FALSE(ObjectFindings(head + "#define NAME(x) x##link\nint f(const char* p) { return "
                                     "NAME(un)(p); }\n")
                   .empty());
}

// A product file the source scan cannot read (machine code, a prebuilt
// object, a binary) is a finding of its own.
TEST(DirectCalls, FilesTheSourceScanCannotReadAreFound) {
  EXPECT_NE(Opaque("launcher/fast.S", "  mov $2, %eax\n  .byte 0x0f, 0x05\n"), "");
  EXPECT_NE(Opaque("launcher/fast.s", ""), "");
  EXPECT_NE(Opaque("runtime/prebuilt.o", ""), "");
  EXPECT_NE(Opaque("runtime/libhelper.a", ""), "");
  EXPECT_NE(Opaque("runtime/libhelper.so.1", ""), "");
  EXPECT_NE(Opaque("runtime/blob.cpp", std::string("int x;\0\x7f", 8)), "");
  EXPECT_EQ(Opaque("runtime/plain.cpp", "int x;\n"), "");
  EXPECT_EQ(Opaque("platform/dbprobes/probe.c", "int x;\n"), "");
}

TEST(DirectCalls, NothingElseIsTakenForACall) {
  const std::string others =
      "trace.Open(p); y->Open(p); fdopen(fd, \"r\"); popen(c, \"r\"); dlopen(p, 0);\n"
      "fdopendir(fd); folder.List(); sem_open(n, 0); // open(p) opendir(p)\n/* fopen(p) */ s = \"open(p)\"; reopen(p);\n"
      "#include <cstdio>\nsysio::RemoveFile(p); how.truncate = true; bool open = false;\n"
      "if (link == nullptr) return; x.remove(y); std::remove(b, e, v); q.link = 1;\n";
  EXPECT_EQ(DirectCalls(others), std::vector<std::string>{});
  EXPECT_EQ(ObjectFindings("#include <cstdio>\n#include <algorithm>\n#include <string>\n"
                           "int f(FILE* f) { return fclose(f); }\n"
                           "void g(std::string& s) { s.erase(std::remove(s.begin(), s.end(), 'x'), s.end()); }\n"),
            std::vector<std::string>{});
}

// Every way to start a process that product code could use, each found by
// the source scan or the object scan.
TEST(ProcessStarts, EveryFormIsFound) {
  const std::string head =
      "#include <spawn.h>\n#include <stdio.h>\n#include <stdlib.h>\n#include <unistd.h>\n"
      "#include <cstdlib>\nextern char** environ;\n";
  const char* const cases[] = {
      "int f() { return system(\"rm -rf /tmp/qrx-planted\"); }",
      "int f(const char* c) { return std::system(c); }",
      "int f(const char* c) { return ::system(c); }",
      "FILE* f(const char* c) { return popen(c, \"r\"); }",
      "int f(char* const* a) { pid_t p; return posix_spawn(&p, a[0], nullptr, nullptr, a, environ); }",
      "int f(char* const* a) { pid_t p; return posix_spawnp(&p, a[0], nullptr, nullptr, a, environ); }",
      "int f(char* const* a) { return execv(a[0], a); }",
      "int f(char* const* a) { return execvp(a[0], a); }",
      "int f(const char* p) { return execl(p, p, nullptr); }",
      "int f(char* const* a) { return execve(a[0], a, environ); }",
      "int f() { return fork(); }",
      "int (*g)(const char*) = &system; int f() { return g(\"x\"); }",
  };
  std::vector<std::string> snippets;
  for (const char* c : cases) snippets.push_back(head + c + "\n");
  const std::vector<std::vector<std::string>> symbols = SnippetSymbolsOfAll(snippets);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i]);
    EXPECT_FALSE(ProcessStarts(cases[i]).empty());
    EXPECT_FALSE(StartReferences(symbols[i]).empty());
  }
  // What is not a process start.
  EXPECT_EQ(ProcessStarts("x.system(c); p->fork(); bool system = false; os::system(c);\n"
                          "// system(\"rm x\")\nconst char* s = \"popen(c)\";\n"),
            std::vector<std::string>{});
}

// A start planted in a source that is none of the named sites is a finding;
// the same text at a named site is not.
TEST(ProcessStarts, OnlyTheNamedSitesMayStartOne) {
  const std::string planted = "void Clean() { (void)system(\"rm -rf in\"); }\n";
  EXPECT_FALSE(ProcessStarts(planted).empty());
  EXPECT_EQ(ProcessStarters().count("launcher/dispatch/worker.cpp"), 0u);
  EXPECT_EQ(ProcessStarters().count("runtime/exits/cmdexit.cpp"), 1u);
}

// --- The product ----------------------------------------------------------

void Report(const std::map<std::string, std::vector<std::string>>& found, const char* what) {
  std::string unlisted;
  for (const auto& [rel, calls] : found) {
    if (Allowed(rel)) continue;
    unlisted += "\n  " + rel + ":";
    for (const std::string& c : calls) unlisted += "\n      " + c;
  }
  EXPECT_TRUE(unlisted.empty())
      << "files and folders are opened, created, renamed, linked, removed, truncated and given "
         "their mode through sysio/ only; "
      << what << unlisted;
}

TEST(DirectCalls, OnlySysioCallsTheFileSystemDirectlyInTheSources) {
  const fs::path root = qrx::test::SourceDir();
  std::map<std::string, std::vector<std::string>> found;
  for (const char* folder : kFolders) {
    ASSERT_TRUE(fs::is_directory(root / folder)) << (root / folder);
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file()) continue;
      const fs::path rel = fs::relative(entry.path(), root);
      if (Skipped(rel)) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      std::vector<std::string> calls = DirectCalls(text);
      if (const std::string why = Opaque(rel, text); !why.empty()) calls.push_back(why);
      if (!calls.empty()) found[rel.generic_string()] = std::move(calls);
    }
  }
  Report(found, "these sources do it directly:");
}

TEST(DirectCalls, OnlySysioCallsTheFileSystemDirectlyInTheObjects) {
  const fs::path build = std::getenv("QRX_BUILD_DIR") ? std::getenv("QRX_BUILD_DIR") : "";
  const fs::path root = qrx::test::SourceDir();
  ASSERT_TRUE(fs::is_directory(build)) << "QRX_BUILD_DIR";
  std::map<std::string, std::vector<std::string>> found;
  std::map<std::string, std::string> sourceOf;
  std::vector<std::string> objects;
  for (const auto& entry : fs::recursive_directory_iterator(build)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".o") continue;
    const std::string rel = SourceOfObject(fs::relative(entry.path(), build));
    // Objects of sources since removed are left over from older builds.
    if (!IsProduct(rel) || !fs::exists(root / rel)) continue;
    objects.push_back(entry.path().string());
    sourceOf[entry.path().string()] = rel;
  }
  const size_t scanned = objects.size();
  for (const auto& [object, symbols] : SymbolsOf(objects))
    for (std::string& r : DirectReferences(symbols)) found[sourceOf[object]].push_back(std::move(r));
  EXPECT_GT(scanned, 100u) << "too few product objects in " << build;
  for (auto& [rel, refs] : found) {
    std::sort(refs.begin(), refs.end());
    refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  }
  Report(found, "the objects of these sources refer to such calls:");
}

// The product's process starts, in its sources and its objects, are all at
// the named sites, and each named site still has one (a site that no longer
// starts anything leaves the list).
TEST(ProcessStarts, OnlyTheNamedSitesStartProcesses) {
  const fs::path root = qrx::test::SourceDir();
  std::map<std::string, std::vector<std::string>> found;
  for (const char* folder : kFolders)
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const fs::path rel = fs::relative(entry.path(), root);
      if (!entry.is_regular_file() || Skipped(rel)) continue;
      std::vector<std::string> starts = ProcessStarts(qrx::test::ReadFile(entry.path().string()));
      if (!starts.empty()) found[rel.generic_string()] = std::move(starts);
    }
  const fs::path build = std::getenv("QRX_BUILD_DIR") ? std::getenv("QRX_BUILD_DIR") : "";
  ASSERT_TRUE(fs::is_directory(build)) << "QRX_BUILD_DIR";
  std::vector<std::string> objects;
  std::map<std::string, std::string> sourceOf;
  for (const auto& entry : fs::recursive_directory_iterator(build)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".o") continue;
    const std::string rel = SourceOfObject(fs::relative(entry.path(), build));
    if (!IsProduct(rel) || !fs::exists(root / rel)) continue;
    objects.push_back(entry.path().string());
    sourceOf[entry.path().string()] = rel;
  }
  EXPECT_GT(objects.size(), 100u) << "too few product objects in " << build;
  for (const auto& [object, symbols] : SymbolsOf(objects))
    for (std::string& r : StartReferences(symbols)) found[sourceOf[object]].push_back("the object: " + r);
  std::string unlisted;
  for (const auto& [rel, starts] : found) {
    if (ProcessStarters().count(rel) != 0) continue;
    unlisted += "\n  " + rel + ":";
    for (const std::string& c : starts) unlisted += "\n      " + c;
  }
  EXPECT_TRUE(unlisted.empty()) << "only the named sites start processes or run programs:" << unlisted;
  for (const auto& [site, why] : ProcessStarters())
    EXPECT_EQ(found.count(site), 1u) << site << " (" << why << ") starts nothing any more: take it off the list";
}

// Every top folder that holds sources is scanned (base/ and include/ as
// much as the rest), so that no new folder escapes the scan.
TEST(DirectCalls, EveryFolderWithSourcesIsScanned) {
  const fs::path root = qrx::test::SourceDir();
  const std::set<std::string> notProduct = {"tests", "bench", "fuzz", "docs", "examples",
                                            "scripts", "cmake", ".git", ".ci"};
  for (const auto& top : fs::directory_iterator(root)) {
    const std::string name = top.path().filename().string();
    if (!top.is_directory() || notProduct.count(name) != 0 || name.rfind("build", 0) == 0) continue;
    bool sources = false;
    for (const auto& e : fs::recursive_directory_iterator(top.path()))
      sources = sources || (e.is_regular_file() && !Skipped(fs::relative(e.path(), root)));
    EXPECT_TRUE(!sources || IsProduct(name + "/x.cpp")) << name << "/ holds sources the scan skips";
  }
  EXPECT_TRUE(IsProduct("base/text.cpp"));
  EXPECT_TRUE(IsProduct("include/sysio/opener.h"));
}

}  // namespace
