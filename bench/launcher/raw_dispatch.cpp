// The raw dispatch: the least a program must do to serve the event server's
// example watch, as a baseline for its benchmarks. It watches <dir>/in with
// inotify and, on worker threads, reads each arriving *.txt file, upper-cases
// it, writes <dir>/out/<name>.tmp, syncs it, renames it to <dir>/out/<name>,
// syncs the output folder and only then deletes the input: as durable as the
// server, which never consumes an input before its output is on disk. No
// claims, no journal, no map: the ratio of the server's time to this
// program's is what the server's bookkeeping costs.
//   raw_dispatch <dir> <threads>      (prints "ready" once watching; ends on SIGTERM)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stopping{false};
std::mutex queueLock;
std::condition_variable queueSignal;
std::deque<std::string> queue;

void OnTerm(int) { stopping = true; }

bool EndsWith(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

void Process(const std::string& dir, const std::string& name) {
  std::string in = dir + "/in/" + name, tmp = dir + "/out/" + name + ".tmp",
              out = dir + "/out/" + name;
  int src = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return;
  int dst = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (dst < 0) {
    ::close(src);
    return;
  }
  char buf[65536];
  ssize_t n;
  while ((n = ::read(src, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
    if (::write(dst, buf, static_cast<size_t>(n)) != n) break;
  }
  ::close(src);
  const bool synced = ::fsync(dst) == 0;
  ::close(dst);
  if (!synced || ::rename(tmp.c_str(), out.c_str()) != 0) return;
  int folder = ::open((dir + "/out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool placed = folder >= 0 && ::fsync(folder) == 0;
  if (folder >= 0) ::close(folder);
  if (placed) ::unlink(in.c_str());
}

void Worker(const std::string& dir) {
  for (;;) {
    std::string name;
    {
      std::unique_lock<std::mutex> g(queueLock);
      queueSignal.wait(g, [] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      name = std::move(queue.front());
      queue.pop_front();
    }
    Process(dir, name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: raw_dispatch <dir> <threads>\n"
                "The raw baseline of the event dispatch: upper-cases <dir>/in/*.txt into <dir>/out/, each\n"
                "output synced before its rename and the folder after; prints \"ready\", ends on SIGTERM.\n");
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: raw_dispatch <dir> <threads>\n");
    return 2;
  }
  std::string dir = argv[1];
  int threads = std::atoi(argv[2]);
  if (threads < 1) threads = 1;
  struct sigaction sa {};
  sa.sa_handler = OnTerm;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  int ino = inotify_init1(IN_CLOEXEC);
  if (ino < 0 || inotify_add_watch(ino, (dir + "/in").c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    std::perror("inotify");
    return 1;
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(Worker, dir);
  std::printf("ready\n");
  std::fflush(stdout);
  alignas(inotify_event) char buf[65536];
  while (!stopping) {
    pollfd p{ino, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::read(ino, buf, sizeof buf);
    if (n <= 0) continue;
    std::vector<std::string> names;
    for (char* q = buf; q < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(q);
      q += sizeof(inotify_event) + ev->len;
      if (ev->len != 0 && EndsWith(ev->name, ".txt")) names.emplace_back(ev->name);
    }
    {
      std::lock_guard<std::mutex> g(queueLock);
      for (std::string& s : names) queue.push_back(std::move(s));
    }
    queueSignal.notify_all();
  }
  queueSignal.notify_all();
  for (std::thread& t : pool) t.join();
  ::close(ino);
  return 0;
}
