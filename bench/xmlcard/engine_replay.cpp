// Recording and replay of the engine's report calls: see engine_replay.h.
#include "engine_replay.h"

namespace xmlbench {

namespace {
// Swaps four callback pointers in an instance's parser block for static wrappers that log each
// call and pass it on, then issues the logged calls through the saved pointers. Value bytes are
// captured late: onValue remembers the record it handed out, and onEnd copies its contents into
// values_. The wrappers reach the recorder through active_, so one recorder records at a time, and
// restore comes before replay.
template <typename T>
T peek(const void* base, size_t ofs) {
  T v;
  std::memcpy(&v, static_cast<const char*>(base) + ofs, sizeof v);
  return v;
}
template <typename T>
void poke(void* base, size_t ofs, T v) {
  std::memcpy(static_cast<char*>(base) + ofs, &v, sizeof v);
}
// The engine's value record: +4 length, +8 flags, +16 data.
constexpr size_t kRecLength = 4, kRecFlags = 8, kRecData = 16;
}  // namespace

EngineReplay* EngineReplay::active_ = nullptr;

void EngineReplay::install(CoreXmlInstance* inst) {
  block_ = static_cast<char*>(CoreXmlInstanceParserInfo(inst)) + kCallbacks;
  // The engine's pointers are read before they are overwritten. A second install without a restore
  // between would save the wrappers, and each would then call itself without end.
  simple_ = peek<Simple>(block_, kSimple);
  begin_ = peek<Begin>(block_, kBegin);
  value_ = peek<Value>(block_, kValue);
  end_ = peek<End>(block_, kEnd);
  poke<Simple>(block_, kSimple, &onSimple);
  poke<Begin>(block_, kBegin, &onBegin);
  poke<Value>(block_, kValue, &onValue);
  poke<End>(block_, kEnd, &onEnd);
  calls_.clear();
  values_.clear();
  pendingRecord_ = nullptr;
  active_ = this;
}

void EngineReplay::restore() {
  if (!block_) return;
  poke<Simple>(block_, kSimple, simple_);
  poke<Begin>(block_, kBegin, begin_);
  poke<Value>(block_, kValue, value_);
  poke<End>(block_, kEnd, end_);
  active_ = nullptr;
}

void EngineReplay::onSimple(void* h, uint16_t type, uint32_t ofs, uint32_t len) {
  active_->calls_.push_back({kItem, 0, type, ofs, len, 0, 0, 0, 0});
  active_->simple_(h, type, ofs, len);
}

int32_t EngineReplay::onBegin(void* h, uint16_t type, uint32_t ofs, uint32_t count) {
  active_->calls_.push_back({kBeginObj, 0, type, ofs, count, 0, 0, 0, 0});
  return active_->begin_(h, type, ofs, count);
}

void* EngineReplay::onValue(void* h, const char* text, int32_t zero, uint32_t len, uint8_t flag, int32_t ctx) {
  (void)zero;
  active_->calls_.push_back({kValueRec, flag, 0, len, 0, ctx, 0, 0, 0});
  active_->pendingRecord_ = active_->value_(h, text, 0, len, flag, ctx);
  active_->pendingRoom_ = len;
  return active_->pendingRecord_;
}

// What the layer wrote into the last value record is in place by its end.
void EngineReplay::onEnd(void* h, int32_t id, uint32_t len, int32_t one) {
  EngineReplay& r = *active_;
  Call c{kEndObj, 0, 0, uint32_t(id), len, one, 0, 0, 0};
  if (void* rec = r.pendingRecord_) {
    // An offset rather than a pointer, because values_ may move as it grows. With 10 bytes held
    // and a 4-byte value, valueAt is 10 and valueLen 4.
    c.valueAt = uint32_t(r.values_.size());
    c.valueLen = peek<uint32_t>(rec, kRecLength);
    c.valueFlags = peek<uint8_t>(rec, kRecFlags);
    // The record holds what was asked for at most.
    const uint32_t n = c.valueLen < r.pendingRoom_ ? c.valueLen : r.pendingRoom_;
    if (const char* d = peek<const char*>(rec, kRecData)) r.values_.append(d, n);
    // Taken from what was appended, so a record without data gets 0.
    c.valueLen = uint32_t(r.values_.size()) - c.valueAt;
    c.flag = 1;
    r.pendingRecord_ = nullptr;
  }
  r.calls_.push_back(c);
  r.end_(h, id, len, one);
}

void EngineReplay::replay(CoreXmlInstance* inst) const {
  void* h = static_cast<char*>(CoreXmlInstanceParserInfo(inst)) + 16;  // the data handle
  void* rec = nullptr;
  for (const Call& c : calls_) {
    switch (c.kind) {
      case kItem: simple_(h, c.type, c.a, c.b); break;
      // The id returned here is dropped. Ends pass the recorded ids, so the instance must number
      // its objects as it did while recording.
      case kBeginObj: begin_(h, c.type, c.a, c.b); break;
      case kValueRec: rec = value_(h, nullptr, 0, c.a, c.flag, c.c); break;
      case kEndObj:
        // For an end, flag means that a value record was pending; its contents go in before end_
        // runs, as in the recording.
        if (c.flag && rec) {
          poke<uint32_t>(rec, kRecLength, c.valueLen);
          poke<uint8_t>(rec, kRecFlags, c.valueFlags);
          if (char* d = peek<char*>(rec, kRecData)) std::memcpy(d, values_.data() + c.valueAt, c.valueLen);
          rec = nullptr;
        }
        end_(h, int32_t(c.a), c.b, c.c);
        break;
    }
  }
}

}  // namespace xmlbench
