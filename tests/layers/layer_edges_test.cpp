// Keeps the product's dependencies pointing down. Every `#include` of every
// product source and header, quoted or in angle brackets, is resolved, as the
// compiler would, to the file it lands on (an include named by a macro
// cannot be followed and fails); every link between product targets (by
// target, by -l name or by library file, in the links or the link options)
// and every source a target compiles (its own, or another target's objects)
// is read from the build (layer_edges/targets.txt, written at configure time
// by cmake/QrxTargetEdges.cmake). An edge that points up or sideways fails,
// with the file, the line and both layers.
//
// The layers, lowest first:
//   0  include/, sysio/, base/   linked by everything
//   1  platform/                 the stand-ins of the outside platform
//   2  runtime/, xmlcard/, adapters/, and tools/ (which sees 0 and 1 only)
//   3  launcher/
// A header is reached across top folders only where its folder publishes
// it, in include/. Other folders' headers are their own. A folder of
// include/ named like a top folder (include/sysio/, include/platform/,
// include/base/, include/runtime/) publishes that folder's headers and sits
// on its layer: reached from that folder and from above, never from below;
// one published from a subfolder (include/runtime/cardio/) keeps that
// subfolder's place in its folder's order. The runtime's own headers, left
// in runtime/, are refused from anywhere outside it, tests and benchmarks
// included (PrivateRuntimeIncludes).
// Inside a top folder:
//   runtime/    foundation/ <- filelock/ <- the map-run folders (adapters/,
//               cardio/, commandrun/, exits/, hostapi/), which call into one
//               another while a map runs (an exit runs a map, a run drives
//               its exits) and so form one level
//   adapters/   common/ <- each adapter; adapters never include each other
//   launcher/   core/ (shared state, the trigger table, log and thread
//               helpers) <- record/ (the report log and the run statistics
//               that every part writes) <- what is configured (config/) <-
//               what runs (dirscan/ and dispatch/, which keep apart) <- what
//               is watched (monitor/: the servers that show the runs) <- what
//               starts and stops it (lifecycle/) <- main.cpp; a subfolder
//               that is not in this order fails
//   platform/, tools/   each stand-in or program keeps its headers to itself
// Links within one top folder are not checked: its includes hold its order.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/code_text.h"
#include "tests/support/testenv.h"

namespace fs = std::filesystem;

