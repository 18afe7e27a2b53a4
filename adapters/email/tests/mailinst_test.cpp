// The answer texts of a mail instance that cannot be set up: the table
// provider's own message when it gave one, else the fallback of the side
// that asked, worded apart for sending.
#include <gtest/gtest.h>

#include <string>

#include "adapters/email/mailcore.h"

namespace {

TEST(MailInstance, AProviderFailureIsWordedByTheSideThatAsked) {
  struct Case {
    const char* message;
    int direction;
    std::string text;
  } cases[] = {
      {nullptr, DIRECTION_SEND, "Initialization _failure."},
      {nullptr, DIRECTION_RECEIVE, "Initialization_failure."},
      {"GetMailCoreInfo: Insufficient Memory.", DIRECTION_SEND, "GetMailCoreInfo: Insufficient Memory."},
      {"GetMailCoreInfo: Version mismatch detected.", DIRECTION_RECEIVE,
       "GetMailCoreInfo: Version mismatch detected."},
  };
  for (const Case& c : cases) EXPECT_EQ(ProviderFailureText(c.message, c.direction), c.text) << c.direction;
}

}  // namespace
