// No program or library of the build looks for libraries in the folder it
// is started from. Every ELF file under the build's bin/ and lib/ is read:
// each entry of its RUNPATH or RPATH must name an absolute folder or one
// anchored at the file's own folder ($ORIGIN). An empty entry (a "::" or a
// trailing ':') or a relative one makes the loader search the current
// folder for every library, libc included, so that whoever may write that
// folder runs their code as the server's user.
#include <elf.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

namespace fs = std::filesystem;

namespace {

// Why one search-path entry is unsafe, or "" when it is sound.
std::string EntryProblem(const std::string& entry) {
  if (entry.empty()) return "an empty entry (the current folder)";
  if (entry[0] == '/') return "";
  for (const char* origin : {"$ORIGIN", "${ORIGIN}"}) {
    const std::string o = origin;
    if (entry.compare(0, o.size(), o) == 0 && (entry.size() == o.size() || entry[o.size()] == '/')) return "";
  }
  return "a relative entry '" + entry + "' (found from the current folder)";
}

// The problems of a whole search path, one per bad entry.
std::vector<std::string> PathProblems(const std::string& path) {
  std::vector<std::string> problems;
  size_t start = 0;
  for (;;) {
    const size_t colon = path.find(':', start);
    const std::string entry = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (std::string why = EntryProblem(entry); !why.empty()) problems.push_back(why);
    if (colon == std::string::npos) return problems;
    start = colon + 1;
  }
}

struct SearchPaths {
  bool elf = false;
  std::vector<std::string> paths;  // every DT_RUNPATH and DT_RPATH text
};

// `size` bytes of the file from `offset`; "" when the file is shorter.
std::string ReadAt(std::ifstream& in, uint64_t offset, uint64_t size) {
  std::string bytes(size, '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return "";
  return bytes;
}

// The search paths of a 64-bit ELF file, read through its section headers:
// the dynamic section and the string table it links to.
SearchPaths ReadSearchPaths(const fs::path& file) {
  SearchPaths out;
  std::ifstream in(file, std::ios::binary);
  const std::string head = ReadAt(in, 0, sizeof(Elf64_Ehdr));
  if (head.size() < SELFMAG || head.compare(0, SELFMAG, ELFMAG) != 0) return out;
  out.elf = true;
  if (head[EI_CLASS] != ELFCLASS64) {
    ADD_FAILURE() << file << ": not a 64-bit ELF file, which this test cannot read";
    return out;
  }
  Elf64_Ehdr eh {};
  std::memcpy(&eh, head.data(), sizeof eh);
  const std::string table = ReadAt(in, eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr));
  if (table.empty() && eh.e_shnum != 0) {
    ADD_FAILURE() << file << ": section headers out of the file";
    return out;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!sections.empty()) std::memcpy(sections.data(), table.data(), table.size());
  for (const Elf64_Shdr& dyn : sections) {
    if (dyn.sh_type != SHT_DYNAMIC) continue;
    const std::string entries = ReadAt(in, dyn.sh_offset, dyn.sh_size);
    const std::string strings =
        dyn.sh_link < sections.size() ? ReadAt(in, sections[dyn.sh_link].sh_offset, sections[dyn.sh_link].sh_size) : "";
    if (entries.size() != dyn.sh_size || strings.empty()) {
      ADD_FAILURE() << file << ": a dynamic section or its strings out of the file";
      continue;
    }
    for (size_t k = 0; k + sizeof(Elf64_Dyn) <= entries.size(); k += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d {};
      std::memcpy(&d, entries.data() + k, sizeof d);
      if (d.d_tag == DT_NULL) break;
      if (d.d_tag != DT_RUNPATH && d.d_tag != DT_RPATH) continue;
      if (d.d_un.d_val >= strings.size()) {
        ADD_FAILURE() << file << ": a search path out of its string table";
        continue;
      }
      out.paths.emplace_back(strings.c_str() + d.d_un.d_val);
    }
  }
  return out;
}

TEST(SearchPath, EntriesAreJudgedAsTheLoaderReadsThem) {
  struct Case {
    const char* path;
    size_t problems;
  };
  const Case cases[] = {
      {"/build/lib", 0},          {"$ORIGIN/../lib", 0},   {"$ORIGIN", 0},  {"${ORIGIN}/lib", 0},
      {"/a:/b", 0},               {"/build/lib:", 1},      {":/build/lib", 1}, {"/a::/b", 1},
      {"", 1},                    {"lib", 1},              {"./lib", 1},    {"../lib:$ORIGIN", 1},
      {"$ORIGINAL/lib", 1},       {"/a:.:lib", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(PathProblems(c.path).size(), c.problems) << "'" << c.path << "'";
}

TEST(SearchPath, NoBuiltFileSearchesTheCurrentFolder) {
  size_t elfFiles = 0;
  bool launcherHasOne = false;
  for (const std::string& top : {qrx::test::BinDir(), qrx::test::LibDir()}) {
    ASSERT_TRUE(fs::is_directory(top)) << top;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      if (!e.is_regular_file() || e.is_symlink()) continue;
      const SearchPaths found = ReadSearchPaths(e.path());
      if (!found.elf) continue;
      ++elfFiles;
      if (e.path().filename() == "launcher" && !found.paths.empty()) launcherHasOne = true;
      for (const std::string& path : found.paths)
        for (const std::string& why : PathProblems(path)) ADD_FAILURE() << e.path() << " [" << path << "]: " << why;
    }
  }
  // The scan really read the build: the server itself finds its libraries
  // through a search path, and was among the files judged.
  EXPECT_GT(elfFiles, 10u);
  EXPECT_TRUE(launcherHasOne) << "bin/launcher was not found with a search path";
}

}  // namespace
