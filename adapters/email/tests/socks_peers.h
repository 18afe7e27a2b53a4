// SOCKS proxies for the socket layer's tests: microsocks (version 5) and
// danted (configured to refuse every request).
#pragma once

#include <memory>
#include <string>

#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace qrx::test {

// A proxy process on 127.0.0.1:`port`, stopped (and its children with it)
// when the object goes.
class SocksProxy {
 public:
  // microsocks, SOCKS5 without authentication, or with user and password.
  static std::unique_ptr<SocksProxy> Microsocks(int port, const std::string& user = "",
                                                const std::string& password = "");
  // danted accepting clients and refusing every SOCKS request.
  static std::unique_ptr<SocksProxy> RefusingDante(int port);
  ~SocksProxy();
  std::string Output();

 private:
  SocksProxy() = default;
  bool WaitListening(int port);
  TempDir dir_{"socksproxy"};
  std::unique_ptr<Process> process_;
};

}  // namespace qrx::test
