// The tests' I/O table (see test_io.h).
#include "test_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qrx::coreapi::test {

namespace {

// Fills a TavrIO function table with static functions backed by one TestIo object, so a test can
// feed engine code scripted input, collect its output and make chosen calls fail. The calls that
// take a state pointer use it to find the owning object, and the handle number then picks an entry
// in handles_. DoOpen decides whether an entry lives in memory or on a file descriptor, and Seek,
// Read and Write branch on that choice. Memory output reaches memoryOutputs only when its handle
// is closed. The section lock below belongs to the process, not to one table.
std::mutex gIoSection;  // what slots 10 and 11 bracket, process-wide

bool IsMemoryType(uint16_t t) { return t == 4 || t == 5 || t == 6 || t >= 100; }

}  // namespace

TestIo::TestIo() {
  table_.pfnOpen = &Open;
  table_.pfnCreat = &Creat;
  table_.pfnSeek = &Seek;
  table_.pfnRead = &Read;
  table_.pfnWrite = &Write;
  table_.pfnClose = &Close;
  table_.pfnEndCard = &EndCard;
  table_.pfnEndBurst = &EndBurst;
  table_.pfnECS = &Ecs;
  table_.pfnLCS = &Lcs;
  state_.self = this;
  // The table and the state point at each other inside this object, so a copy would still point
  // into the original; that is why copying is deleted.
  state_.base.lpTavrIO = &table_;
  table_.lpState = &state_.base;
  Handle reserved;
  // Closed from the start, so OpenHandles does not count it and Seek, Read and Write refuse it.
  reserved.closed = true;
  handles_.push_back(reserved);  // handle 1 is reserved, as in the runtime
}

TestIo::~TestIo() {
  for (auto& h : handles_)
    if (h.fd >= 0) ::close(h.fd);
}

int TestIo::OpenHandles() const {
  return static_cast<int>(std::count_if(handles_.begin(), handles_.end(),
                                        [](const Handle& h) { return !h.closed; }));
}

// Closed entries are returned too, so callers check closed themselves. The pointer goes stale at
// the next Add, which may move the vector.
TestIo::Handle* TestIo::Get(int32_t h) {
  if (h < 1 || static_cast<size_t>(h) > handles_.size()) return nullptr;
  return &handles_[static_cast<size_t>(h) - 1];
}

int32_t TestIo::Add(Handle h) {
  handles_.push_back(std::move(h));
  // The size after the push is the new number: with the reserved entry in place, the first open
  // gets 2.
  return static_cast<int32_t>(handles_.size());
}

int32_t TestIo::DoOpen(const char* path, uint16_t type, uint16_t flags, bool create) {
  std::string p = path ? path : "";
  // Logged before the failure switch, so an open that fails still shows in the events.
  events.push_back(std::string(create ? "creat " : "open ") + p);
  if (!failOpenPath.empty() && p == failOpenPath) return -1;
  Handle h;
  h.path = p;
  h.type = type;
  // O_RDONLY is zero on POSIX systems and has no bit to test, hence the comparison under the
  // access mask.
  h.input = !create && (flags & O_ACCMODE) == O_RDONLY;
  // Looked up before the type is judged, so an image is served whatever type the caller names. The
  // handle gets its own copy.
  if (auto it = mapImages.find(p); it != mapImages.end()) {
    h.memory = true;
    h.data = it->second;
    return Add(std::move(h));
  }
  if (IsMemoryType(type)) {
    h.memory = true;
    if (h.input && type == 4 && echoNext_ < echoInputs.size()) h.data = echoInputs[echoNext_++];
    if (h.input && type != 4) {
      auto& bursts = adapterBursts[p];
      size_t& next = adapterNext_[p];
      if (next < bursts.size()) h.data = bursts[next++];
      // True once no piece is left after this one: with two pieces the open loads the first and
      // leaves it false, and EndBurst loads the second and sets it.
      h.endOfData = next >= bursts.size();
    }
    return Add(std::move(h));
  }
  int oflags = create ? (O_RDWR | O_CREAT | O_TRUNC) : flags;
  h.fd = ::open(p.c_str(), oflags | O_CLOEXEC, 0666);
  if (h.fd < 0) return -1;
  return Add(std::move(h));
}

int32_t TestIo::Open(TavrIOState* st, const char* path, uint16_t type, uint16_t flags) {
  return Self(st).DoOpen(path, type, flags, false);
}

