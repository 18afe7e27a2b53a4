// Which connections a full port may close for a newcomer: those of the user
// who holds the most, the newcomer counted with its own user, and never one
// of root or of the server's user for another user's newcomer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher/monitor/portshare.h"

namespace {

using monitor::PortHolder;

PortHolder User(uid_t uid) {
  monitor::PeerUser who;
  who.kind = monitor::PeerUser::Kind::kUser;
  who.uid = uid;
  return monitor::HolderOf(who);
}

PortHolder Remote() {
  monitor::PeerUser who;
  who.kind = monitor::PeerUser::Kind::kRemote;
  return monitor::HolderOf(who);
}

TEST(PortShare, TheUserHoldingTheMostMakesRoomAndRootsPlacesStay) {
  const uid_t self = geteuid(), nobody = 65534, other = 65533;
  const PortHolder root = User(0), server = User(self), n = User(nobody), o = User(other);
  struct Case {
    std::string what;
    PortHolder newcomer;
    std::vector<PortHolder> holders;
    std::vector<size_t> closable;
  };
  const std::vector<Case> cases = {
      {"another user's flood beside root's client: only her own", n, {root, n, n, n}, {1, 2, 3}},
      {"root's newcomer in another user's flood: hers", root, {root, n, n, n}, {1, 2, 3}},
      {"every place root's or the server's user's: none for another user", n, {root, server, root}, {}},
      {"every place root's: root's newcomer takes one of root's", root, {root, root}, {0, 1}},
      {"the newcomer's user holds as many as anyone: her own", o, {n, n, o, o}, {2, 3}},
      {"two users with the most: either", root, {n, o, n, o}, {0, 1, 2, 3}},
      {"clients from other hosts count as one user", n, {Remote(), Remote(), Remote(), n}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(monitor::ClosableFor(c.newcomer, c.holders), c.closable);
  }
}

}  // namespace
