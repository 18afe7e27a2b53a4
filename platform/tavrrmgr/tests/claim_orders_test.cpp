// The file watcher's claims over many seeded random orders: files arrive
// under watched names (written in place, renamed over a name, the same inode
// linked back under a name its run consumed), other processes touch and
// remove them, a host books every report and runs it, consuming or keeping
// the file, and the watcher is held between a look and its report. Once an
// order settles, every file standing under a watched name has been handed
// over (reported, or taken by a booking that moved to it) exactly once since
// it came, and no file was handed over twice, a consumed one included.
// A failing order prints its seed and its steps; QRX_CLAIM_SEED=<n> runs that
// seed alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tavrrmgr.h"
#include "platform/tavrrmgr_test.h"
#include "tests/support/testenv.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qrx::test::ScaledForSanitizers;
using qrx::test::TempDir;
using qrx::test::WaitFor;

constexpr uint32_t kRescanMs = 20;
// Files closed after writing, renamed in whole or left quiet since long ago
// are taken at once; this only keeps a file seen half written from running.
constexpr uint32_t kStableMs = 2000;
constexpr int kNames = 2;
constexpr int kSteps = 24;
constexpr int kSeeds = 200;

// One file that came under a name: its inode stays held open by the test,
// so that no later file gets its number unless the test links it back.
struct Arrival {
  std::string path;
  ino_t ino = 0;
  Clock::time_point at;  // before the step that made it
  int step = 0;
  int handed = 0;        // reports, and bookings moved to it
  bool standing = true;
  bool consumed = false;
  std::string stash;     // a second name kept aside before its run removed it
};

struct Booking {
  RMPENDING entry = 0;
  std::string path;
  int current = -1;  // the arrival it stands for
  bool ran = false;
};

// What the host and the watcher's seam share with the test thread.
struct World {
  std::mutex mu;
  std::condition_variable cv;
  HRM hrm = nullptr;
  std::vector<Arrival> arrivals;
  std::vector<Booking> bookings;
  std::vector<std::string> strays;  // reports no arrival explains
  // The seam: the look to hold, whether the watcher is held there, and the
  // rescans it finished.
  std::string armed;
  bool holding = false;
  bool open = false;
  Clock::time_point heldAt;
  int rescans = 0;
  int step = 0;               // of the test thread, for the trace
  std::ostringstream trace;   // the steps and reports of the order so far
  Clock::time_point began;
  // "<step> <ms since the order began>: " before each line of the trace.
  std::ostream& Line(int at) {
    return trace << "  " << at << " "
                 << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() << "ms: ";
  }
};
World world;

// The latest arrival at `path` of inode `ino` that came before `when`; for
// no inode (a booking that found the file gone) the latest that is gone.
// REQUIRES world.mu.
int ArrivalOf(const std::string& path, ino_t ino, Clock::time_point when) {
  for (int i = static_cast<int>(world.arrivals.size()) - 1; i >= 0; --i) {
    const Arrival& a = world.arrivals[i];
    if (a.path == path && a.at <= when && (ino == 0 ? !a.standing : a.ino == ino)) return i;
  }
  return -1;
}

// The file an entry stands for now, by its inode. REQUIRES world.mu.
ino_t BookedInode(RMPENDING entry) {
  uint64_t dev = 0, ino = 0;
  return RMGetPendingFile(world.hrm, entry, &dev, &ino, nullptr) == 0 ? static_cast<ino_t>(ino) : 0;
}

// A booking that moved to another file hands that file over.
// REQUIRES world.mu.
void Follow(Booking& b) {
  const int now = ArrivalOf(b.path, BookedInode(b.entry), Clock::now());
  if (now < 0 || now == b.current) return;
  ++world.arrivals[now].handed;
  world.Line(world.step) << "booking " << b.entry << " moved to arrival " << now << "\n";
  b.current = now;
}

// Whether a booking of `path` waits for its run. REQUIRES world.mu.
bool Waiting(const std::string& path) {
  for (const Booking& b : world.bookings)
    if (b.path == path && !b.ran) return true;
  return false;
}

