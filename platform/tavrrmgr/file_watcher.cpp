// The file-watching thread (see file_watcher.h). Filesystem work happens
// without the table lock; the lock is taken only to read the triggers, to
// consult and record claims and to hold events. A file nobody closed is
// taken only once no process has it open for writing (writer_probe.h).
#include "file_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "exports.h"
#include "sysio/bookkeeping_name.h"
#include "sysio/own_files.h"
#include "sysio/folder.h"
#include "sysio/trusted_path.h"
#include "journal.h"
#include "rm_messages.h"
#include "rm_table.h"
#include "writer_probe.h"

namespace qrx::rm {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Tests hold the thread here (RMTestSetWatcherHook); never under the lock.
std::atomic<void (*)(int, const char*)> gWatcherHook{nullptr};
void AtWatcherPoint(int where, const char* path) {
  if (const auto hook = gWatcherHook.load()) hook(where, path);
}

constexpr uint32_t kNoticeMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE |
                                 IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                 IN_ATTRIB | IN_ONLYDIR;

struct WatchedCard {
  RMOBJ object = nullptr;
  uint16_t card = 0;
  FileTemplate tmpl;
};

struct Dir {
  std::string path;
  // The folder, reached along a trusted path (sysio/trusted_path.h) and
  // held open: listed, looked into and watched through this descriptor.
  std::shared_ptr<sysio::Folder> folder;
  int wd = -1;
  std::vector<size_t> specs;
  bool scanDue = true;
};

struct Candidate {
  FileId id;
  Clock::time_point since;  // when id was last seen to change
  Clock::time_point seen;   // when the look that found id began
  bool closed = false;      // closed after writing since then
  bool noLease = false;     // no lease tells whether it is still written
  bool fresh = true;        // stat'ed since the last check: no need again
  bool manyNames = false;   // refused while it has several names: looked at again by each scan
  size_t dir = 0;
  std::string name;
};

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

class Loop {
 public:
  Loop(Table& t, int wakeFd, const std::atomic<bool>& stop)
      : t_(t), wakeFd_(wakeFd), stop_(stop) {}
  ~Loop() {
    if (ino_ >= 0) (void)::close(ino_);
  }

  void Run() {
    ino_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);  // -1: rescans only
    if (ino_ < 0) Log("file change notices unavailable; rescanning only");
    while (!stop_.load()) {
      Reload();
      const bool rescanned = Rescan();
      Check();
      if (rescanned) AtWatcherPoint(RM_TEST_WATCHER_RESCANNED, nullptr);
      Wait();
    }
  }

 private:
  void Log(const std::string& text, int id = qrx::rm::kMsgWatchError) {
    std::lock_guard<std::mutex> lock(t_.mu);
    t_.Log(id, text);
  }

  // A symbolic link is not handed over unless the setting allows it; the
  // operator hears of each once (again only when it is made anew).
  // `st` is what lstat (stat, when links are followed) read of the path.
  bool RefusedLink(const std::string& path, const struct stat& st) {
    if (timings_.followLinks || !S_ISLNK(st.st_mode)) return false;
    if (linksTold_.insert(path).second)
      Log(path + " (FollowLinks=1 in [ResourceManager] hands links over)", qrx::rm::kMsgLinkRefused);
    return true;
  }

  // A named pipe, socket or device that matches a trigger card is no input:
  // it is never opened, and the operator hears of each once (again only
  // when it is made anew), as of a link. A folder is passed over quietly.
  bool NotRegular(const std::string& path, const struct stat& st) {
    const char* what = S_ISFIFO(st.st_mode)   ? "a named pipe"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                                              : nullptr;
    if (what == nullptr) return false;
    if (linksTold_.insert(path).second) Log(path + ": " + what + ", not a regular file", qrx::rm::kMsgNotRegular);
    return true;
  }

  // A file with more than one name in a folder others may write may be any
  // file of the server's linked there: it is not handed over while so, and
  // the operator hears of it once. A producer that publishes by a link and
  // then drops its staging name leaves one name: the next scan finds that
  // and the file runs. The folder is looked at only for such a file.
  bool HardLinked(const sysio::Folder& folder, const std::string& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return false;
    struct stat holder;
    if (::fstat(folder.fd(), &holder) != 0) return false;
    const std::string why = sysio::HardLinkProblem(holder, st);
    if (why.empty()) return false;
    if (linksTold_.insert(path).second) Log(path + ": " + why, qrx::rm::kMsgHardLinkRefused);
    return true;
  }

