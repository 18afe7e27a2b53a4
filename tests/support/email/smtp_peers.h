// The SMTP peer of the send tests: aiosmtpd with a handler of ours
// (smtp_peer.py) on port 25 of one or more loopback addresses, run as
// nobody inside the test process's private network namespace, delivering
// into a Maildir (normally the Dovecot one, so that a sent message can be
// received back) and writing one line per SMTP event.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace qrx::test {

class SmtpPeer {
 public:
  // Listens on port 25 of each `listen` address; delivers into `maildir`
  // (empty: accepted messages are dropped); answers RCPT of an address in
  // `refuseRcpt` with 550 and the data of a message holding `refuseData`
  // (when not empty) with 554; with `refuseOnce` each refused address is
  // refused at its first RCPT only. With `holdData` (a path) the reply to
  // each message's data waits until that file exists ("HOLD <bytes>" is
  // logged when the data is in).
  explicit SmtpPeer(const std::vector<std::string>& listen, const std::string& maildir = "",
                    const std::vector<std::string>& refuseRcpt = {}, const std::string& refuseData = "",
                    bool refuseOnce = false, const std::string& holdData = "");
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
  std::unique_ptr<Process> process_;
};

// A hostile SMTP server on `address`:25: its greeting is "220-hello" lines,
// sent every `gapMs` milliseconds (0: as fast as they are taken) for up to
// a minute to each connection, never ending the reply.
class EndlessGreeting {
 public:
  EndlessGreeting(const std::string& address, int gapMs);
  ~EndlessGreeting();
  EndlessGreeting(const EndlessGreeting&) = delete;
  EndlessGreeting& operator=(const EndlessGreeting&) = delete;
  // Bytes sent so far, over every connection.
  long long Sent() const { return sent_; }

 private:
  void Serve(int gapMs);

  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long long> sent_{0};
  std::thread thread_;
};

}  // namespace qrx::test
