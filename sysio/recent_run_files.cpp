// The bounded memory of the files runs touched (see recent_run_files.h).
#include "recent_run_files.h"

namespace sysio {

// Keeps a list in order of noting and a map of iterators into it, changed together so that no key
// outlives its node.
void RecentRunFiles::Note(const RunFile& file, size_t bound) {
  const Key key{file.dev, file.ino};
  if (const auto found = at_.find(key); found != at_.end()) {
    order_.erase(found->second);
    at_.erase(found);
  }
  // Trimming comes before the push, so even a bound of 0 leaves the new file in.
  while (!order_.empty() && order_.size() >= bound) {
    at_.erase(Key{order_.front().dev, order_.front().ino});
    order_.pop_front();
  }
  order_.push_back(file);
  at_.emplace(key, std::prev(order_.end()));
}

const RunFile* RecentRunFiles::Find(dev_t dev, ino_t ino) const {
  const auto found = at_.find(Key{dev, ino});
  return found == at_.end() ? nullptr : &*found->second;
}

}  // namespace sysio
