// The test environment of the mail tests that run real servers: the test
// process enters its own network namespace before any test (so the fixed
// mail ports on every loopback address are free) and gets a private work
// directory as QRX_TMP_DIR. Tests skip with NoPrivateNetwork() when the
// process lacks the right.
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "adapters/email/tests/pop3_peers.h"
#include "tests/support/testenv.h"

namespace qrx::test {

class PrivateNetworkEnvironment : public ::testing::Environment {
 public:
  explicit PrivateNetworkEnvironment(std::string* why, const char* workPrefix) : why_(why), prefix_(workPrefix) {}
  void SetUp() override {
    if (!EnterPrivateNetwork(why_) && why_->empty()) *why_ = "unknown";
    work_ = std::make_unique<TempDir>(prefix_);
    setenv("QRX_TMP_DIR", work_->path().c_str(), 1);
  }
  void TearDown() override { work_.reset(); }

 private:
  std::string* why_;
  const char* prefix_;
  std::unique_ptr<TempDir> work_;
};

}  // namespace qrx::test
