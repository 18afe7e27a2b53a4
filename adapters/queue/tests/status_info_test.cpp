// The triggered card's record of the messages a listener reported: what the
// trace says when a message is marked twice or not at all, with and without
// errors-only tracing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "adapter.h"
#include "platform/qrixpi_adapter.h"
#include "tests/support/testenv.h"

namespace {

// The start record is copied into info, so marks made by one call do not carry over to the next.
// The trace is destroyed before ReadFile, so the text returned is that of a finished trace.
std::string Traced(int errorsOnly, const kxs::StatusInfo& start, uint64_t first, uint64_t second) {
  qrx::test::TempDir dir("kxsstatus");
  const std::string path = dir / "kxs.trc";
  kxs::TraceSettings t;
  EXPECT_EQ(vpiTraceCreateEx(&t.trace, path.c_str(), 0, 0), 0);
  t.errorsOnly = errorsOnly;
  kxs::StatusInfo info = start;
  kxs::UpdateMsgStatusInfo(&info, first, t);
  kxs::UpdateMsgStatusInfo(&info, second, t);
  vpiTraceDestroy(t.trace);
  return qrx::test::ReadFile(path);
}

TEST(KxsStatusInfo, TwiceAndUnmarkedNodesAreTracedInFullEvenErrorsOnly) {
  kxs::RefreshValues v{};
  // These six bytes in hexadecimal are 41 4D 51 20 34 32, the 414D51203432 that the warning is
  // expected to show.
  std::memcpy(v.msgId, "AMQ 42", 6);
  const uint64_t node = kxs::RefreshNew(v), other = kxs::RefreshNew(v);
  ASSERT_NE(node, 0u);
  kxs::StatusInfo info;
  info.entries.resize(1);
  // Both nodes carry the same message id but only this one has an entry, so a match has to go by
  // node and not by id.
  info.entries[0].node = node;
  for (int errorsOnly : {0, 1}) {
    const std::string twice = Traced(errorsOnly, info, node, node);
    EXPECT_NE(twice.find("is being processed twice, which will lead to memory corruption."), std::string::npos)
        << twice;
    // The ordinary line must appear with errorsOnly 0 and be absent with 1, while the error text
    // checked above is expected in both runs.
    EXPECT_EQ(twice.find("marked as processed.") != std::string::npos, errorsOnly == 0) << twice;
    const std::string unmarked = Traced(errorsOnly, info, other, 0);
    EXPECT_NE(unmarked.find("WARNING: No refresh node marked as processed for Msg ID: 414D51203432"),
              std::string::npos)
        << unmarked;
  }
  kxs::RefreshFree(node);
  kxs::RefreshFree(other);
}

}  // namespace
