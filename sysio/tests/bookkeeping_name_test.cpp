// The names kept for the server's bookkeeping: every name the server reads
// back and acts on is kept, and ordinary names are not.
#include "sysio/bookkeeping_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BookkeepingName, KeepsEveryNameTheServerActsOn) {
  for (const char* name :
       {".qrxundo-2049-1234", ".qrxundo-2049-1234.new", ".qrxAppendUndo", ".launcherJournals", ".launcherLock",
        ".launcherExitStatus", ".tavrConsume.123.456", ".tavrShm", ".tavrPid", ".tavrSem711", ".tavrOldShm",
        "run_41231700000000_7.place", "run7.place", "123.98765.aside", ".qrxasides.1234567890"})
    EXPECT_TRUE(sysio::IsBookkeepingName(name)) << name;
}

TEST(BookkeepingName, LeavesOrdinaryNames) {
  for (const char* name : {"log.txt", "jx", "run.place", "report.place", "runner_1.place", "a.aside", "1.aside",
                           "1.x.aside", ".qr", ".launch", "qrxundo-1-2", "x.qrxundo-1-2", ".profile", ""})
    EXPECT_FALSE(sysio::IsBookkeepingName(name)) << name;
}

}  // namespace
