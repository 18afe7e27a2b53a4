// Building the details packets the status service passes on unchanged.
#include "exports.h"
#include "details.h"

#include <arpa/inet.h>

#include <cstring>

namespace qrx::rm {
namespace {

// Writes the four bytes in network order whatever the host's byte order: 16 becomes 00 00 00 10.
void PutBe32(std::vector<uint8_t>& out, int32_t v) {
  uint32_t be = htonl(static_cast<uint32_t>(v));
  uint8_t bytes[4];
  std::memcpy(bytes, &be, 4);
  out.insert(out.end(), bytes, bytes + 4);
}

int32_t HeldFor(const Table& t, RMOBJ object) {
  int32_t n = 0;
  for (const HeldEvent& e : t.held) n += e.object == object ? 1 : 0;
  return n;
}

}  // namespace

// Records are built first because the header carries their count and total length. Each is three
// int32 values, so two triggers give 16 + 2 * 12 = 40 bytes; another command gives a length of 16
// and a count of 0.
std::vector<uint8_t> BuildDetails(const Table& t, int32_t command,
                                  uint32_t upTime) {
  std::vector<uint8_t> records;
  int32_t count = 0;
  if (command == RM_DETAILS_TRIGGERS) {
    for (const Trigger& tr : t.triggers) {
      PutBe32(records, tr.watch);
      // A global pause marks each trigger paused, even one not paused itself.
      PutBe32(records, (tr.paused || t.globalPause) ? 1 : 0);
      PutBe32(records, HeldFor(t, tr.object));
      ++count;
    }
  }
  std::vector<uint8_t> out;
  PutBe32(out, static_cast<int32_t>(16 + records.size()));
  PutBe32(out, command);
  PutBe32(out, count);
  PutBe32(out, static_cast<int32_t>(upTime));
  out.insert(out.end(), records.begin(), records.end());
  return out;
}

}  // namespace qrx::rm
