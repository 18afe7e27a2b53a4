// The private network namespace as a global test environment.
#include "network_env.h"

#include <gtest/gtest.h>

#include "pop3_peers.h"

namespace qrx::test {
namespace {

std::string gWhy;

class PrivateNetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!EnterPrivateNetwork(&gWhy) && gWhy.empty()) gWhy = "unknown";
  }
};

}  // namespace

void UsePrivateNetwork() { ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment); }
const std::string& NoPrivateNetwork() { return gWhy; }

}  // namespace qrx::test
