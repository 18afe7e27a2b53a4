// What the start-up takes for an input that a killed consumer had moved
// aside to remove it: only an aside name, and only when no consumer of
// that process can still be at work on it.
#include "launcher/lifecycle/leftovers.h"

#include <unistd.h>

#include <string>
#include <vector>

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

// Scratch of a run carries its marker and is a leftover; a run's finished
// unique audit log and backups carry it too and are kept.
TEST(LeftoverName, ScratchOfRecordedRunsOnly) {
  const std::vector<std::string> markers{"_4242_17_"};
  const struct {
    const char* name;
    bool leftover;
  } cases[] = {
      {"Tav_map_4242_17_3_998877.O1.tmp", true},       // an output shadow
      {"Run_sub_4242_17_2_998877.log.tmp", true},      // an audit-log shadow
      {"Tav_map_4242_17_3_998877.I01", true},          // a work file
      {"Tav_map_4242_17_3.hfn", true},
      {"Tav_put_4242_17_998877.tmp", true},            // a rule's PUT temporary
      {"Tav_map_4242_17_3.log", false},                // the unique audit log
      {"Tav_map_4242_17_3.O2.bak", false},             // a unique backup
      {"Tav_map_5151_17_3.O1.tmp", false},             // another marker
      {"Out_map_4242_17_3.O1.tmp", false},             // not a run's name
  };
  for (const auto& c : cases) EXPECT_EQ(IsLeftoverName(c.name, markers), c.leftover) << c.name;
}

}  // namespace
