// CVpiTrace and CVpiTraceFunc: line traces into a file or standard output,
// and the scope guard that notes a scope left by a failure.
#include <unistd.h>

#include <cstdarg>
#include <string>

#include "platform/qrixpi_classes.h"
#include "sysio/logopen.h"

namespace {

// The first line of every trace file this class starts.
constexpr char kHeading[] = "qrx adapter trace started";

// An earlier trace a version before the heading started (its first line an
// entry record or a failure note), or the map's own trace, which a queue
// adapter appends to when the map's trace mode asks for it.
bool LooksLikeEarlierTrace(int fd) {
  if (sysio::LooksLikeMapTrace(fd)) return true;
  const auto head = sysio::LogHead(fd, 199);
  if (!head || head->empty()) return head.has_value();
  const std::string& line = *head;
  for (const char* start : {"Entering ", "Leaving ", "*ERR: in "})
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

}  // namespace

CVpiTrace::~CVpiTrace() { Close(); }

int CVpiTrace::Open(const char* file, int append, int /*number*/) {
  std::lock_guard<std::mutex> lk(mu_);
  if (fp_ && !console_) (void)fclose(fp_);  // a trace cannot report its own failed write
  fp_ = nullptr;
  console_ = false;
  openError_.clear();
  if (!file) {
    fp_ = stdout;
    console_ = true;
    return 0;
  }
  // Trace names come from cards and command lines and may point into a
  // folder others can write: a new trace is the server user's alone, and an
  // existing one is emptied or appended to only once it is known to be ours
  // and an earlier trace: anything else at the name is left as it was. An
  // emptied trace starts anew and is the server user's alone as a new one
  // is; one appended to (the map's own trace, say) keeps the mode it has.
  sysio::LogRequest req;
  req.kind = "trace";
  req.how = sysio::ForAppending(0600);
  req.how.setMode = append == 0;
  req.how.truncate = append == 0;
  // An appended trace may be discarded into the null device, where it
  // stands (its mode kept); a new one would empty what stands at its name.
  req.how.nullDevice = append != 0;
  req.heading = kHeading;
  req.looksLike = LooksLikeEarlierTrace;
  fp_ = sysio::OpenLogStream(file, req, "a", &openError_);
  if (fp_ == nullptr) (void)fprintf(stderr, "trace %s\n", openError_.c_str());
  return fp_ ? 0 : -1;
}

std::string CVpiTrace::OpenError() const {
  std::lock_guard<std::mutex> lk(mu_);
  return openError_;
}

void CVpiTrace::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (fp_ && !console_) (void)fclose(fp_);  // a trace cannot report its own failed write
  fp_ = nullptr;
  console_ = false;
}

bool CVpiTrace::IsOpen() const {
  std::lock_guard<std::mutex> lk(mu_);
  return fp_ != nullptr;
}

void CVpiTrace::VPrintf(int /*level*/, const char* fmt, va_list ap) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!fp_) return;
  (void)vfprintf(fp_, fmt, ap);  // a trace cannot report its own failed write
  (void)fputc('\n', fp_);  // a trace cannot report its own failed write
  (void)fflush(fp_);  // a trace cannot report its own failed write
}

void CVpiTrace::Printf(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VPrintf(level, fmt, ap);
  va_end(ap);
}

void CVpiTrace::WriteBin(const void* data, size_t len) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!fp_) return;
  (void)fwrite(data, 1, len, fp_);  // a trace cannot report its own failed write
  (void)fflush(fp_);  // a trace cannot report its own failed write
}

CVpiTraceFunc::CVpiTraceFunc(CVpiTrace* trace, const char* scope, int rc)
    : trace_(trace), scope_(scope), rc_(rc), uncaught_(std::uncaught_exceptions()) {}

CVpiTraceFunc::~CVpiTraceFunc() {
  if (!trace_) return;
  if (std::uncaught_exceptions() > uncaught_ || (set_ && rc_ < 0))
    trace_->Printf(0, "*ERR: in %s (%d)", scope_ ? scope_ : "", rc_);
}
