// A small text description of a launcher system file, for the qslwrite tool
// and for tests that keep their fixtures readable. One record per line:
//
//   # comment (blank lines are ignored too)
//   section version=25 system=HOME
//   watch   map=maps/upper.qmc name=upper priority=3 maxinstances=0 delay=0
//           expiry=0 expiryunit=1 flags=0 high=0 low=0 prefix=0
//   time    on=1 interval=5 unit=4 options=0 skipbusy=0 omithours=0
//           omitdays=0 delay=H,M,S onthe=H,M,S
//   exec    workmode=0 retry=0 retrycount=0 retrysecs=0 audit=TEXT
//           trace=TEXT workdir=TEXT
//   input   source=in/*.txt type=0 trigger=1 delete=1 backup=TEXT retries=0
//           retrysecs=0 reuse=0 rollback=0 fetch=0 mode=0 warningsfail=0
//           scope=1 override=0 evalue=0
//   output  target=out/*.txt type=0 delete=0 append=0 backup=TEXT retries=0
//           retrysecs=0 rollback=0 fetch=0 mode=0 warningsfail=0 scope=1
//           override=0 evalue=0
//
// (each record is one line; it is wrapped above only for reading). A watch
// belongs to the last section; time, exec, input and output lines belong to
// the last watch. Every key is optional and defaults to 0 or empty (priority
// defaults to 3). Values are numbers (decimal, or hex with 0x) or texts; a
// text with blanks is written in double quotes, where \" and \\ stand for "
// and \.
#pragma once

#include <string>
#include <vector>

#include "tools/qslwrite/qslwriter.h"

namespace qrx::qsl {

// Parses a description. false with "line N: reason" in *error on the first
// fault (unknown record or key, bad number, record out of place).
bool ParseQslText(const std::string& text, QslFile* out, std::string* error);

// What keeps a described watch from ever running, one line per fault: an
// interval without a known unit or a time trigger on with interval 0 (no
// time trigger either way), and a watch with neither a trigger input nor a
// time trigger. The event server warns of the same at start-up.
std::vector<std::string> NeverRunWarnings(const QslFile& file);

}  // namespace qrx::qsl
