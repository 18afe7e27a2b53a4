// Request dispatch of one kxqmd connection (see session.h and wire.h).
#include "platform/kx/session.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "platform/kx/wire.h"

namespace kx {
namespace {

// A client waiting on a reply sends nothing: anything readable means it
// closed or reset the connection.
bool HungUp(int fd) {
  struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR));
}

// A client's text for a log line: control and non-ASCII bytes as \xHH.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      (void)std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

void Reply(Writer& w, const Codes& c) {
  w.I32(c.cc);
  w.I32(c.reason);
}

// Says why a connection was ended on the daemon's side.
void TellRefused(const ServeOptions& o, FrameInbox::Result why, const FrameInbox& in) {
  if (why == FrameInbox::Result::kTooLarge) {
    (void)std::fprintf(stderr, "kxqmd: %s closed: a request of %u bytes exceeds the cap of %u (--max-frame)\n", o.peer,
                 in.announced(), o.max_frame);
  } else if (why == FrameInbox::Result::kOverBudget) {
    (void)std::fprintf(stderr,
                 "kxqmd: %s closed: requests being received hold %zu of %zu bytes, no room for a request of %u "
                 "bytes (--max-in-flight)\n",
                 o.peer, o.budget ? o.budget->used() : 0, o.budget ? o.budget->limit() : 0, in.announced());
  } else if (why == FrameInbox::Result::kIdle) {
    (void)std::fprintf(stderr, "kxqmd: %s closed: idle for %lld s (--idle-timeout)\n", o.peer, in.idle_seconds());
  } else if (why == FrameInbox::Result::kSlow) {
    (void)std::fprintf(stderr, "kxqmd: %s closed: a request unfinished %lld s after its first byte (--request-timeout)\n",
                       o.peer, in.request_seconds());
  }
}

// Answers the first request of a peer that may not use the daemon with the
// reason, so that the client can say why it was turned away.
void Refuse(int fd, const ServeOptions& o, FrameInbox& inbox) {
  const FrameInbox::Result got = inbox.Next();
  if (got != FrameInbox::Result::kFrame) {
    TellRefused(o, got, inbox);
    return;
  }
  Writer w;
  Reply(w, Codes{KXCC_FAILED, KXRC_NOT_AUTHORIZED});
  w.Blob(o.refusal);
  (void)SendFrame(fd, w.data());  // the connection ends either way
}

// Takes the peer's real name as the sender of its messages; a client that
// claims another name is told of in the log, and its claim goes no further.
void TakeIdentity(Session& s, const ServeOptions& o, const std::string& claimed) {
  s.user = o.identity;
  s.may_set_context = o.may_set_context;
  if (!claimed.empty() && claimed != o.identity)
    (void)std::fprintf(stderr, "kxqmd: %s of %s claimed the user name '%s': its messages carry '%s'\n", o.peer,
                       o.identity.c_str(), Printable(claimed).c_str(), o.identity.c_str());
}

// Sends a reply, which the peer must take within the request time (from
// when the reply is ready): a peer that sends requests and never reads
// their replies would otherwise hold its connection's thread, its slot and
// the messages its unit of work holds for as long as it liked.
bool Answer(int fd, const std::string& reply, const ServeOptions& o) {
  if (o.request.count() == 0) return SendFrame(fd, reply);
  bool late = false;
  if (SendFrameBy(fd, reply, std::chrono::steady_clock::now() + o.request, &late)) return true;
  if (late)
    (void)std::fprintf(stderr, "kxqmd: %s closed: a reply not taken %lld s after it was ready (--request-timeout)\n",
                       o.peer, static_cast<long long>(o.request.count()));
  return false;
}

}  // namespace