  // Rereads the triggers' file cards and the timings when they changed.
  void Reload() {
    std::lock_guard<std::mutex> lock(t_.mu);
    timings_ = t_.timings;
    if (t_.sourcesGen == gen_) return;
    gen_ = t_.sourcesGen;
    watched_.clear();
    for (const Trigger& tr : t_.triggers) {
      for (const TriggerCard& c : tr.cards) watched_.push_back({tr.object, c.card, c.tmpl});
    }
    Rebuild();
  }

  // REQUIRES watched_ fresh. Groups the watched cards by directory, renews watches.
  void Rebuild() {
    for (const auto& [wd, ds] : byWd_) {
      if (ino_ >= 0) inotify_rm_watch(ino_, wd);
    }
    dirs_.clear();
    byWd_.clear();
    candidates_.clear();
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < watched_.size(); ++i) {
      auto [it, fresh] = index.try_emplace(watched_[i].tmpl.directory(), dirs_.size());
      if (fresh) dirs_.push_back(Dir{watched_[i].tmpl.directory(), nullptr, -1, {}, true});
      dirs_[it->second].specs.push_back(i);
    }
    // Opened and watched by the rescan due now, outside the table lock
    // (a refused folder is logged, which takes the lock).
    nextRescan_ = Clock::now();
  }

  // Opens the folder again along its path and watches it when it is not
  // the folder held (made since, or swapped). A folder whose path holds a
  // link that may not be followed is refused, and the operator hears why
  // (again only when the reason changes); nothing in it is taken.
  void AddWatch(size_t d) {
    Dir& dir = dirs_[d];
    sysio::Folder f = sysio::Folder::Open(dir.path);
    if (!f.ok()) {
      DropFolder(dir);
      if (f.refused() && refusedTold_[dir.path] != f.why()) {
        refusedTold_[dir.path] = f.why();
        Log(f.why() + ": none of its files are taken");
      }
      return;
    }
    refusedTold_.erase(dir.path);
    if (dir.folder && dir.folder->dev() == f.dev() && dir.folder->ino() == f.ino() && (dir.wd >= 0 || ino_ < 0))
      return;
    DropFolder(dir);
    dir.folder = std::make_shared<sysio::Folder>(std::move(f));
    if (ino_ < 0) return;
    // Watched through the descriptor, so the watch is on this very folder.
    const std::string self = "/proc/self/fd/" + std::to_string(dir.folder->fd());
    dir.wd = inotify_add_watch(ino_, self.c_str(), kNoticeMask);
    if (dir.wd >= 0) byWd_[dir.wd].push_back(d);
  }

  void DropFolder(Dir& dir) {
    if (dir.wd >= 0 && ino_ >= 0) {
      auto it = byWd_.find(dir.wd);
      // Folders of one identity share one watch: it goes with the last.
      if (it != byWd_.end()) {
        std::erase_if(it->second, [&](size_t i) { return &dirs_[i] == &dir; });
        if (it->second.empty()) {
          (void)inotify_rm_watch(ino_, dir.wd);
          byWd_.erase(it);
        }
      }
    }
    dir.wd = -1;
    dir.folder.reset();
  }

  // True when the folders were rescanned (not only scanned on a notice).
  bool Rescan() {
    Clock::time_point now = Clock::now();
    const bool due = now >= nextRescan_;
    if (due) {
      nextRescan_ = now + milliseconds(timings_.rescanMs);
      for (size_t d = 0; d < dirs_.size(); ++d) {
        AddWatch(d);
        dirs_[d].scanDue = true;
      }
      SweepClaims();
    }
    for (size_t d = 0; d < dirs_.size(); ++d) {
      if (dirs_[d].scanDue) ScanDir(d);
    }
    return due;
  }

  void ScanDir(size_t d) {
    dirs_[d].scanDue = false;
    if (!dirs_[d].folder) return;
    for (const std::string& name : dirs_[d].folder->Names()) Observe(d, name, false);
  }

  bool AnyMatch(size_t d, const std::string& name) const {
    for (size_t i : dirs_[d].specs) {
      if (watched_[i].tmpl.Matches(name)) return true;
    }
    return false;
  }

  // The regular file `name` of watched folder d, looked at in the folder
  // held (a folder on the path swapped for a link since it was opened is
  // not followed): nullopt when it is missing or no regular file, or no
  // folder is held.
  std::optional<FileId> StatIn(size_t d, const std::string& name, bool followLinks) const {
    const sysio::Folder* folder = d < dirs_.size() ? dirs_[d].folder.get() : nullptr;
    if (folder == nullptr) return std::nullopt;
    struct stat st;
    const int rc = followLinks ? folder->StatusThrough(name, &st) : folder->Status(name, &st);
    return rc == 0 ? RegularFileId(st) : std::nullopt;
  }

  // A sign of life of a file: note it, or restart its stable time when it
  // changed.
  void Observe(size_t d, const std::string& name, bool closed) {
    // A name kept for the server's records (an input being removed, an undo
    // record) is never an input.
    if (sysio::IsBookkeepingName(name) || !AnyMatch(d, name)) return;
    std::string path = JoinPath(dirs_[d].path, name);
    const sysio::Folder* folder = dirs_[d].folder.get();
    // One look at the file serves the link check and its identity.
    const Clock::time_point seen = Clock::now();
    struct stat st;
    int rc = folder == nullptr ? ENOENT
             : timings_.followLinks ? folder->StatusThrough(name, &st) : folder->Status(name, &st);
    if (rc == 0 && (RefusedLink(path, st) || NotRegular(path, st))) {
      candidates_.erase(path);
      return;
    }
    // A file the server reads or keeps (its map, INI, logs) is no input,
    // whatever a card's pattern covers: the start-up named the card. A live
    // log changes with every line, so it is never so much as reported.
    if (rc == 0 && !sysio::OwnFileProblem(st, path).empty()) {
      candidates_.erase(path);
      return;
    }
    const bool hardLinked = rc == 0 && HardLinked(*folder, path, st);
    std::optional<FileId> id = rc == 0 ? RegularFileId(st) : std::nullopt;
    if (!id) {
      candidates_.erase(path);
      return;
    }
    auto [it, fresh] = candidates_.try_emplace(path);
    Candidate& c = it->second;
    c.fresh = true;
    c.seen = seen;
    if (fresh || !(c.id == *id)) {
      c.id = *id;
      c.since = SinceFromMtime(*id);
      c.closed = closed;
      c.noLease = false;
      c.dir = d;
      c.name = name;
    } else if (closed) {
      c.closed = true;
    }
    // Published whole by a link; the probe's open would refuse it while it
    // has several names, and it waits for the scan that finds one.
    c.manyNames = hardLinked;
    if (hardLinked) {
      c.closed = true;
      // Not settled while so: a run that refused it for its names (given
      // after it was handed over) holds no claim on it once the run ended,
      // so the file runs when it has one name again.
      JournalLine("FileHeld").Text("source", path.c_str()).Text("reason", "names").Write();
      std::lock_guard<std::mutex> lock(t_.mu);
      t_.claims.ForgetPath(path);
    }
    AtWatcherPoint(RM_TEST_WATCHER_LOOKED, path.c_str());
  }

  // A file has been quiet since its last change: one nobody has written to
  // for the stable time (or the longer time without a lease) is quiet
  // enough already.
  Clock::time_point SinceFromMtime(const FileId& id) const {
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    auto age = wall - std::chrono::nanoseconds(id.mtimeNs);
    Clock::time_point now = Clock::now();
    if (age <= Clock::duration::zero()) return now;  // a time ahead of ours
    return now - std::min<Clock::duration>(age, std::chrono::hours(24));
  }

  // A name that went: its watched folder and its name there.
  using Gone = std::pair<size_t, std::string>;

  void ReadNotices() {
    alignas(inotify_event) char buf[16384];
    std::vector<Gone> gone;
    for (;;) {
      ssize_t n = ::read(ino_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        Notice(*ev, gone);
      }
      // The read takes every notice that fits: with room left for the
      // longest one, none was waiting, and poll tells of the next (a read
      // more would only say so).
      if (static_cast<size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf) break;
    }
    if (gone.empty()) return;
    // The notices may be read long after the moves they tell of, even after
    // the run that moved its input aside and back ended keeping it. The name
    // is looked at under the lock, so that no run ends between the look and
    // the claims it decides on.
    std::lock_guard<std::mutex> lock(t_.mu);
    for (const Gone& g : gone)
      t_.claims.ForgetLeft(JoinPath(dirs_[g.first].path, g.second),
                           [&] { return StatIn(g.first, g.second, timings_.followLinks); });
  }

  void Notice(const inotify_event& ev, std::vector<Gone>& gone) {
    if (ev.mask & IN_Q_OVERFLOW) {
      for (Dir& d : dirs_) d.scanDue = true;  // notices were lost
      return;
    }
    auto it = byWd_.find(ev.wd);
    if (it == byWd_.end()) return;
    if (ev.mask & IN_IGNORED) {  // the directory went away
      for (size_t d : it->second) {
        dirs_[d].wd = -1;
        dirs_[d].folder.reset();  // opened and watched anew at the next rescan
      }
      byWd_.erase(it);
      return;
    }
    if (ev.len == 0) return;
    std::string name(ev.name);
    for (size_t d : it->second) {
      if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
        std::string path = JoinPath(dirs_[d].path, name);
        candidates_.erase(path);
        linksTold_.erase(path);
        gone.emplace_back(d, name);
      } else {
        Observe(d, name, (ev.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0);
      }
    }
  }

  struct Ready {
    std::string path;
    Candidate c;
  };

  // When a candidate may be taken: a file closed after writing (or moved in
  // whole) is complete, once it has stayed quiet for the settle time (none
  // by default; producers that reopen a file to append set one); a file
  // seen only by a scan or still being written waits for the stable time,
  // and then for its writers to close it; where no lease can tell that, it
  // waits for the much longer quiet time instead.
  Clock::time_point Due(const Candidate& c) const {
    uint32_t ms = c.closed    ? std::min(timings_.settleMs, timings_.stableMs)
                  : c.noLease ? std::max(timings_.noLeaseStableMs, timings_.stableMs)
                              : timings_.stableMs;
    return c.since + milliseconds(ms);
  }

  // A quiet file nobody closed: true when it may be taken now. A file still
  // open for writing waits another stable time; one whose writers no lease
  // can tell waits for the longer quiet time.
  bool WritersDone(const std::string& path, Candidate& c, Clock::time_point now) {
    if (c.closed || c.noLease) return true;
    WriterProbe probe = ProbeWriters(path, c.id, timings_.followLinks);
    switch (probe.state) {
      case WriterState::kNone: return true;
      case WriterState::kWriting:
        JournalLine("FileHeld").Text("source", path.c_str()).Text("reason", "writing").Write();
        c.since = now;
        return false;
      case WriterState::kChanged:  // replaced or gone: its notice or a rescan tells
        c.since = now;
        return false;
      case WriterState::kUnknown: break;
    }
    c.noLease = true;
    JournalLine("FileHeld").Text("source", path.c_str()).Text("reason", "no-lease").Write();
    TellNoLease(c.dir, probe.error);
    return now >= Due(c);
  }

  // The operator hears once per folder that its files wait the longer time.
  void TellNoLease(size_t d, int error) {
    if (!noLeaseTold_.insert(dirs_[d].path).second) return;
    Log(dirs_[d].path + ": " + std::strerror(error) + "; NoLeaseStableMs=" +
            std::to_string(timings_.noLeaseStableMs) + " in [ResourceManager]",
        qrx::rm::kMsgNoLease);
  }

  // Takes the candidates that are due and holds an event for each card
  // they match and may be reported to.
  void Check() {
    Clock::time_point now = Clock::now();
    std::vector<Ready> ready;
    for (auto it = candidates_.begin(); it != candidates_.end();) {
      Candidate& c = it->second;
      if (now < Due(c) || c.manyNames) {
        c.fresh = false;
        ++it;
        continue;
      }
      // A candidate stat'ed in this pass is known as it is; others are
      // looked at again, in case they changed while waiting.
      // A file that became a link since it was seen is not taken either.
      std::optional<FileId> id = c.id;
      if (!c.fresh) {
        c.seen = Clock::now();  // before the look: see Candidate::seen
        id = StatIn(c.dir, c.name, timings_.followLinks);
      }
      if (id && *id == c.id && !WritersDone(it->first, c, now)) {
        c.fresh = false;
        ++it;
        continue;
      }
      if (id && *id == c.id) ready.push_back({it->first, c});
      if (!id || *id == c.id) {
        it = candidates_.erase(it);
        continue;
      }
      c.id = *id;  // it changed after all: start over
      c.since = now;
      c.closed = false;
      c.fresh = false;
      ++it;
    }
    if (!ready.empty()) Hold(ready);
  }

  void Hold(const std::vector<Ready>& ready) {
    std::lock_guard<std::mutex> lock(t_.mu);
    if (t_.sourcesGen != gen_) return;  // triggers changed: rescanned soon
    for (const Ready& r : ready) {
      for (size_t i : dirs_[r.c.dir].specs) {
        const WatchedCard& s = watched_[i];
        if (!s.tmpl.Matches(r.c.name)) continue;
        ClaimKey key{s.object, s.card, r.path};
        // A file found after its claim's input was consumed came since,
        // however like the consumed one it looks.
        if (!t_.claims.MayReport(key, r.c.id) && !t_.claims.GoneBefore(key, r.c.seen)) {
          Rebook(key, r.c, r.c.id);
          continue;
        }
        t_.claims.Add(key, r.c.id);
        HeldEvent e;
        e.object = s.object;
        e.card = s.card;
        e.source = r.path;
        e.wildcard = s.tmpl.WildcardText(r.c.name);
        t_.held.push_back(std::move(e));
      }
    }
    t_.wake.notify_all();
  }

  // A booked file that was replaced (or rewritten) under its name while its
  // instance waited for other inputs: the booking moves to the file now
  // there, so that the run reads it. Kept on the old file, the run would find
  // that file gone and fail, and the new one would only come back once the
  // booking ended. A file whose run has begun is left alone: the run reads
  // what it booked, and the newer file is reported after it. t_.mu held.
  void Rebook(const ClaimKey& key, const Candidate& c, const FileId& now) {
    const int64_t owner = t_.claims.OwnerOfChanged(key, now);
    if (owner == 0) return;
    // Only a regular file standing at the name itself takes the booking
    // over: a link put there (even where links are handed over) is no
    // replacement of the booked file, and its run refuses it as changed.
    // It is looked at in the watched folder held, never by its path again.
    const std::optional<FileId> here = StatIn(c.dir, c.name, false);
    if (!here || !(*here == now)) return;
    auto it = t_.pending.find(static_cast<RMPENDING>(owner));
    if (it == t_.pending.end() || it->second.owner != 0) return;
    it->second.reported = now;
    it->second.file = now;
    it->second.rebooked = true;
    JournalLine("PendingFileReplaced").Num("entry", owner).Text("source", key.path.c_str()).Write();
  }

  // Kept inputs whose wait for another server's run ended (held_back.h):
  // their claims are forgotten, so that the scan after this reports each
  // one that still stands.
  void EndHeldBack() {
    std::vector<std::string> ended;
    {
      std::lock_guard<std::mutex> lock(t_.mu);
      if (t_.heldBack.empty()) return;
      ended = t_.heldBack.Ended([this](const std::string& path) { return t_.claims.Booked(path); });
      for (const std::string& p : ended) t_.claims.ForgetPath(p);
    }
    for (const std::string& p : ended) JournalLine("HeldBackEnded").Text("source", p.c_str()).Write();
  }

  // Claims whose entry ended and whose file is gone are forgotten. Those
  // of consumed inputs go without a look once no look of this watcher that
  // may have seen their file is still to be reported: such a claim only
  // keeps a look begun before the removal from reporting the file again,
  // and every look the watcher has under way is a waiting candidate.
  void SweepClaims() {
    EndHeldBack();
    std::vector<std::string> paths;
    {
      std::lock_guard<std::mutex> lock(t_.mu);
      for (std::string& p : t_.claims.UnownedPaths()) {
        const std::optional<Clock::time_point> goneBy = t_.claims.AllGoneBy(p);
        const auto c = candidates_.find(p);
        if (goneBy && (c == candidates_.end() || c->second.seen >= *goneBy))
          t_.claims.ForgetPath(p);
        else
          paths.push_back(std::move(p));
      }
    }
    std::vector<std::string> gone;
    for (const std::string& p : paths) {
      if (!StatFile(p)) gone.push_back(p);
    }
    if (gone.empty()) return;
    // A waiting look at an emptied name saw a file that went after it (maybe
    // a consumed input whose removal notice is still unread): with its claim
    // forgotten it would be reported again. What comes to the name later is
    // found by the scan that follows.
    for (const std::string& p : gone) candidates_.erase(p);
    std::lock_guard<std::mutex> lock(t_.mu);
    for (const std::string& p : gone) t_.claims.ForgetPath(p);
  }

  void Wait() {
    Clock::time_point now = Clock::now();
    // Sleep until the next rescan or the first candidate falls due (rounded
    // up, so that a due time is never missed by a wake-up just before it).
    Clock::time_point until = nextRescan_;
    for (const auto& [path, c] : candidates_)
      if (!c.manyNames) until = std::min(until, Due(c));
    auto wait = std::chrono::ceil<milliseconds>(until - now).count();
    int timeout = static_cast<int>(std::clamp<long long>(wait, 0, 3600000));
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {ino_, POLLIN, 0}};
    int n = ::poll(fds, ino_ >= 0 ? 2 : 1, timeout);
    if (n <= 0) return;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      ssize_t r = ::read(wakeFd_, &v, sizeof v);
      (void)r;
    }
    if (ino_ >= 0 && (fds[1].revents & POLLIN)) ReadNotices();
  }

  Table& t_;
  int wakeFd_;
  const std::atomic<bool>& stop_;
  int ino_ = -1;
  uint64_t gen_ = ~uint64_t{0};
  FileTimings timings_;
  std::vector<WatchedCard> watched_;
  std::vector<Dir> dirs_;
  std::map<int, std::vector<size_t>> byWd_;
  std::map<std::string, Candidate> candidates_;  // by full path
  std::set<std::string> linksTold_;              // refused links already logged
  std::map<std::string, std::string> refusedTold_;  // refused folders, with the reason logged
  std::set<std::string> noLeaseTold_;            // folders told to wait longer
  Clock::time_point nextRescan_ = Clock::now();
};

