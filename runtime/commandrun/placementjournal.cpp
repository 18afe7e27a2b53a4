// Placement journals in the server's private folder (see placementjournal.h).
#include "runtime/commandrun/placementjournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <sstream>

#include "runtime/cardio/runfiles.h"
#include "runtime/commandrun/appendundo.h"
#include "sysio/bookkeeping_record.h"
#include "sysio/record_text.h"

namespace commandrun {
namespace {

// DecodeJournal compares this whole first line exactly, so a text that starts with anything else
// is not decoded at all.
constexpr char kHeader[] = "QRXPLACE 2";
constexpr char kEnding[] = ".place";

// Guards the folder and its real path together, so that Begin never pairs one folder with the path
// of another.
std::mutex g_folderMu;
std::shared_ptr<const sysio::Folder> g_folder;
// Its real path, read once when it is set: every undo record names it, and
// the folder is open for the life of the process.
std::string g_folderReal;
// Raised for each name Begin tries, so two threads of this process never try the same number.
std::atomic<unsigned long> g_journals{0};

std::string Escape(const std::string& text) { return sysio::EscapeRecordField(text); }

std::string Unescape(const std::string& text) { return sysio::UnescapeRecordField(text); }

// The whole lines of a text; a last line without its line feed is cut short.
std::vector<std::string> WholeLines(const std::string& text, bool* cut) {
  // For "T\nab" the loop stores "T" and leaves at on 2; the text is 4 long, so cut becomes true
  // and "ab" is dropped.
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', at)) {
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  *cut = at != text.size();
  return lines;
}

// Reads line i and the three after it; the caller has checked that they exist. On false the
// half-filled target is thrown away.
bool ParseTarget(const std::vector<std::string>& l, size_t i, JournalTarget* t) {
  std::istringstream words(l[i]);
  std::string tag;
  int kind = -1;
  words >> tag >> kind >> t->folderDev >> t->folderIno >> t->dev >> t->ino >> t->size >> t->oldLength >> t->added >>
      t->keepDev >> t->keepIno >> t->keepSize;
  // The range is checked before the cast below, so no number outside 0 to 2 becomes a PlacedKind.
  if (!words || kind < 0 || kind > 2) return false;
  // Journals of earlier versions end the line here.
  int undoRecord = 0;
  if (words >> undoRecord) t->undoRecord = undoRecord != 0;
  t->kind = static_cast<PlacedKind>(kind);
  t->folder = Unescape(l[i + 1]);
  t->name = Unescape(l[i + 2]);
  t->keep = Unescape(l[i + 3]);
  return !t->name.empty();
}

bool ParseShadow(const std::vector<std::string>& l, size_t i, UndoShadow* sh) {
  std::istringstream words(l[i]);
  std::string tag;
  words >> tag >> sh->dev >> sh->ino >> sh->size;
  sh->folder = Unescape(l[i + 1]);
  sh->name = Unescape(l[i + 2]);
  return static_cast<bool>(words) && !sh->name.empty();
}

bool ParseInput(const std::vector<std::string>& l, size_t i, JournalInput* in) {
  std::istringstream words(l[i]);
  std::string tag;
  words >> tag >> in->read.dev >> in->read.ino >> in->read.size >> in->read.ctimeNs;
  in->path = Unescape(l[i + 1]);
  // Settled before the optional fifth number is tried: its absence puts the stream in a failed
  // state, which must not reject an input that was never claimed.
  const bool ok = static_cast<bool>(words) && !in->path.empty();
  // A claimed input's line ends with its entry's change time after the move.
  if (ok && words >> in->movedCtimeNs) in->claimed = true;
  return ok;
}

// The aside name must have the form of a consume-aside name, because recovery acts on the file it
// names.
bool ParseClaim(const std::vector<std::string>& l, size_t i, JournalClaim* c) {
  std::istringstream words(l[i]);
  std::string tag;
  words >> tag >> c->read.dev >> c->read.ino >> c->read.size >> c->read.ctimeNs;
  c->path = Unescape(l[i + 1]);
  c->aside = Unescape(l[i + 2]);
  return static_cast<bool>(words) && !c->path.empty() && sysio::IsConsumeAsideName(c->aside);
}

}  // namespace

bool SetPlacementJournalFolder(const std::string& path, std::string* why) {
  auto folder = std::make_shared<sysio::Folder>(sysio::Folder::OpenPrivate(path));
  if (!folder->ok()) {
    if (why != nullptr) *why = folder->why();
    return false;
  }
  // Resolved before the lock is taken, which then covers just the two assignments. A failed open
  // has returned by now and left the former folder in use.
  std::string real = RealPathOf(*folder);
  std::lock_guard<std::mutex> lock(g_folderMu);
  g_folder = folder;
  g_folderReal = std::move(real);
  return true;
}

// The caller gets its own share, which keeps the folder open even if another is set meanwhile.
std::shared_ptr<const sysio::Folder> PlacementJournalFolder() {
  std::lock_guard<std::mutex> lock(g_folderMu);
  return g_folder;
}

// Writes the header, so its text must come first in a journal. A target takes four lines, and its
// shadows, three lines each, must follow it directly: they carry no reference to it, and
// DecodeJournal gives them to the last target read.
std::string EncodeTargets(const std::vector<JournalTarget>& targets) {
  std::ostringstream text;
  text << kHeader << '\n';
  for (const JournalTarget& t : targets) {
    text << "T " << static_cast<int>(t.kind) << ' ' << t.folderDev << ' ' << t.folderIno << ' ' << t.dev << ' '
         << t.ino << ' ' << t.size << ' ' << t.oldLength << ' ' << t.added << ' ' << t.keepDev << ' ' << t.keepIno
         << ' ' << t.keepSize << ' ' << (t.undoRecord ? 1 : 0) << '\n'
         << Escape(t.folder) << '\n'
         << Escape(t.name) << '\n'
         << Escape(t.keep) << '\n';
    for (const UndoShadow& sh : t.shadows)
      text << "S " << sh.dev << ' ' << sh.ino << ' ' << sh.size << '\n'
           << Escape(sh.folder) << '\n'
           << Escape(sh.name) << '\n';
  }
  return text.str();
}

// Without a header, so that the same text serves both at Begin and when claims are added later.
std::string EncodeClaims(const std::vector<JournalClaim>& claims) {
  std::ostringstream text;
  for (const JournalClaim& c : claims)
    text << "A " << c.read.dev << ' ' << c.read.ino << ' ' << c.read.size << ' ' << c.read.ctimeNs << '\n'
         << Escape(c.path) << '\n'
         << Escape(c.aside) << '\n';
  return text.str();
}

// The P line comes last on purpose. If a kill leaves "C ...", the path and a "P" without its line
// feed, the P is not a whole line, placed stays false and DecodeJournal drops the inputs again.
std::string EncodeCommit(const std::vector<JournalInput>& inputs) {
  std::ostringstream text;
  for (const JournalInput& in : inputs) {
    text << "C " << in.read.dev << ' ' << in.read.ino << ' ' << in.read.size << ' ' << in.read.ctimeNs;
    // The presence of this fifth number is itself what tells ParseInput that the input was
    // claimed.
    if (in.claimed) text << ' ' << in.movedCtimeNs;
    text << '\n' << Escape(in.path) << '\n';
  }
  text << "P\n";
  return text.str();
}

// False only when the header is missing, cut short or different. Later damage ends the reading but
// keeps the records before it, so true does not mean that everything was read.
bool DecodeJournal(const std::string& text, JournalContents* out) {
  bool cut = false;
  const std::vector<std::string> l = WholeLines(text, &cut);
  if (l.empty() || l[0] != kHeader) return false;
  out->torn = cut;
  for (size_t i = 1; i < l.size();) {
    const char tag = l[i].empty() ? '\0' : l[i][0];
    if (tag == 'U' || tag == 'P') {
      (tag == 'U' ? out->undoing : out->placed) = true;
      i += 1;
    } else if (tag == 'T' && i + 3 < l.size()) {
      JournalTarget t;
      if (!ParseTarget(l, i, &t)) break;
      out->targets.push_back(t);
      i += 4;
    } else if (tag == 'S' && i + 2 < l.size() && !out->targets.empty()) {
      // The condition above requires a target already read, since back() on an empty list is
      // undefined.
      UndoShadow sh;
      if (!ParseShadow(l, i, &sh)) break;
      out->targets.back().shadows.push_back(sh);
      i += 3;
    } else if (tag == 'A' && i + 2 < l.size()) {
      JournalClaim c;
      if (!ParseClaim(l, i, &c)) break;
      out->claims.push_back(c);
      i += 3;
    } else if (tag == 'C' && i + 1 < l.size()) {
      JournalInput in;
      if (!ParseInput(l, i, &in)) break;
      out->inputs.push_back(in);
      i += 2;
    } else {
      // A record whose lines were not all written, or garbage after it.
      out->torn = true;
      break;
    }
  }
  // Inputs count only with the commit that names them.
  if (!out->placed) out->inputs.clear();
  return true;
}

bool IsPlacementJournal(const std::string& name) {
  // sizeof counts the closing NUL, so n is 6; a file named just ".place" is no journal.
  const size_t n = sizeof kEnding - 1;
  return name.size() > n && name.compare(name.size() - n, n, kEnding) == 0;
}

// The owner is compared because an inode number can be given to a new file once the old one is
// gone. Size is not looked at here; callers that need it compare it themselves.
bool IsRecordedFile(const struct stat& sb, uint64_t dev, uint64_t ino) {
  return S_ISREG(sb.st_mode) && sb.st_uid == geteuid() && static_cast<uint64_t>(sb.st_dev) == dev &&
         static_cast<uint64_t>(sb.st_ino) == ino;
}

// Closes but does not delete: a journal not ended by Remove stays on disk for the next start.
PlacementJournal::~PlacementJournal() {
  if (fd_ >= 0) (void)close(fd_);  // every record was synced when written
}

// Returns 0 or an error number. With no folder set it also returns 0, and the run goes on without
// a journal.
int PlacementJournal::Begin(const std::vector<JournalTarget>& targets, const std::vector<JournalClaim>& claims) {
  {
    std::lock_guard<std::mutex> lock(g_folderMu);
    folder_ = g_folder;
    folderReal_ = g_folderReal;
  }
  if (!folder_) return 0;
  sysio::OpenSpec how;
  how.access = O_WRONLY;
  // Exclusive creation turns a name already in use into EEXIST instead of opening another run's
  // journal.
  how.create = how.exclusive = true;
  how.append = true;
  how.mode = 0600;
  // Only EEXIST leads to another attempt, each with a new counter value; other errors return at
  // once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    name_ = std::string("run") + szPIDandTIME +
            std::to_string(++g_journals) + kEnding;
    sysio::Opened o = folder_->OpenFile(name_, how);
    if (o.ok()) {
      fd_ = o.fd;
      id_ = sysio::FileId::Of(o.st);  // a descriptor's identity never changes
      break;
    }
    // A refusal that carries no error number becomes EPERM, since 0 would tell the caller that the
    // journal exists.
    if (o.error_number != EEXIST) return o.error_number != 0 ? o.error_number : EPERM;
  }
  if (fd_ < 0) return EEXIST;
  int rc = Write(EncodeTargets(targets) + EncodeClaims(claims));
  // Syncing the file does not make its name durable; the folder must be synced too, before the
  // caller relies on the journal.
  if (rc == 0) rc = sysio::SyncRecordFolder(folder_->fd());
  if (rc != 0) Remove();
  return rc;
}

