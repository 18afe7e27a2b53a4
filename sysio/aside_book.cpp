// Bookings of inputs moved aside, and what a start does with them (see
// include/sysio/aside_book.h).
#include "sysio/aside_book.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <sstream>

#include "sysio/bookkeeping_record.h"
#include "sysio/consume.h"
#include "sysio/opener.h"
#include "sysio/record_text.h"

extern "C" std::atomic<int>* qrx_sysio_aside_books();
extern "C" std::atomic<void (*)(const char*)>* qrx_sysio_aside_notes();

namespace sysio {
namespace {

constexpr char kHeader[] = "QRXASIDE 1";
constexpr char kEnding[] = ".aside";
// A booking holds two paths at most: anything larger is no booking.
constexpr size_t kBookingCap = 64 * 1024;

int BooksFd() { return qrx_sysio_aside_books()->load(); }

std::string Escape(const std::string& text) { return sysio::EscapeRecordField(text); }

std::string Unescape(const std::string& text) { return sysio::UnescapeRecordField(text); }

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The entry at the aside name is the input booked: the same file, neither
// written nor cut since (the move itself changed its change time).
bool IsBookedInput(const struct stat& st, const AsideBooking& b) {
  return (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && static_cast<uint64_t>(st.st_dev) == b.dev &&
         static_cast<uint64_t>(st.st_ino) == b.ino && static_cast<uint64_t>(st.st_size) == b.size &&
         MtimeNs(st) == b.mtimeNs;
}

std::string Why(int error) { return strerror(error); }

// Gives the entry at the aside name its name back, never replacing what
// stands there: 0, EEXIST when the name is taken, or the errno.
int Return(const Folder& folder, const AsideBooking& b) {
  int rc = folder.Rename(b.aside, folder, b.name, true);
  if (rc != EINVAL) return rc;
  // A filesystem without renames that refuse to replace: a link never
  // replaces, and the aside name goes once the entry has its name again.
  if ((rc = folder.Link(b.aside, folder, b.name)) != 0) return rc;
  return folder.Remove(b.aside);
}

// What to do with one booking. True when the booking is done with.
bool Recover(const AsideBooking& b, std::vector<std::string>* notes) {
  const std::string where = b.folder + (b.folder == "/" ? "" : "/");
  // A folder renamed or moved since keeps the file moved aside where no
  // watch looks: the booking stays, and every start names it until the
  // folder is back where it was (or the operator deals with the file).
  Folder folder = Folder::Open(b.folder);
  if (!folder.ok()) {
    notes->push_back("Cannot look for an input moved aside to be removed, its booking is kept (" + where + b.aside +
                     ", named " + b.name + "): " + folder.why());
    return false;
  }
  if (folder.dev() != b.folderDev || folder.ino() != b.folderIno) {
    notes->push_back("Not acted on, its booking is kept: " + b.folder +
                     " is no longer the folder an input was moved aside in (" + b.aside + ", named " + b.name + ")");
    return false;
  }
  struct stat st {};
  int rc = folder.Status(b.aside, &st);
  if (rc == ENOENT) return true;  // never moved, or resolved before the kill
  if (rc != 0) {
    notes->push_back("Cannot look at an input moved aside to be removed: " + where + b.aside + ": " + Why(rc));
    return false;
  }
  if (IsBookedInput(st, b)) {
    if ((rc = folder.Remove(b.aside)) != 0) {
      notes->push_back("Cannot remove the input a killed run had consumed: " + where + b.name + " (moved aside as " +
                       b.aside + "): " + Why(rc));
      return false;
    }
    (void)folder.Sync();
    notes->push_back("Removed the input a killed run had consumed: " + where + b.name);
    return true;
  }
  // Not the file checked before the move: one that took the name just
  // before it, and is not the run's to remove.
  if ((rc = Return(folder, b)) == 0) {
    (void)folder.Sync();
    notes->push_back("Put back under its name a file moved aside with an input it was not: " + where + b.name);
    return true;
  }
  if (rc == EEXIST)
    notes->push_back("Left moved aside, its name being taken by another file: " + where + b.aside + " (named " +
                     b.name + ")");
  else
    notes->push_back("Cannot put back under its name a file moved aside: " + where + b.aside + " (named " + b.name +
                     "): " + Why(rc));
  return false;
}

// The names in the folder of descriptor `fd`, listed on a descriptor of
// their own.
std::vector<std::string> NamesIn(int fd, std::vector<std::string>* notes) {
  std::vector<std::string> names;
  const int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = own >= 0 ? fdopendir(own) : nullptr;
  if (d == nullptr) {
    notes->push_back("Cannot read the bookings of inputs moved aside: " + Why(errno));
    if (own >= 0) (void)close(own);
    return names;
  }
  while (const struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  (void)closedir(d);
  return names;
}

}  // namespace

bool SetAsideBookFolder(const Folder& folder) {
  const int fd = fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  const int old = qrx_sysio_aside_books()->exchange(fd);
  if (old >= 0) (void)close(old);
  return true;
}

bool AsideBooksKept() { return BooksFd() >= 0; }

std::string AsideBookingName(const std::string& aside) {
  if (!IsConsumeAsideName(aside)) return std::string();
  return aside.substr(sizeof kConsumeAsidePrefix - 1) + kEnding;
}

std::string EncodeAsideBooking(const AsideBooking& b) {
  std::ostringstream text;
  text << kHeader << '\n'
       << b.dev << ' ' << b.ino << ' ' << b.size << ' ' << b.mtimeNs << ' ' << b.folderDev << ' ' << b.folderIno
       << '\n'
       << Escape(b.folder) << '\n'
       << Escape(b.name) << '\n'
       << Escape(b.aside) << '\n'
       << "end\n";
  return text.str();
}

bool DecodeAsideBooking(const std::string& text, AsideBooking* out) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', at)) {
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  if (at != text.size() || lines.size() != 6 || lines[0] != kHeader || lines[5] != "end") return false;
  std::istringstream words(lines[1]);
  words >> out->dev >> out->ino >> out->size >> out->mtimeNs >> out->folderDev >> out->folderIno;
  out->folder = Unescape(lines[2]);
  out->name = Unescape(lines[3]);
  out->aside = Unescape(lines[4]);
  return static_cast<bool>(words) && !out->folder.empty() && out->folder[0] == '/' && !out->name.empty() &&
         out->name.find('/') == std::string::npos && IsConsumeAsideName(out->aside);
}

int BookAside(const AsideBooking& b) {
  const int books = BooksFd();
  if (books < 0) return 0;
  const std::string name = AsideBookingName(b.aside);
  if (name.empty()) return EINVAL;
  // Whole and on disk, its name too, before the move it books.
  return WriteRecord(books, name, EncodeAsideBooking(b));
}

void DropAsideBooking(const std::string& aside) {
  const int books = BooksFd();
  const std::string name = AsideBookingName(aside);
  if (books < 0 || name.empty()) return;
  // One left behind is dropped at the next start: nothing stands aside.
  (void)unlinkat(books, name.c_str(), 0);
}

bool AsideBooked(const std::string& aside) {
  const int books = BooksFd();
  const std::string name = AsideBookingName(aside);
  struct stat st {};
  return books >= 0 && !name.empty() && fstatat(books, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void SetAsideNoteSink(void (*sink)(const char* line)) { qrx_sysio_aside_notes()->store(sink); }

void NoteAside(const std::string& line) {
  if (void (*sink)(const char*) = qrx_sysio_aside_notes()->load()) sink(line.c_str());
}

void RecoverAsides(std::vector<std::string>* notes) {
  const int books = BooksFd();
  if (books < 0) return;
  const std::string ending = kEnding;
  for (const std::string& name : NamesIn(books, notes)) {
    if (name.size() <= ending.size() || name.compare(name.size() - ending.size(), ending.size(), ending) != 0) continue;
    // Only a booking the server can prove it wrote is acted on: one that
    // another user left while the folder was still open to others (it is
    // made private at start-up) could name any entry in any folder.
    const ProvenRecord text = ReadProvenRecord(books, name, kBookingCap);
    if (text.proof == Proof::kMissing) continue;
    if (text.proof == Proof::kRefused) {
      notes->push_back("Not acted on: a booking of an input moved aside that this user did not write: " + name + " (" +
                       text.why + ")");
      continue;
    }
    if (text.proof == Proof::kUnreadable) {
      notes->push_back("Cannot read the booking of an input moved aside: " + name + ": " + text.why);
      continue;
    }
    AsideBooking b;
    // One cut short was being written when its writer was killed: the
    // move it was to book never happened.
    const bool whole = text.proof == Proof::kProven && DecodeAsideBooking(text.text, &b) &&
                       AsideBookingName(b.aside) == name;
    if (!whole || Recover(b, notes)) (void)unlinkat(books, name.c_str(), 0);
  }
  (void)fsync(books);
}

}  // namespace sysio