// The intervals from the environment, where set to a positive number.
void ReadTimingSettings(FileTimings& timings) {
  // A whole number of milliseconds up to an hour, from `minimum` (the settle
  // time may be 0, its default; the others must be positive).
  auto read = [](const char* name, uint32_t& value, unsigned long minimum) {
    const char* text = std::getenv(name);
    if (text == nullptr) return;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (end != text && *end == '\0' && v >= minimum && v <= 3600000) {
      value = static_cast<uint32_t>(v);
    }
  };
  read("QRX_RM_RESCAN_MS", timings.rescanMs, 1);
  read("QRX_RM_STABLE_MS", timings.stableMs, 1);
  read("QRX_RM_SETTLE_MS", timings.settleMs, 0);
  read("QRX_RM_NOLEASE_STABLE_MS", timings.noLeaseStableMs, 1);
}

}  // namespace

void SetWatcherHook(void (*hook)(int where, const char* path)) { gWatcherHook.store(hook); }

FileWatcher::FileWatcher(Table& t) : table_(t) {}

FileWatcher::~FileWatcher() {
  Stop();
  if (wakeFd_ >= 0) (void)::close(wakeFd_);
}

bool FileWatcher::Start() {
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) return false;
  try {
    thread_ = std::thread(&FileWatcher::Main, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void FileWatcher::Poke() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(wakeFd_, &one, sizeof one);
  (void)n;
}

void FileWatcher::Stop() {
  stop_.store(true);
  Poke();
  if (thread_.joinable()) thread_.join();
}

void FileWatcher::Main() {
  Loop loop(table_, wakeFd_, stop_);
  loop.Run();
}

bool UpdateFileWatching(Table& t) {
  if (!t.pumpRunning) return true;  // threads start with the triggers only
  if (t.watcher) {
    t.watcher->Poke();
    return true;
  }
  bool any = false;
  for (const Trigger& tr : t.triggers) any = any || !tr.cards.empty();
  if (!any) return true;
  ReadTimingSettings(t.timings);
  auto w = std::make_unique<FileWatcher>(t);
  if (!w->Start()) {
    t.Log(qrx::rm::kMsgThreadsFailed, "resource manager file watching not started");
    return false;
  }
  t.watcher = std::move(w);
  return true;
}

void StopFileWatching(Table& t, std::unique_lock<std::mutex>& lock) {
  if (!t.watcher) return;
  std::unique_ptr<FileWatcher> w = std::move(t.watcher);
  lock.unlock();
  w->Stop();
  w.reset();
  lock.lock();
}

}  // namespace qrx::rm