// The host books every report as it comes, like the event server, which
// takes a report of a name whose booking still waits for its run as that
// same input (the booking follows the file under the name).
void OnEvents(EXITPARAM* call) {
  auto* combos = static_cast<TriggerCombo*>(call->lpv);
  std::lock_guard<std::mutex> lock(world.mu);
  for (uint32_t i = 0; i < call->dwToLen; ++i) {
    const std::string path = combos[i].lpszSource;
    const Clock::time_point when = Clock::now();
    if (Waiting(path)) {
      world.Line(world.step) << "reported " << path.substr(path.size() - 6) << ", its booking waits\n";
      continue;
    }
    Booking b;
    b.path = path;
    b.entry = RMAddPendingEntry(world.hrm, combos[i].wWatch, 0, path.c_str(), 1, 1, getpid());
    b.current = b.entry == RM_ENTRY_FAILED ? -1 : ArrivalOf(path, BookedInode(b.entry), when);
    if (b.current < 0) {
      world.strays.push_back(path + " (booking " + std::to_string(b.entry) + ")");
      world.Line(world.step) << "reported " << path << ", no arrival\n";
      continue;
    }
    ++world.arrivals[b.current].handed;
    world.Line(world.step) << "reported " << path.substr(path.size() - 6) << ", booking " << b.entry
                << " for arrival " << b.current << "\n";
    world.bookings.push_back(b);
  }
  world.cv.notify_all();
}

void OnWatcher(int where, const char* path) {
  std::unique_lock<std::mutex> lock(world.mu);
  if (where == RM_TEST_WATCHER_RESCANNED) {
    ++world.rescans;
    world.cv.notify_all();
    return;
  }
  if (world.armed.empty() || world.armed != path) return;
  world.armed.clear();
  world.holding = true;
  world.heldAt = Clock::now();
  world.cv.notify_all();
  // Bounded, so that a failed test never leaves the thread stuck.
  world.cv.wait_for(lock, 120s, [] { return world.open; });
  world.holding = false;
  world.open = false;
  world.cv.notify_all();
}

// One seeded order on a fresh folder and a fresh table.
class Order {
 public:
  explicit Order(unsigned seed) : seed_(seed), rng_(seed) {}
  ~Order() {
    for (int fd : keep_) (void)::close(fd);
  }

  // Plays the order; an empty text when every property held.
  std::string Play() {
    Start();
    for (step_ = 0; step_ < kSteps && problem_.empty(); ++step_) {
      {
        std::lock_guard<std::mutex> lock(world.mu);
        world.step = step_;
      }
      Step();
    }
    Release();
    if (problem_.empty()) Settle();
    if (problem_.empty()) Check();
    Stop();
    if (problem_.empty()) return "";
    std::lock_guard<std::mutex> lock(world.mu);
    return "seed " + std::to_string(seed_) + ": " + problem_ + "\nsteps:\n" + world.trace.str();
  }

 private:
  std::string Name(int i) const { return dir_ / ("in/f" + std::to_string(i) + ".dat"); }
  std::string Aside() { return dir_ / ("aside/s" + std::to_string(serial_++)); }
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  bool Chance(int percent) { return Pick(100) < percent; }
  // REQUIRES world.mu.
  void Note(const std::string& what) { world.Line(step_) << what << "\n"; }
  void NoteNow(const std::string& what) {
    std::lock_guard<std::mutex> lock(world.mu);
    Note(what);
  }
  void Fail(const std::string& what) {
    if (problem_.empty()) problem_ = what;
  }

  void Start() {
    qrx::test::MakeDirs(dir_ / "in");
    qrx::test::MakeDirs(dir_ / "aside");
    {
      std::lock_guard<std::mutex> lock(world.mu);
      world.arrivals.clear();
      world.bookings.clear();
      world.strays.clear();
      world.armed.clear();
      world.rescans = 0;
      world.trace.str("");
      world.began = Clock::now();
    }
    hrm_ = RMInit(nullptr, nullptr, 1, 0, 0);
    hpt_ = InitTable(nullptr, nullptr);
    {
      std::lock_guard<std::mutex> lock(world.mu);
      world.hrm = hrm_;
    }
    RMCallbackTable cb{};
    cb.dwSize = sizeof cb;
    cb.lpfnLaunchAdapter = OnEvents;
    if (hrm_ == nullptr || hpt_ == nullptr || RMSetCallbacks(hpt_, &cb) != 0) return Fail("no table");
    RMTestSetFileTimings(kRescanMs, kStableMs);
    CARDINFO card{};
    card.wCardNumber = 1;
    card.byCardFlags = 1;
    card.nEngine2116 = 1;
    std::snprintf(card.szResource, sizeof card.szResource, "%s", (dir_ / "in/f*.dat").c_str());
    RMOBJ objects[1] = {&object_};
    if (RMSetTriggerCards(&object_, &card, 1) != 0 || RMInitTriggers(1, objects) != 0) Fail("no trigger");
  }

