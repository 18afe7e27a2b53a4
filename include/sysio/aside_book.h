// The record a consumer keeps of every input it moves aside to remove
// (consume.h), so that a start after a kill acts on what was really booked
// and on nothing else.
//
// Before an input goes aside, a booking is written and synced in the
// server's private folder: the folder the input stood in (its path as the
// kernel names it, its device and inode), the input's name, the aside name
// and the input's identity (device, inode, size, modification time) as the
// consumer checked it. The booking is named after the aside (the process
// and number of its name, "<pid>.<number>.aside"), so each aside has one.
// It goes once the aside is resolved: removed, or put back under its name.
//
// At the next start, RecoverAsides reads every booking: the folder is
// reached again along a trusted path and must be the one booked; an entry
// at the aside name that is the booked input is removed (its run had
// consumed it); anything else there (a file that took the input's name
// just before the move) goes back under the name, or, when the name is
// taken by then, stays aside and is named in a note. A folder nobody told
// the watches about (a RUN sub-map's input folder) is found the same way,
// since the booking names it. Without a folder set (no home: runs outside
// the event server) nothing is booked and no start recovers.
//
// The folder is kept in one slot per process, reached through an exported
// C name, so that the copies of sysio in the libraries the program loads
// (the resource manager's consumer) book in the same folder.
//
// Threads: the folder is set once at start-up, before any consumer runs;
// bookings are then safe from any thread. Recovery: start-up thread only.
// Layer: sysio; the C library only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sysio/folder.h"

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
// held for the life of the process). False with errno when it cannot be.
bool SetAsideBookFolder(const Folder& folder);
// True once a folder is set.
bool AsideBooksKept();

// Writes and syncs the booking of `b` before its move aside: 0, also when
// no folder is set (nothing is booked), or the errno.
int BookAside(const AsideBooking& b);
// Drops the booking of the aside name (once the aside is resolved).
void DropAsideBooking(const std::string& aside);
// True when a booking of the aside name exists.
bool AsideBooked(const std::string& aside);

// Where a running consumer tells of a file it leaves aside (its name taken
// by another file before it could be put back): the program's report. Set
// once at start-up; without one the line is dropped and the next start
// names the file from its booking.
void SetAsideNoteSink(void (*sink)(const char* line));
// Hands one line to the sink set, if any.
void NoteAside(const std::string& line);

// The text of a booking, and back; false when the text is not a whole one.
std::string EncodeAsideBooking(const AsideBooking& b);
bool DecodeAsideBooking(const std::string& text, AsideBooking* out);
// The booking's file name for an aside name ("" for no aside name).
std::string AsideBookingName(const std::string& aside);

// Acts on every booking left by earlier processes (see above), adding a
// line per thing done or left to `notes`. Start-up only, before any run.
void RecoverAsides(std::vector<std::string>* notes);

}  // namespace sysio
