// Gets with options in the version they need (see getmessage.h).
#include "getmessage.h"

namespace kxs {

// Derives the options version from two bit masks and writes it into the caller's structure just
// before the get, so a raised version stays in gmo after the call.
KXLONG GetOptionsVersionNeeded(const KXGMO& gmo) {
  constexpr KXLONG kVersion2Options =
      KXGMO_LOGICAL_ORDER | KXGMO_COMPLETE_MSG | KXGMO_ALL_MSGS_AVAILABLE | KXGMO_ALL_SEGMENTS_AVAILABLE;
  constexpr KXLONG kVersion1Matches = KXMO_MATCH_MSG_ID | KXMO_MATCH_CORREL_ID;
  // Masking out the two identifier bits leaves the other matches: KXMO_MATCH_GROUP_ID alone gives
  // 2, both identifiers together give 1.
  if ((gmo.Options & kVersion2Options) != 0 || (gmo.MatchOptions & ~kVersion1Matches) != 0) return 2;
  return 1;
}

void GetMessage(KXHCONN hconn, KXHOBJ hobj, KXMD* md, KXGMO* gmo, KXLONG bufferLength, void* buffer,
                KXLONG* dataLength, KXLONG* compCode, KXLONG* reason) {
  const KXLONG needed = GetOptionsVersionNeeded(*gmo);
  if (gmo->Version < needed) gmo->Version = needed;
  KXGET(hconn, hobj, md, gmo, bufferLength, buffer, dataLength, compCode, reason);
}

}  // namespace kxs
