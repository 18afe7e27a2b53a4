// kxadm: administration command of the queue-manager daemon kxqmd. Defines
// queue managers and queues (sent to the daemon as words, see
// admin_commands.cpp) and puts, gets, browses and counts messages through the
// server bindings. The daemon is the one of --home (else KX_HOME, else the
// default home).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/kx.h"
#include "platform/kx/wire.h"
#include "sysio/opener.h"

namespace {

// Turns one command line into message calls or an administration request. put, get and depth work
// through the server bindings, which find the daemon by the KX_HOME that main sets first; a Queue
// object closes their handles on every return. Other verbs go as they stand to the daemon's Unix
// socket, and Admin prints the answer. Admin waits a bounded time for a daemon that is starting
// and, after stop, for one that is ending. The exit status is 0 for success, 1 for a failure, 2
// for wrong usage and 3 when get found no message.
const char* kUsage =
    "usage: kxadm [--home DIR] COMMAND\n"
    "  qmgrs | define-qmgr NAME | stop\n"
    "  define QMGR QUEUE [ATTR=VALUE]... | alter QMGR QUEUE ATTR=VALUE... | delete QMGR QUEUE\n"
    "  list QMGR | depth QMGR QUEUE\n"
    "  put QMGR QUEUE [--persistence 0|1] [--priority N] [--msgid T] [--correlid T]\n"
    "      [--format F] [--group] [--segment N] TEXT...\n"
    "  get QMGR QUEUE [--browse] [--wait MS] [--all] [--msgid T] [--correlid T] [--complete]\n"
    "attributes: persistence=0|1 priority=0..9 maxdepth=N maxlength=N\n"
    "            put=enabled|inhibited get=enabled|inhibited\n"
    "QMGR \"\" is the default queue manager.\n";

// Returns the exit status for wrong usage, so that callers can end with it directly.
int Usage() {
  (void)std::fputs(kUsage, stderr);
  return 2;
}

// High half of the byte first: the byte 0x4F becomes "4F", and a 24-byte identifier 48 digits.
std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Text shorter than the field is followed by zero bytes, and longer text is cut at the width. The
// characters are copied as they are, not read as hex digits, so the form that Hex prints is not
// what goes in here.
void SetText(unsigned char* field, size_t width, const std::string& text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

// How long kxadm waits for a daemon that is starting (its socket not made
// yet, or not listening yet) and for one that was told to stop.
constexpr auto kDaemonWait = std::chrono::seconds(10);
// With a wait of 10 seconds this allows about 200 attempts.
constexpr auto kPollStep = std::chrono::milliseconds(50);

// A connection to the daemon's administration socket; a daemon started just
// before (`kxqmd ... &` on the line above) is waited for, a bounded time.
int ConnectToDaemon(const std::string& path) {
  struct sockaddr_un sun = {};
  sun.sun_family = AF_UNIX;
  // Copies the terminator too, without a check: the caller must have made sure that the path fits,
  // as Admin does.
  std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
  const auto until = std::chrono::steady_clock::now() + kDaemonWait;
  for (;;) {
    // A new socket for each attempt, because the state of one whose connect failed is unspecified.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0) return fd;
    // Saved at once, since close may overwrite errno.
    const int why = errno;
    (void)close(fd);
    // ENOENT means that the socket file does not exist yet, ECONNREFUSED that nobody listens on it
    // yet. Waiting would not help with other errors, such as missing permission, so they end the
    // attempt immediately.
    if ((why != ENOENT && why != ECONNREFUSED) || std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(kPollStep);
  }
}

// After "stop": the daemon holds its home's lock for as long as it lives, so
// taking the lock shows that it has ended (a bounded wait). True when it has.
bool WaitUntilEnded(const std::string& home) {
  sysio::OpenSpec how;
  how.access = O_RDONLY;
  const sysio::Opened lock = sysio::OpenFile(home + "/kxqmd.lock", how);
  if (!lock.ok()) return true;  // no lock file: no daemon holds it
  const auto until = std::chrono::steady_clock::now() + kDaemonWait;
  bool ended = false;
  // The lock is tried without blocking, as a blocking flock could not be bounded by the deadline.
  // It is tried before the clock is read, so at least one attempt is made.
  while (!(ended = flock(lock.fd, LOCK_EX | LOCK_NB) == 0) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(kPollStep);
  (void)close(lock.fd);
  // If the lock was taken, closing the descriptor has released it again, leaving it free for the
  // next daemon.
  return ended;
}

int Admin(const std::string& home, const std::vector<std::string>& words) {
  std::string path = home + "/kxqmd.sock";
  // An equal size is refused too, as the terminator needs a byte. On Linux sun_path has 108 bytes,
  // so the path may have 107, which leaves 96 for the home after the 11 of "/kxqmd.sock".
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    (void)std::fprintf(stderr, "kxadm: home path too long: %s\n", home.c_str());
    return 1;
  }
  int fd = ConnectToDaemon(path);
  if (fd < 0) {
    (void)std::fprintf(stderr, "kxadm: no daemon at %s (waited %lld s for one)\n", path.c_str(),
                       static_cast<long long>(kDaemonWait.count()));
    return 1;
  }
  kx::Writer w;
  // The request is the operation byte, the number of words and then the words: "define-qmgr QM1"
  // sends the count 2 and two blobs. The verb is not checked here; the daemon judges it.
  w.U8(static_cast<uint8_t>(kx::Op::kAdmin));
  w.I32(static_cast<int32_t>(words.size()));
  for (const auto& word : words) w.Blob(word);
  std::string frame;
  // One request and one answer per connection; a failed send skips the wait for an answer.
  bool ok = kx::SendFrame(fd, w.data()) && kx::RecvFrame(fd, &frame);
  (void)close(fd);
  if (!ok) {
    (void)std::fprintf(stderr, "kxadm: the daemon did not answer\n");
    return 1;
  }
  kx::Reader r(frame);
  // The reads must follow the order of the answer's fields. Declarators in one declaration are
  // evaluated left to right, so cc is read before reason.
  int32_t cc = r.I32(), reason = r.I32();
  std::string text = r.Blob();
  if (!text.empty() && text.back() != '\n') text += '\n';
  (void)std::fputs(text.c_str(), cc == KXCC_FAILED ? stderr : stdout);
  if (cc == KXCC_FAILED) (void)std::fprintf(stderr, "kxadm: failed, reason %d\n", reason);
  // Only KXCC_FAILED counts as a failure; an answer with a warning is printed to stdout and exits
  // with 0.
  if (cc == KXCC_FAILED) return 1;
  // "stop" ends when the daemon has: a daemon started next on the same home
  // then finds it gone.
  if (words.size() == 1 && words[0] == "stop" && !WaitUntilEnded(home)) {
    (void)std::fprintf(stderr, "kxadm: the daemon has not ended after %lld s\n",
                       static_cast<long long>(kDaemonWait.count()));
    return 1;
  }
  return 0;
}

// Owns a connection and an open object. The object is closed before the connection it belongs to,
// and a handle still 0 is skipped, so a Queue that was opened only halfway is cleaned up
// correctly.
struct Queue {
  KXHCONN hconn = 0;
  KXHOBJ hobj = 0;
  ~Queue() {
    KXLONG cc, reason;
    if (hobj) KXCLOSE(hconn, &hobj, 0, &cc, &reason);
    if (hconn) KXDISC(&hconn, &cc, &reason);
  }
};

// Fills the caller's Queue step by step: if the open fails after the connect, the caller's
// destructor still disconnects. Names longer than their fixed-width fields are cut.
bool OpenQueue(const std::string& qmgr, const std::string& queue, KXLONG options, Queue* q) {
  KXLONG cc, reason;
  char name[KX_NAME_LENGTH] = {};
  std::memcpy(name, qmgr.data(), std::min(qmgr.size(), sizeof name));
  KXCONN(name, &q->hconn, &cc, &reason);
  if (cc == KXCC_FAILED) {
    (void)std::fprintf(stderr, "kxadm: cannot connect to queue manager '%s', reason %d\n", qmgr.c_str(),
                 reason);
    return false;
  }
  KXOD od = KXOD_DEFAULT;
  std::memcpy(od.ObjectName, queue.data(), std::min(queue.size(), sizeof od.ObjectName));
  KXOPEN(q->hconn, &od, options, &q->hobj, &cc, &reason);
  if (cc == KXCC_FAILED) {
    (void)std::fprintf(stderr, "kxadm: cannot open queue %s, reason %d\n", queue.c_str(), reason);
    return false;
  }
  return true;
}

// Opens the queue for inquiry alone, then asks for one integer attribute and no character
// attributes.
int Depth(const std::string& qmgr, const std::string& queue) {
  Queue q;
  if (!OpenQueue(qmgr, queue, KXOO_INQUIRE, &q)) return 1;
  KXLONG selector = KXIA_CURRENT_Q_DEPTH, depth = 0, cc, reason;
  KXINQ(q.hconn, q.hobj, 1, &selector, 1, &depth, 0, nullptr, &cc, &reason);
  if (cc == KXCC_FAILED) {
    (void)std::fprintf(stderr, "kxadm: inquiry failed, reason %d\n", reason);
    return 1;
  }
  std::printf("%d\n", depth);
  return 0;
}

// Puts each TEXT as one message, or as several segments, all in a single unit of work: they become
// available together at the commit or not at all. No group identifier, sequence number or offset
// is set here; that is left to KXPMO_LOGICAL_ORDER.
int Put(const std::string& qmgr, const std::string& queue, const std::vector<std::string>& args) {
  KXMD md = KXMD_DEFAULT;
  md.Version = KXMD_VERSION_2;
  std::memcpy(md.Format, KXFMT_STRING, 8);
  bool group = false;
  long segment = 0;
  std::vector<std::string> texts;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that stands last without its value matches none of the value branches, reaches the
    // test for a leading "--" and ends in the usage text.
    bool has_value = i + 1 < args.size();
    if (a == "--persistence" && has_value) md.Persistence = std::atoi(args[++i].c_str());
    else if (a == "--priority" && has_value) md.Priority = std::atoi(args[++i].c_str());
    else if (a == "--msgid" && has_value) SetText(md.MsgId, 24, args[++i]);
    else if (a == "--correlid" && has_value) SetText(md.CorrelId, 24, args[++i]);
    else if (a == "--format" && has_value) {
      std::string f = args[++i];
      // The format field is 8 characters wide and padded with spaces: "AB" gets six of them, and a
      // longer name is cut.
      f.resize(8, ' ');
      std::memcpy(md.Format, f.data(), 8);
    } else if (a == "--group") group = true;
    else if (a == "--segment" && has_value) segment = std::atol(args[++i].c_str());
    else if (a.rfind("--", 0) == 0) return Usage();
    else texts.push_back(a);
  }
  // Checked before connecting, so a wrong command line opens nothing.
  if (texts.empty() || segment < 0) return Usage();
  Queue q;
  if (!OpenQueue(qmgr, queue, KXOO_OUTPUT, &q)) return 1;
  KXPMO pmo = KXPMO_DEFAULT;
  pmo.Options = KXPMO_SYNCPOINT | KXPMO_LOGICAL_ORDER;
  KXLONG cc, reason;
  for (size_t t = 0; t < texts.size(); ++t) {
    const std::string& text = texts[t];
    size_t piece = segment > 0 ? static_cast<size_t>(segment) : text.size();
    if (piece == 0) piece = 1;
    size_t off = 0;
    // The test stands at the end so that an empty text is still put once, with length 0. A text of
    // 10 bytes with --segment 4 gives pieces of 4, 4 and 2 bytes; the third reaches 4 + 4 + 2 = 10
    // and is flagged as the last segment.
    do {
      size_t n = std::min(piece, text.size() - off);
      // A fresh copy for each piece, so that what KXPUT writes into the descriptor does not carry
      // over to the next one.
      KXMD m = md;
      m.MsgFlags = 0;
      // Every segment of a text carries the same group flag, since the flag depends on the text's
      // place in the list and not on the piece.
      if (group) m.MsgFlags |= t + 1 == texts.size() ? KXMF_LAST_MSG_IN_GROUP : KXMF_MSG_IN_GROUP;
      if (segment > 0) m.MsgFlags |= off + n >= text.size() ? KXMF_LAST_SEGMENT : KXMF_SEGMENT;
      KXPUT(q.hconn, q.hobj, &m, &pmo, static_cast<KXLONG>(n), text.data() + off, &cc, &reason);
      if (cc == KXCC_FAILED) {
        (void)std::fprintf(stderr, "kxadm: put failed, reason %d\n", reason);
        // Undoes the pieces already put in this run. The reason is printed first because this call
        // overwrites it.
        KXBACK(q.hconn, &cc, &reason);
        return 1;
      }
      // Printed before the commit, so a later failure can still undo a put that is already listed.
      std::printf("put msgid=%s\n", Hex(m.MsgId, 24).c_str());
      off += n;
    } while (off < text.size());
  }
  KXCMIT(q.hconn, &cc, &reason);
  if (cc == KXCC_FAILED) {
    (void)std::fprintf(stderr, "kxadm: commit failed, reason %d\n", reason);
    return 1;
  }
  return 0;
}

// Gets or browses one message, or with --all goes on until none is left. Gets run outside
// syncpoint, so a message is gone from the queue before it is printed.
int Get(const std::string& qmgr, const std::string& queue, const std::vector<std::string>& args) {
  bool browse = false, all = false, complete = false;
  long wait = 0;
  KXMD sel = KXMD_DEFAULT;
  sel.Version = KXMD_VERSION_2;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool has_value = i + 1 < args.size();
    if (a == "--browse") browse = true;
    else if (a == "--all") all = true;
    else if (a == "--complete") complete = true;
    else if (a == "--wait" && has_value) wait = std::atol(args[++i].c_str());
    else if (a == "--msgid" && has_value) SetText(sel.MsgId, 24, args[++i]);
    else if (a == "--correlid" && has_value) SetText(sel.CorrelId, 24, args[++i]);
    else return Usage();
  }
  Queue q;
  if (!OpenQueue(qmgr, queue, browse ? KXOO_BROWSE : KXOO_INPUT_SHARED, &q)) return 1;
  // Starts at 1 MiB and stays at its larger size once a longer message has made it grow.
  std::vector<char> buffer(1 << 20);
  int got = 0;
  for (bool first = true;; first = false) {
    // Rebuilt from the selection on every round: KXGET fills md with the message it found, whose
    // identifiers would otherwise become the next round's selection.
    KXMD md = sel;
    KXGMO gmo = KXGMO_DEFAULT;
    gmo.Version = 2;
    gmo.Options = KXGMO_NO_SYNCPOINT | (complete ? KXGMO_COMPLETE_MSG : 0);
    if (browse) gmo.Options |= first ? KXGMO_BROWSE_FIRST : KXGMO_BROWSE_NEXT;
    // The wait applies to each message: with --all, the command ends once no match has turned up
    // for that long.
    if (wait != 0) {
      gmo.Options |= KXGMO_WAIT;
      gmo.WaitInterval = static_cast<KXLONG>(wait);
    }
    KXLONG length = 0, cc, reason;
    KXGET(q.hconn, q.hobj, &md, &gmo, static_cast<KXLONG>(buffer.size()), buffer.data(), &length,
          &cc, &reason);
    // A refused truncation moves neither the message nor the cursor and reports the full length,
    // so the same call is repeated with enough room. Another reader may have come in between; the
    // checks below therefore judge the second result.
    if (cc == KXCC_FAILED && reason == KXRC_TRUNCATED_MSG_FAILED) {
      buffer.resize(static_cast<size_t>(length));
      md = sel;
      KXGET(q.hconn, q.hobj, &md, &gmo, length, buffer.data(), &length, &cc, &reason);
    }
    // Running out of messages is the normal end of --all, and becomes an error only if nothing was
    // got at all.
    if (cc == KXCC_FAILED && reason == KXRC_NO_MSG_AVAILABLE) break;
    if (cc == KXCC_FAILED) {
      (void)std::fprintf(stderr, "kxadm: get failed, reason %d\n", reason);
      return 1;
    }
    ++got;
    // The length shown is the message's full length. The data is written by count rather than as a
    // string, since it may contain zero bytes.
    std::printf(
        "msgid=%s correlid=%s groupid=%s seq=%d offset=%d flags=%d priority=%d persistence=%d "
        "backout=%d length=%d data=",
        Hex(md.MsgId, 24).c_str(), Hex(md.CorrelId, 24).c_str(), Hex(md.GroupId, 24).c_str(),
        md.MsgSeqNumber, md.Offset, md.MsgFlags, md.Priority, md.Persistence, md.BackoutCount,
        length);
    (void)std::fwrite(buffer.data(), 1, static_cast<size_t>(gmo.ReturnedLength), stdout);
    std::printf("\n");
    if (!all) break;
  }
  if (got == 0) {
    (void)std::fprintf(stderr, "kxadm: no message\n");
    return 3;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--help") {
    (void)std::fputs(kUsage, stdout);
    return 0;
  }
  std::string home;
  // Recognised only in front of the command; further back it would be taken as one of the
  // command's own words.
  if (args.size() >= 2 && args[0] == "--home") {
    home = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (home.empty()) {
    const char* env = std::getenv("KX_HOME");
    // A KX_HOME that is set but empty counts as not set.
    home = env && *env ? env : KX_DEFAULT_HOME;
  }
  // Must come before the first binding call. The last argument replaces an existing value, so that
  // --home wins over the environment.
  setenv("KX_HOME", home.c_str(), 1);  // the server bindings find the daemon here
  if (args.empty()) return Usage();
  const std::string& verb = args[0];
  if (verb == "depth" && args.size() == 3) return Depth(args[1], args[2]);
  if (verb == "put" && args.size() >= 3)
    return Put(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
  if (verb == "get" && args.size() >= 3)
    return Get(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
  // A message command with too few words, or depth with too many, ends here instead of being sent
  // to the daemon as an administration request.
  if (verb == "put" || verb == "get" || verb == "depth") return Usage();
  return Admin(home, args);
}