bool PlacementJournal::Identity(std::string* folder, std::string* name, uint64_t* dev, uint64_t* ino) const {
  if (fd_ < 0 || !folder_) return false;
  *folder = folderReal_;
  *name = name_;
  *dev = id_.dev;
  *ino = id_.ino;
  // An empty real path gives false although the four results are already filled in.
  return !folder->empty();
}

int PlacementJournal::AddClaims(const std::vector<JournalClaim>& claims) { return Write(EncodeClaims(claims)); }

int PlacementJournal::Undoing() { return Write("U\n"); }

int PlacementJournal::Commit(const std::vector<JournalInput>& inputs) { return Write(EncodeCommit(inputs)); }

// Without a journal there is nothing to record and that counts as success, so callers need not ask
// whether one is kept.
int PlacementJournal::Write(const std::string& text) {
  if (fd_ < 0) return 0;
  return sysio::AddToRecord(fd_, text);
}

void PlacementJournal::Remove() {
  if (fd_ < 0) return;
  (void)close(fd_);  // the journal goes: nothing in it is needed any more
  // Keeps the destructor from closing the same number again, which may belong to another file by
  // then, and makes a second Remove do nothing.
  fd_ = -1;
  (void)folder_->Remove(name_);  // one left over only undoes or consumes again, each checked
}

}  // namespace commandrun
