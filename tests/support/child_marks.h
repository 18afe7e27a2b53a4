// Marks on the processes a test starts, and the sweep that ends them.
//
// Every child the test support starts carries QRX_TEST_CHILD=<test pid>.<n>
// in its environment, and so does everything it starts in turn, even a
// server that leaves the child's process group or outlives the child (the
// launcher that scripts/run.sh starts makes a session of its own). The
// starting environment of a process stays readable in /proc/<pid>/environ,
// whatever the process later changes, so the mark finds them all.
#pragma once

#include <sys/types.h>

#include <string>

namespace qrx::test {

// The name of the variable that carries the mark.
inline constexpr char kChildMarkVariable[] = "QRX_TEST_CHILD";

// The mark's environment entry for child n of test process owner, and the
// start that every entry of that test process shares.
std::string ChildMarkEntry(pid_t owner, unsigned long n);
std::string OwnerMarkPrefix(pid_t owner);

// Sends SIGKILL to every process but this one whose starting environment
// holds the entry `entry` (whole_entry) or an entry beginning with it, and to
// the process group each such process leads. Passes are repeated until one
// finds no such process, since one may start another while a pass runs.
// Returns how many processes it signalled.
int EndMarkedProcesses(const std::string& entry, bool whole_entry);

}  // namespace qrx::test
