// The undo of an append in flight, kept where the next writer finds it
// (see appendundo.h).
#include "runtime/commandrun/appendundo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "runtime/commandrun/placementjournal.h"
#include "runtime/foundation/debuglog.h"
#include "sysio/retry_pause.h"
#include "sysio/record_text.h"

namespace commandrun {
namespace {

constexpr char kHeader[] = "QRXUNDO 1";
constexpr char kBesidePrefix[] = ".qrxundo-";
constexpr char kSharedFolder[] = "/.qrxAppendUndo";
constexpr size_t kRecordCap = 1 << 20;
constexpr size_t kBlock = 1 << 16;

std::string Escape(const std::string& text) { return sysio::EscapeRecordField(text); }

std::string Unescape(const std::string& text) { return sysio::UnescapeRecordField(text); }

// A place a record of a file may be kept in: a folder and the record's name.
struct Place {
  std::shared_ptr<const sysio::Folder> folder;
  std::string name;
};

// The folder is the server's user's and no one else may write it: a record
// beside the file cannot be planted, removed or blocked by anyone else, and
// the server may make one there.
bool OnlyOursMayWrite(const sysio::Folder& folder) {
  struct stat sb {};
  if (fstat(folder.fd(), &sb) != 0) return false;
  return sb.st_uid == geteuid() && (sb.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The private folder below the temporary folder the servers share (with
// the file-locking registry), opened once; made only by a writer that needs
// it (a look for records finds none where it is missing).
std::shared_ptr<const sysio::Folder> SharedFolder(bool make) {
  static std::mutex mu;
  static std::shared_ptr<const sysio::Folder> shared;
  static std::string openedFor;
  std::lock_guard<std::mutex> lock(mu);
  const std::string tmp = gszTavrTmpDir;
  if (tmp.empty()) return nullptr;
  if (shared && openedFor == tmp) return shared;
  struct stat sb {};
  if (!make && sysio::Folder::Open(tmp, false).Status(kSharedFolder + 1, &sb) != 0) return nullptr;
  auto f = std::make_shared<sysio::Folder>(sysio::Folder::OpenPrivate(tmp + kSharedFolder));
  if (!f->ok()) {
    TAVR_DEBUG(0, "Error - the folder of append undo records cannot be used: ", f->why().c_str());
    return nullptr;
  }
  shared = f;
  openedFor = tmp;
  return shared;
}

std::string Key(uint64_t dev, uint64_t ino) { return std::to_string(dev) + "-" + std::to_string(ino); }

// Every place a record of the file (dev, ino) in `folder` may be, the
// place a writer uses first.
std::vector<Place> PlacesOf(const sysio::Folder& folder, uint64_t dev, uint64_t ino, bool forWriting = false) {
  std::vector<Place> places;
  if (OnlyOursMayWrite(folder)) {
    // Not owned: the caller's folder outlives every use of the place.
    places.push_back({std::shared_ptr<const sysio::Folder>(&folder, [](const sysio::Folder*) {}),
                      kBesidePrefix + Key(dev, ino)});
  }
  if (!forWriting || places.empty())
    if (auto shared = SharedFolder(forWriting)) places.push_back({shared, Key(dev, ino)});
  return places;
}

int WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Reads up to `want` bytes at `at`; the bytes read (fewer at the end).
size_t ReadAt(int fd, char* buf, size_t want, uint64_t at) {
  size_t got = 0;
  while (got < want) {
    const ssize_t n = pread(fd, buf + got, want - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// The shadows of a record, open for reading, each the very file recorded;
// false when one is gone or is another file now.
bool OpenShadows(const AppendRecord& r, std::vector<sysio::Opened>* open) {
  for (const UndoShadow& s : r.shadows) {
    const sysio::Folder dir = sysio::Folder::Open(s.folder);
    if (!dir.ok()) return false;
    sysio::OpenSpec how = sysio::ForReading();
    how.shared = S_IWGRP | S_IWOTH;
    sysio::Opened o = dir.OpenFile(s.name, how);
    if (!o.ok() || static_cast<uint64_t>(o.st.st_dev) != s.dev || static_cast<uint64_t>(o.st.st_ino) != s.ino ||
        static_cast<uint64_t>(o.st.st_size) != s.size)
      return false;
    open->push_back(std::move(o));
  }
  return true;
}

void CloseAll(std::vector<sysio::Opened>* open) {
  for (sysio::Opened& o : *open)
    if (o.fd >= 0) (void)close(o.fd);  // read only
  open->clear();
}

// How many bytes from `from` on in the file are the shadows' bytes, in
// order, looking at no more than `most`.
uint64_t CommonPrefix(int fd, uint64_t from, uint64_t most, const std::vector<sysio::Opened>& shadows) {
  std::vector<char> a(kBlock), b(kBlock);
  uint64_t same = 0;
  for (const sysio::Opened& s : shadows) {
    for (uint64_t at = 0; same < most;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock, most - same));
      const size_t got = ReadAt(s.fd, b.data(), want, at);
      if (got == 0) break;  // this shadow ends: the next one follows
      const size_t have = ReadAt(fd, a.data(), got, from + same);
      const size_t equal =
          static_cast<size_t>(std::mismatch(a.begin(), a.begin() + static_cast<long>(have), b.begin()).first - a.begin());
      same += equal;
      if (equal < got) return same;
      at += got;
    }
  }
  return same;
}

// How many of the `len` bytes at `from` come before the last line feed
// among them, the line feed included (0 when there is none).
uint64_t UpToLastLineEnd(int fd, uint64_t from, uint64_t len) {
  std::vector<char> buf(kBlock);
  for (uint64_t end = len; end > 0;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock, end));
    if (ReadAt(fd, buf.data(), want, from + end - want) != want) return 0;
    for (size_t i = want; i > 0; --i)
      if (buf[i - 1] == '\n') return end - want + i;
    end -= want;
  }
  return 0;
}

// Moves the bytes from `from` to the end down to `to`, and ends the file
// there. 0 or the errno.
int MoveTailDown(int fd, uint64_t from, uint64_t to, uint64_t end) {
  std::vector<char> buf(kBlock);
  for (uint64_t at = from; at < end;) {
    const size_t got = ReadAt(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(kBlock, end - at)), at);
    if (got == 0) return EIO;
    for (size_t done = 0; done < got;) {
      const ssize_t n = pwrite(fd, buf.data() + done, got - done, static_cast<off_t>(to + (at - from) + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : EIO;
      done += static_cast<size_t>(n);
    }
    at += got;
  }
  return ftruncate(fd, static_cast<off_t>(to + (end - from))) == 0 ? 0 : errno;
}

// What the journal of a record's writer says: its run stood, it did not,
// or it cannot be told (*reason says why).
enum class RunState { kStood, kDidNotStand, kUnknown };

RunState StateOfWriter(const AppendRecord& r, std::string* reason) {
  const sysio::Folder journals = sysio::Folder::Open(r.journalFolder);
  if (!journals.ok()) {
    if (journals.error() == ENOENT) return RunState::kStood;  // its home is gone, and its journals with it
    *reason = "the placement journal of its writer cannot be reached: " + journals.why();
    return RunState::kUnknown;
  }
  struct stat sb {};
  const int rc = journals.Status(r.journal, &sb);
  // A run's journal goes only once the run is settled (an undone run's
  // records go before its journal): a journal gone, or another file under
  // its name, is a run that ended.
  if (rc == ENOENT || (rc == 0 && (static_cast<uint64_t>(sb.st_dev) != r.journalDev ||
                                   static_cast<uint64_t>(sb.st_ino) != r.journalIno)))
    return RunState::kStood;
  const sysio::FileText text = sysio::ReadWholeFileAt(journals.fd(), r.journal, kJournalCap);
  JournalContents c;
  if (rc != 0 || !text.ok || text.truncated || !DecodeJournal(text.text, &c)) {
    *reason = "the placement journal of its writer cannot be read: " + journals.PathOf(r.journal);
    return RunState::kUnknown;
  }
  return c.placed ? RunState::kStood : RunState::kDidNotStand;
}

}  // namespace

std::string EncodeAppendRecord(const AppendRecord& r) {
  std::ostringstream text;
  text << kHeader << '\n'
       << "A " << r.dev << ' ' << r.ino << ' ' << r.oldLength << ' ' << r.added << ' ' << r.pid << ' '
       << r.journalDev << ' ' << r.journalIno << ' ' << r.shadows.size() << '\n'
       << Escape(r.journalFolder) << '\n'
       << Escape(r.journal) << '\n';
  for (const UndoShadow& s : r.shadows)
    text << "S " << s.dev << ' ' << s.ino << ' ' << s.size << '\n' << Escape(s.folder) << '\n' << Escape(s.name) << '\n';
  text << "E\n";
  return text.str();
}

bool DecodeAppendRecord(const std::string& text, AppendRecord* r) {
  std::vector<std::string> l;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) l.push_back(line);
  if (l.size() < 5 || l[0] != kHeader || text.back() != '\n') return false;
  std::istringstream a(l[1]);
  std::string tag;
  size_t shadows = 0;
  a >> tag >> r->dev >> r->ino >> r->oldLength >> r->added >> r->pid >> r->journalDev >> r->journalIno >> shadows;
  if (!a || tag != "A" || l.size() != 5 + 3 * shadows) return false;
  r->journalFolder = Unescape(l[2]);
  r->journal = Unescape(l[3]);
  r->shadows.clear();
  for (size_t i = 0; i < shadows; ++i) {
    std::istringstream s(l[4 + 3 * i]);
    UndoShadow sh;
    s >> tag >> sh.dev >> sh.ino >> sh.size;
    if (!s || tag != "S") return false;
    sh.folder = Unescape(l[5 + 3 * i]);
    sh.name = Unescape(l[6 + 3 * i]);
    r->shadows.push_back(sh);
  }
  return l.back() == "E" && !r->journal.empty();
}

std::string RealPathOf(const sysio::Folder& folder) {
  std::error_code ec;
  const std::string real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder.fd()), ec).string();
  return ec ? std::string() : real;
}

// How long a writer waits for another process's lock on its target: a
// server appending holds it from its first byte to its commit, seconds at
// most; one that holds it longer makes the run fail (its input stays).
constexpr int kFileLockWaitMs = 120 * 1000;

int LockWholeFile(int fd, std::string* reason) {
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  int waitedMs = 0, stepMs = 1;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &lk) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) {
      const int rc = errno;
      *reason = std::string("it cannot be locked: ") + std::strerror(rc);
      return rc;
    }
    const std::string held = "another process holds a lock on it (waited " + std::to_string(waitedMs / 1000) + " s)";
    if (waitedMs >= kFileLockWaitMs) {
      *reason = held;
      return EAGAIN;
    }
    // A stop ends the wait: the append fails before its first byte.
    if (!sysio::PauseBeforeRetry(std::chrono::milliseconds(stepMs))) {
      *reason = held + "; " + sysio::kStopEndedRetries;
      return EAGAIN;
    }
    waitedMs += stepMs;
    stepMs = std::min(stepMs * 2, 50);
  }
}

