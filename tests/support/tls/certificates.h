// Certificates for TLS tests, made with the openssl program in a temporary
// directory: an authority, a server certificate it signed for "localhost"
// and 127.0.0.1, and an unrelated authority.
#pragma once

#include <string>

#include "tests/support/testenv.h"

namespace qrx::test {

class TestCertificates {
 public:
  TestCertificates();  // throws when openssl fails
  std::string CaFile() const { return dir_ / "ca.crt"; }
  std::string OtherCaFile() const { return dir_ / "other.crt"; }
  std::string ServerCert() const { return dir_ / "server.crt"; }
  std::string ServerKey() const { return dir_ / "server.key"; }

 private:
  TempDir dir_{"tlscerts"};
};

}  // namespace qrx::test