int32_t TestIo::Creat(TavrIOState* st, const char* path, uint16_t type, uint16_t flags) {
  return Self(st).DoOpen(path, type, flags, true);
}

int32_t TestIo::Seek(TavrIOState* st, int32_t hn, uint32_t offset, int32_t whence) {
  Handle* h = Self(st).Get(hn);
  if (!h || h->closed) return -1;
  if (!h->memory) return static_cast<int32_t>(::lseek(h->fd, offset, whence));
  size_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? h->pos : h->data.size();
  // The clamp keeps pos within the data, which the unsigned subtraction in Read relies on.
  h->pos = std::min(h->data.size(), base + offset);
  return static_cast<int32_t>(h->pos);
}

int32_t TestIo::Read(TavrIOState* st, int32_t hn, void* buf, uint32_t len) {
  Handle* h = Self(st).Get(hn);
  if (!h || h->closed) return -1;
  if (!h->memory) {
    ssize_t n = ::read(h->fd, buf, len);
    if (n == 0) h->endOfData = true;
    return static_cast<int32_t>(n);
  }
  size_t n = std::min<size_t>(len, h->data.size() - h->pos);
  std::memcpy(buf, h->data.data() + h->pos, n);
  h->pos += n;
  return static_cast<int32_t>(n);
}

int32_t TestIo::Write(TavrIOState* st, int32_t hn, const void* data, uint32_t len) {
  TestIo& self = Self(st);
  Handle* h = self.Get(hn);
  if (!h || h->closed) return -1;
  if (!self.failWritePath.empty() && h->path == self.failWritePath) return -1;
  if (h->memory) {
    // Memory writes append at the end; pos plays no part.
    h->data.append(static_cast<const char*>(data), len);
    return static_cast<int32_t>(len);
  }
  return static_cast<int32_t>(::write(h->fd, data, len));
}

int32_t TestIo::Close(TavrIOState* st, int32_t hn, int32_t) {
  TestIo& self = Self(st);
  Handle* h = self.Get(hn);
  if (!h) return -1;
  self.events.push_back("close " + h->path);
  if (h->closed) {
    ++self.doubleCloses_;
    return -1;
  }
  h->closed = true;
  // Added rather than assigned, so outputs written to one path through several handles join in the
  // order of their closes.
  if (h->memory && !h->input) self.memoryOutputs[h->path] += h->data;
  if (h->fd >= 0) ::close(h->fd);
  // Forgetting the descriptor keeps the destructor from closing a number the system may have
  // reused.
  h->fd = -1;
  return 0;
}

int32_t TestIo::EndCard(TavrIOState* st, int32_t hn, uint32_t bytes, int32_t cut, uint16_t status) {
  TestIo& self = Self(st);
  Handle* h = self.Get(hn);
  if (!h) return -1;
  self.events.push_back("endcard " + h->path);
  self.endCards.push_back({h->path, bytes, cut, status});
  // For a plain file endOfData is set by a read that returned 0; for an adapter input it is
  // already set while the last piece is loaded.
  return h->input && h->endOfData ? 1 : 0;
}

int32_t TestIo::EndBurst(TavrIOState* st, int32_t status, int32_t flag) {
  TestIo& self = Self(st);
  self.events.push_back("endburst " + std::to_string(status) + " " + std::to_string(flag));
  // Adapter inputs get their next piece, as a fetch for the next burst would.
  for (auto& h : self.handles_) {
    // The count test comes before the lookups with [], so a path without declared pieces gets no
    // entry and its handle keeps its data and position.
    if (!h.memory || !h.input || h.type == 4 || h.closed || !self.adapterBursts.count(h.path)) continue;
    auto& bursts = self.adapterBursts[h.path];
    size_t& next = self.adapterNext_[h.path];
    h.data = next < bursts.size() ? bursts[next++] : std::string();
    h.pos = 0;
    h.endOfData = next >= bursts.size();
  }
  return self.endBurstAnswer;
}

// The mutex is not recursive: a thread must call Lcs before it calls Ecs again.
void TestIo::Ecs() { gIoSection.lock(); }
void TestIo::Lcs() { gIoSection.unlock(); }

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "coreapi-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp rewrites the X's in place, so it needs a writable, terminated buffer. On failure path_
  // stays empty and the destructor removes nothing.
  if (::mkdtemp(buf.data())) path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace qrx::coreapi::test
