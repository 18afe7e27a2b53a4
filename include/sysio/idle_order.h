// Which of a listener's connections has been idle the longest, as the
// kernel counts it (the time since a byte of data last went either way),
// for a full watch or port that closes the idlest to take a newcomer.
//
// The kernel answers each socket relative to the moment it is asked, so
// sockets asked one after another on a busy machine (the asking thread put
// off between two) would look idler the later they were asked: the times
// are brought back to the moment the first was asked. Within a clock tick
// of each other the kernel cannot order them: connections that close are
// taken as equally idle, and the one taken first goes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace sysio {

class IdleOrder {
 public:
  // How idle one socket is, in milliseconds, when asked.
  using Ask = std::function<uint32_t(int fd)>;

  // fds: connected TCP sockets, in the order their connections were taken.
  explicit IdleOrder(const std::vector<int>& fds);
  // The same with `ask` in place of the kernel's answer (tests hold the
  // asking thread back between two sockets through it).
  IdleOrder(const std::vector<int>& fds, const Ask& ask);

  // The index of the idlest connection not yet given, or -1 once all were.
  long Next();

  // Milliseconds connection i had been idle when the first was asked.
  uint32_t IdleMs(size_t i) const;

 private:
  std::vector<int64_t> idle_;
  std::vector<bool> given_;
};

}  // namespace sysio