bool TakeOutAppend(const sysio::Folder& folder, const std::string& name, int fd, const AppendRecord& r,
                   std::string* note) {
  const std::string path = folder.PathOf(name);
  // Through the locked descriptor, whatever name the file has now (a file
  // rotated away is put right where it is, one that took its name is left
  // alone): its bytes are read and moved where they belong.
  struct stat sb {};
  const int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &sb) != 0 || flags < 0 || (flags & O_ACCMODE) != O_RDWR ||
      static_cast<uint64_t>(sb.st_dev) != r.dev || static_cast<uint64_t>(sb.st_ino) != r.ino) {
    *note = "Cannot take out the bytes of an append that did not stand: " + path;
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(sb.st_size);
  const std::string from = " (an append of process " + std::to_string(r.pid) + " that did not stand): " + path;
  int rc = 0;
  if (size <= r.oldLength) {
    *note = size == r.oldLength ? std::string() : "Not cut back: the file is shorter than before the append" + from;
  } else {
    std::vector<sysio::Opened> shadows;
    if (OpenShadows(r, &shadows)) {
      uint64_t mine = CommonPrefix(fd, r.oldLength, std::min(r.added, size - r.oldLength), shadows);
      // Torn, with another program's bytes behind: where the tear is cannot
      // be told when those bytes begin like the rest of the run's, and
      // taking them for the run's would cut a line someone else wrote. The
      // run's bytes are taken out up to the last line end they share with
      // the file; a piece of its torn line may stay, never a piece of theirs.
      bool tornLine = false;
      if (mine < r.added && mine < size - r.oldLength) {
        const uint64_t whole = UpToLastLineEnd(fd, r.oldLength, mine);
        tornLine = whole < mine;
        mine = whole;
      }
      const uint64_t theirs = size - r.oldLength - mine;
      if (mine == 0) {
        *note = tornLine ? "Not cut back: its torn line cannot be told from what was appended after it" + from
                         : "Not cut back: what follows its old length is not what it appended" + from;
      } else if (theirs == 0) {
        rc = ftruncate(fd, static_cast<off_t>(r.oldLength)) == 0 ? 0 : errno;
        *note = "Cut back to " + std::to_string(r.oldLength) + " bytes" + from;
      } else if ((flags & O_APPEND) != 0 && fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) {
        rc = errno;
      } else {
        // Another program appended behind the torn bytes without the lock:
        // its bytes stay, moved down over them.
        rc = MoveTailDown(fd, r.oldLength + mine, r.oldLength, size);
        if ((flags & O_APPEND) != 0 && fcntl(fd, F_SETFL, flags) != 0 && rc == 0) rc = errno;
        *note = "Took out " + std::to_string(mine) + " bytes at " + std::to_string(r.oldLength) + ", keeping " +
                std::to_string(theirs) + " bytes appended after them" +
                (tornLine ? std::string(" (the piece of its torn last line that may be theirs among them)") : "") +
                from;
      }
    } else if (size <= r.oldLength + r.added) {
      // Its shadows are gone: what follows its old length, no longer than
      // what it was adding, is taken to be its own.
      rc = ftruncate(fd, static_cast<off_t>(r.oldLength)) == 0 ? 0 : errno;
      *note = "Cut back to " + std::to_string(r.oldLength) + " bytes" + from;
    } else {
      *note = "Not cut back: the file grew past the append and its shadows are gone" + from;
    }
    CloseAll(&shadows);
  }
  if (rc == 0 && fsync(fd) != 0) rc = errno;
  if (rc != 0) *note = "Cannot take out the bytes of an append that did not stand: " + path + ": " + std::strerror(rc);
  return rc == 0;
}

