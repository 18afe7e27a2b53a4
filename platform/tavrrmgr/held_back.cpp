// Kept inputs held back by another server's run in flight (see held_back.h).
#include "held_back.h"

#include <fcntl.h>
#include <unistd.h>

namespace qrx::rm {
namespace {

// A wait bounded in number: one run adds one per kept input at most.
constexpr size_t kWaitsKept = 4096;

// Whether some open file description holds a write lock on the file. One
// that cannot be asked (a file system without locks) holds none: the run
// that made the file could not mark it either.
bool WriteLocked(int fd) {
  struct flock l {};
  l.l_type = F_RDLCK;
  l.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_GETLK, &l) != 0) return false;
  return l.l_type != F_UNLCK;
}

}  // namespace

void HeldBack::Add(const std::string& path, int fd) {
  if (fd < 0) return;
  // The oldest wait ends at the next look: its input is looked at again.
  if (waits_.size() >= kWaitsKept) waits_.front().due = true;
  waits_.push_back(Wait{path, fd, false});
}

std::vector<std::string> HeldBack::Ended(const std::function<bool(const std::string&)>& booked) {
  std::vector<std::string> ended;
  std::vector<Wait> still;
  for (Wait& w : waits_) {
    if (booked(w.path) || (!w.due && WriteLocked(w.fd))) {
      still.push_back(std::move(w));
      continue;
    }
    (void)close(w.fd);  // read only
    ended.push_back(std::move(w.path));
  }
  waits_.swap(still);
  return ended;
}

void HeldBack::Clear() {
  for (const Wait& w : waits_) (void)close(w.fd);  // read only
  waits_.clear();
}

}  // namespace qrx::rm
