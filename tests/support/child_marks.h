// Marks on the processes a test starts, and the sweep that ends them.
//
// Every child the test support starts carries QRX_TEST_CHILD=<test pid>.<n>
// in its environment, and so does everything it starts in turn, even a
// server that leaves the child's process group or outlives the child (the
// launcher that scripts/run.sh starts makes a session of its own). The
// starting environment of a process stays readable in /proc/<pid>/environ,
// whatever the process later changes, so the mark finds them all.
//
// A process may also start with an environment of its own (env -i, a daemon
// that clears it): the same mark is therefore carried by a resource limit
// too, the soft limit of real-time CPU time (RLIMIT_RTTIME), which every
// process inherits across fork and exec whatever its environment, session
// or group, and which binds only processes of a real-time scheduling class
// (none of ours). /proc/<pid>/limits shows it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>

namespace qrx::test {

// The name of the variable that carries the mark.
inline constexpr char kChildMarkVariable[] = "QRX_TEST_CHILD";

// The mark's environment entry for child n of test process owner, and the
// start that every entry of that test process shares.
std::string ChildMarkEntry(pid_t owner, unsigned long n);
std::string OwnerMarkPrefix(pid_t owner);

// The soft RLIMIT_RTTIME that marks child n of test process owner, and a
// mask that keeps only the owner's part of such a value.
rlim_t ChildMarkLimit(pid_t owner, unsigned long n);
inline constexpr rlim_t kOwnerMarkMask = ~static_cast<rlim_t>(0xFFFFF);

// Gives the calling process the mark's limit (where the hard limit allows
// it). Async-signal-safe: called in a child between fork and exec.
void TakeChildMarkLimit(rlim_t mark);

// Sends SIGKILL to every process but this one whose starting environment
// holds the entry `entry` (whole_entry) or an entry beginning with it, or
// whose limit carries the same mark (the whole mark, or its owner's part), and to
// the process group each such process leads. Passes are repeated until one
// finds no such process, since one may start another while a pass runs.
// Returns how many processes it signalled.
int EndMarkedProcesses(const std::string& entry, bool whole_entry);

}  // namespace qrx::test
