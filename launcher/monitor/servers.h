// What the parts of the monitoring side call of each other: the connection
// entries the listeners start, the status pushes that statistics updates
// make, and the set-up and release of each part's tables.
#pragma once

#include <cstddef>
#include <cstdint>

struct THREADPARAM;

namespace monitor {

// Connection threads: each serves one accepted client socket until the peer
// closes, a receive fails or the server stops. The socket is closed by the
// caller after the entry returned (the entry has left its tables by then).
void StatSockThread(int fd);
void MonitorSockThread(int fd);
void ControlSockThread(int fd);

// Builds a map-start (type 1) or map-end (type 2) packet and queues it for
// every monitor client; other types send nothing. Never waits for a client.
int SendMonitorInfo(uint8_t type, uint32_t count, const uint8_t* payload, size_t length);

// Status pushes (command 111 state, 113 map failure, 110 thresholds). Called
// with gmtStatus held; each takes gmtPTI.
void SendStateChange(int state);
void SendMapFailure(const uint8_t record[20]);
void SendThresholdInfo(uint16_t kind, int32_t value);

// Status event lists: the updates DoStat hands on (under gmtStatus).
void InitEventLogStuff();
void FreeEventLogStuff();
void EventRunFailed(THREADPARAM* tp);
void EventRunStarted(THREADPARAM* tp);
void EventRunEnded(THREADPARAM* tp);
void EventPendingCheck();
void EventFunctionFailure(THREADPARAM* tp);

// Releases the monitor part (sockets are closed by their threads).
void FreeMonitorStuff();

}  // namespace monitor
