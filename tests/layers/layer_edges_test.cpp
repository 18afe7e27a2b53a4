// Keeps the product's dependencies pointing down. Every `#include "..."` of
// every product source and header is resolved, as the compiler would, to
// the file it lands on; every link between product targets and every source
// a target compiles is read from the build (layer_edges/targets.txt, written
// at configure time by cmake/QrxTargetEdges.cmake). An edge that points up
// or sideways fails, with the file, the line and both layers.
//
// The layers, lowest first:
//   0  include/, sysio/, base/   linked by everything
//   1  platform/                 the stand-ins of the outside platform
//   2  runtime/, xmlcard/, adapters/, and tools/ (which sees 0 and 1 only)
//   3  launcher/
// A header is reached across top folders only where its folder publishes
// it: everything in include/ (the platform's interfaces are in
// include/platform/), and runtime/ for the launcher, which the runtime's
// static library is built for. Other folders' headers are their own.
// Inside a top folder:
//   runtime/    foundation/ <- filelock/ <- the map-run folders (adapters/,
//               cardio/, commandrun/, exits/, hostapi/), which call into one
//               another while a map runs (an exit runs a map, a run drives
//               its exits) and so form one level
//   adapters/   common/ <- each adapter; adapters never include each other
//   platform/, tools/   each stand-in or program keeps its headers to itself
// Links within one top folder are not checked: its includes hold its order.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// The group and level of a subfolder inside its top folder.
void PlaceInside(const std::string& top, const std::string& sub, Place* p) {
  p->group = top, p->level = 0;
  if (top == "runtime") {
    if (sub == "foundation") p->group = sub, p->level = 0;
    else if (sub == "filelock") p->group = sub, p->level = 1;
    else p->group = "the map-run folders", p->level = 2;
  } else if (top == "adapters") {
    p->group = sub, p->level = sub == "common" ? 0 : 1;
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
  p.top = parts[0];
  p.rank = RankOf(p.top);
  // A file straight in the top folder belongs to its last level.
  const std::string sub = parts.size() > 2 ? parts[1] : "";
  PlaceInside(p.top, sub, &p);
  return p;
}

std::string Name(const Place& p) {
  return p.top + "/ (layer " + std::to_string(p.rank) + (p.group != p.top ? ", " + p.group : "") +
         ")";
}

// Why an edge from `from` to `to` is wrong, or "" when it points down.
// headers: whether the edge reaches the target's headers or sources (an
// include, a compiled source) rather than a linked library.
std::string Wrong(const Place& from, const Place& to, bool headers) {
  if (to.rank < 0 || to.top == "include") return "";  // outside the product, or public to all
  if (from.top == to.top) {
    if (!headers || to.group == from.group || to.level < from.level) return "";
    return to.level > from.level ? "points up" : "points sideways";
  }
  if (to.rank > from.rank) return "points up";
  if (to.rank == from.rank) return "points sideways";
  if (!headers || to.top == "include") return "";
  if (from.top == "launcher" && to.top == "runtime") return "";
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
        if (!pending.empty()) list.emplace_back(w), pending.clear();
        else if (w == "-I" || w == "-isystem" || w == "-iquote") pending = w;
        else if (w.rfind("-I", 0) == 0) list.emplace_back(w.substr(2));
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
  fs::path Resolve(const fs::path& file, const std::string& name) const {
    if (fs::exists(file.parent_path() / name)) return file.parent_path() / name;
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

// The name in `#include "name"`, or "" for any other line.
std::string QuotedInclude(const std::string& line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') return "";
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0) return "";
  i = line.find_first_not_of(" \t", i + 7);
  if (i == std::string::npos || line[i] != '"') return "";
  const size_t end = line.find('"', i + 1);
  return end == std::string::npos ? "" : line.substr(i + 1, end - i - 1);
}

void IncludeEdges(const fs::path& root, const Tree& tree, std::vector<Edge>* edges,
                  std::vector<std::string>* unresolved, int* seen) {
  for (const char* top : kTopFolders) {
    if (!fs::is_directory(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      if (!entry.is_regular_file() || !IsCode(entry.path())) continue;
      const fs::path rel = fs::relative(entry.path(), root);
      if (Skipped(rel)) continue;
      std::ifstream in(entry.path());
      int line = 0;
      for (std::string text; std::getline(in, text);) {
        ++line;
        const std::string name = QuotedInclude(text);
        if (name.empty()) continue;
        ++*seen;
        const std::string where = rel.string() + ":" + std::to_string(line);
        const fs::path target = tree.Resolve(entry.path(), name);
        if (target.empty()) {
          unresolved->push_back(where + ": \"" + name + "\"");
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

// The target names a link item mentions ("$<LINK_LIBRARY:WHOLE_ARCHIVE,x>",
// "$<LINK_ONLY:x>", "x").
std::vector<std::string> NamesIn(const std::string& item,
                                 const std::map<std::string, Target>& targets) {
  std::vector<std::string> names;
  std::string word;
  for (const char c : item + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') {
      word += c;
      continue;
    }
    if (targets.count(word)) names.push_back(word);
    word.clear();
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
      if (source.find("$<") != std::string::npos) continue;
      const fs::path abs = fs::path(source).is_absolute() ? fs::path(source) : root / t.folder / source;
      const fs::path rel = abs.lexically_normal().lexically_relative(root);
      if (rel.empty() || *rel.begin() == ".." || *rel.begin() == *t.folder.begin()) continue;
      edges->push_back({name, name + " compiles " + rel.string(), "compiles " + rel.string(), from,
                        PlaceOf(rel)});
    }
  }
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

TEST(LayerEdges, OnlyQuotedIncludesAreRead) {
  EXPECT_EQ(QuotedInclude("#include \"a/b.h\""), "a/b.h");
  EXPECT_EQ(QuotedInclude("  #  include   \"b.h\"  // why"), "b.h");
  for (const char* other : {"#include <vector>", "// #include \"a.h\"", "#define X \"a.h\"",
                            "#include \"open", "int include = 0;"})
    EXPECT_EQ(QuotedInclude(other), "") << other;
}

TEST(LayerEdges, TheRulesTellDownFromUpAndSideways) {
  struct Case {
    const char *from, *to;
    bool headers;
    bool wrong;
  } cases[] = {
      {"runtime/cardio/a.cpp", "include/platform/qrixpi.h", true, false},
      {"launcher/core/a.cpp", "runtime/cardio/a.h", true, false},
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
      {"platform/qdq/a.cpp", "xmlcard/start/a.cpp", false, true},
      {"tools/qtsmaker/a.cpp", "xmlcard/start/a.cpp", false, true},
      {"tools/qtsmaker/a.cpp", "platform/qdq/a.cpp", false, false},
      {"tools/qtsmaker/a.cpp", "runtime/a.cpp", false, true},
      {"launcher/a.cpp", "adapters/common/a.cpp", false, false},
      {"platform/qdq/a.cpp", "sysio/a.cpp", false, false},
      {"include/a.h", "platform/qrixpi/a.h", true, true},
      {"sysio/a.cpp", "include/sysio/a.h", true, false},
      {"platform/qrixpi/a.cpp", "include/sysio/a.h", true, false},
  };
  for (const Case& c : cases) {
    const std::string why = Wrong(PlaceOf(c.from), PlaceOf(c.to), c.headers);
    EXPECT_EQ(!why.empty(), c.wrong) << c.from << " -> " << c.to << ": " << why;
  }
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

}  // namespace
