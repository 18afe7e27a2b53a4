// Who may use kxqmd (see peer_access.h).
#include "platform/kx/peer_access.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/kx/peer_user.h"

namespace kx {
namespace {

// A whole decimal id, or false.
bool ParseId(const std::string& text, unsigned long* out) {
  // strtoul alone would take leading spaces and a sign, so anything but digits is turned away
  // first; "12a" fails here and the callers then look it up as a name.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  // Every id that passes is below kUnknownUser, so the marker for an untold peer can't be listed
  // by number.
  if (errno == ERANGE || *end || v >= static_cast<unsigned long>(kUnknownUser)) return false;
  *out = v;
  return true;
}

// The passwd entry of `uid` (name and primary group), or false.
bool Account(uid_t uid, std::string* name, gid_t* gid) {
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  // An id with no entry gives a return of 0 and a null found, so both are tested. The entry's
  // strings lie in buf, hence the copy into *name.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  *name = found->pw_name;
  *gid = found->pw_gid;
  return true;
}

}  // namespace

bool PeerAccess::AllowUser(const std::string& text, std::string* error) {
  unsigned long id = 0;
  // A number is stored without asking the system, so a uid with no account is accepted, and a
  // login name made only of digits is read as a uid.
  if (ParseId(text, &id)) {
    users_.insert(static_cast<uid_t>(id));
    return true;
  }
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  if (getpwnam_r(text.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    *error = "no such user: " + text + " (--allow-user takes a login name or a uid)";
    return false;
  }
  users_.insert(found->pw_uid);
  return true;
}

bool PeerAccess::AllowGroup(const std::string& text, std::string* error) {
  unsigned long id = 0;
  if (ParseId(text, &id)) {
    groups_.insert(static_cast<gid_t>(id));
    return true;
  }
  std::vector<char> buf(65536);
  group gr{}, *found = nullptr;
  if (getgrnam_r(text.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) {
    *error = "no such group: " + text + " (--allow-group takes a group name or a gid)";
    return false;
  }
  groups_.insert(found->gr_gid);
  return true;
}

bool PeerAccess::InAllowedGroup(uid_t uid) const {
  // Spares the account lookup when no group was listed.
  if (groups_.empty()) return false;
  std::string name;
  gid_t primary = 0;
  if (!Account(uid, &name, &primary)) return false;  // no account: no groups to belong to
  if (groups_.count(primary)) return true;
  // Room for 64 groups at first; when that is too few, getgrouplist fails and sets count to the
  // number needed, and the loop tries again.
  int count = 64;
  std::vector<gid_t> member(static_cast<size_t>(count));
  while (getgrouplist(name.c_str(), primary, member.data(), &count) < 0) member.resize(static_cast<size_t>(count));
  // Cuts the unused tail: with 3 groups, 61 zero entries would otherwise remain and match a listed
  // gid 0.
  member.resize(static_cast<size_t>(count));
  for (gid_t g : member)
    if (groups_.count(g)) return true;
  return false;
}

bool PeerAccess::Admits(uid_t uid) const {
  if (uid == kUnknownUser) return false;
  // The group test comes last because it reads the account database, afresh at each call.
  return uid == owner_ || uid == 0 || users_.count(uid) || InAllowedGroup(uid);
}

std::string PeerAccess::Refusal(uid_t uid) const {
  if (uid == kUnknownUser)
    return "the queue manager cannot tell which local user is connecting, so it serves no such connection";
  return "user " + std::to_string(uid) + " (" + AccountName(uid) +
         ") may not use this queue manager: it serves its own user, root and the users and groups listed "
         "with --allow-user and --allow-group";
}

std::string AccountName(uid_t uid) {
  std::string name;
  gid_t gid = 0;
  return Account(uid, &name, &gid) ? name : std::to_string(uid);
}

}  // namespace kx
