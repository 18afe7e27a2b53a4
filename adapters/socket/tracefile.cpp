// Trace files of the socket adapter. A listener keeps its trace open for as
// long as it runs, while every run of a triggered map opens its cards' traces
// anew, and both often name the same file. Each file is therefore written
// through one writer per process: a later trace of the same file joins the
// open writer instead of truncating it, and every line goes out in a single
// append, so no writer overwrites another's lines.
// A trace is only ever a regular file reached without a symbolic link.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <errno.h>
#include <string.h>

#include <vector>

#include "sockt.h"
#include "sysio/logopen.h"

namespace sockt {

// One open trace file, known by its device and inode so that different
// spellings of its path meet.
struct TraceFile {
  TraceFile(int f, const struct stat& st) : fd(f), dev(st.st_dev), ino(st.st_ino) {}
  ~TraceFile() { (void)close(fd); }
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // Appends the whole text; O_APPEND puts each write at the current end,
  // whoever else writes the file.
  void Append(const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      const ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  int fd;
  dev_t dev;
  ino_t ino;
  std::mutex mu;  // one line at a time: a line that needs more than one write stays whole
};

namespace {

std::mutex gOpenMu;
std::vector<std::weak_ptr<TraceFile>> gOpen;

// The writer that already has the file open, if any. REQUIRES: gOpenMu held.
std::shared_ptr<TraceFile> OpenWriter(const struct stat& st) {
  std::shared_ptr<TraceFile> found;
  for (auto it = gOpen.begin(); it != gOpen.end();) {
    std::shared_ptr<TraceFile> f = it->lock();
    if (!f) {
      it = gOpen.erase(it);
      continue;
    }
    if (f->dev == st.st_dev && f->ino == st.st_ino) found = f;
    ++it;
  }
  return found;
}

std::string Format(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string s(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) vsnprintf(s.data(), s.size() + 1, fmt, ap);
  return s;
}

// The first words of every trace file this adapter starts (the opener of
// logs writes them, with the time), so that a later trace of the same name
// can tell its own earlier file from anything else.
constexpr char kTraceHeading[] = "t4sockt trace started";

// A trace an earlier version started without that line: it begins with an
// entry line, which ends with the time of the entry ("Connect (...), entry:
// Thu Dec 17 13:31:24 2026"). Anything else at the name (an operator's
// file, another run's output) is no trace to empty or append to.
bool LooksLikeEarlierSocketTrace(int fd) {
  const auto head = sysio::LogHead(fd, 511);
  if (!head || head->empty()) return head.has_value();
  const std::string& text = *head;
  const size_t end = text.find('\n');
  if (end == std::string::npos) return false;
  const std::string line = text.substr(0, end);
  constexpr size_t kDate = 24;  // "Thu Dec 17 13:31:24 2026"
  if (line.size() <= kDate || line.find(':') >= line.size() - kDate) return false;
  struct tm when {};
  const char* rest = strptime(line.c_str() + line.size() - kDate, "%a %b %d %H:%M:%S %Y", &when);
  return rest != nullptr && *rest == '\0';
}

// Whether a writer of this process has the file open. REQUIRES: gOpenMu held
// (Trace::Open holds it across the opener's call).
bool WrittenHere(const struct stat& st) { return OpenWriter(st) != nullptr; }

}  // namespace

// A trace that cannot be opened is told on standard error: the card goes on
// without one.
static void TellRefused(const char* path, const char* why) {
  (void)fprintf(stderr, "t4sockt: trace file %s not opened: %s\n", path, why);
}

bool Trace::Open(const char* path, bool append) {
  file_.reset();
  if (path == nullptr || *path == '\0') return false;
  // Whoever may write the trace's folder could put a link, a pipe or a file
  // of their own where the trace goes: the opener of logs refuses them all,
  // and any file that is no earlier trace of this adapter.
  sysio::LogRequest req;
  req.kind = "socket adapter trace";
  // Mode 0600 for a trace it starts or an earlier trace of its own; any
  // other file keeps its mode (the opener changes no file it did not make).
  req.how = sysio::ForAppending(0600);
  // A new trace starts its file empty, unless another card of this process
  // is writing it (a listener's trace that a run of its map names too):
  // that one is joined as it stands, neither emptied nor headed again.
  req.how.truncate = !append;
  req.heading = kTraceHeading;
  req.looksLike = LooksLikeEarlierSocketTrace;
  req.writtenHere = WrittenHere;
  // An appended trace may be discarded into the null device, where it
  // stands; a new one would empty what stands at its name.
  req.how.nullDevice = append;
  // Held across the open, so that no writer of this process starts or ends
  // between the opener's look at the file and the joining below.
  std::lock_guard<std::mutex> g(gOpenMu);
  const sysio::Opened o = sysio::OpenLog(path, req);
  if (!o.ok()) {
    TellRefused(path, o.reason.c_str());
    return false;
  }
  if (std::shared_ptr<TraceFile> open = OpenWriter(o.st)) {
    (void)close(o.fd);  // the writer's own descriptor goes on
    file_ = open;
    return true;
  }
  file_ = std::make_shared<TraceFile>(o.fd, o.st);
  gOpen.push_back(file_);
  return true;
}

void Trace::Write(const std::string& text) {
  if (!file_) return;
  std::lock_guard<std::mutex> g(file_->mu);
  if (text.empty() || text.back() != '\n') file_->Append(text + "\n");
  else file_->Append(text);
}

void Trace::Line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Write(Format(fmt, ap));
  va_end(ap);
}

void TraceLine(const TracePtr& t, const char* fmt, ...) {
  if (!t) return;
  va_list ap;
  va_start(ap, fmt);
  t->Write(Format(fmt, ap));
  va_end(ap);
}

}  // namespace sockt
