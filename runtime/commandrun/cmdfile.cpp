// Command files: the "@file" argument's file is read through a fresh I/O
// table (so files kept by the platform work as plain ones do) and parsed as
// the rest of the request. The text stays with the request until it is
// freed, because echo data taken in place points into it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/qrixpi.h"
#include "runtime/commandrun/cmdparser.h"
#include "tavrio.h"

namespace {

// The I/O table and its open handle, released on every path.
class CmdFileReader {
 public:
  CmdFileReader() : io_(InitTavrIO()) {}
  ~CmdFileReader() {
    if (io_ != nullptr && handle_ > 0) io_->pfnClose(io_->lpState, handle_, 0);
    if (io_ != nullptr) FreeTavrIO(&io_);
  }
  CmdFileReader(const CmdFileReader&) = delete;
  CmdFileReader& operator=(const CmdFileReader&) = delete;

  bool Ready() const { return io_ != nullptr; }
  bool Open(const char* path) {
    handle_ = io_->pfnOpen(io_->lpState, path, TAVRIO_BACKUP_FILE, 0);
    return handle_ > 0;
  }
  // Reads the whole file into a NUL-terminated block; 0 or a code.
  int ReadAll(char** text, size_t* size) {
    int64_t end = io_->pfnSeek64 ? io_->pfnSeek64(io_->lpState, handle_, 0, SEEK_END) : -1;
    if (end < 0) end = io_->pfnSeek(io_->lpState, handle_, 0, SEEK_END);
    if (end < 0 || io_->pfnSeek(io_->lpState, handle_, 0, SEEK_SET) != 0) return kIoReadBatch;
    char* buf = static_cast<char*>(GlobalAllocPtr(1, static_cast<size_t>(end) + 1));
    if (buf == nullptr) return kIoMemAlloc;
    size_t got = 0;
    while (got < static_cast<size_t>(end)) {
      uint32_t want = static_cast<uint32_t>(std::min<size_t>(end - got, 1u << 30));
      int32_t n = io_->pfnRead(io_->lpState, handle_, buf + got, want);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != static_cast<size_t>(end)) {
      std::free(buf);
      return kIoReadBatch;
    }
    buf[got] = '\0';
    *text = buf;
    *size = got;
    return 0;
  }

 private:
  TavrIO* io_;
  int32_t handle_ = -1;
};

}  // namespace

extern "C" int GetArgsFromFile(RunRequest* req) {
  CmdFileReader reader;
  if (!reader.Ready()) {
    req->bError = 1;
    return kIoMemAlloc;
  }
  if (!reader.Open(req->szCmdFile)) {
    req->bError = 1;
    return kIoOpenBatch;
  }
  char* text = nullptr;
  size_t size = 0;
  int rc = reader.ReadAll(&text, &size);
  if (rc != 0) {
    req->bError = 1;
    return rc;
  }
  std::free(req->lpCmdFileText);
  req->lpCmdFileText = text;
  ParseArgsN(text, size, req, 1);
  return 0;
}
