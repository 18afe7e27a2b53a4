// The shares of a full port (see portshare.h).
#include "launcher/monitor/portshare.h"

#include <unistd.h>

#include <algorithm>
#include <map>

namespace monitor {

PortHolder HolderOf(const PeerUser& who) {
  PortHolder h;
  if (who.kind == PeerUser::Kind::kUser) {
    h.key = static_cast<int64_t>(who.uid);
    h.privileged = who.uid == 0 || who.uid == geteuid();
  } else {
    h.key = who.kind == PeerUser::Kind::kRemote ? -1 : -2;
  }
  return h;
}

std::vector<size_t> ClosableFor(const PortHolder& newcomer, const std::vector<PortHolder>& holders) {
  std::map<int64_t, size_t> held;
  for (const PortHolder& h : holders)
    if (h.key == newcomer.key || !h.privileged) ++held[h.key];
  if (held.empty()) return {};
  // The newcomer counts with its user: a user who holds as many as anyone
  // makes room from her own.
  if (auto it = held.find(newcomer.key); it != held.end()) ++it->second;
  size_t most = 0;
  for (const auto& [key, n] : held) most = std::max(most, n);
  std::vector<size_t> closable;
  for (size_t i = 0; i < holders.size(); ++i) {
    const auto it = held.find(holders[i].key);
    if (it != held.end() && it->second == most) closable.push_back(i);
  }
  return closable;
}

}  // namespace monitor