  void Stop() {
    Release();
    std::vector<RMPENDING> left;
    {
      std::lock_guard<std::mutex> lock(world.mu);
      for (const Booking& b : world.bookings)
        if (!b.ran) left.push_back(b.entry);
    }
    for (RMPENDING e : left) (void)RMRemovePendingEntry(hpt_, e, getpid());
    RMDestroy(hrm_, getpid());
    DestroyTable(hpt_);
  }

  // The arrival standing under name i, or -1.
  int Standing(int i) {
    std::lock_guard<std::mutex> lock(world.mu);
    for (int a = static_cast<int>(world.arrivals.size()) - 1; a >= 0; --a)
      if (world.arrivals[a].path == Name(i) && world.arrivals[a].standing) return a;
    return -1;
  }

  // A file of its own content and an old time (so quiet since long ago),
  // its inode held open from now on.
  int Write(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    const std::string text = "seed " + std::to_string(seed_) + " step " + std::to_string(step_) + "\n";
    const timespec old[2] = {{0, UTIME_OMIT}, {1000000000 + serial_++, 0}};
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::futimens(fd, old) == 0;
    (void)::close(fd);
    return ok ? Keep(path) : -1;
  }

  int Keep(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) keep_.push_back(fd);
    return fd;
  }

  ino_t InodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
  }

  void Arrived(int name, ino_t ino, Clock::time_point at, const std::string& how) {
    std::lock_guard<std::mutex> lock(world.mu);
    Arrival a;
    a.path = Name(name);
    a.ino = ino;
    a.at = at;
    a.step = step_;
    world.arrivals.push_back(a);
    const size_t i = world.arrivals.size() - 1;
    Note(how + " f" + std::to_string(name) + " -> arrival " + std::to_string(i) + " ino " + std::to_string(ino));
  }

  // The host's pace: unless the watcher is held, the order goes on once the
  // latest arrival was handed over (or two rescans passed without it), as
  // files come to a busy folder, rather than all within a millisecond.
  void Pace() {
    std::unique_lock<std::mutex> lock(world.mu);
    if (world.holding || !world.armed.empty() || world.arrivals.empty()) return;
    const size_t i = world.arrivals.size() - 1;
    const int until = world.rescans + 2;
    // A booking moved to the file tells no one: it is looked at now and then.
    auto handed = [&] {
      for (Booking& b : world.bookings)
        if (!b.ran && b.path == world.arrivals[i].path) Follow(b);
      return world.arrivals[i].handed > 0 || world.rescans >= until;
    };
    const Clock::time_point limit = Clock::now() + ScaledForSanitizers(10s);
    while (!handed() && Clock::now() < limit) world.cv.wait_for(lock, 2ms);
  }

  // The file went: consumed by its run, or removed otherwise.
  void Gone(int a, bool consumed) {
    std::lock_guard<std::mutex> lock(world.mu);
    world.arrivals[a].standing = false;
    world.arrivals[a].consumed = consumed;
  }

  void Step() {
    switch (Pick(9)) {
      case 0: NewInPlace(Pick(kNames)); break;
      case 1: RenameOver(Pick(kNames)); break;
      case 2: LinkBack(); break;
      case 3: Remove(Pick(kNames)); break;
      case 4: Touch(Pick(kNames)); break;
      case 5:
      case 6: Run(); break;
      case 7: HoldOrRelease(); break;
      default: WaitRescan(); break;
    }
  }

  void NewInPlace(int name) {
    if (Standing(name) >= 0) return RenameOver(name);
    const Clock::time_point at = Clock::now();
    const std::string path = Name(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Fail("cannot create " + path);
    const int kept = Keep(path);
    Arrived(name, InodeOf(kept), at, "written in place");
    const std::string text = "seed " + std::to_string(seed_) + " step " + std::to_string(step_) + "\n";
    const timespec old[2] = {{0, UTIME_OMIT}, {1000000000 + serial_++, 0}};
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::futimens(fd, old) != 0)
      Fail("cannot write " + path);
    (void)::close(fd);
    Pace();
  }

  void RenameOver(int name) {
    const std::string staged = Aside();
    const int kept = Write(staged, O_CREAT | O_EXCL);
    if (kept < 0) return Fail("cannot stage " + staged);
    // Known before it comes, so that its report finds it.
    const int before = Standing(name);
    if (before >= 0) Gone(before, false);
    Arrived(name, InodeOf(kept), Clock::now(), "renamed over");
    if (::rename(staged.c_str(), Name(name).c_str()) != 0) return Fail("cannot rename over " + Name(name));
    Pace();
  }

  // The inode a consuming run removed comes back under its name: the watch
  // cannot tell it from the consumed file, yet it arrived again.
  void LinkBack() {
    std::string stash, path;
    int name = -1;
    ino_t ino = 0;
    for (int i = 0; i < kNames && name < 0; ++i) {
      if (Standing(i) >= 0) continue;
      std::lock_guard<std::mutex> lock(world.mu);
      for (Arrival& a : world.arrivals)
        if (a.path == Name(i) && !a.stash.empty()) {
          stash = a.stash;
          ino = a.ino;
          a.stash.clear();
          name = i;
          break;
        }
    }
    if (name < 0) return WaitRescan();
    Arrived(name, ino, Clock::now(), "linked back");
    if (::link(stash.c_str(), Name(name).c_str()) != 0) return Fail("cannot link back " + Name(name));
    (void)::unlink(stash.c_str());
    Pace();
  }

  // Another process removes the file.
  void Remove(int name) {
    const int a = Standing(name);
    if (a < 0) return WaitRescan();
    if (::unlink(Name(name).c_str()) != 0) return Fail("cannot remove " + Name(name));
    Gone(a, false);
    NoteNow("removed f" + std::to_string(name) + " (arrival " + std::to_string(a) + ")");
  }

  // Another process opens the file to write and closes it unchanged.
  void Touch(int name) {
    if (Standing(name) < 0) return WaitRescan();
    const int fd = ::open(Name(name).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) (void)::close(fd);
    NoteNow("touched f" + std::to_string(name));
  }

  // A booked report runs: it keeps its input, or consumes it (removed by
  // the run itself, maybe with a second name kept aside first, or by the
  // resource manager at the run's end).
  void Run() {
    // Reports already raised are booked first: two reports of one name
    // raised before the host booked the first both stand for the file the
    // name holds by then, and a run begun between their bookings makes the
    // second a run of its own (one claim per name, not per report: left to
    // the claims' design, outside what this order checks).
    (void)RMTestWaitIdle(10000);
    Booking b;
    size_t which = 0;
    {
      std::lock_guard<std::mutex> lock(world.mu);
      std::vector<size_t> free;
      for (size_t i = 0; i < world.bookings.size(); ++i)
        if (!world.bookings[i].ran) free.push_back(i);
      if (free.empty()) return;
      which = free[rng_() % free.size()];
      world.bookings[which].ran = true;
      b = world.bookings[which];
    }
    const int mode = Pick(3);  // 0 keeps, 1 the resource manager removes, 2 the run removes
    uint8_t flags[1] = {static_cast<uint8_t>(mode == 0 ? 0 : mode == 1 ? 1 : RM_DELETE_DONE)};
    uint32_t pend = static_cast<uint32_t>(b.entry);
    CARDINFO card{};
    const RMRUNENTRY run = RMAddRunEntry(hrm_, 0, &card, 1, nullptr, nullptr, 1, getpid(), 1, 0, &pend, flags);
    if (run == RM_ENTRY_FAILED) return Fail("run not booked");
    int current = -1;
    {
      std::lock_guard<std::mutex> lock(world.mu);
      Follow(world.bookings[which]);
      current = world.bookings[which].current;
    }
    int name = 0;
    while (name + 1 < kNames && Name(name) != b.path) ++name;
    const int standing = Standing(name);
    std::string how = mode == 0 ? "keeps" : mode == 1 ? "consumed at its end" : "consumes it itself";
    if (mode == 2 && standing == current && standing >= 0) {
      if (Chance(50)) {
        const std::string stash = Aside();
        if (::link(Name(name).c_str(), stash.c_str()) == 0) {
          std::lock_guard<std::mutex> lock(world.mu);
          world.arrivals[standing].stash = stash;
          how += ", a second name kept aside";
        }
      }
      if (::unlink(Name(name).c_str()) != 0) return Fail("the run cannot remove " + Name(name));
      Gone(standing, true);
    } else if (mode == 2) {
      flags[0] = 0;  // its input changed: the run failed and kept what stands
      how += " (input changed: kept)";
    }
    if (RMRemoveRunEntry(hrm_, run, getpid()) != 0) return Fail("run not ended");
    if (mode == 1 && standing >= 0) {
      struct stat st {};
      const bool there = ::stat(Name(name).c_str(), &st) == 0;
      ino_t ino = 0;
      {
        std::lock_guard<std::mutex> lock(world.mu);
        ino = world.arrivals[standing].ino;
      }
      if (!there || st.st_ino != ino) {
        Gone(standing, true);
        how += " (removed)";
      } else if (standing == current) {
        // Changed since its booking (its change time moved: a second name
        // went after the look), so it stays to run again, as a new arrival.
        Gone(standing, false);
        Arrived(name, ino, Clock::now(), "changed since its booking, kept to run again:");
      }
    }
    NoteNow("run of booking " + std::to_string(b.entry) + " for arrival " + std::to_string(current) + " " + how);
  }

  // Holds the watcher at its next look at a standing file (provoked at once
  // by a touch, now and then), or lets a held watcher go.
  void HoldOrRelease() {
    bool holding = false;
    {
      std::lock_guard<std::mutex> lock(world.mu);
      holding = world.holding;
    }
    if (holding) return Release();
    const int name = Pick(kNames);
    if (Standing(name) < 0) return WaitRescan();
    {
      std::lock_guard<std::mutex> lock(world.mu);
      world.armed = Name(name);
    }
    if (Chance(50)) Touch(name);
    std::unique_lock<std::mutex> lock(world.mu);
    if (!world.cv.wait_for(lock, ScaledForSanitizers(10s), [] { return world.holding; })) {
      world.armed.clear();
      return Fail("the watcher never looked at " + Name(name));
    }
    Note("watcher held at its look at f" + std::to_string(name));
  }

  // Lets the held watcher go once its look is older than a rescan interval,
  // so that its next pass rescans (and sweeps the claims) before it reports.
  void Release() {
    std::unique_lock<std::mutex> lock(world.mu);
    world.armed.clear();
    if (!world.holding) return;
    const Clock::time_point due = world.heldAt + std::chrono::milliseconds(kRescanMs);
    while (Clock::now() < due) world.cv.wait_until(lock, due);
    world.open = true;
    world.cv.notify_all();
    world.cv.wait_for(lock, 10s, [] { return !world.holding; });
    Note("watcher let go");
  }

  // Waits until the watcher finished `n` more rescans.
  bool Rescans(int n) {
    std::unique_lock<std::mutex> lock(world.mu);
    if (world.holding) return true;
    const int until = world.rescans + n;
    return world.cv.wait_for(lock, ScaledForSanitizers(10s), [&] { return world.rescans >= until; });
  }

  void WaitRescan() {
    if (!Rescans(1)) Fail("the watcher stopped rescanning");
  }

  // Every standing file handed over; then two more rescans and an idle
  // delivery, for any second report to show.
  void Settle() {
    auto allHanded = [] {
      std::lock_guard<std::mutex> lock(world.mu);
      for (Booking& b : world.bookings)
        if (!b.ran) Follow(b);
      for (const Arrival& a : world.arrivals)
        if (a.standing && a.handed == 0) return false;
      return true;
    };
    (void)WaitFor(allHanded, ScaledForSanitizers(15s));
    if (!Rescans(2)) Fail("the watcher stopped rescanning");
    (void)RMTestWaitIdle(10000);
    (void)allHanded();
  }

  void Check() {
    std::lock_guard<std::mutex> lock(world.mu);
    for (const std::string& s : world.strays) Fail("a report no arrival explains: " + s);
    for (size_t i = 0; i < world.arrivals.size(); ++i) {
      const Arrival& a = world.arrivals[i];
      const std::string what = "arrival " + std::to_string(i) + " (" + a.path + ", step " + std::to_string(a.step) + ")";
      if (a.handed > 1)
        Fail(what + (a.consumed ? " was consumed and" : "") + " handed over " + std::to_string(a.handed) + " times");
      if (a.standing && a.handed == 0) Fail(what + " stands quiet and was never handed over");
    }
  }

  unsigned seed_;
  std::mt19937 rng_;
  TempDir dir_{"claims"};
  HRM hrm_ = nullptr;
  HRMTABLE hpt_ = nullptr;
  int object_ = 0;
  int step_ = 0;
  int serial_ = 0;
  std::vector<int> keep_;
  std::string problem_;
};

TEST(ClaimOrders, EveryArrivalIsHandedOverOnceInEverySeededOrder) {
  RMTestSetWatcherHook(OnWatcher);
  std::vector<unsigned> seeds;
  if (const char* one = std::getenv("QRX_CLAIM_SEED")) {
    seeds.push_back(static_cast<unsigned>(std::strtoul(one, nullptr, 10)));
  } else {
    for (unsigned s = 1; s <= kSeeds; ++s) seeds.push_back(s);
  }
  int failed = 0;
  for (unsigned seed : seeds) {
    const std::string problem = Order(seed).Play();
    if (problem.empty()) continue;
    ADD_FAILURE() << problem;
    if (++failed == 3) break;  // enough to replay
  }
  RMTestSetWatcherHook(nullptr);
}

}  // namespace
