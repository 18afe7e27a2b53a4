// Placing a run's outputs all or nothing (see outputplacement.h).
#include "runtime/commandrun/outputplacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "runtime/commandrun/foldersync.h"
#include "runtime/foundation/debuglog.h"

namespace commandrun {

enum class Kind { kNew, kReplaced, kAppended };

struct OutputPlacement::Entry {
  OutputToPlace out;
  Kind kind = Kind::kNew;
  std::string keep;      // copy of a replaced target
  off_t oldLength = 0;   // an appended target's length before
  uint64_t dev = 0, ino = 0;  // the placed file (shadow, or appended target)
  bool placed = false;
};

namespace {

constexpr char kJournalEnd[] = ".place";
constexpr size_t kCopyBlock = 1 << 20;

// Targets some run is placing onto right now.
std::mutex g_targetsMu;
std::condition_variable g_targetsFree;
std::set<std::string> g_targets;

void LockTargets(const std::vector<std::string>& targets) {
  std::unique_lock<std::mutex> lock(g_targetsMu);
  g_targetsFree.wait(lock, [&] {
    return std::none_of(targets.begin(), targets.end(), [](const std::string& t) { return g_targets.count(t) != 0; });
  });
  g_targets.insert(targets.begin(), targets.end());
}

void UnlockTargets(const std::vector<std::string>& targets) {
  {
    std::lock_guard<std::mutex> lock(g_targetsMu);
    for (const std::string& t : targets) g_targets.erase(t);
  }
  g_targetsFree.notify_all();
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The shadow's name with its ".tmp" (if any) replaced by `ending`.
std::string Beside(const std::string& shadow, const char* ending) {
  std::string base = shadow;
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".tmp") == 0) base.resize(base.size() - 4);
  return base + ending;
}

int SyncPath(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  int rc = fsync(fd) == 0 ? 0 : errno;
  (void)close(fd);  // opened only to sync it
  return rc;
}

// Copies from `in` to the end of `out`; 0 or the errno.
int CopyAll(int in, int out) {
  for (;;) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, kCopyBlock, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    break;  // not between these files: plain reads and writes
  }
  std::string buf(kCopyBlock, '\0');
  for (;;) {
    ssize_t got = read(in, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (ssize_t done = 0; done < got;) {
      ssize_t n = write(out, buf.data() + done, static_cast<size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : ENOSPC;
      done += n;
    }
  }
}

// A copy of the file at `from` under the new name `to` (for a target whose
// folder cannot hold a second link to it); 0 or the errno.
int CopyFile(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  int rc = out < 0 ? errno : CopyAll(in, out);
  if (out >= 0 && rc == 0 && fsync(out) != 0) rc = errno;
  if (out >= 0 && close(out) != 0 && rc == 0) rc = errno;
  (void)close(in);  // read only
  if (rc != 0 && out >= 0) (void)unlink(to.c_str());  // a part copy; the copy's failure is what gets reported
  return rc;
}

// Appends the shadow to the target; on failure the target is cut back to
// its length before. 0 or the errno.
int Append(const std::string& shadow, int out, off_t oldLength) {
  int in = open(shadow.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  int rc = lseek(out, 0, SEEK_END) < 0 ? errno : CopyAll(in, out);
  // The appended data is on disk once the descriptor that wrote it is synced.
  if (rc == 0 && fsync(out) != 0) rc = errno;
  (void)close(in);  // read only
  // A failed cut here is done again by the undo, which checks it.
  if (rc != 0 && ftruncate(out, oldLength) == 0) (void)fsync(out);
  return rc;
}

bool Same(const struct stat& sb, uint64_t dev, uint64_t ino) {
  return static_cast<uint64_t>(sb.st_dev) == dev && static_cast<uint64_t>(sb.st_ino) == ino;
}

// Puts one placed output back; false when that failed. What the run wrote
// goes back under its shadow's name, for the backups taken after.
bool UndoOne(const OutputPlacement::Entry& e) {
  struct stat sb;
  switch (e.kind) {
    case Kind::kAppended: {
      int fd = open(e.out.target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
      bool ok = fd >= 0 && ftruncate(fd, e.oldLength) == 0 && fsync(fd) == 0;
      if (fd >= 0 && close(fd) != 0) ok = false;
      return ok;
    }
    case Kind::kReplaced:
      // The run's data back under the shadow's name serves only the backups;
      // the target's former content coming back is what must succeed.
      (void)rename(e.out.target.c_str(), e.out.shadow.c_str());
      return rename(e.keep.c_str(), e.out.target.c_str()) == 0;
    case Kind::kNew:
      // Only the file this run placed, never one that took its name since.
      if (lstat(e.out.target.c_str(), &sb) != 0 || !Same(sb, e.dev, e.ino)) return true;
      return rename(e.out.target.c_str(), e.out.shadow.c_str()) == 0;
  }
  return false;
}

}  // namespace

OutputPlacement::OutputPlacement(StatusFn status) : status_(std::move(status)) {}

OutputPlacement::~OutputPlacement() {
  if (committed_) Settle();
  else Undo();
}

// Decides how the output is placed and keeps what an undo needs. The shadow
// is on disk before anything is placed.
bool OutputPlacement::Prepare(Entry& e, PlaceFailure* why) {
  auto fail = [&](const char* key, int error) {
    *why = PlaceFailure{e.out.card, key, error};
    return false;
  };
  int rc = e.out.syncError >= 0 ? e.out.syncError : SyncPath(e.out.shadow);
  if (rc != 0) return fail("AdptShadowSyncFail", rc);
  struct stat shadow, target;
  if (stat(e.out.shadow.c_str(), &shadow) != 0) return fail("AdptShadowRenameFail", errno);
  bool exists = stat(e.out.target.c_str(), &target) == 0;
  if (e.out.append && exists && S_ISREG(target.st_mode)) {
    e.kind = Kind::kAppended;
    e.oldLength = target.st_size;
    e.dev = static_cast<uint64_t>(target.st_dev);
    e.ino = static_cast<uint64_t>(target.st_ino);
    return true;
  }
  e.dev = static_cast<uint64_t>(shadow.st_dev);
  e.ino = static_cast<uint64_t>(shadow.st_ino);
  if (!exists || !S_ISREG(target.st_mode)) return true;  // a folder there fails the rename itself
  // The target as it was stays under a second name until the run is
  // settled: a link where the folder allows one, else a copy.
  e.kind = Kind::kReplaced;
  e.keep = Beside(e.out.shadow, ".keep");
  (void)unlink(e.keep.c_str());  // one left by an earlier run; link reports what is still in the way
  if (link(e.out.target.c_str(), e.keep.c_str()) == 0) return true;
  rc = CopyFile(e.out.target, e.keep);
  return rc == 0 || fail("AdptShadowRenameFail", rc);
}

bool OutputPlacement::PlaceOne(Entry& e, PlaceFailure* why) {
  int rc = 0;
  for (int attempt = 0; attempt <= e.out.retries; ++attempt) {
    if (attempt > 0 && e.out.retryWait > 0) sleep(static_cast<unsigned>(e.out.retryWait));
    if (e.kind == Kind::kAppended) {
      int fd = open(e.out.target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
      rc = fd < 0 ? errno : Append(e.out.shadow, fd, e.oldLength);
      if (fd >= 0 && close(fd) != 0 && rc == 0) rc = errno;
      // Appended: the shadow goes at once, so that nothing appends it twice
      // (an undo cuts the target back and needs no shadow).
      if (rc == 0 && unlink(e.out.shadow.c_str()) != 0)
        TAVR_DEBUG(errno, "Error - cannot remove an appended shadow: ", e.out.shadow.c_str());
    } else {
      if (status_) status_(e.out.card, 5);
      rc = rename(e.out.shadow.c_str(), e.out.target.c_str()) == 0 ? 0 : errno;
      if (rc == 0 && status_) status_(e.out.card, 6);
    }
    if (rc == 0) {
      e.placed = true;
      return true;
    }
    TAVR_DEBUG(rc, "Error - cannot place output: ", e.out.target.c_str());
  }
  *why = PlaceFailure{e.out.card, "AdptShadowRenameFail", rc};
  return false;
}

bool OutputPlacement::WriteJournal() {
  std::ostringstream text;
  text << "QRXPLACE 1\n";
  for (const Entry& e : entries_) {
    if (e.out.target.find('\n') != std::string::npos || e.keep.find('\n') != std::string::npos) return false;
    switch (e.kind) {
      case Kind::kAppended: text << "append " << e.oldLength << ' ' << e.dev << ' ' << e.ino << '\n'; break;
      case Kind::kReplaced: text << "replace " << e.dev << ' ' << e.ino << '\n' << e.keep << '\n'; break;
      case Kind::kNew: text << "new " << e.dev << ' ' << e.ino << '\n'; break;
    }
    text << e.out.target << '\n';
  }
  std::string data = text.str();
  int fd = open(journal_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  return ok && SyncFolder(DirectoryOf(journal_)) == 0;
}

bool OutputPlacement::Place(const std::vector<OutputToPlace>& outputs, PlaceFailure* why) {
  entries_.clear();
  for (const OutputToPlace& o : outputs) {
    Entry e;
    e.out = o;
    entries_.push_back(e);
  }
  for (const Entry& e : entries_) locked_.push_back(e.out.target);
  std::sort(locked_.begin(), locked_.end());
  locked_.erase(std::unique(locked_.begin(), locked_.end()), locked_.end());
  LockTargets(locked_);
  bool ok = true;
  for (Entry& e : entries_)
    if (ok) ok = Prepare(e, why);
  // Only an append cannot be repeated by running the input again: a run
  // killed halfway through its appends needs the journal to cut them back,
  // and one killed after it placed them to consume its inputs.
  auto appended = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.out.append; });
  if (ok && appended != entries_.end()) {
    journal_ = Beside(appended->out.shadow, kJournalEnd);
    if (!WriteJournal()) {
      *why = PlaceFailure{appended->out.card, "AdptShadowSyncFail", errno};
      ok = false;
    }
  }
  for (Entry& e : entries_)
    if (ok) ok = PlaceOne(e, why);
  // The renames survive a crash of the machine once their folders are synced.
  std::set<std::string> folders;
  for (const Entry& e : entries_)
    if (e.placed && e.kind != Kind::kAppended) folders.insert(DirectoryOf(e.out.target));
  for (const std::string& dir : folders) {
    if (!ok) break;
    if (int rc = SyncFolder(dir)) {
      int card = -1;
      for (const Entry& e : entries_)
        if (card < 0 && e.placed && DirectoryOf(e.out.target) == dir) card = e.out.card;
      *why = PlaceFailure{card, "AdptShadowSyncFail", rc};
      ok = false;
    }
  }
  if (ok) return true;
  Undo();
  return false;
}

void OutputPlacement::Undo() {
  std::set<std::string> folders;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    Entry& e = *it;
    if (e.placed) {
      if (!UndoOne(e)) TAVR_DEBUG(errno, "Error - cannot put back the target of a failed run: ", e.out.target.c_str());
      folders.insert(DirectoryOf(e.out.target));
      e.placed = false;
    }
    if (!e.keep.empty()) (void)unlink(e.keep.c_str());  // a kept copy left is removed at the next start
  }
  for (const std::string& dir : folders) SyncFolder(dir);
  if (!journal_.empty()) (void)unlink(journal_.c_str());  // a journal of an undone run only undoes again
  journal_.clear();
  entries_.clear();
  ReleaseTargets();
}

void OutputPlacement::Commit(const std::vector<InputToConsume>& inputs) {
  committed_ = true;
  if (!journal_.empty()) {
    std::ostringstream text;
    text << "placed\n";
    for (const InputToConsume& in : inputs)
      if (in.path.find('\n') == std::string::npos)
        text << "consume " << in.dev << ' ' << in.ino << ' ' << in.size << ' ' << in.ctimeNs << '\n'
             << in.path << '\n';
    std::string data = text.str();
    int fd = open(journal_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    bool ok = fd >= 0 && write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) TAVR_DEBUG(errno, "Error - cannot record a placed run in its journal: ", journal_.c_str());
  }
  ReleaseTargets();
}

void OutputPlacement::Settle() {
  for (const Entry& e : entries_)
    if (!e.keep.empty()) (void)unlink(e.keep.c_str());  // a kept copy left is removed at the next start
  // A settled run's journal left behind finds its inputs gone or changed.
  if (!journal_.empty()) (void)unlink(journal_.c_str());
  journal_.clear();
  entries_.clear();
  ReleaseTargets();
}

void OutputPlacement::ReleaseTargets() {
  if (locked_.empty()) return;
  UnlockTargets(locked_);
  locked_.clear();
}

bool IsPlacementJournal(const std::string& name) {
  const size_t n = sizeof kJournalEnd - 1;
  return name.size() > n && name.compare(name.size() - n, n, kJournalEnd) == 0;
}

namespace {

struct Recovered {
  std::string kind;
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t when = 0;
  off_t length = 0;
  std::string keep, path;
};

bool ReadJournal(const std::string& journal, std::vector<Recovered>* entries, std::vector<Recovered>* consume,
                 bool* placed) {
  std::ifstream in(journal);
  std::string line;
  if (!std::getline(in, line) || line != "QRXPLACE 1") return false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Recovered r;
    words >> r.kind;
    if (r.kind == "placed") {
      *placed = true;
      continue;
    }
    if (r.kind == "append") words >> r.length >> r.dev >> r.ino;
    else if (r.kind == "replace" || r.kind == "new") words >> r.dev >> r.ino;
    else if (r.kind == "consume") words >> r.dev >> r.ino >> r.size >> r.when;
    else return false;
    if (!words) return false;
    if (r.kind == "replace" && !std::getline(in, r.keep)) return false;
    if (!std::getline(in, r.path)) return false;
    (r.kind == "consume" ? consume : entries)->push_back(r);
  }
  return true;
}

int64_t ChangeTimeNs(const struct stat& sb) {
  return static_cast<int64_t>(sb.st_ctim.tv_sec) * 1000000000 + sb.st_ctim.tv_nsec;
}

void Note(std::vector<std::string>* notes, const std::string& text) {
  if (notes != nullptr) notes->push_back(text);
}

// A run killed before its outputs were all placed: put back what it placed.
void PutBack(const std::vector<Recovered>& entries, std::vector<std::string>* notes) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const Recovered& r = *it;
    struct stat sb;
    bool ours = lstat(r.path.c_str(), &sb) == 0 && Same(sb, r.dev, r.ino);
    if (r.kind == "append" && ours && S_ISREG(sb.st_mode) && sb.st_size > r.length) {
      if (truncate(r.path.c_str(), r.length) == 0)
        Note(notes, "Cut an append of a killed run back to " + std::to_string(r.length) + " bytes: " + r.path);
      else
        Note(notes, "Cannot cut back an append of a killed run: " + r.path + ": " + std::strerror(errno));
    } else if (r.kind == "replace" && access(r.keep.c_str(), F_OK) == 0 && ours) {
      if (rename(r.keep.c_str(), r.path.c_str()) == 0)
        Note(notes, "Put back the file a killed run had replaced: " + r.path);
      else
        Note(notes, "Cannot put back the file a killed run had replaced: " + r.path + ": " + std::strerror(errno));
    } else if (r.kind == "new" && ours && S_ISREG(sb.st_mode)) {
      if (unlink(r.path.c_str()) == 0) Note(notes, "Removed an output of a killed run that had not ended: " + r.path);
    }
  }
}

