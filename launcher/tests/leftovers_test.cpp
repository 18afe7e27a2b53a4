// What the start-up takes for an input that a killed consumer had moved
// aside to remove it: only an aside name, and only when no consumer of
// that process can still be at work on it.
#include "launcher/lifecycle/leftovers.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

std::string AsideOf(long pid) { return ".tavrConsume." + std::to_string(pid) + ".12345"; }

TEST(AbandonedAside, OnlyAsidesOfConsumersThatCannotBeAtWork) {
  struct Case {
    const char* what;
    std::string name;
    bool abandoned;
  };
  const Case cases[] = {
      {"a consumer that no longer runs", AsideOf(2147483646), true},
      // The start-up runs before this server's first consumer: an aside of
      // its own process number was left by a killed server that had it
      // (a server started the same way in a container has the same number
      // each time), and nothing else would ever remove it.
      {"this very process, at start-up", AsideOf(getpid()), true},
      {"another process that runs", AsideOf(getppid()), false},
      {"no aside name", "in.txt", false},
      {"a name like it", ".tavrConsume.x.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAbandonedAside(c.name), c.abandoned) << c.what;
}

}  // namespace