int SettleLeftRecords(const sysio::Folder& folder, const std::string& name, int fd, std::string* reason,
                      std::vector<std::string>* notes) {
  struct stat sb {};
  if (fstat(fd, &sb) != 0) {
    const int rc = errno;
    *reason = std::string("its status cannot be read: ") + std::strerror(rc);
    return rc;
  }
  for (const Place& p : PlacesOf(folder, static_cast<uint64_t>(sb.st_dev), static_cast<uint64_t>(sb.st_ino))) {
    const sysio::FileText text = sysio::ReadWholeFileAt(p.folder->fd(), p.name, kRecordCap);
    if (text.missing) continue;
    AppendRecord r;
    if (!text.ok || text.truncated || !DecodeAppendRecord(text.text, &r) ||
        r.dev != static_cast<uint64_t>(sb.st_dev) || r.ino != static_cast<uint64_t>(sb.st_ino)) {
      *reason = "the undo record of an earlier append to it cannot be read: " + p.folder->PathOf(p.name);
      return EIO;
    }
    std::string why, note;
    switch (StateOfWriter(r, &why)) {
      case RunState::kUnknown:
        *reason = "the undo record of an earlier append to it cannot be settled: " + why;
        return EACCES;
      case RunState::kDidNotStand:
        if (!TakeOutAppend(folder, name, fd, r, &note)) {
          *reason = note;
          return EIO;
        }
        break;
      case RunState::kStood: break;
    }
    if (!note.empty() && notes != nullptr) notes->push_back(note);
    if (const int rc = p.folder->Remove(p.name); rc != 0 && rc != ENOENT) {
      *reason = "the undo record of an earlier append to it cannot be removed: " + p.folder->PathOf(p.name);
      return rc;
    }
    (void)p.folder->Sync();  // a record that comes back is settled again, each step checked
  }
  return 0;
}

