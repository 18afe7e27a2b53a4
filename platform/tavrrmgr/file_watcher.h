// The file-watching thread of the resource manager: it watches the directory
// of every trigger card with inotify, rescans the directories now and then
// (files present at start-up, notices lost on overflow), waits until a
// matching file is stable and then holds an event for it in the table, where
// the delivery thread picks it up. It never calls the host.
#pragma once

#include <atomic>
#include <thread>

namespace qrx::rm {

class Table;

// The test seam of RMTestSetWatcherHook (tavrrmgr_test.h).
void SetWatcherHook(void (*hook)(int where, const char* path));

class FileWatcher {
 public:
  explicit FileWatcher(Table& t);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Starts the thread; false when it (or its wake-up descriptor) could not
  // be made.
  bool Start();
  // Wakes the thread to reread the triggers and timings.
  void Poke();
  // Ends the thread and waits for it. REQUIRES the table lock NOT held.
  void Stop();

 private:
  void Main();

  Table& table_;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qrx::rm
