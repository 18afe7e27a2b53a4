// Claims on reported files (see file_claims.h).
#include "file_claims.h"

#include <sys/stat.h>

#include <algorithm>

namespace qrx::rm {

// Without followLinks, lstat describes the link itself, which is not a regular file, so a symbolic
// link gives nullopt just as a failed lookup does.
std::optional<FileId> StatFile(const std::string& path, bool followLinks) {
  struct stat st;
  int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::nullopt;
  return RegularFileId(st);
}

std::optional<FileId> RegularFileId(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  FileId id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  // Widened to 64 bits before the multiplication, so 2 s and 5 ns become 2000000005.
  id.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  id.ctimeNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

// The pointer goes into the path's slot vector: adding or erasing a slot of that path can
// invalidate it.
ClaimTable::Slot* ClaimTable::Find(const ClaimKey& key) {
  auto it = byPath_.find(key.path);
  if (it == byPath_.end()) return nullptr;
  for (Slot& s : it->second) {
    if (s.object == key.object && s.card == key.card) return &s;
  }
  return nullptr;
}

// The test is a plain function pointer, so callers' lambdas capture nothing and get their state
// through arg. Keeps count_ equal to the number of slots, and leaves no path with an empty slot
// list.
void ClaimTable::EraseIf(const std::string& path,
                         bool (*test)(const Slot&, const void*), const void* arg) {
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return;
  Slots& slots = it->second;
  size_t before = slots.size();
  slots.erase(std::remove_if(slots.begin(), slots.end(),
                             [&](const Slot& s) { return test(s, arg); }),
              slots.end());
  count_ -= before - slots.size();
  if (slots.empty()) byPath_.erase(it);
}

// True lets the file be reported. An owned slot, or a free one whose identity still matches,
// blocks it; a free slot with another identity is erased here, so the caller starts with no claim
// for this key.
bool ClaimTable::MayReport(const ClaimKey& key, const FileId& now) {
  Slot* s = Find(key);
  if (s == nullptr) return true;
  if (s->owner != 0 || s->id == now) return false;
  // Its entry ended and the file changed: a new arrival.
  EraseIf(key.path,
          [](const Slot& x, const void* k) {
            auto* key = static_cast<const ClaimKey*>(k);
            return x.object == key->object && x.card == key->card;
          },
          &key);
  return true;
}

// Returns 0 for an unknown key, a free slot or an unchanged file, so only a file that differs
// under a running claim yields an entry number.
int64_t ClaimTable::OwnerOfChanged(const ClaimKey& key, const FileId& now) {
  Slot* s = Find(key);
  if (s == nullptr || s->owner == 0 || s->id == now) return 0;
  return s->owner;
}


void ClaimTable::Add(const ClaimKey& key, const FileId& id) {
  // Reusing the slot keeps one per path, object and card, and count_ unchanged. An earlier owner's
  // path may stay in byOwner_; TakeSlotsOf and Forget check the slot's owner and so pass over it.
  if (Slot* s = Find(key)) {
    s->id = id;
    s->owner = 0;
    s->kept.reset();
    s->gone = false;
    return;
  }
  byPath_[key.path].push_back(Slot{key.object, key.card, id, 0, std::nullopt, false, {}});
  ++count_;
}

// Takes one free slot per call, the first in insertion order, so an object with two cards on the
// path needs two calls. Owner 0 means free, hence entry must not be 0.
std::optional<FileId> ClaimTable::Own(const void* object, const std::string& path, int64_t entry) {
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return std::nullopt;
  for (Slot& s : it->second) {
    if (s.object == object && s.owner == 0) {
      s.owner = entry;
      byOwner_[entry].push_back(path);
      return s.id;
    }
  }
  return std::nullopt;
}

bool ClaimTable::HasFree(const void* object, const std::string& path) const {
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const Slot& s) { return s.object == object && s.owner == 0; });
}

// Removes the object's free claims for all its cards on this path; owned ones stay until their
// entry releases or forgets them.
void ClaimTable::Drop(const void* object, const std::string& path) {
  EraseIf(path,
          [](const Slot& s, const void* obj) { return s.object == obj && s.owner == 0; },
          object);
}

// Removes the entry's path list but leaves each slot's owner for the caller to reset. An entry
// owning two slots on one path has that path listed twice, so a slot can appear twice in the
// result; what callers do to it must bear repeating. The pointers hold only while no slots are
// added or erased.
std::vector<ClaimTable::Slot*> ClaimTable::TakeSlotsOf(int64_t entry) {
  std::vector<Slot*> owned;
  auto it = byOwner_.find(entry);
  if (it == byOwner_.end()) return owned;
  std::vector<std::string> paths = std::move(it->second);
  byOwner_.erase(it);
  for (const std::string& path : paths) {
    auto p = byPath_.find(path);
    if (p == byPath_.end()) continue;
    for (Slot& s : p->second)
      if (s.owner == entry) owned.push_back(&s);
  }
  return owned;
}

