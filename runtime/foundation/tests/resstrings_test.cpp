// The resource-string bundle handle: opening it a second time (a host that
// opened it before the runtime's start) keeps the open bundle instead of
// replacing and leaking it; closing and opening again works.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "runtime/foundation/resstrings.h"
#include "runtime/foundation/tests/testbundle.h"
#include "tests/support/testenv.h"

namespace {

std::string Text(const char* key) {
  char buf[100];
  return GetStringFromResource(nullptr, key, buf, sizeof buf);
}

TEST(ResourceStrings, SecondOpenKeepsTheOpenBundleAndCloseReopens) {
  qrx::test::TempDir res("resstrings_res");
  ASSERT_TRUE(qrx::test::MakeBundle(res.path(), {{"Hello", "hello text"}}));
  setenv("QRX_RES_DIR", res.path().c_str(), 1);
  close_qrixICU();   // a closed bundle is accepted
  ASSERT_EQ(init_qrixICU(), 1);
  void* first = dih;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(init_qrixICU(), 1);
  EXPECT_EQ(dih, first) << "the open bundle is kept, not replaced";
  EXPECT_EQ(Text("Hello"), "hello text");

  close_qrixICU();
  EXPECT_EQ(dih, nullptr);
  EXPECT_EQ(Text("Hello"), "") << "no bundle, no text";
  ASSERT_EQ(init_qrixICU(), 1);
  EXPECT_EQ(Text("Hello"), "hello text");
  close_qrixICU();
}

}  // namespace
