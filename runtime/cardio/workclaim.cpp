// Claims of plain work-file prefixes among the runs of this process (see
// workclaim.h).
#include "runtime/cardio/workclaim.h"

#include <mutex>
#include <set>

#include "runtime/foundation/debuglog.h"
#include "runtime/cardio/runfiles.h"
#include "sysio/folder.h"

namespace qrx::cardio {
namespace {

std::mutex gmtClaims;
std::set<std::string> gClaimed;  // prefixes of runs under way

// The prefix with its folder known by identity ("maps/../maps", "maps" and
// a link to it are the same files), the folder reached along a trusted path.
std::string CanonicalPrefix(const std::string& prefix) {
  const size_t slash = prefix.rfind('/');
  if (slash == std::string::npos) return prefix;
  const sysio::Folder folder = sysio::Folder::Open(prefix.substr(0, slash == 0 ? 1 : slash));
  if (!folder.ok()) return prefix;
  return std::to_string(folder.dev()) + ":" + std::to_string(folder.ino()) + "/" + prefix.substr(slash + 1);
}

}  // namespace

void PlainWorkClaim::Take(MAPSTORUN* m) {
  if (m == nullptr || m->bUniqueWork || m->bWorkInMemory || m->szWorkDir[0] == '\0') return;
  const std::string prefix = CanonicalPrefix(m->szWorkDir);
  {
    std::lock_guard<std::mutex> g(gmtClaims);
    if (gClaimed.insert(prefix).second) {
      prefix_ = prefix;
      return;
    }
  }
  if (UseUniqueWorkName(m))
    TAVR_DEBUG(0, "Info: plain work files in use by another run, this run uses its own: ", m->szWorkDir);
  else
    TAVR_DEBUG(0, "Warning: plain work files in use by another run, no unique name fits: ", m->szWorkDir);
}

PlainWorkClaim::~PlainWorkClaim() {
  if (prefix_.empty()) return;
  std::lock_guard<std::mutex> g(gmtClaims);
  gClaimed.erase(prefix_);
}

}  // namespace qrx::cardio
