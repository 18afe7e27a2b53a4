// The one opener of log files (see include/sysio/logopen.h).
#include "sysio/logopen.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <cstring>

#include "log_registry.h"
#include "sysio/placement.h"

namespace sysio {
namespace {

bool Same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The placement's view of a log of `kind` (placement.h).
Placing PlacingOf(const std::string& kind, bool watchedFolderOk) {
  Placing p;
  p.kind = kind;
  p.watchedFolderOk = watchedFolderOk;
  p.sameKindShares = true;
  // A log appended to in place may be the null device (the opener lets it
  // through only where its caller asked for it).
  p.intoDevice = true;
  return p;
}

std::string Leaf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes the marks a live log holds for its life, or says why not: another
// server's mark. A probed log (a trace, an audit log) makes none.
// `entryFolder`: where the log's lock file stands (placement.h), or -1.
std::string TakeMarks(int fd, LogLock lock, bool sharedWithinProcess, int entryFolder, int* lockFile) {
  *lockFile = -1;
  if (sharedWithinProcess) return "";
  if (lock == LogLock::kProbe) return ForeignMarkProblem(fd, true, entryFolder);
  return MarkLiveLog(fd, lock == LogLock::kExclusive, entryFolder, lockFile);
}


Opened Refused(int fd, const std::string& path, const std::string& kind, const std::string& reason) {
  if (fd >= 0) (void)close(fd);  // nothing written through it
  Opened o;
  o.reason = reason;
  o.error = "file '" + path + "' not opened: " + reason;
  NoteRefusedLog(kind + " " + path + ": " + reason);
  return o;
}

// What is still to do to a file that passed: its mode, its emptying. The
// mode is given only to a regular file the server made: this open's new
// file, or one whose lines show it an earlier log of the kind (`known`);
// a device, or a file the server did not make, keeps its own.
std::string Finish(int fd, const OpenSpec& asked, bool known, Opened* o) {
  const bool ours = S_ISREG(o->st.st_mode) && (o->created || known);
  if (asked.setMode && ours && (o->st.st_mode & 07777) != (asked.mode & 07777)) {
    if (fchmod(fd, asked.mode & 07777) != 0) return std::string("its mode cannot be set: ") + strerror(errno);
    o->st.st_mode = (o->st.st_mode & S_IFMT) | (asked.mode & 07777);
  }
  if (asked.truncate && S_ISREG(o->st.st_mode) && !o->created && o->st.st_size > 0) {
    if (ftruncate(fd, 0) != 0) return std::string("it cannot be emptied: ") + strerror(errno);
    o->st.st_size = 0;
  }
  return "";
}

// "a " or "an " before `kind` in a reason.
const char* Article(const std::string& kind) {
  return !kind.empty() && std::strchr("aeiou", kind[0]) != nullptr ? "an " : "a ";
}

// Whether the request says what an earlier log of its kind looks like.
bool KnowsItsLines(const LogRequest& req) { return req.heading != nullptr || req.looksLike != nullptr; }

// Whether the open file is an earlier log of the request's kind.
bool EarlierOfKind(int fd, const LogRequest& req) {
  if (req.heading != nullptr && BeginsWith(fd, req.heading)) return true;
  return req.looksLike != nullptr && req.looksLike(fd);
}

// A regular file this open starts (new, emptied, or empty) gets the kind's
// heading line first, so that a later log of the name knows it.
std::string WriteHeading(int fd, const char* heading, Opened* o) {
  if (heading == nullptr || !S_ISREG(o->st.st_mode) || o->st.st_size != 0) return "";
  const time_t now = time(nullptr);
  struct tm when {};
  char stamp[64] = {};
  if (localtime_r(&now, &when) == nullptr || strftime(stamp, sizeof stamp, "%a %b %d %H:%M:%S %Y", &when) == 0)
    stamp[0] = '\0';
  const std::string line = std::string(heading) + " " + stamp + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return std::string("its heading line cannot be written: ") + strerror(errno);
  o->st.st_size = static_cast<off_t>(line.size());
  return "";
}

}  // namespace

bool NoteServerFile(const std::string& path, const std::string& what, const std::string& logKind) {
  if (path.empty()) return false;
  // What the name holds now, looked at before the registry's lock: every
  // other check of the registry would wait for the look under it.
  struct stat st {};
  const bool stands = stat(path.c_str(), &st) == 0;
  LogRegistry& r = *qrx_sysio_log_registry();
  std::lock_guard<std::mutex> g(r.mu);
  for (NamedPath& f : r.files) {
    if (f.path != path) continue;
    // A watch's input card that names a file the server also reads itself
    // (a RUN sub-map) takes it no more: what the server reads is its own.
    if (f.watchInput) f = NamedPath{path, what, logKind};
    NoteOwnFileLocked(r, f, stands ? &st : nullptr);  // noted again: what the name holds now
    return stands;
  }
  r.files.push_back({path, what, logKind});
  NoteOwnFileLocked(r, r.files.back(), stands ? &st : nullptr);
  return stands;
}

void NoteWatchInputFile(const std::string& path, const std::string& what) {
  if (path.empty()) return;
  LogRegistry& r = *qrx_sysio_log_registry();
  std::lock_guard<std::mutex> g(r.mu);
  for (const NamedPath& f : r.files)
    if (f.path == path) return;
  r.files.push_back({path, what, "", true});
}

void NoteWatchedFolder(const std::string& path, const std::string& what) {
  if (path.empty()) return;
  LogRegistry& r = *qrx_sysio_log_registry();
  std::lock_guard<std::mutex> g(r.mu);
  for (const NamedPath& f : r.folders)
    if (f.path == path) return;
  r.folders.push_back({path, what, ""});
}

Opened OpenLog(const std::string& path, const LogRequest& req) { return OpenLogAt(AT_FDCWD, path, path, req); }

Opened OpenLogAt(int folder, const std::string& name, const std::string& shownPath, const LogRequest& req) {
  // Nothing changes the file before the checks below: no emptying, no mode.
  OpenSpec how = req.how;
  how.truncate = false;
  if (how.setMode) how.shared |= how.mode & (S_IWGRP | S_IWOTH);
  how.setMode = false;
  if (KnowsItsLines(req)) how.access = O_RDWR;  // its first line is read
  Opened o = OpenFileAt(folder, name, how);
  if (!o.ok()) {
    if (!o.missing()) NoteRefusedLog(req.kind + " " + shownPath + ": " + o.reason);
    o.error = "file '" + shownPath + "' not opened: " + o.reason;
    return o;
  }
  struct stat dir {};
  const bool haveDir = folder != AT_FDCWD && name.find('/') == std::string::npos
                           ? fstat(folder, &dir) == 0
                           : stat(Parent(shownPath).c_str(), &dir) == 0;
  LogRegistry& r = *qrx_sysio_log_registry();
  bool sharedWithinProcess = false;
  {
    std::lock_guard<std::mutex> g(r.mu);
    for (const LiveLog& l : r.live)
      if (l.dev == o.st.st_dev && l.ino == o.st.st_ino) sharedWithinProcess = true;
  }
  // A file this open made is new, no file the server reads or keeps: only
  // its folder and its name can be wrong.
  std::string problem = PlacementProblem(o.created ? nullptr : &o.st, haveDir ? &dir : nullptr, Leaf(name),
                                         PlacingOf(req.kind, req.watchedFolderOk));
  int lockFile = -1;
  if (problem.empty()) {
    const int entryFolder = EntryFolder(folder, name);
    problem = TakeMarks(o.fd, req.lock, sharedWithinProcess, entryFolder, &lockFile);
    if (entryFolder >= 0) (void)close(entryFolder);  // a look-up only
  }
  if (problem.empty() && KnowsItsLines(req) && !o.created && o.st.st_size > 0 && !EarlierOfKind(o.fd, req))
    problem = std::string("it holds something other than ") + Article(req.kind) + req.kind +
              " (its first line is no line of one); name a new file or an earlier " + req.kind;
  // A file one of this process's writers holds keeps what it has.
  const bool joined = !o.created && req.writtenHere != nullptr && req.writtenHere(o.st);
  OpenSpec finish = req.how;
  if (joined) finish.truncate = false;
  // Only lines seen tell an earlier log: an empty file may be anyone's.
  if (problem.empty()) problem = Finish(o.fd, finish, KnowsItsLines(req) && o.st.st_size > 0, &o);
  if (problem.empty() && !joined) problem = WriteHeading(o.fd, req.heading, &o);
  if (!problem.empty()) {
    // A file made by this open holds nothing: it goes again, so that no
    // empty file is left in a watched folder to be taken as an input.
    struct stat now {};
    if (o.created && fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && Same(now, o.st))
      (void)unlinkat(folder, name.c_str(), 0);  // at worst an empty file stays
    const int fd = o.fd;
    if (lockFile >= 0) (void)close(lockFile);  // its marks go with it
    o = Refused(fd, shownPath, req.kind, problem);
    return o;
  }
  if (req.lock != LogLock::kProbe) {
    std::lock_guard<std::mutex> g(r.mu);
    r.live.push_back({o.fd, o.st.st_dev, o.st.st_ino, req.kind, o.created, lockFile});
  }
  return o;
}

FILE* OpenLogStream(const std::string& path, const LogRequest& req, const char* fdmode, std::string* error) {
  const Opened o = OpenLog(path, req);
  if (!o.ok()) {
    if (error != nullptr) *error = o.error;
    return nullptr;
  }
  FILE* f = fdopen(o.fd, fdmode);
  if (f == nullptr) {
    if (error != nullptr) *error = "file '" + path + "' not opened: " + strerror(errno);
    ForgetLog(o.fd);
    (void)close(o.fd);  // nothing written through it
  }
  return f;
}

std::string LogProblemNow(int fd, const std::string& path, const std::string& kind, bool watchedFolderOk) {
  struct stat st {}, dir {};
  if (fstat(fd, &st) != 0) return std::string("its status cannot be read: ") + strerror(errno);
  const bool haveDir = !watchedFolderOk && stat(Parent(path).c_str(), &dir) == 0;
  return PlacementProblem(&st, haveDir ? &dir : nullptr, Leaf(path), PlacingOf(kind, watchedFolderOk));
}

void ForgetLog(int fd) {
  if (fd < 0) return;
  LogRegistry& r = *qrx_sysio_log_registry();
  std::lock_guard<std::mutex> g(r.mu);
  for (size_t i = 0; i < r.live.size(); ++i) {
    if (r.live[i].fd == fd) {
      // The marks on the log's lock file go with the log; the file stays
      // (another server may be about to mark it).
      if (r.live[i].lockFile >= 0) (void)close(r.live[i].lockFile);
      r.live.erase(r.live.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void DropLog(int fd, const std::string& path) {
  if (fd < 0) return;
  bool created = false;
  {
    LogRegistry& r = *qrx_sysio_log_registry();
    std::lock_guard<std::mutex> g(r.mu);
    for (const LiveLog& l : r.live)
      if (l.fd == fd) created = l.created;
  }
  ForgetLog(fd);
  struct stat held {}, named {};
  if (created && fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && Same(held, named))
    (void)unlink(path.c_str());  // at worst the file stays, and says whose lines it holds
}

std::vector<std::string> RefusedLogs() {
  LogRegistry& r = *qrx_sysio_log_registry();
  std::lock_guard<std::mutex> g(r.mu);
  return r.refused;
}

void NoteRefusedLog(const std::string& text) {
  LogRegistry& r = *qrx_sysio_log_registry();
  std::lock_guard<std::mutex> g(r.mu);
  // A log opened twice (the message log is also the map debug file) is
  // refused once; a trace refused at every run stays one entry.
  for (const std::string& t : r.refused)
    if (t == text) return;
  if (r.refused.size() < 200) r.refused.push_back(text);
}

std::optional<std::string> LogHead(int fd, size_t max) {
  std::string head(max, '\0');
  const ssize_t n = pread(fd, head.data(), max, 0);
  if (n < 0) return std::nullopt;
  head.resize(static_cast<size_t>(n));
  return head;
}

bool LooksLikeMessageLog(int fd) {
  // A message line begins "QRX<component><number><level> - <time> - tid:";
  // a map debug record, written into the same file, "PROCESS_ID: ".
  const auto first = LogHead(fd, 159);
  if (!first || first->empty()) return first.has_value();
  const std::string line = first->substr(0, first->find('\n'));
  if (line.rfind("PROCESS_ID: ", 0) == 0) return true;
  return line.rfind("QRX", 0) == 0 && line.find(" - tid:") != std::string::npos;
}

bool LooksLikeMapTrace(int fd) {
  auto head = LogHead(fd, 239);
  if (!head || head->empty()) return head.has_value();
  std::string& text = *head;
  // A trace that began with a run's closing banner starts with its blank line.
  if (text[0] == '\n') text.erase(0, 1);
  const std::string line = text.substr(0, text.find('\n'));
  if (line.rfind("Map ", 0) == 0 && line.find(" started with ") != std::string::npos) return true;
  for (const char* banner : {"-------- ", "******** "})
    if (line.rfind(banner, 0) == 0 && line.find(" Map Adapter Trace File (") != std::string::npos) return true;
  return false;
}

bool BeginsWith(int fd, const char* heading) {
  const size_t want = strlen(heading);
  std::string head(want, '\0');
  const ssize_t n = pread(fd, head.data(), want, 0);
  return n == static_cast<ssize_t>(want) && head == heading;
}

}  // namespace sysio
