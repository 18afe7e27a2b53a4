// Streamed outputs (see stream_burst.h).
#include "stream_burst.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "platform/coreapi.h"

namespace qrx::coreapi {

bool IsStreamable(const Expr& e) {
  switch (e.kind) {
    case ExprKind::Literal:
    case ExprKind::Input:
      return true;
    case ExprKind::Upper:
      return IsStreamable(e.args[0]);
    case ExprKind::Warn:
      return IsStreamable(e.args[0]);
    case ExprKind::Concat:
      return std::all_of(e.args.begin(), e.args.end(), [](const Expr& a) { return IsStreamable(a); });
    default:
      return false;
  }
}

namespace {

class Streamer {
 public:
  Streamer(EngineIo& io, std::vector<InputReader>& inputs, const StreamTargets& t)
      : io_(io), inputs_(inputs), t_(t), buffer_(Borrow()) {
    result_.outBytes.assign(t.outputs.size(), 0);
  }
  ~Streamer() {
    if (buffer_ == threadBuffer.get()) threadBufferBusy = false;
  }

  StreamResult Run() {
    for (size_t o = 0; o < t_.rules.size() && !result_.failure; ++o)
      Emit(*t_.rules[o], o, false);
    // Inputs no rule used are still read once: their work files and their
    // record counts must be right.
    for (size_t i = 0; i < inputs_.size() && !result_.failure; ++i)
      if (!inputs_[i].Streamed()) Pump(i, nullptr, false);
    return std::move(result_);
  }

 private:
  static constexpr uint32_t kChunk = kStreamChunk;

  // Each thread keeps one read buffer for its runs (allocating and clearing
  // a megabyte per run would cost more than a small file's whole run); a run
  // that starts while the thread's buffer is in use gets one of its own.
  static thread_local std::unique_ptr<char[]> threadBuffer;
  static thread_local bool threadBufferBusy;
  std::unique_ptr<char[]> own_;

  char* Borrow() {
    if (threadBufferBusy) {
      own_ = std::make_unique_for_overwrite<char[]>(kChunk);
      return own_.get();
    }
    if (!threadBuffer) threadBuffer = std::make_unique_for_overwrite<char[]>(kChunk);
    threadBufferBusy = true;
    return threadBuffer.get();
  }

  void Fail(uint16_t code) {
    if (!result_.failure) result_.failure = code;
  }

  bool Write(size_t o, const char* p, size_t n) {
    if (n == 0) return true;
    if (!io_.WriteAll(t_.outputs[o], p, n)) {
      Fail(COREAPI_RC_DISK_WRITE_ERROR);
      return false;
    }
    result_.outBytes[o] += n;
    return true;
  }

  void Emit(const Expr& e, size_t o, bool upper) {
    switch (e.kind) {
      case ExprKind::Literal: {
        if (!upper) {
          Write(o, e.text.data(), e.text.size());
          return;
        }
        std::string text = e.text;
        Upcase(text.data(), text.size());
        Write(o, text.data(), text.size());
        return;
      }
      case ExprKind::Input:
        Pump(static_cast<size_t>(e.number - 1), &o, upper);
        return;
      case ExprKind::Upper:
        Emit(e.args[0], o, true);
        return;
      case ExprKind::Warn:
        if (!result_.warning) result_.warning = static_cast<uint16_t>(e.number);
        Emit(e.args[0], o, upper);
        return;
      case ExprKind::Concat:
        for (const Expr& a : e.args) {
          if (result_.failure) return;
          Emit(a, o, upper);
        }
        return;
      default:
        Fail(COREAPI_RC_INTERNAL_ERROR);  // IsStreamable keeps these out
    }
  }

  static void Upcase(char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[i])));
  }

  // Reads input i from its start, to output *o (when given) and, on its first
  // reading, to its work file and its record count.
  void Pump(size_t i, const size_t* o, bool upper) {
    InputReader& in = inputs_[i];
    bool first = !in.Streamed();
    if (!first && io_.Seek(in.Handle(), 0, SEEK_SET) < 0) return Fail(COREAPI_RC_READ_INPUT_FAILED);
    int32_t work = first && i < t_.workFiles.size() ? t_.workFiles[i] : -1;
    if (first) in.BeginStream();
    for (;;) {
      int32_t n = io_.Read(in.Handle(), buffer_, kChunk);
      if (n < 0) return Fail(COREAPI_RC_READ_INPUT_FAILED);
      if (n == 0) break;
      size_t len = static_cast<size_t>(n);
      if (first) {
        if (!in.CountStreamed(buffer_, len)) return Fail(COREAPI_RC_READ_INPUT_FAILED);
        if (work > 0 && !io_.WriteAll(work, buffer_, len)) return Fail(COREAPI_RC_DISK_WRITE_ERROR);
      }
      if (o == nullptr) continue;
      if (upper) Upcase(buffer_, len);
      if (!Write(*o, buffer_, len)) return;
    }
    if (first) in.EndStream();
  }

  EngineIo& io_;
  std::vector<InputReader>& inputs_;
  const StreamTargets& t_;
  char* buffer_;
  StreamResult result_;
};

thread_local std::unique_ptr<char[]> Streamer::threadBuffer;
thread_local bool Streamer::threadBufferBusy = false;

}  // namespace

StreamResult StreamOutputs(EngineIo& io, std::vector<InputReader>& inputs,
                           const StreamTargets& targets) {
  return Streamer(io, inputs, targets).Run();
}

}  // namespace qrx::coreapi
