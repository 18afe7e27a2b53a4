// The worker pool: every ready instance runs its watch's map on a pooled
// worker thread. Workers are created on demand, kept for the life of the
// process and woken by a hand-out.
#pragma once

#include "launcher/dispatch/threadparam.h"
#include "tavrio.h"

extern "C" {
// Hands the instance (a heap copy the pool then owns) to an idle or new
// worker; raises gnThreadNo for a job that will run. 1 on success (also when
// the server stops and the job is dropped), 0 when no worker could be made.
// CallMappingThread(nullptr, index) gives slot `index` back.
int CallMappingThread(THREADPARAM* tp, int index);
// Books an instance that never reached its map as a failed run with `code`,
// removing its input bookings so that no input is deleted.
void SimulateMapRun(THREADPARAM* tp, int code);
}

// Lets go of an instance taken off its watch's pending list that is not to
// run (`why` says why, for the report log): its input bookings and the
// messages it holds go back, its inputs stay where they are, and it no
// longer counts as live or pending. The caller still frees the record.
void PassOverInstance(THREADPARAM* tp, const char* why);

extern "C" {
// After a failed run: the first card whose I/O status is negative, its
// number (from 1) into the run record's nCardsEnded and its status into
// nCardPhase (both 0 when none). Returns 1.
int PMIOtoLPTP(TavrIO* io, MAPSTORUN* m);
}

// Installs the slots the server's runs need in the map-run services table
// (the server's own, the run driver's and the exit handlers). Start-up calls
// it before the first worker exists; a hand-out makes sure of it again.
void InstallWorkerRunServices();
// Wakes every worker with an empty job so that each ends (shut-down).
void WakeAllWorkers();
// Shut-down, after WakeAllWorkers: waits until every worker thread has
// ended, its thread-exit clean-ups included, for at most limitMs in all.
// Returns how many workers were still running when the time was up.
int JoinAllWorkers(int limitMs);