namespace {

// Edges that point the wrong way today and are being moved, each with why.
// An entry that no longer matches an edge fails too, so the list only shrinks.
const std::map<std::string, std::string>& Allowed() {
  static const std::map<std::string, std::string> list = {};
  return list;
}

const char* const kTopFolders[] = {"include", "sysio",    "base",     "platform", "runtime",
                                   "xmlcard", "adapters", "launcher", "tools"};

// Where a file or folder of the product sits.
struct Place {
  std::string top;    // top folder: "runtime"
  int rank = -1;      // layer of the top folder, -1 outside the product
  std::string group;  // inside the top folder: files of one group reach each other
  int level = 0;      // inside the top folder: a group reaches the groups below it
  // In include/: the top folder whose headers its folder publishes
  // ("platform" for include/platform/), "" for headers public to all.
  std::string publishes;
  // Under a tests/, bench/ or fuzz/ folder: a test program's file, which
  // the product never reaches.
  bool test = false;
  bool header = false;  // a file to include, not a source compiled on its own
};

int RankOf(const std::string& top) {
  static const std::map<std::string, int> ranks = {
      // base/ holds pure helpers that sysio/ builds on; both sit below the
      // platform stand-ins, which open files and read peers through sysio/.
      {"include", 0},  {"base", 0},     {"sysio", 1},    {"platform", 2}, {"runtime", 3},
      {"xmlcard", 3},  {"adapters", 3}, {"tools", 3},    {"launcher", 4}};
  const auto it = ranks.find(top);
  return it == ranks.end() ? -1 : it->second;
}

// The subfolders of launcher/ and their levels: each reaches only those on
// lower levels (folders on one level keep apart); files straight in
// launcher/ (main.cpp) sit above them all.
const std::map<std::string, int>& LauncherOrder() {
  static const std::map<std::string, int> order = {
      {"core", 0},     {"record", 1},  {"config", 2},    {"dirscan", 3},
      {"dispatch", 3}, {"monitor", 4}, {"lifecycle", 5},
  };
  return order;
}
constexpr int kLauncherProgramLevel = 6;

// The group and level of a subfolder inside its top folder.
void PlaceInside(const std::string& top, const std::string& sub, Place* p) {
  p->group = top, p->level = 0;
  if (top == "runtime") {
    if (sub == "foundation") p->group = sub, p->level = 0;
    else if (sub == "filelock") p->group = sub, p->level = 1;
    else p->group = "the map-run folders", p->level = 2;
  } else if (top == "adapters") {
    p->group = sub, p->level = sub == "common" ? 0 : 1;
  } else if (top == "launcher") {
    const auto& order = LauncherOrder();
    const auto it = order.find(sub);
    if (sub.empty()) p->group = "the program", p->level = kLauncherProgramLevel;
    else if (it != order.end()) p->group = sub, p->level = it->second;
    else p->group = sub, p->level = kLauncherProgramLevel + 1;  // unplaced: reached by nothing
  } else if (top == "platform" || top == "tools") {
    p->group = sub;  // all on one level: apart
  }
}

// rel: a path relative to the source root ("runtime/cardio/x.h").
Place PlaceOf(const fs::path& rel) {
  Place p;
  std::vector<std::string> parts;
  for (const auto& part : rel) parts.push_back(part.string());
  if (parts.empty()) return p;
  for (const std::string& part : parts) p.test = p.test || part == "tests" || part == "bench" || part == "fuzz";
  const std::string ext = rel.extension().string();
  p.header = !ext.empty() && ext != ".cpp" && ext != ".cc" && ext != ".c" && ext != ".cxx";
  p.top = parts[0];
  p.rank = RankOf(p.top);
  if (p.top == "include" && parts.size() > 2 && RankOf(parts[1]) >= 0) {
    p.publishes = parts[1];
    p.rank = RankOf(parts[1]);
  }
  // A file straight in the top folder belongs to its last level.
  const std::string sub = parts.size() > 2 ? parts[1] : "";
  PlaceInside(p.top, sub, &p);
  // A header published from a subfolder (include/runtime/cardio/x.h) keeps
  // that subfolder's group and level inside the folder that publishes it.
  if (!p.publishes.empty() && parts.size() > 3) PlaceInside(p.publishes, parts[2], &p);
  return p;
}

std::string Name(const Place& p) {
  const std::string folder = p.publishes.empty() ? p.top : p.top + "/" + p.publishes;
  return folder + "/ (layer " + std::to_string(p.rank) + (p.group != p.top ? ", " + p.group : "") +
         ")";
}

// Why an edge from `from` to `to` is wrong, or "" when it points down.
// headers: whether the edge reaches the target's headers or sources (an
// include, a compiled source) rather than a linked library.
std::string Wrong(const Place& from, const Place& to, bool headers) {
  if (to.test && !from.test && from.rank >= 0 && headers && to.header) return "includes a test's header";
  if (to.rank < 0) return "";  // outside the product
  if (to.top == "include") {
    if (to.publishes.empty() || to.rank < from.rank) return "";
    if (to.rank > from.rank) return "points up";
    const std::string& owner = from.top == "include" ? from.publishes : from.top;
    if (owner != to.publishes) return "points sideways";
    // Straight in include/<folder>/: for all of that folder; deeper, in the
    // order of its subfolders.
    if (to.group == "include" || to.group == from.group || to.level < from.level) return "";
    return to.level > from.level ? "points up" : "points sideways";
  }
  if (from.top == to.top) {
    if (!headers || to.group == from.group || to.level < from.level) return "";
    return to.level > from.level ? "points up" : "points sideways";
  }
  if (to.rank > from.rank) return "points up";
  if (to.rank == from.rank) return "points sideways";
  if (!headers || to.top == "include") return "";
  return "reaches past include/ into a lower layer's own files";
}

bool Skipped(const fs::path& rel) {
  for (const auto& part : rel)
    if (part == "tests" || part == "bench" || part == "fuzz") return true;
  return false;
}

bool IsCode(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".cpp" || ext == ".cc" || ext == ".c" || ext == ".h" || ext == ".hpp";
}

// Files the compiler may be asked to include, whatever their name ends in.
bool MayBeIncluded(const fs::path& p) {
  static const std::set<std::string> more = {".cxx", ".hh", ".hxx", ".inc", ".ipp", ".tcc", ".def"};
  return IsCode(p) || more.count(p.extension().string()) > 0;
}

// ---- compile commands -------------------------------------------------------

// One JSON string starting at text[i] == '"'; i moves past it.
std::string JsonString(const std::string& text, size_t& i) {
  std::string out;
  for (++i; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  ++i;
  return out;
}

// The folder a compiler option adds to the include path ("-Ix", "-isystemx",
// "--include-directory=x"), or "" with *pending set when the folder is the
// next word ("-I x", "-idirafter x").
std::string IncludeDirOf(const std::string& w, std::string* pending) {
  for (const char* flag : {"-I", "-isystem", "-iquote", "-idirafter", "--include-directory"}) {
    const std::string f = flag;
    if (w == f) {
      *pending = w;
      return "";
    }
  }
  if (w.rfind("--include-directory=", 0) == 0) return w.substr(20);
  for (const char* flag : {"-isystem", "-iquote", "-idirafter", "-I"})
    if (w.rfind(flag, 0) == 0) return w.substr(std::string(flag).size());
  return "";
}

// The include folders of each compiled file (absolute paths), in order.
std::map<std::string, std::vector<fs::path>> IncludeDirs(const std::string& json) {
  std::map<std::string, std::vector<fs::path>> dirs;
  std::map<std::string, std::string> entry;
  std::string key;
  for (size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (c == '"') {
      std::string s = JsonString(json, i);
      if (key.empty()) key = std::move(s);
      else entry[key] = std::move(s), key.clear();
      continue;
    }
    if (c == '}') {
      std::istringstream words(entry["command"]);
      std::vector<fs::path>& list = dirs[entry["file"]];
      for (std::string w, pending; words >> w;) {
        if (!pending.empty()) {
          list.emplace_back(w), pending.clear();
          continue;
        }
        const std::string dir = IncludeDirOf(w, &pending);
        if (!dir.empty()) list.emplace_back(dir);
      }
      entry.clear();
    }
    ++i;
  }
  return dirs;
}

// ---- include edges ----------------------------------------------------------

struct Edge {
  std::string where;  // "file:line" or the target
  std::string key;    // the allow-list key
  std::string what;   // "includes x" / "links y"
  Place from, to;
};

class Tree {
 public:
  Tree(fs::path root, const std::map<std::string, std::vector<fs::path>>& dirs)
      : root_(std::move(root)), dirs_(dirs) {
    for (const auto& [file, list] : dirs_) byFolder_[fs::path(file).parent_path()].push_back(file);
  }

  // The file `name` lands on when `file` includes it, or "" when none of
  // its include folders has it.
  fs::path Resolve(const fs::path& file, const std::string& name, bool angled = false) const {
    if (!angled && fs::exists(file.parent_path() / name)) return file.parent_path() / name;
    for (const fs::path& d : FoldersOf(file))
      if (fs::exists(d / name)) return (d / name).lexically_normal();
    for (const fs::path& d : {root_, root_ / "include"})
      if (fs::exists(d / name)) return (d / name).lexically_normal();
    return {};
  }

 private:
  // A source's own include folders; a header gets those of the sources
  // compiled in its folder (or its nearest folder that has any).
  std::vector<fs::path> FoldersOf(const fs::path& file) const {
    const auto own = dirs_.find(file.string());
    if (own != dirs_.end()) return own->second;
    for (fs::path d = file.parent_path(); d.string().size() >= root_.string().size();
         d = d.parent_path()) {
      const auto it = byFolder_.find(d);
      if (it == byFolder_.end()) continue;
      std::vector<fs::path> all;
      for (const std::string& source : it->second)
        for (const fs::path& p : dirs_.at(source)) all.push_back(p);
      return all;
    }
    return {};
  }

  fs::path root_;
  const std::map<std::string, std::vector<fs::path>>& dirs_;
  std::map<fs::path, std::vector<std::string>> byFolder_;
};

// What an `#include` line names.
struct Included {
  enum Form { kNone, kQuoted, kAngled, kUnreadable } form = kNone;
  std::string name;
};

// The include of a line: "name" (kQuoted), <name> (kAngled), or something
// else after `#include`, such as a macro (kUnreadable); kNone for any other
// line. (`#include_next` and `#import` count as includes too.)
Included IncludeOf(const std::string& line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos) return {};
  // "%:" is the digraph of '#', which the compiler takes as well.
  const size_t hash = line[i] == '#' ? 1 : line.compare(i, 2, "%:") == 0 ? 2 : 0;
  if (hash == 0) return {};
  i = line.find_first_not_of(" \t", i + hash);
  if (i == std::string::npos) return {};
  size_t word = i;
  while (word < line.size() && (std::isalnum(static_cast<unsigned char>(line[word])) || line[word] == '_')) ++word;
  const std::string directive = line.substr(i, word - i);
  if (directive != "include" && directive != "include_next" && directive != "import") return {};
  i = line.find_first_not_of(" \t", word);
  const char open = i == std::string::npos ? '\0' : line[i];
  const char close = open == '"' ? '"' : open == '<' ? '>' : '\0';
  const size_t end = close == '\0' ? std::string::npos : line.find(close, i + 1);
  if (end == std::string::npos) return {Included::kUnreadable, line.substr(word)};
  return {open == '"' ? Included::kQuoted : Included::kAngled, line.substr(i + 1, end - i - 1)};
}

// The lines of a source as the preprocessor reads its directives: lines
// continued by a backslash joined first, then comments taken out (a block
// comment may stand between '#' and the directive's name, or close on a
// continued line), and the digraph "%:" read as '#'. Each with the number
// of the line it starts on.
std::vector<std::pair<int, std::string>> DirectiveLines(const std::string& text) {
  std::vector<std::pair<int, std::string>> lines;
  std::istringstream in(qrx::test::CodeText(text, qrx::test::Literals::kKeep));
  int n = 0;
  for (std::string l; std::getline(in, l);) {
    ++n;
    const size_t at = l.find_first_not_of(" \t");
    if (at != std::string::npos && l.compare(at, 2, "%:") == 0) l.replace(at, 2, "#");
    lines.emplace_back(n, l);
  }
  return lines;
}

void IncludeEdges(const fs::path& root, const Tree& tree, std::vector<Edge>* edges,
                  std::vector<std::string>* unresolved, int* seen) {
  for (const char* top : kTopFolders) {
    if (!fs::is_directory(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      if (!entry.is_regular_file() || !MayBeIncluded(entry.path())) continue;
      const fs::path rel = fs::relative(entry.path(), root);
      if (Skipped(rel)) continue;
      for (const auto& [line, text] : DirectiveLines(qrx::test::ReadFile(entry.path().string()))) {
        const Included inc = IncludeOf(text);
        if (inc.form == Included::kNone) continue;
        ++*seen;
        const std::string where = rel.string() + ":" + std::to_string(line);
        if (inc.form == Included::kUnreadable) {
          unresolved->push_back(where + ": #include" + inc.name + " (named by a macro: the check cannot follow it)");
          continue;
        }
        const bool angled = inc.form == Included::kAngled;
        const fs::path target = tree.Resolve(entry.path(), inc.name, angled);
        if (target.empty()) {
          // A header in angle brackets that is no file of ours: the system's.
          if (!angled) unresolved->push_back(where + ": \"" + inc.name + "\"");
          continue;
        }
        const fs::path to = fs::relative(target, root);
        if (to.empty() || *to.begin() == "..") continue;  // a generated file in the build
        edges->push_back({where, rel.string() + " -> " + to.string(), "includes " + to.string(),
                          PlaceOf(rel), PlaceOf(to)});
      }
    }
  }
}

// ---- link and source edges --------------------------------------------------

struct Target {
  fs::path folder;  // relative to the source root; empty when outside it
  std::vector<std::string> links, sources;
};

std::map<std::string, Target> ReadTargets(const std::string& text, const fs::path& root) {
  std::map<std::string, Target> targets;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string kind, name, value;
    std::getline(fields, kind, '\t');
    std::getline(fields, name, '\t');
    std::getline(fields, value);
    Target& t = targets[name];
    if (kind == "T") {
      const fs::path rel = fs::path(value).lexically_relative(root);
      if (!rel.empty() && *rel.begin() != "..") t.folder = rel;
    } else if (kind == "L") {
      t.links.push_back(value);
    } else if (kind == "S") {
      t.sources.push_back(value);
    }
  }
  return targets;
}

bool IsProduct(const Target& t) {
  return !t.folder.empty() && RankOf(t.folder.begin()->string()) >= 0 && !Skipped(t.folder);
}

// The target a word of a link item names: the target itself ("x"), its -l
// name ("-lx") or its library file ("libx.so", "libx.so.1", "libx.a"); ""
// for none.
std::string TargetNamed(const std::string& word, const std::map<std::string, Target>& targets) {
  if (targets.count(word)) return word;
  if (word.rfind("-l", 0) == 0 && targets.count(word.substr(2))) return word.substr(2);
  if (word.rfind("lib", 0) != 0) return "";
  for (const char* ext : {".so", ".a"}) {
    const size_t at = word.find(ext, 3);
    if (at == std::string::npos) continue;
    const std::string rest = word.substr(at + std::string(ext).size());
    if (rest.empty() || rest[0] == '.') {
      const std::string name = word.substr(3, at - 3);
      if (targets.count(name)) return name;
    }
  }
  return "";
}

// The target names a link item mentions ("$<LINK_LIBRARY:WHOLE_ARCHIVE,x>",
// "$<LINK_ONLY:x>", "x", "-lx", "/path/libx.so", "LINKER:...,libx.a").
std::vector<std::string> NamesIn(const std::string& item,
                                 const std::map<std::string, Target>& targets) {
  std::vector<std::string> names;
  std::string word;
  for (const char c : item + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') {
      word += c;
      continue;
    }
    if (const std::string name = TargetNamed(word, targets); !name.empty()) names.push_back(name);
    word.clear();
  }
  return names;
}