// A run killed once all its outputs were placed: its inputs are consumed,
// each only while it is still the file the run read.
void ConsumeInputs(const std::vector<Recovered>& consume, std::vector<std::string>* notes) {
  for (const Recovered& r : consume) {
    struct stat sb;
    if (lstat(r.path.c_str(), &sb) != 0 || !Same(sb, r.dev, r.ino) || static_cast<uint64_t>(sb.st_size) != r.size ||
        ChangeTimeNs(sb) != r.when)
      continue;
    if (unlink(r.path.c_str()) == 0) Note(notes, "Removed the input of a killed run whose outputs were placed: " + r.path);
  }
}

}  // namespace

void RecoverPlacement(const std::string& journal, std::vector<std::string>* notes) {
  std::vector<Recovered> entries, consume;
  bool placed = false;
  if (!ReadJournal(journal, &entries, &consume, &placed)) {
    Note(notes, "Cannot read the journal of a killed run, nothing put back: " + journal);
  } else if (placed) {
    ConsumeInputs(consume, notes);
  } else {
    PutBack(entries, notes);
  }
  std::set<std::string> folders;
  for (const Recovered& r : entries) folders.insert(DirectoryOf(r.path));
  for (const std::string& dir : folders) SyncFolder(dir);
  if (unlink(journal.c_str()) != 0) TAVR_DEBUG(errno, "Error - cannot remove a recovered journal: ", journal.c_str());
}

}  // namespace commandrun
