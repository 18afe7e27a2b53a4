// Status list replies: each builder returns the records of one status
// command in network order behind 16 bytes kept free for the reply header,
// and the number of records. Called by the status connection under the
// locks its command names (gmtStatus; gmtStatInfo for the pending list).
#pragma once

#include <cstdint>

#include "launcher/monitor/wire.h"

struct THREADPARAM;
struct FunctionFailure;

namespace monitor {

struct ListReply {
  WireBuffer buffer{16};
  uint32_t count = 0;
  ListReply() { buffer.Grow(16); }
};

void BuildWatchList(ListReply& out);            // command 1
void BuildFailureList(ListReply& out);          // command 2
void BuildRunningMapList(ListReply& out);       // command 3
void BuildPendingList(ListReply& out);          // command 7
void BuildFunctionFailureList(ListReply& out);  // command 12
void BuildLimitsList(ListReply& out);           // command 13

// The 52-byte record of a failed adapter call (runtime layout), kept for
// DoStat code 14 on the calling thread. The run-services hook.
void RecordFunctionFailure(THREADPARAM* tp, const FunctionFailure* f);

}  // namespace monitor
