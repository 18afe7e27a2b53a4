// The RUN sub-maps of a watch's map, noted as the server's own files (see
// submapnotes.h).
#include "launcher/dispatch/submapnotes.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "launcher/dispatch/mapfilecheck.h"
#include "platform/coreapi.h"
#include "runtime/exits/runexit.h"
#include "sysio/logopen.h"

namespace qrx::launcher {
namespace {

// The folder a run of the map at `path` resolves its sub-maps in.
std::string MapFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The sub-map files the map at `path` RUNs, resolved as a run resolves
// them; none when it is no map the engine reads. The map is read only
// when it may be (a named pipe would hold the start).
std::vector<std::string> SubMapsOf(const std::string& path, TavrIO* io) {
  std::vector<std::string> out;
  if (!MapFileProblem(path.c_str()).empty()) return out;
  char* names = GetRunNamesFromQMC(path.c_str(), io);
  if (names == nullptr) return out;
  const std::string folder = MapFolder(path);
  for (const char* n = names; *n != '\0'; n += std::strlen(n) + 1) out.push_back(RunSubMapPath(folder, n));
  std::free(names);
  return out;
}

}  // namespace

void NoteRunSubMaps(const char* mapFile, uint32_t watch, TavrIO* io) {
  const std::string what = "RUN sub-map of watch " + std::to_string(watch);
  std::set<std::string> seen{mapFile};
  std::vector<std::string> toRead{mapFile};
  while (!toRead.empty()) {
    const std::string map = toRead.back();
    toRead.pop_back();
    for (const std::string& sub : SubMapsOf(map, io)) {
      if (!seen.insert(sub).second) continue;  // a cycle, or one already noted
      sysio::NoteServerFile(sub, what);
      toRead.push_back(sub);
    }
  }
}

}  // namespace qrx::launcher
