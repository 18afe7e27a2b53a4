// The files runs of this process read or wrote, known by identity, with
// the least recently noted forgotten past a bound. Noting and finding a
// file cost the same however many are kept: every run notes its files
// under the registry's lock, so a scan of the list there would make each
// run of a burst wait on the others' scans. Inside sysio only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>

namespace sysio {

// A file a run of this process read or wrote (an input, a sub-map, an
// output, an append target), known by its identity as it was then.
// `followed`: that identity is what the name led to through links (a tool's
// own input, which it reads so); else it is the file at the name itself,
// and a link there later is no sign of it.
struct RunFile {
  dev_t dev;
  ino_t ino;
  std::string what;
  std::string path;
  bool followed;
};

class RecentRunFiles {
 public:
  // The file becomes the most recent (a file noted again replaces its
  // earlier note); past `bound` files the least recent goes.
  void Note(const RunFile& file, size_t bound);
  // The note of the file of this identity, or null.
  const RunFile* Find(dev_t dev, ino_t ino) const;
  size_t size() const { return order_.size(); }

 private:
  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<ino_t>()(k.ino) * 31 + std::hash<dev_t>()(k.dev); }
  };
  std::list<RunFile> order_;  // least recent first
  std::unordered_map<Key, std::list<RunFile>::iterator, KeyHash> at_;
};

}  // namespace sysio
