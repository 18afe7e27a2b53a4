// Message collections: the listener's reported messages, read by the run it
// triggers (see qrixpi_adapter.h).
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/qrixpi_adapter.h"
#include "platform/qrixpi_classes.h"

// Holds messages in arrival order with a read position, under one lock per collection. Adding
// appends at the back without moving the position, so a reader that has reached the end can go on
// once more arrive. The C calls do the work and report null handles or bad lengths as codes;
// CVpiMessageColl forwards to them and either owns its collection or borrows an attached one.
struct VpiMessageCollection {
  struct Msg {
    std::string id, text;
    bool hasText = false;
  };
  std::mutex lock;
  std::vector<Msg> msgs;
  size_t next = 0;
};

extern "C" VPIMSGCOLL vpiMsgCollCreate(void) { return new (std::nothrow) VpiMessageCollection; }

extern "C" void vpiMsgCollDestroy(VPIMSGCOLL coll) { delete coll; }

extern "C" int vpiMsgCollNewMsg(VPIMSGCOLL coll, const void* id, int idLength, const char* text,
                                int textLength) {
  if (coll == nullptr || idLength < 0 || (id == nullptr && idLength > 0) || textLength < 0 ||
      (text == nullptr && textLength > 0))
    return VPI_E_ARGUMENT;
  // Copying the bytes or growing the list can throw, and an exception must not leave through the C
  // interface.
  try {
    // The message is built before the lock is taken, so readers wait only for the append.
    VpiMessageCollection::Msg m;
    if (idLength > 0) m.id.assign(static_cast<const char*>(id), size_t(idLength));
    if (text != nullptr) {
      m.text.assign(text, size_t(textLength));
      // Keeps an empty text apart from none: the reader gets a pointer to "" for the first and
      // null for the second, with length 0 in both cases.
      m.hasText = true;
    }
    std::lock_guard<std::mutex> g(coll->lock);
    coll->msgs.push_back(std::move(m));
  } catch (const std::bad_alloc&) {
    return VPI_E_MEMORY;
  }
  return 0;
}

extern "C" int vpiMsgCollGetNext(VPIMSGCOLL coll, const void** id, int* idLength,
                                 const char** text, int* textLength) {
  if (coll == nullptr || id == nullptr || idLength == nullptr) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(coll->lock);
  if (coll->next >= coll->msgs.size()) return VPI_MSGCOLL_END;
  // The pointers given out refer to the stored message, not to copies, so the caller must be done
  // with them before the collection is added to or destroyed. The position moves on even when the
  // caller passes no place for the text.
  const auto& m = coll->msgs[coll->next++];
  *id = m.id.data();
  *idLength = static_cast<int>(m.id.size());
  if (text) *text = m.hasText ? m.text.c_str() : nullptr;
  if (textLength) *textLength = static_cast<int>(m.text.size());
  return 0;
}

extern "C" int vpiMsgCollIsEnd(VPIMSGCOLL coll) {
  // A missing collection counts as ended, so a loop that runs until the end stops at once.
  if (coll == nullptr) return 1;
  std::lock_guard<std::mutex> g(coll->lock);
  return coll->next >= coll->msgs.size();
}

extern "C" int vpiMsgCollGotoFirst(VPIMSGCOLL coll) {
  if (coll == nullptr) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(coll->lock);
  coll->next = 0;
  return 0;
}

extern "C" int vpiMsgCollGetCount(VPIMSGCOLL coll, int* count) {
  if (coll == nullptr || count == nullptr) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(coll->lock);
  *count = static_cast<int>(coll->msgs.size());
  return 0;
}

CVpiMessageColl::CVpiMessageColl() : coll_(vpiMsgCollCreate()), own_(true) {}

CVpiMessageColl::~CVpiMessageColl() {
  if (own_) vpiMsgCollDestroy(coll_);
}

void CVpiMessageColl::Attach(VPIMSGCOLL coll) {
  // Only the collection made by the constructor is freed here. An attached one stays with its
  // owner, both on a further Attach and in the destructor.
  if (own_) vpiMsgCollDestroy(coll_);
  coll_ = coll;
  own_ = false;
}

int CVpiMessageColl::NewMsg(const void* id, int idLength, const char* text, int textLength) {
  return vpiMsgCollNewMsg(coll_, id, idLength, text, textLength);
}

int CVpiMessageColl::GetNext(const void** id, int* idLength, const char** text, int* textLength) {
  return vpiMsgCollGetNext(coll_, id, idLength, text, textLength);
}

bool CVpiMessageColl::IsEnd() const { return vpiMsgCollIsEnd(coll_) != 0; }

void CVpiMessageColl::GotoFirst() { vpiMsgCollGotoFirst(coll_); }

int CVpiMessageColl::GetCount() const {
  // The call leaves n alone when coll_ is null, so a failed creation reads as a count of 0.
  int n = 0;
  vpiMsgCollGetCount(coll_, &n);
  return n;
}
