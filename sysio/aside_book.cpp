// Bookings of inputs moved aside, kept as lines of a log per copy of sysio,
// and what a start does with them (see include/sysio/aside_book.h).
#include "sysio/aside_book.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "sysio/bookkeeping_record.h"
#include "sysio/consume.h"
#include "sysio/fresh_name.h"
#include "sysio/group_sync.h"
#include "sysio/opener.h"
#include "sysio/record_text.h"
#include "sysio/write_whole.h"

extern "C" std::atomic<int>* qrx_sysio_aside_books();
extern "C" std::atomic<unsigned long>* qrx_sysio_aside_books_set();
extern "C" std::atomic<void (*)(const char*)>* qrx_sysio_aside_notes();

namespace sysio {
namespace {

// The one-file bookings of the previous version, read at a start only.
constexpr char kHeader[] = "QRXASIDE 1";
constexpr char kEnding[] = ".aside";
// A booking holds two paths at most: anything larger is no booking.
constexpr size_t kBookingCap = 64 * 1024;

// The logs: a name kept for bookkeeping (its ".qrx" start), a first line
// that says what follows, a new log once one has passed kLogLimit. A log
// holds kLogLimit and one write more at most; kLogCap leaves room to spare.
constexpr char kLogPrefix[] = ".qrxasides.";
constexpr char kLogHeader[] = "QRXASIDES 1\n";
constexpr uint64_t kLogLimit = 1 << 20;
constexpr size_t kLogCap = 16 << 20;

int BooksFd() { return qrx_sysio_aside_books()->load(); }

std::string Escape(const std::string& text) { return sysio::EscapeRecordField(text); }

std::string Unescape(const std::string& text) { return sysio::UnescapeRecordField(text); }

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string Why(int error) { return strerror(error); }

// ---- One line of a log ----
//
// "book <dev> <ino> <size> <mtime> <folder dev> <folder ino> <folder> <name>
// <aside> #<sum>" or "drop <aside> #<sum>": each text escaped (no line feed
// left) and led by its length, the sum over all before " #". A line cut by
// a kill, or left half on disk by a crash, fails the sum and is no line.

uint64_t Sum(const std::string& body) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (const unsigned char c : body) h = (h ^ c) * 1099511628211ULL;
  return h;
}

std::string Field(const std::string& text) {
  const std::string escaped = Escape(text);
  return std::to_string(escaped.size()) + ":" + escaped;
}

std::string Sealed(const std::string& body) {
  char sum[24];
  (void)snprintf(sum, sizeof sum, " #%016llx\n", static_cast<unsigned long long>(Sum(body)));
  return body + sum;
}

std::string BookingLine(const AsideBooking& b) {
  std::ostringstream body;
  body << "book " << b.dev << ' ' << b.ino << ' ' << b.size << ' ' << b.mtimeNs << ' ' << b.folderDev << ' '
       << b.folderIno << ' ' << Field(b.folder) << ' ' << Field(b.name) << ' ' << Field(b.aside);
  return Sealed(body.str());
}

std::string DropLine(const std::string& aside) { return Sealed("drop " + Field(aside)); }

// Reads the text led by its length at `*at` in `line`, and the space after
// it unless it ends the line.
bool TakeField(const std::string& line, size_t* at, std::string* out) {
  const size_t colon = line.find(':', *at);
  if (colon == std::string::npos || colon == *at || colon - *at > 9) return false;
  size_t n = 0;
  for (size_t i = *at; i < colon; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    n = n * 10 + static_cast<size_t>(line[i] - '0');
  }
  if (n > line.size() - colon - 1) return false;
  *out = Unescape(line.substr(colon + 1, n));
  *at = colon + 1 + n;
  if (*at == line.size()) return true;
  if (line[*at] != ' ') return false;
  ++*at;
  return true;
}

enum class LineKind { kNone, kBooking, kDrop };

// One line of a log (without its line feed): a booking, a drop, or none.
LineKind DecodeLine(const std::string& line, AsideBooking* b) {
  const size_t mark = line.rfind(" #");
  if (mark == std::string::npos || line.size() - mark != 18) return LineKind::kNone;
  const std::string body = line.substr(0, mark);
  char sum[24];
  (void)snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(Sum(body)));
  if (line.compare(mark + 2, 16, sum) != 0) return LineKind::kNone;
  size_t at = 0;
  if (body.compare(0, 5, "drop ") == 0) {
    at = 5;
    return TakeField(body, &at, &b->aside) && at == body.size() && IsConsumeAsideName(b->aside) ? LineKind::kDrop
                                                                                                 : LineKind::kNone;
  }
  if (body.compare(0, 5, "book ") != 0) return LineKind::kNone;
  std::istringstream words(body.substr(5));
  words >> b->dev >> b->ino >> b->size >> b->mtimeNs >> b->folderDev >> b->folderIno;
  if (!words || words.get() != ' ') return LineKind::kNone;
  const std::streamoff read = words.tellg();
  if (read < 0) return LineKind::kNone;
  at = 5 + static_cast<size_t>(read);
  const bool whole = TakeField(body, &at, &b->folder) && TakeField(body, &at, &b->name) &&
                     TakeField(body, &at, &b->aside) && at == body.size();
  return whole && !b->folder.empty() && b->folder[0] == '/' && !b->name.empty() &&
                 b->name.find('/') == std::string::npos && IsConsumeAsideName(b->aside)
             ? LineKind::kBooking
             : LineKind::kNone;
}

