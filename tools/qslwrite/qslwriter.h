// Launcher system file (.qsl) writer for tests and the example home
// directory. It places every field at its byte offset for record versions 22
// to 25, little-endian, without using the event server's record structs, so
// a layout fault on either side shows up as a test failure. Switches write
// faulty files on purpose: a wrong magic, an unknown version, a truncated
// file, a chain that points back or past the end, huge counts and strings
// without their terminating zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sysio/placement.h"

namespace qrx::qsl {

// Whether the open file begins as a system file does (its magic): an
// existing file that does not is no earlier system file to replace.
bool LooksLikeQslFile(int fd);

// Record sizes on disk per version.
struct RecordSizes {
  uint32_t watch;   // EVENT_TRIGGER
  uint32_t input;   // input card
  uint32_t output;  // output card
};
// Sizes of versions 22..25; any other version is written with version-25
// sizes (the reader must reject it by its version alone).
RecordSizes SizesFor(uint16_t version);

constexpr uint32_t kHeaderSize = 128;
constexpr uint32_t kWatchPrefix = 4;

struct TimeTrigger {
  uint32_t omitHours = 0;
  int32_t skipIfBusy = 0;
  int32_t on = 0;
  uint32_t options = 0;        // 0x1 once, 0x10 all-or-none
  uint16_t interval = 0;
  uint16_t unit = 0;           // 1 min, 2 h, 3 d, 4 s
  uint16_t delay[3] = {0, 0, 0};  // hours, minutes, seconds
  uint16_t onThe[3] = {0, 0, 0};  // hour, minute, second
  uint16_t omitDays = 0;       // bit 0 Monday .. bit 6 Sunday
};

// The map's execution settings inside the watch record (1224 bytes).
struct ExecSettings {
  int32_t workFileMode = 0;    // 0 plain, 1 unique, 2 memory
  int32_t retryPresent = 0;
  uint16_t retryCount = 0;
  uint16_t retrySecs = 0;
  std::string auditLocation;   // char[260] each
  std::string traceLocation;
  std::string workDir;
  std::string engineText;      // char[264] at 952; older readers reset it
  uint16_t word1216 = 0;       // reset by the version converters
  uint16_t word1218 = 0;
  uint8_t byte1220 = 0;
  // Further bytes at their offsets inside the block, written last.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> raw;
};

struct InputCard {
  uint32_t retries = 0;
  uint32_t retrySecs = 0;
  uint32_t trigger = 0;
  uint32_t reuseWork = 0;
  uint32_t rollback = 0;
  uint16_t deleteMode = 0;     // 0 keep, 1 delete, 2 delete when empty
  uint16_t sourceType = 0;     // 0 file, 5 database, 6 application, 100+
  std::string source;          // char[2050] (v24, v25), char[262] (v22, v23)
  std::string backup;          // char[262]
  int32_t fetchUnit = 0;
  int32_t mode = 0;
  int32_t warningsFail = 0;
  uint16_t scope = 0;
  uint16_t overrideFlags = 0;
  uint16_t reserved = 0;       // not in v22
  uint16_t eValue = 0;         // not in v22
};

struct OutputCard {
  uint32_t retries = 0;
  uint32_t retrySecs = 0;
  uint32_t append = 0;
  uint32_t rollback = 0;
  uint16_t deleteMode = 0;
  uint16_t targetType = 0;
  std::string target;          // char[2050] (v24, v25), char[262] (v22, v23)
  std::string backup;
  int32_t fetchUnit = 0;
  int32_t mode = 0;
  int32_t warningsFail = 0;
  uint16_t scope = 0;
  uint16_t overrideFlags = 0;
  uint16_t reserved = 0;
  uint16_t eValue = 0;
};

struct Watch {
  uint32_t prefix = 0;         // the 4 bytes before the record
  uint32_t mapRetries = 0;     // stored values; the reader replaces them
  uint32_t mapRetrySecs = 0;
  uint32_t mapDelayMs = 0;
  uint16_t pendingExpiry = 0;
  uint16_t pendingExpiryUnit = 0;  // 0 hours, 1 minutes, else seconds
  uint32_t watchFlags = 0;
  uint16_t priority = 3;
  uint16_t maxInstances = 0;
  std::string mapFile;         // char[262]
  std::string mapName;         // char[34]
  TimeTrigger tt;
  ExecSettings eo;
  int32_t pendingHigh = 0;     // not in v22
  int32_t pendingLow = 0;
  std::vector<InputCard> inputs;
  std::vector<OutputCard> outputs;
  // Counts written in place of the number of cards (fault switch).
  std::optional<uint16_t> inputCount;
  std::optional<uint16_t> outputCount;
};

// Where a section's next-header offset points.
enum class Chain {
  kNext,      // the next section, or the file size for the last (correct)
  kSelf,      // this section's own header: no progress
  kBackward,  // offset 0 (for a later section: an earlier header)
  kPastEnd,   // 4096 bytes beyond the end of the file
};

struct Section {
  uint16_t version = 25;
  std::string system;          // char[102], at most 33 characters used
  std::vector<Watch> watches;
  std::optional<std::string> magic;       // 16 bytes written instead
  std::optional<uint32_t> watchCount;     // written instead of the count
  Chain chain = Chain::kNext;
  std::optional<uint32_t> nextHeader;     // written as is (beats `chain`)
};

// A plain section of the given version, system name and watches.
Section MakeSection(uint16_t version, std::string system,
                    std::vector<Watch> watches);

struct QslFile {
  std::vector<Section> sections;
  // Write every string field full to its width with no terminating zero.
  bool unterminatedStrings = false;
  // Cut the file to this many bytes.
  std::optional<size_t> truncateTo;

  std::vector<uint8_t> Bytes() const;
  // Writes the bytes to path; false (with errno set) when it cannot.
  // The file at `path` is replaced whole; `placing` says what the one
  // placement (sysio/placement.h) refuses at the name besides, and *error
  // (when given) gets the reason of a failure.
  bool Write(const std::string& path, const sysio::Placing& placing = sysio::Placing(),
             std::string* error = nullptr) const;
};

// Byte offsets of the records, for tests that check the layout.
namespace off {
constexpr uint32_t kHdrMagic = 0, kHdrWatches = 16, kHdrNext = 20,
                   kHdrVersion = 24, kHdrSystem = 26;
constexpr uint32_t kEtDelay = 40, kEtExpiry = 44, kEtExpiryUnit = 46,
                   kEtFlags = 48, kEtInputs = 52, kEtOutputs = 54,
                   kEtPriority = 56, kEtMaxInstances = 60, kEtMapFile = 64,
                   kEtMapName = 326, kEtTime = 360, kEtExec = 396;
constexpr uint32_t kEtHigh25 = 1620, kEtLow25 = 1624, kEtHigh24 = 1616,
                   kEtLow24 = 1620, kEtHigh23 = 1348, kEtLow23 = 1352;
}  // namespace off

}  // namespace qrx::qsl
