// Claims on reported files (see file_claims.h).
#include "file_claims.h"

#include <sys/stat.h>

namespace qrx::rm {

std::optional<FileId> StatFile(const std::string& path, bool followLinks) {
  struct stat st;
  int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileId id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

bool MayReport(ClaimMap& claims, const ClaimKey& key, const FileId& now) {
  auto it = claims.find(key);
  if (it == claims.end()) return true;
  if (it->second.owner != 0 || it->second.id == now) return false;
  claims.erase(it);  // its entry ended and the file changed: a new arrival
  return true;
}

void AddClaim(ClaimMap& claims, const ClaimKey& key, const FileId& id) {
  claims[key] = Claim{id, 0};
}

bool OwnClaim(ClaimMap& claims, const void* object, const std::string& path,
              int64_t entry) {
  for (auto& [key, claim] : claims) {
    if (std::get<0>(key) == object && std::get<2>(key) == path &&
        claim.owner == 0) {
      claim.owner = entry;
      return true;
    }
  }
  return false;
}

void DropClaim(ClaimMap& claims, const void* object, const std::string& path) {
  for (auto it = claims.begin(); it != claims.end();) {
    bool drop = std::get<0>(it->first) == object &&
                std::get<2>(it->first) == path && it->second.owner == 0;
    it = drop ? claims.erase(it) : std::next(it);
  }
}

void ReleaseClaims(ClaimMap& claims, int64_t entry) {
  for (auto& [key, claim] : claims) {
    if (claim.owner == entry) claim.owner = 0;
  }
}

void ForgetPath(ClaimMap& claims, const std::string& path) {
  for (auto it = claims.begin(); it != claims.end();) {
    bool drop = std::get<2>(it->first) == path && it->second.owner == 0;
    it = drop ? claims.erase(it) : std::next(it);
  }
}

}  // namespace qrx::rm