void ClaimTable::Release(int64_t entry, const std::optional<FileId>& ran, const std::optional<FileId>& standing) {
  for (Slot* s : TakeSlotsOf(entry)) {
    s->owner = 0;
    if (ran) s->id = *ran;
    s->kept.reset();
    // Compared after ran has replaced the id, so kept is set only when the file standing now is
    // the one that ran.
    if (standing && *standing == s->id) s->kept = standing;
  }
}

// Unlike Release, this erases the entry's slots, so the same files can be reported again.
void ClaimTable::Forget(int64_t entry) {
  auto it = byOwner_.find(entry);
  if (it == byOwner_.end()) return;
  std::vector<std::string> paths = std::move(it->second);
  byOwner_.erase(it);
  for (const std::string& path : paths)
    EraseIf(path, [](const Slot& s, const void* e) { return s.owner == *static_cast<const int64_t*>(e); }, &entry);
}

void ClaimTable::ForgetPath(const std::string& path) {
  EraseIf(path, [](const Slot& s, const void*) { return s.owner == 0; }, nullptr);
}

void ClaimTable::ForgetLeft(const std::string& path, const std::function<std::optional<FileId>()>& lookNow) {
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return;
  std::optional<FileId> now;
  // The look is taken only when a free slot has a kept identity to compare; otherwise now stays
  // empty and cannot spare a slot.
  if (std::any_of(it->second.begin(), it->second.end(), [](const Slot& s) { return s.owner == 0 && s.kept; }))
    now = lookNow();
  EraseIf(path,
          [](const Slot& s, const void* arg) {
            const auto* now = static_cast<const std::optional<FileId>*>(arg);
            // The change time is checked as well as the identity: a file whose ctimeNs moved from
            // 100 to 101 counts as moved, and its free claim goes. So does the claim when no file
            // is found.
            const bool unmoved = s.kept && *now && **now == *s.kept && (*now)->ctimeNs == s.kept->ctimeNs;
            // A consumed input's claim says nothing a removal notice could
            // change: the sweep forgets it once no look older than its
            // removal waits (a notice read late may be of an earlier file).
            return s.owner == 0 && !s.gone && !unmoved;
          },
          &now);
}

// Like Release, but the slot stays as a free claim marked with the removal time, which GoneBefore
// and AllGoneBy read.
void ClaimTable::ReleaseGone(int64_t entry, std::chrono::steady_clock::time_point when,
                             const std::optional<FileId>& ran) {
  for (Slot* s : TakeSlotsOf(entry)) {
    s->owner = 0;
    if (ran) s->id = *ran;
    s->kept.reset();
    s->gone = true;
    s->goneAt = when;
  }
}

// Strictly earlier: a look made at the very instant of removal does not count as later.
bool ClaimTable::GoneBefore(const ClaimKey& key, std::chrono::steady_clock::time_point seen) {
  const Slot* s = Find(key);
  return s != nullptr && s->owner == 0 && s->gone && s->goneAt < seen;
}

bool ClaimTable::Reported(const ClaimKey& key, const FileId& now) const {
  const auto it = byPath_.find(key.path);
  if (it == byPath_.end()) return false;
  // An owned slot counts as reported whatever the file's identity; a free one only while the
  // identity matches and the input is not marked gone.
  for (const Slot& s : it->second)
    if (s.object == key.object && s.card == key.card) return s.owner != 0 || (s.id == now && !s.gone);
  return false;
}

bool ClaimTable::Booked(const std::string& path) const {
  const auto it = byPath_.find(path);
  return it != byPath_.end() &&
         std::any_of(it->second.begin(), it->second.end(), [](const Slot& s) { return s.owner != 0; });
}

// Gives the latest removal time among the free slots: removals at 5 s and 8 s give 8 s. One free
// slot not gone makes the answer nullopt, as does a path with only owned slots.
std::optional<std::chrono::steady_clock::time_point> ClaimTable::AllGoneBy(const std::string& path) const {
  const auto it = byPath_.find(path);
  if (it == byPath_.end()) return std::nullopt;
  std::optional<std::chrono::steady_clock::time_point> latest;
  for (const Slot& s : it->second) {
    if (s.owner != 0) continue;
    if (!s.gone) return std::nullopt;
    if (!latest || s.goneAt > *latest) latest = s.goneAt;
  }
  return latest;
}

// Returns copies, each path once, so the caller may erase claims while going through the list.
std::vector<std::string> ClaimTable::UnownedPaths() const {
  std::vector<std::string> out;
  for (const auto& [path, slots] : byPath_) {
    for (const Slot& s : slots) {
      if (s.owner == 0) {
        out.push_back(path);
        break;
      }
    }
  }
  return out;
}

void ClaimTable::clear() {
  byPath_.clear();
  byOwner_.clear();
  count_ = 0;
}

}  // namespace qrx::rm
