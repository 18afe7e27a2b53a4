// Peers for the TLS and SOCKS tests: certificates made with the openssl
// program in a temporary directory, and the SOCKS proxies microsocks
// (version 5) and danted (configured to refuse every request).
#pragma once

#include <memory>
#include <string>

#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace qrx::test {

// A certificate authority and a server certificate it signed for
// "localhost" and 127.0.0.1, plus an unrelated authority.
class TestCertificates {
 public:
  TestCertificates();
  std::string CaFile() const { return dir_ / "ca.crt"; }
  std::string OtherCaFile() const { return dir_ / "other.crt"; }
  std::string ServerCert() const { return dir_ / "server.crt"; }
  std::string ServerKey() const { return dir_ / "server.key"; }

 private:
  TempDir dir_{"tlscerts"};
};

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
