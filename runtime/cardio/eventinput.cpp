// Opening the inputs that arrived through events (see eventinput.h).
#include "runtime/cardio/eventinput.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "runtime/cardio/tavrio_internal.h"

namespace {

// The value 0 is the remaining state of nEventFile: such a card gets no extra open flags and
// EventInputNamed passes over it.
constexpr int kLinksNotFollowed = 1;
constexpr int kLinksFollowed = 2;
constexpr int kNothingArrived = 3;

// Returns 0 so that a caller can hand the refusal straight back as "not accepted".
int Refuse(CardRunRecord* r, int reason, int err) {
  r->nInputRefused = reason;
  errno = err;
  return 0;
}

}  // namespace

// Also clears a refusal left from earlier. With known at 0 the identity test in
// AcceptEventInputStatus fails for whatever file was opened.
extern "C" void SetEventInput(CardRunRecord* r, int followLinks, int known, uint64_t dev, uint64_t ino) {
  if (r == nullptr) return;
  r->nEventFile = followLinks ? kLinksFollowed : kLinksNotFollowed;
  r->bEventFileKnown = known ? 1 : 0;
  r->dwEventDev = dev;
  r->dwEventIno = ino;
  r->nInputRefused = kInputReadAsBooked;
}

extern "C" void SetEventInputMissing(CardRunRecord* r) {
  if (r == nullptr) return;
  // Must come before the next assignment, because SetEventInput writes nEventFile itself.
  SetEventInput(r, 0, 0, 0, 0);
  r->nEventFile = kNothingArrived;
}

// Here 1 means refused, the reverse of the Accept functions, where 1 lets the input through.
extern "C" int RefuseMissingEventInput(CardRunRecord* r) {
  if (r == nullptr || r->nEventFile != kNothingArrived) return 0;
  Refuse(r, kInputNeverArrived, ENOENT);
  return 1;
}

extern "C" int EventInputOpenFlags(const CardRunRecord* r) {
  if (r == nullptr || r->nEventFile == 0) return 0;
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging before its type can be
  // checked.
  return O_NONBLOCK | (r->nEventFile != kLinksFollowed ? O_NOFOLLOW : 0);
}

extern "C" CardRunRecord* EventInputNamed(MAPSTORUN* m, const char* path) {
  if (m == nullptr || m->lpCardRun == nullptr || m->optBlock.lpCards == nullptr || path == nullptr) return nullptr;
  for (uint32_t i = 0; i < qrx::cardio::TotalCards(m); ++i) {
    CardRunRecord& r = m->lpCardRun[i];
    // Paths are compared as text, so another spelling of the same file does not match; the first
    // matching input card wins.
    if (r.nEventFile != 0 && r.bInputSide && std::strcmp(m->optBlock.lpCards[i].szResource, path) == 0) return &r;
  }
  return nullptr;
}

extern "C" int AcceptEventInput(CardRunRecord* r, int fd, int openErrno) {
  return AcceptEventInputStatus(r, fd, openErrno, nullptr);
}

// Needs a non-null record. The descriptor is not closed on refusal, so it stays with the caller.
extern "C" int AcceptEventInputStatus(CardRunRecord* r, int fd, int openErrno, const struct stat* known) {
  if (RefuseMissingEventInput(r)) return 0;
  if (fd < 0) {
    // O_NOFOLLOW answers ELOOP for a link in the name's place.
    if (openErrno == ELOOP && r->nEventFile == kLinksNotFollowed) return Refuse(r, kInputIsLink, ELOOP);
    if (openErrno == ENXIO) return Refuse(r, kInputNotRegular, ENXIO);  // a socket
    // Other open errors are not refusals: nInputRefused keeps its value and the caller finds the
    // open's own errno.
    errno = openErrno;
    return 0;
  }
  struct stat st;
  if (known != nullptr) st = *known;
  else if (fstat(fd, &st) != 0) return Refuse(r, kInputReplaced, errno);
  if (!S_ISREG(st.st_mode)) return Refuse(r, kInputNotRegular, EINVAL);
  // Device and inode must both match: an event raised for inode 100 refuses a file of inode 101
  // since renamed onto that path.
  if (!r->bEventFileKnown || static_cast<uint64_t>(st.st_dev) != r->dwEventDev ||
      static_cast<uint64_t>(st.st_ino) != r->dwEventIno)
    return Refuse(r, kInputReplaced, ESTALE);
  // The open did not block. The flag stays: on a regular file, the only
  // kind let through, reads wait for the disk all the same.
  return 1;
}

extern "C" const char* EventInputRefusal(int reason) {
  switch (reason) {
    case kInputIsLink: return "it is a symbolic link (FollowLinks=1 in [ResourceManager] takes links)";
    case kInputNotRegular: return "it is not a regular file";
    case kInputReplaced: return "it is no longer the file its event was raised for";
    case kInputRefused: return "it was refused when opened";
    case kInputNeverArrived: return "it did not arrive before its instance's wait expired";
    default: return "";
  }
}
