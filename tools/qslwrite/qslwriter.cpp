// Builds launcher system files byte by byte at the documented offsets.
#include "tools/qslwrite/qslwriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "sysio/atomic_write.h"

namespace qrx::qsl {
namespace {

// Sixteen characters plus the literal's own terminating zero, so the array holds 17 bytes;
// LooksLikeQslFile compares sizeof minus 1 and leaves that zero out.
constexpr char kMagic[] = "TAVRINEX___LFH__";
constexpr uint32_t kEtFull = 1628;    // version-25 watch record
constexpr uint32_t kExecSize = 1224;

// A fixed-size record image with little-endian writers.
class Image {
 public:
  // The buffer starts as zeros, and the records rely on it: bytes that nothing writes, and the end
  // of a cut text, are zero only because of this.
  Image(uint32_t size, bool unterminated)
      : bytes_(size, 0), unterminated_(unterminated) {}
  void U8(uint32_t at, uint8_t v) { bytes_.at(at) = v; }
  void U16(uint32_t at, uint16_t v) {
    // Low byte first whatever the host's order: 0x0102 is stored as 02 01. The at() call throws
    // for an offset outside the image.
    for (int i = 0; i < 2; ++i) bytes_.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
  }
  void U32(uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
  }
  void I32(uint32_t at, int32_t v) { U32(at, static_cast<uint32_t>(v)); }
  // A text in a field of `width` bytes: cut to width - 1 and zero-ended, or
  // (fault switch) filled to the full width with no zero at all.
  void Text(uint32_t at, uint32_t width, const std::string& s) {
    // For a width of 262 a 300-character text keeps 261 characters, or 262 with the switch on. No
    // zero is written here; the last byte still holds the one from the constructor. The iterators
    // are not checked, so at + width must lie inside the image.
    size_t n = std::min<size_t>(s.size(), unterminated_ ? width : width - 1);
    std::copy_n(s.data(), n, bytes_.begin() + at);
    if (unterminated_) std::fill_n(bytes_.begin() + at + n, width - n, 'x');
  }
  void Raw(uint32_t at, const std::vector<uint8_t>& v) {
    if (at + v.size() <= bytes_.size()) std::copy(v.begin(), v.end(), bytes_.begin() + at);
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  bool unterminated_;
};

// Takes 34 bytes from `at`; in the watch record these are 360 to 393, and the two bytes before the
// execution settings at 396 stay zero.
void PutTime(Image& im, uint32_t at, const TimeTrigger& t) {
  im.U32(at + 0, t.omitHours);
  im.I32(at + 4, t.skipIfBusy);
  im.I32(at + 8, t.on);
  im.U32(at + 12, t.options);
  im.U16(at + 16, t.interval);
  im.U16(at + 18, t.unit);
  for (int i = 0; i < 3; ++i) im.U16(at + 20 + 2 * i, t.delay[i]);
  for (int i = 0; i < 3; ++i) im.U16(at + 26 + 2 * i, t.onThe[i]);
  im.U16(at + 32, t.omitDays);
}

void PutExec(Image& im, uint32_t at, const ExecSettings& e) {
  im.I32(at + 16, e.workFileMode);
  im.I32(at + 120, e.retryPresent);
  im.U16(at + 150, e.retryCount);
  im.U16(at + 152, e.retrySecs);
  im.Text(at + 160, 260, e.auditLocation);
  im.Text(at + 424, 260, e.traceLocation);
  im.Text(at + 688, 260, e.workDir);
  im.Text(at + 952, 264, e.engineText);
  im.U16(at + 1216, e.word1216);
  im.U16(at + 1218, e.word1218);
  im.U8(at + 1220, e.byte1220);
  for (const auto& [offset, bytes] : e.raw) {
    // Written after the named fields, so a raw block can overwrite them. The limit is the block's
    // end, not the image's, which keeps raw bytes out of the pending limits: 4 bytes at 1220 are
    // taken, 5 are skipped.
    if (offset + bytes.size() <= kExecSize) im.Raw(at + offset, bytes);
  }
}

// The full version-25 image; older versions keep a prefix of it and put
// their pending limits after it.
std::vector<uint8_t> WatchBytes(const Watch& w, uint16_t version, bool unterm) {
  Image im(kEtFull, unterm);
  im.U32(32, w.mapRetries);
  im.U32(36, w.mapRetrySecs);
  im.U32(off::kEtDelay, w.mapDelayMs);
  im.U16(off::kEtExpiry, w.pendingExpiry);
  im.U16(off::kEtExpiryUnit, w.pendingExpiryUnit);
  im.U32(off::kEtFlags, w.watchFlags);
  im.U16(off::kEtInputs, w.inputCount.value_or(static_cast<uint16_t>(w.inputs.size())));
  im.U16(off::kEtOutputs, w.outputCount.value_or(static_cast<uint16_t>(w.outputs.size())));
  im.U16(off::kEtPriority, w.priority);
  im.U16(off::kEtMaxInstances, w.maxInstances);
  im.Text(off::kEtMapFile, 262, w.mapFile);
  im.Text(off::kEtMapName, 34, w.mapName);
  PutTime(im, off::kEtTime, w.tt);
  PutExec(im, off::kEtExec, w.eo);
  std::vector<uint8_t> out = std::move(im.bytes());
  // The shared prefix ends 952 bytes into the execution settings for 22 and 23 (396 + 952 = 1348),
  // so engineText and what follows it are lost there. For 24 it ends at 1616, which keeps word1218
  // and loses byte1220.
  uint32_t keep = version == 22 || version == 23 ? off::kEtHigh23
                  : version == 24               ? off::kEtHigh24
                                                : off::kEtHigh25;
  out.resize(SizesFor(version).watch);
  std::fill(out.begin() + keep, out.end(), 0);
  // A version-22 record ends at 1348, where its prefix ends, so it has no room for the limits. For
  // the others the eight bytes are the last of the record, for example 1348 to 1355 in version 23.
  if (version != 22) {
    Image tail(8, unterm);
    tail.I32(0, w.pendingHigh);
    tail.I32(4, w.pendingLow);
    std::copy(tail.bytes().begin(), tail.bytes().end(), out.begin() + keep);
  }
  return out;
}

bool IsOld(uint16_t version) { return version == 22 || version == 23; }

std::vector<uint8_t> InputBytes(const InputCard& c, uint16_t version, bool unterm) {
  Image im(SizesFor(version).input, unterm);
  im.U32(0, c.retries);
  im.U32(4, c.retrySecs);
  im.U32(8, c.trigger);
  im.U32(12, c.reuseWork);
  im.U32(16, c.rollback);
  im.U16(20, c.deleteMode);
  im.U16(22, c.sourceType);
  if (IsOld(version)) {
    im.Text(24, 262, c.source);
    im.Text(286, 262, c.backup);
    im.I32(548, c.fetchUnit);
    im.I32(552, c.mode);
    im.I32(556, c.warningsFail);
    im.U16(560, c.scope);
    im.U16(562, c.overrideFlags);
    // The version-22 card is 564 bytes long, so a write at 564 would throw; version 23 has four
    // more bytes for these two fields.
    if (version == 23) {
      im.U16(564, c.reserved);
      im.U16(566, c.eValue);
    }
    return std::move(im.bytes());
  }
  // From here the layout serves 24, 25 and unknown versions. The fields end at 2356, the whole of
  // a version-24 card; a version-25 card is 2620 bytes and its last 264 stay zero.
  im.Text(24, 2050, c.source);
  im.Text(2074, 262, c.backup);
  im.I32(2336, c.fetchUnit);
  im.I32(2340, c.mode);
  im.I32(2344, c.warningsFail);
  im.U16(2348, c.scope);
  im.U16(2350, c.overrideFlags);
  im.U16(2352, c.reserved);
  im.U16(2354, c.eValue);
  return std::move(im.bytes());
}

// Same scheme as InputBytes, but the output card has one 32-bit field fewer at the front, so the
// target starts at 20 instead of 24 and the later offsets are each 4 lower.
std::vector<uint8_t> OutputBytes(const OutputCard& c, uint16_t version, bool unterm) {
  Image im(SizesFor(version).output, unterm);
  im.U32(0, c.retries);
  im.U32(4, c.retrySecs);
  im.U32(8, c.append);
  im.U32(12, c.rollback);
  im.U16(16, c.deleteMode);
  im.U16(18, c.targetType);
  if (IsOld(version)) {
    im.Text(20, 262, c.target);
    im.Text(282, 262, c.backup);
    im.I32(544, c.fetchUnit);
    im.I32(548, c.mode);
    im.I32(552, c.warningsFail);
    im.U16(556, c.scope);
    im.U16(558, c.overrideFlags);
    if (version == 23) {
      im.U16(560, c.reserved);
      im.U16(562, c.eValue);
    }
    return std::move(im.bytes());
  }
  im.Text(20, 2050, c.target);
  im.Text(2070, 262, c.backup);
  im.I32(2332, c.fetchUnit);
  im.I32(2336, c.mode);
  im.I32(2340, c.warningsFail);
  im.U16(2344, c.scope);
  im.U16(2346, c.overrideFlags);
  im.U16(2348, c.reserved);
  im.U16(2350, c.eValue);
  return std::move(im.bytes());
}

// The section's body: each watch's prefix, record and cards.
std::vector<uint8_t> BodyBytes(const Section& s, bool unterm) {
  std::vector<uint8_t> body;
  for (const Watch& w : s.watches) {
    Image prefix(kWatchPrefix, unterm);
    prefix.U32(0, w.prefix);
    auto append = [&](const std::vector<uint8_t>& v) {
      body.insert(body.end(), v.begin(), v.end());
    };
    append(prefix.bytes());
    append(WatchBytes(w, s.version, unterm));
    for (const InputCard& c : w.inputs) append(InputBytes(c, s.version, unterm));
    for (const OutputCard& c : w.outputs) append(OutputBytes(c, s.version, unterm));
  }
  return body;
}

// An explicit nextHeader wins over the chain. `size` is the length before any truncation, and
// kBackward in the first section gives 0, that section's own offset.
uint32_t NextHeader(const Section& s, uint32_t self, uint32_t next, uint32_t size) {
  if (s.nextHeader) return *s.nextHeader;
  switch (s.chain) {
    case Chain::kSelf: return self;
    case Chain::kBackward: return 0;
    case Chain::kPastEnd: return size + 4096;
    case Chain::kNext: break;
  }
  return next;
}

std::vector<uint8_t> HeaderBytes(const Section& s, uint32_t next, bool unterm) {
  Image im(kHeaderSize, unterm);
  std::string magic = s.magic.value_or(kMagic);
  // Forces exactly 16 bytes, since the copy below is not bounded by the field: shorter text is
  // zero-padded, longer text cut. Text() would give the 16th byte to a zero.
  magic.resize(16, '\0');
  std::copy(magic.begin(), magic.end(), im.bytes().begin());
  im.U32(off::kHdrWatches, s.watchCount.value_or(static_cast<uint32_t>(s.watches.size())));
  im.U32(off::kHdrNext, next);
  im.U16(off::kHdrVersion, s.version);
  im.Text(off::kHdrSystem, 102, s.system);
  return std::move(im.bytes());
}

}  // namespace

RecordSizes SizesFor(uint16_t version) {
  switch (version) {
    case 22: return {1348, 564, 560};
    case 23: return {1356, 568, 564};
    case 24: return {1624, 2356, 2352};
    default: return {1628, 2620, 2616};
  }
}

Section MakeSection(uint16_t version, std::string system,
                    std::vector<Watch> watches) {
  Section s;
  s.version = version;
  s.system = std::move(system);
  s.watches = std::move(watches);
  return s;
}

// Works in two passes, because a header holds the offset of the next one and that depends on the
// size of the bodies. The first pass builds the bodies and adds up the starts; the second writes
// each header followed by its body.
std::vector<uint8_t> QslFile::Bytes() const {
  std::vector<std::vector<uint8_t>> bodies;
  std::vector<uint32_t> starts;
  uint32_t size = 0;
  for (const Section& s : sections) {
    starts.push_back(size);
    bodies.push_back(BodyBytes(s, unterminatedStrings));
    size += kHeaderSize + static_cast<uint32_t>(bodies.back().size());
  }
  std::vector<uint8_t> out;
  out.reserve(size);
  for (size_t i = 0; i < sections.size(); ++i) {
    uint32_t next = i + 1 < sections.size() ? starts[i + 1] : size;
    next = NextHeader(sections[i], starts[i], next, size);
    auto header = HeaderBytes(sections[i], next, unterminatedStrings);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), bodies[i].begin(), bodies[i].end());
  }
  // Done last, so the offsets and counts still describe the uncut file. A limit at or above the
  // size changes nothing.
  if (truncateTo && *truncateTo < out.size()) out.resize(*truncateTo);
  return out;
}

bool QslFile::Write(const std::string& path, const sysio::Placing& placing, std::string* error) const {
  // Replaced whole, so a failed write never leaves a half file under the
  // target's name; errno and *error tell the caller why.
  const std::vector<uint8_t> bytes = Bytes();
  sysio::AtomicWriteSpec how;
  how.mode = 0644;
  how.placing = placing;
  if (how.placing.kind.empty()) how.placing.kind = "system file";
  const sysio::AtomicWriteResult r = sysio::WriteAtomically(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), how);
  if (!r.ok) errno = r.error_number;
  if (!r.ok && error != nullptr) *error = r.error;
  return r.ok;
}

bool LooksLikeQslFile(int fd) {
  char head[sizeof kMagic - 1] = {};
  // Reads at offset 0 without moving the descriptor's file position. A file shorter than 16 bytes
  // gives a short count and a failed read gives -1, so both answer false.
  const ssize_t n = pread(fd, head, sizeof head, 0);
  return n == static_cast<ssize_t>(sizeof head) && std::memcmp(head, kMagic, sizeof head) == 0;
}

}  // namespace qrx::qsl
