// A host program that runs maps in its own process the way an outside
// program would: it starts the API, loads one map set from a file and one
// from a memory image, makes instances of both and runs them on four
// threads with input data, reads every output and the audit log back, checks
// them, and frees everything.
//   papi_host <runs per thread>
// Exit status 0 when every run gave what it should.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/hostapi/hostapi.h"
#include "base/text.h"

namespace {

const char kMap[] =
    "QRXMAP 1\n"
    "option audit 1\n"
    "option audit_execution 1\n"
    "option work_mode memory\n"
    "input\n  name Names\n  resource names.txt\nend\n"
    "input\n  name Suffix\n  resource suffix.txt\nend\n"
    "output\n  name Upper\n  resource upper.txt\n  rule upper(in(1))\nend\n"
    "output\n  name Joined\n  resource joined.txt\n  rule concat(in(1), \"-\", in(2))\nend\n";

std::atomic<int> gFailures{0};

void Fail(const std::string& what) {
  if (gFailures.fetch_add(1) < 10) std::fprintf(stderr, "papi_host: %s\n", what.c_str());
}

using base::Upper;

// One run of an instance with two inputs, both outputs and the audit log.
void RunOnce(PAPIMapInstance* inst, int thread, int run) {
  std::string name = "name" + std::to_string(thread) + "x" + std::to_string(run);
  std::string suffix = "s" + std::to_string(run % 7);
  PAPIDataItem in[2] = {};
  in[0].lpData = name.data();
  in[0].dwLen = uint32_t(name.size());
  in[0].wCard = 1;
  in[1].lpData = suffix.data();
  in[1].dwLen = uint32_t(suffix.size());
  in[1].wCard = 2;
  PAPIDataItem out[3] = {};
  out[0].wCard = 2;
  out[1].wCard = 0;
  out[2].wCard = 1;
  PAPIDataList inputs{};
  inputs.lpItems = in;
  inputs.wCount = 2;
  PAPIDataList outputs{};
  outputs.lpItems = out;
  outputs.wCount = 3;
  char text[200] = "";
  uint16_t code =
      RunMapInstance(inst, nullptr, nullptr, nullptr, 0, &inputs, &outputs, text, sizeof text);
  if (code != 0) {
    Fail("run returned " + std::to_string(code) + ": " + text);
  } else {
    std::string upper(out[2].lpData ? out[2].lpData : "", out[2].dwLen);
    std::string joined(out[0].lpData ? out[0].lpData : "", out[0].dwLen);
    std::string audit(out[1].lpData ? out[1].lpData : "", out[1].dwLen);
    if (upper != Upper(name)) Fail("output 1 is '" + upper + "'");
    if (joined != name + "-" + suffix) Fail("output 2 is '" + joined + "'");
    if (audit.find("<MapAudit") == std::string::npos) Fail("no audit log: '" + audit + "'");
  }
  FreeEchoData(&outputs);
  if (outputs.lpEcho != nullptr || outputs.wCount != 0) Fail("echo data not freed");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 100;
  char dirTemplate[] = "/tmp/papihostXXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return 2;
  std::string root = dirTemplate;
  struct Cleanup {
    std::string path;
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{root};
  std::string dir = root + "/maps";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(root + "/home/bin");
  std::filesystem::create_directories(root + "/tmp");
  // The runtime's home and scratch directories, unless the caller set them.
  setenv("QRX_HOME_DIR", (root + "/home").c_str(), 0);
  setenv("QRX_TMP_DIR", (root + "/tmp").c_str(), 0);
  std::string mapPath = dir + "/names.qmc";
  std::ofstream(mapPath) << kMap;

  if (InitPAPI(nullptr) != 0) {
    std::fprintf(stderr, "papi_host: InitPAPI failed\n");
    return 1;
  }
  EXEOPTS* fileOpts = nullptr;
  CARDINFO* fileCards = nullptr;
  uint16_t fileCount = 0;
  int16_t error = 0;
  RUNPARENT* fromFile =
      LoadMapSet(mapPath.c_str(), &fileOpts, &fileCards, &fileCount, &error, nullptr, 0);
  EXEOPTS* memOpts = nullptr;
  CARDINFO* memCards = nullptr;
  uint16_t memCount = 0;
  RUNPARENT* fromMemory = LoadMapSet(dir.c_str(), &memOpts, &memCards, &memCount, &error, kMap,
                                     int32_t(sizeof kMap - 1));
  if (fromFile == nullptr || fromMemory == nullptr || fileCount != 4 || memCount != 4) {
    std::fprintf(stderr, "papi_host: LoadMapSet failed (%d)\n", error);
    return 1;
  }
  std::vector<PAPIMapInstance*> instances;
  for (int t = 0; t < 4; ++t) instances.push_back(LoadMapInstance(t % 2 ? fromMemory : fromFile));
  for (PAPIMapInstance* inst : instances)
    if (inst == nullptr) Fail("LoadMapInstance failed");
  if (gFailures == 0) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int r = 0; r < runs && gFailures == 0; ++r) RunOnce(instances[size_t(t)], t, r);
      });
    for (auto& th : threads) th.join();
  }
  for (PAPIMapInstance* inst : instances) FreeMapInstance(inst);
  std::free(fileCards);
  std::free(memCards);
  FreeMapSet(fromFile, fileOpts);
  FreeMapSet(fromMemory, memOpts);
  ExitPAPI();

  // Runs in memory leave nothing beside the map.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++files;
  }
  if (files != 1) Fail("the map directory holds " + std::to_string(files) + " files");
  if (gFailures != 0) return 1;
  std::printf("papi_host: %d runs on 4 threads\n", runs * 4);
  return 0;
}
