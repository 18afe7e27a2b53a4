// The folder consumers book their asides in (see include/sysio/aside_book.h),
// one slot per process: like the host's stop question (host_stop.cpp), it is
// reached through an exported C name, so that the copy of sysio in every
// library the program loads finds the descriptor the program set.
#include <atomic>

extern "C" __attribute__((visibility("default"))) std::atomic<int>* qrx_sysio_aside_books() {
  static std::atomic<int> slot{-1};
  return &slot;
}

// How many times a folder was set in that slot: each copy of sysio starts
// its logs afresh when the count moves (a descriptor's number alone may come
// back for another folder).
extern "C" __attribute__((visibility("default"))) std::atomic<unsigned long>* qrx_sysio_aside_books_set() {
  static std::atomic<unsigned long> slot{0};
  return &slot;
}

// Where a consumer tells the operator of a file it had to leave aside (see
// include/sysio/aside_book.h), one slot per process for the same reason.
extern "C" __attribute__((visibility("default"))) std::atomic<void (*)(const char*)>* qrx_sysio_aside_notes() {
  static std::atomic<void (*)(const char*)> slot{nullptr};
  return &slot;
}