// The targets whose objects a source entry compiles in
// ("$<TARGET_OBJECTS:x>").
std::vector<std::string> ObjectsIn(const std::string& source) {
  std::vector<std::string> names;
  const std::string key = "$<TARGET_OBJECTS:";
  for (size_t at = source.find(key); at != std::string::npos; at = source.find(key, at + 1)) {
    const size_t begin = at + key.size(), end = source.find('>', begin);
    if (end != std::string::npos) names.push_back(source.substr(begin, end - begin));
  }
  return names;
}

void TargetEdges(const std::map<std::string, Target>& targets, const fs::path& root,
                 std::vector<Edge>* edges) {
  for (const auto& [name, t] : targets) {
    if (!IsProduct(t)) continue;
    const Place from = PlaceOf(t.folder / "x");
    for (const std::string& item : t.links)
      for (const std::string& dep : NamesIn(item, targets)) {
        const Target& d = targets.at(dep);
        if (!IsProduct(d)) continue;
        edges->push_back({name, name + " links " + dep, "links " + dep + " (" + d.folder.string() + ")",
                          from, PlaceOf(d.folder / "x")});
      }
    for (const std::string& source : t.sources) {
      for (const std::string& dep : ObjectsIn(source)) {
        const auto d = targets.find(dep);
        if (d == targets.end() || !IsProduct(d->second) || *d->second.folder.begin() == *t.folder.begin())
          continue;
        edges->push_back({name, name + " compiles the objects of " + dep,
                          "compiles the objects of " + dep + " (" + d->second.folder.string() + ")", from,
                          PlaceOf(d->second.folder / "x")});
      }
      if (source.find("$<") != std::string::npos) continue;
      const fs::path abs = fs::path(source).is_absolute() ? fs::path(source) : root / t.folder / source;
      const fs::path rel = abs.lexically_normal().lexically_relative(root);
      if (rel.empty() || *rel.begin() == ".." || *rel.begin() == *t.folder.begin()) continue;
      edges->push_back({name, name + " compiles " + rel.string(), "compiles " + rel.string(), from,
                        PlaceOf(rel)});
    }
  }
}

// ---- declarations outside headers ------------------------------------------

// The include check sees a call only through the header that declares the
// function. A source that declares a function itself, at file scope, and
// defines it nowhere in that file reaches another file's code past the
// check. Read here: a statement that starts a line, ends in ';' before any
// '{', holds no '=' and names a function (a name right before '(').
std::vector<std::string> ForeignDeclarations(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  static const std::regex notOne(R"(^(using|namespace|static_assert|template|return|typedef|struct|class|enum|union|friend)\b)");
  static const std::regex named(R"(([A-Za-z_][A-Za-z0-9_]*)\()");
  std::vector<std::string> found;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& first = lines[i];
    if (first.empty() || !(std::isalpha(static_cast<unsigned char>(first[0])) || first[0] == '_') ||
        std::regex_search(first, notOne))
      continue;
    std::string statement = first;
    while (statement.find_first_of(";{") == std::string::npos && i + 1 < lines.size())
      statement += " " + lines[++i];
    const size_t end = statement.find_first_of(";{");
    if (end == std::string::npos || statement[end] != ';') continue;
    const std::string declaration = statement.substr(0, end + 1);
    std::smatch name;
    if (declaration.find('=') != std::string::npos || !std::regex_search(declaration, name, named)) continue;
    // A declaration ahead of its own definition in the same file is fine.
    const std::regex defined("\\b" + name[1].str() + R"(\([^;{]*\)[^;{]*\{)");
    if (!std::regex_search(text, defined)) found.push_back(declaration);
  }
  return found;
}

// ---- the checks ---------------------------------------------------------------

// The wrong edges, as report lines; allowed ones are marked in `used`.
std::string Report(const std::vector<Edge>& edges, bool headers, std::set<std::string>* used) {
  std::set<std::string> lines;  // a link listed as both private and public is one edge
  for (const Edge& e : edges) {
    const std::string why = Wrong(e.from, e.to, headers);
    if (why.empty()) continue;
    if (Allowed().count(e.key)) {
      used->insert(e.key);
      continue;
    }
    lines.insert("\n  " + e.where + ": " + e.what + ": " + why + ", from " + Name(e.from) + " to " +
                 Name(e.to));
  }
  std::string report;
  for (const std::string& line : lines) report += line;
  return report;
}

// ---- the runtime's public headers ---------------------------------------------