bool AppendUndo::HasPlace(const sysio::Folder& folder) { return !PlacesOf(folder, 0, 0, true).empty(); }

int AppendUndo::Write(const sysio::Folder& folder, const AppendRecord& r) {
  std::vector<Place> places = PlacesOf(folder, r.dev, r.ino, true);
  if (places.empty()) return ENOENT;
  const Place& p = places.front();
  // Whole or not at all: written under a second name, synced, then
  // renamed. Only the file's lock holder writes it, so one left there is a
  // killed writer's, and goes.
  const std::string fresh = p.name + ".new";
  (void)p.folder->Remove(fresh);
  sysio::OpenSpec how;
  how.access = O_WRONLY;
  how.create = how.exclusive = true;
  how.mode = 0600;
  sysio::Opened o = p.folder->OpenFile(fresh, how);
  if (!o.ok()) return o.error_number != 0 ? o.error_number : EPERM;
  int rc = WriteAll(o.fd, EncodeAppendRecord(r));
  if (rc == 0 && fsync(o.fd) != 0) rc = errno;
  (void)close(o.fd);  // synced above
  if (rc == 0) {
    rc = p.folder->Rename(fresh, *p.folder, p.name, true);
    if (rc == EINVAL) rc = p.folder->Rename(fresh, *p.folder, p.name);  // no such rename here; the lock serialises
  }
  if (rc == 0) rc = p.folder->Sync();
  if (rc != 0) {
    (void)p.folder->Remove(fresh);
    if (rc != EEXIST) (void)p.folder->Remove(p.name);
    return rc;
  }
  place_ = p.folder;
  name_ = p.name;
  record_ = r;
  return 0;
}

int AppendUndo::Remove() {
  if (!place_) return 0;
  int rc = place_->Remove(name_);
  if (rc == ENOENT) rc = 0;
  if (rc == 0) rc = place_->Sync();
  if (rc == 0) place_.reset();
  return rc;
}

}  // namespace commandrun
