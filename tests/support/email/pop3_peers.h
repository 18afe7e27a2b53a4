// POP3 peers for the receive tests: a private network namespace (so the
// fixed "pop3" port 110 on loopback is ours), a Dovecot instance with its
// own configuration, passwd file and Maildir in a temporary directory, and
// a scripted POP3 server for faults Dovecot cannot show.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace qrx::test {

// Moves the calling process (before it starts threads) into a new network
// namespace with loopback up and every port bindable. False when the
// process lacks the right; `why` says so.
bool EnterPrivateNetwork(std::string* why);

class Dovecot {
 public:
  // Starts Dovecot on 127.0.0.1:110 for the user `user` with `password`.
  // With a certificate and key (PEM files), also implicit TLS on port 995
  // and STLS on 110.
  Dovecot(const std::string& user, const std::string& password, const std::string& tlsCert = "",
          const std::string& tlsKey = "");
  ~Dovecot();
  // Puts one message (text with CR LF ends) into the Maildir.
  void Deliver(const std::string& message);
  int MessageCount() const;
  std::string Log() const;
  const std::string& Maildir() const { return maildir_; }

 private:
  TempDir dir_{"dovecot"};
  std::string maildir_;
  std::unique_ptr<Process> process_;
  int seq_ = 0;
};

// A POP3 server on `address`:110 that answers one connection at a time
// through `script(fd)`; helper calls read and write lines.
class ScriptedPop3 {
 public:
  using Script = std::function<void(int fd)>;
  ScriptedPop3(const std::string& address, Script script);
  ~ScriptedPop3();
  static std::string ReadLine(int fd);          // without CR LF; "" at the end
  static void Send(int fd, const std::string& text);
  std::string Transcript() const;                // commands received, one a line
  static void Note(const std::string& line);

 private:
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Script script_;
};

// A script for ScriptedPop3: a maildrop that claims `claimed` messages in
// STAT and lists each at `bytes` bytes. The first `serve` RETRs get a
// message ("Subject: m<n>", then ClaimedBody(bytes)); every RETR
// after them is refused, as for messages gone meanwhile. With `silentAfter`
// above 0, the session goes silent (no answer, the connection kept open
// until the adapter leaves) at that RETR instead. TOP sends the header
// alone; DELE and every other command get +OK; QUIT ends the session.
// The body of each message ClaimingMaildrop serves: `bytes` / 100 lines
// (at least one) of 98 'x' and CR LF.
std::string ClaimedBody(size_t bytes);
ScriptedPop3::Script ClaimingMaildrop(int64_t claimed, size_t bytes, size_t serve, size_t silentAfter = 0);

// A connection to the POP3 port (110) of the Dovecot at `address`; -1 when none.
int ConnectToDovecotPop3(const std::string& address = "127.0.0.1");

// What a relay in front of the Dovecot does with one command.
enum class Fault { kNone, kRefuse, kSilent, kLoseAnswer };

// A relay in front of the Dovecot at `upstream` that lets every command
// through but the one `fault` picks: refused in the server's name (Dovecot
// never sees it), never answered (nor passed on), or passed on with
// Dovecot's answer kept back and the connection then closed, as when the
// line breaks after the server has acted. When the client leaves, the
// relay leaves Dovecot without QUIT.
ScriptedPop3::Script FaultyRelay(std::function<Fault(const std::string&)> fault,
                                 const std::string& upstream = "127.0.0.1");

}  // namespace qrx::test