// The runtime's headers that code outside runtime/ may reach are the ones it
// publishes in include/runtime/; the headers left in runtime/ are its own.
// Unlike the layer scan, this one also reads the tests, benchmarks and fuzz
// harnesses of other folders and the shared test support, so that none of
// them reaches into the runtime either, in any spelling the compiler
// accepts (quoted, angled, relative, through a symbolic link). Each finding
// names the file, the line and the header it lands on.
std::vector<std::string> PrivateRuntimeIncludes(const fs::path& root, const Tree& tree) {
  std::vector<std::string> findings;
  for (const char* top : {"include", "sysio", "base", "platform", "xmlcard", "adapters", "launcher", "tools",
                          "tests", "bench", "examples"}) {
    if (!fs::is_directory(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      if (!entry.is_regular_file() || !MayBeIncluded(entry.path())) continue;
      const fs::path rel = fs::relative(entry.path(), root);
      for (const auto& [line, text] : DirectiveLines(qrx::test::ReadFile(entry.path().string()))) {
        const Included inc = IncludeOf(text);
        if (inc.form == Included::kNone) continue;
        if (inc.form == Included::kUnreadable) {
          findings.push_back(rel.string() + ":" + std::to_string(line) + ": #include" + inc.name +
                             " (named by a macro: the check cannot tell where it lands)");
          continue;
        }
        const fs::path target = tree.Resolve(entry.path(), inc.name, inc.form == Included::kAngled);
        if (target.empty()) continue;
        const fs::path to = fs::relative(target, root);
        if (to.empty() || *to.begin() != "runtime") continue;
        findings.push_back(rel.string() + ":" + std::to_string(line) + ": includes " + to.string() +
                           " (as \"" + inc.name + "\"), which the runtime keeps to itself");
      }
    }
  }
  return findings;
}

// A header a compile command forces in ahead of its source ("-include x.h",
// "-imacros x.h"): the source, the command's folder and the name given.
struct Forced {
  std::string file, folder, name;
};

std::vector<Forced> ForcedHeaders(const std::string& json) {
  std::vector<Forced> forced;
  std::map<std::string, std::string> entry;
  std::string key;
  for (size_t i = 0; i < json.size();) {
    if (json[i] == '"') {
      std::string s = JsonString(json, i);
      if (key.empty()) key = std::move(s);
      else entry[key] = std::move(s), key.clear();
      continue;
    }
    if (json[i] == '}') {
      std::istringstream words(entry["command"]);
      for (std::string w, pending; words >> w;) {
        if (!pending.empty()) forced.push_back({entry["file"], entry["directory"], w}), pending.clear();
        else if (w == "-include" || w == "-imacros" || w == "--include") pending = w;
        else if (w.rfind("--include=", 0) == 0) forced.push_back({entry["file"], entry["directory"], w.substr(10)});
        else if ((w.rfind("-include", 0) == 0 && w.rfind("-include-", 0) != 0 && w.rfind("-include_", 0) != 0) ||
                 w.rfind("-imacros", 0) == 0)
          forced.push_back({entry["file"], entry["directory"], w.substr(8)});
      }
      entry.clear();
    }
    ++i;
  }
  return forced;
}

// Forced headers of sources outside runtime/ that land on the runtime's own:
// the compiler looks in the command's folder first, then where an include
// in quotes would.
std::vector<std::string> ForcedPrivateRuntimeIncludes(const fs::path& root, const Tree& tree,
                                                      const std::string& json) {
  std::vector<std::string> findings;
  for (const Forced& f : ForcedHeaders(json)) {
    const fs::path from = fs::path(f.file).lexically_relative(root);
    if (from.empty() || *from.begin() == ".." || *from.begin() == "runtime") continue;
    fs::path target = fs::path(f.folder) / f.name;  // an absolute name stands alone
    if (!fs::exists(target)) target = tree.Resolve(f.file, f.name, true);
    if (target.empty()) continue;
    const fs::path to = fs::relative(target, root);
    if (!to.empty() && *to.begin() == "runtime")
      findings.push_back(from.string() + ": its compile command forces in " + to.string() +
                         ", which the runtime keeps to itself");
  }
  return findings;
}

TEST(LayerEdges, EveryFormOfIncludeIsRead) {
  const struct {
    const char* line;
    Included::Form form;
    const char* name;
  } cases[] = {
      {"#include \"a/b.h\"", Included::kQuoted, "a/b.h"},
      {"  #  include   \"b.h\"  // why", Included::kQuoted, "b.h"},
      {"#include <vector>", Included::kAngled, "vector"},
      {"%:include \"runtime/a.h\"", Included::kQuoted, "runtime/a.h"},
      {" %: include <runtime/a.h>", Included::kAngled, "runtime/a.h"},
      {"% include \"a.h\"", Included::kNone, nullptr},
      {"#include_next <runtime/a.h>", Included::kAngled, "runtime/a.h"},
      {"#include HIDDEN_HEADER", Included::kUnreadable, nullptr},
      {"#include \"open", Included::kUnreadable, nullptr},
      {"// #include \"a.h\"", Included::kNone, nullptr},
      {"#define X \"a.h\"", Included::kNone, nullptr},
      {"#includes \"a.h\"", Included::kNone, nullptr},
      {"int include = 0;", Included::kNone, nullptr},
  };
  for (const auto& c : cases) {
    const Included inc = IncludeOf(c.line);
    EXPECT_EQ(inc.form, c.form) << c.line;
    if (c.name != nullptr) {
      EXPECT_EQ(inc.name, c.name) << c.line;
    }
  }
}

TEST(LayerEdges, TheRulesTellDownFromUpAndSideways) {
  struct Case {
    const char *from, *to;
    bool headers;
    bool wrong;
  } cases[] = {
      {"runtime/cardio/a.cpp", "include/platform/qrixpi.h", true, false},
      {"launcher/core/a.cpp", "runtime/cardio/a.h", true, true},
      {"launcher/core/a.cpp", "include/runtime/cardio/a.h", true, false},
      {"adapters/email/a.cpp", "include/runtime/cardio/a.h", true, true},
      {"runtime/cardio/a.cpp", "include/runtime/foundation/a.h", true, false},
      {"runtime/cardio/a.cpp", "include/runtime/exits/a.h", true, false},
      {"runtime/foundation/a.cpp", "include/runtime/cardio/a.h", true, true},
      {"runtime/filelock/a.cpp", "include/runtime/foundation/a.h", true, false},
      {"include/runtime/foundation/a.h", "include/runtime/filelock/a.h", true, true},
      {"include/runtime/cardio/a.h", "include/runtime/foundation/a.h", true, false},
      {"include/runtime/foundation/a.h", "runtime/foundation/b.h", true, true},
      {"runtime/cardio/a.cpp", "runtime/exits/a.h", true, false},
      {"runtime/filelock/a.cpp", "runtime/foundation/a.h", true, false},
      {"runtime/foundation/a.cpp", "runtime/filelock/a.h", true, true},
      {"runtime/foundation/a.cpp", "runtime/cardio/a.h", true, true},
      {"runtime/adapters/a.cpp", "adapters/queue/a.h", true, true},
      {"adapters/email/a.cpp", "adapters/common/a.h", true, false},
      {"adapters/common/a.cpp", "adapters/email/a.h", true, true},
      {"adapters/email/a.cpp", "adapters/socket/a.h", true, true},
      {"platform/dbutil/a.cpp", "platform/qdq/a.h", true, true},
      {"tools/qtsmaker/a.cpp", "platform/qdq/a.h", true, true},
      {"launcher/core/a.cpp", "adapters/common/a.h", true, true},
      {"launcher/core/a.cpp", "launcher/monitor/a.h", true, true},
      {"launcher/core/a.cpp", "launcher/record/a.h", true, true},
      {"launcher/record/a.cpp", "launcher/config/a.h", true, true},
      {"launcher/config/a.cpp", "launcher/dispatch/a.h", true, true},
      {"launcher/config/a.cpp", "launcher/monitor/a.h", true, true},
      {"launcher/dirscan/a.cpp", "launcher/dispatch/a.h", true, true},
      {"launcher/dispatch/a.cpp", "launcher/dirscan/a.h", true, true},
      {"launcher/dispatch/a.cpp", "launcher/monitor/a.h", true, true},
      {"launcher/dispatch/a.cpp", "launcher/lifecycle/a.h", true, true},
      {"launcher/monitor/a.cpp", "launcher/lifecycle/a.h", true, true},
      {"launcher/lifecycle/a.cpp", "launcher/a.h", true, true},
      {"launcher/monitor/a.cpp", "launcher/newfolder/a.h", true, true},
      {"launcher/config/a.cpp", "launcher/core/a.h", true, false},
      {"launcher/config/a.cpp", "launcher/record/a.h", true, false},
      {"launcher/dirscan/a.cpp", "launcher/config/a.h", true, false},
      {"launcher/dispatch/a.cpp", "launcher/config/a.h", true, false},
      {"launcher/monitor/a.cpp", "launcher/dispatch/a.h", true, false},
      {"launcher/monitor/a.cpp", "launcher/dirscan/a.h", true, false},
      {"launcher/lifecycle/a.cpp", "launcher/dispatch/a.h", true, false},
      {"launcher/lifecycle/a.cpp", "launcher/monitor/a.h", true, false},
      {"launcher/main.cpp", "launcher/lifecycle/a.h", true, false},
      {"platform/qdq/a.cpp", "xmlcard/start/a.cpp", false, true},
      {"tools/qtsmaker/a.cpp", "xmlcard/start/a.cpp", false, true},
      {"tools/qtsmaker/a.cpp", "platform/qdq/a.cpp", false, false},
      {"tools/qtsmaker/a.cpp", "runtime/a.cpp", false, true},
      {"launcher/a.cpp", "adapters/common/a.cpp", false, false},
      {"platform/qdq/a.cpp", "sysio/a.cpp", false, false},
      {"include/a.h", "platform/qrixpi/a.h", true, true},
      {"sysio/a.cpp", "include/sysio/a.h", true, false},
      {"platform/qrixpi/a.cpp", "include/sysio/a.h", true, false},
      {"base/a.cpp", "include/sysio/a.h", true, true},
      {"sysio/a.cpp", "include/platform/a.h", true, true},
      {"include/sysio/a.h", "include/platform/a.h", true, true},
      {"include/platform/a.h", "include/sysio/a.h", true, false},
      {"include/platform/a.h", "include/platform/b.h", true, false},
      {"include/a.h", "include/platform/a.h", true, true},
      {"sysio/a.cpp", "include/a.h", true, false},
      {"launcher/a.cpp", "include/platform/a.h", true, false},
  };
  for (const Case& c : cases) {
    const std::string why = Wrong(PlaceOf(c.from), PlaceOf(c.to), c.headers);
    EXPECT_EQ(!why.empty(), c.wrong) << c.from << " -> " << c.to << ": " << why;
  }
}

// A small tree planted under a temporary root and scanned as the product
// is: each source compiles with the root and its include/ as include folders.
void CompiledEdges(const std::string& json, const fs::path& root, const fs::path& build, std::vector<Edge>* edges);

class PlantedTree {
 public:
  void File(const std::string& rel, const std::string& text) {
    const fs::path path = fs::path(dir_.path()) / rel;
    fs::create_directories(path.parent_path());
    qrx::test::WriteFile(path.string(), text);
    if (path.extension() == ".cpp") dirs_[path.string()] = {dir_.path(), fs::path(dir_.path()) / "include"};
  }
  // What the scan of the includes finds wrong or cannot follow.
  std::string IncludeFindings() const {
    const Tree tree(dir_.path(), dirs_);
    std::vector<Edge> edges;
    std::vector<std::string> unresolved;
    int seen = 0;
    IncludeEdges(dir_.path(), tree, &edges, &unresolved, &seen);
    std::set<std::string> used;
    std::string findings = Report(edges, true, &used);
    for (const std::string& u : unresolved) findings += "\n  " + u;
    return findings;
  }
  // What the check of targets finds wrong; lines of targets.txt, with
  // "<root>" standing for the root.
  std::string TargetFindings(std::string text) const {
    for (size_t at; (at = text.find("<root>")) != std::string::npos;) text.replace(at, 6, dir_.path());
    std::vector<Edge> edges, compiled, linked;
    TargetEdges(ReadTargets(text, dir_.path()), dir_.path(), &edges);
    for (const Edge& e : edges) (e.what.rfind("compiles", 0) == 0 ? compiled : linked).push_back(e);
    std::set<std::string> used;
    return Report(compiled, true, &used) + Report(linked, false, &used);
  }
  // What the check of forced headers finds in compile commands (JSON, with
  // "<root>" standing for the root).
  std::string ForcedFindings(std::string json) const {
    for (size_t at; (at = json.find("<root>")) != std::string::npos;) json.replace(at, 6, dir_.path());
    std::string findings;
    for (const std::string& f : ForcedPrivateRuntimeIncludes(dir_.path(), Tree(dir_.path(), dirs_), json))
      findings += "\n  " + f;
    return findings;
  }
  fs::path BuildFolder() const { return fs::path(dir_.path()) / "build"; }
  // What the check of compiled and forced-in files finds in compile commands
  // (JSON, with "<root>" standing for the root; the build folder is
  // <root>/build).
  std::string BuildFindings(std::string json) const {
    for (size_t at; (at = json.find("<root>")) != std::string::npos;) json.replace(at, 6, dir_.path());
    std::vector<Edge> edges;
    CompiledEdges(json, dir_.path(), fs::path(dir_.path()) / "build", &edges);
    std::set<std::string> used;
    return Report(edges, true, &used);
  }
  // A symbolic link at rel that holds target.
  void Link(const std::string& rel, const std::string& target) {
    const fs::path path = fs::path(dir_.path()) / rel;
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
  }
  // What the check of the runtime's public headers finds.
  std::string PrivateRuntimeFindings() const {
    std::string findings;
    for (const std::string& f : PrivateRuntimeIncludes(dir_.path(), Tree(dir_.path(), dirs_)))
      findings += "\n  " + f;
    return findings;
  }

 private:
  qrx::test::TempDir dir_{"layers"};
  std::map<std::string, std::vector<fs::path>> dirs_;
};

// Ways to reach past the layers that the scan must see, each planted with a
// twin that points down and must pass.
TEST(LayerEdges, PlantedIncludesThatPointUpAreCaughtHoweverWritten) {
  struct Case {
    const char* what;
    const char* from;
    const char* text;
    bool wrong;
  } cases[] = {
      {"an include in angle brackets", "sysio/a.cpp", "#include <runtime/cardio/x.h>\n", true},
      {"the same, pointing down", "launcher/a.cpp", "#include <runtime/cardio/pub.h>\n", false},
      {"an include named by a macro", "sysio/a.cpp",
       "#define QRX_HIDDEN \"runtime/cardio/x.h\"\n#include QRX_HIDDEN\n", true},
      {"a lower layer using sysio's published headers", "base/a.cpp", "#include \"sysio/opener.h\"\n", true},
      {"sysio's published headers from above", "platform/qdq/a.cpp", "#include \"sysio/opener.h\"\n", false},
      {"a lower layer using the platform's published headers", "sysio/a.cpp",
       "#include \"platform/qrixpi.h\"\n", true},
      {"the platform's published headers from above", "runtime/cardio/a.cpp",
       "#include \"platform/qrixpi.h\"\n", false},
      {"a run reaching the servers that watch it", "launcher/dispatch/a.cpp",
       "#include \"launcher/monitor/monitoring.h\"\n", true},
      {"the servers reading the runs", "launcher/monitor/a.cpp", "#include \"launcher/dispatch/worker.h\"\n",
       false},
      {"the configuration reaching the runs", "launcher/config/a.cpp",
       "#include \"launcher/dispatch/worker.h\"\n", true},
      {"the folder scan reaching the dispatcher beside it", "launcher/dirscan/a.cpp",
       "#include \"launcher/dispatch/worker.h\"\n", true},
      {"an include in a file named .inc", "sysio/a.inc", "#include \"runtime/cardio/x.h\"\n", true},
      {"an include in a file named .def", "base/a.def", "#include <runtime/cardio/x.h>\n", true},
      {"a product source reaching a test's helper", "launcher/core/a.cpp",
       "#include \"launcher/tests/helper.h\"\n", true},
      {"a product source reaching the shared test support", "runtime/cardio/a.cpp",
       "#include \"tests/support/testenv.h\"\n", true},
      {"a test reaching a test's helper", "launcher/tests/a_test.cpp", "#include \"launcher/tests/helper.h\"\n",
       false},
  };
  for (const Case& c : cases) {
    PlantedTree tree;
    tree.File("runtime/cardio/x.h", "// planted\n");
    tree.File("include/runtime/cardio/pub.h", "// planted\n");
    tree.File("include/sysio/opener.h", "// planted\n");
    tree.File("include/platform/qrixpi.h", "// planted\n");
    tree.File("launcher/monitor/monitoring.h", "// planted\n");
    tree.File("launcher/dispatch/worker.h", "// planted\n");
    tree.File("launcher/tests/helper.h", "// planted\n");
    tree.File("tests/support/testenv.h", "// planted\n");
    tree.File(c.from, c.text);
    const std::string findings = tree.IncludeFindings();
    EXPECT_EQ(!findings.empty(), c.wrong) << c.what << ":" << findings;
  }
}

// Reaching one of the runtime's own headers from outside runtime/, planted in
// each spelling and from each kind of outside file, with twins that reach a
// published header (or stay inside runtime/) and must pass.
TEST(LayerEdges, PlantedIncludesOfTheRuntimesOwnHeadersAreCaughtHoweverWritten) {
  struct Case {
    const char* what;
    const char* from;
    const char* text;
    bool wrong;
  } cases[] = {
      {"a quoted include", "launcher/core/a.cpp", "#include \"runtime/cardio/own.h\"\n", true},
      {"an include in angle brackets", "launcher/core/a.cpp", "#include <runtime/cardio/own.h>\n", true},
      {"a path relative to the including file", "launcher/dispatch/a.cpp",
       "#include \"../../runtime/cardio/own.h\"\n", true},
      {"a relative path that wanders back in", "launcher/a.cpp",
       "#include \"../include/../runtime/./cardio/own.h\"\n", true},
      {"from a header", "launcher/dispatch/a.h", "#include \"runtime/cardio/own.h\"\n", true},
      {"from a test of another folder", "launcher/tests/a_test.cpp", "#include \"runtime/cardio/own.h\"\n", true},
      {"from the shared test support", "tests/support/a.cpp", "#include \"runtime/cardio/own.h\"\n", true},
      {"from a benchmark", "bench/cardio/a.cpp", "#include <runtime/cardio/own.h>\n", true},
      {"from a fuzz harness", "platform/qdq/fuzz/a.cpp", "#include \"runtime/cardio/own.h\"\n", true},
      {"from a published header, which would hand it on", "include/runtime/cardio/b.h",
       "#include \"runtime/cardio/own.h\"\n", true},
      {"an include spelled with the digraph of '#'", "launcher/core/a.cpp", "%:include \"runtime/cardio/own.h\"\n",
       true},
      {"an include named by a macro, in a test", "launcher/tests/a_test.cpp",
       "#define QRX_HIDDEN \"runtime/cardio/own.h\"\n#include QRX_HIDDEN\n", true},
      {"a symbolic link beside the includer that leads into runtime/", "launcher/core/a.cpp",
       "#include \"own_link.h\"\n", true},
      {"a published header, quoted", "launcher/core/a.cpp", "#include \"runtime/cardio/pub.h\"\n", false},
      {"a published header, in angle brackets", "bench/cardio/a.cpp", "#include <runtime/cardio/pub.h>\n",
       false},
      {"a published header, by its relative path", "launcher/dispatch/a.cpp",
       "#include \"../../include/runtime/cardio/pub.h\"\n", false},
      {"the runtime's own files reaching its own headers", "runtime/exits/a.cpp",
       "#include \"runtime/cardio/own.h\"\n", false},
      {"the runtime's own tests", "runtime/cardio/tests/a_test.cpp", "#include \"../own.h\"\n", false},
      {"a comment between '#' and include", "launcher/core/a.cpp", "#/**/include \"runtime/cardio/own.h\"\n",
       true},
      {"a comment before the name", "launcher/core/a.cpp", "#include /* why */ \"runtime/cardio/own.h\"\n", true},
      {"the name on a continued line", "launcher/core/a.cpp", "#include \\\n  \"runtime/cardio/own.h\"\n", true},
      {"an include in a file named .inc", "launcher/core/a.inc", "#include \"runtime/cardio/own.h\"\n", true},
      {"an include inside a block comment", "launcher/core/a.cpp",
       "/*\n#include \"runtime/cardio/own.h\"\n*/\n", false},
  };
  for (const Case& c : cases) {
    PlantedTree tree;
    tree.File("runtime/cardio/own.h", "// planted\n");
    tree.File("include/runtime/cardio/pub.h", "// planted\n");
    tree.Link("launcher/core/own_link.h", "../../runtime/cardio/own.h");
    tree.File(c.from, c.text);
    const std::string findings = tree.PrivateRuntimeFindings();
    EXPECT_EQ(!findings.empty(), c.wrong) << c.what << ":" << findings;
    if (c.wrong && std::string(c.text).find("#define") == std::string::npos) {
      // The finding names the file, its line and the header it lands on.
      EXPECT_NE(findings.find(std::string(c.from) + ":1: includes runtime/cardio/own.h"), std::string::npos)
          << c.what << ":" << findings;
    }
  }
}

// The same reached by a compile command that forces a header in ahead of the
// source, which no line of the source shows.
TEST(LayerEdges, PlantedForcedIncludesOfTheRuntimesOwnHeadersAreCaught) {
  struct Case {
    const char* what;
    const char* command;
    bool wrong;
  } cases[] = {
      {"-include and a name", "c++ -I<root> -include runtime/cardio/own.h -c a.cpp", true},
      {"-include joined to its name", "c++ -I<root> -includeruntime/cardio/own.h -c a.cpp", true},
      {"-imacros", "c++ -I<root> -imacros runtime/cardio/own.h -c a.cpp", true},
      {"an absolute name", "c++ -include <root>/runtime/cardio/own.h -c a.cpp", true},
      {"a name found from the command's folder", "c++ -include ../runtime/cardio/own.h -c a.cpp", true},
      {"a published header", "c++ -I<root>/include -include runtime/cardio/pub.h -c a.cpp", false},
      {"the runtime's own source", "c++ -I<root> -include runtime/cardio/own.h -c b.cpp", false},
  };
  for (const Case& c : cases) {
    PlantedTree tree;
    tree.File("runtime/cardio/own.h", "// planted\n");
    tree.File("include/runtime/cardio/pub.h", "// planted\n");
    tree.File("launcher/a.cpp", "int a;\n");
    tree.File("runtime/cardio/b.cpp", "int b;\n");
    const std::string file = std::string(c.command).find("b.cpp") != std::string::npos
                                 ? "<root>/runtime/cardio/b.cpp"
                                 : "<root>/launcher/a.cpp";
    const std::string json = "[{\"directory\": \"<root>/launcher\", \"command\": \"" + std::string(c.command) +
                             "\", \"file\": \"" + file + "\"}]";
    const std::string findings = tree.ForcedFindings(json);
    EXPECT_EQ(!findings.empty(), c.wrong) << c.what << ":" << findings;
  }
}

TEST(LayerEdges, PlantedTargetsThatReachUpAreCaughtHoweverWritten) {
  const std::string targets =
      "T\thigh\t<root>/runtime/cardio\nS\thigh\tx.cpp\n"
      "T\ttop\t<root>/launcher\n"
      "T\tlow\t<root>/sysio\n";
  struct Case {
    const char* what;
    const char* lines;
    bool wrong;
  } cases[] = {
      {"another target's objects compiled in", "S\tlow\t$<TARGET_OBJECTS:high>\n", true},
      {"the same from above: a layer links another's library, never compiles its sources",
       "S\ttop\t$<TARGET_OBJECTS:high>\n", true},
      {"a library linked by its -l name", "L\tlow\t-lhigh\n", true},
      {"a library linked by its file", "L\tlow\t/somewhere/libhigh.so\n", true},
      {"a -l link pointing down", "L\ttop\t-lhigh\n", false},
  };
  for (const Case& c : cases) {
    PlantedTree tree;
    const std::string findings = tree.TargetFindings(targets + c.lines);
    EXPECT_EQ(!findings.empty(), c.wrong) << c.what << ":" << findings;
  }
}

// Directives spelled as the preprocessor still reads them, each with a twin
// that is no include at all.
TEST(LayerEdges, PlantedDirectivesAreReadAsThePreprocessorReadsThem) {
  struct Case {
    const char* what;
    const char* text;
    bool wrong;
  } cases[] = {
      {"a comment between '#' and include", "#/**/include \"runtime/cardio/x.h\"\n", true},
      {"a comment before the name", "#include /* why */ \"runtime/cardio/x.h\"\n", true},
      {"a directive split by a backslash", "#inc\\\nlude \"runtime/cardio/x.h\"\n", true},
      {"the name on a continued line", "#include \\\n  <runtime/cardio/x.h>\n", true},
      {"the digraph for '#'", "%:include \"runtime/cardio/x.h\"\n", true},
      {"an import after a comment", "# /* a */ import <runtime/cardio/x.h>\n", true},
      {"a relative path up", "#include \"../runtime/cardio/x.h\"\n", true},
      {"an include inside a block comment", "/*\n#include \"runtime/cardio/x.h\"\n*/\n", false},
      {"an include after a line comment", "// #include \"runtime/cardio/x.h\"\n", false},
      {"a block comment closed on a continued line",
       "/* a comment *\\\n/\n#include \"runtime/cardio/x.h\"\n", true},
      {"a block comment opened on a continued line", "/\\\n* a comment\n#include \"runtime/cardio/x.h\"\n*/\n",
       false},
      {"a line comment continued onto the next line", "// a comment \\\n#include \"runtime/cardio/x.h\"\n",
       false},
  };
  for (const Case& c : cases) {
    PlantedTree tree;
    tree.File("runtime/cardio/x.h", "// planted\n");
    tree.File("sysio/a.cpp", c.text);
    const std::string findings = tree.IncludeFindings();
    EXPECT_EQ(!findings.empty(), c.wrong) << c.what << ":" << findings;
  }
}

// ---- what the build itself compiles, forces in and links -------------------

// The file a forced header's name lands on, as the compiler looks for it:
// an absolute name stands alone; a relative one is looked for in the
// command's folder first, then along the command's include folders. Where
// none holds it, the name is taken from the command's folder.
std::string ForcedPath(const std::string& directory, const std::vector<fs::path>& dirs, const std::string& name) {
  if (fs::path(name).is_absolute() || directory.empty()) return name;
  std::vector<fs::path> bases = {directory};
  for (const fs::path& d : dirs) bases.push_back(d.is_absolute() ? d : directory / d);
  for (const fs::path& b : bases)
    if (fs::exists(b / name)) return (b / name).lexically_normal().string();
  return (directory / fs::path(name)).lexically_normal().string();
}

// The headers a compile command forces into its file ("-include x",
// "-imacros x", "--include=x"), for each compiled file.
std::map<std::string, std::vector<std::string>> ForcedIncludes(const std::string& json) {
  std::map<std::string, std::vector<std::string>> forced;
  std::map<std::string, std::string> entry;
  std::string key;
  for (size_t i = 0; i < json.size();) {
    if (json[i] == '"') {
      std::string v = JsonString(json, i);
      if (key.empty()) key = std::move(v);
      else entry[key] = std::move(v), key.clear();
      continue;
    }
    if (json[i] == '}') {
      std::istringstream words(entry["command"]);
      bool pending = false;
      std::vector<std::string> names;
      std::vector<fs::path> dirs;
      for (std::string w, pendingDir; words >> w;) {
        if (!pendingDir.empty()) dirs.emplace_back(w), pendingDir.clear();
        else if (pending) names.push_back(w), pending = false;
        else if (w == "-include" || w == "-imacros" || w == "--include") pending = true;
        else if (w.rfind("--include=", 0) == 0) names.push_back(w.substr(10));
        else if (w.rfind("-include", 0) == 0 && w.size() > 8 && w.rfind("-include-", 0) != 0)
          names.push_back(w.substr(8));
        else if (w.rfind("-imacros", 0) == 0 && w.size() > 8) names.push_back(w.substr(8));
        else if (const std::string dir = IncludeDirOf(w, &pendingDir); !dir.empty()) dirs.emplace_back(dir);
      }
      for (const std::string& name : names)
        forced[entry["file"]].push_back(ForcedPath(entry["directory"], dirs, name));
      // The object's folder in the build mirrors the folder of the target
      // that compiles the file: "<dir>/CMakeFiles/<target>.dir/...".
      const std::string& c = entry["command"];
      const size_t o = c.find(" -o ");
      if (o != std::string::npos) {
        const size_t end = c.find(' ', o + 4);
        const std::string object = c.substr(o + 4, end == std::string::npos ? std::string::npos : end - o - 4);
        const size_t at = object.find("CMakeFiles/");
        if (at != std::string::npos) forced[entry["file"]].push_back("@target-folder:" + object.substr(0, at));
      }
      entry.clear();
    }
    ++i;
  }
  return forced;
}

// Edges of what each compiled file is made with: a header forced in by its
// command, and the file itself as a source of the target whose folder
// compiles it (whichever way it came there: its own sources, another
// folder's, an interface library's, a generator expression).
void CompiledEdges(const std::string& json, const fs::path& root, const fs::path& build,
                   std::vector<Edge>* edges) {
  for (const auto& [file, items] : ForcedIncludes(json)) {
    const fs::path rel = fs::path(file).lexically_normal().lexically_relative(root);
    for (const std::string& item : items) {
      if (item.rfind("@target-folder:", 0) == 0) {
        // The build folder mirrors the source folders; "" is the top.
        const fs::path folder = fs::path(item.substr(15)).lexically_normal();
        const fs::path target = folder.empty() || folder == "." ? fs::path() : folder;
        const Place from = PlaceOf(target / "x");
        if (from.rank < 0 || Skipped(target) || rel.empty() || *rel.begin() == "..") continue;
        if (*rel.begin() == *target.begin()) continue;  // within a top folder its includes hold the order
        edges->push_back({target.string(), target.string() + " compiles " + rel.string(),
                          "compiles " + rel.string(), from, PlaceOf(rel)});
        continue;
      }
      fs::path header = fs::path(item).is_absolute() ? fs::path(item) : build / item;
      const fs::path to = header.lexically_normal().lexically_relative(root);
      if (rel.empty() || *rel.begin() == ".." || Skipped(rel)) continue;
      edges->push_back({rel.string(), rel.string() + " -> " + to.string(), "forces in " + to.string(),
                        PlaceOf(rel), PlaceOf(to)});
    }
  }
}

// Links as the build performs them (build.ninja): every library file and
// object a product program or shared library is linked from, whatever
// variable, generator expression or option named it. Edges go from the
// folder of the target linked to the folder of the target that made the
// library or object.
void BuiltLinkEdges(const std::string& ninja, const std::set<std::string>& testTargets,
                    std::vector<Edge>* edges) {
  struct Link {
    std::string rule, objectDir;
    std::vector<std::string> inputs;
  };
  std::vector<Link> links;
  std::map<std::string, std::string> folderOfFile;  // library file -> folder of its target
  std::istringstream in(ninja);
  Link* cur = nullptr;
  auto folderOf = [](const std::string& objectDir) {
    const size_t at = objectDir.find("CMakeFiles/");
    return at == std::string::npos ? std::string() : objectDir.substr(0, at);
  };
  std::string targetFile;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("build ", 0) == 0) {
      cur = nullptr;
      const size_t colon = line.find(": ");
      if (colon == std::string::npos) continue;
      std::istringstream words(line.substr(colon + 2));
      std::string rule;
      words >> rule;
      if (rule.find("_LINKER__") == std::string::npos) continue;
      links.push_back({rule, "", {}});
      cur = &links.back();
      for (std::string w; words >> w && w != "|" && w != "||";) cur->inputs.push_back(w);
      targetFile = line.substr(6, colon - 6);
      continue;
    }
    if (cur == nullptr || line.rfind("  ", 0) != 0) continue;
    std::istringstream words(line);
    std::string name, eq;
    words >> name >> eq;
    if (name == "OBJECT_DIR") {
      words >> cur->objectDir;
      folderOfFile[targetFile] = folderOf(cur->objectDir);
    } else if (name == "LINK_LIBRARIES") {
      for (std::string w; words >> w;) cur->inputs.push_back(w);
    } else if (name == "TARGET_FILE") {
      std::string f;
      words >> f;
      folderOfFile[f] = folderOf(cur->objectDir);
    }
  }
  for (const Link& l : links) {
    const std::string dir = l.objectDir;
    const size_t slash = dir.rfind(".dir");
    const size_t begin = dir.rfind('/', slash) + 1;
    const std::string target = slash == std::string::npos ? "" : dir.substr(begin, slash - begin);
    const fs::path folder = folderOf(dir);
    if (testTargets.count(target) || l.rule.find("STATIC_LIBRARY") != std::string::npos) continue;
    const Place from = PlaceOf(folder / "x");
    if (from.rank < 0 || Skipped(folder)) continue;
    for (const std::string& input : l.inputs) {
      if (input.size() > 2 && input.compare(input.size() - 2, 2, ".o") == 0) {
        const fs::path of = folderOf(input);
        if (of.empty() || *of.begin() == *folder.begin()) continue;
        edges->push_back({target, target + " compiles the objects of " + of.string(),
                          "compiles the objects of " + input, from, PlaceOf(of / "x")});
        continue;
      }
      const auto lib = folderOfFile.find(input);
      if (lib == folderOfFile.end()) continue;  // a library of the system
      const fs::path to = lib->second;
      if (Skipped(to)) continue;
      edges->push_back({target, target + " links " + input, "links " + input + " (" + to.string() + ")", from,
                        PlaceOf(to / "x")});
    }
  }
}

