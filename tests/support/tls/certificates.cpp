// Test certificates from the openssl program (see certificates.h).
#include "certificates.h"

#include <stdexcept>
#include <vector>

#include "tests/support/subprocess.h"

namespace qrx::test {
namespace {

// Turns each exit code but 0 into an exception, so a later step never works on files an earlier
// one failed to make.
void Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = RunProcess(argv);
  if (r.exit_code != 0)
    throw std::runtime_error("openssl failed (" + std::to_string(r.exit_code) + "/" + std::to_string(r.signal) + "): " + r.err);
}

// With -x509 the certificate is self-signed, and -nodes leaves the key without a passphrase, so
// signing with it asks for none.
void MakeAuthority(const TempDir& dir, const std::string& name, const std::string& subject) {
  Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", dir / (name + ".key"), "-out", dir / (name + ".crt"), "-days", "2", "-subj",
           subject});
}

}  // namespace

TestCertificates::TestCertificates() {
  MakeAuthority(dir_, "ca", "/CN=Mail Test CA");
  MakeAuthority(dir_, "other", "/CN=Unrelated CA");
  // Makes only a key and a request; the x509 step below signs it and needs ca.crt and ca.key to
  // exist by then.
  Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           ServerKey(), "-out", dir_ / "server.csr", "-subj", "/CN=localhost"});
  // The host name and address enter at signing, from this file; the request holds only the
  // subject.
  WriteFile(dir_ / "server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  Openssl({"x509", "-req", "-in", dir_ / "server.csr", "-CA", CaFile(), "-CAkey", dir_ / "ca.key",
           "-CAcreateserial", "-out", ServerCert(), "-days", "2", "-extfile", dir_ / "server.ext"});
}

}  // namespace qrx::test
