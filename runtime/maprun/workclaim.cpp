// Claims of plain work-file prefixes among the runs of this process (see
// workclaim.h).
#include "runtime/maprun/workclaim.h"

#include <mutex>
#include <set>

#include "runtime/foundation/debuglog.h"
#include "runtime/maprun/runfiles.h"

namespace qrx::maprun {
namespace {

std::mutex gmtClaims;
std::set<std::string> gClaimed;  // prefixes of runs under way

}  // namespace

void PlainWorkClaim::Take(MAPSTORUN* m) {
  if (m == nullptr || m->bUniqueWork || m->bWorkInMemory || m->szWorkDir[0] == '\0') return;
  std::string prefix = m->szWorkDir;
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
    TAVR_DEBUG(0, "Warning: plain work files in use by another run, no unique name fits: ", prefix.c_str());
}

PlainWorkClaim::~PlainWorkClaim() {
  if (prefix_.empty()) return;
  std::lock_guard<std::mutex> g(gmtClaims);
  gClaimed.erase(prefix_);
}

}  // namespace qrx::maprun
