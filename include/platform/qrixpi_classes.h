// qrixpi classes: the C++ object families of the platform-interface library
// that the class-based adapter libraries use: paged streams, traces, scope
// traces, exceptions with error tables, message collections and a tree
// container.
//
// Decisions taken here and kept everywhere
//   CVpiStream is a list of pages. Write appends at the end (the position
//   moves to the end); Read consumes from the position. Pages made by Write
//   hold at most the stream's page size (4096 bytes unless SetPageSize says
//   otherwise); AppendPage adds a page over caller memory that is not copied
//   and must outlive the stream's use of it. ReadPage hands out the rest of
//   the page that holds the position, so a reader sees page boundaries.
//   CVpiTrace writes each Printf as one line (a line feed is added). A closed
//   trace drops what it is given. Open with append 0 truncates the file.
//   Printf's level is accepted and every level is written.
//   CVpiTraceFunc writes "*ERR: in %s (%d)" when its scope is left by an
//   exception, or when a negative result was set with SetResult.
//   VpiSetLastException keeps a copy per thread; VpiGetLastException reads it.
//   CVpiMessageColl is a message collection of qrixpi_adapter.h seen as an
//   object: one it makes is its own and destroyed with it; one it is given
//   (Attach) stays its maker's.
//
// Threading contract
//   A stream, a tree or an exception belongs to one thread at a time. A trace
//   may be written from many threads at once; Open and Close must not race
//   with writes.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/qrixpi_adapter.h"
#include "qrx_export.h"

// One row of an error table: a code and its text.
struct VPI_ERR_MSG {
  int code;
  const char* text;
};

// An error thrown inside class-based libraries: a result code, the name of
// the function that threw it, and the text the table gives for the code.
class QRX_EXPORT CVpiException {
 public:
  CVpiException(int code, const char* func, const VPI_ERR_MSG* table = nullptr, int count = 0);
  int GetRC() const { return rc_; }
  // The table's text for the code, or "" when the table has none.
  const char* GetText() const { return text_.c_str(); }
  const char* GetFunc() const { return func_.c_str(); }

 private:
  int rc_;
  std::string func_;
  std::string text_;
};

// Records an exception as the calling thread's last one.
QRX_EXPORT void VpiSetLastException(const CVpiException& e);
// The calling thread's last recorded exception, or null when none was.
QRX_EXPORT const CVpiException* VpiGetLastException();

// A searchable string for CVpiStream::GetDelimitedLength. A list ends with an
// entry whose length is 0.
struct VPI_DELIM {
  const char* str;
  size_t len;
};

class QRX_EXPORT CVpiStream {
 public:
  CVpiStream();
  ~CVpiStream();
  CVpiStream(const CVpiStream&) = delete;
  CVpiStream& operator=(const CVpiStream&) = delete;

  // Page size for pages that Write makes from now on (at least 1).
  void SetPageSize(size_t size);

  // Copies up to len bytes from the position; returns the count read.
  size_t Read(void* buf, size_t len);
  // Appends len bytes at the end and moves the position to the end.
  void Write(const void* data, size_t len);
  // whence 0 start, 1 here, 2 end. The position is clamped to [0, size].
  // Returns the new position.
  long Seek(long offset, int whence);
  long Tell() const { return static_cast<long>(pos_); }
  long GetSize() const { return static_cast<long>(size_); }
  // Cuts the stream to size (only shrinking is supported); 0 empties it.
  void SetSize(long size);
  bool IsEnd() const { return pos_ >= size_; }
  // Distance from the position to the nearest occurrence of any listed
  // string; *index names which (the first listed wins on a tie). Returns -1
  // and *index -1 when none occurs before the end.
  long GetDelimitedLength(const VPI_DELIM* list, int* index) const;
  // Returns a writable area of size bytes at the end; WritePage(n) then keeps
  // its first n bytes (n <= size) and moves the position to the end.
  char* NewPage(size_t size);
  void WritePage(size_t n);
  // The bytes from the position to the end of the page that holds it; the
  // position moves past them. Returns false at the end of the stream.
  bool ReadPage(const char** data, size_t* len);
  // Adds a page over caller memory (not copied) at the end.
  void AppendPage(const void* data, size_t len);

 private:
  struct Page {
    std::unique_ptr<char[]> own;
    const char* data = nullptr;
    size_t size = 0;
    size_t cap = 0;
    size_t start = 0;
  };
  size_t PageAt(size_t offset) const;
  bool MatchAt(size_t offset, const char* s, size_t len) const;
  std::vector<Page> pages_;
  size_t size_ = 0;
  size_t pos_ = 0;
  size_t pageSize_ = 4096;
};

class QRX_EXPORT CVpiTrace {
 public:
  CVpiTrace() = default;
  ~CVpiTrace();
  CVpiTrace(const CVpiTrace&) = delete;
  CVpiTrace& operator=(const CVpiTrace&) = delete;