// The names of the build's test, benchmark and fuzz targets (targets.txt, K lines).
std::set<std::string> TestTargets(const std::string& targetsText) {
  std::set<std::string> names;
  std::istringstream in(targetsText);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string kind, name, type, test;
    std::getline(f, kind, '\t'), std::getline(f, name, '\t'), std::getline(f, type, '\t'), std::getline(f, test);
    if (kind == "K" && test == "1") names.insert(name);
  }
  return names;
}

TEST(LayerEdges, PlantedBuildEdgesThatPointUpAreCaught) {
  const fs::path root = "/src";
  struct Case {
    const char* what;
    std::string json, ninja;
    bool wrong;
  } cases[] = {
      {"a header forced in by the command",
       R"([{"file": "/src/sysio/a.cpp", "command": "g++ -include /src/launcher/x.h -o sysio/CMakeFiles/s.dir/a.cpp.o -c /src/sysio/a.cpp"}])",
       "", true},
      {"the same, pointing down",
       R"([{"file": "/src/launcher/a.cpp", "command": "g++ -include /src/include/x.h -o launcher/CMakeFiles/l.dir/a.cpp.o -c /src/launcher/a.cpp"}])",
       "", false},
      {"a higher folder's source compiled by a lower target (an interface library's, a generator expression's)",
       R"([{"file": "/src/launcher/y.cpp", "command": "g++ -o sysio/CMakeFiles/qrxsysio.dir/__/launcher/y.cpp.o -c /src/launcher/y.cpp"}])",
       "", true},
      {"the runtime's own source compiled by the launcher (it reaches the runtime through include/runtime/ only)",
       R"([{"file": "/src/runtime/y.cpp", "command": "g++ -o launcher/CMakeFiles/l.dir/__/runtime/y.cpp.o -c /src/runtime/y.cpp"}])",
       "", true},
      {"a library linked under a name made at configure time", "",
       "build lib/liblow.so: CXX_SHARED_LIBRARY_LINKER__low_Release sysio/CMakeFiles/low.dir/a.cpp.o\n"
       "  LINK_LIBRARIES = lib/libhigh.a -ldl\n  OBJECT_DIR = sysio/CMakeFiles/low.dir\n  TARGET_FILE = lib/liblow.so\n"
       "build lib/libhigh.a: CXX_STATIC_LIBRARY_LINKER__high_Release launcher/CMakeFiles/high.dir/b.cpp.o\n"
       "  OBJECT_DIR = launcher/CMakeFiles/high.dir\n  TARGET_FILE = lib/libhigh.a\n",
       true},
      {"another folder's objects linked in", "",
       "build bin/low: CXX_EXECUTABLE_LINKER__low_Release sysio/CMakeFiles/low.dir/a.cpp.o "
       "launcher/CMakeFiles/high.dir/b.cpp.o\n  OBJECT_DIR = sysio/CMakeFiles/low.dir\n  TARGET_FILE = bin/low\n",
       true},
      {"the same, pointing down", "",
       "build bin/high: CXX_EXECUTABLE_LINKER__high_Release launcher/CMakeFiles/high.dir/b.cpp.o "
       "launcher/CMakeFiles/other.dir/c.cpp.o\n  LINK_LIBRARIES = lib/liblow.a\n  OBJECT_DIR = launcher/CMakeFiles/high.dir\n"
       "  TARGET_FILE = bin/high\n"
       "build lib/liblow.a: CXX_STATIC_LIBRARY_LINKER__low_Release sysio/CMakeFiles/low.dir/a.cpp.o\n"
       "  OBJECT_DIR = sysio/CMakeFiles/low.dir\n  TARGET_FILE = lib/liblow.a\n",
       false},
  };
  for (const Case& c : cases) {
    std::vector<Edge> edges;
    CompiledEdges(c.json, root, "/src/build", &edges);
    BuiltLinkEdges(c.ninja, {}, &edges);
    std::set<std::string> used;
    std::vector<Edge> compiled, linked;
    for (const Edge& e : edges) (e.what.rfind("links", 0) == 0 ? linked : compiled).push_back(e);
    const std::string findings = Report(compiled, true, &used) + Report(linked, false, &used);
    EXPECT_EQ(!findings.empty(), c.wrong) << c.what << ":" << findings;
  }
}

