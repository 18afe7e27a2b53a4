// Map-run I/O benchmarks:
//  1. a 100 MB card copied file to file through a map (the stand-in engine
//     and the I/O callbacks), as a ratio to `cp` of the same file on the same
//     disk;
//  2. 100 MB written as 64-byte pieces to a memory card, then ended as a
//     card: time and peak memory (measured in a child process).
// Usage: cardio_bench [directory] [megabytes]
#include "bench/benchargs.h"
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/coreapi.h"
#include "runtime/cardio/mapsettings.h"
#include "runtime/cardio/maprun_records.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Writes whole 1 MiB blocks, so a size that is not a multiple is rounded up; the caller passes mb
// << 20, which comes out exact.
void WriteBigFile(const std::string& path, size_t bytes) {
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 131) & 0xff);
  for (size_t done = 0; done < bytes; done += block.size())
    if (write(fd, block.data(), block.size()) < 0) break;
  // Forces the data to disk now, so that its write-back does not run into the timings that follow.
  fsync(fd);
  close(fd);
}

// The time covers fork, exec and the wait for the child as well as the copying itself.
double TimeCp(const std::string& from, const std::string& to) {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("cp", "cp", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit leaves the stdio buffers and exit handlers copied from
    // the parent alone.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return Seconds(t0, Clock::now());
}

// One map run as the run driver sets it up.
int RunMap(const std::string& mapPath) {
  // The I/O state and the engine get plain pointers to m, rq and recs, so all three must live
  // until FreeTavrIO has run.
  auto m = std::make_unique<MAPSTORUN>();
  RunRequest rq{};
  std::snprintf(m->szMapPath, sizeof m->szMapPath, "%s", mapPath.c_str());
  m->lpRunRequest = &rq;
  InitStuff(m.get(), 1);
  if (!m->optBlock.lpCards) return -1;
  uint32_t n = m->optBlock.dwCardCount;
  std::vector<CardRunRecord> recs(n);
  int inputs = 0;
  // The inputs are counted first because the next loop tells the sides apart by index alone: it
  // takes the first `inputs` cards as the input side.
  for (uint32_t i = 0; i < n; ++i)
    if (m->optBlock.lpCards[i].byCardFlags & CARD_FLAG_INPUT) ++inputs;
  for (uint32_t i = 0; i < n; ++i) {
    recs[i].bInputSide = int(i) < inputs;
    // Numbers start at 0 on each side: with one input and one output, card 0 is input 0 and card 1
    // is output 1 - 1 = 0.
    recs[i].nSideNumber = int(i) < inputs ? int(i) : int(i) - inputs;
    recs[i].wCardScope = 1;
  }
  m->lpCardRun = recs.data();
  m->nInputCards = inputs;
  TavrIO* io = InitTavrIO();
  io->lpState->lpMapsToRun = m.get();
  io->lpState->lpRequest = &rq;
  int16_t code = 0;
  void* map = LoadTavrMap(m->szMapPath, nullptr, &m->optBlock, io, nullptr, &code);
  // When the map does not load, the loader's code is the result; otherwise the run's own code
  // replaces it.
  int rc = code;
  if (map) {
    TavrMapResult result{};
    rc = RunTavrMap(map, m->optBlock.lpCards, uint16_t(n), nullptr, -1, io, &result,
                    &m->optBlock);
    std::free(result.lpText);
    UnLoadTavrMap(map, io);
  }
  FreeTavrIO(&io);
  // The card array filled in by InitStuff is released last, after the engine and the I/O state
  // that were handed it.
  std::free(m->optBlock.lpCards);
  return rc;
}

// The same copy through the I/O callbacks alone (no engine), in 64 KB reads
// and writes: what the runtime's own layer costs.
double CopyThroughCallbacks(const std::string& from, const std::string& to) {
  // Builds by hand the records that RunMap gets from a map file: card 0 is the input, card 1 the
  // output, whose zeroed record leaves bInputSide at 0.
  MAPSTORUN m{};
  RunRequest rq{};
  CARDINFO cards[2]{};
  CardRunRecord recs[2]{};
  recs[0].bInputSide = 1;
  m.lpRunRequest = &rq;
  m.optBlock.lpCards = cards;
  m.optBlock.dwCardCount = 2;
  m.lpCardRun = recs;
  m.nInputCards = 1;
  TavrIO* io = InitTavrIO();
  io->lpState->lpMapsToRun = &m;
  // Setting up the I/O state stays outside the timing, while opening and closing both files
  // counts.
  auto t0 = Clock::now();
  int32_t in = tavrOpen(io->lpState, from.c_str(), TAVRIO_CARD_FILE, O_RDONLY);
  int32_t out = tavrCreat(io->lpState, to.c_str(), TAVRIO_CARD_FILE, O_RDWR);
  std::vector<char> buf(64 << 10);
  int32_t n;
  // Zero (end of file) and negative results both end the loop; a short read passes on just the n
  // bytes it brought.
  while ((n = tavrRead(io->lpState, in, buf.data(), uint32_t(buf.size()))) > 0)
    tavrWrite(io->lpState, out, buf.data(), uint32_t(n));
  tavrClose(io->lpState, in, 0);
  tavrClose(io->lpState, out, 0);
  double secs = Seconds(t0, Clock::now());
  FreeTavrIO(&io);
  return secs;
}

void CopyBenchmark(const std::string& dir, size_t mb) {
  std::string in = dir + "/bench_in.bin", out = dir + "/bench_out.bin";
  std::string cpOut = dir + "/bench_cp.bin", map = dir + "/bench_copy.qmc";
  WriteBigFile(in, mb << 20);
  FILE* f = std::fopen(map.c_str(), "w");
  std::fprintf(f, "QRXMAP 1\ninput\n  type file\n  resource %s\nend\n"
               "output\n  type file\n  resource %s\n  rule in(1)\nend\n", in.c_str(), out.c_str());
  std::fclose(f);
  TimeCp(in, cpOut);  // warm the page cache for both
  double cp = TimeCp(in, cpOut);
  // This span takes in reading the map, loading the engine and the clean-up, so it is the cost of
  // a whole run and not of the copying alone.
  auto t0 = Clock::now();
  int rc = RunMap(map);
  double run = Seconds(t0, Clock::now());
  double layer = CopyThroughCallbacks(in, out);
  std::printf("copy %zu MB: map %.3f s (rc %d), cp %.3f s, ratio %.2f; "
              "I/O callbacks alone %.3f s, ratio %.2f\n", mb, run, rc, cp,
              cp > 0 ? run / cp : 0.0, layer, cp > 0 ? layer / cp : 0.0);
  for (const std::string& p : {in, out, cpOut, map}) unlink(p.c_str());
}

// Runs in a child so that its peak memory is its own.
void MemoryCardChild(size_t mb) {
  MAPSTORUN m{};
  RunRequest rq{};
  CARDINFO card{};
  CardRunRecord rec{};
  // Takes the finished card's data; its buffer belongs to this function, which frees it after the
  // figures are printed.
  EchoEntry echo{};
  m.lpRunRequest = &rq;
  m.optBlock.lpCards = &card;
  m.optBlock.dwCardCount = 1;
  m.lpCardRun = &rec;
  m.lpEcho = &echo;
  m.nEcho = 1;
  TavrIO* io = InitTavrIO();
  io->lpState->lpMapsToRun = &m;
  int32_t h = tavrCreat(io->lpState, "", TAVRIO_ECHO, 0);
  char piece[64];
  std::memset(piece, 'x', sizeof piece);
  // 100 MB makes 104857600 / 64 = 1638400 writes, so the cost per call dominates the first time.
  size_t pieces = (mb << 20) / sizeof piece;
  auto t0 = Clock::now();
  for (size_t i = 0; i < pieces; ++i) tavrWrite(io->lpState, h, piece, sizeof piece);
  auto t1 = Clock::now();
  // Ending the card is timed apart from the writes, so work put off until the end shows up in its
  // own figure.
  tavrEndCard(io->lpState, h, 0, 0, 0);
  tavrClose(io->lpState, h, 0);
  auto t2 = Clock::now();
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss counts kilobytes, hence the division by 1024 for MB. It is read before the
  // buffers are freed, though as a high-water mark it would not fall anyway.
  std::printf("memory card %zu MB in 64-byte writes: writes %.3f s, end+close %.3f s, "
              "peak RSS %ld MB\n", mb, Seconds(t0, t1), Seconds(t1, t2), ru.ru_maxrss / 1024);
  std::free(echo.lpData);
  FreeTavrIO(&io);
}

}  // namespace

namespace {

const char kBenchUsage[] =
    "usage: cardio_bench [directory] [megabytes]\n"
    "\n"
    "Map-run I/O benchmarks:\n"
    "1. a 100 MB card copied file to file through a map (the stand-in engine\n"
    "and the I/O callbacks), as a ratio to `cp` of the same file on the same\n"
    "disk;\n"
    "2. 100 MB written as 64-byte pieces to a memory card, then ended as a\n"
    "card: time and peak memory (measured in a child process).\n";

}  // namespace

int main(int argc, char** argv) {
  // Must come before argv[1] is read, or --help would be taken for the directory.
  qrx::bench::HelpIfAsked(argc, argv, kBenchUsage);
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  size_t mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  CopyBenchmark(dir, mb);
  // Empties the buffer before the fork; with stdout going to a file or pipe, the child would
  // otherwise inherit the copy line and print it a second time.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    MemoryCardChild(mb);
    // _exit does not flush stdio, so without this the child's line could be lost.
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return 0;
}
