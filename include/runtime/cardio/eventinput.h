// Inputs that arrived through an event of a watched folder. Anyone who may
// write to the folder can put something else under the input's name between
// the event and the run's open: a symbolic link to a file only the server may
// read, a FIFO that would block the worker for good, another file. Such an
// input is opened without blocking and without following a link (unless the
// resource manager hands links over), and read only when it is a regular file
// with the device and inode the event was raised for; otherwise the open is
// refused and the reason kept in the card's record for the host to report.
// Threads: a run's records belong to the run's thread.
#ifndef QRX_RUNTIME_CARDIO_EVENTINPUT_H
#define QRX_RUNTIME_CARDIO_EVENTINPUT_H

#include "runtime/cardio/maprun_records.h"

// Why an event input was not read (CardRunRecord::nInputRefused).
enum {
  kInputReadAsBooked = 0,
  kInputIsLink = 1,       // a symbolic link, and links are not taken
  kInputNotRegular = 2,   // a FIFO, device, socket or directory
  kInputReplaced = 3,     // another file than the event's
  kInputRefused = 4,      // a regular file the opener's checks refused (the run's system reason says why)
  kInputNeverArrived = 5, // no input arrived for the card: nothing under its name is opened
};

#ifdef __cplusplus
extern "C" {
#endif

// Marks card record r as an event input: links followed or not, and the
// event's file when known (known 0: no regular file stood for the event, so
// nothing under the name is read).
void SetEventInput(CardRunRecord* r, int followLinks, int known, uint64_t dev, uint64_t ino);

// Marks card record r as an event input that never arrived (its instance
// was run without it): its open is refused before anything is opened, so
// that no file under whatever name the card holds is read in its place.
void SetEventInputMissing(CardRunRecord* r);

// 1 when r is such an input: the reason is noted in r and errno is ENOENT.
int RefuseMissingEventInput(CardRunRecord* r);

// Flags added to the open of an event input (0 for other records).
int EventInputOpenFlags(const CardRunRecord* r);

// The record of the map's event input whose card names path, or NULL (the
// source of an input's shadow copy is opened by that name).
CardRunRecord* EventInputNamed(MAPSTORUN* m, const char* path);

// Checks the descriptor an event input was opened on (fd), or the failed
// open's errno (fd < 0). 1 when it may be read (the descriptor blocks again);
// 0 when refused: the reason goes into r->nInputRefused, errno is set, and
// the caller closes fd. A failed open that refuses nothing (a missing file)
// leaves the record as it was.
int AcceptEventInput(CardRunRecord* r, int fd, int openErrno);
// The same with the descriptor's status as the opener read it (st, or NULL
// to have it read here): one status serves the opener's checks and these.
struct stat;
int AcceptEventInputStatus(CardRunRecord* r, int fd, int openErrno, const struct stat* st);

// The words the host reports a refusal with ("" for none).
const char* EventInputRefusal(int reason);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