void ServeConnection(Engine& engine, int fd, std::atomic<bool>* stop_daemon, const ServeOptions& options) {
  Session s;
  s.id = engine.NewSessionId();
  bool ended = false;
  FrameInbox inbox(fd, options.max_frame, options.budget, options.idle, options.request);
  if (!options.refusal.empty()) {
    Refuse(fd, options, inbox);
    return;
  }
  for (FrameInbox::Result got; !ended; inbox.Handled()) {
    if ((got = inbox.Next()) != FrameInbox::Result::kFrame) {
      TellRefused(options, got, inbox);
      break;
    }
    Reader r(inbox.frame());
    Op op = static_cast<Op>(r.U8());
    Writer w;
    Codes bad{KXCC_FAILED, KXRC_BAD_ARGUMENT};
    switch (op) {
      case Op::kConnect: {
        char name[KX_NAME_LENGTH];
        r.Raw(name, sizeof name);
        std::string user = r.Blob(64), appl = r.Blob(256);
        std::string resolved;
        Codes c = bad;
        if (r.ok() && s.qm) {
          c = {KXCC_FAILED, KXRC_ALREADY_CONNECTED};
        } else if (r.ok()) {
          TakeIdentity(s, options, user);
          s.appl = appl;
          c = engine.Connect(s, std::string(name, sizeof name), &resolved);
        }
        Reply(w, c);
        w.Blob(resolved);
        break;
      }
      case Op::kDisconnect:
        Reply(w, engine.Disconnect(s));
        ended = true;
        break;
      case Op::kOpen: {
        KXOD od;
        r.Raw(&od, sizeof od);
        int32_t options = r.I32(), hobj = 0;
        const Codes c = r.ok() ? engine.Open(s, od, options, &hobj) : bad;
        Reply(w, c);
        w.I32(hobj);
        // A refusal says why after the reply's own fields; a client that
        // does not look for it reads the reply as before.
        if (c.reason == KXRC_NOT_AUTHORIZED)
          w.Blob("user " + s.user + " may not set a message's identity or context: that is for the queue "
                 "manager's own user and root");
        break;
      }
      case Op::kClose: {
        int32_t hobj = r.I32();
        Reply(w, r.ok() ? engine.Close(s, hobj) : bad);
        break;
      }
      case Op::kPut: {
        KXMD md;
        KXPMO pmo;
        int32_t hobj = r.I32();
        r.Raw(&md, sizeof md);
        r.Raw(&pmo, sizeof pmo);
        std::string data = r.Blob();
        Reply(w, r.ok() ? engine.Put(s, hobj, &md, &pmo, data) : bad);
        w.Raw(&md, sizeof md);
        w.Raw(&pmo, sizeof pmo);
        break;
      }
      case Op::kGet: {
        KXMD md;
        KXGMO gmo;
        int32_t hobj = r.I32();
        r.Raw(&md, sizeof md);
        r.Raw(&gmo, sizeof gmo);
        int32_t buffer_length = r.I32();
        GetReply g;
        if (r.ok()) {
          g = engine.Get(s, hobj, md, gmo, buffer_length, [fd] { return HungUp(fd); });
        } else {
          g.codes = bad;
          g.md = md;
          g.gmo = gmo;
        }
        if (g.hung_up) {
          ended = true;
          continue;
        }
        Reply(w, g.codes);
        w.Raw(&g.md, sizeof g.md);
        w.Raw(&g.gmo, sizeof g.gmo);
        w.I32(g.data_length);
        w.Blob(g.data);
        break;
      }
      case Op::kInquire: {
        int32_t hobj = r.I32(), count = r.I32();
        std::vector<int32_t> selectors;
        for (int32_t i = 0; r.ok() && i < count && i < 256; ++i) selectors.push_back(r.I32());
        int32_t int_count = r.I32(), char_length = r.I32();
        std::vector<int32_t> ints;
        std::string chars;
        Reply(w, r.ok() && count <= 256
                     ? engine.Inquire(s, hobj, selectors, int_count, char_length, &ints, &chars)
                     : bad);
        w.I32(static_cast<int32_t>(ints.size()));
        for (int32_t v : ints) w.I32(v);
        w.Blob(chars);
        break;
      }
      case Op::kCommit:
        Reply(w, s.qm ? engine.Commit(s) : Codes{KXCC_FAILED, KXRC_HCONN_ERROR});
        break;
      case Op::kBackout:
        Reply(w, s.qm ? engine.Backout(s) : Codes{KXCC_FAILED, KXRC_HCONN_ERROR});
        break;
      case Op::kAdmin: {
        if (!options.admin) {
          Reply(w, Codes{KXCC_FAILED, KXRC_NOT_AUTHORIZED});
          w.Blob(std::string("administration is served only on the daemon's Unix socket (kxqmd.sock in its home)"));
          break;
        }
        // A command is taken whole or not at all: words past the limit
        // would be attributes left out of a command answered as done.
        constexpr int32_t kMaxWords = 64;
        const int32_t n = r.I32();
        std::vector<std::string> words;
        for (int32_t i = 0; r.ok() && i < n && i < kMaxWords; ++i) words.push_back(r.Blob(4096));
        std::string text;
        bool stop = false;
        if (r.ok() && n > kMaxWords) {
          Reply(w, bad);
          text = "an administration command of " + std::to_string(n) + " words; at most " +
                 std::to_string(kMaxWords) + " are taken";
        } else {
          Reply(w, r.ok() ? engine.Admin(words, &text, &stop) : bad);
        }
        w.Blob(text);
        if (stop) stop_daemon->store(true);
        break;
      }
      default:
        Reply(w, Codes{KXCC_FAILED, KXRC_BAD_ARGUMENT});
        break;
    }
    if (!Answer(fd, w.data(), options)) break;
  }
  // No disconnect request: the client is gone, and its work with it.
  if (!ended || s.qm) engine.Abort(s);
}

}  // namespace kx