// ---- The logs of this copy of sysio ----

std::atomic<GroupSync::SyncFn> gLogSync{&SyncData};

int SyncLog(int fd) { return gLogSync.load()(fd); }

// One log: its bookings not yet dropped, and the drops not yet written
// (they ride along with the next line, see Books::Drop).
struct Log {
  Log(std::string n, int d) : name(std::move(n)), fd(d) {}
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log() { (void)close(fd); }
  const std::string name;
  const int fd;
  uint64_t size = 0;
  int open = 0;
  bool retired = false;  // takes no more bookings
  bool torn = false;     // a write was cut: takes no more lines at all
  std::string drops;
  GroupSync syncs{&SyncLog};
};

// The bookings of this copy: the logs it writes, which log holds each open
// booking. The folder is the slot's; when the slot gets another folder
// (a start-up sets it once; a test may set it again, as a new process
// would) this copy starts afresh there.
class Books {
 public:
  Books() = default;
  Books(const Books&) = delete;
  Books& operator=(const Books&) = delete;
  // At the process's end, a log with no booking open goes (and one with
  // some gets its drops): never in a forked child that did not make it.
  ~Books() {
    std::lock_guard<std::mutex> lock(mu_);
    if (dir_ < 0 || set_ != qrx_sysio_aside_books_set()->load() || owner_ != getpid()) return;
    std::set<std::shared_ptr<Log>> logs;
    if (current_) logs.insert(current_);
    for (const auto& [aside, log] : open_) logs.insert(log);
    for (const std::shared_ptr<Log>& log : logs) {
      if (log->open == 0) (void)unlinkat(dir_, log->name.c_str(), 0);
      else (void)AppendLocked(log, log->drops);
    }
  }

  int Book(const AsideBooking& b) {
    AsideTicket entered;
    const int rc = Write(b, &entered);
    return rc != 0 ? rc : Await(b.aside, entered);
  }

  // Writes the booking's line, not yet synced: `*entered` is its place in
  // its log's syncs. 0 or the errno.
  int Write(const AsideBooking& b, AsideTicket* entered) {
    const std::string line = BookingLine(b);
    std::lock_guard<std::mutex> lock(mu_);
    FollowSlotLocked();
    *entered = AsideTicket{};
    if (dir_ < 0) return 0;
    int rc = 0;
    std::shared_ptr<Log> log = CurrentLocked(&rc);
    if (!log) return rc;
    *entered = log->syncs.Begin();
    if ((rc = AppendLocked(log, log->drops + line)) != 0) return rc;
    log->drops.clear();
    log->syncs.Enter(entered);
    ++log->open;
    open_[b.aside] = log;
    if (log->size >= kLogLimit) RetireLocked(log);
    return 0;
  }

