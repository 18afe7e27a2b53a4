// The record a consumer keeps of every input it moves aside to remove
// (consume.h), so that a start after a kill acts on what was really booked
// and on nothing else.
//
// Before an input goes aside, a booking is on disk in the server's private
// folder: the folder the input stood in (its path as the kernel names it,
// its device and inode), the input's name, the aside name and the input's
// identity (device, inode, size, modification time) as the consumer
// checked it. Bookings are lines of a log, one log per copy of sysio in
// the process, under a name kept for bookkeeping (".qrxasides.<number>"),
// made once (exclusive, 0600, its name synced) and kept open for
// appending. A booking returns once a sync of the log that began after its
// line was written has ended; the bookings made at the same moment share
// that sync (group_sync.h), so a burst of consumed inputs pays one sync per
// batch and a lone input one sync. Once the aside is resolved (removed, or
// put back under its name) a drop line names it, unsynced: a start acts on
// what stands at the aside name, which is then nothing. A log past a size
// gives way to a new one, and goes once none of its bookings is open; at
// the process's end a log with nothing open goes too.
//
// At the next start, RecoverAsides reads every log earlier processes left
// (and the one-file bookings of the previous version), takes the bookings
// without a drop, and acts on each: the folder is reached again along a
// trusted path and must be the one booked; an entry at the aside name that
// is the booked input is removed (its run had consumed it); anything else
// there (a file that took the input's name just before the move) goes back
// under the name, or, when the name is taken by then, stays aside and is
// named in a note. A folder nobody told the watches about (a RUN sub-map's
// input folder) is found the same way, since the booking names it. A
// booking not acted on (its folder away, its name taken) is carried into
// this process's log, on disk, before the old logs go. Without a folder
// set (no home: runs outside the event server) nothing is booked and no
// start recovers.
//
// The folder is kept in one slot per process, reached through an exported
// C name, so that the copies of sysio in the libraries the program loads
// (the resource manager's consumer) book in the same folder, each in a log
// of its own.
//
// Threads: the folder is set once at start-up, before any consumer runs;
// bookings are then safe from any thread. Recovery: start-up thread only.
// Layer: sysio; the C library only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sysio/folder.h"
#include "sysio/group_sync.h"

namespace sysio {

// One input moved aside, as booked.
struct AsideBooking {
  std::string folder;  // the folder's path, absolute
  uint64_t folderDev = 0, folderIno = 0;
  std::string name;   // the input's name in it
  std::string aside;  // the name it is moved aside to
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtimeNs = 0;
};

// Sets the private folder bookings are kept in (a descriptor of its own is
// held for the life of the process), as a new process finds it: the logs
// already there are earlier processes'. False with errno when it cannot be.
bool SetAsideBookFolder(const Folder& folder);
// True once a folder is set.
bool AsideBooksKept();

// Appends the booking of `b` to the log and waits for a sync that covers
// it, before its move aside: 0, also when no folder is set (nothing is
// booked), or the errno (the move must not be made).
int BookAside(const AsideBooking& b);
// The same in two steps, for a consumer that knows its move well before
// it makes it: the line is written now and the move waits for a sync
// that began after it, which the bookings of other moves made meanwhile
// share. BookAsideAhead gives the number to wait with (0 or the errno);
// AwaitAsideBooking returns 0 once the line is on disk, ENOENT when the
// booking was dropped meanwhile, or the errno of the failed sync (the
// booking is then gone and the move must not be made). A booking made
// ahead and never moved is dropped like any other.
// The line's place among its log's syncs.
using AsideTicket = GroupSync::Entry;
int BookAsideAhead(const AsideBooking& b, AsideTicket* entered);
int AwaitAsideBooking(const std::string& aside, const AsideTicket& entered);
// Drops the booking of the aside name (once the aside is resolved).
void DropAsideBooking(const std::string& aside);
// True when a booking of the aside name is open in this copy: booked and
// not dropped, or carried forward by the start.
bool AsideBooked(const std::string& aside);
// True for the name of a log of bookings.
bool IsAsideLogName(const std::string& name);

// Where a running consumer tells of a file it leaves aside (its name taken
// by another file before it could be put back): the program's report. Set
// once at start-up; without one the line is dropped and the next start
// names the file from its booking.
void SetAsideNoteSink(void (*sink)(const char* line));
// Hands one line to the sink set, if any.
void NoteAside(const std::string& line);

// The one-file booking of the previous version, which a start still reads:
// its text, and back (false when the text is not a whole one), and its file
// name for an aside name ("" for no aside name).
std::string EncodeAsideBooking(const AsideBooking& b);
bool DecodeAsideBooking(const std::string& text, AsideBooking* out);
std::string AsideBookingName(const std::string& aside);

// Acts on every booking left by earlier processes (see above), adding a
// line per thing done or left to `notes`. Start-up only, before any run.
void RecoverAsides(std::vector<std::string>* notes);

// Tests only: replaces the sync of the logs (nullptr restores fdatasync),
// and tells how many bookings asked for a sync of the log they go to now,
// and how many syncs were made for them.
void SetAsideLogSyncForTest(int (*sync)(int fd));
struct AsideLogSyncCounts {
  uint64_t asked = 0, made = 0;
};
AsideLogSyncCounts AsideLogSyncsForTest();

}  // namespace sysio
