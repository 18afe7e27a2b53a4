// The SMTP peer of the send tests: aiosmtpd with a handler of ours
// (smtp_peer.py) on port 25 of one or more loopback addresses, run as
// nobody inside the test process's private network namespace, delivering
// into a Maildir (normally the Dovecot one, so that a sent message can be
// received back) and writing one line per SMTP event.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/testenv.h"

namespace qrx::test {

class SmtpPeer {
 public:
  // Listens on port 25 of each `listen` address; delivers into `maildir`
  // (empty: accepted messages are dropped); answers RCPT of an address in
  // `refuseRcpt` with 550 and the data of a message holding `refuseData`
  // (when not empty) with 554; with `refuseOnce` each refused address is
  // refused at its first RCPT only.
  explicit SmtpPeer(const std::vector<std::string>& listen, const std::string& maildir = "",
                    const std::vector<std::string>& refuseRcpt = {}, const std::string& refuseData = "",
                    bool refuseOnce = false);
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  // The event lines so far ("CONNECT 127.0.0.2", "RCPT a@b 250", ...).
  std::vector<std::string> Events() const;
  // How many event lines start with `prefix`.
  int Count(const std::string& prefix) const;

 private:
  TempDir dir_{"smtppeer"};
  std::string log_;
  pid_t pid_ = -1;
};

}  // namespace qrx::test
