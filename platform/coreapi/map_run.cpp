// One run of a loaded map (see map_run.h). The run keeps all its state here,
// on the caller's stack, so one loaded map serves any number of concurrent
// and nested runs.
#include "map_run.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "engine_io.h"
#include "exit_call.h"
#include "input_reader.h"
#include "journal.h"
#include "stream_burst.h"

namespace qrx::coreapi {

namespace {

std::atomic<uint64_t> gRunIds{0};

std::string CardText(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

// Work-file suffix of the n-th input: 01..99, then 00, then a digit and a
// letter, which covers 360 cards.
std::optional<std::string> WorkSuffix(size_t n) {
  if (n >= 1 && n <= 99) return std::string{char('0' + n / 10), char('0' + n % 10)};
  if (n == 100) return std::string("00");
  if (n > 100 && n <= 360) return std::string{char('0' + (n - 101) / 26), char('A' + (n - 101) % 26)};
  return std::nullopt;
}

bool IsFileKind(uint16_t t) { return !(t == 4 || t == 5 || t == 6 || t >= 100); }

void SleepMs(uint32_t ms) {
  if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class MapRun {
 public:
  explicit MapRun(const RunArgs& a)
      : a_(a), prog_(*a.map->program), io_(a.io, "R" + std::to_string(++gRunIds)) {
    if (prog_.statusFrequency != 0) frequency_ = prog_.statusFrequency;
  }

  uint16_t Execute();

 private:
  uint16_t Code() const { return failure_ ? failure_ : warning_; }
  void Fail(uint16_t code) {
    if (!failure_) failure_ = code;
  }
  void FailWithText(uint16_t code, const std::string& text);

  uint16_t OpenCards();
  int32_t OpenOutput(const CARDINFO& c, const std::string& path);
  void OpenTrace();
  bool RunBurst(int burst);
  void ReadInputs(int burst);
  bool OpenWorkFiles();
  void WriteWorkFiles(int burst);
  bool CanStream() const;
  void StreamBurst();
  void BuildBurstInMemory(int burst);  // after ReadInputs
  bool BurstInputsDry() const;
  void BuildOutputs();
  void WriteOutputs();
  bool EndCards();
  void CloseAll();

  std::optional<std::string> Eval(const Expr& e);
  std::optional<std::string> EvalExit(const Expr& e);
  std::optional<std::string> EvalSlow(const Expr& e);
  bool Status(const char* text, bool inputPhase, uint32_t last);
  bool PhaseStatus(bool inputPhase);

  void Trace(uint8_t flag, const std::string& line);
  void TraceBurst(int burst);
  void AuditBurst(int burst);

  const RunArgs& a_;
  const MapProgram& prog_;
  EngineIo io_;
  std::vector<InputReader> inputs_;
  std::vector<int32_t> outputs_;       // handles of the output cards
  std::vector<std::string> outData_;   // this burst's output data
  std::vector<uint32_t> outWritten_;   // bytes of it written this burst
  std::vector<uint64_t> outBytes_;     // bytes built for it this burst
  bool stream_ = false;                // outputs built as a stream
  std::vector<int32_t> workHandles_;
  int32_t trace_ = -1;
  uint16_t failure_ = 0;
  uint16_t warning_ = 0;
  int bursts_ = 0;
  uint32_t frequency_ = 1;
  uint64_t recordsAtStatus_ = 0;  // records read at the last phase call
  uint64_t recordsRead_ = 0;
  uint64_t bytesBuilt_ = 0;
  size_t built_ = 0;  // outputs of this burst built so far
};

void MapRun::FailWithText(uint16_t code, const std::string& text) {
  if (failure_) return;
  failure_ = code;
  // Only a code-30 run hands a text back; the caller frees it.
  if (code != 30 || !a_.result || text.empty()) return;
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) return;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  a_.result->lpText = copy;
  a_.result->dwLen = static_cast<uint32_t>(text.size());
}

int32_t MapRun::OpenOutput(const CARDINFO& c, const std::string& path) {
  if ((c.byCardFlags & CARD_FLAG_APPEND) && IsFileKind(c.wAdapterType))
    return io_.Open(path, c.wAdapterType, O_WRONLY | O_CREAT | O_APPEND);
  return io_.Creat(path, c.wAdapterType, O_RDWR);
}

uint16_t MapRun::OpenCards() {
  for (size_t i = 0; i < a_.cardCount; ++i) {
    const CARDINFO& c = a_.cards[i];
    const MapCard& card = prog_.cards[i];
    std::string path = CardText(c.szResource, sizeof c.szResource);
    // A card that cannot be opened fails; the map goes on without it only
    // when it can do without the card (its handle stays 0: no data in, none
    // out, never ended or closed).
    if (card.input) {
      int32_t h = io_.Open(path, c.wAdapterType, O_RDONLY);
      if (h < 1 && !card.optional) return COREAPI_RC_OPEN_INPUT_FAILED;
      inputs_.emplace_back(std::max(h, 0), c.wAdapterType, c.bIntegral != 0, c.dwFetchUnit, card.terminator);
    } else {
      int32_t h = OpenOutput(c, path);
      if (h < 1 && !card.optional) return COREAPI_RC_OPEN_OUTPUT_FAILED;
      outputs_.push_back(std::max(h, 0));
    }
  }
  outData_.resize(outputs_.size());
  outWritten_.resize(outputs_.size());
  outBytes_.resize(outputs_.size());
  return 0;
}

void MapRun::OpenTrace() {
  if (!a_.tracePath || !*a_.tracePath || !a_.traceFlags) return;
  // Appends, so a banner the runtime wrote first is kept.
  trace_ = io_.Open(a_.tracePath, TAVRIO_TRACE_FILE, O_WRONLY | O_CREAT | O_APPEND);
  if (trace_ < 1) trace_ = -1;
  Trace(0xff, "Map " + a_.map->path + " started with " + std::to_string(a_.cardCount) + " cards\n");
  size_t breakPoints = 0;
  {
    std::lock_guard<std::mutex> lock(a_.map->breakMutex);
    breakPoints = a_.map->breakPoints.size();
  }
  // Break points are accepted and listed; this engine does not stop on them.
  if (breakPoints) Trace(0xff, "Break points recorded: " + std::to_string(breakPoints) + "\n");
}

void MapRun::Trace(uint8_t flag, const std::string& line) {
  if (trace_ > 0 && (flag == 0xff || (a_.traceFlags & flag))) io_.WriteAll(trace_, line);
}

void MapRun::TraceBurst(int burst) {
  if (trace_ < 1) return;
  std::string b = std::to_string(burst + 1);
  for (size_t i = 0; i < inputs_.size(); ++i)
    if (!a_.traceInCard || a_.traceInCard == i + 1)
      Trace(MOB_TRACE_INPUTS, "Burst " + b + " input " + std::to_string(i + 1) + ": " +
                                std::to_string(inputs_[i].Records()) + " records, " +
                                std::to_string(inputs_[i].Size()) + " bytes\n");
  for (size_t i = 0; i < outData_.size(); ++i)
    if (!a_.traceOutCard || a_.traceOutCard == i + 1)
      Trace(MOB_TRACE_OUTPUTS, "Burst " + b + " output " + std::to_string(i + 1) + ": " +
                                 std::to_string(outBytes_[i]) + " bytes\n");
}

// The engine's data audit of one burst, written between the runtime's burst
// header and burst status.
void MapRun::AuditBurst(int burst) {
  if (a_.audit < 1) return;
  std::string text;
  for (size_t i = 0; i < inputs_.size(); ++i)
    text += "<DataAudit burst=\"" + std::to_string(burst + 1) + "\" card=\"" + std::to_string(i + 1) +
            "\" side=\"input\" records=\"" + std::to_string(inputs_[i].Records()) + "\" bytes=\"" +
            std::to_string(inputs_[i].Size()) + "\"/>\n";
  for (size_t i = 0; i < outData_.size(); ++i)
    text += "<DataAudit burst=\"" + std::to_string(burst + 1) + "\" card=\"" + std::to_string(i + 1) +
            "\" side=\"output\" bytes=\"" + std::to_string(outBytes_[i]) + "\"/>\n";
  io_.WriteAll(a_.audit, text);
}

bool MapRun::Status(const char* text, bool inputPhase, uint32_t last) {
  LPFNTAVRSTATUS proc = a_.map->statusProc;
  if (!proc) return true;
  TavrMapStatus rec{};
  rec.dwInputValue = rec.dwObjectsFound = static_cast<uint32_t>(recordsRead_);
  rec.dwOutputValue = static_cast<uint32_t>(bytesBuilt_);
  rec.dwObjectsBuilt = static_cast<uint32_t>(built_);
  rec.dwBursts = static_cast<uint32_t>(bursts_);
  rec.dwFrequency = frequency_;
  rec.dwPhase = inputPhase ? 1 : 0;
  rec.dwLast = last;
  std::string t = text ? text : "";
  int32_t r = proc(io_.State(), text ? t.data() : nullptr, &rec);
  if (rec.dwFrequency) frequency_ = rec.dwFrequency;  // the procedure may tune it
  if (JournalOn())
    JournalWrite(io_.Who() + " status phase=" + std::to_string(rec.dwPhase) +
                 " text=" + JournalQuote(t) + " -> " + std::to_string(r));
  if (r == 0) Fail(COREAPI_RC_USER_ABORTED);
  return r != 0;
}

// The call at a burst's phase: always, or with a status frequency of the
// map's own once that many input records came since the last such call (a
// small map then may never call it).
bool MapRun::PhaseStatus(bool inputPhase) {
  if (prog_.statusFrequency != 0) {
    if (recordsRead_ - recordsAtStatus_ < frequency_) return true;
    recordsAtStatus_ = recordsRead_;
  }
  return Status(nullptr, inputPhase, 0);
}

void MapRun::ReadInputs(int burst) {
  for (auto& in : inputs_) {
    if (!in.ReadBurst(io_, burst)) return Fail(COREAPI_RC_READ_INPUT_FAILED);
    if (burst == 0 || in.GetMode() != InputReader::Mode::Whole) recordsRead_ += in.Records();
  }
}

bool MapRun::OpenWorkFiles() {
  if (!a_.workPrefix) return true;
  for (size_t i = 0; i < inputs_.size(); ++i) {
    auto suffix = WorkSuffix(i + 1);
    if (!suffix) break;
    int32_t h = io_.Creat(std::string(a_.workPrefix) + "I" + *suffix, TAVRIO_WORK_FILE, O_RDWR);
    if (h < 1) {
      Fail(COREAPI_RC_OPEN_WORK_FAILED);
      return false;
    }
    workHandles_.push_back(h);
  }
  return true;
}

void MapRun::WriteWorkFiles(int burst) {
  if (!a_.workPrefix) return;
  if (burst == 0 && !OpenWorkFiles()) return;
  for (size_t i = 0; i < workHandles_.size(); ++i) {
    // Whole inputs go to their work file once; burst inputs burst by burst.
    if (burst > 0 && inputs_[i].GetMode() == InputReader::Mode::Whole) continue;
    if (!io_.WriteAll(workHandles_[i], inputs_[i].Data())) return Fail(COREAPI_RC_DISK_WRITE_ERROR);
  }
}

void MapRun::BuildOutputs() {
  size_t o = 0;
  for (const MapCard& card : prog_.cards) {
    if (card.input) continue;
    built_ = o;  // a status call inside the rule tells which output is built
    auto v = Eval(card.rule);
    if (!v) return;
    bytesBuilt_ += v->size();
    outData_[o++] = std::move(*v);
  }
  built_ = o;
}

void MapRun::WriteOutputs() {
  for (size_t i = 0; i < outputs_.size(); ++i) {
    outBytes_[i] = outData_[i].size();
    if (outputs_[i] == 0) continue;  // not opened: its data goes nowhere
    if (!outData_[i].empty() && !io_.WriteAll(outputs_[i], outData_[i]))
      return Fail(COREAPI_RC_DISK_WRITE_ERROR);
    outWritten_[i] = static_cast<uint32_t>(outData_[i].size());
  }
}

// A run streams when its single burst needs no input in memory: every input
// a plain file read whole, every output a plain file built from a rule that
// can be built piece by piece.
bool MapRun::CanStream() const {
  auto plainFile = [](uint16_t t) { return t == TAVRIO_CARD_FILE || t == TAVRIO_NOLOCK_FILE; };
  size_t o = 0;
  for (size_t i = 0; i < a_.cardCount; ++i) {
    const CARDINFO& c = a_.cards[i];
    const MapCard& card = prog_.cards[i];
    if (!plainFile(c.wAdapterType)) return false;
    if (card.input) continue;
    if (!IsStreamable(card.rule)) return false;
    ++o;
  }
  for (const InputReader& in : inputs_)
    if (in.GetMode() != InputReader::Mode::Whole || in.Handle() == 0) return false;
  if (std::find(outputs_.begin(), outputs_.end(), 0) != outputs_.end()) return false;
  return o == outputs_.size();
}

void MapRun::StreamBurst() {
  if (!OpenWorkFiles()) return;
  if (!PhaseStatus(true)) return;
  StreamTargets targets;
  for (const MapCard& card : prog_.cards)
    if (!card.input) targets.rules.push_back(&card.rule);
  targets.outputs = outputs_;
  targets.workFiles = workHandles_;
  StreamResult r = StreamOutputs(io_, inputs_, targets);
  for (const InputReader& in : inputs_) recordsRead_ += in.Records();
  for (size_t i = 0; i < outputs_.size(); ++i) {
    outBytes_[i] = r.outBytes[i];
    outWritten_[i] = static_cast<uint32_t>(std::min<uint64_t>(r.outBytes[i], UINT32_MAX));
    bytesBuilt_ += r.outBytes[i];
  }
  if (r.warning && !warning_) warning_ = r.warning;
  if (r.failure) return Fail(r.failure);
  built_ = outputs_.size();
  PhaseStatus(false);
}

// Ends every card once, inputs first; true when an adapter input says more
// bursts follow.
bool MapRun::EndCards() {
  uint16_t status = Code();
  for (auto& in : inputs_) {
    if (in.Handle() == 0) continue;
    int32_t r = io_.EndCard(in.Handle(), in.BytesUsed(), in.Cut(), status);
    if (r < 0) Fail(COREAPI_RC_READ_INPUT_FAILED);
    in.AfterEndCard(r);
  }
  for (size_t i = 0; i < outputs_.size(); ++i) {
    if (outputs_[i] == 0) continue;
    // A failed burst ends its outputs with what actually reached them.
    if (io_.EndCard(outputs_[i], outWritten_[i], 0, status) < 0) Fail(COREAPI_RC_BUILD_OUTPUT_FAILED);
  }
  for (const auto& in : inputs_)
    if (in.HasMore()) return true;
  return false;
}

// After the first burst, a burst whose burst inputs all came back empty and
// at their end is no burst: the inputs ran dry at its read (an adapter
// learns that it has no more only when a fetch finds nothing), so the map
// ends there. Empty data that is not the end (an empty message) is a burst.
bool MapRun::BurstInputsDry() const {
  bool any = false;
  for (const InputReader& in : inputs_) {
    if (in.GetMode() == InputReader::Mode::Whole) continue;
    if (in.Size() != 0 || !in.AtEnd()) return false;
    any = true;
  }
  return any;
}

void MapRun::BuildBurstInMemory(int burst) {
  if (!failure_) WriteWorkFiles(burst);
  if (!failure_) PhaseStatus(true);
  if (!failure_) BuildOutputs();
  if (!failure_) WriteOutputs();
  if (!failure_) PhaseStatus(false);
}

bool MapRun::RunBurst(int burst) {
  SleepMs(BurstDelayMs());
  for (auto& d : outData_) d.clear();
  built_ = 0;
  std::fill(outWritten_.begin(), outWritten_.end(), 0u);
  std::fill(outBytes_.begin(), outBytes_.end(), 0u);
  if (stream_) {
    StreamBurst();
  } else {
    ReadInputs(burst);
    if (!failure_ && burst > 0 && BurstInputsDry()) return false;
    BuildBurstInMemory(burst);
  }
  TraceBurst(burst);
  AuditBurst(burst);
  bool more = EndCards() && !failure_;
  int32_t r = io_.EndBurst(Code(), more ? 0 : 1);
  ++bursts_;
  if (r != 0) Fail(static_cast<uint16_t>(r));
  return more && !failure_;
}

void MapRun::CloseAll() {
  for (auto& in : inputs_)
    if (in.Handle() != 0) io_.Close(in.Handle(), 0);
  for (int32_t h : outputs_)
    if (h != 0) io_.Close(h, 0);
  for (int32_t h : workHandles_) io_.Close(h, 0);
  if (trace_ > 0) io_.Close(trace_, 0);
  trace_ = -1;
}

std::optional<std::string> MapRun::EvalExit(const Expr& e) {
  std::vector<std::string> values;
  for (const Expr& arg : e.args) {
    auto v = Eval(arg);
    if (!v) return std::nullopt;
    values.push_back(std::move(*v));
  }
  ExitOutcome out = CallExit(a_.map->exitProc, io_, a_.map->path, e, values, a_.map->program->xmlDeclaration);
  if (!out.ok) {
    FailWithText(COREAPI_RC_FAIL_FUNCTION, out.error);
    return std::nullopt;
  }
  // A validator passes its data through; its own text is only a report.
  if (e.kind == ExprKind::Validate) return values.empty() ? std::string() : values[0];
  return std::move(out.data);
}

std::optional<std::string> MapRun::EvalSlow(const Expr& e) {
  for (int64_t i = 0; i < e.number; ++i) {
    std::string text = "step " + std::to_string(i + 1) + " of " + std::to_string(e.number);
    if (!Status(text.c_str(), false, 0)) return std::nullopt;
    SleepMs(static_cast<uint32_t>(e.number2));
  }
  return Eval(e.args[0]);
}

std::optional<std::string> MapRun::Eval(const Expr& e) {
  switch (e.kind) {
    case ExprKind::Literal: return e.text;
    case ExprKind::Input: return inputs_[static_cast<size_t>(e.number - 1)].Data();
    case ExprKind::Upper: {
      auto v = Eval(e.args[0]);
      if (v) for (char& c : *v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return v;
    }
    case ExprKind::Concat: {
      std::string out;
      for (const Expr& arg : e.args) {
        auto v = Eval(arg);
        if (!v) return std::nullopt;
        out += *v;
      }
      return out;
    }
    case ExprKind::Fail:
      FailWithText(static_cast<uint16_t>(e.number), e.text);
      return std::nullopt;
    case ExprKind::Warn:
      if (!warning_) warning_ = static_cast<uint16_t>(e.number);
      return Eval(e.args[0]);
    case ExprKind::Slow: return EvalSlow(e);
    case ExprKind::XmlItem:
    case ExprKind::XmlFrom: return Eval(e.args[0]);  // its data; xml() names its type or card
    default: return EvalExit(e);
  }
}

uint16_t MapRun::Execute() {
  if (a_.result) *a_.result = TavrMapResult{nullptr, 0};
  if (!io_.CanRun()) return COREAPI_RC_INTERNAL_ERROR;
  if (a_.cardCount != prog_.cards.size()) return COREAPI_RC_BAD_CARD_NUMBER;
  io_.Enter();  // the engine's process-wide counters
  CountRun();
  io_.Leave();
  if (JournalOn()) JournalWrite(io_.Who() + " begin map=" + JournalQuote(a_.map->path));
  OpenTrace();
  if (uint16_t rc = OpenCards()) Fail(rc);
  stream_ = !failure_ && CanStream();
  for (int burst = 0; !failure_; ++burst)
    if (!RunBurst(burst)) break;
  Trace(MOB_TRACE_SUMMARY, "Map ended with code " + std::to_string(Code()) + " after " +
                               std::to_string(bursts_) + " bursts\n");
  CloseAll();
  if (JournalOn()) JournalWrite(io_.Who() + " end rc=" + std::to_string(Code()));
  return Code();
}

}  // namespace

uint16_t ExecuteRun(const RunArgs& args) {
  MapRun run(args);
  return run.Execute();
}

}  // namespace qrx::coreapi
