// The undo of an append in flight, kept where the next writer finds it
// (see appendundo.h).
#include "runtime/commandrun/appendundo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "runtime/commandrun/placementjournal.h"
#include "runtime/foundation/debuglog.h"
#include "sysio/bookkeeping_record.h"
#include "sysio/fresh_name.h"
#include "sysio/placement.h"
#include "sysio/record_text.h"

namespace commandrun {
namespace {

// The record's form: the earlier one named only the file and the journal,
// the present one also the file's length before the append. The first form
// carried the whole undo (see appendundo.h).
constexpr char kHeader[] = "QRXUNDO 3";
constexpr char kEarlierHeader[] = "QRXUNDO 2";
constexpr char kFirstHeader[] = "QRXUNDO 1";
// Where a server of the first form kept the record of a file whose folder
// others may write: a private folder below its temporary folder, the record
// named <device>-<inode>. Read, never written.
constexpr char kSharedFolder[] = "/.qrxAppendUndo";
// The record rides on the appended file itself, where every later holder
// of its lock finds it whatever its folder's mode, its home or its
// temporary folder, and where only those who may write the file can set it.
constexpr char kAttribute[] = "user.qrxundo";
// Beside the file, on a file system without attributes of users, and only
// where no one but the server's user may write the folder.
constexpr char kBesidePrefix[] = ".qrxundo-";
// Records the reader could not prove its own are moved aside under this
// name, a bookkeeping one, so that no watch takes them and no writer reads
// them again.
constexpr char kSetAsidePrefix[] = ".qrxundoRefused-";
constexpr size_t kRecordCap = 64 * 1024;
constexpr size_t kBlock = 1 << 16;

std::string Escape(const std::string& text) { return sysio::EscapeRecordField(text); }

std::string Unescape(const std::string& text) { return sysio::UnescapeRecordField(text); }

// The folder is the server's user's and no one else may write it: a record
// beside the file cannot be planted, removed or blocked by anyone else, and
// the server may make one there.
bool OnlyOursMayWrite(const sysio::Folder& folder) {
  struct stat sb {};
  if (fstat(folder.fd(), &sb) != 0) return false;
  return sb.st_uid == geteuid() && (sb.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string BesideName(const sysio::FileId& id) {
  return kBesidePrefix + std::to_string(id.dev) + "-" + std::to_string(id.ino);
}

// The record on the file: 0 with its text, ENODATA when there is none,
// ENOTSUP when the file system keeps no attributes of users, or the errno.
int ReadAttribute(int fd, std::string* text) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = fgetxattr(fd, kAttribute, nullptr, 0);
    if (size < 0) return errno;
    text->assign(static_cast<size_t>(size), '\0');
    const ssize_t got = fgetxattr(fd, kAttribute, text->data(), text->size());
    if (got >= 0) {
      text->resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;  // ERANGE: it grew meanwhile
  }
  return ERANGE;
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
// false when one is gone or is another file now. Shadows a record of the
// first form names (its journal names none) are the server's user's files,
// as the run made them, or none.
bool OpenShadows(const AppendRecord& r, std::vector<sysio::Opened>* open) {
  for (const UndoShadow& s : r.shadows) {
    const sysio::Folder dir = sysio::Folder::Open(s.folder);
    if (!dir.ok()) return false;
    sysio::OpenSpec how = sysio::ForReading();
    how.shared = S_IWGRP | S_IWOTH;
    sysio::Opened o = dir.OpenFile(s.name, how);
    if (o.ok() && (static_cast<uint64_t>(o.st.st_dev) != s.dev || static_cast<uint64_t>(o.st.st_ino) != s.ino ||
                   static_cast<uint64_t>(o.st.st_size) != s.size || (r.shadowsInRecord && o.st.st_uid != geteuid()))) {
      (void)close(o.fd);  // read only, never read
      return false;
    }
    if (!o.ok()) return false;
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

// The folder of the journal a record names: this server's own journal
// folder when the very journal (its name and identity) is there, since the
// home may have moved, or be reached by another path, since the record was
// written; else the folder at the path the record names.
std::shared_ptr<const sysio::Folder> JournalFolderOf(const AppendRecord& r) {
  std::shared_ptr<const sysio::Folder> own = PlacementJournalFolder();
  struct stat st {};
  if (own && own->ok() && fstatat(own->fd(), r.journal.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      sysio::FileId::Of(st) == sysio::FileId{r.journalDev, r.journalIno})
    return own;
  return std::make_shared<const sysio::Folder>(sysio::Folder::Open(r.journalFolder));
}

// What the journal of a record's writer says: its run stood, it did not,
// the record is not one the server can prove it made (set aside), or it
// cannot be told now (*reason says why).
enum class RunState { kStood, kDidNotStand, kRefused, kUnknown };

// The record names the writer's journal; everything acted on comes from
// that journal, which must pass the test of bookkeeping_record.h (in a
// folder kept for records, of this user, that no one else may write), and
// must name an append to this very file. A record on the file or beside
// it proves nothing by itself: the journal does. On success the record is
// filled from the journal's entry for the file.
RunState StateOfWriter(AppendRecord* r, std::string* reason) {
  const std::shared_ptr<const sysio::Folder> found = JournalFolderOf(*r);
  const sysio::Folder& journals = *found;
  std::string why;
  switch (sysio::ProveFolder(journals, true, &why)) {
    case sysio::Proof::kMissing: return RunState::kStood;  // its home is gone, and its journals with it
    case sysio::Proof::kProven: break;
    case sysio::Proof::kRefused: *reason = why; return RunState::kRefused;
    case sysio::Proof::kUnreadable:
      *reason = "the placement journal of its writer cannot be reached: " + why;
      return RunState::kUnknown;
  }
  const sysio::ProvenRecord j = sysio::ReadProvenRecord(journals.fd(), r->journal, kJournalCap);
  // A run's journal goes only once the run is settled (an undone run's
  // records go before its journal): a journal gone, or another file under
  // its name, is a run that ended.
  if (j.proof == sysio::Proof::kMissing) return RunState::kStood;
  if (j.proof == sysio::Proof::kRefused || j.proof == sysio::Proof::kUnreadable) {
    *reason = "the placement journal it names, " + journals.PathOf(r->journal) + ": " + j.why;
    return j.proof == sysio::Proof::kRefused ? RunState::kRefused : RunState::kUnknown;
  }
  if (!(j.id == sysio::FileId{r->journalDev, r->journalIno})) return RunState::kStood;
  JournalContents c;
  if (!DecodeJournal(j.text, &c)) {
    *reason = "it names no placement journal: " + journals.PathOf(r->journal);
    return RunState::kRefused;
  }
  const auto t = std::find_if(c.targets.begin(), c.targets.end(), [&](const JournalTarget& t) {
    return t.kind == PlacedKind::kAppended && t.undoRecord && t.dev == r->dev && t.ino == r->ino;
  });
  if (t == c.targets.end()) {
    *reason = "the placement journal it names holds no append to this file: " + journals.PathOf(r->journal);
    return RunState::kRefused;
  }
  if (r->shadowsInRecord) {
    // A record of the first form was written under the lock right after
    // its journal, with the same length and bytes; the journal of that
    // version named no shadows. Anything else is no pair that version made.
    if (r->oldLength != t->oldLength || r->added != t->added || !t->shadows.empty()) {
      *reason = "it does not match the append the placement journal it names records: " + journals.PathOf(r->journal);
      return RunState::kRefused;
    }
    return c.placed ? RunState::kStood : RunState::kDidNotStand;
  }
  // The journal was written before the file's lock was taken: its length
  // is the one the record carries. A record of the earlier form was
  // written after its journal, under the lock, and carries none.
  if (!r->lengthInRecord) r->oldLength = t->oldLength;
  r->added = t->added;
  r->shadows = t->shadows;
  return c.placed ? RunState::kStood : RunState::kDidNotStand;
}

}  // namespace

// The record itself is a pointer: the file, its length before the append,
// its writer and the writer's journal; what the append was (its bytes, its
// shadows) is read from the journal.
std::string EncodeAppendRecord(const AppendRecord& r) {
  std::ostringstream text;
  text << kHeader << '\n'
       << "A " << r.dev << ' ' << r.ino << ' ' << r.pid << ' ' << r.journalDev << ' ' << r.journalIno << ' '
       << r.oldLength << '\n'
       << Escape(r.journalFolder) << '\n'
       << Escape(r.journal) << '\n'
       << "E\n";
  return text.str();
}

namespace {

// A record of the first form: the file, its length before, the bytes added,
// the writer and its journal, then each shadow ("S" and its identity and
// size, its folder, its name).
bool DecodeFirstForm(const std::vector<std::string>& l, AppendRecord* r) {
  std::istringstream a(l[1]);
  std::string tag, more;
  size_t shadows = 0;
  a >> tag >> r->dev >> r->ino >> r->oldLength >> r->added >> r->pid >> r->journalDev >> r->journalIno >> shadows;
  if (!a || tag != "A" || a >> more || shadows > (l.size() - 5) / 3 || l.size() != 5 + 3 * shadows) return false;
  r->lengthInRecord = r->shadowsInRecord = true;
  r->journalFolder = Unescape(l[2]);
  r->journal = Unescape(l[3]);
  r->shadows.clear();
  for (size_t i = 0; i < shadows; ++i) {
    std::istringstream words(l[4 + 3 * i]);
    UndoShadow sh;
    words >> tag >> sh.dev >> sh.ino >> sh.size;
    sh.folder = Unescape(l[5 + 3 * i]);
    sh.name = Unescape(l[6 + 3 * i]);
    if (!words || tag != "S" || words >> more || sh.folder.empty() || sh.folder[0] != '/' || sh.name.empty() ||
        sh.name.find('/') != std::string::npos)
      return false;
    r->shadows.push_back(sh);
  }
  return true;
}

}  // namespace

bool DecodeAppendRecord(const std::string& text, AppendRecord* r) {
  std::vector<std::string> l;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) l.push_back(line);
  if (text.empty() || text.back() != '\n' || l.size() < 5 || l.back() != "E") return false;
  r->shadowsInRecord = false;
  if (l[0] == kFirstHeader) {
    if (!DecodeFirstForm(l, r)) return false;
  } else if (l.size() != 5 || (l[0] != kHeader && l[0] != kEarlierHeader)) {
    return false;
  } else {
    r->lengthInRecord = l[0] == kHeader;
    std::istringstream a(l[1]);
    std::string tag;
    a >> tag >> r->dev >> r->ino >> r->pid >> r->journalDev >> r->journalIno;
    if (r->lengthInRecord) a >> r->oldLength;
    std::string more;
    if (!a || tag != "A" || a >> more) return false;
    r->journalFolder = Unescape(l[2]);
    r->journal = Unescape(l[3]);
    r->shadows.clear();
  }
  return !r->journal.empty() && r->journal.find('/') == std::string::npos && !r->journalFolder.empty() &&
         r->journalFolder[0] == '/';
}

namespace {

// A place a record of a file was found in: on it, beside it, or (the first
// form only) in the private folder below the temporary folder.
enum class Where { kAttribute, kBeside, kShared };

std::string SharedName(const sysio::FileId& id) { return std::to_string(id.dev) + "-" + std::to_string(id.ino); }

// A record found: where, the folder it stands in (the file's, or the
// shared one), and whether the server can prove it made the record there
// (the first form carries its shadows, which only a record the server made
// may name).
struct FoundAt {
  Where where = Where::kAttribute;
  const sysio::Folder* folder = nullptr;
  bool placeProven = false;
};

std::string RecordName(const FoundAt& f, const sysio::FileId& id) {
  return f.where == Where::kShared ? SharedName(id) : BesideName(id);
}

std::string PlaceName(const FoundAt& f, const std::string& name, const sysio::FileId& id) {
  return f.where == Where::kAttribute ? "the attribute " + std::string(kAttribute) + " of " + f.folder->PathOf(name)
                                      : f.folder->PathOf(RecordName(f, id));
}

// The record goes from where it was found: 0 or the errno. Synced only
// when `durable`: a record that comes back after a crash is settled again,
// which is harmless once its run stood.
int RemoveFound(const FoundAt& f, int fd, const sysio::FileId& id, bool durable) {
  if (f.where == Where::kAttribute) {
    if (fremovexattr(fd, kAttribute) != 0 && errno != ENODATA) return errno;
    return durable && fsync(fd) != 0 ? errno : 0;
  }
  const int rc = f.folder->Remove(RecordName(f, id));
  if (rc != 0 && rc != ENOENT) return rc;
  return durable ? f.folder->Sync() : 0;
}

// A record the server cannot prove it made is moved out of the way (a
// record on the file is dropped, its text in the note), never acted on;
// the append goes on.
int SetAside(const FoundAt& f, const std::string& name, int fd, const sysio::FileId& id, const std::string& why,
             const std::string& text, std::vector<std::string>* notes) {
  std::string moved;
  int rc = 0;
  if (f.where == Where::kAttribute) {
    rc = fremovexattr(fd, kAttribute) == 0 || errno == ENODATA ? 0 : errno;
    std::string shown = text.substr(0, 512);
    for (char& c : shown)
      if (c == '\n') c = ' ';
    moved = ", dropped (it read: " + shown + ")";
  } else {
    const std::string aside = sysio::FreshName(kSetAsidePrefix, "");
    rc = f.folder->Rename(RecordName(f, id), *f.folder, aside, true);
    if (rc == EINVAL) rc = f.folder->Rename(RecordName(f, id), *f.folder, aside);
    moved = ", moved aside to " + f.folder->PathOf(aside);
  }
  if (notes != nullptr)
    notes->push_back("Set aside an undo record the server cannot prove it wrote (" + why + "): " +
                     PlaceName(f, name, id) + moved);
  return rc;
}

}  // namespace

std::string RealPathOf(const sysio::Folder& folder) {
  std::error_code ec;
  const std::string real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder.fd()), ec).string();
  return ec ? std::string() : real;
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
    } else if (size == r.oldLength + r.added) {
      // Its shadows are gone (a cleaner, another user of the folder): the
      // file holds exactly its whole append after its old length, nothing
      // behind it, and only that is taken to be its own.
      rc = ftruncate(fd, static_cast<off_t>(r.oldLength)) == 0 ? 0 : errno;
      *note = "Cut back to " + std::to_string(r.oldLength) + " bytes" + from;
    } else {
      // Shorter, it was torn, and what follows the tear may be another
      // program's line: without the shadows no byte can be told as the
      // run's, and a piece of its own stays rather than a piece of theirs.
      *note = std::string("Not cut back: its shadows are gone, and ") +
              (size < r.oldLength + r.added ? "its torn bytes cannot be told from bytes appended after them"
                                            : "the file grew past the append") +
              from;
    }
    CloseAll(&shadows);
  }
  if (rc == 0 && fsync(fd) != 0) rc = errno;
  if (rc != 0) *note = "Cannot take out the bytes of an append that did not stand: " + path + ": " + std::strerror(rc);
  return rc == 0;
}

namespace {

// The record file `name` in `dir` is a regular file of the server's user
// with one name, that no one else may write.
bool OnlyOurRecordFile(int dir, const std::string& name) {
  struct stat st {};
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_nlink == 1;
}

// The private folder below the temporary folder where a server of the
// first form kept records, or null when there is none. Looked for at every
// settling, one status call, since a server of that version may still
// share the temporary folder; opened again only when it is another folder.
std::shared_ptr<const sysio::Folder> FirstFormFolder() {
  static std::mutex mu;
  static std::string tmpPath;
  static std::shared_ptr<const sysio::Folder> tmp, shared;
  std::lock_guard<std::mutex> lock(mu);
  const std::string now = gszTavrTmpDir;
  if (now.empty()) return nullptr;
  if (!tmp || !tmp->ok() || tmpPath != now) {
    tmp = std::make_shared<const sysio::Folder>(sysio::Folder::Open(now, false));
    tmpPath = now;
    shared.reset();
  }
  struct stat st {};
  if (!tmp->ok() || tmp->Status(kSharedFolder + 1, &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  if (!shared || shared->dev() != static_cast<uint64_t>(st.st_dev) || shared->ino() != static_cast<uint64_t>(st.st_ino))
    shared = std::make_shared<const sysio::Folder>(sysio::Folder::Open(now + kSharedFolder));
  return shared;
}

// Settles one record found (see SettleLeftRecords) for the file `name` of
// `folder`.
int SettleOne(const FoundAt& at, const sysio::Folder& folder, const std::string& name, int fd, const sysio::FileId& id,
              const std::string& text, std::string* reason, std::vector<std::string>* notes) {
  AppendRecord r;
  std::string why, note;
  if (!DecodeAppendRecord(text, &r) || !(sysio::FileId{r.dev, r.ino} == id)) {
    why = "it is not an undo record of this file";
  } else if (r.shadowsInRecord && !at.placeProven) {
    // The first form was kept only beside the file in a folder of the
    // server's user alone, or in its private folder below the temporary
    // folder, never on the file, and as a file of that user alone.
    why = "a record of its form is not kept there";
  } else {
    switch (StateOfWriter(&r, &why)) {
      case RunState::kUnknown:
        *reason = "the undo record of an earlier append to it cannot be settled: " + why;
        return EACCES;
      case RunState::kRefused: break;
      case RunState::kDidNotStand:
        if (!TakeOutAppend(folder, name, fd, r, &note)) {
          *reason = note;
          return EIO;
        }
        why.clear();
        break;
      case RunState::kStood: why.clear(); break;
    }
  }
  if (!why.empty()) {
    if (const int rc = SetAside(at, name, fd, id, why, text, notes)) {
      *reason = "an undo record the server cannot prove it wrote cannot be set aside: " + PlaceName(at, name, id) +
                ": " + std::strerror(rc);
      return rc;
    }
    return 0;
  }
  if (!note.empty() && notes != nullptr) notes->push_back(note);
  // Once bytes were taken out, the record must not come back after a
  // crash: bytes appended since would be taken for the killed run's.
  if (const int rc = RemoveFound(at, fd, id, !note.empty())) {
    *reason = "the undo record of an earlier append to it cannot be removed: " + PlaceName(at, name, id);
    return rc;
  }
  return 0;
}

// Settles the record kept as a file at `at` for the file (dev, ino), if
// there is one.
int SettleKept(FoundAt at, const sysio::Folder& folder, const std::string& name, int fd, const sysio::FileId& id,
               std::string* reason, std::vector<std::string>* notes) {
  const std::string kept = RecordName(at, id);
  const sysio::FileText text = sysio::ReadWholeFileAt(at.folder->fd(), kept, kRecordCap);
  if (text.missing) return 0;
  struct stat sb {};
  if (!text.ok && at.folder->Status(kept, &sb) == ENOENT) return 0;
  at.placeProven = at.placeProven && OnlyOurRecordFile(at.folder->fd(), kept);
  return SettleOne(at, folder, name, fd, id, text.ok && !text.truncated ? text.text : std::string(), reason, notes);
}

}  // namespace

int SettleLeftRecords(const sysio::Folder& folder, const std::string& name, int fd, const sysio::FileId& id,
                      std::string* reason, std::vector<std::string>* notes, bool* keepsAttributes) {
  std::string text;
  int rc = ReadAttribute(fd, &text);
  // ERANGE: a record larger than any the server writes kept growing.
  if (keepsAttributes != nullptr) *keepsAttributes = rc == 0 || rc == ENODATA || rc == ERANGE;
  if (rc == ENOTSUP) rc = ENODATA;
  if (rc == 0) {
    if ((rc = SettleOne(FoundAt{Where::kAttribute, &folder, false}, folder, name, fd, id, text, reason, notes)) != 0)
      return rc;
  } else if (rc != ENODATA) {
    *reason = "the undo record of an earlier append to it cannot be read: " + std::string(std::strerror(rc));
    return rc;
  }
  // Beside the file, whatever the folder's mode is now: the record proves
  // nothing by itself, so one planted there is only set aside.
  if ((rc = SettleKept(FoundAt{Where::kBeside, &folder, OnlyOursMayWrite(folder)}, folder, name, fd, id, reason,
                       notes)) != 0)
    return rc;
  // Where a server of the first form kept the records of files in folders
  // others may write: only a folder of the server's user alone is looked
  // in (that server made it so, and refused any other).
  const std::shared_ptr<const sysio::Folder> shared = FirstFormFolder();
  std::string why;
  if (!shared || !shared->ok() || sysio::ProveFolder(*shared, true, &why) != sysio::Proof::kProven) return 0;
  return SettleKept(FoundAt{Where::kShared, shared.get(), true}, folder, name, fd, id, reason, notes);
}

bool AppendUndo::HasPlace(const sysio::Folder& folder, bool keepsAttributes) {
  return keepsAttributes || OnlyOursMayWrite(folder);
}

int AppendUndo::Write(const sysio::Folder& folder, int fd, const AppendRecord& r) {
  const std::string text = EncodeAppendRecord(r);
  const sysio::FileId id{r.dev, r.ino};
  // On the file first; its sync puts the record on disk before the first
  // byte of the append.
  int rc = fsetxattr(fd, kAttribute, text.data(), text.size(), 0) == 0 ? 0 : errno;
  if (rc == 0) {
    if (fsync(fd) != 0) {
      rc = errno;
      (void)fremovexattr(fd, kAttribute);
      return rc;
    }
    onFile_ = true;
  } else if ((rc == ENOTSUP || rc == E2BIG || rc == ENOSPC || rc == EPERM) && OnlyOursMayWrite(folder)) {
    // Only the file's lock holder writes it: one left there was settled
    // (or set aside) before this append.
    (void)folder.Remove(BesideName(id));
    if ((rc = sysio::WriteRecord(folder.fd(), BesideName(id), text)) != 0) return rc;
    onFile_ = false;
  } else {
    return rc;
  }
  folder_ = &folder;
  fd_ = fd;
  record_ = r;
  written_ = true;
  return 0;
}

int AppendUndo::Remove(bool durable) {
  if (!written_) return 0;
  const int rc = RemoveFound(FoundAt{onFile_ ? Where::kAttribute : Where::kBeside, folder_, true}, fd_,
                             sysio::FileId{record_.dev, record_.ino}, durable);
  if (rc == 0) written_ = false;
  return rc;
}

}  // namespace commandrun