  // Opens file (null: standard output). append 0 truncates. number is kept
  // for the caller and not used. Returns 0, or -1 when the file did not open.
  // The file is opened as any outside-named file is (sysio/opener.h): a link,
  // a pipe or a file another user owns or may write is refused, and the
  // refusal is written to standard error and kept for OpenError.
  int Open(const char* file, int append, int number = 0);
  // Why the last Open failed, naming the file; empty after a good Open.
  std::string OpenError() const;
  void Close();
  bool IsOpen() const;
  void Printf(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void VPrintf(int level, const char* fmt, va_list ap);
  // Writes len bytes unchanged (no line feed added).
  void WriteBin(const void* data, size_t len);

 private:
  mutable std::mutex mu_;
  FILE* fp_ = nullptr;
  bool console_ = false;
  std::string openError_;
};

// Scope guard: on leaving its scope by an exception (or with a negative
// result set) writes "*ERR: in <scope> (<rc>)" to the trace.
class QRX_EXPORT CVpiTraceFunc {
 public:
  CVpiTraceFunc(CVpiTrace* trace, const char* scope, int rc = -2);
  ~CVpiTraceFunc();
  CVpiTraceFunc(const CVpiTraceFunc&) = delete;
  CVpiTraceFunc& operator=(const CVpiTraceFunc&) = delete;
  void SetResult(int rc) { rc_ = rc; set_ = true; }

 private:
  CVpiTrace* trace_;
  const char* scope_;
  int rc_;
  bool set_ = false;
  int uncaught_;
};

// Messages (an id and an optional text each) read in the order they were
// added; the results are those of the vpiMsgColl calls.
class QRX_EXPORT CVpiMessageColl {
 public:
  CVpiMessageColl();  // a collection of its own (Handle() null when out of memory)
  ~CVpiMessageColl();
  CVpiMessageColl(const CVpiMessageColl&) = delete;
  CVpiMessageColl& operator=(const CVpiMessageColl&) = delete;

  // Serves `coll` from now on without owning it (its own one is destroyed).
  void Attach(VPIMSGCOLL coll);
  VPIMSGCOLL Handle() const { return coll_; }

  // Copies the id and the text (null: none). 0, VPI_E_ARGUMENT or VPI_E_MEMORY.
  int NewMsg(const void* id, int idLength, const char* text = nullptr, int textLength = 0);
  // The next message (the collection's copies); non-zero at the end.
  int GetNext(const void** id, int* idLength, const char** text = nullptr, int* textLength = nullptr);
  bool IsEnd() const;
  void GotoFirst();
  int GetCount() const;

 private:
  VPIMSGCOLL coll_;
  bool own_;
};

// An ordered tree of T. Nodes are owned by their parent; a detached node is
// owned by whoever detached it (delete it with Delete).
template <class T>
class CVpiTree {
 public:
  struct Node {
    T data{};
    Node* parent = nullptr;
    Node* first = nullptr;
    Node* last = nullptr;
    Node* next = nullptr;
    Node* prev = nullptr;
  };

  CVpiTree() : root_(new Node) {}
  ~CVpiTree() { Delete(root_); }
  CVpiTree(const CVpiTree&) = delete;
  CVpiTree& operator=(const CVpiTree&) = delete;

  Node* Root() const { return root_; }
  static Node* FirstChild(Node* n) { return n->first; }
  static Node* NextSibling(Node* n) { return n->next; }
  static Node* Parent(Node* n) { return n->parent; }

  static Node* NewLastChild(Node* parent, const T& data) {
    Node* n = new Node;
    n->data = data;
    Link(parent, parent->last, n);
    return n;
  }
  static void DeleteChildren(Node* n) {
    while (n->first) {
      Node* c = n->first;
      Detach(c);
      Delete(c);
    }
  }
  static void Detach(Node* n) {
    Node* p = n->parent;
    if (!p) return;
    if (n->prev) n->prev->next = n->next; else p->first = n->next;
    if (n->next) n->next->prev = n->prev; else p->last = n->prev;
    n->parent = n->prev = n->next = nullptr;
  }
  // Deletes a detached node (or the root) with its subtree.
  static void Delete(Node* n) {
    if (!n) return;
    DeleteChildren(n);
    delete n;
  }
  // A detached deep copy of n and its subtree.
  static Node* Clone(const Node* n) {
    Node* c = new Node;
    c->data = n->data;
    for (Node* k = n->first; k; k = k->next) Link(c, c->last, Clone(k));
    return c;
  }
  static void InsertAfter(Node* after, Node* n) { Link(after->parent, after, n); }

 private:
  // Links n into parent after `after` (null: as first child).
  static void Link(Node* parent, Node* after, Node* n) {
    n->parent = parent;
    n->prev = after;
    n->next = after ? after->next : parent->first;
    if (n->next) n->next->prev = n; else parent->last = n;
    if (after) after->next = n; else parent->first = n;
  }
  Node* root_;
};