// A header forced in by a relative name lands where the compiler finds it:
// in the command's folder, or along the command's include folders.
TEST(LayerEdges, PlantedForcedHeadersAreFoundWhereTheCompilerFindsThem) {
  struct Case {
    const char* what;
    const char* command;
    bool wrong;
  } cases[] = {
      {"a name found along -I", "g++ -I<root> -include launcher/x.h", true},
      {"a name found along -iquote", "g++ -iquote <root>/launcher -include x.h", true},
      {"a name relative to the command's folder", "g++ -include ../../launcher/x.h", true},
      {"a name pointing down", "g++ -I<root>/include -include y.h", false},
  };
  for (const Case& c : cases) {
    PlantedTree tree;
    tree.File("launcher/x.h", "// planted\n");
    tree.File("include/y.h", "// planted\n");
    tree.File("sysio/a.cpp", "int a;\n");
    fs::create_directories(tree.BuildFolder() / "sysio");
    const std::string json = "[{\"directory\": \"<root>/build/sysio\", \"command\": \"" + std::string(c.command) +
                             " -o CMakeFiles/s.dir/a.cpp.o -c <root>/sysio/a.cpp\", \"file\": \"<root>/sysio/a.cpp\"}]";
    const std::string findings = tree.BuildFindings(json);
    EXPECT_EQ(!findings.empty(), c.wrong) << c.what << ":" << findings;
  }
}