  // Returns once the line of the booking of `aside`, numbered `entered`,
  // is on disk: 0, ENOENT when this copy holds no such booking (dropped,
  // or its books moved to another folder), or the errno of the sync.
  int Await(const std::string& aside, const AsideTicket& entered) {
    std::shared_ptr<Log> log;
    {
      std::lock_guard<std::mutex> lock(mu_);
      FollowSlotLocked();
      if (dir_ < 0) return 0;
      const auto it = open_.find(aside);
      if (it == open_.end()) return ENOENT;
      log = it->second;
    }
    const int rc = log->syncs.SyncEntered(log->fd, entered);
    if (rc == 0) return 0;
    // The line may be lost with the failed sync, and a later sync of this
    // log could no longer tell: it takes no more bookings. The line left
    // guards no move (the booking fails), so its lack of a drop is harmless.
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = open_.find(aside);
    if (it != open_.end() && it->second == log) {
      open_.erase(it);
      --log->open;
    }
    RetireLocked(log);
    return rc;
  }

  // The drop is not synced, nor even written at once: it rides along with
  // the next line of its log (or is written at the process's end). A drop
  // lost in a crash is harmless, since a start acts on what stands at the
  // aside name, and every path that drops leaves nothing of the booked
  // input there: removed (ConsumeInput, DropClaimedInput), put back under
  // its name (PutBack), or never moved (a failed move, or ESTALE when it
  // changed while booked). Nothing there is done; an aside name is fresh
  // and unguessable, so no other file takes it. A booking this copy does
  // not hold (an aside journaled, not booked) has nothing to drop.
  void Drop(const std::string& aside) {
    std::lock_guard<std::mutex> lock(mu_);
    FollowSlotLocked();
    const auto it = open_.find(aside);
    if (it == open_.end()) return;
    const std::shared_ptr<Log> log = it->second;
    open_.erase(it);
    --log->open;
    if (log->retired && log->open == 0) RemoveLocked(log);
    else log->drops += DropLine(aside);
  }

  bool Booked(const std::string& aside) {
    std::lock_guard<std::mutex> lock(mu_);
    FollowSlotLocked();
    return open_.count(aside) != 0;
  }

  // True when `name` is a log this copy writes now.
  bool Writes(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    FollowSlotLocked();
    return mine_.count(name) != 0;
  }

  // The counts of the log bookings go to now.
  std::pair<uint64_t, uint64_t> Syncs() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!current_) return {0, 0};
    return {current_->syncs.Asked(), current_->syncs.Made()};
  }

 private:
  void FollowSlotLocked() {
    const unsigned long set = qrx_sysio_aside_books_set()->load();
    if (set == set_) return;
    set_ = set;
    const int dir = BooksFd();
    // Another folder: the logs of the old one are left as a kill leaves them.
    current_.reset();
    open_.clear();
    mine_.clear();
    owner_ = 0;
    dir_ = dir;
  }

  // The log new bookings go to, made when there is none: its name and
  // first line on disk before any booking goes in.
  std::shared_ptr<Log> CurrentLocked(int* error) {
    if (current_) return current_;
    OpenSpec how;
    how.access = O_WRONLY;
    how.create = how.exclusive = how.append = true;
    how.mode = 0600;
    // A fresh number per log: another copy of sysio makes its logs here too.
    std::string name;
    Opened o;
    for (int tries = 0; tries < 4 && !o.ok(); ++tries) {
      name = FreshName(kLogPrefix, "");
      o = OpenFileAt(dir_, name, how);
      if (!o.ok() && o.error_number != EEXIST) break;
    }
    if (!o.ok()) {
      *error = o.error_number != 0 ? o.error_number : EPERM;
      return nullptr;
    }
    auto log = std::make_shared<Log>(name, o.fd);
    size_t done = 0;
    *error = WriteWhole(log->fd, kLogHeader, &done);
    if (*error == 0) *error = SyncRecordFolder(dir_);
    if (*error != 0) {
      (void)unlinkat(dir_, name.c_str(), 0);
      return nullptr;
    }
    log->size = done;
    if (owner_ == 0) owner_ = getpid();
    mine_.insert(name);
    return current_ = log;
  }

  // Appends `text` whole: a write cut short leaves a piece of a line that
  // the next line would run on from, so the log then takes no more.
  int AppendLocked(const std::shared_ptr<Log>& log, const std::string& text) {
    if (log->torn) return EIO;
    if (text.empty()) return 0;
    size_t done = 0;
    const int rc = WriteWhole(log->fd, text, &done);
    log->size += done;
    if (rc != 0 && done > 0) {
      log->torn = true;
      RetireLocked(log);
    }
    return rc;
  }

  void RetireLocked(const std::shared_ptr<Log>& log) {
    log->retired = true;
    if (current_ == log) current_.reset();
    if (log->open == 0) RemoveLocked(log);
  }

  // A retired log none of whose bookings is open: nothing in it matters
  // any more. Unsynced: one that comes back after a crash names nothing
  // left aside, or what a start finds gone or put back.
  void RemoveLocked(const std::shared_ptr<Log>& log) {
    (void)unlinkat(dir_, log->name.c_str(), 0);
    mine_.erase(log->name);
  }

  std::mutex mu_;
  int dir_ = -1;
  unsigned long set_ = 0;  // the slot's count of sets dir_ was taken at
  pid_t owner_ = 0;
  std::shared_ptr<Log> current_;
  std::map<std::string, std::shared_ptr<Log>> open_;  // aside name -> the log of its booking
  std::set<std::string> mine_;                         // logs this copy made and still keeps
};

