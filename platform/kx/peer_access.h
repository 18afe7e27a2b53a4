// Which local users may use kxqmd at all. Queue data is the owner's: by
// default only the daemon's own user and root are served; the operator opens
// the daemon to more users by naming them, or groups they belong to, on the
// command line (--allow-user, --allow-group). A peer whose user the daemon
// cannot tell is never served.
//
// Threads: filled by main before any connection is accepted, then only read
// (Admits may be called from any thread).
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

namespace kx {

class PeerAccess {
 public:
  explicit PeerAccess(uid_t owner) : owner_(owner) {}
  // Adds a user (a login name or a uid number); false with *error when the
  // system knows no such user.
  bool AllowUser(const std::string& text, std::string* error);
  // Adds a group (a group name or a gid number); its members are served.
  bool AllowGroup(const std::string& text, std::string* error);
  // Whether `uid` is served: the owner, root, a listed user, or a user whose
  // account belongs to a listed group (primary or supplementary).
  bool Admits(uid_t uid) const;
  // Why `uid` is not served, for the peer and for the daemon's log.
  std::string Refusal(uid_t uid) const;

 private:
  bool InAllowedGroup(uid_t uid) const;
  uid_t owner_;
  std::set<uid_t> users_;
  std::set<gid_t> groups_;
};

// The login name of `uid`, or its number when the system knows no name: the
// name a message put by that user carries as its sender.
std::string AccountName(uid_t uid);

}  // namespace kx
