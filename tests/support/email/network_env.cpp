// The private network namespace as a global test environment.
#include "tests/support/email/network_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "tests/support/email/pop3_peers.h"

namespace qrx::test {
namespace {

// Registers a global test environment that moves the program into a private network namespace
// before its tests run. A failure does not stop the set-up: its reason stays in gWhy for the tests
// to read.
std::string gWhy;

class PrivateNetworkEnvironment : public ::testing::Environment {
 public:
  explicit PrivateNetworkEnvironment(const char* workPrefix) : prefix_(workPrefix) {}
  void SetUp() override {
    // Empty means success, so a failure without a reason is given one.
    if (!EnterPrivateNetwork(&gWhy) && gWhy.empty()) gWhy = "unknown";
    if (prefix_ != nullptr) {
      work_ = std::make_unique<TempDir>(prefix_);
      setenv("QRX_TMP_DIR", work_->path().c_str(), 1);
    }
  }
  void TearDown() override { work_.reset(); }

 private:
  const char* prefix_;
  std::unique_ptr<TempDir> work_;
};

}  // namespace

void UsePrivateNetwork(const char* workPrefix) {
  ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment(workPrefix));
}
const std::string& NoPrivateNetwork() { return gWhy; }

}  // namespace qrx::test