Books& TheBooks() {
  static Books books;
  return books;
}

// ---- A start ----

// The entry at the aside name is the input booked: the same file, neither
// written nor cut since (the move itself changed its change time).
bool IsBookedInput(const struct stat& st, const AsideBooking& b) {
  return (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && static_cast<uint64_t>(st.st_dev) == b.dev &&
         static_cast<uint64_t>(st.st_ino) == b.ino && static_cast<uint64_t>(st.st_size) == b.size &&
         MtimeNs(st) == b.mtimeNs;
}

// Gives the entry at the aside name its name back, never replacing what
// stands there: 0, EEXIST when the name is taken, or the errno.
int Return(const Folder& folder, const AsideBooking& b) {
  int rc = folder.Rename(b.aside, folder, b.name, true);
  if (rc != EINVAL) return rc;
  // A filesystem without renames that refuse to replace: a link never
  // replaces, and the aside name goes once the entry has its name again.
  if ((rc = folder.Link(b.aside, folder, b.name)) != 0) return rc;
  return folder.Remove(b.aside);
}

// What to do with one booking. True when the booking is done with.
bool Recover(const AsideBooking& b, std::vector<std::string>* notes) {
  const std::string where = b.folder + (b.folder == "/" ? "" : "/");
  // A folder renamed or moved since keeps the file moved aside where no
  // watch looks: the booking stays, and every start names it until the
  // folder is back where it was (or the operator deals with the file).
  Folder folder = Folder::Open(b.folder);
  if (!folder.ok()) {
    notes->push_back("Cannot look for an input moved aside to be removed, its booking is kept (" + where + b.aside +
                     ", named " + b.name + "): " + folder.why());
    return false;
  }
  if (folder.dev() != b.folderDev || folder.ino() != b.folderIno) {
    notes->push_back("Not acted on, its booking is kept: " + b.folder +
                     " is no longer the folder an input was moved aside in (" + b.aside + ", named " + b.name + ")");
    return false;
  }
  struct stat st {};
  int rc = folder.Status(b.aside, &st);
  if (rc == ENOENT) return true;  // never moved, or resolved before the kill
  if (rc != 0) {
    notes->push_back("Cannot look at an input moved aside to be removed: " + where + b.aside + ": " + Why(rc));
    return false;
  }
  if (IsBookedInput(st, b)) {
    if ((rc = folder.Remove(b.aside)) != 0) {
      notes->push_back("Cannot remove the input a killed run had consumed: " + where + b.name + " (moved aside as " +
                       b.aside + "): " + Why(rc));
      return false;
    }
    (void)folder.Sync();
    notes->push_back("Removed the input a killed run had consumed: " + where + b.name);
    return true;
  }
  // Not the file checked before the move: one that took the name just
  // before it, and is not the run's to remove.
  if ((rc = Return(folder, b)) == 0) {
    (void)folder.Sync();
    notes->push_back("Put back under its name a file moved aside with an input it was not: " + where + b.name);
    return true;
  }
  if (rc == EEXIST)
    notes->push_back("Left moved aside, its name being taken by another file: " + where + b.aside + " (named " +
                     b.name + ")");
  else
    notes->push_back("Cannot put back under its name a file moved aside: " + where + b.aside + " (named " + b.name +
                     "): " + Why(rc));
  return false;
}

// The names in the folder of descriptor `fd`, listed on a descriptor of
// their own.
std::vector<std::string> NamesIn(int fd, std::vector<std::string>* notes) {
  std::vector<std::string> names;
  const int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = own >= 0 ? fdopendir(own) : nullptr;
  if (d == nullptr) {
    notes->push_back("Cannot read the bookings of inputs moved aside: " + Why(errno));
    if (own >= 0) (void)close(own);
    return names;
  }
  while (const struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  (void)closedir(d);
  return names;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What a start finds: the bookings left open (by aside name), the asides
// dropped, and the files read to the end (they go once acted on).
struct Found {
  std::map<std::string, AsideBooking> booked;
  std::set<std::string> dropped;
  std::vector<std::string> spent;
};

// The record `name`, when the server can prove it wrote it; else nothing,
// with a note. The record is then left where it is, and named at every
// start.
bool ReadOwn(int books, const std::string& name, size_t cap, const char* what, ProvenRecord* r,
             std::vector<std::string>* notes) {
  *r = ReadProvenRecord(books, name, cap);
  if (r->proof == Proof::kRefused)
    notes->push_back(std::string("Not acted on: ") + what + " that this user did not write: " + name + " (" + r->why +
                     ")");
  else if (r->proof == Proof::kUnreadable)
    notes->push_back(std::string("Cannot read ") + what + ": " + name + ": " + r->why);
  return r->proof == Proof::kProven;
}

// A log an earlier process left. Only whole lines count: the last one,
// cut by a kill, was a booking whose sync never ended, which guarded no
// move (or a drop, whose loss is harmless).
void ReadLog(int books, const std::string& name, Found* found, std::vector<std::string>* notes) {
  ProvenRecord r;
  if (!ReadOwn(books, name, kLogCap, "a log of inputs moved aside", &r, notes)) return;
  const std::string& text = r.text;
  const std::string header = kLogHeader;
  // Killed before its first line was whole: it holds nothing.
  const bool empty = text.size() < header.size() && header.compare(0, text.size(), text) == 0;
  if (!empty && text.compare(0, header.size(), header) != 0) {
    notes->push_back("Not acted on: a log of inputs moved aside this server cannot read: " + name);
    return;
  }
  for (size_t at = header.size(), nl; !empty && (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    AsideBooking b;
    const LineKind kind = DecodeLine(text.substr(at, nl - at), &b);
    if (kind == LineKind::kBooking) found->booked.emplace(b.aside, b);
    else if (kind == LineKind::kDrop) found->dropped.insert(b.aside);
  }
  found->spent.push_back(name);
}

// A one-file booking of the previous version.
void ReadOldBooking(int books, const std::string& name, Found* found, std::vector<std::string>* notes) {
  ProvenRecord r;
  if (!ReadOwn(books, name, kBookingCap, "a booking of an input moved aside", &r, notes)) return;
  AsideBooking b;
  // One cut short was being written when its writer was killed: the move
  // it was to book never happened.
  if (DecodeAsideBooking(r.text, &b) && AsideBookingName(b.aside) == name) found->booked.emplace(b.aside, b);
  found->spent.push_back(name);
}

}  // namespace

bool SetAsideBookFolder(const Folder& folder) {
  const int fd = fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  const int old = qrx_sysio_aside_books()->exchange(fd);
  qrx_sysio_aside_books_set()->fetch_add(1);
  if (old >= 0) (void)close(old);
  return true;
}

bool AsideBooksKept() { return BooksFd() >= 0; }

bool IsAsideLogName(const std::string& name) {
  const std::string prefix = kLogPrefix;
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  return name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

std::string AsideBookingName(const std::string& aside) {
  if (!IsConsumeAsideName(aside)) return std::string();
  return aside.substr(sizeof kConsumeAsidePrefix - 1) + kEnding;
}

std::string EncodeAsideBooking(const AsideBooking& b) {
  std::ostringstream text;
  text << kHeader << '\n'
       << b.dev << ' ' << b.ino << ' ' << b.size << ' ' << b.mtimeNs << ' ' << b.folderDev << ' ' << b.folderIno
       << '\n'
       << Escape(b.folder) << '\n'
       << Escape(b.name) << '\n'
       << Escape(b.aside) << '\n'
       << "end\n";
  return text.str();
}

bool DecodeAsideBooking(const std::string& text, AsideBooking* out) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', at)) {
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  if (at != text.size() || lines.size() != 6 || lines[0] != kHeader || lines[5] != "end") return false;
  std::istringstream words(lines[1]);
  words >> out->dev >> out->ino >> out->size >> out->mtimeNs >> out->folderDev >> out->folderIno;
  out->folder = Unescape(lines[2]);
  out->name = Unescape(lines[3]);
  out->aside = Unescape(lines[4]);
  return static_cast<bool>(words) && !out->folder.empty() && out->folder[0] == '/' && !out->name.empty() &&
         out->name.find('/') == std::string::npos && IsConsumeAsideName(out->aside);
}

int BookAside(const AsideBooking& b) {
  if (BooksFd() < 0) return 0;
  if (!IsConsumeAsideName(b.aside)) return EINVAL;
  // Whole and on disk before the move it books.
  return TheBooks().Book(b);
}

int BookAsideAhead(const AsideBooking& b, AsideTicket* entered) {
  *entered = AsideTicket{};
  if (BooksFd() < 0) return 0;
  if (!IsConsumeAsideName(b.aside)) return EINVAL;
  return TheBooks().Write(b, entered);
}

int AwaitAsideBooking(const std::string& aside, const AsideTicket& entered) {
  return TheBooks().Await(aside, entered);
}

void DropAsideBooking(const std::string& aside) { TheBooks().Drop(aside); }

bool AsideBooked(const std::string& aside) { return TheBooks().Booked(aside); }

void SetAsideNoteSink(void (*sink)(const char* line)) { qrx_sysio_aside_notes()->store(sink); }

void NoteAside(const std::string& line) {
  if (void (*sink)(const char*) = qrx_sysio_aside_notes()->load()) sink(line.c_str());
}

void RecoverAsides(std::vector<std::string>* notes) {
  const int books = BooksFd();
  if (books < 0) return;
  Found found;
  for (const std::string& name : NamesIn(books, notes)) {
    if (IsAsideLogName(name) && !TheBooks().Writes(name)) ReadLog(books, name, &found, notes);
    else if (EndsWith(name, kEnding)) ReadOldBooking(books, name, &found, notes);
  }
  for (const std::string& aside : found.dropped) found.booked.erase(aside);
  bool carried = true;
  for (const auto& [aside, b] : found.booked) {
    if (Recover(b, notes)) continue;
    // Not acted on: it goes into this process's log, on disk before the
    // old one goes, so that every later start names it until it is.
    if (const int rc = TheBooks().Book(b); rc != 0) {
      notes->push_back("Cannot keep the booking of an input moved aside, its old record stays: " + aside + ": " +
                       Why(rc));
      carried = false;
    }
  }
  if (!carried) return;
  for (const std::string& name : found.spent) (void)unlinkat(books, name.c_str(), 0);
  (void)SyncRecordFolder(books);
}

void SetAsideLogSyncForTest(int (*sync)(int fd)) { gLogSync.store(sync != nullptr ? sync : &SyncData); }

AsideLogSyncCounts AsideLogSyncsForTest() {
  const auto [asked, made] = TheBooks().Syncs();
  return AsideLogSyncCounts{asked, made};
}

}  // namespace sysio
