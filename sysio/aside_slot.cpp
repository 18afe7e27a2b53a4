// The folder consumers book their asides in (see include/sysio/aside_book.h),
// one slot per process: like the host's stop question (host_stop.cpp), it is
// reached through an exported C name, so that the copy of sysio in every
// library the program loads finds the descriptor the program set.
#include <atomic>

extern "C" __attribute__((visibility("default"))) std::atomic<int>* qrx_sysio_aside_books() {
  static std::atomic<int> slot{-1};
  return &slot;
}
