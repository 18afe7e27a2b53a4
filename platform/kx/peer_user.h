// Which local user is at the other end of a kxqmd connection, and how many
// connections each user holds, so that one user cannot take every slot of a
// listener. On the Unix socket the kernel tells (peer credentials); on the
// loopback TCP port the kernel is asked for the client's own socket by its
// addresses (socket diagnostics), which names its owner. A user the daemon cannot tell is
// counted as one user of its own ("unknown").
//
// Threads: PeerUser from any thread; a UserSlots belongs to the thread that
// accepts connections.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>

namespace kx {

constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);

// The user of the peer of connected socket `fd`; kUnknownUser when it cannot
// be told.
uid_t PeerUser(int fd, bool unix_socket);

// "user 1001" or "an unknown user", for the daemon's messages.
std::string UserName(uid_t uid);

// The connections each user holds on one listener. The daemon's own user is
// not counted against the cap: it is the owner of the queues.
class UserSlots {
 public:
  UserSlots(size_t per_user, uid_t owner) : per_user_(per_user), owner_(owner) {}
  // Counts one more connection of `uid`; false (nothing counted) when the
  // user already holds per_user connections.
  bool Take(uid_t uid);
  void Give(uid_t uid);
  size_t per_user() const { return per_user_; }

 private:
  size_t per_user_;
  uid_t owner_;
  std::map<uid_t, size_t> held_;
};

}  // namespace kx
