// CVpiStream: a paged byte stream. Writers append; readers consume from the
// position and may step back with Seek. Pages let callers format in place
// (NewPage/WritePage) and hand out large contents page by page (ReadPage).
#include <algorithm>
#include <cstring>

#include "platform/qrixpi_classes.h"

CVpiStream::CVpiStream() = default;
CVpiStream::~CVpiStream() = default;

// Zero becomes 1 because Write could never make progress with pages that hold nothing. Pages
// already made keep their capacity.
void CVpiStream::SetPageSize(size_t size) { pageSize_ = size ? size : 1; }

// Callers pass an offset below size_, which also guarantees that there is a page to return.
size_t CVpiStream::PageAt(size_t offset) const {
  // Last page whose start is <= offset.
  size_t lo = 0, hi = pages_.size();
  // Halves the range while keeping the answer in [lo, hi). With starts 0, 3, 6, 9 and offset 7 it
  // tries page 2 (6 <= 7), then page 3 (9 > 7), and ends at 2. Where an unfilled page shares its
  // start with the page after it, the later one is chosen.
  while (hi - lo > 1) {
    size_t mid = (lo + hi) / 2;
    if (pages_[mid].start <= offset) lo = mid; else hi = mid;
  }
  while (lo + 1 < pages_.size() && offset >= pages_[lo].start + pages_[lo].size) ++lo;
  return lo;
}

// Copies across page borders and returns the number of bytes delivered, which is short only when
// the stream ends first.
size_t CVpiStream::Read(void* buf, size_t len) {
  size_t done = 0;
  char* out = static_cast<char*>(buf);
  while (done < len && pos_ < size_) {
    const Page& p = pages_[PageAt(pos_)];
    size_t off = pos_ - p.start;
    size_t n = std::min(len - done, p.size - off);
    memcpy(out + done, p.data + off, n);
    done += n;
    pos_ += n;
  }
  return done;
}

// Appends at the end wherever the position stands, and leaves the position there. A reader has to
// Seek back first.
void CVpiStream::Write(const void* data, size_t len) {
  const char* in = static_cast<const char*>(data);
  while (len > 0) {
    // Pages without own belong to the caller and are never written to, so a fresh page follows
    // them even if they were shortened.
    if (pages_.empty() || !pages_.back().own || pages_.back().size == pages_.back().cap) {
      Page p;
      p.cap = pageSize_;
      p.own.reset(new char[p.cap]);
      p.data = p.own.get();
      p.start = size_;
      pages_.push_back(std::move(p));
    }
    Page& p = pages_.back();
    size_t n = std::min(len, p.cap - p.size);
    memcpy(p.own.get() + p.size, in, n);
    p.size += n;
    size_ += n;
    in += n;
    len -= n;
  }
  pos_ = size_;
}

// Out-of-range targets are clamped to the start or the end, not refused, and the position reached
// is returned. Any whence other than 0 or 1 counts from the end.
long CVpiStream::Seek(long offset, int whence) {
  long base = whence == 0 ? 0 : whence == 1 ? static_cast<long>(pos_) : static_cast<long>(size_);
  long to = base + offset;
  if (to < 0) to = 0;
  if (to > static_cast<long>(size_)) to = static_cast<long>(size_);
  pos_ = static_cast<size_t>(to);
  return to;
}

// Only shrinks; a larger size is ignored. Cutting to 4 with pages of 3 drops the pages starting at
// 6 and 9 and leaves 1 byte in the page at 3.
void CVpiStream::SetSize(long size) {
  size_t want = size < 0 ? 0 : static_cast<size_t>(size);
  if (want >= size_) return;
  while (!pages_.empty() && pages_.back().start >= want) pages_.pop_back();
  if (!pages_.empty()) pages_.back().size = want - pages_.back().start;
  size_ = want;
  if (pos_ > size_) pos_ = size_;
}

// Compares page by page, so a delimiter split over two or more pages still matches.
bool CVpiStream::MatchAt(size_t offset, const char* s, size_t len) const {
  if (offset + len > size_) return false;
  size_t i = 0;
  while (i < len) {
    const Page& p = pages_[PageAt(offset + i)];
    size_t off = offset + i - p.start;
    size_t n = std::min(len - i, p.size - off);
    if (memcmp(p.data + off, s + i, n) != 0) return false;
    i += n;
  }
  return true;
}

// Returns the distance from the position to the nearest delimiter without moving the position. The
// list ends at an entry whose len is not positive; when two entries match at the same offset, the
// earlier one wins.
long CVpiStream::GetDelimitedLength(const VPI_DELIM* list, int* index) const {
  if (index) *index = -1;
  if (!list) return -1;
  size_t off = pos_;
  while (off < size_) {
    const Page& p = pages_[PageAt(off)];
    size_t end = p.start + p.size;
    for (; off < end; ++off) {
      char c = p.data[off - p.start];
      for (int k = 0; list[k].len > 0; ++k) {
        if (list[k].str[0] == c && MatchAt(off, list[k].str, list[k].len)) {
          if (index) *index = k;
          return static_cast<long>(off - pos_);
        }
      }
    }
  }
  return -1;
}

// Hands out room for size bytes but counts none of them; WritePage must follow before anything
// else is appended. The last page is reused when its free tail is big enough.
char* CVpiStream::NewPage(size_t size) {
  if (!pages_.empty() && pages_.back().own && pages_.back().cap - pages_.back().size >= size) {
    Page& p = pages_.back();
    return p.own.get() + p.size;
  }
  Page p;
  p.cap = std::max(size, pageSize_);
  p.own.reset(new char[p.cap]);
  p.data = p.own.get();
  p.start = size_;
  pages_.push_back(std::move(p));
  return pages_.back().own.get();
}

// Counts n bytes of the last page as content, cut to the room it has, and moves the position to
// the end.
void CVpiStream::WritePage(size_t n) {
  if (pages_.empty()) return;
  Page& p = pages_.back();
  n = std::min(n, p.cap - p.size);
  p.size += n;
  size_ += n;
  pos_ = size_;
}

// Gives out the rest of the current page without copying, so the pointer is good only as long as
// that page stays in the stream.
bool CVpiStream::ReadPage(const char** data, size_t* len) {
  if (pos_ >= size_) return false;
  const Page& p = pages_[PageAt(pos_)];
  size_t off = pos_ - p.start;
  *data = p.data + off;
  *len = p.size - off;
  pos_ += *len;
  return true;
}

// The bytes are referenced, not copied: the caller keeps them alive and unchanged while the stream
// uses them. The position stays put, unlike after Write.
void CVpiStream::AppendPage(const void* data, size_t len) {
  if (len == 0) return;
  Page p;
  p.data = static_cast<const char*>(data);
  p.size = len;
  p.cap = len;
  p.start = size_;
  pages_.push_back(std::move(p));
  size_ += len;
}
