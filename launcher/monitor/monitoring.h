// What start-up and the main loop need of the servers that show the event
// server to its clients: the status, monitor and control servers. The
// bodies: the listening ports and their threads in listeners.cpp, the three
// servers in statusserver.cpp, monitorserver.cpp and controlserver.cpp
// (which also holds the service requests). What they show is recorded
// below them: statistics and the report log in record/, a run's own record
// in dispatch/runinfo.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct THREADPARAM;  // a watch instance (pending and running)

extern "C" {

// Set by the monitor server's thread once it listens (or gave up); start-up
// waits for it.
extern std::atomic<int> gbTavrMonProcIsReady;

int DoMonitor(THREADPARAM* instance, int start);

int InitSocketStuff();
int InitStartBuf();
void TavrStatTerminate();
uint32_t GetTickCount();

void* TavrControlProcThread(void* unused);
void* TavrStatProcThread(void* unused);
void* TavrMonProcThread(void* unused);
void ServiceHandler(int request);
void InitMapAdapterTraceFlags();

int SNMPThreshChangedEx(uint16_t kind, int32_t value);
int SNMPSendDetailsEx(void* packet, uint16_t ignored, uint32_t length);

}  // extern "C"

// Opens the status, monitor and control ports on the listen addresses
// before their threads start; empty when all three are open, else why one
// is not (then none is). Call after InitSocketStuff.
std::string OpenListeningPorts();