TEST(LayerEdges, WhatTheBuildCompilesForcesInAndLinksPointsDown) {
  const fs::path root = qrx::test::SourceDir();
  const char* build = std::getenv("QRX_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::string json = qrx::test::ReadFile(std::string(build) + "/compile_commands.json");
  const std::string ninja = qrx::test::ReadFile(std::string(build) + "/build.ninja");
  const std::string targetsText = qrx::test::ReadFile(std::string(build) + "/layer_edges/targets.txt");
  ASSERT_FALSE(json.empty() || targetsText.empty()) << "no compile_commands.json or targets.txt in " << build;
  if (ninja.empty()) GTEST_SKIP() << "not a Ninja build: the links are read from build.ninja";
  std::vector<Edge> edges;
  CompiledEdges(json, root, build, &edges);
  const size_t compiledEdges = edges.size();
  BuiltLinkEdges(ninja, TestTargets(targetsText), &edges);
  EXPECT_GT(edges.size() - compiledEdges, 50u) << "too few links read from build.ninja";
  std::set<std::string> used;
  std::vector<Edge> compiled, linked;
  for (const Edge& e : edges) (e.what.rfind("links", 0) == 0 ? linked : compiled).push_back(e);
  const std::string wrongCompiled = Report(compiled, true, &used);
  EXPECT_TRUE(wrongCompiled.empty()) << "compiled or forced-in files that point up or sideways:" << wrongCompiled;
  const std::string wrongLinks = Report(linked, false, &used);
  EXPECT_TRUE(wrongLinks.empty()) << "links the build makes that point up or sideways:" << wrongLinks;
}

TEST(LayerEdges, EveryEdgeOfTheProductPointsDown) {
  const fs::path root = qrx::test::SourceDir();
  const char* build = std::getenv("QRX_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::string json = qrx::test::ReadFile(std::string(build) + "/compile_commands.json");
  ASSERT_FALSE(json.empty()) << "no compile_commands.json in " << build;
  const std::string targetsText =
      qrx::test::ReadFile(std::string(build) + "/layer_edges/targets.txt");
  ASSERT_FALSE(targetsText.empty()) << "no layer_edges/targets.txt in " << build;

  const auto dirs = IncludeDirs(json);
  const Tree tree(root, dirs);
  std::vector<Edge> includes;
  std::vector<std::string> unresolved;
  int seen = 0;
  IncludeEdges(root, tree, &includes, &unresolved, &seen);
  // A scan that read the wrong tree would pass on nothing.
  EXPECT_GT(seen, 500) << "the scan found too few includes to be looking at the product";
  std::string lost;
  for (const std::string& u : unresolved) lost += "\n  " + u;
  EXPECT_TRUE(unresolved.empty()) << "includes that land on no file:" << lost;

  const auto targets = ReadTargets(targetsText, root);
  std::vector<Edge> links;
  TargetEdges(targets, root, &links);
  EXPECT_TRUE(targets.count("qrxruntime") && targets.count("qrxlauncher") && !links.empty())
      << "the build's target list is not this product's";

  std::set<std::string> used;
  const std::string wrongIncludes = Report(includes, true, &used);
  EXPECT_TRUE(wrongIncludes.empty()) << "includes that point up or sideways:" << wrongIncludes;
  std::vector<Edge> compiled, linked;
  for (const Edge& e : links) (e.what.rfind("compiles", 0) == 0 ? compiled : linked).push_back(e);
  const std::string wrongSources = Report(compiled, true, &used);
  EXPECT_TRUE(wrongSources.empty()) << "targets that compile another layer's sources:"
                                    << wrongSources;
  const std::string wrongLinks = Report(linked, false, &used);
  EXPECT_TRUE(wrongLinks.empty()) << "links that point up or sideways:" << wrongLinks;
  for (const auto& [key, reason] : Allowed())
    EXPECT_EQ(used.count(key), 1u) << "allowed (" << reason << ") but no longer found: " << key;
}

TEST(LayerEdges, DeclarationsOfAnotherFilesFunctionsAreFound) {
  const struct {
    const char* text;
    bool found;
  } cases[] = {
      {"extern \"C\" int LLogNote(const char* text);\n", true},
      {"void ReportKeyError(const char* key);\n", true},
      {"extern \"C\" {\nint DoStat(uint16_t kind,\n           int value);\n}\n", true},
      {"static int Helper(int a);\nstatic int Helper(int a) { return a; }\n", false},
      {"int Defined(int a) {\n  return a;\n}\n", false},
      {"char (*pszQSL)[262];\n", false},
      {"static const int kLimit = Limit(3);\n", false},
      {"void Caller() {\n  int local(3);\n}\n", false},
      {"using Fn = int (*)(int);\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!ForeignDeclarations(c.text).empty(), c.found) << c.text;
}

TEST(LayerEdges, NoLauncherSourceDeclaresAnotherFilesFunction) {
  const fs::path root = qrx::test::SourceDir();
  std::string found;
  int sources = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root / "launcher")) {
    const fs::path rel = fs::relative(entry.path(), root);
    if (!entry.is_regular_file() || entry.path().extension() != ".cpp" || Skipped(rel)) continue;
    ++sources;
    for (const std::string& d : ForeignDeclarations(qrx::test::ReadFile(entry.path().string())))
      found += "\n  " + rel.string() + ": " + d;
  }
  EXPECT_GT(sources, 50) << "the scan found too few sources to be looking at the launcher";
  EXPECT_TRUE(found.empty()) << "functions declared by a source instead of their header:" << found;
}

TEST(LayerEdges, EveryLauncherFolderHasItsPlaceInTheOrder) {
  const fs::path root = qrx::test::SourceDir();
  int folders = 0;
  for (const auto& entry : fs::directory_iterator(root / "launcher")) {
    if (!entry.is_directory() || entry.path().filename() == "tests") continue;
    ++folders;
    EXPECT_EQ(LauncherOrder().count(entry.path().filename().string()), 1u)
        << "launcher/" << entry.path().filename().string() << "/ has no place in the launcher's order";
  }
  EXPECT_GE(folders, 6);
}

TEST(LayerEdges, OutsideTheRuntimeOnlyItsPublishedHeadersAreIncluded) {
  const fs::path root = qrx::test::SourceDir();
  const char* build = std::getenv("QRX_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::string json = qrx::test::ReadFile(std::string(build) + "/compile_commands.json");
  ASSERT_FALSE(json.empty()) << "no compile_commands.json in " << build;
  const auto dirs = IncludeDirs(json);
  // A scan that could not see the published set would pass on nothing.
  EXPECT_TRUE(fs::is_directory(root / "include" / "runtime")) << "no include/runtime/ in " << root;
  std::string found;
  const Tree tree(root, dirs);
  for (const std::string& f : PrivateRuntimeIncludes(root, tree)) found += "\n  " + f;
  for (const std::string& f : ForcedPrivateRuntimeIncludes(root, tree, json)) found += "\n  " + f;
  EXPECT_TRUE(found.empty()) << "outside runtime/, includes of a header it does not publish in "
                                "include/runtime/:"
                             << found;
}

}  // namespace
